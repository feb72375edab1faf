/*
 * Damaged, empty and oddly sized video files and broken or absent model files are put in front of
 * a real MainWindow, which must refuse them or keep ticking without them. Each test writes the
 * settings first, builds the window, opens a source through the file dialog or straight on the
 * capture, and then calls processFrame itself with the frame timer stopped, so ticks can be
 * counted. Recordings are read back after stopCapture. The good videos made in initTestCase serve
 * as raw material for the damaged files and as the playable source of the model tests.
 */
#include <QtTest>

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QRandomGenerator>
#include <QStandardPaths>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "reliabilitysupport.h"
#include "testenv.h"
#include "video/cameradetectionworker.h"

using P = MainWindowProbe;
using namespace reliability;

namespace {
// An unreadable file and an empty one both give an empty array, so a caller that needs content has
// to check for it, as brokenModels does.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeBytes(const QString &path, const QByteArray &bytes)
{
    // Truncate matters when the file already exists: without it, shorter bytes would leave the old
    // tail in place. Here QVERIFY marks the test as failed but returns only from this helper.
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// Ticks until the source has given no frame for a while, or `limit` ticks.
int playToEnd(MainWindow &w, int limit)
{
    int frames = 0;
    int emptyInARow = 0;
    // Five ticks in a row without a new frame count as the end; a single empty tick does not, as
    // the next frame resets the run. The limit covers empty ticks too: 5 frames need 5 + 5 = 10
    // ticks.
    for (int i = 0; i < limit && emptyInARow < 5; ++i) {
        const long long before = P::framesAcquired(w);
        w.processFrame();
        if (P::framesAcquired(w) == before) {
            ++emptyInARow;
        } else {
            emptyInARow = 0;
            ++frames;
        }
    }
    return frames;
}
} // namespace

// Broken and extreme video files, and broken model files.
class TestFileFaults : public QObject
{
    Q_OBJECT

private:
    // Kept for the whole run, while `out` is emptied before each row.
    QString media;
    QString out;

private slots:
    void initTestCase()
    {
        initTestApp();
        // Answers false whatever is asked, so the result does not hang on the cameras of the
        // machine. It has to be set before the first window is built.
        CameraDetectionWorker::setDefaultProbe([](const QString &, int) { return false; });
        media = velmora::test::makeScratchDir(QStringLiteral("media"));
        out = velmora::test::makeScratchDir(QStringLiteral("out"));
        QVERIFY(writeVideo(media + QStringLiteral("/good.avi"), 60, 320, 240));
        QVERIFY(writeVideo(media + QStringLiteral("/good.mp4"), 60, 320, 240, "avc1"));
    }

    void init()
    {
        // Tests count log messages exactly, so a warning left over from an earlier row would spoil
        // the count.
        LogCapture::clear();
        // The tests add up the frames of every file in this folder; a recording left by the
        // previous row would be counted as well.
        QDir(out).removeRecursively();
        QDir().mkpath(out);
    }

    // Files picked in "Open Video" that are not (whole) videos: the failure box, or
    // the frames that can be decoded, recorded into a file that plays; no crash.
    void brokenVideoFiles_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("bytes");
        // True permits opening but does not demand it: a refused file passes with either value,
        // while a file that opens on a false row fails.
        QTest::addColumn<bool>("mayOpen");
        const QByteArray avi = readAll(media + QStringLiteral("/good.avi"));
        const QByteArray mp4 = readAll(media + QStringLiteral("/good.mp4"));
        // The same noise on every run: now and then FFmpeg's probe takes some random bytes
        // for a stream it can open.
        QByteArray noise(200000, '\0');
        QRandomGenerator bytesOf(20270104);
        for (char &c : noise)
            c = char(bytesOf.bounded(256));
        QTest::newRow("zero-byte .avi") << "empty.avi" << QByteArray() << false;
        QTest::newRow("zero-byte .mp4") << "empty.mp4" << QByteArray() << false;
        QTest::newRow("text named .mp4") << "notes.mp4" << QByteArray("just some notes\n").repeated(500) << false;
        QTest::newRow("random bytes named .avi") << "noise.avi" << noise << false;
        // Multiplying first is needed because 6 / 10 alone is 0 in integer arithmetic; 200005
        // bytes give 1200030 / 10 = 120003.
        QTest::newRow("AVI cut at 60 %") << "cut.avi" << avi.left(avi.size() * 6 / 10) << true;
        QTest::newRow("AVI cut after its header") << "header.avi" << avi.left(4096) << true;
        QTest::newRow("MP4 cut at 60 %") << "cut.mp4" << mp4.left(mp4.size() * 6 / 10) << true;
        QTest::newRow("MP4 with its end bitten off") << "bitten.mp4" << mp4.left(mp4.size() - 100) << true;
    }

    void brokenVideoFiles()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, bytes);
        QFETCH(bool, mayOpen);
        // The damaged file goes into the media folder, not the output folder, where it would be
        // counted as a recording.
        const QString path = media + QLatin1Char('/') + name;
        writeBytes(path, bytes);
        writeSettings({{"Input/maxCamerasToCheck", 0},
                       {"Save/OutputFolder", out},
                       {"Save/VideoFormat", ".avi"},
                       {"Process/AddDateTimeToFrame", true}});
        // Declared before the window and so destroyed after it: the responder is there for boxes
        // raised at any point of the window's life.
        BoxResponder responder;
        MainWindow w;
        responder.answerFileDialog(path);
        w.openSource(QStringLiteral("Video File"), false);
        P::fastFilePlayback(w) = true;
        // Runs the event loop for a moment, so that work queued by openSource is done before the
        // capture is looked at.
        QTest::qWait(100);
        if (!P::capture(w).isOpened()) {
            QTRY_COMPARE(responder.boxes.size(), 1);
            QCOMPARE(responder.boxes.first().title, QStringLiteral("Video Open Failed"));
            // Start and a tick without a source must simply return; nothing is compared
            // afterwards.
            w.onStartPauseClicked();
            w.processFrame();
            qInfo().noquote() << name << "refused";
            return;
        }
        QVERIFY(mayOpen);
        w.onStartPauseClicked();
        // From here on the ticks come from the explicit calls, not from the timer. The first one
        // takes a frame before recording is switched on, and that frame is not part of the count
        // from playToEnd.
        P::frameTimer(w).stop();
        w.processFrame();
        w.toggleRecording();
        const int frames = playToEnd(w, 200);
        w.stopCapture();
        const QStringList recorded = QDir(out).entryList(QDir::Files);
        int readable = 0;
        for (const QString &file : recorded)
            readable += countReadableFrames(out + QLatin1Char('/') + file);
        qInfo().noquote() << name << "opened:" << frames << "frames decoded," << readable << "recorded and readable";
        // One decoded frame may be absent from the recording: 36 decoded need 35 readable. With 0
        // decoded the bound is -1, so a file that opens but yields nothing passes with no
        // recording at all.
        QVERIFY(readable >= frames - 1);
    }

    // Frames of 1 x 1, 2 x 2 and 7680 x 4320 through the whole tick with faces,
    // detection, the time stamp and recording on.
    void extremeFrameSizes_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::addColumn<QString>("format");
        QTest::newRow("1 x 1, avi") << 1 << 1 << ".avi";
        QTest::newRow("2 x 2, mp4") << 2 << 2 << ".mp4";
        QTest::newRow("7680 x 4320, avi") << 7680 << 4320 << ".avi";
        QTest::newRow("7680 x 4320, mp4") << 7680 << 4320 << ".mp4";
    }

    void extremeFrameSizes()
    {
        QFETCH(int, width);
        QFETCH(int, height);
        QFETCH(QString, format);
        // FFmpeg writes no MJPG of 1 x 1; an image sequence gives the same frames.
        const QString path = media + QStringLiteral("/size-%1x%2_%03d.png").arg(width).arg(height);
        // The two arg calls leave %03d in the path; asprintf fills it here, giving
        // size-1x1_000.png to size-1x1_005.png, and the capture later gets the same pattern to
        // read the images as a sequence.
        for (int i = 0; i < 6; ++i) {
            // The blue channel runs from 0 to 100 in steps of 20, so no two frames are alike.
            cv::Mat frame(height, width, CV_8UC3, cv::Scalar(20 * i, 90, 160));
            QVERIFY(cv::imwrite(QString::asprintf(qPrintable(path), i).toStdString(), frame));
        }
        QVERIFY(installModels());
        // Detection clips go to a subfolder, which the listing of `out` below does not enter, so
        // only the manual recording is counted.
        writeSettings({{"Input/maxCamerasToCheck", 0},
                       {"Save/OutputFolder", out},
                       {"Save/VideoFormat", format},
                       {"Process/AddDateTimeToFrame", true},
                       {"Process/recognizeFace", true},
                       {"YOLO/enable", true},
                       {"YOLO/recordOnDetection", true},
                       {"YOLO/selected_classes", QStringList{"person", "car"}},
                       {"YOLO/detectionVideoFolder", out + QStringLiteral("/clips")}});
        BoxResponder responder;
        MainWindow w;
        // Without both checks, a failed load would let the test pass with faces or detection left
        // out of the tick.
        QVERIFY(P::hasFaceModels(w));
        QVERIFY(P::hasYoloDetector(w));
        // Opening the capture directly bypasses openSource, so the source kind has to be set by
        // hand.
        QVERIFY(P::capture(w).open(path.toStdString(), cv::CAP_IMAGES));
        P::sourceKind(w) = QStringLiteral("file");
        P::fastFilePlayback(w) = true;
        w.onStartPauseClicked();
        P::frameTimer(w).stop();
        w.processFrame();
        w.toggleRecording();
        const int frames = playToEnd(w, 20);
        w.stopCapture();
        // Of the 6 images the tick before recording takes one, which leaves 5.
        QCOMPARE(frames, 5);
        // `size` is filled in while counting and means something only if a frame was read. Having
        // none is accepted up to 4 pixels, which covers 1 x 1 and 2 x 2; the 7680 x 4320 rows must
        // give readable frames.
        int readable = 0;
        cv::Size size;
        for (const QString &file : QDir(out).entryList(QDir::Files))
            readable += countReadableFrames(out + QLatin1Char('/') + file, &size);
        qInfo().noquote() << QStringLiteral("%1 x %2 %3: %4 recorded frames readable, boxes %5")
                                 .arg(width)
                                 .arg(height)
                                 .arg(format)
                                 .arg(readable)
                                 .arg(responder.titles().join(QLatin1Char(',')));
        // What is recorded plays at the source's size. (A 1 x 1 MJPG opens but holds no
        // decodable frame: FFmpeg's limit, reported in docs/reliability.md.)
        if (readable > 0)
            QCOMPARE(size, cv::Size(width, height));
        else
            QVERIFY(width * height <= 4);
    }

    // Model files that are empty, cut short or of another kind: warnings and the
    // "Initialization Failed" box, no models, and a tick that goes on without them.
    void brokenModels_data()
    {
        QTest::addColumn<QString>("model");
        QTest::addColumn<QString>("damage");
        for (const QString &model : {QStringLiteral("face_detection_yunet_2023mar.onnx"),
                                     QStringLiteral("face_recognition_sface_2021dec.onnx"),
                                     QStringLiteral("facial_expression_recognition_mobilefacenet_2022july.onnx"),
                                     QStringLiteral("yolov4.weights"), QStringLiteral("yolov4.cfg")}) {
            // Five models with three kinds of damage make 15 rows.
            for (const QString &damage :
                 {QStringLiteral("empty"), QStringLiteral("truncated"), QStringLiteral("wrong kind")})
                QTest::newRow(qPrintable(model + QStringLiteral(", ") + damage)) << model << damage;
        }
    }

    void brokenModels()
    {
        QFETCH(QString, model);
        QFETCH(QString, damage);
        const QString source = model.startsWith(QLatin1String("face_detection"))
                                   ? velmora::test::sharedModel(model)
                                   : velmora::test::standinDir() + QLatin1Char('/') + model;
        const QByteArray good = readAll(source);
        QVERIFY(!good.isEmpty());
        // Stays empty for the "empty" row, which neither branch below matches.
        QByteArray bytes;
        if (damage == QLatin1String("truncated"))
            bytes = good.left(good.size() / 3);
        else if (damage == QLatin1String("wrong kind"))
            bytes = readAll(media + QStringLiteral("/good.avi"));
        QVERIFY(installModels({{model, bytes}}));
        // Only the feature whose model is damaged is switched on, so the messages checked below
        // come from that one.
        const bool yolo = model.startsWith(QLatin1String("yolov4"));
        writeSettings({{"Input/maxCamerasToCheck", 0},
                       {"Process/recognizeFace", !yolo},
                       {"YOLO/enable", yolo},
                       {"YOLO/selected_classes", QStringList{"person"}}});
        BoxResponder responder;
        MainWindow w;
        QCoreApplication::processEvents();
        if (yolo) {
            // Refused, including the cut-short files OpenCV itself would read as a
            // smaller or zero-filled network.
            QVERIFY(LogCapture::contains(QStringLiteral("Error: Could not load YOLO network!"))
                    || LogCapture::count(QtWarningMsg, QStringLiteral("Failed to initialize YOLO detector")) > 0);
        } else {
            // One broken file out of the three face models is enough to leave the window without
            // any.
            QVERIFY(!P::hasFaceModels(w));
            QTRY_VERIFY(responder.titles().contains(QStringLiteral("Initialization Failed")));
            QVERIFY(LogCapture::count(QtWarningMsg, QStringLiteral("Failed to initialize")) >= 1);
        }
        QVERIFY(P::capture(w).open((media + QStringLiteral("/good.avi")).toStdString(), cv::CAP_FFMPEG));
        P::sourceKind(w) = QStringLiteral("file");
        P::fastFilePlayback(w) = true;
        w.onStartPauseClicked();
        P::frameTimer(w).stop();
        for (int i = 0; i < 5; ++i)
            w.processFrame();
        w.stopCapture();
    }
    // A detection file missing: detection off with one box and the status line naming
    // the file and the folders searched, every frame still shown, logged once; switched
    // off and on again in config.ini with the file back, the detector loads.
    void missingDetectionFile_data()
    {
        QTest::addColumn<QString>("model");
        for (const QString &model :
             {QStringLiteral("yolov4.cfg"), QStringLiteral("yolov4.weights"), QStringLiteral("coco.names")})
            QTest::newRow(qPrintable(model + QStringLiteral(" missing"))) << model;
    }

    void missingDetectionFile()
    {
        QFETCH(QString, model);
        QVERIFY(installModels());
        const QString folder =
            QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/models");
        // The check on remove also proves that installModels had put the file into this very
        // folder, which the box text must name later.
        QVERIFY(QFile::remove(folder + QLatin1Char('/') + model));
        writeSettings({{"Input/maxCamerasToCheck", 0},
                       {"Process/recognizeFace", false},
                       {"YOLO/enable", true},
                       {"YOLO/selected_classes", QStringList{"person"}}});
        BoxResponder responder;
        MainWindow w;
        QCoreApplication::processEvents();
        QTRY_COMPARE(responder.boxes.size(), 1);
        QCOMPARE(responder.boxes.first().title, QStringLiteral("Initialization Failed"));
        const QString text = responder.boxes.first().text;
        QVERIFY2(text.startsWith(QStringLiteral("Object detection is off.")), qPrintable(text));
        QVERIFY2(text.contains(QStringLiteral("Model file \"%1\" not found. Searched: ").arg(model)), qPrintable(text));
        QVERIFY2(text.contains(folder), qPrintable(text));
        QVERIFY(!P::hasYoloDetector(w));
        QVERIFY(P::statusText(w, StatusLine::Topic::Analysis).contains(model));

        QVERIFY(P::capture(w).open((media + QStringLiteral("/good.avi")).toStdString(), cv::CAP_FFMPEG));
        P::sourceKind(w) = QStringLiteral("file");
        P::fastFilePlayback(w) = true;
        w.onStartPauseClicked();
        P::frameTimer(w).stop();
        auto *label = w.findChild<QLabel *>(QStringLiteral("videoLabel"));
        QVERIFY(label);
        // A pixmap's cache key changes when its content is replaced, so a new key after a tick
        // shows that the label got a new picture, without comparing pixels.
        qint64 lastKey = label->pixmap().cacheKey();
        for (int i = 0; i < 10; ++i) {
            w.processFrame();
            QVERIFY2(label->pixmap().cacheKey() != lastKey, qPrintable(QStringLiteral("tick %1 not shown").arg(i)));
            lastKey = label->pixmap().cacheKey();
        }
        QCOMPARE(LogCapture::count(QtWarningMsg, QStringLiteral("Object detection off:")), 1);
        // Delivers anything still queued, so that a second box raised by the ticks would show up
        // in the count.
        QCoreApplication::processEvents();
        QCOMPARE(responder.boxes.size(), 1);

        // The file is put back while detection is off, so it is the switch back on that has to
        // load the detector.
        writeSettings({{"YOLO/enable", false}});
        w.onSettingsSaved();
        QCOMPARE(P::statusText(w, StatusLine::Topic::Analysis), QString());
        QVERIFY(installModels());
        writeSettings({{"YOLO/enable", true}});
        w.onSettingsSaved();
        QVERIFY(P::hasYoloDetector(w));
        QCOMPARE(P::statusText(w, StatusLine::Topic::Analysis), QString());
        w.processFrame();
        // `lastKey` still belongs to the tenth tick above, so this proves that frames go on being
        // shown once the detector is loaded.
        QVERIFY(label->pixmap().cacheKey() != lastKey);
        QCoreApplication::processEvents();
        QCOMPARE(responder.boxes.size(), 1);
        w.stopCapture();
    }
};

// The class is declared in a .cpp file, so the moc output must be included after it for its
// meta-object to be compiled in.
QTEST_MAIN(TestFileFaults)
#include "tst_filefaults.moc"
