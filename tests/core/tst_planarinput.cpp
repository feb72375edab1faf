// The network input filled in bands equals cv::dnn::blobFromImage.
#include <QtTest>

#include <opencv2/dnn.hpp>

#include "core/planarinput.h"

class TestPlanarInput : public QObject
{
    Q_OBJECT

private slots:
    void sameAsBlobFromImage_data()
    {
        QTest::addColumn<int>("channels");
        QTest::addColumn<double>("scale");
        QTest::addColumn<bool>("swap");
        QTest::newRow("colour, 1/255, swapped") << 3 << 1.0 / 255.0 << true;
        QTest::newRow("colour, as is") << 3 << 1.0 << false;
        QTest::newRow("four channels, swapped") << 4 << 1.0 / 255.0 << true;
        QTest::newRow("grey") << 1 << 0.5 << false;
    }

    void sameAsBlobFromImage()
    {
        QFETCH(int, channels);
        QFETCH(double, scale);
        QFETCH(bool, swap);
        cv::Mat image(437, 611, CV_8UC(channels));
        cv::randu(image, 0, 256);
        const int shape[] = {1, channels, image.rows, image.cols};
        cv::Mat blob(4, shape, CV_32F);
        velmora::fillPlanarInput(image, blob, scale, swap);
        const cv::Mat expected = cv::dnn::blobFromImage(image, scale, cv::Size(), cv::Scalar(), swap, false, CV_32F);
        QCOMPARE(cv::norm(blob, expected, cv::NORM_INF), 0.0);
    }

    // Into the corner of a larger blob: the padding keeps its values.
    void cornerOfALargerBlob()
    {
        cv::Mat image(5, 7, CV_8UC3, cv::Scalar(1, 2, 3));
        const int shape[] = {1, 3, 8, 9};
        cv::Mat blob(4, shape, CV_32F, cv::Scalar(-1));
        velmora::fillPlanarInput(image, blob, 1.0, false);
        for (int c = 0; c < 3; ++c) {
            const cv::Mat plane(8, 9, CV_32F, blob.ptr<float>(0, c));
            QCOMPARE(cv::countNonZero(plane(cv::Rect(0, 0, 7, 5)) != float(c + 1)), 0);
            QCOMPARE(cv::countNonZero(plane.rowRange(5, 8) != -1.0f), 0);
            QCOMPARE(cv::countNonZero(plane.colRange(7, 9) != -1.0f), 0);
        }
    }
};

QTEST_APPLESS_MAIN(TestPlanarInput)
#include "tst_planarinput.moc"
