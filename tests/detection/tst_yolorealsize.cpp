// The detector on weights of the real YOLOv4 size (target velmora_realsize_weights,
// 257 MB, not built by default): it loads and runs one frame. Skipped without them.
#include <QtTest>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "detection/yolodetector.h"
#include "testenv.h"

class TestYoloRealSize : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { velmora::test::resetTestHome(); }

    void loadsAndRunsOneFrame()
    {
        const QString dir = velmora::test::binaryDir() + "/realsize";
        for (const char *file : {"yolov4.cfg", "yolov4.weights", "coco.names"}) {
            if (!QFileInfo::exists(QDir(dir).filePath(file)))
                QSKIP("real-size YOLOv4 weights not built (target velmora_realsize_weights)");
        }
        const QString previous = QDir::currentPath();
        QDir::setCurrent(dir);
        YoloDetector detector;
        QDir::setCurrent(previous);
        QVERIFY(detector.isNetworkLoaded());
        QCOMPARE(detector.names().size(), std::size_t(80));
        detector.configureBackend(false);

        cv::VideoCapture capture(velmora::test::sharedMedia("vtest.avi").toStdString(), cv::CAP_FFMPEG);
        cv::Mat frame;
        QVERIFY(capture.read(frame));
        QStringList all;
        for (const std::string &name : detector.names())
            all << QString::fromStdString(name);
        const std::vector<YoloDetection> detections = detector.detect(frame, all);
        // Whatever the weights find, it is a selected class with a score above the threshold.
        for (const YoloDetection &d : detections) {
            QVERIFY(d.classId >= 0 && d.classId < 80);
            QVERIFY(d.confidence > 0.5f);
        }
        detector.drawDetections(frame, detections);
        qDebug() << "real-size YOLOv4 detections on the first vtest.avi frame:" << detections.size();
    }
};

QTEST_GUILESS_MAIN(TestYoloRealSize)
#include "tst_yolorealsize.moc"
