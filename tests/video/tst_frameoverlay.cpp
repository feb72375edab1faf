/*
 * Checks the time stamp drawn onto video frames: its text, its place, its colours and what happens
 * on frames too small or empty. The tests work on cv::Mat images in memory and share one fixed
 * moment, so the expected text does not depend on the clock.
 */
#include <QtTest>

#include <opencv2/imgproc.hpp>

#include "testenv.h"
#include "video/frameoverlay.h"

namespace {
// The single-digit month and hour and the 42 milliseconds show whether fields are padded: they
// must come out as 03, 09 and 042.
const QDateTime kMoment(QDate(2025, 3, 14), QTime(9, 30, 15, 42));

bool isWhite(const cv::Vec3b &p)
{
    return p[0] > 200 && p[1] > 200 && p[2] > 200;
}
bool isBlack(const cv::Vec3b &p)
{
    return p[0] == 0 && p[1] == 0 && p[2] == 0;
}
} // namespace

class TestFrameOverlay : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { velmora::test::resetTestHome(); }

    void text() { QCOMPARE(FrameOverlay::timeText(kMoment), QStringLiteral("2025-03-14 09:30:15.042")); }

    void twentyFourHourClock()
    {
        // A 12-hour clock would print 11 here instead of 23.
        const QDateTime evening(QDate(2025, 12, 1), QTime(23, 59, 59, 999));
        QCOMPARE(FrameOverlay::timeText(evening), QStringLiteral("2025-12-01 23:59:59.999"));
    }

    // Qt Test pairs this with the test of the same name and runs that once per row.
    void stampSitsBottomLeft_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::newRow("640 x 480") << 640 << 480;
        QTest::newRow("portrait 720 x 1280") << 720 << 1280;
    }

    void stampSitsBottomLeft()
    {
        QFETCH(int, width);
        QFETCH(int, height);
        // The first two channels differ widely, which lets the loop below tell leftover frame
        // colour from grey.
        const cv::Vec3b colour(200, 40, 10);
        cv::Mat frame(height, width, CV_8UC3, cv::Scalar(colour[0], colour[1], colour[2]));

        int baseline = 0;
        const std::string text = FrameOverlay::timeText(kMoment).toStdString();
        // Font, scale and thickness must match those used for drawing, or the expected box is
        // wrong.
        const cv::Size size = cv::getTextSize(text, cv::FONT_HERSHEY_SIMPLEX, 0.7, 1, &baseline);

        const cv::Rect box = FrameOverlay::drawTimeStamp(frame, kMoment);
        QCOMPARE(box.x, 10);
        QCOMPARE(box.width, size.width);
        QCOMPARE(box.y, height - size.height - 10);

        // The box is black except for the white text in it.
        int white = 0;
        int other = 0;
        for (int y = box.y; y < box.y + box.height; ++y) {
            for (int x = box.x; x < box.x + box.width; ++x) {
                const cv::Vec3b p = frame.at<cv::Vec3b>(y, x);
                if (isWhite(p))
                    ++white;
                else if (!isBlack(p) && p[0] != p[1])
                    ++other; // anti-aliased edges are grey, never the frame's colour
            }
        }
        QVERIFY(white > 50);
        QCOMPARE(other, 0);
        QVERIFY(isBlack(frame.at<cv::Vec3b>(box.y + 1, box.x + 1)));

        // Outside the stamp the picture is untouched.
        QCOMPARE(frame.at<cv::Vec3b>(0, 0), colour);
        QCOMPARE(frame.at<cv::Vec3b>(height - 1, width - 1), colour);
        QCOMPARE(frame.at<cv::Vec3b>(height - 5, 5), colour);
        QCOMPARE(frame.at<cv::Vec3b>(box.y - 2, box.x + 5), colour);
    }

    void tinyFrameIsClipped()
    {
        // Unclipped, text more than 2 pixels high would start above the frame, as 12 - 10 leaves
        // 2. The intersection equals the box only when the box lies inside.
        cv::Mat frame(12, 30, CV_8UC3, cv::Scalar(1, 2, 3));
        const cv::Rect box = FrameOverlay::drawTimeStamp(frame, kMoment);
        QVERIFY((box & cv::Rect(0, 0, 30, 12)) == box);
    }

    void emptyFrameIsLeftAlone()
    {
        cv::Mat frame;
        QVERIFY(FrameOverlay::drawTimeStamp(frame, kMoment).empty());
        QVERIFY(frame.empty());
    }
};

// No widgets are used, so a QCoreApplication without a display is enough.
QTEST_GUILESS_MAIN(TestFrameOverlay)
#include "tst_frameoverlay.moc"
