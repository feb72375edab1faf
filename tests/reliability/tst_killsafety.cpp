#include <QtTest>

#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include <cmath>
#include <csignal>

#include "reliabilitysupport.h"
#include "testenv.h"
#include "video/threadedvideowriter.h"

using namespace reliability;

// What survives of a recording when the process is ended while it writes: a real
// window in a child process records a file source and is killed or terminated.
class TestKillSafety : public QObject
{
    Q_OBJECT

private:
    QString video;
    QString output;

    struct Run
    {
        QString path;
        int framesReported = 0;
        int framesReadable = 0;
        qint64 bytes = 0;
        int exitCode = -1;
        QProcess::ExitStatus exitStatus = QProcess::CrashExit;
    };

    // Records until at least `frames` frames are written, then sends `signalNumber`.
    // `clip` holds a detection clip open instead of recording.
    Run recordAndSignal(const QString &format, bool handler, int signalNumber, int frames, bool clip = false)
    {
        Run run;
        writeSettings({{"Save/OutputFolder", output}, {"YOLO/detectionVideoFolder", output},
                       {"Save/VideoFormat", format}, {"Process/DelayMS", 5}, {"Input/maxCamerasToCheck", 0}});
        QProcess child;
        child.setProcessChannelMode(QProcess::SeparateChannels);
        child.start(childProgram(), {clip ? QStringLiteral("clip") : QStringLiteral("record"), video,
                                     handler ? QStringLiteral("1") : QStringLiteral("0")});
        if (!child.waitForStarted(5000))
            return run;
        QString all;
        run.path = waitForChildLine(child, QStringLiteral("RECORDING "), 20000, &all);
        if (run.path.isEmpty()) {
            qWarning() << "child output:" << all << child.readAllStandardError().right(2000);
            return run;
        }
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 30000) {
            run.framesReported = waitForChildLine(child, QStringLiteral("FRAMES "), 1000).toInt();
            if (run.framesReported >= frames)
                break;
            QTest::qWait(50);
        }
        ::kill(child.processId(), signalNumber);
        if (!child.waitForFinished(15000)) {
            child.kill();
            child.waitForFinished(5000);
        }
        const QString last = waitForChildLine(child, QStringLiteral("FRAMES "), 100);
        run.framesReported = std::max(run.framesReported, last.toInt());
        run.exitCode = child.exitCode();
        run.exitStatus = child.exitStatus();
        run.bytes = QFileInfo(run.path).size();
        run.framesReadable = countReadableFrames(run.path);
        qInfo().noquote() << QStringLiteral("%1%2 %3%4: %5 frames written, %6 readable, %7 bytes, exit %8/%9")
                                 .arg(clip ? QStringLiteral("clip ") : QString(), format, signalNumber == SIGKILL ? QStringLiteral("SIGKILL") : QStringLiteral("signal %1").arg(signalNumber),
                                      handler ? QStringLiteral(" (handler)") : QString())
                                 .arg(run.framesReported)
                                 .arg(run.framesReadable)
                                 .arg(run.bytes)
                                 .arg(run.exitStatus == QProcess::NormalExit ? QStringLiteral("normal") : QStringLiteral("crash"))
                                 .arg(run.exitCode);
        return run;
    }

private slots:
    void initTestCase()
    {
        initTestApp();
        QVERIFY(QFileInfo::exists(childProgram()));
        video = velmora::test::makeScratchDir(QStringLiteral("media")) + QStringLiteral("/long.avi");
        QVERIFY(writeVideo(video, 3000, 320, 240));
        output = velmora::test::makeScratchDir(QStringLiteral("recordings"));
    }

    // SIGKILL leaves no chance to finish the file. The AVI keeps its frames (FFmpeg
    // reads it without its index) except the last few still in the write buffer; the
    // MP4 has no index yet and cannot be read at all.
    void killedRecording_data()
    {
        QTest::addColumn<QString>("format");
        QTest::addColumn<bool>("clip");
        QTest::newRow("avi (MJPG) killed") << ".avi" << false;
        QTest::newRow("mp4 (H264) killed") << ".mp4" << false;
        QTest::newRow("avi detection clip killed") << ".avi" << true;
        QTest::newRow("mp4 detection clip killed") << ".mp4" << true;
    }

    void killedRecording()
    {
        QFETCH(QString, format);
        QFETCH(bool, clip);
        const Run run = recordAndSignal(format, true, SIGKILL, 300, clip);
        QVERIFY(!run.path.isEmpty());
        QVERIFY(run.framesReported >= 300);
        QCOMPARE(run.exitStatus, QProcess::CrashExit);
        QVERIFY(QFileInfo::exists(run.path));
        if (format == QLatin1String(".avi")) {
            // FFmpeg reads the AVI without its index; what is lost is what was still in
            // the muxer's output buffer (at most 256 KiB) and in the writer's queue.
            QVERIFY(run.framesReadable > 0);
            const double bytesPerFrame = double(run.bytes) / run.framesReadable;
            const int bufferedFrames =
                int(std::ceil(262144.0 / bytesPerFrame)) + ThreadedVideoWriter::kMaxQueuedFrames + 2;
            qInfo() << "killed avi lost" << run.framesReported - run.framesReadable << "frames; bound"
                    << bufferedFrames;
            QVERIFY2(run.framesReadable >= run.framesReported - bufferedFrames,
                     qPrintable(QStringLiteral("%1 of %2").arg(run.framesReadable).arg(run.framesReported)));
        } else {
            qInfo() << "killed mp4 readable frames:" << run.framesReadable << "(the limit documented for .mp4)";
        }
    }

    // Asked to end, the program finishes the file: every frame written is readable.
    void terminatedRecordingIsFinished_data()
    {
        QTest::addColumn<QString>("format");
        QTest::addColumn<int>("signalNumber");
        QTest::addColumn<bool>("clip");
        QTest::newRow("avi, SIGTERM") << ".avi" << int(SIGTERM) << false;
        QTest::newRow("mp4, SIGTERM") << ".mp4" << int(SIGTERM) << false;
        QTest::newRow("mp4, SIGINT") << ".mp4" << int(SIGINT) << false;
        QTest::newRow("mp4, SIGHUP") << ".mp4" << int(SIGHUP) << false;
        QTest::newRow("mp4 detection clip, SIGTERM") << ".mp4" << int(SIGTERM) << true;
    }

    void terminatedRecordingIsFinished()
    {
        QFETCH(QString, format);
        QFETCH(int, signalNumber);
        QFETCH(bool, clip);
        const Run run = recordAndSignal(format, true, signalNumber, 100, clip);
        QVERIFY(!run.path.isEmpty());
        QCOMPARE(run.exitStatus, QProcess::NormalExit);
        QCOMPARE(run.exitCode, 0);
        QVERIFY(run.framesReported >= 100);
        QVERIFY2(run.framesReadable >= run.framesReported,
                 qPrintable(QStringLiteral("%1 of %2").arg(run.framesReadable).arg(run.framesReported)));
    }

    // The program itself: asked to end, it quits through its own exit path.
    void programEndsOnSignal_data()
    {
        QTest::addColumn<int>("signalNumber");
        QTest::newRow("SIGTERM") << int(SIGTERM);
        QTest::newRow("SIGINT") << int(SIGINT);
    }

    void programEndsOnSignal()
    {
        QFETCH(int, signalNumber);
        const QString program = velmora::test::binaryDir() + QStringLiteral("/app/velmora-video-analyzer");
        if (!QFileInfo::exists(program))
            QSKIP("the program is not built");
        writeSettings({{"Input/maxCamerasToCheck", 0}});
        const QString db =
            QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation) + QStringLiteral("/faces.db");
        QFile::remove(db);
        QProcess app;
        app.start(program, {});
        QVERIFY(app.waitForStarted(5000));
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(db), 20000); // constructed
        QTest::qWait(300);
        ::kill(app.processId(), signalNumber);
        QVERIFY(app.waitForFinished(15000));
        QCOMPARE(app.exitStatus(), QProcess::NormalExit);
        QCOMPARE(app.exitCode(), 0);
    }

    // Without the handler SIGTERM is as bad as SIGKILL for an MP4: this is what the
    // handler prevents.
    void terminatedWithoutHandler()
    {
        const Run run = recordAndSignal(QStringLiteral(".mp4"), false, SIGTERM, 60);
        QVERIFY(!run.path.isEmpty());
        QCOMPARE(run.exitStatus, QProcess::CrashExit);
        QCOMPARE(run.framesReadable, 0);
    }
};

QTEST_MAIN(TestKillSafety)
#include "tst_killsafety.moc"
