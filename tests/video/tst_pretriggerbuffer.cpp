// The ring of compressed frames before a trigger: its bounds, what it hands back and
// in which order, and what forgets it.
#include <QtTest>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "clockstamp.h"
#include "video/pretriggerbuffer.h"

namespace {

const cv::Size kSize(320, 240);

// A picture with some detail and its index stamped into the top.
cv::Mat indexedFrame(int index, cv::Size size = kSize)
{
    cv::Mat frame(size, CV_8UC3);
    cv::RNG rng(1000 + index); // the same picture every time it is made
    rng.fill(frame, cv::RNG::UNIFORM, cv::Scalar::all(60), cv::Scalar::all(200));
    cv::GaussianBlur(frame, frame, cv::Size(9, 9), 0);
    cv::circle(frame, cv::Point(index * 3 % size.width, size.height * 2 / 3), 20, cv::Scalar(0, 0, 255), cv::FILLED);
    velmora::test::drawClockStamp(frame, index);
    return frame;
}

struct Replayed
{
    QList<qint64> indices;
    QList<qint64> captureMs;
    double worstMeanDifference = 0.0; // against the frame as it was pushed
};

Replayed replay(PreTriggerBuffer &buffer, qint64 sinceMs = -PreTriggerBuffer::kNoLimitMs,
                qint64 untilMs = PreTriggerBuffer::kNoLimitMs, long long afterSequence = -1)
{
    Replayed result;
    buffer.replay(
        [&](const cv::Mat &frame, qint64 captureMs) {
            const qint64 index = velmora::test::readClockStamp(frame);
            result.indices << index;
            result.captureMs << captureMs;
            if (index >= 0) {
                cv::Mat diffs;
                cv::absdiff(frame, indexedFrame(int(index), frame.size()), diffs);
                const cv::Scalar diff = cv::mean(diffs);
                result.worstMeanDifference = std::max(result.worstMeanDifference, (diff[0] + diff[1] + diff[2]) / 3.0);
            }
        },
        sinceMs, untilMs, afterSequence);
    return result;
}

QList<qint64> range(qint64 first, qint64 last)
{
    QList<qint64> values;
    for (qint64 v = first; v <= last; ++v)
        values << v;
    return values;
}

} // namespace

class TestPreTriggerBuffer : public QObject
{
    Q_OBJECT

private slots:
    // Frames every 40 ms (25 fps); the ring keeps the newest within its bounds.
    void ringKeepsTheNewestWithinItsBounds_data()
    {
        QTest::addColumn<bool>("onThread");
        QTest::addColumn<qint64>("spanMs");
        QTest::addColumn<int>("maxFrames");
        QTest::addColumn<int>("pushed");
        QTest::addColumn<qint64>("firstKept");
        QTest::addColumn<qint64>("lastKept");
        QTest::newRow("2 s by count (50 frames) of 120, on the encoder thread")
            << true << qint64(0) << 50 << 120 << qint64(70) << qint64(119);
        QTest::newRow("2 s by count of 120, encoded in the call")
            << false << qint64(0) << 50 << 120 << qint64(70) << qint64(119);
        // 119 * 40 - 2000 = 2760 ms: frame 69 is exactly 2 s older than the newest.
        QTest::newRow("2 s by capture time of 120") << true << qint64(2000) << 1000 << 120 << qint64(69) << qint64(119);
        QTest::newRow("time bound and a tighter count")
            << true << qint64(2000) << 10 << 120 << qint64(110) << qint64(119);
        QTest::newRow("fewer frames than the bound: all")
            << true << qint64(2000) << 50 << 20 << qint64(0) << qint64(19);
    }

    void ringKeepsTheNewestWithinItsBounds()
    {
        QFETCH(bool, onThread);
        QFETCH(qint64, spanMs);
        QFETCH(int, maxFrames);
        QFETCH(int, pushed);
        QFETCH(qint64, firstKept);
        QFETCH(qint64, lastKept);
        PreTriggerBuffer buffer(PreTriggerBuffer::kJpegQuality, onThread);
        buffer.setBounds(spanMs, maxFrames);
        for (int i = 0; i < pushed; ++i)
            QCOMPARE(buffer.push(indexedFrame(i), 1000 + 40 * i).sequence, (long long)i);
        QCOMPARE(buffer.frameCount(), int(lastKept - firstKept + 1));
        const Replayed frames = replay(buffer);
        QCOMPARE(frames.indices, range(firstKept, lastKept));
        QCOMPARE(frames.captureMs.first(), 1000 + 40 * firstKept);
        // JPEG at quality 90: close to what went in, not a copy.
        QVERIFY2(frames.worstMeanDifference < 3.0, qPrintable(QString::number(frames.worstMeanDifference)));
        // Replaying hands copies out: the frames are still there.
        QCOMPARE(buffer.frameCount(), int(lastKept - firstKept + 1));
    }

    // Memory follows the count, not the time the source has run.
    void bytesStayBoundedOnceTheRingIsFull()
    {
        PreTriggerBuffer buffer;
        buffer.setBounds(0, 25);
        for (int i = 0; i < 50; ++i)
            buffer.push(indexedFrame(i), i);
        buffer.waitForEncoder();
        const std::size_t full = buffer.compressedBytes();
        QVERIFY(full > 0);
        for (int i = 50; i < 300; ++i)
            buffer.push(indexedFrame(i), i);
        QCOMPARE(buffer.frameCount(), 25);
        QVERIFY2(buffer.compressedBytes() < full * 3 / 2, qPrintable(QString::number(buffer.compressedBytes())));
    }

    // A full ring that would not fit the memory budget gets harder compressed frames
    // and, where that is not enough, loses its oldest: the bytes never pass the budget.
    void memoryBudget_data()
    {
        QTest::addColumn<double>("budgetInFrames"); // the budget in frames at full quality
        QTest::addColumn<bool>("qualityLowered");
        QTest::addColumn<bool>("allKept");
        QTest::newRow("room for all: quality 90 throughout") << 150.0 << false << true;
        QTest::newRow("a little short: compressed harder, all kept") << 80.0 << true << true;
        QTest::newRow("far too little: the oldest go") << 10.0 << true << false;
    }

    void memoryBudget()
    {
        QFETCH(double, budgetInFrames);
        QFETCH(bool, qualityLowered);
        QFETCH(bool, allKept);
        std::vector<unsigned char> sample;
        cv::imencode(".jpg", indexedFrame(0), sample, {cv::IMWRITE_JPEG_QUALITY, PreTriggerBuffer::kJpegQuality});
        const auto budget = std::size_t(budgetInFrames * double(sample.size()));
        PreTriggerBuffer buffer;
        buffer.setBounds(4000, 100); // 100 frames of 40 ms
        buffer.setMemoryBudget(budget);
        int lowest = PreTriggerBuffer::kJpegQuality;
        for (int i = 0; i < 300; ++i) {
            buffer.push(indexedFrame(i), 40 * i);
            if (i % 4 == 0)
                buffer.waitForEncoder(); // lets the quality follow the frames
            lowest = std::min(lowest, buffer.quality());
            QVERIFY(buffer.compressedBytes() <= budget);
        }
        QCOMPARE(lowest < PreTriggerBuffer::kJpegQuality, qualityLowered);
        QVERIFY(lowest >= PreTriggerBuffer::kMinJpegQuality);
        QCOMPARE(buffer.frameCount() == 100, allKept);
        const Replayed frames = replay(buffer);
        QCOMPARE(frames.indices.last(), qint64(299));
        // Whatever was dropped, it was the oldest: what is left is the newest, in a row.
        QCOMPARE(frames.indices, range(300 - frames.indices.size(), 299));
        buffer.clear();
        QCOMPARE(buffer.quality(), PreTriggerBuffer::kJpegQuality);
    }

    void selectionByTimeAndSequence_data()
    {
        QTest::addColumn<qint64>("sinceMs");
        QTest::addColumn<qint64>("untilMs");
        QTest::addColumn<long long>("afterSequence");
        QTest::addColumn<qint64>("first");
        QTest::addColumn<qint64>("last");
        // Frames 0..29 captured at 0, 40, ..., 1160 ms.
        QTest::newRow("everything") << -PreTriggerBuffer::kNoLimitMs << PreTriggerBuffer::kNoLimitMs << -1LL
                                    << qint64(0) << qint64(29);
        QTest::newRow("since is inclusive")
            << qint64(400) << PreTriggerBuffer::kNoLimitMs << -1LL << qint64(10) << qint64(29);
        QTest::newRow("until is exclusive") << qint64(400) << qint64(800) << -1LL << qint64(10) << qint64(19);
        QTest::newRow("only frames after a sequence")
            << qint64(0) << PreTriggerBuffer::kNoLimitMs << 24LL << qint64(25) << qint64(29);
        QTest::newRow("nothing after the newest")
            << qint64(0) << PreTriggerBuffer::kNoLimitMs << 29LL << qint64(0) << qint64(-1);
    }

    void selectionByTimeAndSequence()
    {
        QFETCH(qint64, sinceMs);
        QFETCH(qint64, untilMs);
        QFETCH(long long, afterSequence);
        QFETCH(qint64, first);
        QFETCH(qint64, last);
        PreTriggerBuffer buffer;
        buffer.setBounds(10000, 100);
        for (int i = 0; i < 30; ++i)
            buffer.push(indexedFrame(i), 40 * i);
        QCOMPARE(replay(buffer, sinceMs, untilMs, afterSequence).indices, range(first, last));
    }

    void whatForgetsTheFrames_data()
    {
        QTest::addColumn<QString>("event");
        QTest::addColumn<QList<qint64>>("kept");
        QTest::newRow("clear") << "clear" << QList<qint64>{};
        QTest::newRow("clear while frames are still compressed") << "clear at once" << QList<qint64>{};
        QTest::newRow("a frame of another size starts afresh") << "rotated" << QList<qint64>{100};
        QTest::newRow("no frames allowed") << "zero" << QList<qint64>{};
        QTest::newRow("a smaller bound keeps the newest") << "narrower" << QList<qint64>{8, 9};
    }

    void whatForgetsTheFrames()
    {
        QFETCH(QString, event);
        QFETCH(QList<qint64>, kept);
        PreTriggerBuffer buffer;
        buffer.setBounds(0, 50);
        // Large frames for the clear at once: the last push waits for room, so the
        // encoder is in the middle of a frame when the clear comes.
        const bool atOnce = event == QLatin1String("clear at once");
        std::vector<cv::Mat> frames;
        for (int i = 0; i < 10; ++i)
            frames.push_back(indexedFrame(i, atOnce ? cv::Size(1920, 1080) : kSize));
        for (int i = 0; i < 10; ++i)
            buffer.push(frames[i], 40 * i);
        if (!atOnce)
            buffer.waitForEncoder();
        if (event.startsWith(QLatin1String("clear")))
            buffer.clear();
        else if (event == QLatin1String("rotated"))
            buffer.push(indexedFrame(100, cv::Size(kSize.height, kSize.width)), 400);
        else if (event == QLatin1String("zero"))
            buffer.setBounds(0, 0);
        else if (event == QLatin1String("narrower"))
            buffer.setBounds(0, 2);
        QCOMPARE(replay(buffer).indices, kept);
        if (kept.isEmpty())
            QCOMPARE(buffer.compressedBytes(), std::size_t(0));
        // Sequence numbers go on across a clear.
        QCOMPARE(buffer.push(indexedFrame(7), 1000).sequence, event == QLatin1String("rotated") ? 11LL : 10LL);
    }

    // The frame is handed over, not copied: it must not change the caller's pixels, and
    // its buffer is let go once compressed.
    void pushedFrameIsLetGoOnceCompressed()
    {
        PreTriggerBuffer buffer;
        buffer.setBounds(0, 5);
        cv::Mat frame = indexedFrame(3);
        const cv::Mat original = frame.clone();
        buffer.push(frame, 0);
        buffer.waitForEncoder();
        QCOMPARE(frame.u->refcount, 1);
        QCOMPARE(cv::norm(frame, original, cv::NORM_INF), 0.0);
    }
};

QTEST_MAIN(TestPreTriggerBuffer)
#include "tst_pretriggerbuffer.moc"
