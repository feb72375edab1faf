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

// Window state the sources tests read and steer.
struct MainWindowProbe
{
    static cv::VideoCapture &capture(MainWindow &w) { return w.capture; }
    static cv::Mat &currentFrame(MainWindow &w) { return w.currentFrame; }
    static QString &sourceKind(MainWindow &w) { return w.sourceKind; }
    static QScreen *&currentScreen(MainWindow &w) { return w.currentScreen; }
    static QString &videoSrc(MainWindow &w) { return w.videoSrc; }
    static QString &currentIPCameraUrl(MainWindow &w) { return w.currentIPCameraUrl; }
    static int &maxCamerasToCheck(MainWindow &w) { return w.maxCamerasToCheck; }
    static bool isRunning(const MainWindow &w) { return w.isRunning; }
    static bool &ipCameraReconnecting(MainWindow &w) { return w.ipCameraReconnecting; }
    static QTimer &frameTimer(MainWindow &w) { return w.frameTimer; }
    static int fpsFrameCount(const MainWindow &w) { return w.fpsFrameCount; }
    static int discoveryThreadCount(const MainWindow &w) { return int(w.discoveryThreads.size()); }
    static int &ipCameraApi(MainWindow &w) { return w.ipCameraApi; }
    static bool isRecording(const MainWindow &w) { return w.isRecording; }
    static QString recordPath(const MainWindow &w) { return w.recordPath; }
    static int recordedFrameCount(const MainWindow &w) { return w.recordedFrameCount; }
    // A file, or a live source whose reader has it open.
    static bool sourceIsOpen(const MainWindow &w) { return w.sourceIsOpen(); }
    static LiveCapture &liveCapture(MainWindow &w) { return w.liveCapture; }
    static QString statusText(const MainWindow &w) { return w.statusLine.text(); }
    static long long framesAcquired(const MainWindow &w) { return w.framesAcquired; }
    static bool currentFrameIsRgb(const MainWindow &w) { return w.currentFrameIsRgb; }
    static QString &outputFolder(MainWindow &w) { return w.outputFolder; }
    static QString &videoFormat(MainWindow &w) { return w.videoFormat; }
    static QString &detectionVideoFolder(MainWindow &w) { return w.detectionVideoFolder; }
    static bool &yoloEnabled(MainWindow &w) { return w.yoloEnabled; }
    static bool &recordOnDetection(MainWindow &w) { return w.recordOnDetection; }
    static int &postDetectionBufferFrames(MainWindow &w) { return w.postDetectionBufferFrames; }
    static bool detectionRecording(const MainWindow &w) { return w.detectionRecording; }
    static bool detectionWriterOpen(const MainWindow &w) { return w.detectionWriter.isOpened(); }
    static int detectionFramesWritten(const MainWindow &w) { return w.detectionFramesWritten; }
    // One tick's trigger, as the trigger gate would report it.
    static void trigger(MainWindow &w, int objectId) { w.recordOnDetectionStage({objectId}); }
};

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
