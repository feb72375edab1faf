#pragma once

#include <QList>
#include <QMap>
#include <QMessageBox>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVariantMap>

#include <opencv2/core.hpp>

#include <QDir>

#include <memory>

#include "app/mainwindow.h"
#include "mainwindowprobe.h"

namespace reliability {

// Every line of Qt's message log since install().
class LogCapture
{
public:
    static void install();
    static void clear();
    static QStringList texts();
    static QStringList matching(const QString &part);
    static int count(const QString &part) { return int(matching(part).size()); }
    static int count(QtMsgType type, const QString &part);
    static bool contains(const QString &part) { return count(part) > 0; }
};

// Accepts every message box the window opens and keeps its title and text.
class BoxResponder : public QObject
{
    Q_OBJECT

public:
    struct Box
    {
        QString title;
        QString text;
    };
    BoxResponder();
    // The next file dialog gets this path typed in and accepted.
    void answerFileDialog(const QString &path) { m_fileAnswers << path; }
    QList<Box> boxes;
    QStringList titles() const;

private:
    void poll();
    QTimer m_timer;
    QStringList m_fileAnswers;
};

// Measures how long the GUI thread goes without serving its event loop: a 20 ms
// timer notes the largest gap between its ticks.
class StallMeter : public QObject
{
public:
    StallMeter();
    qint64 longestGapMs() const { return m_longest; }
    void reset();

private:
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_last = 0;
    qint64 m_longest = 0;
};

// A clean HOME, the program's application name (so the configuration folder is the
// program's own, shared with the child) and the log capture.
void initTestApp();

// A window playing the IP camera at `url` through `backend` (started when it opened).
std::unique_ptr<MainWindow> playIpCamera(const QString &backend, const QString &url);

void writeSettings(const QVariantMap &values);

// A video of `frames` frames with the frame number drawn in, through FFmpeg.
bool writeVideo(const QString &path, int frames, int width, int height, const char *fourcc = "MJPG", double fps = 25.0);

// Frames OpenCV reads from `path` with FFmpeg (0 for a file it cannot open).
int countReadableFrames(const QString &path, cv::Size *size = nullptr);

// Copies the stand-in models and the real face detector into the program's model
// folder (AppDataLocation/models); `broken` maps a model file name to the bytes that
// replace it.
bool installModels(const QMap<QString, QByteArray> &broken = {});

// Process ids of this process's open file descriptors and threads, for leak checks.
int openFileDescriptors();
int threadCount();
qint64 residentKb();

// The helper program of this folder, started with `arguments`; its standard output is
// read line by line.
QString childProgram();

// Blocks (with the event loop running) until the child printed a line starting with
// `prefix`; the rest of the newest such line, or a null string on timeout.
QString waitForChildLine(QProcess &child, const QString &prefix, int timeoutMs, QString *allOutput = nullptr);

// Privileged file system tricks; each reports false where the sandbox does not allow it.
bool setImmutable(const QString &path, bool on);
bool mountSmallTmpfs(const QString &folder, int kilobytes);
bool unmount(const QString &folder);

} // namespace reliability
