#include <QtTest>

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include <chrono>
#include <cmath>
#include <csignal>

#include "reliabilitysupport.h"
#include "testenv.h"
#include "video/threadedvideowriter.h"

using namespace reliability;

namespace {
// The system's monotonic clock, the one the child stamps its reports with.
qint64 monotonicMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
} // namespace

// How a child records and when it is signalled.
struct Plan
{
    QString format = QStringLiteral(".mp4");
    bool clip = false;
    bool handler = true;
    int signalNumber = SIGKILL;
    int delayMs = 5;
    int maxFrames = 0;  // Save/recordMaxFrames; 0 for its default
    int clipFrames = 0; // a new clip after this many frames
    int stopFile = 0;   // signal once this file...
    int stopFrames = 1; // ...has this many frames
};
Q_DECLARE_METATYPE(Plan)

// What survives of a recording when the process is ended while it writes: a real
// window in a child process records a file source and is killed or terminated.
class TestKillSafety : public QObject
{
    Q_OBJECT

private:
    QString video;
    QString output;

    // What the child reported and what is on disk afterwards. Times are the system's
    // monotonic clock, shared by both processes.
    struct Report
    {
        int file; // index into paths
        int frames;
        qint64 atMs;
    };
    struct Run
    {
        QStringList paths; // every file recorded into, in order
        QList<Report> reports;
        qint64 signalledAtMs = 0;
        QList<int> readable; // per path
        qint64 lastBytes = 0;
        int exitCode = -1;
        QProcess::ExitStatus exitStatus = QProcess::CrashExit;

        int lastFrames(int file) const
        {
            int frames = 0;
            for (const Report &r : reports) {
                if (r.file == file)
                    frames = std::max(frames, r.frames);
            }
            return frames;
        }
        // Frames of `file` the child had handed to the writer `ms` before the signal.
        int framesHandedBefore(int file, qint64 ms) const
        {
            int frames = 0;
            for (const Report &r : reports) {
                if (r.file == file && r.atMs <= signalledAtMs - ms)
                    frames = std::max(frames, r.frames);
            }
            return frames;
        }
        int currentFile() const { return int(paths.size()) - 1; }
    };

    static void readReports(QProcess &child, QByteArray &pending, Run &run)
    {
        pending += child.readAllStandardOutput();
        for (int newline = pending.indexOf('\n'); newline >= 0; newline = pending.indexOf('\n')) {
            const QString line = QString::fromUtf8(pending.left(newline)).trimmed();
            pending.remove(0, newline + 1);
            if (line.startsWith(QLatin1String("RECORDING "))) {
                run.paths.append(line.mid(10));
            } else if (line.startsWith(QLatin1String("FRAMES ")) && !run.paths.isEmpty()) {
                const QStringList parts = line.mid(7).split(QLatin1Char(' '));
                run.reports.append({run.currentFile(), parts.value(0).toInt(), parts.value(1).toLongLong()});
            }
        }
    }

    Run recordAndSignal(const Plan &plan)
    {
        Run run;
        QDir(output).removeRecursively();
        QDir().mkpath(output);
        QVariantMap settings{
            {"Save/OutputFolder", output},     {"YOLO/detectionVideoFolder", output},
            {"Save/VideoFormat", plan.format}, {"Process/DelayMS", plan.delayMs},
            {"Input/maxCamerasToCheck", 0},    {"Save/recordMaxFrames", plan.maxFrames > 0 ? plan.maxFrames : 20000}};
        writeSettings(settings);
        QProcess child;
        child.setProcessChannelMode(QProcess::SeparateChannels);
        QStringList args{plan.clip ? QStringLiteral("clip") : QStringLiteral("record"), video,
                         plan.handler ? QStringLiteral("1") : QStringLiteral("0")};
        if (plan.clipFrames > 0)
            args << QString::number(plan.clipFrames);
        child.start(childProgram(), args);
        if (!child.waitForStarted(5000))
            return run;
        QByteArray pending;
        QElapsedTimer clock;
        clock.start();
        const auto due = [&run, &plan] {
            return run.currentFile() > plan.stopFile
                   || (run.currentFile() == plan.stopFile && run.lastFrames(plan.stopFile) >= plan.stopFrames);
        };
        while (clock.elapsed() < 40000 && child.state() == QProcess::Running && !due()) {
            child.waitForReadyRead(10);
            readReports(child, pending, run);
        }
        if (!due()) {
            qWarning() << "child output:" << pending << run.paths << child.readAllStandardError().right(2000);
            child.kill();
            child.waitForFinished(5000);
            run.paths.clear();
            return run;
        }
        run.signalledAtMs = monotonicMs();
        ::kill(child.processId(), plan.signalNumber);
        if (!child.waitForFinished(15000)) {
            child.kill();
            child.waitForFinished(5000);
        }
        readReports(child, pending, run);
        run.exitCode = child.exitCode();
        run.exitStatus = child.exitStatus();
        for (const QString &path : run.paths)
            run.readable.append(countReadableFrames(path));
        run.lastBytes = QFileInfo(run.paths.last()).size();
        const int last = run.currentFile();
        qInfo().noquote() << QStringLiteral("%1%2 %3%4, file %5: %6 frames handed over (%7 by 1 s before), %8 "
                                            "readable, %9 bytes, exit %10/%11")
                                 .arg(plan.clip ? QStringLiteral("clip ") : QString(), plan.format,
                                      plan.signalNumber == SIGKILL ? QStringLiteral("SIGKILL")
                                                                   : QStringLiteral("signal %1").arg(plan.signalNumber),
                                      plan.handler ? QString() : QStringLiteral(" (no handler)"))
                                 .arg(last + 1)
                                 .arg(run.lastFrames(last))
                                 .arg(run.framesHandedBefore(last, 1000))
                                 .arg(run.readable.last())
                                 .arg(run.lastBytes)
                                 .arg(run.exitStatus == QProcess::NormalExit ? QStringLiteral("normal")
                                                                             : QStringLiteral("crash"))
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

    // SIGKILL leaves no chance to finish the file. The MP4 is written in fragments of at
    // most half a second: it keeps every frame handed over up to 1 s before the kill, at
    // any moment of a file. The AVI keeps its frames (FFmpeg reads it without its index)
    // except the last few still in the write buffer.
    void killedRecording_data()
    {
        QTest::addColumn<Plan>("plan");
        const auto row = [](const char *name, const Plan &plan) { QTest::newRow(name) << plan; };
        // format, clip, handler, signal, tick delay ms, frame limit, frames per clip; then
        // the signal once file N (0 the first) holds M frames
        row("mp4 recording, right after its first frame", {".mp4", false, true, SIGKILL, 5, 0, 0, 0, 1});
        row("mp4 recording, mid-file", {".mp4", false, true, SIGKILL, 5, 0, 0, 0, 300});
        row("mp4 recording, right after a roll-over", {".mp4", false, true, SIGKILL, 5, 100, 0, 1, 1});
        // 10 frames a second into a 25 fps file: a keyframe only every 2.5 s.
        row("mp4 recording, slow ticks, mid-file", {".mp4", false, true, SIGKILL, 100, 0, 0, 0, 25});
        row("mp4 recording, slow ticks, 1.5 s after a roll-over", {".mp4", false, true, SIGKILL, 100, 30, 0, 1, 15});
        row("mp4 recording, SIGTERM without the handler", {".mp4", false, false, SIGTERM, 5, 0, 0, 0, 300});
        row("mp4 detection clip, right after its first frame", {".mp4", true, true, SIGKILL, 5, 0, 0, 0, 1});
        row("mp4 detection clip, mid-file", {".mp4", true, true, SIGKILL, 5, 0, 0, 0, 300});
        row("mp4 detection clip, right after the next clip began", {".mp4", true, true, SIGKILL, 5, 0, 100, 1, 1});
        row("mp4 detection clip, slow ticks, mid-file", {".mp4", true, true, SIGKILL, 100, 0, 0, 0, 25});
        row("mp4 detection clip, slow ticks, 1.5 s into the next clip",
            {".mp4", true, true, SIGKILL, 100, 0, 30, 1, 15});
        row("avi recording, mid-file", {".avi", false, true, SIGKILL, 5, 0, 0, 0, 300});
        row("avi recording, right after a roll-over", {".avi", false, true, SIGKILL, 5, 100, 0, 1, 1});
        row("avi detection clip, mid-file", {".avi", true, true, SIGKILL, 5, 0, 0, 0, 300});
    }

    void killedRecording()
    {
        QFETCH(Plan, plan);
        const Run run = recordAndSignal(plan);
        QVERIFY(!run.paths.isEmpty());
        QCOMPARE(run.exitStatus, QProcess::CrashExit);
        QCOMPARE(run.currentFile(), plan.stopFile);
        // Files finished before the kill hold exactly what they were given.
        for (int file = 0; file < run.currentFile(); ++file) {
            qInfo() << "finished file" << file + 1 << "holds" << run.readable[file] << "of" << run.lastFrames(file);
            QCOMPARE(run.readable[file], run.lastFrames(file));
        }
        const int last = run.currentFile();
        QVERIFY(QFileInfo::exists(run.paths[last]));
        const int handed = run.lastFrames(last);
        QVERIFY(handed >= plan.stopFrames);
        if (plan.format == QLatin1String(".mp4")) {
            // The first frame is written out at once, so a file that had one a moment
            // before the kill opens.
            const int due =
                std::max(run.framesHandedBefore(last, 1000), std::min(1, run.framesHandedBefore(last, 200)));
            QVERIFY2(run.readable[last] >= due,
                     qPrintable(QStringLiteral("%1 readable, %2 handed over by 1 s before the kill")
                                    .arg(run.readable[last])
                                    .arg(due)));
        } else {
            // What is lost is what was still in the muxer's output buffer (at most
            // 256 KiB) and in the writer's queue.
            const int readable = std::max(1, run.readable[last]);
            const double bytesPerFrame = double(run.lastBytes) / readable;
            const int bufferedFrames =
                int(std::ceil(262144.0 / bytesPerFrame)) + ThreadedVideoWriter::kMaxQueuedFrames + 2;
            QVERIFY2(run.readable[last] >= handed - bufferedFrames,
                     qPrintable(QStringLiteral("%1 of %2").arg(run.readable[last]).arg(handed)));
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
        Plan plan;
        plan.format = format;
        plan.clip = clip;
        plan.signalNumber = signalNumber;
        plan.stopFrames = 100;
        const Run run = recordAndSignal(plan);
        QVERIFY(!run.paths.isEmpty());
        QCOMPARE(run.exitStatus, QProcess::NormalExit);
        QCOMPARE(run.exitCode, 0);
        QVERIFY(run.lastFrames(0) >= 100);
        QVERIFY2(run.readable[0] >= run.lastFrames(0),
                 qPrintable(QStringLiteral("%1 of %2").arg(run.readable[0]).arg(run.lastFrames(0))));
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

    // Asked through VELMORA_REPORT_SHOWN, the program says once, with the time since it
    // started, that its window is shown; otherwise it says nothing of the kind.
    void programReportsItsWindowShown_data()
    {
        QTest::addColumn<bool>("asked");
        QTest::newRow("asked") << true;
        QTest::newRow("not asked") << false;
    }

    void programReportsItsWindowShown()
    {
        QFETCH(bool, asked);
        const QString program = velmora::test::binaryDir() + QStringLiteral("/app/velmora-video-analyzer");
        if (!QFileInfo::exists(program))
            QSKIP("the program is not built");
        writeSettings({{"Input/maxCamerasToCheck", 0}});
        const QString db =
            QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation) + QStringLiteral("/faces.db");
        QFile::remove(db);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        if (asked)
            environment.insert(QStringLiteral("VELMORA_REPORT_SHOWN"), QStringLiteral("1"));
        else
            environment.remove(QStringLiteral("VELMORA_REPORT_SHOWN"));
        QProcess app;
        app.setProcessEnvironment(environment);
        app.start(program, {});
        QVERIFY(app.waitForStarted(5000));
        const QByteArray marker = "velmora: window shown after ";
        QByteArray out;
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(db), 20000); // constructed
        if (asked)
            QTRY_VERIFY_WITH_TIMEOUT((out += app.readAllStandardOutput()).contains(marker), 20000);
        else
            QTest::qWait(1500);
        ::kill(app.processId(), SIGTERM);
        QVERIFY(app.waitForFinished(15000));
        out += app.readAllStandardOutput();
        QCOMPARE(out.count(marker), asked ? 1 : 0);
        if (asked) {
            const QByteArray rest = out.mid(out.indexOf(marker) + marker.size());
            bool number = false;
            const double ms = rest.left(rest.indexOf(' ')).toDouble(&number);
            QVERIFY2(number && ms > 0.0 && ms < 20000.0, rest.left(40).constData());
            QVERIFY(rest.left(rest.indexOf('\n')).endsWith(" ms"));
        }
    }
};

QTEST_MAIN(TestKillSafety)
#include "tst_killsafety.moc"
