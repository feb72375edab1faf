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
#include "sourcekindtext.h"

// Window state the reliability tests read and steer.
struct MainWindowProbe
{
    static cv::VideoCapture &capture(MainWindow &w) { return w.capture; }
    static cv::Mat &currentFrame(MainWindow &w) { return w.currentFrame; }
    static SourceKindText sourceKind(MainWindow &w) { return SourceKindText(w.frameSource); }
    // One frame per tick for a file: the tests drive the ticks themselves.
    static bool &fastFilePlayback(MainWindow &w) { return w.fastFilePlayback; }
    static QString &videoSrc(MainWindow &w) { return w.videoSrc; }
    static QString &currentIPCameraUrl(MainWindow &w) { return w.currentIPCameraUrl; }
    static bool isRunning(const MainWindow &w) { return w.isRunning; }
    static bool isRecording(const MainWindow &w) { return w.isRecording; }
    static bool ipCameraReconnecting(const MainWindow &w) { return w.ipCameraReconnecting; }
    static QString recordPath(const MainWindow &w) { return w.recordPath; }
    static int recordedFrameCount(const MainWindow &w) { return w.recordedFrameCount; }
    static ThreadedVideoWriter &recordWriter(MainWindow &w) { return w.recordWriter; }
    static ThreadedVideoWriter &detectionWriter(MainWindow &w) { return w.detectionWriter; }
    static bool detectionRecording(const MainWindow &w) { return w.detectionRecording; }
    static int detectionFramesWritten(const MainWindow &w) { return w.detectionFramesWritten; }
    // A clip held open as a detection episode would hold it (for as long as the test runs).
    static QString holdClipOpen(MainWindow &w)
    {
        if (!w.openDetectionVideoWriter())
            return {};
        w.detectionRecording = true;
        w.postDetectionCountdown = 1 << 30;
        const QStringList clips = QDir(w.detectionVideoFolder).entryList(QDir::Files, QDir::Time);
        return clips.isEmpty() ? QString() : QDir(w.detectionVideoFolder).filePath(clips.first());
    }
    static void setPostDetectionCountdown(MainWindow &w, int frames) { w.postDetectionCountdown = frames; }
    static QTimer &frameTimer(MainWindow &w) { return w.frameTimer; }
    static int delayMs(const MainWindow &w) { return w.delayMs; }
    static unsigned int recordMaxFrames(const MainWindow &w) { return w.recordMaxFrames; }
    static int postDetectionBufferFrames(const MainWindow &w) { return w.postDetectionBufferFrames; }
    static int preDetectionSeconds(const MainWindow &w) { return w.preDetectionSeconds; }
    static int exitTimeOutSeconds(const MainWindow &w) { return w.exitTimeOutSeconds; }
    static int maxCamerasToCheck(const MainWindow &w) { return w.maxCamerasToCheck; }
    static int beepIntervalMs(const MainWindow &w) { return w.beepIntervalMs; }
    static QStringList selectedClasses(const MainWindow &w) { return w.selectedClasses; }
    static QString outputFolder(const MainWindow &w) { return w.outputFolder; }
    static QString imageFolder(const MainWindow &w) { return w.imageFolder; }
    static QString detectionVideoFolder(const MainWindow &w) { return w.detectionVideoFolder; }
    static QString detectionImageFolder(const MainWindow &w) { return w.detectionImageFolder; }
    static QString databasePath(const MainWindow &w) { return w.databasePath; }
    static QHash<int, int> &openVisits(MainWindow &w) { return w.openVisits; }
    static QHash<int, QString> &faceNames(MainWindow &w) { return w.faceNames; }
    static QHash<int, qint64> &lastSeen(MainWindow &w) { return w.lastSeen; }
    static std::deque<QVariantMap> &changeQueue(MainWindow &w) { return w.changeQueue; }
    static FaceGallery &knownFaces(MainWindow &w) { return w.knownFaces; }
    static bool hasFaceModels(const MainWindow &w)
    {
        return w.face_detector && w.face_recognizer && w.facial_analyzer;
    }
    static bool hasYoloDetector(const MainWindow &w) { return bool(w.yoloDetector); }
    static bool startRecording(MainWindow &w, const cv::Size &size) { return w.startRecording(size); }
    static int fpsFrameCount(const MainWindow &w) { return w.fpsFrameCount; }
    static long long framesAcquired(const MainWindow &w) { return w.framesAcquired; }
    static bool sourceIsOpen(const MainWindow &w) { return w.sourceIsOpen(); }
    static velmora::StoreWriter &storeWriter(MainWindow &w) { return w.storeWriter; }
    static QString statusText(const MainWindow &w, StatusLine::Topic topic) { return w.statusLine.text(topic); }
    static QHash<int, QMap<QString, int>> &expressionCounts(MainWindow &w) { return w.expressionCounts; }
};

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
bool writeVideo(const QString &path, int frames, int width, int height, const char *fourcc = "MJPG",
                double fps = 25.0);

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
