#include <QtTest>

#include <opencv2/imgproc.hpp>

#include "testenv.h"
#include "testvideo.h"
#include "video/framesource.h"

namespace {
constexpr int kFrames = 100;
constexpr double kFps = 25.0; // 4 s

// Frame n has its units in blue and its tens in green, 25 levels a step, coarse
// enough for any codec: its number is read back from the picture.
int frameNumber(const cv::Mat &frame)
{
    const cv::Scalar mean = cv::mean(frame);
    return int(std::lround(mean[1] / 25.0)) * 10 + int(std::lround(mean[0] / 25.0));
}

QString numberedVideo(const QString &container)
{
    const QString path =
        velmora::test::makeScratchDir(QStringLiteral("fileseek")) + QStringLiteral("/numbered.") + container;
    if (!QFile::exists(path)) {
        const bool written = velmora::test::writeTestVideo(
            path, kFrames, kFps, cv::Size(160, 120),
            [](int index) { return cv::Mat(120, 160, CV_8UC3, cv::Scalar(25 * (index % 10), 25 * (index / 10), 0)); },
            container == QLatin1String("mp4") ? velmora::test::fourcc("mp4v") : velmora::test::fourcc("MJPG"));
        if (!written)
            return QString();
    }
    return path;
}

int nextFrame(FrameSource &source)
{
    cv::Mat frame;
    const FrameSource::Acquired acquired = source.acquire(frame, true);
    return acquired.isFrame() ? frameNumber(frame) : -1;
}
} // namespace

class TestFileSeek : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { velmora::test::resetTestHome(); }

    void seekLandsOnTheFrame_data()
    {
        QTest::addColumn<QString>("container");
        QTest::addColumn<qint64>("seekMs");
        QTest::addColumn<int>("expected");
        for (const char *container : {"avi", "mp4"}) {
            QTest::addRow("%s: forward to 2 s", container) << container << qint64(2000) << 50;
            QTest::addRow("%s: to the start", container) << container << qint64(0) << 0;
            QTest::addRow("%s: between two frames", container) << container << qint64(1010) << 25;
            QTest::addRow("%s: to the last frame", container) << container << qint64(3960) << 99;
        }
    }

    void seekLandsOnTheFrame()
    {
        QFETCH(QString, container);
        QFETCH(qint64, seekMs);
        QFETCH(int, expected);
        const QString path = numberedVideo(container);
        QVERIFY(!path.isEmpty());
        FrameSource source;
        QVERIFY(source.openFile(path));
        QCOMPARE(source.fileDurationMs(), qint64(4000));
        for (int i = 0; i < 30; ++i)
            QCOMPARE(nextFrame(source), i);
        QVERIFY(source.seekFile(seekMs));
        QCOMPARE(nextFrame(source), expected);
        QCOMPARE(source.filePositionMs(), qint64(expected * 40));
        // And on from there, in order.
        if (expected < kFrames - 1)
            QCOMPARE(nextFrame(source), expected + 1);
    }

    // A file read to its end plays again from its first frame after a seek to 0.
    void endedFilePlaysAgain()
    {
        const QString path = numberedVideo(QStringLiteral("mp4"));
        FrameSource source;
        QVERIFY(source.openFile(path));
        cv::Mat frame;
        int frames = 0;
        FrameSource::Acquired acquired;
        while ((acquired = source.acquire(frame, true)).isFrame())
            ++frames;
        QCOMPARE(frames, kFrames);
        QCOMPARE(acquired.result, FrameSource::Acquired::Result::EndOfFile);
        QVERIFY(source.fileEnded());
        QVERIFY(source.seekFile(0));
        QVERIFY(!source.fileEnded());
        QCOMPARE(nextFrame(source), 0);
        QCOMPARE(nextFrame(source), 1);
    }

    // After a seek the file is paced from the frame sought, not hurried to catch up
    // with the old timeline nor held back by it.
    void seekKeepsThePace()
    {
        const QString path = numberedVideo(QStringLiteral("avi"));
        FrameSource source;
        QVERIFY(source.openFile(path));
        cv::Mat frame;
        QVERIFY(source.acquire(frame, false).isFrame());
        QVERIFY(source.seekFile(2000));
        QVERIFY(source.acquire(frame, false).isFrame()); // the sought frame is due at once
        QCOMPARE(frameNumber(frame), 50);
        // The next one only a frame period later.
        QCOMPARE(source.acquire(frame, false).result, FrameSource::Acquired::Result::NotDue);
    }

    void nothingToSeekInOtherSources()
    {
        FrameSource source;
        QVERIFY(!source.seekFile(1000));
        QCOMPARE(source.fileDurationMs(), qint64(-1));
        source.openScreen();
        QVERIFY(!source.seekFile(1000));
        QCOMPARE(source.filePositionMs(), qint64(-1));
    }
};

QTEST_GUILESS_MAIN(TestFileSeek)
#include "tst_fileseek.moc"
