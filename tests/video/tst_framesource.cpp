/*
 * Drives a FrameSource through its states without a window: idle, screen grab, video file,
 * recorded stream and RTSP camera. Most tests open a source, call acquire() in a loop as a frame
 * timer would, and compare the results, the picture, the status signals and the logged lines. A
 * network source answers later through liveOpenFinished, so waitForOpen() comes between opening
 * and the first tick. The RTSP tests share one server process, which they stop and restart on its
 * port to stage a lost camera. Log collects Qt's messages for the whole process, so init() empties
 * it before each test row and some tests empty it again just before the loss they examine.
 */
#include <QtTest>

#include <QDateTime>
#include <QElapsedTimer>
#include <QMutex>
#include <QSignalSpy>

#include <opencv2/imgproc.hpp>

#include "clockstamp.h"
#include "framesupport.h"
#include "testenv.h"
#include "testserverprocess.h"
#include "video/framesource.h"
#include "video/livecapture.h"

// QTest stores table columns through Qt's meta type system, so addColumn and QFETCH need both
// enums declared to it.
Q_DECLARE_METATYPE(SourceKind)
Q_DECLARE_METATYPE(FrameSource::Acquired::Result)

namespace {
using Result = FrameSource::Acquired::Result;

// The log tests compare this text character by character, including the space before the closing
// bracket. arg(1) turns the marker into "(attempt 1 )".
const QString kAttempt = QStringLiteral("🔄 Attempting to reconnect to IP camera... (attempt %1 )");
const QString kRetry = QStringLiteral("❌ Reconnection failed. Retrying in 2000 ms.");
const QString kGiveUp = QStringLiteral("❌ Max reconnection attempts reached. Giving up.");
const QString kReconnected = QStringLiteral("✅ Successfully reconnected to IP camera.");
// Only the fixed start of the message. What follows it in the log is a pipeline, which the tests
// do not compare.
const QString kGStreamerLine = QStringLiteral("Trying to open RTSP stream via GStreamer:\n");

// Every line of Qt's message log, with its type.
class Log
{
public:
    // Replaces the message handler of the whole process, so messages from reader threads are
    // collected as well as those of the test thread.
    static void install() { qInstallMessageHandler(&Log::handle); }
    static void clear()
    {
        QMutexLocker lock(&mutex());
        lines().clear();
    }
    // Returns a copy taken under the lock. Callers can then walk through it while another thread
    // appends a line.
    static QList<QPair<QtMsgType, QString>> all()
    {
        QMutexLocker lock(&mutex());
        return lines();
    }
    // Matches the start of a line, not text anywhere in it. kAttempt.arg(2) therefore finds the
    // second attempt, but a phrase from the middle of a message finds nothing.
    static bool contains(const QString &text)
    {
        for (const auto &line : all())
            if (line.second.startsWith(text))
                return true;
        return false;
    }
    // Stricter than contains(): the whole line and its message type must both match, so it also
    // pins whether something was logged as a warning or as critical.
    static int count(QtMsgType type, const QString &text)
    {
        int n = 0;
        for (const auto &line : all())
            n += line.first == type && line.second == text;
        return n;
    }

private:
    // Can run on whichever thread logs. The inner block releases the mutex before the write to
    // stderr, so slow output does not hold up other threads that log or read the list.
    static void handle(QtMsgType type, const QMessageLogContext &, const QString &text)
    {
        {
            QMutexLocker lock(&mutex());
            lines().append({type, text});
        }
        fprintf(stderr, "%s\n", qPrintable(text));
    }
    // A static inside the function is built on first use, and C++ makes that construction
    // thread-safe. The first message can thus come from any thread, without regard to the order in
    // which globals are initialised.
    static QMutex &mutex()
    {
        static QMutex m;
        return m;
    }
    static QList<QPair<QtMsgType, QString>> &lines()
    {
        static QList<QPair<QtMsgType, QString>> l;
        return l;
    }
};

// The reconnection lines in the order they were written; the GStreamer line is cut
// before its pipeline.
QStringList cycleLines()
{
    // Lines that start with none of these are left out, so unrelated messages cannot upset the
    // comparison of a cycle.
    static const QStringList prefixes = {QStringLiteral("🔄 Attempting"),
                                         QStringLiteral("Opening RTSP stream using OpenCV"),
                                         QStringLiteral("Failed. Try RTSP"),
                                         kGStreamerLine,
                                         QStringLiteral("❌ Reconnection failed"),
                                         QStringLiteral("❌ Max reconnection"),
                                         QStringLiteral("✅ Successfully reconnected")};
    QStringList result;
    for (const auto &line : Log::all()) {
        for (const QString &prefix : prefixes) {
            if (line.second.startsWith(prefix)) {
                // The GStreamer entry is replaced by its bare prefix, which equals what
                // failedAttemptLines() returns. The other lines are kept whole, so their attempt
                // numbers and delays are compared too.
                result << (prefix == kGStreamerLine ? prefix : line.second);
                break;
            }
        }
    }
    return result;
}

// What one attempt logs on `backend` when every try fails.
QStringList failedAttemptLines(const QString &backend)
{
    // CAP_DSHOW has a second try with CAP_MSMF, hence two lines. The suffix test below covers both
    // mfvideosrc and dshowvideosrc, and a back end such as CAP_FFMPEG is expected to add no line
    // of its own.
    if (backend == QLatin1String("CAP_DSHOW"))
        return {QStringLiteral("Opening RTSP stream using OpenCV CAP_DSHOW backend."),
                QStringLiteral("Failed. Try RTSP stream using OpenCV CAP_MSMF backend.")};
    if (backend.endsWith(QLatin1String("videosrc")))
        return {kGStreamerLine};
    return {};
}

// What an attempt whose first try opens the stream logs.
QStringList openingAttemptLines(const QString &backend)
{
    const QStringList lines = failedAttemptLines(backend);
    // first() must not be called on an empty list, so a back end without lines returns the empty
    // list itself. For CAP_DSHOW the fallback line is dropped, because the first try already
    // succeeds.
    return lines.isEmpty() ? lines : QStringList{lines.first()};
}

// The port has to stay the same, since the source reconnects to the URL it was opened with. A
// start that fails is repeated up to 20 times with 250 ms between, which adds at most five seconds
// of waiting to the time the starts take.
bool restartOnPort(TestServerProcess &server, int port, const QStringList &options = {})
{
    for (int i = 0; i < 20; ++i) {
        if (server.startRtsp(port, QStringLiteral("/test"), options))
            return true;
        QTest::qWait(250);
    }
    return false;
}

// Opens a camera or IP camera and waits for its answer.
bool waitForOpen(FrameSource &source, int timeoutMs = 15000)
{
    // The spy is created after the open call has returned, so it catches only an answer delivered
    // later. Call this straight after opening, without running the event loop in between, or the
    // signal may already have gone by.
    QSignalSpy answered(&source, &FrameSource::liveOpenFinished);
    if (!answered.wait(timeoutMs))
        return false;
    // The signal's first argument tells whether the open succeeded. A timeout and a failed open
    // both come back as false.
    return answered.first().at(0).toBool();
}

// One call of acquire() every `intervalMs`, as the frame timer would, until `done`
// holds after a call or `timeoutMs` passes.
bool tickUntil(FrameSource &source, cv::Mat &frame, const std::function<bool(const FrameSource::Acquired &)> &done,
               int timeoutMs, int intervalMs = 20)
{
    // The time is checked before each call, so one slow acquire() can overrun timeoutMs. The
    // condition is checked after each call, and `frame` then holds whatever that last tick left in
    // it.
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < timeoutMs) {
        if (done(source.acquire(frame, false)))
            return true;
        // qWait() runs the event loop between ticks, which timers and signals queued from other
        // threads need. A plain sleep would hold them back.
        QTest::qWait(intervalMs);
    }
    return false;
}

} // namespace

// The open source without a window: each kind of source, the frame a tick takes from
// it, and a lost IP camera's reconnection.
class TestFrameSource : public QObject
{
    Q_OBJECT

private:
    QString clips;
    TestServerProcess server;

private slots:
    void initTestCase()
    {
        velmora::test::resetTestHome();
        Log::install();
        clips = velmora::test::makeScratchDir(QStringLiteral("framesource"));
        // Ten frames at 20 fps, each carrying its index in the picture. decodeIndex() reads that
        // back, which is how the tests notice a skipped, repeated or reordered frame.
        QVERIFY(framesupport::writeIndexedClip(clips + "/twenty_fps.avi", 10, cv::Size(160, 120), 20.0));
    }

    void init() { Log::clear(); }

    void cleanup()
    {
        // Runs after each row, also after a failed one, when the test's local FrameSource has
        // already been destroyed. Waiting for the reader threads keeps one from running on into
        // the next row and logging there.
        server.stop();
        QVERIFY(LiveCapture::waitForReaders(10000));
    }

    void kindNames_data()
    {
        QTest::addColumn<SourceKind>("kind");
        QTest::addColumn<QString>("name");
        QTest::newRow("nothing open") << SourceKind::None << "none";
        QTest::newRow("video file") << SourceKind::File << "file";
        QTest::newRow("screen") << SourceKind::Screen << "screen";
        QTest::newRow("camera or IP camera") << SourceKind::Camera << "camera";
    }

    void kindNames()
    {
        QFETCH(SourceKind, kind);
        QFETCH(QString, name);
        QCOMPARE(sourceKindName(kind), name);
        // Starts with the opposite of the expected value, so the check below also proves that the
        // function writes it. unknownKindNames() does the same the other way round.
        bool ok = false;
        QCOMPARE(sourceKindFromName(name, &ok), kind);
        QVERIFY(ok);
    }

    void unknownKindNames_data()
    {
        // The lookup is exact: neither case nor surrounding spaces are forgiven, and text shown to
        // the user is not accepted in place of the stored name.
        QTest::addColumn<QString>("name");
        QTest::newRow("empty") << "";
        QTest::newRow("capitalised") << "File";
        QTest::newRow("the box's entry") << "IP Camera";
        QTest::newRow("padded") << " camera";
    }

    void unknownKindNames()
    {
        QFETCH(QString, name);
        bool ok = true;
        QCOMPARE(sourceKindFromName(name, &ok), SourceKind::None);
        QVERIFY(!ok);
    }

    // Nothing open, and the screen through the function it is given.
    void screenAndIdle_data()
    {
        QTest::addColumn<bool>("open");
        QTest::addColumn<bool>("hasScreen");
        QTest::addColumn<int>("grabType"); // -1: the grab fails
        QTest::addColumn<FrameSource::Acquired::Result>("result");
        // A screen is available in this row, yet no grab may happen because the source was never
        // opened.
        QTest::newRow("nothing open") << false << true << int(CV_8UC3) << Result::Idle;
        QTest::newRow("no screen") << true << false << int(CV_8UC3) << Result::NoScreen;
        QTest::newRow("grab fails") << true << true << -1 << Result::NoFrame;
        QTest::newRow("BGR grab") << true << true << int(CV_8UC3) << Result::Frame;
        QTest::newRow("grey grab, made BGR") << true << true << int(CV_8UC1) << Result::Frame;
        QTest::newRow("BGRA grab, made BGR") << true << true << int(CV_8UC4) << Result::Frame;
    }

    void screenAndIdle()
    {
        QFETCH(bool, open);
        QFETCH(bool, hasScreen);
        QFETCH(int, grabType);
        QFETCH(FrameSource::Acquired::Result, result);
        FrameSource source;
        int grabs = 0;
        // The first function takes the picture and returns false when it fails; the second tells
        // whether there is a screen at all. Both capture locals by reference, so those must stay
        // alive while the source can call them.
        source.setScreenGrab(
            [&](cv::Mat &frame) {
                ++grabs;
                if (grabType < 0)
                    return false;
                frame = cv::Mat(48, 64, grabType, cv::Scalar::all(200));
                return true;
            },
            [&] { return hasScreen; });
        if (open)
            source.openScreen();
        QCOMPARE(source.kind(), open ? SourceKind::Screen : SourceKind::None);

        // The 10 by 10 size differs from the 64 by 48 of the grab, so an untouched frame cannot
        // pass for a new one.
        cv::Mat frame(10, 10, CV_8UC3, cv::Scalar(1, 2, 3));
        // Copying a cv::Mat shares its pixels. `before` keeps that buffer alive, so an equal data
        // pointer later means the frame still refers to the same buffer and not to a new one at a
        // reused address.
        const cv::Mat before = frame;
        const qint64 startMs = LiveCapture::steadyMs();
        const FrameSource::Acquired acquired = source.acquire(frame, false);
        QCOMPARE(acquired.result, result);
        // Only a failed grab counts as an outage in these rows. Having nothing open or no screen
        // does not.
        QCOMPARE(acquired.isOutage(), result == Result::NoFrame);
        QCOMPARE(grabs, (open && hasScreen) ? 1 : 0);
        if (result == Result::Frame) {
            QCOMPARE(frame.type(), CV_8UC3);
            QCOMPARE(frame.size(), cv::Size(64, 48));
            // The capture time is on the same clock as LiveCapture::steadyMs(), not the wall
            // clock, so the two can be compared directly.
            QVERIFY(acquired.captureMs >= startMs);
            QCOMPARE(source.captureMs(), acquired.captureMs);
        } else {
            // Nothing came: the picture on screen stays.
            QCOMPARE(frame.data, before.data);
        }
    }

    // What can be refused at once, without a thread.
    void refusedOpens_data()
    {
        QTest::addColumn<bool>("ipCamera");
        QTest::addColumn<QString>("target"); // the entry or the URL
        QTest::addColumn<QString>("backend");
        // Only IP camera rows use this value. openCamera() answers with a bool, so the camera rows
        // carry -1, which is never compared.
        QTest::addColumn<int>("refusal");
        QTest::newRow("camera on an unknown back end") << false << "Camera 0"
                                                       << "CAP_NOTHING" << -1;
        QTest::newRow("camera entry without an index") << false << "Webcam"
                                                       << "CAP_FFMPEG" << -1;
        QTest::newRow("HTTP URL on GStreamer") << true << "http://127.0.0.1:9/video.mjpg"
                                               << "mfvideosrc" << int(IpCameraOpener::Refusal::NeedsOpenCv);
        QTest::newRow("IP camera on an unknown back end")
            << true << "rtsp://127.0.0.1:9/test"
            << "CAP_NOTHING" << int(IpCameraOpener::Refusal::UnknownBackend);
        QTest::newRow("URL with a newline") << true << "rtsp://127.0.0.1:9/a\nb"
                                            << "CAP_FFMPEG" << int(IpCameraOpener::Refusal::UnsafeUrl);
    }

    void refusedOpens()
    {
        QFETCH(bool, ipCamera);
        QFETCH(QString, target);
        QFETCH(QString, backend);
        QFETCH(int, refusal);
        FrameSource source;
        // A source is already open when the refused call comes. The checks below thus also show
        // that a refusal leaves nothing open instead of returning to the screen.
        source.openScreen();
        QSignalSpy answered(&source, &FrameSource::liveOpenFinished);
        if (ipCamera) {
            QCOMPARE(int(source.openIpCamera(target, backend)), refusal);
            QVERIFY(Log::contains(QStringLiteral("❌ Failed to open camera stream from:")));
        } else {
            QVERIFY(!source.openCamera(target, backend));
        }
        QCOMPARE(source.kind(), SourceKind::None);
        QVERIFY(!source.isPending());
        QVERIFY(!source.isOpen());
        cv::Mat frame;
        QCOMPARE(source.acquire(frame, false).result, Result::Idle);
        // Gives the event loop time to deliver a stray answer. A refused open reports through its
        // return value and must not emit liveOpenFinished as well.
        QTest::qWait(50);
        QCOMPARE(answered.count(), 0);
    }

    // A file gives its frames at its own rate (or one a tick), every one in order, and
    // then says "End of file" on every tick, keeping the last picture.
    void fileToItsEnd_data()
    {
        QTest::addColumn<bool>("everyTick");
        QTest::newRow("at its own rate") << false;
        QTest::newRow("one frame a tick") << true;
    }

    void fileToItsEnd()
    {
        QFETCH(bool, everyTick);
        FrameSource source;
        QSignalSpy status(&source, &FrameSource::statusChanged);
        QVERIFY(source.openFile(clips + "/twenty_fps.avi"));
        QCOMPARE(source.kind(), SourceKind::File);
        QVERIFY(source.isOpen());
        QVERIFY(!source.isLive());
        QCOMPARE(qRound(source.fps()), 20);
        QCOMPARE(source.frameSize(), cv::Size(160, 120));

        QVector<int> indices;
        QVector<qint64> atMs;
        int notDue = 0;
        cv::Mat frame;
        FrameSource::Acquired acquired;
        QElapsedTimer clock;
        clock.start();
        // The limit only keeps a stuck source from hanging the test. If it is reached, `acquired`
        // holds something other than EndOfFile and the comparison after the loop fails.
        while (clock.elapsed() < 10000) {
            acquired = source.acquire(frame, everyTick);
            if (acquired.isFrame()) {
                indices << framesupport::decodeIndex(frame);
                atMs << acquired.captureMs;
            } else if (acquired.result == Result::NotDue) {
                // Not due means that the file is simply ahead of its clock, so it does not count
                // as an outage. The end of the file does.
                QVERIFY(!acquired.isOutage());
                ++notDue;
            } else {
                break;
            }
            if (!everyTick)
                QTest::qWait(5);
        }
        QCOMPARE(acquired.result, Result::EndOfFile);
        QVERIFY(acquired.isOutage());
        QCOMPARE(indices, QVector<int>({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
        if (everyTick) {
            QCOMPARE(notDue, 0);
        } else {
            // Frame n is not due before n periods of 50 ms after the first (to the whole
            // millisecond the clock counts in).
            QVERIFY2(atMs.last() - atMs.first() >= 9 * 50 - 2, qPrintable(QString::number(atMs.last() - atMs.first())));
            // Polling about every 5 ms against a 50 ms frame period has to meet ticks that come
            // too early. Without any, the file would not be keeping its own rate.
            QVERIFY(notDue > 0);
        }
        // One status signal for the one tick that has met the end so far. The tick below raises
        // the count to 2, so the message is sent again at each of them.
        QCOMPARE(status.count(), 1);
        QCOMPARE(status.first().at(0).toString(), QStringLiteral("End of file"));
        // Every later tick ends the same way; the last picture stays.
        const FrameSource::Acquired again = source.acquire(frame, true);
        QCOMPARE(again.result, Result::EndOfFile);
        QCOMPARE(status.count(), 2);
        QCOMPARE(framesupport::decodeIndex(frame), 9);
        QVERIFY(source.isOpen());
    }

    // A file given as the IP camera is a recorded stream: read on the reader's thread,
    // yet every frame in order, and its end is the end of the video, not a lost camera.
    void recordedStreamEveryFrame_data()
    {
        QTest::addColumn<bool>("everyTick");
        QTest::newRow("at its own rate") << false;
        QTest::newRow("one frame a tick") << true;
    }

    void recordedStreamEveryFrame()
    {
        QFETCH(bool, everyTick);
        FrameSource source;
        QSignalSpy status(&source, &FrameSource::statusChanged);
        QSignalSpy reconnected(&source, &FrameSource::reconnected);
        QCOMPARE(int(source.openIpCamera(clips + "/twenty_fps.avi", QStringLiteral("CAP_FFMPEG"))),
                 int(IpCameraOpener::Refusal::None));
        // Accepting the URL only starts the open. The source stays pending until the answer
        // arrives.
        QVERIFY(source.isPending());
        QVERIFY(waitForOpen(source));
        QCOMPARE(source.kind(), SourceKind::Camera);
        QVERIFY(source.isIpCamera());
        // The kind is Camera, yet the source is not live. That difference is what gives it each
        // frame in order instead of only the newest.
        QVERIFY(!source.isLive());
        QVERIFY(source.liveCapture().isRecorded());

        QVector<int> indices;
        QVector<qint64> atMs;
        cv::Mat frame;
        FrameSource::Acquired acquired;
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 10000) {
            acquired = source.acquire(frame, everyTick);
            if (acquired.isFrame()) {
                indices << framesupport::decodeIndex(frame);
                // When the tick took it: the reader reads a few frames ahead.
                atMs << LiveCapture::steadyMs();
            } else if (acquired.result == Result::EndOfFile) {
                break;
            } else {
                // A tick without a picture reports NoFrame here, where a file opened with
                // openFile() reports NotDue.
                QCOMPARE(acquired.result, Result::NoFrame);
            }
            // Waits in both modes, unlike the plain file test, because the frames come from the
            // reader's thread and need time to arrive.
            QTest::qWait(5);
        }
        QCOMPARE(acquired.result, Result::EndOfFile);
        QCOMPARE(indices, QVector<int>({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
        // At its own 20 fps; the clock counts whole milliseconds, so a frame may come one early.
        if (!everyTick)
            QVERIFY2(atMs.last() - atMs.first() >= 9 * 50 - 2, qPrintable(QString::number(atMs.last() - atMs.first())));
        QVERIFY(status.count() >= 1);
        QCOMPARE(status.last().at(0).toString(), QStringLiteral("End of file"));

        // Past the reader's stall time: an end taken for a lost camera would reconnect now.
        QVERIFY(!tickUntil(
            source, frame, [](const FrameSource::Acquired &a) { return a.result != Result::EndOfFile; },
            LiveCapture::kStallMs + 500));
        // Staying at the end is not enough: no cycle may be running, none may have been logged,
        // and the last picture must still be there.
        QVERIFY(!source.ipCameraReconnecting());
        QCOMPARE(reconnected.count(), 0);
        QVERIFY(!Log::contains(QStringLiteral("🔄 Attempting")));
        QCOMPARE(framesupport::decodeIndex(frame), 9);
    }

    // A live stream is taken newest first: after ticks that took nothing, the next one
    // gets the present, not the oldest frame that came meanwhile, and no frame twice.
    void liveStreamNewestFirst_data()
    {
        QTest::addColumn<QString>("backend");
        QTest::newRow("FFmpeg") << "CAP_FFMPEG";
        QTest::newRow("GStreamer") << "mfvideosrc";
    }

    void liveStreamNewestFirst()
    {
        QFETCH(QString, backend);
        const int port = TestServerProcess::freeLoopbackPort();
        // With --stamp the server puts its clock into the picture, so a frame's age can be read
        // from its pixels, independently of the capture time the source reports.
        QVERIFY2(server.startRtsp(port, QStringLiteral("/test"),
                                  {QStringLiteral("--stamp"), QStringLiteral("--fps"), QStringLiteral("30")}),
                 qPrintable(server.errorOutput()));
        FrameSource source;
        QCOMPARE(int(source.openIpCamera(server.rtspUrl(), backend)), int(IpCameraOpener::Refusal::None));
        QVERIFY(waitForOpen(source));
        QVERIFY(source.isLive());
        QVERIFY(source.ipCameraApi() >= 0);

        cv::Mat frame;
        QVERIFY(tickUntil(
            source, frame, [](const FrameSource::Acquired &a) { return a.isFrame(); }, 10000));
        // A second of frames arrives untaken.
        constexpr qint64 kPauseMs = 1000;
        QTest::qWait(int(kPauseMs));
        const FrameSource::Acquired taken = source.acquire(frame, false);
        // Read right after the tick and before the stamp is decoded, so that decoding time does
        // not count towards the frame's age.
        const qint64 nowMs = QDateTime::currentMSecsSinceEpoch();
        QVERIFY(taken.isFrame());
        const qint64 stampMs = velmora::test::readClockStamp(frame);
        QVERIFY(stampMs > 0);
        // The oldest frame of that second would be a second old.
        QVERIFY2(nowMs - stampMs < kPauseMs / 2, qPrintable(QStringLiteral("%1 ms old").arg(nowMs - stampMs)));

        // Each frame once: the stamps of the frames taken only ever grow.
        qint64 lastStamp = stampMs;
        qint64 lastCaptureMs = taken.captureMs;
        int frames = 0;
        QElapsedTimer clock;
        clock.start();
        // Ends after 20 new frames or ten seconds. At 30 fps the frames are about 33 ms apart and
        // the ticks about 5 ms, so most ticks find nothing new.
        while (frames < 20 && clock.elapsed() < 10000) {
            const FrameSource::Acquired acquired = source.acquire(frame, false);
            if (acquired.isFrame()) {
                const qint64 stamp = velmora::test::readClockStamp(frame);
                QVERIFY2(stamp > lastStamp, qPrintable(QStringLiteral("%1 after %2").arg(stamp).arg(lastStamp)));
                // Capture times may be equal, unlike the stamps, which have to grow strictly. The
                // stamp is what proves that no frame is taken twice.
                QVERIFY(acquired.captureMs >= lastCaptureMs);
                lastStamp = stamp;
                lastCaptureMs = acquired.captureMs;
                ++frames;
            } else {
                QCOMPARE(acquired.result, Result::NoFrame);
            }
            QTest::qWait(5);
        }
        QCOMPARE(frames, 20);
    }

    // The server is killed: the ticks find the camera closed and start one cycle, whose
    // attempts are logged as the window always logged them, two seconds apart; the
    // camera back on its port is picked up by the next attempt, and frames flow again.
    // Left down, the cycle ends after six attempts.
    void lostIpCameraReconnects_data()
    {
        QTest::addColumn<QString>("backend");
        QTest::addColumn<bool>("comesBack");
        QTest::newRow("FFmpeg, comes back") << "CAP_FFMPEG" << true;
        QTest::newRow("DirectShow with its fallback, comes back") << "CAP_DSHOW" << true;
        QTest::newRow("GStreamer, comes back") << "dshowvideosrc" << true;
        QTest::newRow("DirectShow with its fallback, stays down") << "CAP_DSHOW" << false;
    }

    void lostIpCameraReconnects()
    {
        QFETCH(QString, backend);
        QFETCH(bool, comesBack);
        const int port = TestServerProcess::freeLoopbackPort();
        QVERIFY2(server.startRtsp(port), qPrintable(server.errorOutput()));
        FrameSource source;
        QSignalSpy status(&source, &FrameSource::statusChanged);
        QSignalSpy reconnected(&source, &FrameSource::reconnected);
        QCOMPARE(int(source.openIpCamera(server.rtspUrl(), backend)), int(IpCameraOpener::Refusal::None));
        QVERIFY(waitForOpen(source));
        cv::Mat frame;
        QVERIFY(tickUntil(
            source, frame, [](const FrameSource::Acquired &a) { return a.isFrame(); }, 10000));

        // Emptied before the server stops, so the lines and texts compared below belong to the
        // loss and not to the opening.
        Log::clear();
        status.clear();
        server.stop();
        QVERIFY(tickUntil(
            source, frame, [](const FrameSource::Acquired &a) { return a.result == Result::Reconnecting; }, 30000));
        QVERIFY(source.ipCameraReconnecting());
        QCOMPARE(status.first().at(0).toString(), QStringLiteral("Camera lost, reconnecting"));

        QElapsedTimer sinceRetry;
        if (comesBack) {
            // Back once the first attempt has failed: the second one finds it.
            QVERIFY(tickUntil(
                source, frame,
                [](const FrameSource::Acquired &a) {
                    return a.result == Result::Reconnecting && Log::contains(kRetry);
                },
                30000));
            // Started once a tick has seen the retry line, which can be slightly after the delay
            // began. The check below allows 100 ms for that.
            sinceRetry.start();
            QVERIFY(restartOnPort(server, port));
            QVERIFY(tickUntil(
                source, frame, [](const FrameSource::Acquired &a) { return a.isFrame(); }, 30000));
            QVERIFY2(sinceRetry.elapsed() >= FrameSource::kReconnectRetryMs - 100,
                     qPrintable(QString::number(sinceRetry.elapsed())));
            // For CAP_DSHOW this makes seven lines: attempt 1, the DSHOW try, the MSMF try, the
            // retry notice, attempt 2, the DSHOW try and the success. The second attempt has no
            // MSMF line because its first try opens the stream.
            const QStringList expected = QStringList{kAttempt.arg(1)} + failedAttemptLines(backend)
                                         + QStringList{kRetry, kAttempt.arg(2)} + openingAttemptLines(backend)
                                         + QStringList{kReconnected};
            QCOMPARE(cycleLines(), expected);
            QCOMPARE(reconnected.count(), 1);
            QCOMPARE(source.kind(), SourceKind::Camera);
            QVERIFY(!source.ipCameraReconnecting());
            QVERIFY(source.isOpen());
            QVERIFY(source.ipCameraApi() >= 0);
        } else {
            // Watches the log and not the result of the tick, and stops right after the tick that
            // finds the line, before another one can start a new cycle.
            QVERIFY(tickUntil(
                source, frame, [](const FrameSource::Acquired &) { return Log::contains(kGiveUp); }, 60000));
            QStringList expected;
            // Five attempts end with the retry line and the sixth with the final one. For
            // CAP_DSHOW that is four lines per attempt, 24 in all.
            for (int attempt = 1; attempt <= 6; ++attempt)
                expected << kAttempt.arg(attempt) << failedAttemptLines(backend) << (attempt < 6 ? kRetry : kGiveUp);
            QCOMPARE(cycleLines(), expected);
            QCOMPARE(Log::count(QtCriticalMsg, kGiveUp), 1);
            QCOMPARE(Log::count(QtWarningMsg, kRetry), 5);
            QCOMPARE(Log::count(QtWarningMsg, kAttempt.arg(6)), 1);
            QCOMPARE(reconnected.count(), 0);
            // Giving up does not change the kind. The source still counts as a camera, only one
            // that is not open.
            QCOMPARE(source.kind(), SourceKind::Camera);
            QVERIFY(!source.isOpen());
        }
        QStringList texts;
        for (const QList<QVariant> &args : status)
            texts << args.at(0).toString();
        if (!comesBack) {
            // indexOf() compares whole entries, so "Camera lost, reconnecting" and "Camera lost,
            // retrying in 2 s" are not mistaken for the final "Camera lost".
            const int lost = int(texts.indexOf(QStringLiteral("Camera lost")));
            // Must be above zero, not just found, because the next line reads the entry before it.
            QVERIFY2(lost > 0, qPrintable(texts.join('|')));
            QCOMPARE(texts.at(lost - 1), QStringLiteral("Reconnecting (attempt 6 of 6)"));
            // The source is left as it was, so the next tick begins a new cycle.
            QVERIFY(tickUntil(
                source, frame,
                [](const FrameSource::Acquired &) { return Log::count(QtWarningMsg, kAttempt.arg(1)) == 2; }, 10000));
            // Stops the second cycle, which would otherwise go on trying a server that is down.
            source.cancelPendingReconnect();
            QVERIFY(!source.ipCameraReconnecting());
        }
        QVERIFY2(texts.contains(QStringLiteral("Reconnecting (attempt 1 of 6)")), qPrintable(texts.join('|')));
        // Holds for both outcomes, since the first attempt fails in each of them.
        QCOMPARE(texts.contains(QStringLiteral("Camera lost, retrying in 2 s")), true);
    }

    // The camera that is lost is not the IP camera entry's: no cycle, the loss is said.
    void lostCameraOfAnotherEntry()
    {
        const int port = TestServerProcess::freeLoopbackPort();
        QVERIFY2(server.startRtsp(port), qPrintable(server.errorOutput()));
        FrameSource source;
        bool ipCameraEntry = true;
        // The check reads the local variable by reference. Changing it after the stream is open
        // still decides what happens at the loss, so the source cannot have settled the answer
        // when it opened.
        source.setIpCameraCheck([&] { return ipCameraEntry; });
        QSignalSpy status(&source, &FrameSource::statusChanged);
        QVERIFY(source.openIpCamera(server.rtspUrl(), QStringLiteral("CAP_FFMPEG")) == IpCameraOpener::Refusal::None);
        QVERIFY(waitForOpen(source));
        cv::Mat frame;
        QVERIFY(tickUntil(
            source, frame, [](const FrameSource::Acquired &a) { return a.isFrame(); }, 10000));
        ipCameraEntry = false;
        Log::clear();
        status.clear();
        server.stop();
        QVERIFY(tickUntil(
            source, frame,
            [](const FrameSource::Acquired &) {
                return Log::contains(QStringLiteral("❌ The camera stopped delivering frames."));
            },
            30000));
        // A further second of ticks has to give NoFrame each time: neither a reconnection nor a
        // fall back to Idle.
        QVERIFY(!tickUntil(
            source, frame, [](const FrameSource::Acquired &a) { return a.result != Result::NoFrame; }, 1000));
        QVERIFY(!source.ipCameraReconnecting());
        QVERIFY(!Log::contains(QStringLiteral("🔄 Attempting")));
        QCOMPARE(status.last().at(0).toString(), QStringLiteral("Camera lost"));
    }

    // Opening another source ends the cycle: the attempt that waits never runs.
    void openingAnotherSourceEndsTheCycle()
    {
        const int port = TestServerProcess::freeLoopbackPort();
        QVERIFY2(server.startRtsp(port), qPrintable(server.errorOutput()));
        FrameSource source;
        QVERIFY(source.openIpCamera(server.rtspUrl(), QStringLiteral("CAP_FFMPEG")) == IpCameraOpener::Refusal::None);
        QVERIFY(waitForOpen(source));
        cv::Mat frame;
        QVERIFY(tickUntil(
            source, frame, [](const FrameSource::Acquired &a) { return a.isFrame(); }, 10000));
        Log::clear();
        server.stop();
        // The retry line means that attempt 1 has failed and attempt 2 is waiting for its delay.
        // The file below has to be opened within that delay for the test to catch a waiting
        // attempt.
        QVERIFY(tickUntil(
            source, frame, [](const FrameSource::Acquired &) { return Log::contains(kRetry); }, 30000));
        QVERIFY(restartOnPort(server, port)); // an attempt now would succeed
        QVERIFY(source.openFile(clips + "/twenty_fps.avi"));
        QVERIFY(!source.ipCameraReconnecting());
        // Waits out the full retry delay and 600 ms more, so an attempt that was still scheduled
        // would have run and been logged by now.
        QTest::qWait(FrameSource::kReconnectRetryMs + 600);
        QVERIFY(!Log::contains(kAttempt.arg(2)));
        QVERIFY(!Log::contains(kReconnected));
        QCOMPARE(source.kind(), SourceKind::File);
        // The file still delivers after the old camera's delay has passed, so nothing left from
        // the cycle has closed or replaced it.
        QCOMPARE(source.acquire(frame, true).result, Result::Frame);
    }
};

// Creates a QCoreApplication without any GUI. That is enough for the event loop behind the timers,
// the queued signals and qWait().
QTEST_GUILESS_MAIN(TestFrameSource)
#include "tst_framesource.moc"
