// Helper the reliability tests start and kill: it drives a real MainWindow and reports
// its progress on standard output, one flushed line at a time.
//
//   record VIDEO SIGNALS         plays VIDEO and records it; SIGNALS 1 installs the
//                                program's termination handler; prints
//                                "RECORDING <path>" for every file it records into
//                                (again after each roll-over) and, every 50 ms,
//                                "FRAMES <n> <ms>": n frames handed to the writer for
//                                that file by <ms> on the system's monotonic clock
//   clip VIDEO SIGNALS [N]       the same with a detection clip held open instead;
//                                with N, the clip is closed after N frames and a new
//                                one opened, as a next episode would
//   enrol                        enrols faces and opens and closes visits without
//                                end; prints "ENROLLED <n>"
//   faces VIDEO                  plays VIDEO over and over with face analysis on (the
//                                test's settings); prints "OPEN <n>" with the number of
//                                open visits every 100 ms
//   lock write|exclusive [SECS]  holds a write transaction (readers go on) or an
//                                exclusive lock (nobody else gets in) on faces.db;
//                                prints "LOCKED"; with SECS rolls back after that long,
//                                prints "RELEASED" and ends
#include <QApplication>
#include <QRandomGenerator>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>

#include <chrono>
#include <cstdio>

#include "app/terminationsignals.h"
#include "reliabilitysupport.h"

using P = MainWindowProbe;

namespace {
// The system's monotonic clock, which the test reads too.
qint64 monotonicMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void say(const QString &line)
{
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

int record(QApplication &app, const QString &video, bool withHandler, bool clip, int clipFrames)
{
    MainWindow w;
    if (withHandler)
        velmora::handleTerminationSignals([&w] { w.handleExit(); });
    if (!P::capture(w).open(video.toStdString(), cv::CAP_FFMPEG)) {
        say(QStringLiteral("ERROR cannot open ") + video);
        return 2;
    }
    P::sourceKind(w) = QStringLiteral("file");
    w.onStartPauseClicked();
    QString path;
    if (clip) {
        path = P::holdClipOpen(w);
    } else {
        w.toggleRecording();
        if (P::isRecording(w))
            path = P::recordPath(w);
    }
    if (path.isEmpty()) {
        say(QStringLiteral("ERROR not recording"));
        return 3;
    }
    say(QStringLiteral("RECORDING ") + path);
    QTimer report;
    QObject::connect(&report, &QTimer::timeout, [&w, &path, clip, clipFrames] {
        const auto now = [] { return monotonicMs(); };
        // A file ends with a last report of its whole count.
        if (clip && clipFrames > 0 && P::detectionFramesWritten(w) >= clipFrames) {
            say(QStringLiteral("FRAMES %1 %2").arg(P::detectionFramesWritten(w)).arg(now()));
            P::detectionWriter(w).release();
            path = P::holdClipOpen(w);
            say(QStringLiteral("RECORDING ") + path);
        } else if (!clip && P::isRecording(w) && P::recordPath(w) != path) {
            // Rolled over: the last file got exactly the limit.
            say(QStringLiteral("FRAMES %1 %2").arg(P::recordMaxFrames(w)).arg(now()));
            path = P::recordPath(w);
            say(QStringLiteral("RECORDING ") + path);
        }
        // The time is taken after the count: every frame counted was handed over by then.
        const int frames = clip ? P::detectionFramesWritten(w) : P::recordedFrameCount(w);
        say(QStringLiteral("FRAMES %1 %2").arg(frames).arg(now()));
    });
    report.start(50);
    const int result = app.exec();
    say(QStringLiteral("EXITED"));
    return result;
}

int enrol(QApplication &app)
{
    MainWindow w;
    int enrolled = 0;
    int previous = -1;
    QTimer step;
    QObject::connect(&step, &QTimer::timeout, [&] {
        cv::Mat feature(1, 128, CV_32F);
        cv::randu(feature, -1.0, 1.0);
        cv::Mat face(112, 112, CV_8UC3);
        cv::randu(face, 0, 255);
        const int id = w.enrollFace(feature, face);
        if (id < 0)
            return;
        w.logEntrance(id);
        if (previous > 0)
            w.logExit(previous);
        previous = id;
        say(QStringLiteral("ENROLLED %1").arg(++enrolled));
    });
    step.start(0);
    return app.exec();
}

int faces(QApplication &app, const QString &video)
{
    MainWindow w;
    if (!P::capture(w).open(video.toStdString(), cv::CAP_FFMPEG)) {
        say(QStringLiteral("ERROR cannot open ") + video);
        return 2;
    }
    P::sourceKind(w) = QStringLiteral("file");
    w.onStartPauseClicked();
    QTimer report;
    QObject::connect(&report, &QTimer::timeout, [&w] {
        // The file starts again before its end, so the face keeps coming back.
        if (P::capture(w).get(cv::CAP_PROP_POS_FRAMES) >= P::capture(w).get(cv::CAP_PROP_FRAME_COUNT) - 2)
            P::capture(w).set(cv::CAP_PROP_POS_FRAMES, 0);
        say(QStringLiteral("OPEN %1").arg(P::openVisits(w).size()));
    });
    report.start(100);
    return app.exec();
}

int lock(bool exclusive, int seconds)
{
    const QString path =
        QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation) + QStringLiteral("/faces.db");
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("lock"));
    db.setDatabaseName(path);
    if (!db.open()) {
        say(QStringLiteral("ERROR ") + db.lastError().text());
        return 2;
    }
    QSqlQuery query(db);
    const QStringList statements =
        exclusive ? QStringList{QStringLiteral("PRAGMA locking_mode = EXCLUSIVE"), QStringLiteral("BEGIN EXCLUSIVE"),
                                QStringLiteral("INSERT INTO yolodets (object_names) VALUES ('lock')")}
                  : QStringList{QStringLiteral("BEGIN IMMEDIATE"),
                                QStringLiteral("INSERT INTO yolodets (object_names) VALUES ('lock')")};
    for (const QString &statement : statements) {
        if (!query.exec(statement)) {
            say(QStringLiteral("ERROR ") + query.lastError().text());
            return 3;
        }
    }
    say(QStringLiteral("LOCKED"));
    if (seconds <= 0) {
        for (;;)
            QThread::sleep(1);
    }
    QThread::sleep(static_cast<unsigned long>(seconds));
    query.exec(QStringLiteral("ROLLBACK"));
    db.close();
    say(QStringLiteral("RELEASED"));
    return 0;
}
} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Velmora Video Analyzer"));
    const QStringList args = app.arguments();
    const QString mode = args.value(1);
    if (mode == QLatin1String("record") || mode == QLatin1String("clip"))
        return record(app, args.value(2), args.value(3) == QLatin1String("1"), mode == QLatin1String("clip"),
                      args.value(4).toInt());
    if (mode == QLatin1String("enrol"))
        return enrol(app);
    if (mode == QLatin1String("lock"))
        return lock(args.value(2) == QLatin1String("exclusive"), args.value(3).toInt());
    if (mode == QLatin1String("faces"))
        return faces(app, args.value(2));
    say(QStringLiteral("ERROR unknown mode"));
    return 1;
}
