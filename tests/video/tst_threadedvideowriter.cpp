#include <QtTest>

#include <QDir>
#include <QTemporaryDir>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include <future>
#include <thread>

#include "video/threadedvideowriter.h"

namespace {
// Frame i is a flat grey of level 10 + 4 i: distinct after MJPG, and in order.
cv::Mat levelFrame(int i, cv::Size size)
{
    return cv::Mat(size, CV_8UC3, cv::Scalar::all(10 + 4 * i));
}

std::vector<int> readLevels(const QString &path, cv::Size *size)
{
    std::vector<int> levels;
    cv::VideoCapture capture(path.toStdString(), cv::CAP_FFMPEG);
    cv::Mat frame;
    while (capture.read(frame)) {
        *size = frame.size();
        levels.push_back(int(std::lround(cv::mean(frame)[0])));
    }
    return levels;
}

// Empty when the file holds exactly `count` frames of levelFrame(0..count-1) within
// `tolerance`; otherwise what differs first.
QString levelsMismatch(const QString &path, int count, int tolerance)
{
    cv::Size readSize;
    const std::vector<int> levels = readLevels(path, &readSize);
    if (int(levels.size()) != count)
        return QStringLiteral("%1 frames instead of %2").arg(levels.size()).arg(count);
    for (int i = 0; i < count; ++i) {
        if (std::abs(levels[size_t(i)] - (10 + 4 * i)) > tolerance)
            return QStringLiteral("frame %1 level %2").arg(i).arg(levels[size_t(i)]);
    }
    return {};
}
} // namespace

// The writer that encodes off the tick: every frame queued reaches the file, in order,
// as it was when it was queued.
class TestThreadedVideoWriter : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir dir;

private slots:
    void everyFrameInOrder_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("fourcc");
        QTest::newRow("avi MJPG") << "out.avi" << cv::VideoWriter::fourcc('M', 'J', 'P', 'G');
        QTest::newRow("mp4 H264") << "out.mp4" << cv::VideoWriter::fourcc('H', '2', '6', '4');
    }

    void everyFrameInOrder()
    {
        QFETCH(QString, name);
        QFETCH(int, fourcc);
        const QString path = dir.filePath(name);
        const cv::Size size(160, 120);
        ThreadedVideoWriter writer;
        QVERIFY(writer.open(path.toStdString(), cv::CAP_FFMPEG, fourcc, 25.0, size, true));
        QVERIFY(writer.isOpened());
        cv::Mat frame;
        for (int i = 0; i < 60; ++i) {
            frame = levelFrame(i, size);
            writer.write(frame);
            // The caller may change its frame at once: the queued copy is unaffected.
            frame.setTo(cv::Scalar::all(255));
        }
        writer.release();
        QVERIFY(!writer.isOpened());

        cv::Size readSize;
        const std::vector<int> levels = readLevels(path, &readSize);
        QCOMPARE(int(levels.size()), 60);
        QCOMPARE(readSize, size);
        // H.264 stores limited-range YUV: levels come back a few steps off, still in order.
        for (int i = 0; i < 60; ++i) {
            QVERIFY2(std::abs(levels[size_t(i)] - (10 + 4 * i)) <= 8,
                     qPrintable(QStringLiteral("frame %1 level %2").arg(i).arg(levels[size_t(i)])));
            if (i > 0)
                QVERIFY2(levels[size_t(i)] > levels[size_t(i - 1)], qPrintable(QStringLiteral("frame %1").arg(i)));
        }
    }

    // Compressed frames between raw ones keep their place, whether their compression
    // is done when they are queued or only later, and whether their size is the file's.
    void compressedFramesKeepTheirPlace_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("fourcc");
        QTest::addColumn<bool>("otherSize");
        QTest::addColumn<int>("tolerance");
        const int mjpg = cv::VideoWriter::fourcc('M', 'J', 'P', 'G');
        const int h264 = cv::VideoWriter::fourcc('H', '2', '6', '4');
        QTest::newRow("our MJPG: the JPEG as it is") << "compressed.avi" << mjpg << false << 1;
        QTest::newRow("our MJPG, compressed at another size: fitted") << "compressed-size.avi" << mjpg << true << 1;
        QTest::newRow("H.264: decoded") << "compressed.mp4" << h264 << false << 8;
    }

    void compressedFramesKeepTheirPlace()
    {
        QFETCH(QString, name);
        QFETCH(int, fourcc);
        QFETCH(bool, otherSize);
        QFETCH(int, tolerance);
        const cv::Size size(160, 120);
        const cv::Size compressedSize = otherSize ? cv::Size(320, 240) : size;
        const QString path = dir.filePath(name);
        ThreadedVideoWriter writer;
        QVERIFY(writer.open(path.toStdString(), fourcc, 25.0, size, true));
        std::vector<std::promise<CompressedFrame::Bytes>> late(5);
        // Raw frames behind compressed ones wait for them: the late ones are done by
        // another thread meanwhile, as the ring's encoder does.
        std::thread compressor([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            for (int i = 15; i < 20; ++i) {
                auto bytes = std::make_shared<std::vector<unsigned char>>();
                cv::imencode(".jpg", levelFrame(i, compressedSize), *bytes);
                late[size_t(i - 15)].set_value(bytes);
            }
        });
        for (int i = 0; i < 25; ++i) {
            if (i < 5 || i >= 20) {
                writer.writeShared(levelFrame(i, size));
                continue;
            }
            CompressedFrame compressed;
            compressed.size = compressedSize;
            if (i < 15) {
                auto bytes = std::make_shared<std::vector<unsigned char>>();
                cv::imencode(".jpg", levelFrame(i, compressedSize), *bytes);
                std::promise<CompressedFrame::Bytes> ready;
                ready.set_value(bytes);
                compressed.jpeg = ready.get_future().share();
            } else {
                compressed.jpeg = late[size_t(i - 15)].get_future().share(); // still being compressed
            }
            writer.writeCompressed(compressed);
        }
        writer.release();
        compressor.join();
        QCOMPARE(writer.compressedPending(), 0);
        cv::Size readSize;
        const std::vector<int> levels = readLevels(path, &readSize);
        QCOMPARE(readSize, size);
        QCOMPARE(int(levels.size()), 25);
        for (int i = 0; i < 25; ++i)
            QVERIFY2(std::abs(levels[size_t(i)] - (10 + 4 * i)) <= tolerance,
                     qPrintable(QStringLiteral("frame %1 level %2").arg(i).arg(levels[size_t(i)])));
    }

    // A frame that could not be compressed is left out, as a refused raw frame is.
    void failedCompressionIsSkipped()
    {
        const cv::Size size(64, 48);
        const QString path = dir.filePath(QStringLiteral("failed.avi"));
        ThreadedVideoWriter writer;
        QVERIFY(writer.open(path.toStdString(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 25.0, size, true));
        writer.writeShared(levelFrame(0, size));
        std::promise<CompressedFrame::Bytes> failed;
        failed.set_value(std::make_shared<std::vector<unsigned char>>());
        writer.writeCompressed({failed.get_future().share(), size});
        writer.writeShared(levelFrame(1, size));
        writer.release();
        const QString mismatch = levelsMismatch(path, 2, 1);
        QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
    }

    // Frames handed over without a copy reach the file as they were; the caller sees
    // them shared until the writer is done with them, and takes new buffers meanwhile.
    void sharedFramesWithoutCopy()
    {
        const QString path = dir.filePath(QStringLiteral("shared.avi"));
        const cv::Size size(160, 120);
        ThreadedVideoWriter writer;
        QVERIFY(writer.open(path.toStdString(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 25.0, size, true));
        cv::Mat frame;
        for (int i = 0; i < 40; ++i) {
            if (ThreadedVideoWriter::isShared(frame))
                frame.release(); // as the tick does before reading the next frame
            if (frame.empty())
                frame.create(size, CV_8UC3);
            frame.setTo(cv::Scalar::all(10 + 4 * i));
            writer.writeShared(frame);
        }
        writer.release();
        QVERIFY(!ThreadedVideoWriter::isShared(frame));
        const QString mismatch = levelsMismatch(path, 40, 1);
        QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
    }

    // Held-back frames reach the encoder at the next start, write or release, in order:
    // none is lost or written twice, whichever of the three comes next.
    void deferredFramesKeepTheirPlace()
    {
        const cv::Size size(64, 48);
        const QString path = dir.filePath(QStringLiteral("deferred.avi"));
        ThreadedVideoWriter writer;
        QVERIFY(writer.open(path.toStdString(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 25.0, size, true));
        for (int i = 0; i < 30; ++i) {
            const cv::Mat frame = levelFrame(i, size);
            if (i % 3 == 0) {
                writer.writeSharedDeferred(frame);
                writer.startDeferred();
            } else if (i % 3 == 1) {
                writer.writeSharedDeferred(frame); // handed over by the next write
            } else {
                writer.writeShared(frame);
            }
        }
        writer.writeSharedDeferred(levelFrame(30, size));
        writer.startDeferred();
        writer.startDeferred();                           // nothing left to hand over
        writer.writeSharedDeferred(levelFrame(31, size)); // handed over by release
        writer.release();
        const QString mismatch = levelsMismatch(path, 32, 1);
        QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
    }

    void reopenedForTheNextFile()
    {
        const cv::Size size(64, 48);
        const int mjpg = cv::VideoWriter::fourcc('M', 'J', 'P', 'G');
        ThreadedVideoWriter writer;
        for (int file = 0; file < 3; ++file) {
            const QString path = dir.filePath(QStringLiteral("roll%1.avi").arg(file));
            QVERIFY(writer.open(path.toStdString(), mjpg, 30.0, size, true));
            for (int i = 0; i < 10 + file; ++i)
                writer.write(levelFrame(i, size));
        }
        writer.release();
        for (int file = 0; file < 3; ++file) {
            cv::Size readSize;
            QCOMPARE(int(readLevels(dir.filePath(QStringLiteral("roll%1.avi").arg(file)), &readSize).size()),
                     10 + file);
        }
    }

    void refusedFileIsReportedAtOnce()
    {
        ThreadedVideoWriter writer;
        const QString path = dir.filePath(QStringLiteral("no/such/folder/out.avi"));
        QVERIFY(!writer.open(path.toStdString(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 30.0, cv::Size(64, 48),
                             true));
        QVERIFY(!writer.isOpened());
        writer.write(levelFrame(0, cv::Size(64, 48))); // ignored, as by cv::VideoWriter
        writer.release();
        writer.release();
    }

    void destructorFinishesTheFile()
    {
        const QString path = dir.filePath(QStringLiteral("destroyed.mp4"));
        {
            ThreadedVideoWriter writer;
            QVERIFY(writer.open(path.toStdString(), cv::VideoWriter::fourcc('H', '2', '6', '4'), 30.0, cv::Size(96, 64),
                                true));
            for (int i = 0; i < 20; ++i)
                writer.write(levelFrame(i, cv::Size(96, 64)));
        }
        cv::Size readSize;
        QCOMPARE(int(readLevels(path, &readSize).size()), 20);
    }
};

QTEST_GUILESS_MAIN(TestThreadedVideoWriter)
#include "tst_threadedvideowriter.moc"
