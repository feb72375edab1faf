// The in-place red/blue swap gives exactly what cv::cvtColor gives.
#include <QtTest>

#include <opencv2/imgproc.hpp>

#include "tests/common/parallelprobe.h"
#include "core/channelswap.h"

class TestChannelSwap : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { velmora::test::CountingLoops::install(); }

    void sameAsCvtColor_data()
    {
        QTest::addColumn<int>("cols");
        QTest::addColumn<int>("rows");
        QTest::newRow("720p") << 1280 << 720;
        QTest::newRow("one pixel") << 1 << 1;
        QTest::newRow("five pixels, one group") << 5 << 3;
        QTest::newRow("six pixels, a group and a tail") << 6 << 2;
        QTest::newRow("odd width") << 797 << 13;
    }

    void sameAsCvtColor()
    {
        QFETCH(int, cols);
        QFETCH(int, rows);
        cv::Mat image(rows, cols, CV_8UC3);
        cv::randu(image, 0, 256);
        cv::Mat expected;
        cv::cvtColor(image, expected, cv::COLOR_BGR2RGB);
        const uchar *before = image.data;
        velmora::swapRedBlueInPlace(image);
        QCOMPARE(image.data, before); // no second matrix
        QCOMPARE(cv::norm(image, expected, cv::NORM_INF), 0.0);
    }

    // Into a matrix of its own: the source stays as it was (a writer still holds it).
    void intoANewMatrix_data() { sameAsCvtColor_data(); }

    void intoANewMatrix()
    {
        QFETCH(int, cols);
        QFETCH(int, rows);
        cv::Mat whole(rows + 2, cols + 3, CV_8UC3);
        cv::randu(whole, 0, 256);
        const cv::Mat source = whole(cv::Rect(1, 1, cols, rows));
        const cv::Mat original = source.clone();
        cv::Mat expected;
        cv::cvtColor(source, expected, cv::COLOR_BGR2RGB);
        cv::Mat result;
        velmora::swapRedBlueInto(source, result);
        QVERIFY(result.data != source.data);
        QCOMPARE(result.size(), source.size());
        QCOMPARE(cv::norm(result, expected, cv::NORM_INF), 0.0);
        QCOMPARE(cv::norm(source, original, cv::NORM_INF), 0.0);
        cv::Mat same = source;
        velmora::swapRedBlueInto(same, same);
        QCOMPARE(same.data, source.data);
        QCOMPARE(cv::norm(same, expected, cv::NORM_INF), 0.0);
    }

    void viewsOfALargerImage()
    {
        cv::Mat whole(40, 60, CV_8UC3);
        cv::randu(whole, 0, 256);
        const cv::Mat original = whole.clone();
        cv::Mat view = whole(cv::Rect(7, 5, 31, 20));
        cv::Mat expected;
        cv::cvtColor(view, expected, cv::COLOR_BGR2RGB);
        velmora::swapRedBlueInPlace(view);
        QCOMPARE(cv::norm(view, expected, cv::NORM_INF), 0.0);
        // Outside the view nothing moved.
        QCOMPARE(cv::norm(whole(cv::Rect(0, 0, 60, 5)), original(cv::Rect(0, 0, 60, 5)), cv::NORM_INF), 0.0);
        QCOMPARE(cv::norm(whole(cv::Rect(38, 5, 22, 20)), original(cv::Rect(38, 5, 22, 20)), cv::NORM_INF), 0.0);
    }

    // Grey and four-channel frames to blue-green-red, and any of them to I420 for the
    // encoder: what cv::cvtColor gives, also when analysis threads run beside (then
    // without entering OpenCV's loop, where a network layer would find it taken).
    void conversionsBesideAnalysisThreads_data()
    {
        QTest::addColumn<int>("channels");
        QTest::addColumn<int>("cols");
        QTest::addColumn<int>("rows");
        QTest::newRow("720p colour") << 3 << 1280 << 720;
        QTest::newRow("720p with alpha") << 4 << 1280 << 720;
        QTest::newRow("grey") << 1 << 640 << 480;
        QTest::newRow("two by two") << 3 << 2 << 2;
        QTest::newRow("odd view width, even size") << 3 << 98 << 6;
    }

    void conversionsBesideAnalysisThreads()
    {
        QFETCH(int, channels);
        QFETCH(int, cols);
        QFETCH(int, rows);
        cv::Mat whole(rows + 4, cols + 5, CV_8UC(channels));
        cv::randu(whole, 0, 256);
        const cv::Mat image = whole(cv::Rect(3, 1, cols, rows)); // a view, as frames are
        cv::Mat expectedBgr;
        cv::Mat expectedYuv;
        if (channels != 3)
            cv::cvtColor(image, expectedBgr, channels == 1 ? cv::COLOR_GRAY2BGR : cv::COLOR_BGRA2BGR);
        cv::cvtColor(channels == 1 ? expectedBgr : image, expectedYuv,
                     channels == 4 ? cv::COLOR_BGRA2YUV_I420 : cv::COLOR_BGR2YUV_I420);

        auto &loops = velmora::test::CountingLoops::install();
        for (const bool beside : {false, true}) {
            std::unique_ptr<velmora::test::AnalysisThreadBeside> analysis;
            if (beside)
                analysis = std::make_unique<velmora::test::AnalysisThreadBeside>();
            loops.reset();
            cv::Mat bgr;
            if (channels != 3) {
                velmora::toBgr(image, bgr);
                QCOMPARE(bgr.type(), CV_8UC3);
                QCOMPARE(cv::norm(bgr, expectedBgr, cv::NORM_INF), 0.0);
            }
            cv::Mat yuv;
            velmora::toI420(image, yuv);
            QCOMPARE(yuv.size(), expectedYuv.size());
            QCOMPARE(cv::norm(yuv, expectedYuv, cv::NORM_INF), 0.0);
            if (beside)
                QCOMPARE(loops.besideAnalysis.load(), 0L);
            else if (rows >= 480)
                QVERIFY(loops.withoutAnalysis.load() > 0); // the probe sees OpenCV's loop
        }
    }

    void otherImagesAreLeftAlone()
    {
        cv::Mat grey(4, 4, CV_8UC1, cv::Scalar(9));
        velmora::swapRedBlueInPlace(grey);
        QCOMPARE(grey.at<uchar>(0, 0), uchar(9));
        cv::Mat empty;
        velmora::swapRedBlueInPlace(empty);
        QVERIFY(empty.empty());
    }
};

QTEST_APPLESS_MAIN(TestChannelSwap)
#include "tst_channelswap.moc"
