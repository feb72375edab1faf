/*
 * Writes numbered pictures into MJPG AVI files and reads them back with FFmpeg. indexedFrame puts
 * a number into a picture and the reading side decodes it again, so a lost, doubled or swapped
 * frame shows up as a wrong index. MjpegAviWriter is fed finished JPEG data and must be closed
 * before the file is read; ThreadedVideoWriter is fed images and must be released first. The tests
 * that write files share one temporary directory and use different names in it. Two table tests
 * need no file: they check the choice of rate fraction and of writer.
 */
#include <QtTest>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "framesupport.h"
#include "video/mjpegaviwriter.h"
#include "video/threadedvideowriter.h"

using framesupport::indexedFrame;
using framesupport::readClip;

namespace {
// The writer stores JPEG data as it is given, so the compression happens here. It is lossy at
// quality 85, which is why the tests compare decoded frame numbers and not pixels.
std::vector<unsigned char> jpegOf(const cv::Mat &frame)
{
    std::vector<unsigned char> bytes;
    cv::imencode(".jpg", frame, bytes, {cv::IMWRITE_JPEG_QUALITY, 85});
    return bytes;
}

int occurrences(const QByteArray &data, const QByteArray &what)
{
    int count = 0;
    // The search resumes one byte after the start of each hit, so overlapping matches count too:
    // "aa" is found twice in "aaa".
    for (int at = data.indexOf(what); at >= 0; at = data.indexOf(what, at + 1))
        ++count;
    return count;
}
} // namespace

// Our own MJPG ".avi" files, read back with FFmpeg as players read them: every frame in
// order, the rate, the size and the codec, in one part or in many.
class TestMjpegAviWriter : public QObject
{
    Q_OBJECT

private:
    // Lives as long as the test object, so files of earlier rows and tests are still there when
    // later ones run.
    QTemporaryDir dir;

private slots:
    void readsBackAsWritten_data()
    {
        QTest::addColumn<double>("fps");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<qint64>("partBytes");
        QTest::addColumn<int>("count");
        QTest::addColumn<bool>("manyParts");
        QTest::newRow("25 fps") << 25.0 << QSize(160, 120) << qint64(MjpegAviWriter::kDefaultPartBytes) << 40 << false;
        QTest::newRow("29.97 fps") << 29.97 << QSize(160, 120) << qint64(MjpegAviWriter::kDefaultPartBytes) << 12
                                   << false;
        // Neither 161 nor 121 is a multiple of the 8-pixel JPEG block, so the size read back must
        // be the real one and not one rounded up to whole blocks.
        QTest::newRow("odd size") << 30.0 << QSize(161, 121) << qint64(MjpegAviWriter::kDefaultPartBytes) << 9 << false;
        // Here count - 1 is 0, so the seek in the test goes to the first frame, which is also the
        // last.
        QTest::newRow("one frame") << 30.0 << QSize(64, 48) << qint64(MjpegAviWriter::kDefaultPartBytes) << 1 << false;
        // Parts of 64 KiB: the file goes on in AVIX parts, as past 1 GiB.
        QTest::newRow("many parts") << 30.0 << QSize(320, 240) << qint64(64 * 1024) << 120 << true;
    }

    void readsBackAsWritten()
    {
        QFETCH(double, fps);
        QFETCH(QSize, size);
        QFETCH(qint64, partBytes);
        QFETCH(int, count);
        QFETCH(bool, manyParts);
        const cv::Size frameSize(size.width(), size.height());
        // The row's tag becomes the file name, so tags have to stay unique and usable as file
        // names.
        const QString path = dir.filePath(QStringLiteral("%1.avi").arg(QTest::currentDataTag()));
        {
            MjpegAviWriter writer;
            QVERIFY(writer.open(path.toStdString(), fps, frameSize, partBytes));
            for (int i = 0; i < count; ++i)
                QVERIFY(writer.writeFrame(jpegOf(indexedFrame(i, frameSize))));
            // Asked before close(), while the writer still holds the count of this file.
            QCOMPARE(writer.framesWritten(), (long long)count);
            writer.close();
            QVERIFY(!writer.isOpened());
        }
        const framesupport::ClipInfo info = readClip(path);
        QCOMPARE(info.frames, count);
        QCOMPARE(info.size, frameSize);
        QCOMPARE(info.fourcc, QStringLiteral("MJPG"));
        // The rate is stored as a fraction and comes back as a floating-point number, so it is
        // compared with a tolerance and not for equality.
        QVERIFY2(std::abs(info.fps - fps) < 0.01, qPrintable(QString::number(info.fps)));
        for (int i = 0; i < count; ++i)
            QCOMPARE(info.indices.value(i), i);

        cv::VideoCapture capture(path.toStdString(), cv::CAP_FFMPEG);
        // Asked before this capture has read a frame, so it checks what FFmpeg concludes from the
        // opened file, apart from the frames counted by readClip.
        QCOMPARE(int(capture.get(cv::CAP_PROP_FRAME_COUNT)), count);
        // Seeking uses the indexes: the last frame is found where it was stored.
        QVERIFY(capture.set(cv::CAP_PROP_POS_FRAMES, count - 1));
        cv::Mat last;
        QVERIFY(capture.read(last));
        QCOMPARE(framesupport::decodeIndex(last), count - 1);

        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray data = file.readAll();
        // The first RIFF part of an AVI file has the type "AVI " and each further one "AVIX", so
        // the file has one part more than this count.
        const int extraParts = occurrences(data, "AVIX");
        // Only the row with 64 KiB parts may run over into a second part; the rows with the
        // default limit must stay in one.
        QCOMPARE(extraParts > 0, manyParts);
        QCOMPARE(occurrences(data, "ix00"), extraParts + 1); // one index per part
        QVERIFY(data.startsWith("RIFF"));
        // Bounds the sum of the parts, not each one: with 3 extra parts of 65536 bytes the file
        // may have at most 4 * 65536 = 262144 bytes.
        QVERIFY(qint64(data.size()) <= (extraParts + 1) * partBytes);
    }

    // The frame rate is rate / scale, as AVI headers store it: 2997 / 100 is 29.97 and 23976 /
    // 1000 is 23.976. A whole rate keeps a scale of 1.
    void frameRates_data()
    {
        QTest::addColumn<double>("fps");
        QTest::addColumn<uint>("rate");
        QTest::addColumn<uint>("scale");
        QTest::newRow("30") << 30.0 << 30u << 1u;
        QTest::newRow("29.97") << 29.97 << 2997u << 100u;
        QTest::newRow("23.976") << 23.976 << 23976u << 1000u;
        // 30000 / 1001 is about 29.97003 and must give the same pair as 29.97, so the expected
        // result is the rounded fraction and not 30000 over 1001.
        QTest::newRow("NTSC 30000/1001") << 30000.0 / 1001.0 << 2997u << 100u;
        // Without a usable rate, zero here and NaN in the next row, the result falls back to 30 /
        // 1.
        QTest::newRow("none") << 0.0 << 30u << 1u;
        QTest::newRow("not a number") << std::nan("") << 30u << 1u;
    }

    void frameRates()
    {
        QFETCH(double, fps);
        QFETCH(uint, rate);
        QFETCH(uint, scale);
        std::uint32_t gotRate = 0, gotScale = 0;
        MjpegAviWriter::frameRate(fps, &gotRate, &gotScale);
        QCOMPARE(uint(gotRate), rate);
        QCOMPARE(uint(gotScale), scale);
    }

    void refusedFile()
    {
        MjpegAviWriter writer;
        // The parent folder does not exist and open() is expected to fail, not to create it.
        // Writing must then return false, and close() must cope with a writer that never opened.
        QVERIFY(
            !writer.open(dir.filePath(QStringLiteral("no/such/folder/x.avi")).toStdString(), 30.0, cv::Size(64, 48)));
        QVERIFY(!writer.isOpened());
        QVERIFY(!writer.writeFrame(jpegOf(indexedFrame(0, cv::Size(64, 48)))));
        writer.close();
    }

    // Paths arrive as UTF-8, as OpenCV's writers take them.
    void folderWithAccents()
    {
        // Accented Latin letters and a CJK character together fit no single Latin code page, so
        // the path survives only if it is handled as Unicode all the way.
        const QString folder = dir.filePath(QStringLiteral("Aufnahmen \u00e9t\u00e9 \u65e5"));
        QVERIFY(QDir().mkpath(folder));
        const QString path = folder + QStringLiteral("/clip.avi");
        MjpegAviWriter writer;
        QVERIFY(writer.open(path.toUtf8().toStdString(), 25.0, cv::Size(64, 48)));
        for (int i = 0; i < 3; ++i)
            QVERIFY(writer.writeFrame(jpegOf(indexedFrame(i, cv::Size(64, 48)))));
        writer.close();
        QVERIFY(QFileInfo::exists(path));
        QCOMPARE(readClip(path).frames, 3);
    }

    void ownWriterOnlyForColourMjpgAvi_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("fourcc");
        QTest::addColumn<bool>("isColor");
        QTest::addColumn<bool>("own");
        QTest::newRow("avi") << "a/b.avi"
                             << "MJPG" << true << true;
        QTest::newRow("AVI") << "a/b.AVI"
                             << "MJPG" << true << true;
        QTest::newRow("grey") << "a/b.avi"
                              << "MJPG" << false << false;
        QTest::newRow("mkv") << "a/b.mkv"
                             << "MJPG" << true << false;
        QTest::newRow("H264 in avi") << "a/b.avi"
                                     << "H264" << true << false;
        // A path that is just "avi" has no dot and so no extension; a check of the last three
        // letters alone would wrongly accept it.
        QTest::newRow("bare name") << "avi"
                                   << "MJPG" << true << false;
    }

    void ownWriterOnlyForColourMjpgAvi()
    {
        QFETCH(QString, path);
        QFETCH(QString, fourcc);
        QFETCH(bool, isColor);
        QFETCH(bool, own);
        // The code below reads four characters, so names in the fourcc column need at least that
        // many.
        const QByteArray code = fourcc.toLatin1();
        QCOMPARE(ThreadedVideoWriter::writesOwnMjpeg(
                     path.toStdString(), cv::VideoWriter::fourcc(code[0], code[1], code[2], code[3]), isColor),
                 own);
    }

    // Through the threaded writer: frames compressed side by side are stored in order;
    // a frame of another size is skipped as cv::VideoWriter skips it; BGRA and grey
    // frames are stored in colour.
    void threadedWriterKeepsOrderAndSkipsStrangers()
    {
        const cv::Size size(320, 240);
        const QString path = dir.filePath(QStringLiteral("threaded.avi"));
        ThreadedVideoWriter writer;
        QVERIFY(writer.open(path.toStdString(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 30.0, size, true));
        int expected = 0;
        for (int i = 0; i < 90; ++i) {
            // The picture carries the number of frames accepted so far, not i. After the stranger
            // at i = 20 the two differ by one: i = 21 writes number 20, and the 90 rounds store 89
            // frames, numbered 0 to 88.
            cv::Mat frame = indexedFrame(expected, size);
            if (i == 20) {
                // Number 99 lies outside the expected 0 to 88, so this frame would be noticed if
                // it were stored after all.
                writer.write(indexedFrame(99, cv::Size(160, 120)));
                continue;
            }
            if (i == 30)
                cv::cvtColor(frame, frame, cv::COLOR_BGR2BGRA);
            if (i == 40)
                cv::cvtColor(frame, frame, cv::COLOR_BGR2GRAY);
            // The frame is made anew in each round and not touched after this call, so work still
            // going on in the writer never sees its pixels change.
            writer.writeShared(frame);
            ++expected;
        }
        // Must come before readClip, which needs the finished file with the frames still being
        // compressed included.
        writer.release();
        const framesupport::ClipInfo info = readClip(path);
        QCOMPARE(info.frames, expected);
        for (int i = 0; i < expected; ++i)
            QCOMPARE(info.indices.value(i), i);
    }
};

// Runs on a QCoreApplication, so this test needs no display.
QTEST_GUILESS_MAIN(TestMjpegAviWriter)
#include "tst_mjpegaviwriter.moc"
