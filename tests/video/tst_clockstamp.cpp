// The test tools for live sources: the RTSP test server's clock stamp read back
// through FFmpeg and GStreamer, through scaling, colour order and recorded files,
// and the lateness probe that shows a frozen event loop.
#include "clockstamp.h"
#include "latenessprobe.h"
#include "testenv.h"
#include "testserverprocess.h"
#include "testvideo.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QThread>
#include <QtTest>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <algorithm>

using velmora::test::LatenessProbe;
using velmora::test::readClockStamp;

namespace {

constexpr int kReadSeconds = 3;
constexpr qint64 kCatchUpMs = 1000; // frames buffered while opening are read first
// Generous, since the GStreamer rows hold frames for 100 ms on purpose and decoders may queue
// some. A stream whose delay keeps growing still fails.
constexpr qint64 kMaxFrameAgeMs = 1500;

// OpenCV takes this string in place of a file name when the API is CAP_GSTREAMER. The BGR caps fix
// the channel order that readClockStamp expects by default, and sync=false hands a frame out once
// it is decoded instead of at its presentation time, so waiting there adds nothing to its age.
QString gstreamerPipeline(const QString &url)
{
    return QStringLiteral("rtspsrc location=%1 latency=100 ! decodebin ! videoconvert ! "
                          "video/x-raw,format=BGR ! appsink drop=true sync=false")
        .arg(url);
}

// Spins without returning to the event loop, so no timer of the calling thread can fire meanwhile,
// while other threads go on running. QTest::qWait would not do here, as it keeps handling events.
void busyFor(int ms)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) {
    }
}

// Copying this struct copies only the cv::Mat header; both copies then share one pixel buffer.
struct StampedFrame
{
    cv::Mat frame;
    qint64 stampMs;
};

} // namespace

// Lets the enum be a test data column, for addColumn and QFETCH in liveStreamCarriesTheClock.
Q_DECLARE_METATYPE(cv::VideoCaptureAPIs)

class TestClockStamp : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void liveStreamCarriesTheClock_data();
    void liveStreamCarriesTheClock();
    void stampSurvivesScalingAndRecording_data();
    void stampSurvivesScalingAndRecording();
    void unstampedFrameGivesNoStamp_data();
    void unstampedFrameGivesNoStamp();
    void serverRefusesAnUnknownCodec();

    void probeSeesABlockedThread();
    void probeIsQuietWhileIdle();
    void probeOnAWorkerIgnoresTheGuiThread();

private:
    // Filled once by initTestCase and read by later tests. Clone a frame before changing its
    // pixels, or the following rows see the change.
    QList<StampedFrame> m_frames; // full-size frames from the live stream
};

// A failure here makes QtTest skip all the test functions, which is right for the ones that need
// m_frames.
void TestClockStamp::initTestCase()
{
    velmora::test::resetTestHome();
    TestServerProcess server;
    QVERIFY2(server.startRtsp(0, QStringLiteral("/test"), {QStringLiteral("--stamp")}),
             qPrintable(server.errorOutput()));
    cv::VideoCapture capture(server.rtspUrl().toStdString(), cv::CAP_FFMPEG);
    QVERIFY(capture.isOpened());
    cv::Mat frame;
    // Only every fourth frame is taken, to spread the stamps out. Of 40 reads these are i = 0, 4,
    // ... 36, exactly ten, so a single one of them without a stamp leaves m_frames short and fails
    // the count below.
    for (int i = 0; i < 40 && m_frames.size() < 10; ++i) {
        QVERIFY(capture.read(frame));
        const qint64 stamp = readClockStamp(frame);
        // The clone is needed because the next read may write into the same buffer.
        if (i % 4 == 0 && stamp >= 0)
            m_frames.append({frame.clone(), stamp});
    }
    QCOMPARE(m_frames.size(), 10);
}

void TestClockStamp::liveStreamCarriesTheClock_data()
{
    QTest::addColumn<cv::VideoCaptureAPIs>("api");
    QTest::addColumn<QStringList>("serverArgs");
    QTest::addColumn<int>("width");

    // Without a size or codec the server sends its default stream, which the rows below expect to
    // be VP8 and 320 wide.
    const QStringList vp8{QStringLiteral("--stamp")};
    const QStringList h264{QStringLiteral("--stamp"), QStringLiteral("--codec"), QStringLiteral("h264"),
                           QStringLiteral("--width"), QStringLiteral("640"),     QStringLiteral("--height"),
                           QStringLiteral("480"),     QStringLiteral("--fps"),   QStringLiteral("30")};
    QTest::newRow("ffmpeg over tcp, vp8 320x240") << cv::CAP_FFMPEG << vp8 << 320;
    QTest::newRow("gstreamer rtspsrc, vp8 320x240") << cv::CAP_GSTREAMER << vp8 << 320;
    QTest::newRow("ffmpeg over tcp, h264 640x480 at 30 fps") << cv::CAP_FFMPEG << h264 << 640;
    QTest::newRow("gstreamer rtspsrc, h264 640x480 at 30 fps") << cv::CAP_GSTREAMER << h264 << 640;
}

// Compares the stamp in each picture with this machine's clock. That works because the server is a
// process on the same machine, so both read the same clock and the difference is the frame's age.
void TestClockStamp::liveStreamCarriesTheClock()
{
    QFETCH(cv::VideoCaptureAPIs, api);
    QFETCH(QStringList, serverArgs);
    QFETCH(int, width);

    TestServerProcess server;
    QVERIFY2(server.startRtsp(0, QStringLiteral("/test"), serverArgs), qPrintable(server.errorOutput()));
    const QString url = server.rtspUrl();
    // FFmpeg gets the transport as a query item of the URL. GStreamer gets the plain URL inside a
    // pipeline and rtspsrc settles the transport itself.
    const std::string source = api == cv::CAP_FFMPEG ? (url + QStringLiteral("?rtsp_transport=tcp")).toStdString()
                                                     : gstreamerPipeline(url).toStdString();
    cv::VideoCapture capture(source, api);
    QVERIFY(capture.isOpened());

    QElapsedTimer reading;
    reading.start();
    qint64 previousMs = -1;
    QList<qint64> agesMs;
    int frames = 0;
    cv::Mat frame;
    while (reading.elapsed() < kReadSeconds * 1000) {
        QVERIFY(capture.read(frame));
        // Taken straight after the read, so the time spent decoding the stamp does not count as
        // age.
        const qint64 nowMs = QDateTime::currentMSecsSinceEpoch();
        QCOMPARE(frame.cols, width);
        const qint64 stampMs = readClockStamp(frame);
        QVERIFY2(stampMs >= 0, qPrintable(QStringLiteral("frame %1 has no stamp").arg(frames)));
        // Strictly greater, so a frame delivered twice fails as well as one out of order. The
        // start value of -1 lets the first valid stamp through.
        QVERIFY2(stampMs > previousMs, qPrintable(QStringLiteral("frame %1 goes back in time").arg(frames)));
        previousMs = stampMs;
        ++frames;
        // Frames of the first second are still checked for width, stamp and order; only their age
        // is left out.
        if (reading.elapsed() < kCatchUpMs)
            continue;
        const qint64 ageMs = nowMs - stampMs;
        // A negative age would mean a stamp from the future, that is, one misread.
        QVERIFY2(ageMs >= 0 && ageMs <= kMaxFrameAgeMs,
                 qPrintable(QStringLiteral("frame %1 is %2 ms old").arg(frames).arg(ageMs)));
        agesMs.append(ageMs);
    }
    // About two seconds remain after the catch-up, some 30 frames at 15 fps, so ten is a low bar.
    // It also makes the median and last() below valid.
    QVERIFY(agesMs.size() >= 10);
    // Sorted so that the middle element is the median and the last one the maximum. With an even
    // count this is the upper of the two middle ones: index 15 of 30.
    std::sort(agesMs.begin(), agesMs.end());
    qInfo("%d frames, age median %lld ms, max %lld ms", frames, agesMs.at(agesMs.size() / 2), agesMs.last());
}

void TestClockStamp::stampSurvivesScalingAndRecording_data()
{
    QTest::addColumn<QString>("recording"); // "" for the frames as received
    // One cell of the stamp is a sixteenth of the frame each way, 20 x 15 pixels at 320x240. At
    // one quarter that leaves 5 pixels by less than 4, the smallest cells tried here.
    QTest::addColumn<double>("scale");
    QTest::addColumn<bool>("rgb");

    QTest::newRow("as received") << QString() << 1.0 << false;
    QTest::newRow("one third, rgb") << QString() << 1.0 / 3 << true;
    QTest::newRow("three times, rgb") << QString() << 3.0 << true;
    QTest::newRow("one quarter") << QString() << 0.25 << false;
    QTest::newRow("four times") << QString() << 4.0 << false;
    QTest::newRow("mjpg avi read back") << QStringLiteral("MJPG") << 1.0 << false;
    QTest::newRow("mjpg avi read back, one third, rgb") << QStringLiteral("MJPG") << 1.0 / 3 << true;
    QTest::newRow("h264 mp4 read back, three times, rgb") << QStringLiteral("avc1") << 3.0 << true;
}

// Each row sends the frames from initTestCase through an optional recording, then scaling, then a
// channel swap, and expects the very same millisecond value back.
void TestClockStamp::stampSurvivesScalingAndRecording()
{
    QFETCH(QString, recording);
    QFETCH(double, scale);
    QFETCH(bool, rgb);

    QList<cv::Mat> frames;
    for (const StampedFrame &stamped : m_frames)
        frames.append(stamped.frame);
    if (!recording.isEmpty()) {
        // The container follows the codec: AVI for MJPG, MP4 for avc1.
        const QString path = velmora::test::makeScratchDir(QStringLiteral("clockstamp"))
                             + (recording == QLatin1String("MJPG") ? "/stamped.avi" : "/stamped.mp4");
        const QByteArray code = recording.toLatin1();
        QVERIFY(velmora::test::writeTestVideo(path, std::vector<cv::Mat>(frames.cbegin(), frames.cend()), 15,
                                              velmora::test::fourcc(code.constData())));
        cv::VideoCapture readBack(path.toStdString(), cv::CAP_FFMPEG);
        QVERIFY(readBack.isOpened());
        // From here on the frames read back stand in for the received ones, so the checks below
        // see what the lossy codec left of the stamp.
        frames.clear();
        cv::Mat frame;
        while (readBack.read(frame))
            frames.append(frame.clone());
        // Frames are matched to their stamps by index below, so one lost or doubled frame would
        // shift all the later comparisons.
        QCOMPARE(frames.size(), m_frames.size());
    }

    for (int i = 0; i < frames.size(); ++i) {
        // This copies the header only; the pixels may still be those of m_frames. Resizing to
        // another size allocates new ones, and each rgb row also scales, so the swap in place
        // works on those. A row with rgb at scale 1.0 would need a clone first.
        cv::Mat frame = frames.at(i);
        if (scale != 1.0)
            cv::resize(frame, frame, cv::Size(), scale, scale, cv::INTER_LINEAR);
        if (rgb)
            cv::cvtColor(frame, frame, cv::COLOR_BGR2RGB);
        // The second argument tells the reader that red comes first.
        QCOMPARE(readClockStamp(frame, rgb), m_frames.at(i).stampMs);
    }
}

void TestClockStamp::unstampedFrameGivesNoStamp_data()
{
    QTest::addColumn<QString>("media");
    QTest::addColumn<QString>("synthetic");

    QTest::newRow("vtest.avi frames") << QStringLiteral("vtest.avi") << QString();
    QTest::newRow("black frame") << QString() << QStringLiteral("black");
    QTest::newRow("white frame") << QString() << QStringLiteral("white");
    QTest::newRow("noise") << QString() << QStringLiteral("noise");
    QTest::newRow("stamp with one time bit flipped") << QString() << QStringLiteral("flipped bit");
    QTest::newRow("empty frame") << QString() << QStringLiteral("empty");
}

// Expects exactly -1 for pictures without a valid stamp, since callers tell a missing stamp by a
// negative value.
void TestClockStamp::unstampedFrameGivesNoStamp()
{
    QFETCH(QString, media);
    QFETCH(QString, synthetic);

    QList<cv::Mat> frames;
    if (!media.isEmpty()) {
        cv::VideoCapture capture(velmora::test::sharedMedia(media).toStdString(), cv::CAP_FFMPEG);
        QVERIFY(capture.isOpened());
        cv::Mat frame;
        // Stops at 100 frames or at the end of the file; the count below rules out a short read
        // passing unnoticed.
        for (int i = 0; i < 100 && capture.read(frame); ++i)
            frames.append(frame.clone());
        QCOMPARE(frames.size(), 100);
    } else if (synthetic == QLatin1String("black")) {
        frames.append(cv::Mat(240, 320, CV_8UC3, cv::Scalar::all(0)));
    } else if (synthetic == QLatin1String("white")) {
        frames.append(cv::Mat(240, 320, CV_8UC3, cv::Scalar::all(255)));
    } else if (synthetic == QLatin1String("noise")) {
        cv::Mat noise(240, 320, CV_8UC3);
        // The upper bound is exclusive, so bytes run from 0 to 255.
        cv::randu(noise, 0, 256);
        frames.append(noise);
    } else if (synthetic == QLatin1String("flipped bit")) {
        // Cloned because m_frames is shared between the tests.
        cv::Mat frame = m_frames.first().frame.clone();
        // Cell 16 of the time, in the third row: invert its middle.
        const int x = frame.cols / 16, y = 2 * frame.rows / 16;
        // At 320x240 this is the 20 x 15 rectangle at x = 20, y = 30. The cell is a view of the
        // frame, so inverting it in place changes the frame itself. One wrong bit must be enough
        // to reject the whole stamp.
        cv::Mat cell = frame(cv::Rect(x, y, frame.cols / 16, frame.rows / 16));
        cv::bitwise_not(cell, cell);
        frames.append(frame);
    } else {
        // A frame with no data must give -1 too, without its pixels being touched.
        frames.append(cv::Mat());
    }
    for (const cv::Mat &frame : frames)
        QCOMPARE(readClockStamp(frame), qint64(-1));
}

// Starting has to report failure, and no process may be left running behind it.
void TestClockStamp::serverRefusesAnUnknownCodec()
{
    TestServerProcess server;
    QVERIFY(!server.startRtsp(0, QStringLiteral("/test"), {QStringLiteral("--codec"), QStringLiteral("mpeg2")}));
    QVERIFY(!server.isRunning());
}

void TestClockStamp::probeSeesABlockedThread()
{
    LatenessProbe probe;
    probe.start();
    // Lets the probe tick normally first, so that the gap has a start that can be told from the
    // probe's own.
    QTest::qWait(200);
    busyFor(300);
    // The loop has to turn again before the late timeout can be delivered and the gap seen.
    QTest::qWait(100);
    probe.stop();
    // The thread is blocked for 300 ms; 280 leaves room for the timer's coarseness. In a gap,
    // first is when it began and second how long it lasted, both in milliseconds.
    QVERIFY2(probe.longestGapMs() >= 280, qPrintable(QString::number(probe.longestGapMs())));
    const auto gaps = probe.gapsOver(250);
    QCOMPARE(gaps.size(), 1);
    QVERIFY(gaps.first().second >= 280);
    QVERIFY(gaps.first().first >= 150); // it began after the first wait, not at start

    probe.reset();
    QCOMPARE(probe.longestGapMs(), qint64(0));
    // With a threshold of 0 any gap left over from before the reset would show.
    QVERIFY(probe.gapsOver(0).isEmpty());
}

void TestClockStamp::probeIsQuietWhileIdle()
{
    LatenessProbe probe;
    probe.start();
    QTest::qWait(1000);
    probe.stop();
    // Loose on purpose: a busy machine deschedules us now and then.
    QVERIFY2(probe.gapsOver(150).isEmpty(), qPrintable(QString::number(probe.longestGapMs())));
    // Without this a probe that never ticked would pass, having no gaps to report. Thirty in a
    // second allows an average of 33 ms between timeouts.
    QVERIFY(probe.timeoutCount() >= 30);
}

// Blocks the main thread while the probe lives on a worker; the probe must report its own thread's
// loop only.
void TestClockStamp::probeOnAWorkerIgnoresTheGuiThread()
{
    QThread worker;
    worker.start();
    auto *probe = new LatenessProbe;
    // Possible only because the probe has no parent. Its events are handled by the worker's loop
    // from now on.
    probe->moveToThread(&worker);
    probe->start();
    busyFor(300);
    const qint64 longestMs = probe->longestGapMs();
    probe->stop();
    const int timeouts = probe->timeoutCount();
    // A QObject with running parts has to be deleted in its own thread. The blocking call returns
    // after the deletion, so the worker may then quit; it needs the worker's loop still running,
    // or it would wait forever.
    QMetaObject::invokeMethod(
        probe, [probe] { delete probe; }, Qt::BlockingQueuedConnection);
    worker.quit();
    worker.wait();
    // Checked after the clean-up, because a failing QVERIFY returns at once and would destroy a
    // QThread that is still running. Ten timeouts show that the worker's loop went on during the
    // 300 ms.
    QVERIFY(timeouts >= 10);
    QVERIFY2(longestMs < 200, qPrintable(QString::number(longestMs)));
}

// Gives the tests a QCoreApplication, which the timers and qWait need, without a display.
QTEST_GUILESS_MAIN(TestClockStamp)
#include "tst_clockstamp.moc"
