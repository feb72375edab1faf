#include <QtTest>

#include <QElapsedTimer>
#include <QScopeGuard>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

#include <opencv2/videoio.hpp>

#include <algorithm>
#include <cmath>
#include <memory>

#include "clockstamp.h"
#include "reliabilitysupport.h"
#include "testenv.h"
#include "testserverprocess.h"
#include "video/cameradetectionworker.h"

using P = MainWindowProbe;
using namespace reliability;

namespace {
// Both texts are searched for in the captured log, so they must equal what the window logs, or the
// waits in the cycle time out.
const QString kAttempt = QStringLiteral("🔄 Attempting to reconnect to IP camera...");
const QString kReconnected = QStringLiteral("✅ Successfully reconnected to IP camera.");

bool restartOnPort(TestServerProcess &server, int port, const QStringList &options = {})
{
    for (int i = 0; i < 40; ++i) {
        if (server.startRtsp(port, QStringLiteral("/test"), options))
            return true;
        QTest::qWait(250);
    }
    return false;
}

// A recording read back: its rate, and per frame the server's clock stamp (-1 when the
// frame carries none) and its mean brightness.
struct ReadBack
{
    double fps = 0.0;
    QList<qint64> stamps;
    QList<double> brightness;
};

ReadBack readRecording(const QString &path)
{
    ReadBack back;
    cv::VideoCapture capture(path.toStdString(), cv::CAP_FFMPEG);
    if (!capture.isOpened())
        return back;
    back.fps = capture.get(cv::CAP_PROP_FPS);
    cv::Mat frame;
    while (capture.read(frame)) {
        back.stamps << velmora::test::readClockStamp(frame);
        back.brightness << cv::mean(frame)[0];
    }
    return back;
}

// Unset, unparsable, zero and negative values give the fallback, so there is at least one cycle
// and recoveries.last() has an element.
int envInt(const char *name, int fallback)
{
    bool ok = false;
    const int value = qEnvironmentVariableIntValue(name, &ok);
    return ok && value > 0 ? value : fallback;
}

// What a read-back file says about its timeline.
struct Timeline
{
    double fps = 0.0;
    double fileSeconds = 0.0;
    int fresh = 0;        // pictures newer than any before them
    int segments = 0;     // runs of them, each after an outage but the first
    int marked = 0;       // frames of a held picture (over 1.5 s) that are dimmed
    int unmarkedHeld = 0; // ... that are not
    // Each new picture's stamp against its place in the file, from the first one's.
    double earliest = 1e9;
    double latest = -1e9;
};

Timeline timelineOf(const ReadBack &back)
{
    Timeline t;
    t.fps = back.fps;
    if (back.fps <= 0.0)
        return t;
    t.fileSeconds = back.stamps.size() / back.fps;
    qint64 newest = -1;
    qint64 firstStamp = -1;
    int firstIndex = -1;
    double freshBrightness = 0.0;
    int heldSince = -1;
    bool inOutage = true;
    for (int i = 0; i < back.stamps.size(); ++i) {
        const qint64 stamp = back.stamps.at(i);
        if (stamp > newest) {
            newest = stamp;
            ++t.fresh;
            if (inOutage)
                ++t.segments;
            inOutage = false;
            freshBrightness = back.brightness.at(i);
            heldSince = i;
            if (firstStamp < 0) {
                firstStamp = stamp;
                firstIndex = i;
            }
            const double offset = (stamp - firstStamp) / 1000.0 - (i - firstIndex) / back.fps;
            t.earliest = std::min(t.earliest, offset);
            t.latest = std::max(t.latest, offset);
            continue;
        }
        // Held for more than a second and a half: an outage, which must say so.
        if (heldSince >= 0 && (i - heldSince) / back.fps > 1.5) {
            inOutage = true;
            if (back.brightness.at(i) < 0.6 * freshBrightness)
                ++t.marked;
            else
                ++t.unmarkedHeld;
        }
    }
    return t;
}
} // namespace

// IP cameras that die and come back, against the RTSP test server on 127.0.0.1.
class TestStreamFaults : public QObject
{
    Q_OBJECT

private:
    TestServerProcess server;
    int port = 0;

private slots:
    void initTestCase()
    {
        initTestApp();
        CameraDetectionWorker::setDefaultProbe([](const QString &, int) { return false; });
        writeSettings({{"Input/maxCamerasToCheck", 0},
                       {"Process/DelayMS", 30},
                       {"Save/VideoFormat", ".avi"},
                       {"Save/OutputFolder", velmora::test::makeScratchDir(QStringLiteral("recordings"))},
                       {"YOLO/detectionVideoFolder", velmora::test::makeScratchDir(QStringLiteral("clips"))}});
    }

    void init()
    {
        port = TestServerProcess::freeLoopbackPort();
        QVERIFY2(server.startRtsp(port), qPrintable(server.errorOutput()));
        LogCapture::clear();
    }

    void cleanup() { server.stop(); }

    // The server is killed and restarted again and again while a recording and a
    // detection clip run: every outage ends without user action, no tick blocks the
    // window for long, and the recording and the clip are each one playable file.
    // A recording (and a detection clip held open beside it) through outages keeps the
    // wall clock: the stamping server is killed (or frozen) and brought back three times;
    // read back, each file plays as long as it was open, every new picture sits at the
    // time the server stamped into it, and the stretches between are the last picture
    // marked "No signal" (dimmed).
    void recordingKeepsTheWallClockThroughOutages_data()
    {
        QTest::addColumn<bool>("freeze");
        QTest::addColumn<QString>("format");
        QTest::newRow("server killed, .avi") << false << QStringLiteral(".avi");
        QTest::newRow("server killed, .mp4") << false << QStringLiteral(".mp4");
        QTest::newRow("server frozen, .avi") << true << QStringLiteral(".avi");
    }

    void recordingKeepsTheWallClockThroughOutages()
    {
        QFETCH(bool, freeze);
        QFETCH(QString, format);
        const QString backend = QStringLiteral(VELMORA_STREAM_BACKEND);
        const QStringList stamping = {QStringLiteral("--stamp")};
        server.stop();
        QVERIFY(restartOnPort(server, port, stamping));
        writeSettings({{"Save/VideoFormat", format}});
        const auto restoreFormat = qScopeGuard([] { writeSettings({{"Save/VideoFormat", ".avi"}}); });
        BoxResponder responder;
        auto window = playIpCamera(backend, server.rtspUrl());
        MainWindow &w = *window;
        QVERIFY(P::isRunning(w));
        QTRY_VERIFY_WITH_TIMEOUT(!P::currentFrame(w).empty(), 10000);
        QTest::qWait(1000);

        QElapsedTimer wall;
        wall.start();
        const long long acquiredBefore = P::framesAcquired(w);
        w.toggleRecording();
        QVERIFY(P::isRecording(w));
        const QString recording = P::recordPath(w);
        const QString clip = P::holdClipOpen(w);
        QVERIFY(!clip.isEmpty());
        QTest::qWait(1500);
        const int outages = 3;
        for (int outage = 0; outage < outages; ++outage) {
            const int reconnectedBefore = LogCapture::count(kReconnected);
            if (freeze) {
                QVERIFY(server.pause());
                // Noticed by the reader's stall check, then the attempts find no answer.
                QTRY_VERIFY_WITH_TIMEOUT(P::ipCameraReconnecting(w), 20000);
                QTest::qWait(2000);
                QVERIFY(server.resume());
            } else {
                server.stop();
                QTRY_VERIFY_WITH_TIMEOUT(P::ipCameraReconnecting(w), 20000);
                QTest::qWait(3000);
                QVERIFY(restartOnPort(server, port, stamping));
            }
            QTRY_VERIFY_WITH_TIMEOUT(LogCapture::count(kReconnected) > reconnectedBefore, 40000);
            P::currentFrame(w).release();
            QTRY_VERIFY_WITH_TIMEOUT(!P::currentFrame(w).empty(), 10000);
            QTest::qWait(1500);
        }
        w.toggleRecording();
        const double wallSeconds = wall.elapsed() / 1000.0;
        QVERIFY(!P::isRecording(w));
        const long long acquired = P::framesAcquired(w) - acquiredBefore;
        w.stopCapture();
        QVERIFY(responder.boxes.isEmpty());

        for (const QString &path : {recording, clip}) {
            const Timeline t = timelineOf(readRecording(path));
            qInfo().noquote() << QStringLiteral("%1 %2 %3 through %4 outages: %5 s of file for %6 s of wall time at "
                                                "%7 fps; %8 new pictures (of %9 taken) in %10 runs, %11 marked \"No "
                                                "signal\"; pictures placed within %12 .. %13 s of their stamps")
                                     .arg(backend, path == clip ? QStringLiteral("clip") : QStringLiteral("recording"),
                                          format)
                                     .arg(outages)
                                     .arg(t.fileSeconds, 0, 'f', 2)
                                     .arg(wallSeconds, 0, 'f', 2)
                                     .arg(t.fps)
                                     .arg(t.fresh)
                                     .arg(acquired)
                                     .arg(t.segments)
                                     .arg(t.marked)
                                     .arg(t.earliest, 0, 'f', 2)
                                     .arg(t.latest, 0, 'f', 2);
            QVERIFY2(t.fps > 0.0, qPrintable(path));
            // The clip is not padded up to the moment it is closed: a frame short at most.
            QVERIFY2(std::abs(t.fileSeconds - wallSeconds) <= 1.0,
                     qPrintable(QStringLiteral("%1: %2 s for %3 s").arg(path).arg(t.fileSeconds).arg(wallSeconds)));
            // A stream that comes back delivers its first pictures late, in a burst.
            QVERIFY2(t.latest - t.earliest <= 1.5,
                     qPrintable(QStringLiteral("%1 .. %2").arg(t.earliest).arg(t.latest)));
            // The footage before, between and after the outages (a thawed server may send
            // a picture and then pause again: more runs then), nearly every frame the
            // window took in its own slot.
            QVERIFY2(t.segments >= outages + 1, qPrintable(QString::number(t.segments)));
            QVERIFY2(t.fresh >= 0.8 * double(acquired),
                     qPrintable(QStringLiteral("%1 of %2").arg(t.fresh).arg(acquired)));
            // At least a second of each outage is in the file, marked.
            QVERIFY2(t.marked >= int(outages * t.fps), qPrintable(QString::number(t.marked)));
            QCOMPARE(t.unmarkedHeld, 0);
        }
    }

    // A detection episode whose camera goes away runs out by its buffer frames all the
    // same: they are "No signal" frames, and the clip is closed during the outage.
    void clipEndsDuringAnOutage()
    {
        const QString backend = QStringLiteral(VELMORA_STREAM_BACKEND);
        BoxResponder responder;
        auto window = playIpCamera(backend, server.rtspUrl());
        MainWindow &w = *window;
        QTRY_VERIFY_WITH_TIMEOUT(!P::currentFrame(w).empty(), 10000);
        const QString clip = P::holdClipOpen(w);
        QVERIFY(!clip.isEmpty());
        QTest::qWait(1000);
        server.stop();
        QTRY_VERIFY_WITH_TIMEOUT(P::ipCameraReconnecting(w), 20000);
        const int before = P::detectionFramesWritten(w);
        const int buffer = 20;
        P::setPostDetectionCountdown(w, buffer);
        QTRY_VERIFY_WITH_TIMEOUT(!P::detectionRecording(w), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!P::detectionWriter(w).isOpened(), 10000);
        QVERIFY(P::ipCameraReconnecting(w)); // still away
        QCOMPARE(P::detectionFramesWritten(w), before + buffer);
        w.stopCapture();
        QVERIFY(responder.boxes.isEmpty());
        const ReadBack back = readRecording(clip);
        QCOMPARE(back.stamps.size(), before + buffer);
        // The last frames are the marked picture.
        QVERIFY(back.brightness.last() < 0.6 * back.brightness.first());
    }

    // The server is killed and restarted again and again while a recording and a
    // detection clip run: every outage ends without user action, no tick blocks the
    // window for long, and the recording and the clip are each one playable file.
    void killedAndRestarted_data()
    {
        QTest::addColumn<QString>("backend");
        QTest::addColumn<int>("cycles");
        // One back end per executable keeps each run short; VELMORA_STREAM_CYCLES asks for more.
        const QString backend = QStringLiteral(VELMORA_STREAM_BACKEND);
        if (backend == QLatin1String("CAP_FFMPEG"))
            QTest::newRow("CAP_FFMPEG") << backend << envInt("VELMORA_STREAM_CYCLES", 15);
        else
            QTest::newRow("GStreamer rtspsrc") << backend << envInt("VELMORA_STREAM_CYCLES", 8);
    }

    void killedAndRestarted()
    {
        QFETCH(QString, backend);
        QFETCH(int, cycles);
        BoxResponder responder;
        auto window = playIpCamera(backend, server.rtspUrl());
        MainWindow &w = *window;
        QVERIFY(P::isRunning(w));
        QTRY_VERIFY_WITH_TIMEOUT(!P::currentFrame(w).empty(), 10000);
        w.toggleRecording();
        QVERIFY(P::isRecording(w));
        const QString recording = P::recordPath(w);
        const QString clip = P::holdClipOpen(w);
        QVERIFY(!clip.isEmpty());

        StallMeter stalls;
        QList<qint64> recoveries;
        for (int cycle = 0; cycle < cycles; ++cycle) {
            // Counted before the stop, so an attempt logged straight after it still counts as new.
            const int attemptsBefore = LogCapture::count(kAttempt);
            server.stop();
            QTRY_VERIFY_WITH_TIMEOUT(LogCapture::count(kAttempt) > attemptsBefore, 40000);
            QVERIFY(restartOnPort(server, port));
            QElapsedTimer back;
            back.start();
            // This counts reconnect messages, not frames; a higher count shows that this cycle
            // reconnected, not an earlier one.
            const int framesBefore = LogCapture::count(kReconnected);
            QTRY_VERIFY_WITH_TIMEOUT(LogCapture::count(kReconnected) > framesBefore, 40000);
            // The last picture from before would pass the next wait at once; releasing it makes a
            // non-empty frame mean a new one.
            P::currentFrame(w).release();
            QTRY_VERIFY_WITH_TIMEOUT(!P::currentFrame(w).empty(), 10000);
            recoveries << back.elapsed();
            QTest::qWait(500); // a little footage between outages
        }
        // Read before stopCapture, so time spent stopping is not counted as a stall.
        const qint64 longestStall = stalls.longestGapMs();
        w.stopCapture();
        // Sorted for the median: 15 values give index 7, the middle one; 8 values give index 4,
        // the upper of the two middle ones.
        std::sort(recoveries.begin(), recoveries.end());
        qInfo().noquote() << QStringLiteral("%1: %2 outages, all recovered; server back to first frame: median %3 ms, "
                                            "max %4 ms; longest GUI stall %5 ms")
                                 .arg(backend)
                                 .arg(cycles)
                                 .arg(recoveries.value(recoveries.size() / 2))
                                 .arg(recoveries.last())
                                 .arg(longestStall);
        QVERIFY2(longestStall < 8000, qPrintable(QString::number(longestStall)));
        QVERIFY(responder.boxes.isEmpty());
        cv::Size size;
        const int frames = countReadableFrames(recording, &size);
        qInfo() << "recording across the outages:" << frames << "readable frames";
        // Needs more frames than outages: 15 cycles require at least 16 readable frames.
        QVERIFY(frames > cycles);
        QCOMPARE(size, cv::Size(320, 240));
        const int clipFrames = countReadableFrames(clip, &size);
        qInfo() << "clip across the outages:" << clipFrames << "readable frames";
        QVERIFY(clipFrames > cycles);
        QCOMPARE(size, cv::Size(320, 240));
    }
};

QTEST_MAIN(TestStreamFaults)
#include "tst_streamfaults.moc"
