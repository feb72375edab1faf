#include <QtTest>

#include <QDateTime>
#include <QDir>
#include <QTcpServer>

#include <opencv2/videoio.hpp>

#include <algorithm>
#include <memory>

#include "clockstamp.h"
#include "latenessprobe.h"
#include "settings/configstore.h"
#include "sourcesupport.h"
#include "testenv.h"
#include "testserverprocess.h"
#include "video/cameradetectionworker.h"
#include "video/livecapture.h"

using P = MainWindowProbe;
using namespace sources;
using velmora::test::LatenessProbe;

#ifndef VELMORA_LIVE_BACKEND
#define VELMORA_LIVE_BACKEND "CAP_FFMPEG"
#endif

namespace {
const QString kBackend = QStringLiteral(VELMORA_LIVE_BACKEND);
const QString kReconnected = QStringLiteral("✅ Successfully reconnected to IP camera.");
// Longest the window may be without an answer while a camera opens, drops or hangs.
constexpr qint64 kMaxGapMs = 150;

double percentile(QList<qint64> values, double p)
{
    if (values.isEmpty())
        return -1;
    std::sort(values.begin(), values.end());
    const int index = std::clamp(int(p * (values.size() - 1) + 0.5), 0, int(values.size()) - 1);
    return double(values.at(index));
}

struct Clip
{
    int frames = 0;
    double fps = 0;
};

Clip readFile(const QString &path)
{
    Clip clip;
    cv::VideoCapture file(path.toStdString(), cv::CAP_FFMPEG);
    if (!file.isOpened())
        return clip;
    clip.fps = file.get(cv::CAP_PROP_FPS);
    cv::Mat frame;
    while (file.read(frame))
        ++clip.frames;
    return clip;
}
} // namespace

// A live IP camera through the window, against an RTSP server that stamps its own
// clock into every frame: how old the shown picture is, whether the window ever stops
// answering, and whether recordings play in real time.
class TestLiveSource : public QObject
{
    Q_OBJECT

private:
    TestServerProcess server;
    std::unique_ptr<MainWindow> window;
    int port = 0;

    bool startServer() { return server.startRtsp(port, QStringLiteral("/test"), {QStringLiteral("--stamp")}); }

    // A window playing the stamping server through the back end under test.
    bool play(int delayMs)
    {
        writeSettings({{"Input/maxCamerasToCheck", 0},
                       {"Process/DelayMS", delayMs},
                       {"Process/VideoSrc", kBackend},
                       {"Input/CurrentIPCameraUrl", server.rtspUrl()},
                       {"Save/OutputFolder", velmora::test::makeScratchDir(QStringLiteral("recordings"))},
                       {"Save/VideoFormat", ".avi"}});
        window = std::make_unique<MainWindow>();
        MainWindow &w = *window;
        if (!QTest::qWaitFor([&] { return !sourceBox(w)->signalsBlocked(); }))
            return false;
        P::currentIPCameraUrl(w) = server.rtspUrl();
        w.onStartPauseClicked();
        if (!QTest::qWaitFor([&] { return P::isRunning(w) && P::sourceKind(w) == QLatin1String("camera"); }, 15000))
            return false;
        const long long before = P::framesAcquired(w);
        return QTest::qWaitFor([&] { return P::framesAcquired(w) > before; }, 10000);
    }

private slots:
    void initTestCase()
    {
        velmora::test::resetTestHome();
        LogCapture::install();
        CameraDetectionWorker::setDefaultProbe([](const QString &, int) { return false; });
    }

    void init()
    {
        port = TestServerProcess::freeLoopbackPort();
        QVERIFY2(startServer(), qPrintable(server.errorOutput()));
        LogCapture::clear();
    }

    void cleanup()
    {
        window.reset();
        server.stop();
        QVERIFY(LiveCapture::waitForReaders(10000));
    }

    // The picture shown is the present, whatever the tick costs: never more than two
    // ticks or 0.3 s behind the camera's clock.
    void shownFrameIsNew_data()
    {
        QTest::addColumn<int>("delayMs");
        QTest::newRow("10 ms") << 10;
        QTest::newRow("40 ms") << 40;
        QTest::newRow("200 ms") << 200;
        QTest::newRow("1000 ms") << 1000;
    }

    void shownFrameIsNew()
    {
        QFETCH(int, delayMs);
        QVERIFY(play(delayMs));
        MainWindow &w = *window;
        // Age of the picture at the moment each tick has shown it.
        QList<qint64> ages;
        long long seen = P::framesAcquired(w);
        QMetaObject::Connection after = connect(&P::frameTimer(w), &QTimer::timeout, this, [&] {
            if (P::framesAcquired(w) == seen || !P::currentFrameIsRgb(w))
                return;
            seen = P::framesAcquired(w);
            const qint64 stamp = velmora::test::readClockStamp(P::currentFrame(w), true);
            if (stamp > 0)
                ages << QDateTime::currentMSecsSinceEpoch() - stamp;
        });
        QTest::qWait(20000);
        disconnect(after);
        QVERIFY2(ages.size() >= std::min(20, 20000 / delayMs / 2), qPrintable(QString::number(ages.size())));
        // The last five seconds: after 20 s the picture must still be the present.
        const int tail = std::max<int>(1, int(ages.size()) / 4);
        const QList<qint64> last = ages.mid(ages.size() - tail);
        const double median = percentile(ages, 0.5);
        const double p95 = percentile(ages, 0.95);
        const qint64 worstLast = *std::max_element(last.begin(), last.end());
        const double lastP95 = percentile(last, 0.95);
        qInfo().noquote() << QStringLiteral("live latency %1, delay %2 ms: median %3 ms, 95th percentile %4 ms, "
                                            "worst of the last quarter %5 ms, %6 frames")
                                 .arg(kBackend)
                                 .arg(delayMs)
                                 .arg(median)
                                 .arg(p95)
                                 .arg(worstLast)
                                 .arg(ages.size());
        const qint64 allowed = std::max<qint64>(300, 2 * delayMs);
        // On the 95th percentile: a test machine busy with other tests may hold one tick
        // back now and then; a picture that falls behind falls behind for good.
        QVERIFY2(lastP95 <= allowed, qPrintable(QString::number(lastP95)));
        QVERIFY2(p95 <= allowed, qPrintable(QString::number(p95)));
    }

    // The window keeps answering while the camera opens, is killed and restarted, and
    // hangs for 20 s; the hung camera comes back by itself.
    void windowNeverFreezes()
    {
        LatenessProbe probe;
        probe.start();
        QVERIFY(play(40));
        MainWindow &w = *window;
        const qint64 opening = probe.longestGapMs();

        probe.reset();
        server.stop();
        QTRY_VERIFY_WITH_TIMEOUT(LogCapture::contains(QStringLiteral("Attempting to reconnect")), 15000);
        QTest::qWait(1000);
        QVERIFY(startServer());
        QTRY_VERIFY_WITH_TIMEOUT(LogCapture::contains(kReconnected), 30000);
        const qint64 restart = probe.longestGapMs();

        LogCapture::clear();
        probe.reset();
        QVERIFY(server.pause());
        QTest::qWait(20000);
        const qint64 hang = probe.longestGapMs();
        QVERIFY(server.resume());
        QTRY_VERIFY_WITH_TIMEOUT(LogCapture::contains(kReconnected), 60000);
        const long long before = P::framesAcquired(w);
        QTRY_VERIFY_WITH_TIMEOUT(P::framesAcquired(w) > before, 10000);
        const qint64 recovery = probe.longestGapMs();
        probe.stop();
        qInfo().noquote() << QStringLiteral("longest GUI gap %1: opening %2 ms, server killed and restarted %3 ms, "
                                            "20 s hang %4 ms, recovery %5 ms")
                                 .arg(kBackend)
                                 .arg(opening)
                                 .arg(restart)
                                 .arg(hang)
                                 .arg(recovery);
        QVERIFY2(opening <= kMaxGapMs, qPrintable(QString::number(opening)));
        QVERIFY2(restart <= kMaxGapMs, qPrintable(QString::number(restart)));
        QVERIFY2(hang <= kMaxGapMs, qPrintable(QString::number(hang)));
        QVERIFY2(recovery <= kMaxGapMs, qPrintable(QString::number(recovery)));
    }

    // Stop during an open that hangs (a server that accepts and never answers) returns
    // at once; the late answer is dropped, not shown.
    void stopDuringHungOpen()
    {
        QTcpServer silent;
        QVERIFY(silent.listen(QHostAddress::LocalHost, 0));
        writeSettings({{"Input/maxCamerasToCheck", 0}, {"Process/VideoSrc", kBackend}});
        window = std::make_unique<MainWindow>();
        MainWindow &w = *window;
        QTRY_VERIFY(!sourceBox(w)->signalsBlocked());
        P::currentIPCameraUrl(w) = QStringLiteral("rtsp://127.0.0.1:%1/test").arg(silent.serverPort());
        DialogResponder responder;
        LatenessProbe probe;
        probe.start();
        w.onStartPauseClicked();
        QTest::qWait(500);
        QVERIFY(P::liveCapture(w).isPending());
        QElapsedTimer clock;
        clock.start();
        w.stopCapture();
        const qint64 stopMs = clock.elapsed();
        QVERIFY2(stopMs < 150, qPrintable(QString::number(stopMs)));
        QVERIFY(!P::liveCapture(w).isPending());
        // The open times out on its own thread later; nothing of it reaches the window.
        QTest::qWait(6500);
        probe.stop();
        QVERIFY(responder.boxes.isEmpty());
        QCOMPARE(P::sourceKind(w), QStringLiteral("none"));
        QVERIFY(!P::isRunning(w));
        QVERIFY2(probe.longestGapMs() <= kMaxGapMs, qPrintable(QString::number(probe.longestGapMs())));
        window.reset();
        QVERIFY(LiveCapture::waitForReaders(10000));
    }

    // A live recording made with slow ticks plays as long as it took.
    void recordingPlaysInRealTime()
    {
        QVERIFY(play(200));
        MainWindow &w = *window;
        QElapsedTimer clock;
        w.toggleRecording();
        clock.start();
        QVERIFY(P::isRecording(w));
        const QString path = P::recordPath(w);
        QTest::qWait(20000);
        w.toggleRecording();
        const double wallSeconds = clock.elapsed() / 1000.0;
        QVERIFY(!P::isRecording(w));
        const Clip clip = readFile(path);
        QVERIFY(clip.fps > 0);
        const double playSeconds = clip.frames / clip.fps;
        qInfo().noquote() << QStringLiteral("live recording %1 at 200 ms ticks: %2 frames at %3 fps play %4 s of %5 s")
                                 .arg(kBackend)
                                 .arg(clip.frames)
                                 .arg(clip.fps)
                                 .arg(playSeconds)
                                 .arg(wallSeconds);
        QVERIFY2(std::abs(playSeconds - wallSeconds) <= 0.02 * wallSeconds,
                 qPrintable(QStringLiteral("%1 s of %2 s").arg(playSeconds).arg(wallSeconds)));
    }

    // A detection clip of a live source covers the trigger frame and the buffer frames
    // after it in real time: (buffer + 1) / fps seconds.
    void detectionClipPlaysInRealTime()
    {
        QVERIFY(play(200));
        MainWindow &w = *window;
        const QString clips = velmora::test::makeScratchDir(QStringLiteral("clips"));
        P::detectionVideoFolder(w) = clips;
        P::videoFormat(w) = QStringLiteral(".avi");
        P::yoloEnabled(w) = true;
        P::recordOnDetection(w) = true;
        P::postDetectionBufferFrames(w) = 30;
        // Triggered right after a tick, so the frame loop carries the clip on.
        QSignalSpy ticks(&P::frameTimer(w), &QTimer::timeout);
        QVERIFY(ticks.wait(2000));
        QElapsedTimer clock;
        clock.start();
        P::trigger(w, 1);
        QVERIFY(P::detectionRecording(w));
        QTRY_VERIFY_WITH_TIMEOUT(!P::detectionRecording(w), 15000);
        const double wallSeconds = clock.elapsed() / 1000.0;
        QVERIFY(!P::detectionWriterOpen(w));
        const QStringList files = QDir(clips).entryList(QDir::Files);
        QCOMPARE(files.size(), 1);
        const Clip clip = readFile(QDir(clips).filePath(files.first()));
        QCOMPARE(clip.frames, 31);
        const double expected = 31 / clip.fps;
        qInfo().noquote() << QStringLiteral("live detection clip %1: %2 frames at %3 fps over %4 s of real time")
                                 .arg(kBackend)
                                 .arg(clip.frames)
                                 .arg(clip.fps)
                                 .arg(wallSeconds);
        // Within a tick of real time either way.
        QVERIFY2(std::abs(wallSeconds - expected) <= 0.25 + 0.02 * expected,
                 qPrintable(QStringLiteral("%1 s for %2 s of clip").arg(wallSeconds).arg(expected)));
    }
};

QTEST_MAIN(TestLiveSource)
#include "tst_livesource.moc"
