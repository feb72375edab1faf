#include <QtTest>

#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QTcpServer>

#include "sourcesupport.h"
#include "testenv.h"
#include "testserverprocess.h"
#include "video/cameradetectionworker.h"
#include "video/streamurl.h"
#include "video/videobackend.h"

using P = MainWindowProbe;
using namespace sources;

namespace {
const QString kIpCameraFailure = QStringLiteral(
    "Failed to open the IP Camera.\nPlease double check the URL in settings and make sure the camera is online.");

QString rtspLine(const QString &backend)
{
    if (backend == QLatin1String("mfvideosrc") || backend == QLatin1String("dshowvideosrc"))
        return QStringLiteral("Trying to open RTSP stream via GStreamer:\n");
    return QStringLiteral("Opening RTSP stream using %1 with TCP.").arg(backend);
}
} // namespace

// Opening IP cameras against real servers on 127.0.0.1.
class TestIpCamera : public QObject
{
    Q_OBJECT

private:
    TestServerProcess rtsp;
    TestServerProcess http;

    // Opens "IP Camera" in a fresh window; reports the message boxes it showed.
    void openIpCamera(MainWindow &w, const QString &backend, const QString &url, DialogResponder &responder)
    {
        P::videoSrc(w) = backend;
        P::currentIPCameraUrl(w) = url;
        LogCapture::clear();
        w.openSource(QStringLiteral("IP Camera"), false);
        Q_UNUSED(responder);
        // The open runs on the reader's thread; its answer comes back here.
        QTRY_VERIFY_WITH_TIMEOUT(!P::liveCapture(w).isPending(), 20000);
    }

    void verifyPlaying(MainWindow &w, const DialogResponder &responder, int width, int height)
    {
        QVERIFY(responder.boxes.isEmpty());
        QCOMPARE(P::sourceKind(w), QStringLiteral("camera"));
        QVERIFY(P::sourceIsOpen(w));
        QCOMPARE(LogCapture::count(QStringLiteral("✅ Successfully connected to IP camera.")), 1);
        cv::Mat frame;
        QVERIFY(QTest::qWaitFor([&] { return P::liveCapture(w).takeNewest(frame); }, 10000));
        QCOMPARE(frame.cols, width);
        QCOMPARE(frame.rows, height);
    }

private slots:
    void initTestCase()
    {
        velmora::test::resetTestHome();
        LogCapture::install();
        CameraDetectionWorker::setDefaultProbe([](const QString &, int) { return false; });
        writeSettings({{"Input/maxCamerasToCheck", 0}});
        QVERIFY2(rtsp.startRtsp(), qPrintable(rtsp.errorOutput()));
        const QString avi = velmora::test::makeScratchDir(QStringLiteral("http")) + QStringLiteral("/video.avi");
        QVERIFY(writeMjpegAvi(avi, 40, 160, 120));
        QVERIFY2(http.startHttp(avi), qPrintable(http.errorOutput()));
    }

    void rtspOpens_data()
    {
        QTest::addColumn<QString>("backend");
        QTest::newRow("GStreamer rtspsrc (mfvideosrc)") << "mfvideosrc";
        QTest::newRow("GStreamer rtspsrc (dshowvideosrc)") << "dshowvideosrc";
        QTest::newRow("CAP_FFMPEG") << "CAP_FFMPEG";
        QTest::newRow("CAP_DSHOW, FFmpeg here") << "CAP_DSHOW";
        QTest::newRow("CAP_MSMF, FFmpeg here") << "CAP_MSMF";
    }

    void rtspOpens()
    {
        QFETCH(QString, backend);
        MainWindow w;
        DialogResponder responder;
        openIpCamera(w, backend, rtsp.rtspUrl(), responder);
        verifyPlaying(w, responder, 320, 240);
        QCOMPARE(LogCapture::count(rtspLine(backend)), 1);
    }

    // A scheme typed in capitals, as camera manuals print it, plays on FFmpeg and on
    // rtspsrc, opened the way the window opens them.
    void upperCaseSchemeOpens_data()
    {
        QTest::addColumn<QString>("scheme");
        QTest::addColumn<bool>("gstreamer");
        QTest::newRow("RTSP on FFmpeg, TCP form") << "RTSP" << false;
        QTest::newRow("Rtsp on FFmpeg, TCP form") << "Rtsp" << false;
        QTest::newRow("RTSP on rtspsrc") << "RTSP" << true;
    }

    void upperCaseSchemeOpens()
    {
        QFETCH(QString, scheme);
        QFETCH(bool, gstreamer);
        const QString url = QStringLiteral("%1://127.0.0.1:%2/test").arg(scheme).arg(rtsp.port());
        cv::VideoCapture capture;
        const VideoBackend::Target target = gstreamer
                                                ? VideoBackend::pipelineTarget(StreamUrl::rtspPipeline(url))
                                                : VideoBackend::streamTarget(StreamUrl::tcpForm(url), cv::CAP_FFMPEG);
        PipelineWatchdog::Pipeline pipeline;
        QVERIFY(VideoBackend::open(capture, target, &pipeline));
        cv::Mat frame;
        VideoBackend::read(capture, frame, pipeline);
        QCOMPARE(frame.cols, 320);
        QCOMPARE(frame.rows, 240);
        capture.release();
    }

    // A query already in the URL is joined, not doubled; the pipeline gets it as typed.
    void rtspWithQueryOpens_data()
    {
        QTest::addColumn<QString>("backend");
        QTest::newRow("CAP_FFMPEG") << "CAP_FFMPEG";
        QTest::newRow("GStreamer") << "mfvideosrc";
    }

    void rtspWithQueryOpens()
    {
        QFETCH(QString, backend);
        MainWindow w;
        DialogResponder responder;
        openIpCamera(w, backend, rtsp.rtspUrl() + QStringLiteral("?channel=1"), responder);
        verifyPlaying(w, responder, 320, 240);
    }

    void httpStreamOpens_data()
    {
        QTest::addColumn<QString>("backend");
        QTest::newRow("CAP_FFMPEG") << "CAP_FFMPEG";
        QTest::newRow("CAP_DSHOW, FFmpeg here") << "CAP_DSHOW";
        QTest::newRow("CAP_MSMF, FFmpeg here") << "CAP_MSMF";
    }

    void httpStreamOpens()
    {
        QFETCH(QString, backend);
        MainWindow w;
        DialogResponder responder;
        openIpCamera(w, backend, http.httpUrl(), responder);
        verifyPlaying(w, responder, 160, 120);
        QCOMPARE(LogCapture::count(QStringLiteral("Opening non-RTSP stream using %1.").arg(backend)), 1);
    }

    // The password never reaches the log, whether the camera opens or not.
    void credentialsNeverLogged_data()
    {
        QTest::addColumn<QString>("backend");
        QTest::addColumn<bool>("serverUp");
        QTest::newRow("GStreamer, camera up") << "mfvideosrc" << true;
        QTest::newRow("FFmpeg, camera up") << "CAP_FFMPEG" << true;
        QTest::newRow("GStreamer, camera down") << "dshowvideosrc" << false;
        QTest::newRow("FFmpeg, camera down") << "CAP_FFMPEG" << false;
    }

    void credentialsNeverLogged()
    {
        QFETCH(QString, backend);
        QFETCH(bool, serverUp);
        const int port = serverUp ? rtsp.port() : TestServerProcess::freeLoopbackPort();
        const QString url = QStringLiteral("rtsp://admin:s3cr%22et@127.0.0.1:%1/test").arg(port);
        MainWindow w;
        DialogResponder responder;
        openIpCamera(w, backend, url, responder);
        QCOMPARE(P::sourceIsOpen(w), serverUp);
        for (const QString &line : LogCapture::texts())
            QVERIFY2(!line.contains(QLatin1String("s3cr")), qPrintable(line));
        for (const DialogResponder::Box &box : std::as_const(responder.boxes))
            QVERIFY(!box.text.contains(QLatin1String("s3cr")));
        // Lines that name the camera name it without its user-info.
        const QStringList shown = LogCapture::matching(QStringLiteral("127.0.0.1:%1/test").arg(port));
        QCOMPARE(shown.isEmpty(), serverUp && !backend.endsWith(QLatin1String("videosrc")));
        for (const QString &line : shown)
            QVERIFY2(line.contains(QStringLiteral("rtsp://***@127.0.0.1:%1/test").arg(port)), qPrintable(line));
    }

    // A server that accepts the connection and never answers costs a few seconds,
    // then the usual failure.
    void silentServerTimesOut_data()
    {
        QTest::addColumn<QString>("scheme");
        QTest::newRow("rtsp") << "rtsp";
        QTest::newRow("http") << "http";
    }

    void silentServerTimesOut()
    {
        QFETCH(QString, scheme);
        QTcpServer silent;
        QVERIFY(silent.listen(QHostAddress::LocalHost, 0));
        MainWindow w;
        DialogResponder responder;
        QElapsedTimer clock;
        clock.start();
        openIpCamera(w, QStringLiteral("CAP_FFMPEG"),
                     QStringLiteral("%1://127.0.0.1:%2/test").arg(scheme).arg(silent.serverPort()), responder);
        QVERIFY2(clock.elapsed() < 10000, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(P::sourceKind(w), QStringLiteral("none"));
        QCOMPARE(responder.boxes.size(), 1);
        QCOMPARE(responder.boxes.first().text, kIpCameraFailure);
    }

    // A typed URL that tries to extend the pipeline reaches rtspsrc as its location
    // only: the server answers it as an unknown path and no file appears.
    void injectionThroughTheWindow()
    {
        const QString target = velmora::test::makeScratchDir(QStringLiteral("inject")) + QStringLiteral("/x");
        MainWindow w;
        DialogResponder responder;
        openIpCamera(w, QStringLiteral("mfvideosrc"),
                     rtsp.rtspUrl() + QStringLiteral("\" ! filesink location=%1 ! fakesink \"").arg(target), responder);
        QVERIFY(!P::sourceIsOpen(w));
        QCOMPARE(P::sourceKind(w), QStringLiteral("none"));
        QCOMPARE(responder.boxes.size(), 1);
        QVERIFY(!QFile::exists(target));
    }
};

QTEST_MAIN(TestIpCamera)
#include "tst_ipcamera.moc"
