// Our own FFmpeg reader for network streams: fresh frames from live RTSP streams,
// time-outs for servers that refuse, never answer or hang, and an MJPG AVI over HTTP.
#include "clockstamp.h"
#include "sourcesupport.h"
#include "testenv.h"
#include "testserverprocess.h"
#include "video/ffmpegstreamreader.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QSet>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QtTest>

#include <opencv2/videoio.hpp>

#include <algorithm>

#include <unistd.h>

using velmora::test::readClockStamp;

namespace {

constexpr int kOpenTimeoutMs = 3000;
constexpr int kReadTimeoutMs = 2000;
// Added to a time-out before a test fails, for scheduling and for work around the wait itself.
constexpr int kSlackMs = 1000;
constexpr int kReadSeconds = 3;
constexpr qint64 kCatchUpMs = 1000; // frames buffered while opening come first
// Much tighter than a decoder that holds frames back could meet: at 15 fps, five frames already
// take 333 ms.
constexpr qint64 kMaxFrameAgeMs = 300;

const QStringList kVp8Args{QStringLiteral("--stamp")};
const QStringList kH264Args{QStringLiteral("--stamp"), QStringLiteral("--codec"), QStringLiteral("h264"),
                            QStringLiteral("--width"), QStringLiteral("640"),     QStringLiteral("--height"),
                            QStringLiteral("480"),     QStringLiteral("--fps"),   QStringLiteral("30")};

// What one run of measureAges found. The three functions take agesMs as sorted in ascending order,
// which measureAges sees to before returning, and give -1 when no age was recorded.
struct Ages
{
    QList<qint64> agesMs; // of the frames read after the catch-up
    int frames = 0;
    QString failure; // why reading stopped early, empty when it did not

    qint64 median() const { return agesMs.isEmpty() ? -1 : agesMs.at(agesMs.size() / 2); }
    qint64 max() const { return agesMs.isEmpty() ? -1 : agesMs.last(); }
    // Lets the oldest few frames go: of 30 ages it takes index 28, so one may be later; of 60 it
    // takes index 57, so two may. With ten or fewer it is the maximum itself.
    qint64 p95() const { return agesMs.isEmpty() ? -1 : agesMs.at(int(agesMs.size() * 95 / 100)); }
};

// Reads as fast as frames come for kReadSeconds and records how old each one is.
// UDP sockets this process holds; RTP over UDP opens two for each stream.
int udpSocketCount()
{
    // The tables in /proc/net list sockets of other processes too, so their inodes are gathered
    // first and then matched against this process's own descriptors.
    QSet<QByteArray> udpInodes;
    for (const char *table : {"/proc/net/udp", "/proc/net/udp6"}) {
        QFile file(QString::fromLatin1(table));
        // A table may be missing, for example without IPv6; the other one still counts.
        if (!file.open(QIODevice::ReadOnly))
            continue;
        file.readLine(); // the header
        while (!file.atEnd()) {
            const QList<QByteArray> fields = file.readLine().simplified().split(' ');
            // The inode is the tenth field. The string is built the way a socket's descriptor link
            // reads, such as socket:[12345], so the two can be compared directly.
            if (fields.size() > 9)
                udpInodes.insert("socket:[" + fields.at(9) + ']');
        }
    }
    int count = 0;
    // These links point to no real path, and QDir lists such entries only with the System filter.
    const QStringList fds = QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::System | QDir::NoDotAndDotDot);
    for (const QString &fd : fds) {
        // readlink adds no terminating zero, hence the zeroed buffer and the one byte kept back. A
        // descriptor closed since the listing makes readlink fail and is passed over.
        char target[64] = {};
        const QByteArray path = QByteArrayLiteral("/proc/self/fd/") + fd.toLatin1();
        if (::readlink(path.constData(), target, sizeof(target) - 1) > 0 && udpInodes.contains(QByteArray(target)))
            ++count;
    }
    return count;
}

// Takes any callable that fills a cv::Mat and returns false at the end, so that our reader and
// OpenCV's are measured alike. Trouble comes back as text in failure, as QVERIFY cannot be used in
// a function that returns a value; the caller decides whether it matters.
template <typename Read>
Ages measureAges(Read read, int width, int height)
{
    Ages result;
    QElapsedTimer reading;
    reading.start();
    qint64 previousMs = -1;
    cv::Mat frame;
    // Looked at between reads only: a read that blocks is ended by its own time-out, not by this
    // limit.
    while (reading.elapsed() < kReadSeconds * 1000) {
        if (!read(frame)) {
            result.failure = QStringLiteral("read %1 failed").arg(result.frames);
            break;
        }
        // Taken before the checks and the decoding of the stamp, so neither adds to the age.
        const qint64 nowMs = QDateTime::currentMSecsSinceEpoch();
        if (frame.type() != CV_8UC3 || frame.cols != width || frame.rows != height) {
            result.failure = QStringLiteral("frame %1 is %2x%3 of type %4")
                                 .arg(result.frames)
                                 .arg(frame.cols)
                                 .arg(frame.rows)
                                 .arg(frame.type());
            break;
        }
        const qint64 stampMs = readClockStamp(frame);
        // One comparison covers three cases: no stamp (-1, which even the first frame's previousMs
        // of -1 catches), a repeated frame and one out of order.
        if (stampMs <= previousMs) {
            result.failure = QStringLiteral("frame %1 has no stamp or goes back in time").arg(result.frames);
            break;
        }
        previousMs = stampMs;
        ++result.frames;
        if (reading.elapsed() >= kCatchUpMs)
            result.agesMs.append(nowMs - stampMs);
    }
    // Sorted also after an early stop, so the ages gathered until then can still be reported.
    std::sort(result.agesMs.begin(), result.agesMs.end());
    return result;
}

} // namespace

class TestFfmpegStreamReader : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { velmora::test::resetTestHome(); }

    void transportIsTakenFromTheQuery_data();
    void transportIsTakenFromTheQuery();
    void liveFramesAreFresh_data();
    void liveFramesAreFresh();
    void frozenServerEndsTheRead();
    void openGivesUpInTime_data();
    void openGivesUpInTime();
    void httpMjpegAviPlays();
};

void TestFfmpegStreamReader::transportIsTakenFromTheQuery_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("left");
    QTest::addColumn<QString>("transport");

    QTest::newRow("rtsp url with the transport alone") << "rtsp://127.0.0.1:8554/test?rtsp_transport=tcp"
                                                       << "rtsp://127.0.0.1:8554/test"
                                                       << "tcp";
    QTest::newRow("transport after another item") << "rtsp://cam/live?channel=1&rtsp_transport=udp"
                                                  << "rtsp://cam/live?channel=1"
                                                  << "udp";
    QTest::newRow("transport before another item") << "rtsp://cam/live?rtsp_transport=tcp&channel=1"
                                                   << "rtsp://cam/live?channel=1"
                                                   << "tcp";
    // With no transport given the result is empty and the URL must stay as it was.
    QTest::newRow("query without transport") << "rtsp://cam/live?channel=1"
                                             << "rtsp://cam/live?channel=1"
                                             << "";
    QTest::newRow("no query") << "http://127.0.0.1/video.avi"
                              << "http://127.0.0.1/video.avi"
                              << "";
}

// takeRtspTransport changes its argument: it returns the transport and cuts that item out of the
// URL, leaving the other items and no dangling ? or &. The remaining URL can therefore be compared
// only after the call.
void TestFfmpegStreamReader::transportIsTakenFromTheQuery()
{
    QFETCH(QString, url);
    QFETCH(QString, left);
    QFETCH(QString, transport);

    std::string location = url.toStdString();
    QCOMPARE(QString::fromStdString(FfmpegStreamReader::takeRtspTransport(location)), transport);
    QCOMPARE(QString::fromStdString(location), left);
}

void TestFfmpegStreamReader::liveFramesAreFresh_data()
{
    QTest::addColumn<QStringList>("serverArgs");
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::addColumn<double>("fps");

    QTest::newRow("vp8 320x240 at 15 fps over tcp") << kVp8Args << 320 << 240 << 15.0;
    QTest::newRow("h264 640x480 at 30 fps over tcp") << kH264Args << 640 << 480 << 30.0;
}

void TestFfmpegStreamReader::liveFramesAreFresh()
{
    QFETCH(QStringList, serverArgs);
    QFETCH(int, width);
    QFETCH(int, height);
    QFETCH(double, fps);

    TestServerProcess server;
    QVERIFY2(server.startRtsp(0, QStringLiteral("/test"), serverArgs), qPrintable(server.errorOutput()));
    // The transport goes into the query, where the reader is expected to find it and take it out.
    const std::string url = (server.rtspUrl() + QStringLiteral("?rtsp_transport=tcp")).toStdString();

    FfmpegStreamReader reader;
    QVERIFY(reader.open(url, kOpenTimeoutMs, kReadTimeoutMs));
    QVERIFY(reader.isOpened());
    // Has to be checked while the stream is open. The server's own sockets do not count, since it
    // is another process.
    QCOMPARE(udpSocketCount(), 0); // the query asked for RTP inside the RTSP connection
    QCOMPARE(reader.api(), int(cv::CAP_FFMPEG));
    QCOMPARE(reader.frameWidth(), width);
    QCOMPARE(reader.frameHeight(), height);
    // Half a frame per second of play, as the rate comes from the stream and need not be a round
    // number.
    QVERIFY2(qAbs(reader.fps() - fps) < 0.5, qPrintable(QString::number(reader.fps())));

    const Ages ours = measureAges([&](cv::Mat &frame) { return reader.read(frame); }, width, height);
    QVERIFY2(ours.failure.isEmpty(), qPrintable(ours.failure));
    // Also makes first() below valid. The ages are sorted, so first() is the youngest frame, and a
    // negative one would mean a misread stamp.
    QVERIFY(ours.agesMs.size() >= 10);
    qInfo("ours: %d frames, age median %lld ms, max %lld ms, fps %.1f", ours.frames, ours.median(), ours.max(),
          reader.fps());
    // A busy machine may hold one frame back now and then; a decoder that holds frames
    // back holds every one (a second at 15 fps here).
    QVERIFY2(ours.agesMs.first() >= 0 && ours.p95() <= kMaxFrameAgeMs,
             qPrintable(QStringLiteral("95 percent of the frames up to %1 ms old").arg(ours.p95())));
    // Closed before OpenCV connects, so the second measurement does not share the machine with the
    // first.
    reader.release();
    QVERIFY(!reader.isOpened());

    // For comparison only: OpenCV's own capture decodes with frame threads.
    cv::VideoCapture capture(url, cv::CAP_FFMPEG);
    QVERIFY(capture.isOpened());
    // A failure while reading here is only printed. Nothing after the opening is asserted about
    // OpenCV's reader.
    const Ages opencv = measureAges([&](cv::Mat &frame) { return capture.read(frame); }, width, height);
    qInfo("OpenCV CAP_FFMPEG: %d frames, age median %lld ms, max %lld ms%s", opencv.frames, opencv.median(),
          opencv.max(), qPrintable(opencv.failure.isEmpty() ? QString() : QStringLiteral(", ") + opencv.failure));
}

// The server is paused, not ended, so the connection stays open and no error arrives; the reader's
// own read time-out has to end the wait.
void TestFfmpegStreamReader::frozenServerEndsTheRead()
{
    TestServerProcess server;
    QVERIFY2(server.startRtsp(0, QStringLiteral("/test"), kVp8Args), qPrintable(server.errorOutput()));
    FfmpegStreamReader reader;
    QVERIFY(reader.open((server.rtspUrl() + QStringLiteral("?rtsp_transport=tcp")).toStdString(), kOpenTimeoutMs,
                        kReadTimeoutMs));
    cv::Mat frame;
    // Shows that frames do flow before the freeze, so the later end cannot come from a stream that
    // never started.
    for (int i = 0; i < 10; ++i)
        QVERIFY(reader.read(frame));

    QVERIFY(server.pause());
    QElapsedTimer frozen;
    // The loop below also ends by the clock, after 2000 + 1000 ms, in case frames keep coming; the
    // check on elapsedMs then tells the two endings apart.
    frozen.start();
    // Frames already on their way when the server froze still come.
    while (reader.read(frame) && frozen.elapsed() < kReadTimeoutMs + kSlackMs) {
    }
    const qint64 elapsedMs = frozen.elapsed();
    qInfo("the read ended %lld ms after the server froze", elapsedMs);
    // Resumed before the time is checked, because a failing check returns at once and would leave
    // the server frozen.
    QVERIFY(server.resume());
    QVERIFY2(elapsedMs <= kReadTimeoutMs + kSlackMs,
             qPrintable(QStringLiteral("still reading after %1 ms").arg(elapsedMs)));
    // The server is sending again by now, yet the reader must not pick the stream up once it has
    // reported the end.
    QVERIFY(!reader.read(frame)); // a stream that went silent stays over
}

void TestFfmpegStreamReader::openGivesUpInTime_data()
{
    QTest::addColumn<QString>("server"); // "refused" or "silent"
    QTest::addColumn<QString>("scheme");

    QTest::newRow("rtsp, refused port") << "refused"
                                        << "rtsp";
    QTest::newRow("rtsp over tcp, silent server") << "silent"
                                                  << "rtsp";
    QTest::newRow("http, silent server") << "silent"
                                         << "http";
}

// Opening must fail within 3000 + 1000 ms whether the port refuses or the server accepts and says
// nothing. A refusal comes back at once; silence has to run into the open time-out.
void TestFfmpegStreamReader::openGivesUpInTime()
{
    QFETCH(QString, server);
    QFETCH(QString, scheme);

    // The kernel completes the connection; the server never reads or answers.
    QTcpServer silent;
    int port = 0;
    if (server == QLatin1String("silent")) {
        // Port 0 is the default, so the system picks a free one, read back on the next line.
        QVERIFY(silent.listen(QHostAddress::LocalHost));
        port = silent.serverPort();
    } else {
        // Nothing listens on this port, so the connection is refused.
        port = TestServerProcess::freeLoopbackPort();
    }
    QString url = QStringLiteral("%1://127.0.0.1:%2/test").arg(scheme).arg(port);
    // The query item means something to RTSP only; the http row goes without it.
    if (scheme == QLatin1String("rtsp"))
        url += QStringLiteral("?rtsp_transport=tcp");

    FfmpegStreamReader reader;
    QElapsedTimer opening;
    opening.start();
    QVERIFY(!reader.open(url.toStdString(), kOpenTimeoutMs, kReadTimeoutMs));
    const qint64 elapsedMs = opening.elapsed();
    qInfo("gave up after %lld ms", elapsedMs);
    QVERIFY2(elapsedMs <= kOpenTimeoutMs + kSlackMs, qPrintable(QStringLiteral("gave up after %1 ms").arg(elapsedMs)));
    QVERIFY(!reader.isOpened());
    cv::Mat frame;
    // After a failed open a read has to return false rather than wait or crash.
    QVERIFY(!reader.read(frame));
}

void TestFfmpegStreamReader::httpMjpegAviPlays()
{
    const QString avi = velmora::test::makeScratchDir(QStringLiteral("http")) + QStringLiteral("/video.avi");
    QVERIFY(sources::writeMjpegAvi(avi, 40, 160, 120));
    TestServerProcess http;
    QVERIFY2(http.startHttp(avi), qPrintable(http.errorOutput()));

    FfmpegStreamReader reader;
    QVERIFY(reader.open(http.httpUrl().toStdString(), kOpenTimeoutMs, kReadTimeoutMs));
    QCOMPARE(reader.frameWidth(), 160);
    QCOMPARE(reader.frameHeight(), 120);
    // Compared exactly, since the rate is stored in the file rather than measured.
    QCOMPARE(reader.fps(), 10.0);

    cv::Mat frame;
    int frames = 0;
    // Follows the address of the pixels from one read to the next. Given the same cv::Mat each
    // time, the reader has to fill its buffer again instead of allocating a new one for every
    // frame. The first frame has nothing to compare with.
    const uchar *buffer = nullptr;
    bool bufferKept = true;
    while (reader.read(frame)) {
        QCOMPARE(frame.type(), CV_8UC3);
        QCOMPARE(frame.cols, 160);
        QCOMPARE(frame.rows, 120);
        if (buffer && frame.data != buffer)
            bufferKept = false;
        buffer = frame.data;
        // The bar is white on the written blue-brown background (BGR 40, 90, 160).
        const cv::Vec3b background = frame.at<cv::Vec3b>(60, (frames * 7 + 80) % 160);
        // The column tested moves 7 pixels a frame and wraps at 160, to keep clear of the moving
        // bar: 80 for frame 0, 157 for frame 11, 4 for frame 12. The margin of 20 is for JPEG
        // losses. Blue and red differ by 120, so swapped channels would fail.
        QVERIFY2(qAbs(background[0] - 40) < 20 && qAbs(background[2] - 160) < 20,
                 qPrintable(QStringLiteral("frame %1").arg(frames)));
        ++frames;
    }
    // Exactly as many as were written, so neither the first nor the last frames are lost when the
    // file ends.
    QCOMPARE(frames, 40);
    QVERIFY(bufferKept);

    reader.release();
    QVERIFY(!reader.isOpened());
    // A released reader refuses to read, as one that never opened does.
    QVERIFY(!reader.read(frame));
}

// A QCoreApplication is enough: QTcpServer needs one, but no window is shown.
QTEST_GUILESS_MAIN(TestFfmpegStreamReader)
#include "tst_ffmpegstreamreader.moc"
