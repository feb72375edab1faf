// Object detection through the real frame loop: pedestrians of vtest.avi with coloured
// squares painted in, which the stand-in detector reports as a person and a car. The run
// records on detection and saves images; clips, images and log rows are read back.
#include <QtTest>

#include <QDir>
#include <QSqlQuery>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "app/mainwindow.h"
#include "sourcekindtext.h"
#include "detection/triggergate.h"
#include "detection/yolodetector.h"
#include "settings/configstore.h"
#include "testenv.h"
#include "mainwindowprobe.h"
#include "testvideo.h"

using P = MainWindowProbe;

namespace {

constexpr int kSourceFrames = 120;
const cv::Scalar kRed(0, 0, 255);  // the stand-in's person
const cv::Scalar kBlue(255, 0, 0); // the stand-in's car

// The first frames of vtest.avi with a red square walking in at frame 10 and leaving
// after frame 39, another red square at frames 70-79 elsewhere, and a blue one at 75-79.
bool writeScene(const QString &path)
{
    const QString vtest = velmora::test::sharedMedia("vtest.avi");
    cv::VideoCapture source(vtest.toStdString(), cv::CAP_FFMPEG);
    if (!source.isOpened())
        return false;
    const cv::Size size(int(source.get(cv::CAP_PROP_FRAME_WIDTH)), int(source.get(cv::CAP_PROP_FRAME_HEIGHT)));
    const velmora::test::FramePainter vtestFrames = velmora::test::framesOf(vtest);
    return velmora::test::writeTestVideo(path, kSourceFrames, 10.0, size, [&vtestFrames](int i) {
        cv::Mat frame = vtestFrames(i);
        if (frame.empty())
            return frame;
        if (i >= 10 && i < 40)
            cv::rectangle(frame, cv::Rect(100 + 2 * (i - 10), 200, 130, 130), kRed, cv::FILLED);
        if (i >= 70 && i < 80)
            cv::rectangle(frame, cv::Rect(520, 300, 130, 130), kRed, cv::FILLED);
        if (i >= 75 && i < 80)
            cv::rectangle(frame, cv::Rect(200, 20, 130, 130), kBlue, cv::FILLED);
        return frame;
    });
}

struct Clip
{
    int frames = 0;
    cv::Mat first;
};

Clip readClip(const QString &path)
{
    Clip clip;
    cv::VideoCapture capture(path.toStdString(), cv::CAP_FFMPEG);
    cv::Mat frame;
    while (capture.read(frame)) {
        if (clip.frames == 0)
            clip.first = frame.clone();
        ++clip.frames;
    }
    return clip;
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

} // namespace

class TestDetectionTick : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { velmora::test::resetTestHome(); }

    void standInDetectorThroughTheFrameLoop_data()
    {
        // The face stage in the same tick leaves the detections as they are.
        QTest::addColumn<bool>("faces");
        QTest::addColumn<QStringList>("selected");
        const QStringList personAndCar{"person", "car"};
        QTest::newRow("objects only") << false << personAndCar;
        QTest::newRow("faces and objects") << true << personAndCar;
        // Letter case of a hand-edited setting does not matter.
        QTest::newRow("classes stored as Person and CAR") << false << QStringList{"Person", "CAR"};
    }

    void standInDetectorThroughTheFrameLoop()
    {
        QFETCH(bool, faces);
        QFETCH(QStringList, selected);
        const QString standins = velmora::test::standinDir();
        if (!QFileInfo::exists(standins + "/yolov4.weights"))
            QSKIP("stand-in models not built");
        const QString tag = QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-');
        const QString media = velmora::test::makeScratchDir("media-" + tag);
        const QString clips = velmora::test::makeScratchDir("clips-" + tag);
        const QString images = velmora::test::makeScratchDir("images-" + tag);
        QVERIFY(writeScene(media + "/scene.avi"));
        // The models the window finds in its working directory.
        const QString models = velmora::test::standinModelFolder("models-" + tag);
        QVERIFY(!models.isEmpty());
        QSqlQuery(QSqlDatabase::database()).exec("DELETE FROM yolodets");

        {
            const auto settings = velmora::openSettings();
            settings->setValue("Process/recognizeFace", faces);
            settings->setValue("YOLO/enable", true);
            settings->setValue("YOLO/selected_classes", selected);
            settings->setValue("YOLO/recordOnDetection", true);
            settings->setValue("YOLO/enableSaveOnDetection", true);
            settings->setValue("YOLO/enableBeepOnDetection", true);
            settings->setValue("YOLO/detectionVideoFolder", clips);
            settings->setValue("YOLO/detectionImageFolder", images);
            settings->setValue("YOLO/detectionImageFormat", ".png");
            settings->setValue("Save/VideoFormat", ".avi");
        }

        // The detector is created while the settings are applied, from the working directory.
        const QString previous = QDir::currentPath();
        QDir::setCurrent(models);
        MainWindow w;
        QDir::setCurrent(previous);
        QVERIFY(P::yoloEnabled(w));
        QVERIFY(P::yoloDetector(w));
        QCOMPARE(P::recognizeFace(w), faces);
        if (faces)
            QVERIFY(P::hasFaceModels(w));

        // The gate's clock runs at the source's 10 fps instead of the test's pace.
        qint64 nowNs = 0;
        P::triggerGate(w) = TriggerGate::makeDefault([&nowNs] { return nowNs; });

        QVERIFY(P::capture(w).open((media + "/scene.avi").toStdString(), cv::CAP_FFMPEG));
        P::sourceKind(w) = QStringLiteral("file");
        P::fastFilePlayback(w) = true;
        P::delayMs(w) = 10000000; // the test drives every tick
        // Every episode reacts, however fast the test ticks (the setting itself is at least 100 ms).
        P::beepIntervalMs(w) = -1;
        w.onStartPauseClicked();
        QVERIFY(P::isRunning(w));

        QTest::ignoreMessage(QtDebugMsg, "✅ Trigger allowed for \"person\"");
        QTest::ignoreMessage(QtDebugMsg, "✅ Trigger allowed for \"person\"");
        QTest::ignoreMessage(QtDebugMsg, "✅ Trigger allowed for \"car\"");
        for (int tick = 0; tick < kSourceFrames + 5; ++tick) {
            nowNs = qint64(tick) * 100 * 1000000;
            w.processFrame();
        }
        // Both episodes ran out before the file ended: nothing is left open.
        QVERIFY(!P::detectionWriter(w).isOpened());
        w.stopCapture();

        // One clip per episode: the walk-in (trigger frame 10 and 30 more), and the second
        // person at 70 extended by the car at 75 until frame 105.
        const QStringList clipFiles = filesIn(clips);
        QCOMPARE(clipFiles.size(), 2);
        const Clip walkIn = readClip(clipFiles[0]);
        const Clip second = readClip(clipFiles[1]);
        QCOMPARE(walkIn.frames, 31);
        QCOMPARE(second.frames, 36);
        // The clip carries the box of its trigger frame: the left edge of the red square.
        QVERIFY(greenish(walkIn.first.at<cv::Vec3b>(265, 100)));

        // Three reactions: one image and one row each, the rows naming their images.
        const QStringList imageFiles = filesIn(images);
        QCOMPARE(imageFiles.size(), 3);
        QSqlQuery query(QSqlDatabase::database());
        QVERIFY(query.exec("SELECT object_names, captured_image FROM yolodets ORDER BY id"));
        QStringList names;
        QStringList paths;
        while (query.next()) {
            names << query.value(0).toString();
            paths << query.value(1).toString();
        }
        QCOMPARE(names, (QStringList{"person", "person", "car"}));
        QCOMPARE(paths, imageFiles);

        // Saved in BGR with the overlays: the walk-in image shows the red square boxed in green.
        const cv::Mat walkInImage = cv::imread(imageFiles[0].toStdString());
        QVERIFY(greenish(walkInImage.at<cv::Vec3b>(265, 100)));
        const cv::Vec3b inside = walkInImage.at<cv::Vec3b>(265, 160);
        QVERIFY2(inside[2] > 200 && inside[0] < 60, "the square is red, not blue");
    }
};

QTEST_MAIN(TestDetectionTick)
#include "tst_detectiontick.moc"
