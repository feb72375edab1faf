#include <QtTest>

#include <atomic>
#include <numeric>

#include "video/framereader.h"
#include "video/livecapture.h"

namespace {

// `count` one-pixel frames whose value is their index, as fast as they are asked for.
class CountingReader : public FrameReader
{
public:
    CountingReader(int count, bool recorded, std::atomic<int> *reads)
        : count(count)
        , recorded(recorded)
        , reads(reads)
    {}
    bool read(cv::Mat &frame) override
    {
        if (next >= count)
            return false;
        ++*reads;
        frame = cv::Mat(1, 1, CV_8UC3, cv::Scalar::all(next++));
        return true;
    }
    bool isOpened() const override { return true; }
    double fps() const override { return 10.0; }
    int frameWidth() const override { return 1; }
    int frameHeight() const override { return 1; }
    int api() const override { return 0; }
    bool isRecorded() const override { return recorded; }
    void release() override {}

private:
    int count;
    bool recorded;
    std::atomic<int> *reads;
    int next = 0;
};

} // namespace

class TestLiveCapture : public QObject
{
    Q_OBJECT

private slots:
    // A recorded source waits for its frames to be taken and hands every one out in
    // order; its end is no failure.
    void recordedSourceHandsOutEveryFrame()
    {
        std::atomic<int> reads{0};
        LiveCapture capture;
        QSignalSpy failures(&capture, &LiveCapture::failed);
        bool opened = false;
        capture.open([&reads] { return std::make_unique<CountingReader>(20, true, &reads); },
                     [&opened](bool ok) { opened = ok; });
        QTRY_VERIFY(opened);
        QVERIFY(capture.isRecorded());
        QTest::qWait(200);
        QCOMPARE(reads.load(), LiveCapture::kRecordedQueueFrames);

        QVector<int> taken;
        cv::Mat frame;
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                while (capture.takeNext(frame))
                    taken << frame.at<cv::Vec3b>(0, 0)[0];
                return capture.hasEnded();
            }(),
            5000);
        QVector<int> all(20);
        std::iota(all.begin(), all.end(), 0);
        QCOMPARE(taken, all);
        QVERIFY(capture.isOpened());
        QTest::qWait(LiveCapture::kStallMs + 300);
        QCOMPARE(failures.count(), 0);
        capture.release();
        QVERIFY(capture.waitForRelease(5000));
    }

    // A live source keeps only the newest frame: the ones nobody took are gone.
    void liveSourceKeepsTheNewest()
    {
        std::atomic<int> reads{0};
        LiveCapture capture;
        bool opened = false;
        capture.open([&reads] { return std::make_unique<CountingReader>(20, false, &reads); },
                     [&opened](bool ok) { opened = ok; });
        QTRY_VERIFY(opened);
        QVERIFY(!capture.isRecorded());
        QTRY_COMPARE(reads.load(), 20);
        cv::Mat frame;
        QVERIFY(capture.takeNewest(frame));
        QCOMPARE(int(frame.at<cv::Vec3b>(0, 0)[0]), 19);
        QVERIFY(!capture.hasEnded());
        capture.release();
        QVERIFY(capture.waitForRelease(5000));
    }
};

QTEST_MAIN(TestLiveCapture)
#include "tst_livecapture.moc"
