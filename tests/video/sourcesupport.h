#pragma once

#include <QApplication>
#include <QComboBox>
#include <QFileDialog>
#include <QMessageBox>
#include <QMutex>
#include <QPushButton>
#include <QStringList>
#include <QTimer>
#include <QVariantMap>

#include <functional>

#include "app/mainwindow.h"
#include "mainwindowprobe.h"

namespace sources {

// Every line of Qt's message log since install(), with its type.
class LogCapture
{
public:
    struct Line
    {
        QtMsgType type;
        QString text;
    };

    static void install();
    // Called on the logging thread for every line, after it is recorded.
    static void setHook(std::function<void(QtMsgType, const QString &)> hook);
    static void clear();
    static QList<Line> lines();
    static QStringList texts();
    // Lines containing `part`, in order.
    static QStringList matching(const QString &part);
    static int count(const QString &part) { return int(matching(part).size()); }
    static int count(QtMsgType type, const QString &part);
    static bool contains(const QString &part) { return count(part) > 0; }
};

// Answers the modal dialogs the window opens: message boxes are accepted with OK,
// file dialogs get the next queued answer (a path, or cancel for an empty one).
class DialogResponder : public QObject
{
    Q_OBJECT

public:
    struct Box
    {
        QString title;
        QString text;
        QWidget *parent = nullptr;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        QMessageBox::StandardButtons buttons;
    };
    struct FileDialog
    {
        QString caption;
        QString directory;
        QStringList nameFilters;
        QWidget *parent = nullptr;
    };

    DialogResponder();
    void answerFileDialog(const QString &path) { m_fileAnswers << path; }

    QList<Box> boxes;
    QList<FileDialog> fileDialogs;

private:
    void poll();

    QTimer m_timer;
    QStringList m_fileAnswers;
};

// An MJPG AVI of `frames` frames of a moving bar, for the HTTP server to serve.
bool writeMjpegAvi(const QString &path, int frames, int width, int height);

// Writes config.ini entries the window reads at construction.
void writeSettings(const QVariantMap &values);

QComboBox *sourceBox(MainWindow &w);
QStringList entries(MainWindow &w);
QPushButton *button(MainWindow &w, const char *name);

} // namespace sources
