#include <QtTest>

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QSignalBlocker>

#include <memory>

#include "sourcesupport.h"
#include "testenv.h"
#include "testserverprocess.h"
#include "video/cameradetectionworker.h"

using P = MainWindowProbe;
using namespace sources;

namespace {
const QString kAttempt = QStringLiteral("🔄 Attempting to reconnect to IP camera... (attempt %1 )");
const QString kRetry = QStringLiteral("❌ Reconnection failed. Retrying in 2000 ms.");
const QString kGiveUp = QStringLiteral("❌ Max reconnection attempts reached. Giving up.");
const QString kReconnected = QStringLiteral("✅ Successfully reconnected to IP camera.");
const QString kGStreamerLine = QStringLiteral("Trying to open RTSP stream via GStreamer:\n");
const QString kStalled = QStringLiteral("❌ No frames from the IP camera");

constexpr int kCycleTimeoutMs = 40000;

// The reconnection lines in the order they were written; the GStreamer line is cut
// before its pipeline.
QStringList cycleLines()
{
    static const QStringList prefixes = {QStringLiteral("🔄 Attempting"),
                                         QStringLiteral("Opening RTSP stream using OpenCV"),
                                         QStringLiteral("Failed. Try RTSP"),
                                         kGStreamerLine,
                                         QStringLiteral("❌ Reconnection failed"),
                                         QStringLiteral("❌ Max reconnection"),
                                         QStringLiteral("✅ Successfully reconnected")};
    QStringList result;
    for (const QString &line : LogCapture::texts()) {
        for (const QString &prefix : prefixes) {
            if (line.startsWith(prefix)) {
                result << (prefix == kGStreamerLine ? prefix : line);
                break;
            }
        }
    }
    return result;
}

QStringList linesPerAttempt(const QString &backend)
{
    if (backend == QLatin1String("CAP_DSHOW"))
        return {QStringLiteral("Opening RTSP stream using OpenCV CAP_DSHOW backend."),
                QStringLiteral("Failed. Try RTSP stream using OpenCV CAP_MSMF backend.")};
    if (backend == QLatin1String("CAP_MSMF"))
        return {QStringLiteral("Opening RTSP stream using OpenCV CAP_MSMF backend."),
                QStringLiteral("Failed. Try RTSP stream using OpenCV CAP_DSHOW backend.")};
    if (backend.endsWith(QLatin1String("videosrc")))
        return {kGStreamerLine};
    return {};
}

bool restartOnPort(TestServerProcess &server, int port)
{
    for (int i = 0; i < 20; ++i) {
        if (server.startRtsp(port))
            return true;
        QTest::qWait(250);
    }
    return false;
}
} // namespace

// Losing an IP camera while the frame loop runs, against the RTSP test server.
class TestReconnect : public QObject
{
    Q_OBJECT

private:
    TestServerProcess server;
    std::unique_ptr<MainWindow> window;
    int port = 0;

    // A window playing the RTSP server through `backend`, frames arriving.
    bool play(const QString &backend, const QString &url = QString())
    {
        window = std::make_unique<MainWindow>();
        MainWindow &w = *window;
        if (!QTest::qWaitFor([&] { return !sourceBox(w)->signalsBlocked(); }))
            return false;
        P::videoSrc(w) = backend;
        P::currentIPCameraUrl(w) = url.isEmpty() ? server.rtspUrl() : url;
        w.onStartPauseClicked();
        // The camera answers on its reader's thread, then the video starts.
        if (!QTest::qWaitFor([&] { return P::isRunning(w) && P::sourceKind(w) == QLatin1String("camera"); }, 15000))
            return false;
        P::currentFrame(w).release();
        return QTest::qWaitFor([&] { return !P::currentFrame(w).empty(); }, 10000);
    }

    // Ticks by hand, as the timer would, for a little longer than a stall takes.
    void tickFor(MainWindow &w, int ms)
    {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < ms) {
            w.processFrame();
            QTest::qWait(10);
        }
    }

private slots:
    void initTestCase()
    {
        velmora::test::resetTestHome();
        LogCapture::install();
        CameraDetectionWorker::setDefaultProbe([](const QString &, int) { return false; });
        writeSettings({{"Input/maxCamerasToCheck", 0}, {"Process/DelayMS", 30}});
    }

    void init()
    {
        port = TestServerProcess::freeLoopbackPort();
        QVERIFY2(server.startRtsp(port), qPrintable(server.errorOutput()));
        LogCapture::clear();
    }

    void cleanup()
    {
        LogCapture::setHook({});
        window.reset();
        server.stop();
    }

    // The camera goes away and comes back during the cycle: frames flow again
    // without any user action.
    void cameraComesBack_data()
    {
        QTest::addColumn<QString>("backend");
        QTest::newRow("GStreamer") << "mfvideosrc";
        QTest::newRow("CAP_FFMPEG") << "CAP_FFMPEG";
        QTest::newRow("CAP_DSHOW, FFmpeg here") << "CAP_DSHOW";
    }

    void cameraComesBack()
    {
        QFETCH(QString, backend);
        QVERIFY(play(backend));
        MainWindow &w = *window;
        DialogResponder responder;
        LogCapture::clear();
        server.stop();
        QTRY_VERIFY_WITH_TIMEOUT(LogCapture::contains(kAttempt.arg(1)), kCycleTimeoutMs);
        QVERIFY(P::ipCameraReconnecting(w));
        QVERIFY(restartOnPort(server, port));
        QTRY_VERIFY_WITH_TIMEOUT(LogCapture::contains(kReconnected), kCycleTimeoutMs);
        QCOMPARE(P::sourceKind(w), QStringLiteral("camera"));
        QVERIFY(!P::ipCameraReconnecting(w));
        QVERIFY(P::isRunning(w));
        QVERIFY2(P::statusText(w).startsWith(QStringLiteral("Playing")), qPrintable(P::statusText(w)));
        P::currentFrame(w).release();
        QTRY_VERIFY_WITH_TIMEOUT(!P::currentFrame(w).empty(), 10000);
        QCOMPARE(LogCapture::count(kGiveUp), 0);
        QVERIFY(responder.boxes.isEmpty());
    }

    // The camera stays away: six attempts, five retries, one critical line, and the
    // flag is cleared. The next tick begins a new cycle.
    void cameraStaysDown_data()
    {
        QTest::addColumn<QString>("backend");
        QTest::newRow("CAP_DSHOW, both fallbacks") << "CAP_DSHOW";
        QTest::newRow("GStreamer, the pipeline only") << "dshowvideosrc";
    }

    void cameraStaysDown()
    {
        QFETCH(QString, backend);
        QVERIFY(play(backend));
        MainWindow &w = *window;
        DialogResponder responder;
        // Hold the timer once the last attempt begins, so no new cycle hides the end of this one.
        LogCapture::setHook([&w](QtMsgType, const QString &line) {
            if (line == kAttempt.arg(6))
                P::frameTimer(w).stop();
        });
        LogCapture::clear();
        server.stop();
        QTRY_VERIFY_WITH_TIMEOUT(LogCapture::contains(kGiveUp), kCycleTimeoutMs);
        LogCapture::setHook({});

        QStringList expected;
        for (int attempt = 1; attempt <= 6; ++attempt) {
            expected << kAttempt.arg(attempt) << linesPerAttempt(backend);
            expected << (attempt < 6 ? kRetry : kGiveUp);
        }
        QCOMPARE(cycleLines(), expected);
        QCOMPARE(LogCapture::count(QtCriticalMsg, kGiveUp), 1);
        QCOMPARE(LogCapture::count(QtWarningMsg, kRetry), 5);
        QVERIFY(!P::ipCameraReconnecting(w));
        QCOMPARE(P::sourceKind(w), QStringLiteral("camera"));
        QVERIFY(!P::sourceIsOpen(w));
        QVERIFY(responder.boxes.isEmpty());

        LogCapture::clear();
        P::frameTimer(w).start();
        QTRY_VERIFY_WITH_TIMEOUT(LogCapture::contains(kAttempt.arg(1)), 10000);
        w.stopCapture();
    }

    // Stopping the video or choosing another entry drops the attempt that waits.
    void pendingAttemptCancelled_data()
    {
        QTest::addColumn<QString>("backend");
        QTest::addColumn<bool>("stop");
        QTest::newRow("CAP_MSMF, stop button") << "CAP_MSMF" << true;
        QTest::newRow("CAP_FFMPEG, another entry") << "CAP_FFMPEG" << false;
        QTest::newRow("GStreamer, stop button") << "mfvideosrc" << true;
    }

    void pendingAttemptCancelled()
    {
        QFETCH(QString, backend);
        QFETCH(bool, stop);
        QVERIFY(play(backend));
        MainWindow &w = *window;
        LogCapture::clear();
        server.stop();
        QTRY_VERIFY_WITH_TIMEOUT(LogCapture::contains(kRetry), kCycleTimeoutMs);
        QCOMPARE(cycleLines(), QStringList{kAttempt.arg(1)} + linesPerAttempt(backend) + QStringList{kRetry});
        QVERIFY2(P::statusText(w).contains(QStringLiteral("Camera lost, retrying in 2 s")),
                 qPrintable(P::statusText(w)));
        if (backend.endsWith(QLatin1String("videosrc"))) {
            const QStringList pipeline = LogCapture::matching(kGStreamerLine);
            QCOMPARE(pipeline.size(), 1);
            QVERIFY(pipeline.first().contains(
                QStringLiteral("rtspsrc location=\\\"rtsp://127.0.0.1:%1/test\\\"").arg(port)));
        }

        if (stop) {
            w.stopCapture();
        } else {
            sourceBox(w)->setCurrentText(QStringLiteral("Screen 0"));
            QCOMPARE(P::sourceKind(w), QStringLiteral("screen"));
        }
        QVERIFY(restartOnPort(server, port)); // an attempt now would succeed
        QTest::qWait(2600);
        QCOMPARE(LogCapture::count(kAttempt.arg(2)), 0);
        QCOMPARE(LogCapture::count(kReconnected), 0);
        QVERIFY(!P::ipCameraReconnecting(w));
        QVERIFY(!P::sourceIsOpen(w));
    }

    // A server that stops sending without closing: reads fail while the capture
    // reports open; after a while it is closed and the cycle brings it back.
    void stalledStreamReconnects()
    {
        QVERIFY(play(QStringLiteral("CAP_FFMPEG")));
        MainWindow &w = *window;
        LogCapture::clear();
        QVERIFY(server.pause());
        QTRY_VERIFY_WITH_TIMEOUT(LogCapture::contains(kStalled), kCycleTimeoutMs);
        QTRY_VERIFY_WITH_TIMEOUT(LogCapture::contains(kAttempt.arg(1)), kCycleTimeoutMs);
        QVERIFY(server.resume());
        QTRY_VERIFY_WITH_TIMEOUT(LogCapture::contains(kReconnected), kCycleTimeoutMs);
        P::currentFrame(w).release();
        QTRY_VERIFY_WITH_TIMEOUT(!P::currentFrame(w).empty(), 10000);
    }

    // A non-RTSP stream is reopened through the OpenCV back ends even when a
    // GStreamer back end is selected (which its first opening refuses).
    void nonRtspStreamWithGStreamerBackEnd()
    {
        TestServerProcess http;
        const QString avi = velmora::test::makeScratchDir(QStringLiteral("http")) + QStringLiteral("/video.avi");
        QVERIFY(writeMjpegAvi(avi, 20, 160, 120));
        QVERIFY(http.startHttp(avi));
        QVERIFY(play(QStringLiteral("CAP_FFMPEG"), http.httpUrl()));
        MainWindow &w = *window;
        P::videoSrc(w) = QStringLiteral("mfvideosrc");
        LogCapture::clear();
        // The end of a served clip is the end of the video, not a lost stream.
        QTRY_VERIFY_WITH_TIMEOUT(P::liveCapture(w).hasEnded(), kCycleTimeoutMs);
        QTest::qWait(LiveCapture::kStallMs + 500);
        QCOMPARE(LogCapture::count(kAttempt.arg(1)), 0);
        // Lost after all (as a dropped connection closes the reader): reopened.
        P::liveCapture(w).release();
        QTRY_VERIFY_WITH_TIMEOUT(LogCapture::contains(kReconnected), kCycleTimeoutMs);
        QCOMPARE(LogCapture::count(kAttempt.arg(1)), 1);
        QCOMPARE(LogCapture::count(kGStreamerLine), 0);
        QVERIFY(P::sourceIsOpen(w));
    }

    // No cycle for files, screens, or while the box shows another entry.
    void noCycle_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("entry");
        QTest::newRow("video file at its end") << "file"
                                               << "Video File";
        QTest::newRow("screen") << "screen"
                                << "Screen 0";
        QTest::newRow("closed camera under Video File") << "camera"
                                                        << "Video File";
        QTest::newRow("closed camera under Screen 0") << "camera"
                                                      << "Screen 0";
    }

    void noCycle()
    {
        QFETCH(QString, kind);
        QFETCH(QString, entry);
        window = std::make_unique<MainWindow>();
        MainWindow &w = *window;
        QTRY_VERIFY(!sourceBox(w)->signalsBlocked());
        {
            const QSignalBlocker blocker(sourceBox(w));
            sourceBox(w)->setCurrentText(entry);
        }
        P::sourceKind(w) = kind;
        if (kind == QLatin1String("file")) {
            QVERIFY(P::capture(w).open(velmora::test::sharedMedia("Megamind.avi").toStdString(), cv::CAP_FFMPEG));
            P::capture(w).set(cv::CAP_PROP_POS_FRAMES, 265);
        } else if (kind == QLatin1String("screen")) {
            P::currentScreen(w) = QGuiApplication::primaryScreen();
        }
        LogCapture::clear();
        tickFor(w, 3000);
        QCOMPARE(LogCapture::count(QStringLiteral("Attempting to reconnect")), 0);
        QCOMPARE(LogCapture::count(kStalled), 0);
        QVERIFY(!P::ipCameraReconnecting(w));
        QCOMPARE(P::sourceKind(w), kind);
        if (kind == QLatin1String("file"))
            QVERIFY(P::capture(w).isOpened());
    }

    // After a refresh the box shows "IP Camera" above a running camera entry. That
    // capture is no IP camera: failed reads leave it open, whatever was open before.
    void refreshedCameraEntryStaysOpen()
    {
        window = std::make_unique<MainWindow>();
        MainWindow &w = *window;
        QTRY_VERIFY(!sourceBox(w)->signalsBlocked());
        P::ipCameraApi(w) = cv::CAP_GSTREAMER; // an IP camera came first
        w.openSource(QStringLiteral("Screen 0"), false);
        QVERIFY(P::capture(w).open(velmora::test::sharedMedia("Megamind.avi").toStdString(), cv::CAP_FFMPEG));
        P::capture(w).set(cv::CAP_PROP_POS_FRAMES, 265);
        P::sourceKind(w) = QStringLiteral("camera");
        P::currentScreen(w) = nullptr;
        QCOMPARE(sourceBox(w)->currentText(), QStringLiteral("IP Camera"));
        LogCapture::clear();
        tickFor(w, 3000);
        QCOMPARE(LogCapture::count(kStalled), 0);
        QCOMPARE(LogCapture::count(QStringLiteral("stream failed")), 0);
        QCOMPARE(LogCapture::count(QStringLiteral("Attempting to reconnect")), 0);
        QVERIFY(P::capture(w).isOpened());
    }
};

QTEST_MAIN(TestReconnect)
#include "tst_reconnect.moc"
