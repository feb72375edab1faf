/*
 * Drives a real MainWindow against local RTSP servers and measures both its recovery and the
 * longest time its event loop stands still. init() starts a working server on a fresh port before
 * each row and cleanup() stops it. One test freezes that server during playback; the other opens a
 * URL that leads to a dead port, a mute listener or a BadServer. Both run once for FFmpeg and once
 * for GStreamer, and boundMs() gives the limit their times are held to.
 */
#include <QtTest>

#include <QElapsedTimer>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

#include <algorithm>
#include <memory>

#include "reliabilitysupport.h"
#include "testenv.h"
#include "testserverprocess.h"
#include "video/cameradetectionworker.h"
#include "video/videobackend.h"

using P = MainWindowProbe;
using namespace reliability;

namespace {
// A server on 127.0.0.1 that misbehaves at the handshake.
class BadServer : public QObject
{
public:
    enum Mode { CloseAtOnce, CloseAfterRequest, GarbageReply };

    // Starts listening on a port the system picks, so port() is valid as soon as the constructor
    // returns. The replies are sent from the event loop of the thread that made the object.
    explicit BadServer(Mode mode)
        : m_mode(mode)
    {
        m_server.listen(QHostAddress::LocalHost, 0);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                // Connected before abort() below, which emits disconnected at once; connected
                // later, the socket would stay until the server object goes.
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
                if (m_mode == CloseAtOnce) {
                    socket->abort();
                    continue;
                }
                // Acts on the first bytes that arrive, without waiting for a whole request.
                // disconnectFromHost() still sends what is queued, so the garbage goes out before
                // the close.
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    socket->readAll();
                    if (m_mode == GarbageReply)
                        socket->write("HTTP/1.0 999 \x01\x02 nonsense\r\n\r\n\xff\xfe garbage");
                    socket->flush();
                    socket->disconnectFromHost();
                });
            }
        });
    }
    int port() const { return m_server.serverPort(); }

private:
    Mode m_mode;
    QTcpServer m_server;
};
// The longest a bad or frozen server may hold the window. Without OpenCV's own
// limits (GStreamer before 4.7, or a build without the watchdog) rtspsrc waits up to
// about 25 s.
qint64 boundMs(const QString &backend)
{
    // A name ending in "videosrc", such as mfvideosrc, means GStreamer; CAP_FFMPEG takes this
    // branch. For GStreamer either OpenCV's time-outs or the watchdog is enough for the 8 s limit.
    if (!backend.endsWith(QLatin1String("videosrc")))
        return VideoBackend::supportsStreamTimeouts(cv::CAP_FFMPEG) ? 8000 : 40000;
    return VideoBackend::supportsStreamTimeouts(cv::CAP_GSTREAMER) || PipelineWatchdog::isSupported() ? 8000 : 40000;
}

} // namespace

// IP cameras that hang or misbehave at the handshake, against servers on 127.0.0.1.
class TestStreamHandshake : public QObject
{
    Q_OBJECT

private:
    TestServerProcess server;
    int port = 0;

private slots:
    void initTestCase()
    {
        initTestApp();
        // The probe answers false for whatever it is asked, so cameras attached to the machine
        // play no part in the result.
        CameraDetectionWorker::setDefaultProbe([](const QString &, int) { return false; });
        writeSettings({{"Input/maxCamerasToCheck", 0},
                       {"Process/DelayMS", 30},
                       {"Save/VideoFormat", ".avi"},
                       {"Save/OutputFolder", velmora::test::makeScratchDir(QStringLiteral("recordings"))}});
    }

    void init()
    {
        port = TestServerProcess::freeLoopbackPort();
        QVERIFY2(server.startRtsp(port), qPrintable(server.errorOutput()));
        LogCapture::clear();
    }

    void cleanup() { server.stop(); }

    // The camera hangs (its process frozen, sockets open) and thaws: reads stop, the
    // window stays responsive and frames come back.
    void frozenAndThawed_data()
    {
        QTest::addColumn<QString>("backend");
        QTest::newRow("CAP_FFMPEG") << "CAP_FFMPEG";
        QTest::newRow("GStreamer rtspsrc") << "mfvideosrc";
    }

    void frozenAndThawed()
    {
        QFETCH(QString, backend);
        auto window = playIpCamera(backend, server.rtspUrl());
        MainWindow &w = *window;
        QVERIFY(P::isRunning(w));
        // Waits for a first frame, so that the freeze hits a running stream and not the opening of
        // one.
        QTRY_VERIFY_WITH_TIMEOUT(!P::currentFrame(w).empty(), 10000);
        StallMeter stalls;
        QVERIFY(server.pause());
        // qWait() keeps the event loop turning, so the meter sees only real stalls. A window
        // blocked for the whole 12 s would break the 8 s limit.
        QTest::qWait(12000);
        QVERIFY(server.resume());
        QElapsedTimer back;
        back.start();
        // Drops the frame from before the freeze; otherwise the next check would pass at once on
        // the old picture.
        P::currentFrame(w).release();
        QTRY_VERIFY_WITH_TIMEOUT(!P::currentFrame(w).empty(), 60000);
        qInfo().noquote() << QStringLiteral("%1 frozen 12 s: first frame %2 ms after the thaw; longest GUI stall %3 ms")
                                 .arg(backend)
                                 .arg(back.elapsed())
                                 .arg(stalls.longestGapMs());
        QVERIFY2(stalls.longestGapMs() < boundMs(backend), qPrintable(QString::number(stalls.longestGapMs())));
        w.stopCapture();
    }

    // Opening a camera whose server is absent or misbehaves: the usual failure box,
    // in a bounded time, nothing else.
    void badServerRefused_data()
    {
        QTest::addColumn<QString>("backend");
        QTest::addColumn<QString>("server");
        for (const QString &backend : {QStringLiteral("CAP_FFMPEG"), QStringLiteral("mfvideosrc")}) {
            for (const QString &kind : {QStringLiteral("unreachable port"), QStringLiteral("closes at once"),
                                        QStringLiteral("closes after the request"), QStringLiteral("garbage reply"),
                                        QStringLiteral("silent")}) {
                QTest::newRow(qPrintable(backend + QStringLiteral(", ") + kind)) << backend << kind;
            }
        }
    }

    void badServerRefused()
    {
        QFETCH(QString, backend);
        // This text hides the TestServerProcess member of the same name for the rest of the
        // function.
        QFETCH(QString, server);
        std::unique_ptr<BadServer> bad;
        // Listens, but nothing here reads from or answers its connections, so the client connects
        // and then waits for a reply.
        QTcpServer silent;
        int targetPort = 0;
        if (server == QLatin1String("unreachable port")) {
            targetPort = TestServerProcess::freeLoopbackPort();
        } else if (server == QLatin1String("silent")) {
            QVERIFY(silent.listen(QHostAddress::LocalHost, 0));
            targetPort = silent.serverPort();
        } else {
            bad = std::make_unique<BadServer>(server == QLatin1String("closes at once") ? BadServer::CloseAtOnce
                                              : server == QLatin1String("garbage reply")
                                                  ? BadServer::GarbageReply
                                                  : BadServer::CloseAfterRequest);
            targetPort = bad->port();
        }
        // Set up before the source is opened, so that the failure box finds it in place.
        BoxResponder responder;
        MainWindow w;
        P::videoSrc(w) = backend;
        P::currentIPCameraUrl(w) = QStringLiteral("rtsp://127.0.0.1:%1/test").arg(targetPort);
        StallMeter stalls;
        QElapsedTimer clock;
        clock.start();
        w.openSource(QStringLiteral("IP Camera"), false);
        // The open runs on the reader's thread: the window answers meanwhile, and the
        // refusal comes once the back end gives up.
        const qint64 returnedMs = clock.elapsed();
        QTRY_COMPARE_WITH_TIMEOUT(responder.boxes.size(), 1, 20000);
        const qint64 ms = clock.elapsed();
        qInfo().noquote()
            << QStringLiteral("%1, %2: refused after %3 ms; openSource returned after %4 ms, longest GUI stall %5 ms")
                   .arg(backend, server)
                   .arg(ms)
                   .arg(returnedMs)
                   .arg(stalls.longestGapMs());
        // After the box the window must be back to having no source, not left with one half open.
        QCOMPARE(P::sourceKind(w), QStringLiteral("none"));
        QVERIFY(!P::sourceIsOpen(w));
        QVERIFY2(ms < boundMs(backend), qPrintable(QString::number(ms)));
    }
};

QTEST_MAIN(TestStreamHandshake)
#include "tst_streamhandshake.moc"
