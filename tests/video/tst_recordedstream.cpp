#include <QtTest>

#include <QElapsedTimer>

#include <opencv2/videoio.hpp>

#include <numeric>

#include "framesupport.h"
#include "sourcesupport.h"
#include "testenv.h"
#include "testserverprocess.h"
#include "video/cameradetectionworker.h"
#include "video/livecapture.h"

using P = MainWindowProbe;
using namespace sources;

namespace {

// What the running timer showed: the index painted on each new frame and when.
struct Shown
{
    QVector<int> indices;
    QVector<qint64> atMs;
    long long seen = -1;
};

QVector<int> upTo(int count)
{
    QVector<int> all(count);
    std::iota(all.begin(), all.end(), 0);
    return all;
}

bool isReconnectLine(const QString &line)
{
    return line.contains(QLatin1String("reconnect"), Qt::CaseInsensitive)
           || line.contains(QLatin1String("No frames from the IP camera"));
}

} // namespace

// A recording given as the IP camera (a file path, an RTSP stream of a file) is read at
// its own rate, every frame in order, and its end is the end of the video, not an outage.
class TestRecordedStream : public QObject
{
    Q_OBJECT

private:
    QString clips;
    TestServerProcess server;

private slots:
    void initTestCase()
    {
        velmora::test::resetTestHome();
        LogCapture::install();
        CameraDetectionWorker::setDefaultProbe([](const QString &, int) { return false; });
        clips = velmora::test::makeScratchDir(QStringLiteral("recorded"));
        QVERIFY(framesupport::writeIndexedClip(clips + "/ten_fps.avi", 20, cv::Size(320, 240), 10.0));
    }

    void cleanup()
    {
        server.stop();
        QVERIFY(LiveCapture::waitForReaders(10000));
    }

    void playsEveryFrameAndEnds_data()
    {
        QTest::addColumn<bool>("rtsp");
        QTest::addColumn<bool>("fast");
        QTest::addColumn<QString>("backend");
        QTest::newRow("file path as the IP camera") << false << false << "CAP_FFMPEG";
        QTest::newRow("file path as the IP camera, as fast as possible") << false << true << "CAP_FFMPEG";
        QTest::newRow("RTSP stream of a file, FFmpeg") << true << false << "CAP_FFMPEG";
        QTest::newRow("RTSP stream of a file, GStreamer") << true << false << "mfvideosrc";
    }

    void playsEveryFrameAndEnds()
    {
        QFETCH(bool, rtsp);
        QFETCH(bool, fast);
        QFETCH(QString, backend);
        const int frames = 20;
        // rtspsrc may start with the second frame of the stream.
        const int firstFrame = backend == QLatin1String("mfvideosrc") ? 1 : 0;
        QString url = clips + "/ten_fps.avi";
        if (rtsp) {
            const int port = TestServerProcess::freeLoopbackPort();
            const QString launch = QStringLiteral("( filesrc location=%1 ! avidemux ! jpegdec ! videoconvert ! "
                                                  "vp8enc deadline=1 keyframe-max-dist=5 ! rtpvp8pay name=pay0 )")
                                       .arg(url);
            QVERIFY2(server.startRtsp(port, QStringLiteral("/test"), {QStringLiteral("--launch"), launch}),
                     qPrintable(server.errorOutput()));
            url = server.rtspUrl();
        }
        const QString out = velmora::test::makeScratchDir(QStringLiteral("recorded-out"));
        writeSettings({{"Input/maxCamerasToCheck", 0},
                       {"Process/DelayMS", 5},
                       {"Process/VideoSrc", backend},
                       {"Input/CurrentIPCameraUrl", url},
                       {"Process/fastFilePlayback", fast},
                       {"Save/OutputFolder", out},
                       {"Save/VideoFormat", ".avi"}});
        LogCapture::clear();
        MainWindow w;
        QTRY_VERIFY(!sourceBox(w)->signalsBlocked());
        QCOMPARE(sourceBox(w)->currentText(), QStringLiteral("IP Camera"));

        Shown shown;
        QElapsedTimer clock;
        clock.start();
        bool recordingStarted = false;
        // Connected after the window's own slot: runs right after each tick. The
        // recording starts after the third frame and holds every frame from the fourth on.
        connect(&P::frameTimer(w), &QTimer::timeout, &w, [&] {
            if (P::framesAcquired(w) == shown.seen)
                return;
            shown.seen = P::framesAcquired(w);
            shown.indices << framesupport::decodeIndex(P::currentFrame(w));
            shown.atMs << clock.elapsed();
            // After a few frames: a stream that names no rate has shown it by then.
            if (!recordingStarted && shown.indices.size() == 3) {
                recordingStarted = true;
                w.toggleRecording();
            }
        });
        w.onStartPauseClicked();
        QTRY_VERIFY_WITH_TIMEOUT(P::isRunning(w), 15000);
        QTRY_VERIFY_WITH_TIMEOUT(!shown.indices.isEmpty() && shown.indices.last() == frames - 1, 20000);
        // Past the reader's stall time: an end taken for an outage would reconnect now.
        QTest::qWait(LiveCapture::kStallMs + 800);

        QStringList reconnects;
        for (const QString &line : LogCapture::texts())
            if (isReconnectLine(line))
                reconnects << line;
        QVERIFY2(reconnects.isEmpty(), qPrintable(reconnects.join('\n')));
        if (firstFrame > 0 && shown.indices.first() == 0)
            QCOMPARE(shown.indices, upTo(frames));
        else
            QCOMPARE(shown.indices, upTo(frames).mid(firstFrame));
        const qint64 span = shown.atMs.last() - shown.atMs.first();
        if (fast && !rtsp)
            QVERIFY2(span < 1200, qPrintable(QStringLiteral("%1 ms").arg(span)));
        else
            QVERIFY2(span >= 1600, qPrintable(QStringLiteral("%1 ms").arg(span)));
        // Ended as a file ends: the last frame stays, the timer runs, nothing reopens.
        QVERIFY(P::isRunning(w));
        QCOMPARE(P::sourceKind(w), QStringLiteral("camera"));
        QVERIFY(!P::ipCameraReconnecting(w));
        QVERIFY2(P::statusText(w).startsWith(QLatin1String("End of file")), qPrintable(P::statusText(w)));

        QVERIFY(P::isRecording(w));
        const QString path = P::recordPath(w);
        w.stopCapture();
        const framesupport::ClipInfo clip = framesupport::readClip(path);
        QCOMPARE(clip.indices, shown.indices.mid(3));
        QCOMPARE(qRound(clip.fps), 10);
    }
};

QTEST_MAIN(TestRecordedStream)
#include "tst_recordedstream.moc"
