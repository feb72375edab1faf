#include <QtTest>

#include "video/cameradetectionworker.h"
#include "video/sourcecheck.h"
#include "video/videobackend.h"

using Platform = VideoBackend::Platform;

class TestSourceCheck : public QObject
{
    Q_OBJECT

private slots:
    void screenNumber_data()
    {
        QTest::addColumn<QString>("entry");
        QTest::addColumn<int>("number");
        QTest::newRow("first screen") << "Screen 0" << 0;
        QTest::newRow("fourth screen") << "Screen 3" << 3;
        QTest::newRow("no number") << "Screen " << -1;
        QTest::newRow("not a number") << "Screen two" << -1;
        QTest::newRow("a camera") << "Camera 2" << -1;
        QTest::newRow("ip camera") << "IP Camera" << -1;
    }

    void screenNumber()
    {
        QFETCH(QString, entry);
        QFETCH(int, number);
        QCOMPARE(SourceCheck::screenNumber(entry), number);
    }

    void screen_data()
    {
        QTest::addColumn<int>("number");
        QTest::addColumn<int>("screens");
        QTest::addColumn<QString>("status"); // empty: no problem
        QTest::newRow("screen 0 of 1") << 0 << 1 << "";
        QTest::newRow("last screen of 2") << 1 << 2 << "";
        QTest::newRow("screen 1 of 1") << 1 << 1 << "Screen 1 is not available: this machine has 1 screen";
        QTest::newRow("screen 2 of 2") << 2 << 2 << "Screen 2 is not available: this machine has 2 screens";
        QTest::newRow("no screen at all") << 0 << 0 << "Screen 0 is not available: this machine has 0 screens";
    }

    void screen()
    {
        QFETCH(int, number);
        QFETCH(int, screens);
        QFETCH(QString, status);
        const SourceProblem problem = SourceCheck::screen(number, screens);
        QCOMPARE(problem.isNone(), status.isEmpty());
        QCOMPARE(problem.status, status);
        if (!problem.isNone()) {
            QCOMPARE(problem.title, QStringLiteral("Screen Not Available"));
            QVERIFY(problem.text.startsWith(status + QLatin1Char('.')));
        }
    }

    void ipCameraUrl_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("missing");
        QTest::newRow("empty") << "" << true;
        QTest::newRow("blanks") << " \t" << true;
        QTest::newRow("rtsp url") << "rtsp://127.0.0.1:8554/test" << false;
        QTest::newRow("anything else is tried") << "not a url" << false;
    }

    void ipCameraUrl()
    {
        QFETCH(QString, url);
        QFETCH(bool, missing);
        const SourceProblem problem = SourceCheck::ipCameraUrl(url);
        QCOMPARE(!problem.isNone(), missing);
        if (missing) {
            QCOMPARE(problem.status, QStringLiteral("No IP camera URL is set"));
            QCOMPARE(problem.title, QStringLiteral("No Camera URL"));
        }
    }

    void entryLabel_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("index");
        QTest::addColumn<QStringList>("taken");
        QTest::addColumn<QString>("label");
        QTest::newRow("a name") << "HD Webcam" << 0 << QStringList{} << "HD Webcam";
        QTest::newRow("no name") << "" << 4 << QStringList{} << "Camera 4";
        QTest::newRow("name with blanks around") << "  HD Webcam " << 0 << QStringList{} << "HD Webcam";
        QTest::newRow("second of a name") << "HD Webcam" << 2 << QStringList{"HD Webcam"} << "HD Webcam (2)";
        QTest::newRow("third of a name") << "HD Webcam" << 3 << QStringList{"HD Webcam", "HD Webcam (2)"}
                                         << "HD Webcam (3)";
    }

    void entryLabel()
    {
        QFETCH(QString, name);
        QFETCH(int, index);
        QFETCH(QStringList, taken);
        QFETCH(QString, label);
        QCOMPARE(CameraDetectionWorker::entryLabel(name, index, taken), label);
    }

    // What the settings offer: on Linux one GStreamer and one OpenCV back end, each
    // opening something that works here; on Windows all five names.
    void backendChoices()
    {
        QStringList onLinux;
        for (const VideoBackend::Choice &choice : VideoBackend::choices(Platform::Linux))
            onLinux << choice.label + QLatin1Char('=') + choice.backend;
        QCOMPARE(onLinux, (QStringList{"GStreamer (V4L2)=mfvideosrc", "OpenCV (FFmpeg)=CAP_FFMPEG"}));
        QStringList onWindows;
        for (const VideoBackend::Choice &choice : VideoBackend::choices(Platform::Windows))
            onWindows << choice.backend;
        QCOMPARE(onWindows, (QStringList{"dshowvideosrc", "mfvideosrc", "CAP_DSHOW", "CAP_MSMF", "CAP_FFMPEG"}));
        // Every offered back end opens a camera and a stream through an API of this platform.
        for (const VideoBackend::Choice &choice : VideoBackend::choices(Platform::Linux)) {
            const VideoBackend::Target camera = VideoBackend::cameraTarget(choice.backend, 0, Platform::Linux);
            QVERIFY(camera.api == cv::CAP_GSTREAMER || camera.api == cv::CAP_V4L2);
        }
    }

    void offeredEquivalent_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("onLinux");
        QTest::addColumn<QString>("onWindows");
        QTest::newRow("dshowvideosrc") << "dshowvideosrc"
                                       << "mfvideosrc"
                                       << "dshowvideosrc";
        QTest::newRow("mfvideosrc") << "mfvideosrc"
                                    << "mfvideosrc"
                                    << "mfvideosrc";
        QTest::newRow("CAP_DSHOW") << "CAP_DSHOW"
                                   << "CAP_FFMPEG"
                                   << "CAP_DSHOW";
        QTest::newRow("CAP_MSMF") << "CAP_MSMF"
                                  << "CAP_FFMPEG"
                                  << "CAP_MSMF";
        QTest::newRow("CAP_FFMPEG") << "CAP_FFMPEG"
                                    << "CAP_FFMPEG"
                                    << "CAP_FFMPEG";
        QTest::newRow("unknown") << "v4l2src"
                                 << ""
                                 << "";
    }

    void offeredEquivalent()
    {
        QFETCH(QString, stored);
        QFETCH(QString, onLinux);
        QFETCH(QString, onWindows);
        QCOMPARE(VideoBackend::offeredEquivalent(stored, Platform::Linux), onLinux);
        QCOMPARE(VideoBackend::offeredEquivalent(stored, Platform::Windows), onWindows);
        // The equivalent opens the same camera as what was stored.
        if (!onLinux.isEmpty())
            QCOMPARE(VideoBackend::cameraTarget(onLinux, 1, Platform::Linux),
                     VideoBackend::cameraTarget(stored, 1, Platform::Linux));
    }
};

QTEST_APPLESS_MAIN(TestSourceCheck)
#include "tst_sourcecheck.moc"
