// The display's bilinear scaler stays within two steps of cv::resize and writes the
// 32-bit layout the pixmap wants.
#include <QtTest>

#include <opencv2/imgproc.hpp>

#include "tests/common/parallelprobe.h"
#include "video/displayscaler.h"

class TestDisplayScaler : public QObject
{
    Q_OBJECT

private slots:
    // Puts the counting loops in place before any test scales; besideAnalysisThreads reads their
    // counts.
    void initTestCase() { velmora::test::CountingLoops::install(); }

    // Each target here is at least half the source in both directions, the range where plain
    // bilinear scaling is compared with INTER_LINEAR. Smaller targets belong in
    // shrunkToLessThanHalf.
    void closeToResize_data()
    {
        QTest::addColumn<QSize>("from");
        QTest::addColumn<QSize>("to");
        QTest::newRow("shrunk to the label") << QSize(720, 528) << QSize(640, 470);
        QTest::newRow("720p to a small window") << QSize(1280, 720) << QSize(683, 384);
        QTest::newRow("enlarged twice") << QSize(320, 240) << QSize(640, 480);
        QTest::newRow("enlarged, odd sizes") << QSize(97, 13) << QSize(301, 37);
        QTest::newRow("one pixel to many") << QSize(1, 1) << QSize(5, 3);
        QTest::newRow("one column") << QSize(1, 40) << QSize(3, 50);
        QTest::newRow("one output pixel") << QSize(2, 2) << QSize(1, 1);
    }

    void closeToResize()
    {
        QFETCH(QSize, from);
        QFETCH(QSize, to);
        cv::Mat rgb(from.height(), from.width(), CV_8UC3);
        cv::randu(rgb, 0, 256);
        cv::GaussianBlur(rgb, rgb, cv::Size(3, 3), 0); // smooth, as pictures are
        // Filled with 7 so that a pixel the scaler leaves out shows up: its alpha alone would be
        // 248 away from the expected 255.
        cv::Mat out(to.height(), to.width(), CV_8UC4, cv::Scalar::all(7));
        velmora::scaleRgbToBgrx(rgb, out);

        cv::Mat resized, expected;
        cv::resize(rgb, resized, cv::Size(to.width(), to.height()), 0.0, 0.0, cv::INTER_LINEAR);
        // The conversion sets alpha to 255, so the comparison covers the fourth byte too.
        cv::cvtColor(resized, expected, cv::COLOR_RGB2BGRA);
        // NORM_INF is the largest difference of any one byte, so one bad pixel is enough to fail.
        QVERIFY(cv::norm(out, expected, cv::NORM_INF) <= 2.0);
    }

    // Far smaller: 2 × 2 blocks averaged until within half, then bilinear; close to
    // cv::resize's area averaging, no pixel skipped.
    void shrunkToLessThanHalf_data()
    {
        QTest::addColumn<QSize>("from");
        QTest::addColumn<QSize>("to");
        // The tolerance grows with what is left after the halvings. 1920 to 480 is two exact
        // halvings and 1280 to 640 one, so averaging is nearly all there is; 1280 to 400 halves
        // once to 640 and then scales bilinearly by 1.6, which differs more from area averaging.
        QTest::addColumn<double>("tolerance");
        QTest::newRow("1080p to a quarter") << QSize(1920, 1080) << QSize(480, 270) << 2.0;
        QTest::newRow("720p to a half") << QSize(1280, 720) << QSize(640, 360) << 1.0;
        QTest::newRow("720p to 400 wide") << QSize(1280, 720) << QSize(400, 225) << 6.0;
        // Each halving leaves out an odd last column and row.
        QTest::newRow("odd sizes") << QSize(101, 77) << QSize(20, 15) << 12.0;
    }

    void shrunkToLessThanHalf()
    {
        QFETCH(QSize, from);
        QFETCH(QSize, to);
        QFETCH(double, tolerance);
        cv::Mat rgb(from.height(), from.width(), CV_8UC3);
        cv::randu(rgb, 0, 256);
        cv::GaussianBlur(rgb, rgb, cv::Size(9, 9), 0);
        cv::Mat out(to.height(), to.width(), CV_8UC4, cv::Scalar::all(7));
        velmora::scaleRgbToBgrx(rgb, out);
        cv::Mat resized, expected;
        cv::resize(rgb, resized, cv::Size(to.width(), to.height()), 0.0, 0.0, cv::INTER_AREA);
        cv::cvtColor(resized, expected, cv::COLOR_RGB2BGRA);
        const double difference = cv::norm(out, expected, cv::NORM_INF);
        QVERIFY2(difference <= tolerance, qPrintable(QString("differs by %1").arg(difference)));
        // A single bright pixel still shows: none is skipped.
        cv::Mat dot(from.height(), from.width(), CV_8UC3, cv::Scalar::all(0));
        // Averaging 2 x 2 blocks quarters the dot each time, 255 to about 64 and then 16, so it
        // gets faint but must not vanish.
        dot.at<cv::Vec3b>(from.height() / 2, from.width() / 2) = cv::Vec3b(255, 255, 255);
        velmora::scaleRgbToBgrx(dot, out);
        double brightest = 0.0;
        // reshape(1) makes every byte an element of its own, and the mask leaves out those equal
        // to 255. Without it the opaque alpha bytes would be found as brightest and the check
        // could never fail.
        cv::minMaxLoc(out.reshape(1), nullptr, &brightest, nullptr, nullptr, out.reshape(1) != 255);
        QVERIFY(brightest > 0.0);
    }

    // With analysis threads beside, the same picture without OpenCV's loop.
    void besideAnalysisThreads()
    {
        cv::Mat rgb(720, 1280, CV_8UC3);
        cv::randu(rgb, 0, 256);
        auto &loops = velmora::test::CountingLoops::install();
        // The three sizes take different ways: a slight reduction, one below half, and no change
        // of size.
        for (const QSize to : {QSize(1200, 675), QSize(500, 281), QSize(1280, 720)}) {
            cv::Mat alone(to.height(), to.width(), CV_8UC4);
            loops.reset();
            velmora::scaleRgbToBgrx(rgb, alone);
            // Shows that the counter does see the scaler's loops; otherwise the zero expected
            // below would prove nothing.
            QVERIFY(loops.withoutAnalysis.load() > 0);
            cv::Mat beside(to.height(), to.width(), CV_8UC4);
            {
                // Counts as an analysis thread until the inner block ends, so the next round's
                // first scaling runs alone again.
                const velmora::test::AnalysisThreadBeside analysis;
                loops.reset();
                velmora::scaleRgbToBgrx(rgb, beside);
                QCOMPARE(loops.besideAnalysis.load(), 0L);
            }
            // Exactly equal, not just close: the picture must not depend on which way the work was
            // done.
            QCOMPARE(cv::norm(alone, beside, cv::NORM_INF), 0.0);
        }
    }

    void channelsAndOpaqueAlpha()
    {
        // In an even colour every weighted average is that colour, so the result must match
        // exactly and only channel order and alpha are tested.
        const cv::Mat rgb(30, 50, CV_8UC3, cv::Scalar(200, 100, 10)); // red, green, blue
        cv::Mat out(41, 67, CV_8UC4);
        velmora::scaleRgbToBgrx(rgb, out);
        const cv::Mat expected(41, 67, CV_8UC4, cv::Scalar(10, 100, 200, 255));
        QCOMPARE(cv::norm(out, expected, cv::NORM_INF), 0.0);
    }

    // A view into a larger frame, written into a view of a larger buffer: only the
    // view's pixels are read and only the target's are written.
    void viewsInAndOut()
    {
        // White around a black view: reading even one pixel beyond its edge would brighten the
        // target's border.
        cv::Mat whole(60, 80, CV_8UC3, cv::Scalar(255, 255, 255));
        cv::Mat view = whole(cv::Rect(10, 5, 40, 30));
        view.setTo(cv::Scalar(0, 0, 0));
        cv::Mat buffer(50, 90, CV_8UC4, cv::Scalar::all(9));
        cv::Mat target = buffer(cv::Rect(3, 2, 70, 45));
        velmora::scaleRgbToBgrx(view, target);
        QCOMPARE(cv::norm(target, cv::Mat(45, 70, CV_8UC4, cv::Scalar(0, 0, 0, 255)), cv::NORM_INF), 0.0);
        cv::Mat outside = buffer.clone();
        // Puts the target's area back to 9 in a copy, so any byte that still differs was written
        // outside it.
        outside(cv::Rect(3, 2, 70, 45)).setTo(cv::Scalar::all(9));
        QCOMPARE(cv::countNonZero(outside.reshape(1) != 9), 0);
    }
};

// Nothing here needs an event loop, so no application object is made.
QTEST_APPLESS_MAIN(TestDisplayScaler)
#include "tst_displayscaler.moc"
