#include <QtTest>

#include <QFile>
#include <QTemporaryDir>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "video/fragmentedmp4writer.h"
#include "video/threadedvideowriter.h"

namespace {
// Frame i: a grey level that rises with i and a white bar that moves with it, so that
// neighbouring frames differ in level and in place.
cv::Mat numberedFrame(int i, cv::Size size)
{
    cv::Mat frame(size, CV_8UC3, cv::Scalar(20 + (i * 3) % 200, 60, 120));
    const int barWidth = std::max(2, size.width / 16);
    const int x = (i * 5) % std::max(1, size.width - barWidth);
    cv::rectangle(frame, cv::Rect(x, 0, barWidth, size.height), cv::Scalar::all(255), cv::FILLED);
    return frame;
}

double meanDifference(const cv::Mat &a, const cv::Mat &b)
{
    cv::Mat difference;
    cv::absdiff(a, b, difference);
    return cv::mean(cv::mean(difference))[0];
}

// The names of the top-level boxes of an MP4 file, in order.
QStringList topLevelBoxes(const QString &path)
{
    QFile file(path);
    QStringList boxes;
    if (!file.open(QIODevice::ReadOnly))
        return boxes;
    const QByteArray bytes = file.readAll();
    qint64 at = 0;
    while (at + 8 <= bytes.size()) {
        quint64 size = (quint64(quint8(bytes[at])) << 24) | (quint64(quint8(bytes[at + 1])) << 16)
                       | (quint64(quint8(bytes[at + 2])) << 8) | quint64(quint8(bytes[at + 3]));
        boxes << QString::fromLatin1(bytes.mid(at + 4, 4));
        if (size == 1 && at + 16 <= bytes.size()) {
            size = 0;
            for (int i = 0; i < 8; ++i)
                size = (size << 8) | quint8(bytes[at + 8 + i]);
        }
        if (size < 8)
            break;
        at += qint64(size);
    }
    return boxes;
}

int readAll(const QString &path)
{
    cv::VideoCapture capture(path.toStdString(), cv::CAP_FFMPEG);
    int frames = 0;
    cv::Mat frame;
    while (capture.read(frame))
        ++frames;
    return frames;
}
} // namespace

// Our fragmented H.264 MP4 files, closed normally, read back and sought in with
// OpenCV's FFmpeg reader as players would.
class TestFragmentedMp4Writer : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir dir;

private slots:
    void initTestCase()
    {
        if (!FragmentedMp4Writer::hasEncoder())
            QSKIP("this libavcodec has no H.264 encoder");
    }

    void closedFileReadsBack_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::addColumn<double>("fps");
        QTest::addColumn<int>("frames");
        QTest::addColumn<int>("readWidth");
        QTest::addColumn<int>("readHeight");
        QTest::newRow("320 x 240 at 25 fps") << 320 << 240 << 25.0 << 90 << 320 << 240;
        QTest::newRow("1280 x 720 at 30 fps") << 1280 << 720 << 30.0 << 75 << 1280 << 720;
        QTest::newRow("29.97 fps") << 320 << 240 << 29.97 << 61 << 320 << 240;
        QTest::newRow("a single frame") << 160 << 120 << 30.0 << 1 << 160 << 120;
        // 4:2:0 needs even sides; the odd last column and row are left out.
        QTest::newRow("odd size 321 x 241") << 321 << 241 << 25.0 << 40 << 320 << 240;
    }

    void closedFileReadsBack()
    {
        QFETCH(int, width);
        QFETCH(int, height);
        QFETCH(double, fps);
        QFETCH(int, frames);
        QFETCH(int, readWidth);
        QFETCH(int, readHeight);
        const QString path = dir.filePath(QStringLiteral("closed-%1x%2-%3.mp4").arg(width).arg(height).arg(fps));
        const cv::Size size(width, height);
        FragmentedMp4Writer writer;
        QVERIFY(writer.open(path.toStdString(), fps, size));
        for (int i = 0; i < frames; ++i)
            QVERIFY(writer.writeFrame(numberedFrame(i, size)));
        QCOMPARE(writer.framesWritten(), frames);
        writer.close();
        QVERIFY(!writer.isOpened());

        // One file: its header up front, then fragments, then the fragment index.
        const QStringList boxes = topLevelBoxes(path);
        QCOMPARE(boxes.value(0), QStringLiteral("ftyp"));
        QCOMPARE(boxes.value(1), QStringLiteral("moov"));
        QVERIFY2(boxes.contains(QStringLiteral("moof")), qPrintable(boxes.join(QLatin1Char(' '))));
        QCOMPARE(boxes.count(QStringLiteral("moov")), 1);

        cv::VideoCapture capture(path.toStdString(), cv::CAP_FFMPEG);
        QVERIFY(capture.isOpened());
        QCOMPARE(int(capture.get(cv::CAP_PROP_FRAME_COUNT)), frames);
        QCOMPARE(int(capture.get(cv::CAP_PROP_FRAME_WIDTH)), readWidth);
        QCOMPARE(int(capture.get(cv::CAP_PROP_FRAME_HEIGHT)), readHeight);
        QVERIFY2(std::abs(capture.get(cv::CAP_PROP_FPS) - fps) < 0.01,
                 qPrintable(QString::number(capture.get(cv::CAP_PROP_FPS))));
        const cv::Rect even(0, 0, readWidth, readHeight);
        int read = 0;
        cv::Mat frame;
        while (capture.read(frame)) {
            QVERIFY2(meanDifference(frame, numberedFrame(read, size)(even)) < 6.0,
                     qPrintable(QStringLiteral("frame %1").arg(read)));
            ++read;
        }
        QCOMPARE(read, frames);
    }

    // Seeking to a frame in the middle gives that frame, also past a keyframe and in
    // the last fragment.
    void seeksToAFrame_data()
    {
        QTest::addColumn<int>("target");
        QTest::newRow("on a keyframe") << 50;
        QTest::newRow("between keyframes") << 63;
        QTest::newRow("in the last fragment") << 118;
    }

    void seeksToAFrame()
    {
        QFETCH(int, target);
        const QString path = dir.filePath(QStringLiteral("seek.mp4"));
        const cv::Size size(320, 240);
        if (!QFile::exists(path)) {
            FragmentedMp4Writer writer;
            QVERIFY(writer.open(path.toStdString(), 25.0, size));
            for (int i = 0; i < 120; ++i)
                writer.writeFrame(numberedFrame(i, size));
            writer.close();
        }
        cv::VideoCapture capture(path.toStdString(), cv::CAP_FFMPEG);
        QVERIFY(capture.isOpened());
        QVERIFY(capture.set(cv::CAP_PROP_POS_FRAMES, target));
        cv::Mat frame;
        QVERIFY(capture.read(frame));
        const double wanted = meanDifference(frame, numberedFrame(target, size));
        QVERIFY2(wanted < 6.0, qPrintable(QString::number(wanted)));
        // Closer to that frame than to its neighbours: not one off.
        QVERIFY(wanted < meanDifference(frame, numberedFrame(target - 1, size)));
        QVERIFY(wanted < meanDifference(frame, numberedFrame(target + 1, size)));
    }

    // Frames of another size or depth are skipped, as cv::VideoWriter skips them.
    void foreignFramesAreSkipped()
    {
        const QString path = dir.filePath(QStringLiteral("skipped.mp4"));
        const cv::Size size(160, 120);
        FragmentedMp4Writer writer;
        QVERIFY(writer.open(path.toStdString(), 25.0, size));
        writer.writeFrame(numberedFrame(0, size));
        writer.writeFrame(numberedFrame(1, cv::Size(320, 240)));
        writer.writeFrame(cv::Mat(size, CV_16UC3, cv::Scalar::all(1000)));
        writer.writeFrame(cv::Mat());
        cv::Mat grey;
        cv::cvtColor(numberedFrame(2, size), grey, cv::COLOR_BGR2GRAY);
        writer.writeFrame(grey);
        QCOMPARE(writer.framesWritten(), 2);
        writer.close();
        QCOMPARE(readAll(path), 2);
    }

    void refusedFile_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("width");
        QTest::addColumn<double>("fps");
        QTest::newRow("folder missing") << "no/such/folder/out.mp4" << 160 << 25.0;
        QTest::newRow("1 x 1 frames") << "tiny.mp4" << 1 << 25.0;
        QTest::newRow("no frame rate") << "norate.mp4" << 160 << 0.0;
    }

    void refusedFile()
    {
        QFETCH(QString, name);
        QFETCH(int, width);
        QFETCH(double, fps);
        FragmentedMp4Writer writer;
        QVERIFY(!writer.open(dir.filePath(name).toStdString(), fps, cv::Size(width, width)));
        QVERIFY(!writer.isOpened());
        QVERIFY(!writer.writeFrame(numberedFrame(0, cv::Size(width, width))));
        writer.close();
    }

    // Through the recording writer, as the window rolls a recording over: both files
    // are ours (fragmented), play and hold their frames; the upper-case extension and
    // the avc1 code count too.
    void rollOverPairBothPlay()
    {
        const QString first = dir.filePath(QStringLiteral("2026-01-01_10-00-00.MP4"));
        const QString second = dir.filePath(QStringLiteral("2026-01-01_10-00-01.mp4"));
        const cv::Size size(320, 240);
        ThreadedVideoWriter writer;
        QVERIFY(writer.open(first.toStdString(), cv::VideoWriter::fourcc('H', '2', '6', '4'), 25.0, size, true));
        for (int i = 0; i < 100; ++i)
            writer.write(numberedFrame(i, size));
        QVERIFY(writer.open(second.toStdString(), cv::VideoWriter::fourcc('a', 'v', 'c', '1'), 25.0, size, true));
        for (int i = 100; i < 137; ++i)
            writer.write(numberedFrame(i, size));
        writer.release();
        for (const auto &[path, frames] : {std::pair{first, 100}, std::pair{second, 37}}) {
            QVERIFY2(topLevelBoxes(path).contains(QStringLiteral("moof")), qPrintable(path));
            cv::VideoCapture capture(path.toStdString(), cv::CAP_FFMPEG);
            QCOMPARE(int(capture.get(cv::CAP_PROP_FRAME_COUNT)), frames);
            QCOMPARE(readAll(path), frames);
        }
        cv::VideoCapture capture(second.toStdString(), cv::CAP_FFMPEG);
        cv::Mat frame;
        QVERIFY(capture.read(frame));
        QVERIFY(meanDifference(frame, numberedFrame(100, size)) < 6.0);
    }

    // A source that stops (paused, or a camera that hangs) leaves no frame in memory:
    // the recording writer puts the open fragment on disk without waiting for the next.
    void idleWriterWritesOutItsFragment()
    {
        const QString path = dir.filePath(QStringLiteral("idle.mp4"));
        const QString copy = dir.filePath(QStringLiteral("idle-copy.mp4"));
        const cv::Size size(160, 120);
        ThreadedVideoWriter writer;
        QVERIFY(writer.open(path.toStdString(), cv::VideoWriter::fourcc('H', '2', '6', '4'), 25.0, size, true));
        for (int i = 0; i < 10; ++i)
            writer.write(numberedFrame(i, size)); // less than a keyframe interval
        const auto framesOnDisk = [&] {
            QFile::remove(copy);
            QFile::copy(path, copy); // what a reader would find after a kill now
            return readAll(copy);
        };
        QTRY_COMPARE_WITH_TIMEOUT(framesOnDisk(), 10, 5000);
        writer.release();
        QCOMPARE(readAll(path), 10);
    }
};

QTEST_GUILESS_MAIN(TestFragmentedMp4Writer)
#include "tst_fragmentedmp4writer.moc"
