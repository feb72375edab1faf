#include <QtTest>

#include <QDir>
#include <QTemporaryDir>

#include <opencv2/videoio.hpp>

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
        writer.startDeferred(); // nothing left to hand over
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
        QVERIFY(!writer.open(path.toStdString(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 30.0,
                             cv::Size(64, 48), true));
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
            QVERIFY(writer.open(path.toStdString(), cv::VideoWriter::fourcc('H', '2', '6', '4'), 30.0,
                                cv::Size(96, 64), true));
            for (int i = 0; i < 20; ++i)
                writer.write(levelFrame(i, cv::Size(96, 64)));
        }
        cv::Size readSize;
        QCOMPARE(int(readLevels(path, &readSize).size()), 20);
    }
};

QTEST_GUILESS_MAIN(TestThreadedVideoWriter)
#include "tst_threadedvideowriter.moc"
