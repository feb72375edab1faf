// Object names from the class file drawn onto the frame, whatever their script.
#include <QtTest>

#include <opencv2/imgproc.hpp>

#include <iostream>
#include <sstream>

#include "detection/yolodetector.h"
#include "testenv.h"
#include "tinydarknet.h"

// Checks label drawing by looking at pixels instead of recognising text. Each data row builds a
// small model folder, loads a detector with that folder as the current directory, and draws one
// detection on a black frame. The result is then compared with a box and label drawn directly
// through OpenCV.
class TestObjectLabels : public QObject
{
    Q_OBJECT

private:
    QString originalDir;

private slots:
    void initTestCase()
    {
        velmora::test::resetTestHome();
        originalDir = QDir::currentPath();
    }

    // Runs after every data row, even when a check returns early, so the next row does not start
    // inside the last scratch folder.
    void cleanup() { QDir::setCurrent(originalDir); }

    void namesAreDrawnInTheirOwnLetters_data()
    {
        QTest::addColumn<int>("classId");
        QTest::newRow("ASCII name") << 0;
        QTest::newRow("accented name") << 1;
        QTest::newRow("Chinese name") << 2;
    }

    void namesAreDrawnInTheirOwnLetters()
    {
        QFETCH(int, classId);
        const QString dir = velmora::test::makeScratchDir("objectlabels");
        tinydarknet::writeModel(dir, 3);
        // A name's line position is its class id: 0 is person, 2 the Chinese name.
        tinydarknet::writeText(QDir(dir).filePath("coco.names"), QStringLiteral("person\nvélo\n自行车\n").toUtf8());
        QDir::setCurrent(dir);
        std::ostringstream quiet;
        std::streambuf *previous = std::cout.rdbuf(quiet.rdbuf());
        YoloDetector detector;
        // Must be restored before quiet is destroyed, or std::cout would keep a dangling buffer.
        std::cout.rdbuf(previous);

        const cv::Rect box(50, 60, 100, 80);
        cv::Mat frame(200, 300, CV_8UC3, cv::Scalar(0, 0, 0));
        detector.drawDetections(frame, {YoloDetection{box, classId, 0.9f}});
        // Row 100, column 50: the box's left edge, well below the label.
        QCOMPARE(frame.at<cv::Vec3b>(100, 50), cv::Vec3b(0, 255, 0));

        // The name stands on the top edge (descenders reach a little below), in pure red.
        const cv::Mat above = frame(cv::Rect(box.x, box.y - 20, box.width, 20));
        cv::Mat red;
        // Equal bounds count exact red only, not blended edge pixels.
        cv::inRange(above, cv::Scalar(0, 0, 255), cv::Scalar(0, 0, 255), red);
        QVERIFY(cv::countNonZero(red) > 10);
        cv::Mat redEverywhere;
        cv::inRange(frame, cv::Scalar(0, 0, 255), cv::Scalar(0, 0, 255), redEverywhere);
        // Searches rows 68 to 199 across the full width.
        QCOMPARE(cv::countNonZero(redEverywhere(cv::Rect(0, box.y + 8, frame.cols, frame.rows - box.y - 8))), 0);

        // Not the question marks the Hershey font would make of it.
        cv::Mat hershey(frame.rows, frame.cols, CV_8UC3, cv::Scalar(0, 0, 0));
        cv::rectangle(hershey, box, cv::Scalar(0, 255, 0), 2, cv::LINE_8, 0);
        const std::string name = detector.names().at(std::size_t(classId));
        cv::putText(hershey, name, box.tl(), cv::FONT_HERSHEY_SIMPLEX, 0.5, cv::Scalar(0, 0, 255), 2, cv::LINE_8);
        cv::Mat difference;
        cv::absdiff(frame, hershey, difference);
        // countNonZero takes a single channel, hence reshape(1).
        if (classId == 0) // ASCII keeps its Hershey pixels
            QCOMPARE(cv::countNonZero(difference.reshape(1)), 0);
        else
            QVERIFY(cv::countNonZero(difference.reshape(1)) > 10);
    }
};

QTEST_MAIN(TestObjectLabels)
#include "tst_objectlabels.moc"
