// "Keep the picture live while analysing": a 25 fps file with a face and a red square the
// stand-in detector calls a person, played with the object pass slowed to 250 ms. Every
// frame is shown and recorded at the file's rate, the boxes are never older than one
// pass, and enrolment, visits, expressions, triggers, images and rows still happen.
#include <QtTest>

#include <QDir>
#include <QLabel>
#include <QSqlQuery>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <chrono>
#include <thread>

#include "app/mainwindow.h"
#include "sourcekindtext.h"
#include "detection/yolodetector.h"
#include "settings/configstore.h"
#include "testenv.h"
#include "mainwindowprobe.h"
#include "testvideo.h"

using P = MainWindowProbe;

namespace {

constexpr int kFrames = 75; // 3 s at 25 fps
constexpr double kFps = 25.0;
constexpr int kSlowPassMs = 250;
const cv::Size kSize(640, 480);

// The frame's index in eight bars along the bottom, white for a set bit.
void stampIndex(cv::Mat &frame, int index)
{
    const int width = frame.cols / 8;
    for (int bit = 0; bit < 8; ++bit) {
        const cv::Scalar colour = (index >> bit) & 1 ? cv::Scalar(255, 255, 255) : cv::Scalar(0, 0, 0);
        cv::rectangle(frame, cv::Rect(bit * width, frame.rows - 24, width, 24), colour, cv::FILLED);
    }
}

int readIndex(const cv::Mat &frame)
{
    const int width = frame.cols / 8;
    int index = 0;
    for (int bit = 0; bit < 8; ++bit) {
        const cv::Vec3b p = frame.at<cv::Vec3b>(frame.rows - 12, bit * width + width / 2);
        if (p[0] + p[1] + p[2] > 3 * 128)
            index |= 1 << bit;
    }
    return index;
}

// The astronaut's face large enough to enrol on the left, a red square on the right from
// frame 15 to 59.
bool writeScene(const QString &path)
{
    const cv::Mat astronaut = cv::imread(velmora::test::sharedMedia("astronaut.png").toStdString());
    if (astronaut.empty())
        return false;
    cv::Mat face;
    cv::resize(astronaut(cv::Rect(100, 0, 300, 300)), face, cv::Size(400, 400));
    return velmora::test::writeTestVideo(path, kFrames, kFps, kSize, [&face](int i) {
        cv::Mat frame(kSize, CV_8UC3, cv::Scalar(90, 90, 90));
        face(cv::Rect(0, 0, 360, 400)).copyTo(frame(cv::Rect(0, 20, 360, 400)));
        if (i >= 15 && i < 60)
            cv::rectangle(frame, cv::Rect(440, 150, 130, 130), cv::Scalar(0, 0, 255), cv::FILLED);
        stampIndex(frame, i);
        return frame;
    });
}

QStringList filesIn(const QString &folder)
{
    QStringList paths;
    for (const QFileInfo &info : QDir(folder).entryInfoList(QDir::Files, QDir::Name))
        paths << info.absoluteFilePath();
    return paths;
}

bool greenish(const cv::Vec3b &p)
{
    return p[1] > 180 && p[0] < 90 && p[2] < 90;
}

int count(const QString &sql)
{
    QSqlQuery query(QSqlDatabase::database());
    if (!query.exec(sql) || !query.next())
        return -1;
    return query.value(0).toInt();
}

} // namespace

class TestLiveAnalysis : public QObject
{
    Q_OBJECT

    QString models;

private slots:
    void initTestCase()
    {
        velmora::test::resetTestHome();
        const QString standins = velmora::test::standinDir();
        if (!QFileInfo::exists(standins + "/yolov4.weights"))
            QSKIP("stand-in models not built");
        models = velmora::test::standinModelFolder("models");
        QVERIFY(!models.isEmpty());
    }

    void everyFrameAtTheFileRateWithASlowDetector()
    {
        const QString media = velmora::test::makeScratchDir("media");
        const QString clips = velmora::test::makeScratchDir("clips");
        const QString images = velmora::test::makeScratchDir("images");
        const QString output = velmora::test::makeScratchDir("output");
        QVERIFY(writeScene(media + "/scene.avi"));
        {
            const auto settings = velmora::openSettings();
            settings->setValue("Process/liveAnalysis", true);
            settings->setValue("Process/recognizeFace", true);
            settings->setValue("YOLO/enable", true);
            settings->setValue("YOLO/selected_classes", QStringList{"person"});
            settings->setValue("YOLO/recordOnDetection", true);
            settings->setValue("YOLO/enableSaveOnDetection", true);
            settings->setValue("YOLO/detectionVideoFolder", clips);
            settings->setValue("YOLO/detectionImageFolder", images);
            settings->setValue("Save/OutputFolder", output);
            settings->setValue("Save/VideoFormat", ".avi");
        }
        const QString previous = QDir::currentPath();
        QDir::setCurrent(models);
        MainWindow w;
        QDir::setCurrent(previous);
        QVERIFY(P::liveAnalysis(w));
        QVERIFY(P::yoloDetector(w));

        // The object pass made as slow as YOLOv4 on a laptop.
        int passes = 0;
        QElapsedTimer sincePass;
        qint64 longestPeriodMs = 0; // from one pass's end to the next one's
        YoloDetector *detector = P::yoloDetector(w).get();
        const QStringList classes = P::selectedClasses(w);
        P::objectWorker(w) = std::make_unique<AnalysisWorker<std::vector<YoloDetection>>>(
            [detector, classes, &passes, &sincePass, &longestPeriodMs](const cv::Mat &frame) {
                std::this_thread::sleep_for(std::chrono::milliseconds(kSlowPassMs));
                auto found = detector->detect(frame, classes);
                if (passes++ > 0)
                    longestPeriodMs = std::max(longestPeriodMs, sincePass.elapsed());
                sincePass.start();
                return found;
            });

        QVERIFY(P::capture(w).open((media + "/scene.avi").toStdString(), cv::CAP_FFMPEG));
        P::sourceKind(w) = QStringLiteral("file");
        P::delayMs(w) = 10000000; // the test drives the ticks
        P::beepIntervalMs(w) = -1;
        w.show();
        w.onStartPauseClicked();
        w.toggleRecording();

        // Ticks every 5 ms; the window takes a frame only when the file's clock says so.
        QElapsedTimer clock;
        clock.start();
        long long maxObjectLag = -1;
        long long maxFaceLag = -1;
        while (P::framesAcquired(w) < kFrames && clock.elapsed() < 20000) {
            w.processFrame();
            if (P::liveDetectionsFrame(w) >= 0)
                maxObjectLag = std::max(maxObjectLag, P::framesAcquired(w) - 1 - P::liveDetectionsFrame(w));
            if (P::liveFacesFrame(w) >= 0)
                maxFaceLag = std::max(maxFaceLag, P::framesAcquired(w) - 1 - P::liveFacesFrame(w));
            QTest::qWait(5);
        }
        const qint64 playedMs = clock.elapsed();
        // One more pass, so the last frames' reactions are in.
        QTest::qWait(2 * kSlowPassMs);
        w.processFrame();
        w.toggleRecording();
        w.stopCapture();

        QCOMPARE(P::framesAcquired(w), kFrames);
        // At the file's rate: not faster, and not held back by the 250 ms passes.
        const double fileMs = 1000.0 * kFrames / kFps;
        QVERIFY2(playedMs >= fileMs * 0.9, qPrintable(QString("played in %1 ms").arg(playedMs)));
        QVERIFY2(playedMs <= fileMs * 2.0, qPrintable(QString("played in %1 ms").arg(playedMs)));
        QVERIFY2(passes >= 4 && passes < kFrames / 3, qPrintable(QString("%1 passes").arg(passes)));
        // An analysis period (the face pass, then the object pass: they take turns) takes
        // about 7 frames: the boxes shown are at most a period and a frame old.
        const qint64 periodMs = longestPeriodMs;
        QVERIFY2(periodMs >= kSlowPassMs, qPrintable(QString("period %1 ms").arg(periodMs)));
        const int passFrames = int(std::ceil(periodMs * kFps / 1000.0));
        QVERIFY2(
            maxObjectLag >= 1 && maxObjectLag <= 2 * passFrames + 1,
            qPrintable(
                QString("objects lag %1 frames, period %2 ms, %3 passes").arg(maxObjectLag).arg(periodMs).arg(passes)));
        // Passes ending between two frames were shown at once, on the frame on screen.
        QVERIFY(P::liveReshows(w) > 0);
        // The face pass follows the object pass frame for frame.
        QVERIFY2(maxFaceLag >= 0 && maxFaceLag <= 2 * passFrames + 1,
                 qPrintable(QString("faces lag %1 frames").arg(maxFaceLag)));

        // The recording holds every frame, in order, the square boxed once it was found.
        const QStringList recordings = filesIn(output);
        QCOMPARE(recordings.size(), 1);
        cv::VideoCapture recorded(recordings.first().toStdString(), cv::CAP_FFMPEG);
        cv::Mat frame;
        int index = 0;
        int boxed = 0;
        while (recorded.read(frame)) {
            QCOMPARE(readIndex(frame), index);
            if (index >= 15 && index < 60 && greenish(frame.at<cv::Vec3b>(215, 440)))
                ++boxed;
            ++index;
        }
        QCOMPARE(index, kFrames);
        // Found within two passes of coming into view, boxed from then on.
        QVERIFY2(boxed >= 45 - 3 * passFrames, qPrintable(QString("%1 frames boxed").arg(boxed)));

        // Triggers from the analysed frames: a clip, images and rows naming them.
        QVERIFY(!filesIn(clips).isEmpty());
        const QStringList imageFiles = filesIn(images);
        QVERIFY(!imageFiles.isEmpty());
        QSqlQuery query(QSqlDatabase::database());
        QVERIFY(query.exec("SELECT captured_image FROM yolodets ORDER BY id"));
        QStringList paths;
        while (query.next())
            paths << query.value(0).toString();
        QCOMPARE(paths, imageFiles);

        // The face was enrolled from the analysed frames, its visit opened and closed at
        // Stop, with its expressions counted.
        QCOMPARE(count("SELECT COUNT(*) FROM faces"), 1);
        QCOMPARE(count("SELECT COUNT(*) FROM logs WHERE exit_time IS NOT NULL"), 1);
        QVERIFY(count("SELECT neutral_count + happy_count + sad_count + surprised_count + fearful_count + "
                      "disgust_count + angry_count FROM logs")
                > 0);
    }

    void settingsAppliedWhileAnalysing()
    {
        const QString media = velmora::test::makeScratchDir("media-settings");
        QVERIFY(writeScene(media + "/scene.avi"));
        const QString previous = QDir::currentPath();
        QDir::setCurrent(models);
        MainWindow w;
        QDir::setCurrent(previous);
        QVERIFY(P::liveAnalysis(w));
        QVERIFY(P::capture(w).open((media + "/scene.avi").toStdString(), cv::CAP_FFMPEG));
        P::sourceKind(w) = QStringLiteral("file");
        P::delayMs(w) = 10000000;
        w.onStartPauseClicked();
        for (int i = 0; i < 10; ++i) {
            w.processFrame();
            QTest::qWait(40);
        }
        QVERIFY(P::objectWorker(w) && P::faceWorker(w));

        // Applied mid-pass: the threads let go of the models before they are replaced.
        {
            const auto settings = velmora::openSettings();
            settings->setValue("YOLO/selected_classes", QStringList{"person", "car"});
        }
        w.onSettingsSaved();
        QVERIFY(!P::objectWorker(w) && !P::faceWorker(w));
        const long long before = P::framesAcquired(w);
        for (int i = 0; i < 5; ++i) {
            w.processFrame();
            QTest::qWait(40);
        }
        QVERIFY(P::framesAcquired(w) > before);
        QVERIFY(P::objectWorker(w) && P::faceWorker(w));

        // Off again: every tick does all the work itself, no threads.
        {
            const auto settings = velmora::openSettings();
            settings->setValue("Process/liveAnalysis", false);
            settings->setValue("Process/fastFilePlayback", true); // one frame per tick driven here
        }
        w.onSettingsSaved();
        const long long offBefore = P::framesAcquired(w);
        for (int i = 0; i < 3; ++i)
            w.processFrame();
        QCOMPARE(P::framesAcquired(w), offBefore + 3);
        QVERIFY(!P::objectWorker(w) && !P::faceWorker(w));
        w.stopCapture();
    }
};

QTEST_MAIN(TestLiveAnalysis)
#include "tst_liveanalysis.moc"
