// With the passes beside the picture, OpenCV's parallel loop is theirs: OpenCV runs a loop
// on one core whenever another thread is inside one, so every bit of the picture's own
// work (display small and large, time stamp, boxes, an MP4 recording, a detection clip
// with the seconds before its trigger) must stay out of it while they run.
#include <QtTest>

#include <QDir>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "app/mainwindow.h"
#include "sourcekindtext.h"
#include "settings/configstore.h"
#include "tests/common/parallelprobe.h"
#include "testenv.h"
#include "mainwindowprobe.h"
#include "testvideo.h"

using P = MainWindowProbe;

namespace {

constexpr int kFrames = 50;
constexpr double kFps = 25.0;
const cv::Size kSize(1280, 720);

// A grey 720p scene with a red square the stand-in detector calls a person.
bool writeScene(const QString &path)
{
    return velmora::test::writeTestVideo(path, kFrames, kFps, kSize, [](int i) {
        cv::Mat frame(kSize, CV_8UC3, cv::Scalar(90, 90, 90));
        cv::rectangle(frame, cv::Rect(700 + i, 250, 180, 180), cv::Scalar(0, 0, 255), cv::FILLED);
        return frame;
    });
}

} // namespace

class TestLiveLoops : public QObject
{
    Q_OBJECT

    QString models;
    QString media;
    QString clips;

    void configure(bool live)
    {
        const auto settings = velmora::openSettings();
        settings->setValue("Process/liveAnalysis", live);
        settings->setValue("Process/recognizeFace", true);
        settings->setValue("Process/AddDateTimeToFrame", true);
        settings->setValue("YOLO/enable", true);
        settings->setValue("YOLO/selected_classes", QStringList{"person"});
        settings->setValue("YOLO/recordOnDetection", true);
        settings->setValue("YOLO/enableSaveOnDetection", true);
        settings->setValue("YOLO/preDetectionSeconds", 1);
        clips = velmora::test::makeScratchDir(live ? "clips-live" : "clips");
        settings->setValue("YOLO/detectionVideoFolder", clips);
        settings->setValue("YOLO/detectionImageFolder", velmora::test::makeScratchDir("images"));
        settings->setValue("Save/OutputFolder", velmora::test::makeScratchDir("output"));
        settings->setValue("Save/VideoFormat", ".mp4");
    }

    std::unique_ptr<MainWindow> openWindow() const
    {
        const QString previous = QDir::currentPath();
        QDir::setCurrent(models);
        auto window = std::make_unique<MainWindow>();
        QDir::setCurrent(previous);
        return window;
    }

    // Plays the scene in a window that is small for the first half and large for the second.
    void play(MainWindow &w)
    {
        QVERIFY(P::capture(w).open((media + "/scene.avi").toStdString(), cv::CAP_FFMPEG));
        P::sourceKind(w) = QStringLiteral("file");
        P::delayMs(w) = 10000000; // the test drives the ticks
        P::beepIntervalMs(w) = -1;
        w.resize(700, 500);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        w.onStartPauseClicked();
        w.toggleRecording();
        QElapsedTimer clock;
        clock.start();
        bool enlarged = false;
        while (P::framesAcquired(w) < kFrames && clock.elapsed() < 30000) {
            if (!enlarged && P::framesAcquired(w) >= kFrames / 2) {
                w.resize(1600, 1000);
                enlarged = true;
            }
            w.processFrame();
            QTest::qWait(5);
        }
        QCOMPARE(P::framesAcquired(w), kFrames);
    }

private slots:
    void initTestCase()
    {
        velmora::test::CountingLoops::install(); // before OpenCV runs a loop
        velmora::test::resetTestHome();
        const QString standins = velmora::test::standinDir();
        if (!QFileInfo::exists(standins + "/yolov4.weights"))
            QSKIP("stand-in models not built");
        models = velmora::test::standinModelFolder("models");
        QVERIFY(!models.isEmpty());
        media = velmora::test::makeScratchDir("media");
        QVERIFY(writeScene(media + "/scene.avi"));
    }

    void thePictureStaysOutOfOpenCvsLoopWhilePassesRun()
    {
        configure(true);
        const auto window = openWindow();
        MainWindow &w = *window;
        auto &loops = velmora::test::CountingLoops::install();
        loops.reset();
        play(w);
        QTest::qWait(300); // the last passes, reactions and clip frames
        w.processFrame();
        const std::int64_t objectPasses = P::objectPasses(w);
        const std::int64_t facePasses = P::facePasses(w);
        w.toggleRecording();
        w.stopCapture();
        QVERIFY(objectPasses > 0 && facePasses > 0);
        QVERIFY(loops.onAnalysisThreads.load() > 0); // the passes do use it
        QCOMPARE(loops.besideAnalysis.load(), 0L);
        QVERIFY(!QDir(clips).entryList(QDir::Files).isEmpty());
    }

    // Without the threads, the same picture's work does use OpenCV's loop: the probe sees it.
    void everyTickUsesOpenCvsLoop()
    {
        configure(false);
        const auto window = openWindow();
        MainWindow &w = *window;
        auto &loops = velmora::test::CountingLoops::install();
        loops.reset();
        play(w);
        w.toggleRecording();
        w.stopCapture();
        QVERIFY(loops.withoutAnalysis.load() > 0);
        QCOMPARE(loops.besideAnalysis.load(), 0L);
    }
};

QTEST_MAIN(TestLiveLoops)
#include "tst_liveloops.moc"
