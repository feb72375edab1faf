// The detector's loading, back-end choice, detection run and drawing, on a tiny
// generated Darknet network (and on the stand-in models when they are built).
#include <QtTest>

#include <opencv2/dnn.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <iostream>
#include <sstream>

#include "detection/yolodetector.h"
#include "testenv.h"
#include "tinydarknet.h"

namespace {

// Captures what the detector writes to the standard output while it exists.
struct CoutCapture
{
    // Must stay declared before previous: members are initialised in this order, and previous is
    // set by handing this stream's buffer to std::cout.
    std::ostringstream text;
    std::streambuf *previous = std::cout.rdbuf(text.rdbuf());
    // The destructor body runs before text is destroyed, so std::cout never keeps pointing at a
    // dead buffer, even when a failed check leaves the test early.
    ~CoutCapture() { std::cout.rdbuf(previous); }
};

} // namespace

// YoloDetector is constructed without a path, so a test picks the model by changing the working
// directory before it creates the detector. The directory belongs to the whole process, which is
// why cleanup() has to put it back.
class TestYoloDetector : public QObject
{
    Q_OBJECT

private:
    // Working directory at the start of the run, to which cleanup() returns.
    QString originalDir;

    // A working directory holding a tiny model and, unless null, the given names file.
    QString enterModelDir(const QString &name, int classCount, const QByteArray *names)
    {
        const QString dir = velmora::test::makeScratchDir(name);
        tinydarknet::writeModel(dir, classCount);
        // A null pointer leaves the names file out altogether, which is a different case from a
        // pointer to empty bytes, where the file is there with nothing in it.
        if (names)
            tinydarknet::writeText(QDir(dir).filePath("coco.names"), *names);
        // Has to happen before the caller constructs its detector, since that is when the files
        // are looked up.
        QDir::setCurrent(dir);
        return dir;
    }

private slots:
    void initTestCase()
    {
        velmora::test::resetTestHome();
        originalDir = QDir::currentPath();
    }

    // Qt Test calls this after every test function and table row, failed or skipped ones included,
    // so a scratch directory does not stay current for the next one.
    void cleanup() { QDir::setCurrent(originalDir); }

    void readsClassNamesLineByLine_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QStringList>("names");
        // The closing newline ends the last name and does not start another, empty one.
        QTest::newRow("newline at the end") << QByteArray("person\ncar\n") << QStringList{"person", "car"};
        QTest::newRow("last line without newline") << QByteArray("person\ncar") << QStringList{"person", "car"};
        // The empty line must hold its place: a name's position is its class id, so dropping it
        // would move "car" from 2 to 1.
        QTest::newRow("empty line kept as an empty name")
            << QByteArray("person\n\ncar\n") << QStringList{"person", "", "car"};
        // Spaces and the carriage return of a Windows line end stay part of the name.
        QTest::newRow("no trimming") << QByteArray(" person \ncar\r\n") << QStringList{" person ", "car\r"};
        QTest::newRow("empty file") << QByteArray() << QStringList{};
    }

    void readsClassNamesLineByLine()
    {
        QFETCH(QByteArray, file);
        QFETCH(QStringList, names);
        // The model has three classes whatever the names file holds; the two counts need not agree
        // for loading to succeed.
        enterModelDir("names", 3, &file);
        CoutCapture out;
        // Expected messages are registered before the detector exists because its constructor
        // writes them. The test also fails if one of them does not arrive.
        QTest::ignoreMessage(QtDebugMsg, QRegularExpression("^Loading \"yolov4.cfg\" from .*/yolov4.cfg\"$"));
        QTest::ignoreMessage(QtDebugMsg, QRegularExpression("^Loading \"yolov4.weights\" from "));
        QTest::ignoreMessage(QtDebugMsg, QRegularExpression("^Loading \"coco.names\" from "));
        QTest::ignoreMessage(QtDebugMsg, "YOLO model and class names loaded!");
        YoloDetector detector;
        // Compares the whole captured text, so any further line on the standard output fails the
        // test. The 0 holds for an OpenCV built without CUDA.
        QCOMPARE(QString::fromStdString(out.text.str()), QStringLiteral("Build with CUDA: 0\n"));
        QVERIFY(detector.isNetworkLoaded());
        QStringList read;
        for (const std::string &name : detector.names())
            read << QString::fromStdString(name);
        QCOMPARE(read, names);
    }

    // The reused input buffers hold exactly what blobFromImage makes, for frames to be
    // shrunk, enlarged or already of the input size, one after another.
    void inputBlobMatchesBlobFromImage()
    {
        const cv::Mat photo = cv::imread(velmora::test::sharedMedia("messi5.jpg").toStdString());
        // imread() reports an unreadable file by returning an empty picture, not by throwing.
        QVERIFY(!photo.empty());
        // Declared outside the loop so that all sizes share the same buffers; anything left over
        // from the previous frame would show up in the next comparison.
        YoloDetector::InputBuffers buffers;
        cv::Mat fourChannels;
        cv::cvtColor(photo, fourChannels, cv::COLOR_BGR2BGRA);
        // 548 x 342 shrinks in width but grows in height, and 416 x 416 needs no scaling. The size
        // 0 x 0 is a marker that picks the four-channel picture below.
        for (const cv::Size &size :
             {cv::Size(548, 342), cv::Size(50, 30), cv::Size(416, 416), cv::Size(1280, 720), cv::Size(0, 0)}) {
            cv::Mat frame;
            if (size.area() > 0)
                cv::resize(photo, frame, size);
            else
                frame = fourChannels; // the network refuses it later, as it refuses blobFromImage's
            YoloDetector::fillInputBlob(frame, 416, buffers);
            // Scales values from 0..255 to 0..1, subtracts no mean, swaps blue and red, and
            // stretches the frame to the square input without cropping.
            const cv::Mat expected =
                cv::dnn::blobFromImage(frame, 1.0 / 255.0, cv::Size(416, 416), cv::Scalar(), true, false, CV_32F);
            // The shape is checked first: cv::norm() throws when the two arrays differ in size.
            QCOMPARE(buffers.blob.dims, 4);
            for (int d = 0; d < 4; ++d)
                QCOMPARE(buffers.blob.size[d], expected.size[d]);
            // NORM_INF gives the largest single difference, so zero means the two blobs agree in
            // every value.
            QCOMPARE(cv::norm(buffers.blob, expected, cv::NORM_INF), 0.0);
        }
    }

    void missingNamesKeepsTheNetwork()
    {
        enterModelDir("nonames", 3, nullptr);
        CoutCapture out;
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^coco.names not found in: "));
        QTest::ignoreMessage(QtDebugMsg, "Error: Could not open coco.names!");
        YoloDetector detector;
        QVERIFY(detector.isNetworkLoaded());
        QVERIFY(detector.names().empty());
        // With no names at all, even class id 0 is out of range and gives an empty string.
        QCOMPARE(detector.className(0), std::string());
        // Rows of classes without a name are never selected, whatever the selection says.
        const cv::Mat frame(120, 160, CV_8UC3, cv::Scalar(40, 80, 120));
        QVERIFY(detector.detect(frame, {"person", ""}).empty());
    }

    void missingNetworkThrows()
    {
        const QString dir = velmora::test::makeScratchDir("nonet");
        QDir::setCurrent(dir);
        CoutCapture out;
        // Both warnings must arrive, so the search for the weights still takes place after the
        // configuration was not found.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^yolov4.cfg not found in: .*nonet"));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^yolov4.weights not found in: "));
        // A flag carries the result out of the catch block. An exception of another type is not
        // caught here and so does not pass for the expected one.
        bool thrown = false;
        try {
            YoloDetector detector;
        } catch (const cv::Exception &) {
            thrown = true;
        }
        QVERIFY(thrown);
    }

    void networkErrorGivesNoDetections()
    {
        // A four-channel picture does not fit the network's three input channels: the
        // forward pass throws, which must not leave the frame tick.
        const QByteArray names("person\ncar\ndog\n");
        enterModelDir("neterror", 3, &names);
        CoutCapture out;
        YoloDetector detector;
        QVERIFY(detector.isNetworkLoaded());
        // An empty result could also come from a picture with nothing in it; requiring this
        // message shows that the forward pass really failed.
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("^Object detection failed:"));
        const cv::Mat frame(120, 160, CV_8UC4, cv::Scalar(40, 80, 120, 255));
        QVERIFY(detector.detect(frame, {"person"}).empty());
    }

    void classNameOutOfRangeIsEmpty_data()
    {
        QTest::addColumn<int>("classId");
        QTest::addColumn<QString>("name");
        QTest::newRow("first") << 0 << "person";
        QTest::newRow("last") << 2 << "dog";
        // Three names make 0 to 2 the valid ids, so 3 is the first one outside.
        QTest::newRow("past the end") << 3 << "";
        // Needs a check of its own, since -1 converted to an unsigned index becomes a huge number.
        QTest::newRow("negative") << -1 << "";
    }

    void classNameOutOfRangeIsEmpty()
    {
        QFETCH(int, classId);
        QFETCH(QString, name);
        const QByteArray names("person\ncar\ndog\n");
        enterModelDir("classname", 3, &names);
        CoutCapture out;
        YoloDetector detector;
        QCOMPARE(QString::fromStdString(detector.className(classId)), name);
    }

    void cudaWithoutDeviceFallsBackToCpu()
    {
        const QByteArray names("person\ncar\ndog\n");
        enterModelDir("cuda", 3, &names);
        CoutCapture out;
        YoloDetector detector;
        QTest::ignoreMessage(QtWarningMsg, "No CUDA devices found. Falling back to CPU.");
        detector.configureBackend(true);
        // From here on any warning fails the test, so switching CUDA off again has to be silent.
        QTest::failOnWarning(QRegularExpression(".*"));
        detector.configureBackend(false);
        // Still runs, on the CPU; a zero network has objectness exactly 0.5 everywhere.
        const cv::Mat frame(240, 320, CV_8UC3, cv::Scalar(0, 0, 255));
        QVERIFY(detector.detect(frame, {"person", "car", "dog"}).empty());
    }

    void drawsGreenBoxesWithRedNames()
    {
        const QByteArray names("person\ncar\n");
        enterModelDir("draw", 2, &names);
        CoutCapture out;
        YoloDetector detector;
        cv::Mat frame(200, 300, CV_8UC3, cv::Scalar(0, 0, 0));
        // The first box is class 1, "car". The second covers x from -20 to 20 and y from -10 to
        // 30, so just its right and bottom edges fall inside the frame.
        detector.drawDetections(frame, {YoloDetection{cv::Rect(50, 60, 100, 80), 1, 0.9f},
                                        YoloDetection{cv::Rect(-20, -10, 40, 40), 0, 0.8f}});
        // at() takes the row first: this is x = 50, y = 100, on the left edge and well away from
        // the corners.
        QCOMPARE(frame.at<cv::Vec3b>(100, 50), cv::Vec3b(0, 255, 0));  // left edge
        // Row 140 is the top 60 plus the height 80.
        QCOMPARE(frame.at<cv::Vec3b>(140, 100), cv::Vec3b(0, 255, 0)); // bottom edge
        QCOMPARE(frame.at<cv::Vec3b>(100, 100), cv::Vec3b(0, 0, 0));   // inside stays
        // The name sits above the top edge, in pure red.
        const cv::Mat above = frame(cv::Rect(50, 40, 60, 19));
        cv::Mat red;
        // Equal bounds let through exact red alone, so blended pixels at the rims of the letters
        // are not counted. The strip covers rows 40 to 58 and stops short of the top edge at 60.
        cv::inRange(above, cv::Scalar(0, 0, 255), cv::Scalar(0, 0, 255), red);
        QVERIFY(cv::countNonZero(red) > 10);
        // A box reaching past the corner is drawn where it lies.
        QCOMPARE(frame.at<cv::Vec3b>(29, 5), cv::Vec3b(0, 255, 0));
    }

    // The stand-in detector finds solid squares; their colour levels set the scores.
    void standInsDetectColouredSquares_data()
    {
        // Blue, green, red, the order in which cv::Scalar takes them below.
        QTest::addColumn<QList<int>>("bgr");
        QTest::addColumn<QStringList>("selected");
        // Empty means nothing may be found; the confidence of such a row is then not looked at.
        QTest::addColumn<QString>("expected");
        QTest::addColumn<float>("confidence");
        const QList<int> red{0, 0, 255};
        QTest::newRow("pure red is a person") << red << QStringList{"person"} << "person" << 1.0f;
        QTest::newRow("objectness exactly 0.5 dropped") << QList<int>{0, 0, 200} << QStringList{"person"} << "" << 0.0f;
        QTest::newRow("objectness just above 0.5 kept")
            << QList<int>{0, 0, 201} << QStringList{"person"} << "person" << 0.51999f;
        QTest::newRow("class score exactly 0.5 dropped")
            << QList<int>{60, 60, 255} << QStringList{"person"} << "" << 0.0f;
        // One level less of blue and green than in the row before lifts the class score from 0.5
        // to 0.51999, so the two rows sit on either side of the threshold.
        QTest::newRow("class score just above 0.5 kept")
            << QList<int>{59, 59, 255} << QStringList{"person"} << "person" << 0.51999f;
        QTest::newRow("Person matches person") << red << QStringList{"Person"} << "person" << 1.0f;
        QTest::newRow("empty selection detects nothing") << red << QStringList{} << "" << 0.0f;
        // The same colour is found in the next row, so here it is the selection that drops it and
        // not its scores.
        QTest::newRow("blue is a car, not selected") << QList<int>{255, 0, 0} << QStringList{"person"} << "" << 0.0f;
        QTest::newRow("blue is a car") << QList<int>{255, 0, 0} << QStringList{"person", "car"} << "car" << 1.0f;
    }

    void standInsDetectColouredSquares()
    {
        QFETCH(QList<int>, bgr);
        QFETCH(QStringList, selected);
        QFETCH(QString, expected);
        QFETCH(float, confidence);
        const QString dir = velmora::test::standinDir();
        // Checked before the directory is changed and a detector built, because loading without a
        // network throws.
        if (!QFileInfo::exists(QDir(dir).filePath("yolov4.weights")))
            QSKIP("stand-in models not built");
        QDir::setCurrent(dir);
        CoutCapture out;
        YoloDetector detector;
        QCOMPARE(detector.names().size(), std::size_t(80));
        cv::Mat frame(480, 640, CV_8UC3, cv::Scalar(128, 128, 128));
        const cv::Rect square(200, 150, 120, 100);
        cv::rectangle(frame, square, cv::Scalar(bgr[0], bgr[1], bgr[2]), cv::FILLED);
        const std::vector<YoloDetection> detections = detector.detect(frame, selected);
        if (expected.isEmpty()) {
            QVERIFY(detections.empty());
            // Nothing was found, so detections[0] below would not exist.
            return;
        }
        QCOMPARE(detections.size(), std::size_t(1));
        QCOMPARE(QString::fromStdString(detector.className(detections[0].classId)), expected);
        // The scores are computed in floating point, so a small tolerance replaces an exact
        // comparison.
        QVERIFY(std::abs(detections[0].confidence - confidence) < 1e-4f);
        const cv::Rect box = detections[0].box;
        // The frame is resized for the network and the box scaled back, so edges may be off by a
        // few pixels: up to 2 in position and 3 in size.
        QVERIFY2(std::abs(box.x - square.x) <= 2 && std::abs(box.y - square.y) <= 2
                     && std::abs(box.width - square.width) <= 3 && std::abs(box.height - square.height) <= 3,
                 qPrintable(QStringLiteral("%1 %2 %3 %4").arg(box.x).arg(box.y).arg(box.width).arg(box.height)));
    }
};

QTEST_GUILESS_MAIN(TestYoloDetector)
#include "tst_yolodetector.moc"
