/*
 * Kills and restarts an RTSP test server on one loopback port while a main window plays from it,
 * and checks that playback, a recording and a detection clip survive. Each data row gets a freshly
 * started server, stopped again after the row. The captured log drives a cycle: it waits for a new
 * reconnect attempt, brings the server back, then waits for a new success message and a new frame.
 * The video files are counted only after capture has stopped.
 */
#include <QtTest>

#include <QElapsedTimer>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

#include <algorithm>
#include <memory>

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

// Up to 40 tries with 250 ms between them, about 10 s plus the start calls. The port has to stay
// the same because the window reconnects to the URL it was given.
bool restartOnPort(TestServerProcess &server, int port)
{
    for (int i = 0; i < 40; ++i) {
        if (server.startRtsp(port))
            return true;
        QTest::qWait(250);
    }
    return false;
}

// Unset, unparsable, zero and negative values give the fallback, so there is at least one cycle
// and recoveries.last() has an element.
int envInt(const char *name, int fallback)
{
    bool ok = false;
    const int value = qEnvironmentVariableIntValue(name, &ok);
    return ok && value > 0 ? value : fallback;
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
        writeSettings({{"Input/maxCamerasToCheck", 0}, {"Process/DelayMS", 30}, {"Save/VideoFormat", ".avi"},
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
