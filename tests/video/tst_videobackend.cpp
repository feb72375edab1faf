/*
 * Checks how VideoBackend turns a configured back end name, a camera number or a stream URL into
 * what OpenCV is asked to open. Most tests are table driven: a slot ending in _data fills rows,
 * and the slot of the same name fetches one row and compares the result. Platform is passed as an
 * argument in these tables, so the Windows and Linux mappings are both checked on whichever host
 * runs them. Cameras and streams have separate mappings, which differ for CAP_FFMPEG, CAP_DSHOW
 * and CAP_MSMF on Linux. The last tests cover the open parameters and the refusal of invalid
 * targets.
 */
#include <QtTest>

#include <opencv2/core/version.hpp>
#include <opencv2/videoio.hpp>

#include "testenv.h"
#include "video/videobackend.h"

using Platform = VideoBackend::Platform;
// Lets Platform travel through QVariant, which addColumn and QFETCH rely on. It has to stay at
// global scope and ahead of the first table that uses the type.
Q_DECLARE_METATYPE(Platform)

class TestVideoBackend : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs this slot once, before the first test function.
    void initTestCase() { velmora::test::resetTestHome(); }

    // Values must be streamed in column order and with the column's exact type. That is why the
    // OpenCV constants are cast to int, while string literals are accepted for QString columns.
    void identifiers_data()
    {
        QTest::addColumn<QString>("backend");
        QTest::addColumn<bool>("known");
        QTest::addColumn<bool>("gstreamer");
        QTest::addColumn<int>("api");
        // The two GStreamer sources are known names but stand for no CAP_ constant, so namedApi
        // gives -1 for them.
        QTest::newRow("dshowvideosrc") << "dshowvideosrc" << true << true << -1;
        QTest::newRow("mfvideosrc") << "mfvideosrc" << true << true << -1;
        QTest::newRow("CAP_DSHOW") << "CAP_DSHOW" << true << false << int(cv::CAP_DSHOW);
        QTest::newRow("CAP_MSMF") << "CAP_MSMF" << true << false << int(cv::CAP_MSMF);
        QTest::newRow("CAP_FFMPEG") << "CAP_FFMPEG" << true << false << int(cv::CAP_FFMPEG);
        // Matching is case sensitive: the same letters in lower case are an unknown name.
        QTest::newRow("lower case") << "cap_ffmpeg" << false << false << -1;
        // CAP_V4L2 is refused as a configured name, although cameraTarget yields that API on
        // Linux.
        QTest::newRow("other back end") << "CAP_V4L2" << false << false << -1;
        QTest::newRow("empty") << "" << false << false << -1;
    }

    void identifiers()
    {
        QFETCH(QString, backend);
        QFETCH(bool, known);
        QFETCH(bool, gstreamer);
        QFETCH(int, api);
        QCOMPARE(VideoBackend::isKnown(backend), known);
        QCOMPARE(VideoBackend::isGStreamer(backend), gstreamer);
        QCOMPARE(VideoBackend::namedApi(backend), api);
    }

    void cameraTarget_data()
    {
        QTest::addColumn<QString>("backend");
        QTest::addColumn<int>("index");
        QTest::addColumn<Platform>("platform");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("deviceIndex");
        QTest::addColumn<int>("api");
        // Shared by all pipeline rows and compared as exact text, so spacing counts. BGR is the
        // channel order OpenCV works in.
        const QString tail = QStringLiteral(" ! videoconvert ! video/x-raw,format=BGR ! appsink drop=true");
        // In a pipeline row the camera number sits inside the text, so the target's own index
        // stays -1 and the API is CAP_GSTREAMER.
        QTest::newRow("dshowvideosrc camera 2 on Windows")
            << "dshowvideosrc" << 2 << Platform::Windows << "dshowvideosrc device-index=2" + tail << -1
            << int(cv::CAP_GSTREAMER);
        QTest::newRow("mfvideosrc camera 0 on Windows")
            << "mfvideosrc" << 0 << Platform::Windows << "mfvideosrc device-index=0" + tail << -1
            << int(cv::CAP_GSTREAMER);
        // On Linux either Windows source becomes v4l2src, and the number moves into the device
        // path: camera 1 gives /dev/video1.
        QTest::newRow("dshowvideosrc camera 1 on Linux")
            << "dshowvideosrc" << 1 << Platform::Linux << "v4l2src device=/dev/video1" + tail << -1
            << int(cv::CAP_GSTREAMER);
        QTest::newRow("mfvideosrc camera 12 on Linux")
            << "mfvideosrc" << 12 << Platform::Linux << "v4l2src device=/dev/video12" + tail << -1
            << int(cv::CAP_GSTREAMER);
        // Without a pipeline it is the other way round: the text is empty, and index and API carry
        // the target.
        QTest::newRow("CAP_DSHOW camera 3 on Windows")
            << "CAP_DSHOW" << 3 << Platform::Windows << "" << 3 << int(cv::CAP_DSHOW);
        QTest::newRow("CAP_DSHOW camera 3 on Linux")
            << "CAP_DSHOW" << 3 << Platform::Linux << "" << 3 << int(cv::CAP_V4L2);
        QTest::newRow("CAP_MSMF camera 1 on Windows")
            << "CAP_MSMF" << 1 << Platform::Windows << "" << 1 << int(cv::CAP_MSMF);
        QTest::newRow("CAP_MSMF camera 1 on Linux")
            << "CAP_MSMF" << 1 << Platform::Linux << "" << 1 << int(cv::CAP_V4L2);
        QTest::newRow("CAP_FFMPEG camera 0 on Windows")
            << "CAP_FFMPEG" << 0 << Platform::Windows << "" << 0 << int(cv::CAP_FFMPEG);
        QTest::newRow("CAP_FFMPEG camera 0 on Linux is V4L2")
            << "CAP_FFMPEG" << 0 << Platform::Linux << "" << 0 << int(cv::CAP_V4L2);
        QTest::newRow("CAP_FFMPEG camera 5 on Linux is V4L2")
            << "CAP_FFMPEG" << 5 << Platform::Linux << "" << 5 << int(cv::CAP_V4L2);
        // A target that can't be built has empty text and -1 for both index and API.
        QTest::newRow("unknown identifier") << "CAP_ANY" << 0 << Platform::Linux << "" << -1 << -1;
        QTest::newRow("empty identifier") << "" << 0 << Platform::Windows << "" << -1 << -1;
        // A negative number makes the target invalid even though the back end is known.
        QTest::newRow("negative index") << "CAP_MSMF" << -1 << Platform::Windows << "" << -1 << -1;
    }

    void cameraTarget()
    {
        QFETCH(QString, backend);
        QFETCH(int, index);
        QFETCH(Platform, platform);
        QFETCH(QString, text);
        QFETCH(int, deviceIndex);
        QFETCH(int, api);
        const VideoBackend::Target target = VideoBackend::cameraTarget(backend, index, platform);
        QCOMPARE(target.text, text);
        QCOMPARE(target.index, deviceIndex);
        QCOMPARE(target.api, api);
        // Validity is derived from the expected API: 200 for CAP_V4L2 means valid, -1 means
        // invalid.
        QCOMPARE(target.isValid(), api >= 0);
    }

    // Entries that don't name a numbered camera are expected to give -1, which cameraTarget in
    // turn rejects as an index.
    void cameraIndexFromEntry_data()
    {
        QTest::addColumn<QString>("entry");
        QTest::addColumn<int>("index");
        QTest::newRow("camera 0") << "Camera 0" << 0;
        QTest::newRow("camera 12") << "Camera 12" << 12;
        QTest::newRow("ip camera") << "IP Camera" << -1;
        QTest::newRow("no number") << "Camera " << -1;
        QTest::newRow("not a number") << "Camera x" << -1;
        QTest::newRow("sign") << "Camera -1" << -1;
        // Everything after the prefix has to be the number; the leading 1 alone isn't accepted.
        QTest::newRow("trailing text") << "Camera 1 (USB)" << -1;
        QTest::newRow("screen") << "Screen 1" << -1;
    }

    void cameraIndexFromEntry()
    {
        QFETCH(QString, entry);
        QFETCH(int, index);
        QCOMPARE(VideoBackend::cameraIndexFromEntry(entry), index);
    }

    void hostPlatform()
    {
#ifdef Q_OS_WIN
        QCOMPARE(VideoBackend::hostPlatform(), Platform::Windows);
#else
        QCOMPARE(VideoBackend::hostPlatform(), Platform::Linux);
        // Leaves out the platform argument, so the default must match the host. With Windows as
        // the default these two calls would give CAP_DSHOW and CAP_FFMPEG instead.
        QCOMPARE(VideoBackend::cameraTarget(QStringLiteral("CAP_DSHOW"), 0).api, int(cv::CAP_V4L2));
        QCOMPARE(VideoBackend::cameraTarget(QStringLiteral("CAP_FFMPEG"), 0).api, int(cv::CAP_V4L2));
#endif
    }

    void streamApi_data()
    {
        QTest::addColumn<int>("api");
        QTest::addColumn<Platform>("platform");
        QTest::addColumn<int>("mapped");
        QTest::newRow("CAP_DSHOW on Windows") << int(cv::CAP_DSHOW) << Platform::Windows << int(cv::CAP_DSHOW);
        QTest::newRow("CAP_MSMF on Windows") << int(cv::CAP_MSMF) << Platform::Windows << int(cv::CAP_MSMF);
        // The Windows capture APIs fall back to CAP_FFMPEG for streams, where a camera would get
        // CAP_V4L2, which reads local devices.
        QTest::newRow("CAP_DSHOW on Linux") << int(cv::CAP_DSHOW) << Platform::Linux << int(cv::CAP_FFMPEG);
        QTest::newRow("CAP_MSMF on Linux") << int(cv::CAP_MSMF) << Platform::Linux << int(cv::CAP_FFMPEG);
        QTest::newRow("CAP_FFMPEG on Linux") << int(cv::CAP_FFMPEG) << Platform::Linux << int(cv::CAP_FFMPEG);
        QTest::newRow("CAP_GSTREAMER on Linux") << int(cv::CAP_GSTREAMER) << Platform::Linux << int(cv::CAP_GSTREAMER);
    }

    // Runs each row through streamApi and then streamTarget, so the two can't drift apart in their
    // mapping.
    void streamApi()
    {
        QFETCH(int, api);
        QFETCH(Platform, platform);
        QFETCH(int, mapped);
        QCOMPARE(VideoBackend::streamApi(api, platform), mapped);
        const VideoBackend::Target target = VideoBackend::streamTarget(QStringLiteral("rtsp://cam/x"), api, platform);
        QCOMPARE(target.api, mapped);
        QCOMPARE(target.text, QStringLiteral("rtsp://cam/x"));
        // A stream must be opened by its text, never as a device number.
        QVERIFY(!target.isIndex());
    }

    void cameraApi_data()
    {
        QTest::addColumn<int>("api");
        QTest::addColumn<Platform>("platform");
        QTest::addColumn<int>("mapped");
        // CAP_FFMPEG is replaced only on Linux; the row below has the same input and gives
        // CAP_V4L2.
        QTest::newRow("CAP_FFMPEG on Windows keeps its name")
            << int(cv::CAP_FFMPEG) << Platform::Windows << int(cv::CAP_FFMPEG);
        QTest::newRow("CAP_FFMPEG on Linux") << int(cv::CAP_FFMPEG) << Platform::Linux << int(cv::CAP_V4L2);
        QTest::newRow("CAP_DSHOW on Linux") << int(cv::CAP_DSHOW) << Platform::Linux << int(cv::CAP_V4L2);
        QTest::newRow("CAP_MSMF on Windows") << int(cv::CAP_MSMF) << Platform::Windows << int(cv::CAP_MSMF);
        QTest::newRow("CAP_GSTREAMER on Linux") << int(cv::CAP_GSTREAMER) << Platform::Linux << int(cv::CAP_GSTREAMER);
    }

    void cameraApi()
    {
        QFETCH(int, api);
        QFETCH(Platform, platform);
        QFETCH(int, mapped);
        QCOMPARE(VideoBackend::cameraApi(api, platform), mapped);
    }

    // Every OpenCV stream open gets the scheme in lower case, the TCP form included;
    // files are opened as named.
    void streamTargetScheme_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<int>("api");
        QTest::addColumn<Platform>("platform");
        QTest::addColumn<QString>("text");
        // Only the scheme changes: the capitals in Cam and Live must survive, since a server may
        // treat paths as case sensitive.
        QTest::newRow("RTSP in capitals on FFmpeg")
            << "RTSP://Cam:554/Live" << int(cv::CAP_FFMPEG) << Platform::Linux << "rtsp://Cam:554/Live";
        QTest::newRow("TCP form in capitals on FFmpeg") << "RTSP://Cam/Live?rtsp_transport=tcp" << int(cv::CAP_FFMPEG)
                                                        << Platform::Linux << "rtsp://Cam/Live?rtsp_transport=tcp";
        // The rewrite must not depend on the API, so this row and the next use others than
        // CAP_FFMPEG.
        QTest::newRow("RTSP in capitals on CAP_DSHOW, Windows")
            << "RTSP://cam/x?rtsp_transport=tcp" << int(cv::CAP_DSHOW) << Platform::Windows
            << "rtsp://cam/x?rtsp_transport=tcp";
        QTest::newRow("RTSP in capitals on CAP_MSMF, Linux")
            << "Rtsp://cam/x" << int(cv::CAP_MSMF) << Platform::Linux << "rtsp://cam/x";
        QTest::newRow("HTTP in capitals")
            << "HTTP://cam/Video.mjpg" << int(cv::CAP_FFMPEG) << Platform::Windows << "http://cam/Video.mjpg";
        QTest::newRow("file path unchanged")
            << "/Media/Clip.AVI" << int(cv::CAP_FFMPEG) << Platform::Linux << "/Media/Clip.AVI";
        // A drive letter is followed by a colon much like a scheme, yet its capital must be kept.
        QTest::newRow("Windows file path unchanged")
            << "C:\\Media\\Clip.AVI" << int(cv::CAP_FFMPEG) << Platform::Windows << "C:\\Media\\Clip.AVI";
    }

    void streamTargetScheme()
    {
        QFETCH(QString, url);
        QFETCH(int, api);
        QFETCH(Platform, platform);
        QFETCH(QString, text);
        QCOMPARE(VideoBackend::streamTarget(url, api, platform).text, text);
    }

    void streamOpenParams()
    {
        // The list is flat, a property followed by its value, so four entries make two settings. A
        // failed size check leaves the function, which keeps the indexing below within range.
        const std::vector<int> ffmpeg = VideoBackend::streamOpenParams(cv::CAP_FFMPEG);
        QCOMPARE(ffmpeg.size(), size_t(4));
        QCOMPARE(ffmpeg[0], int(cv::CAP_PROP_OPEN_TIMEOUT_MSEC));
        // Checks a range instead of one value: the timeout may be tuned, but must be above zero
        // and at most five seconds.
        QVERIFY(ffmpeg[1] > 0 && ffmpeg[1] <= 5000);
        QCOMPARE(ffmpeg[2], int(cv::CAP_PROP_READ_TIMEOUT_MSEC));
        QVERIFY(ffmpeg[3] > 0 && ffmpeg[3] <= 5000);
        // Other back ends refuse an open with parameters they do not know.
        QCOMPARE(VideoBackend::streamOpenParams(cv::CAP_GSTREAMER).empty(),
                 !VideoBackend::supportsStreamTimeouts(cv::CAP_GSTREAMER));
#if CV_VERSION_MAJOR == 4 && CV_VERSION_MINOR < 7
        // Before OpenCV 4.7 the GStreamer list has to be empty outright; for later versions only
        // its agreement with supportsStreamTimeouts is checked.
        QVERIFY(VideoBackend::streamOpenParams(cv::CAP_GSTREAMER).empty());
#endif
        QVERIFY(VideoBackend::streamOpenParams(cv::CAP_MSMF).empty());
    }

    // A default target and a pipeline built from a null string must both be refused, leaving the
    // capture closed.
    void openInvalidTarget()
    {
        cv::VideoCapture capture;
        QVERIFY(!VideoBackend::open(capture, VideoBackend::Target()));
        QVERIFY(!VideoBackend::open(capture, VideoBackend::pipelineTarget(QString())));
        QVERIFY(!capture.isOpened());
    }
};

// Runs the tests with a QCoreApplication, so no display is needed. The moc include has to follow
// because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestVideoBackend)
#include "tst_videobackend.moc"
