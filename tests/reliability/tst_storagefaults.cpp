#include <QtTest>

#include <QCryptographicHash>
#include <QFile>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStandardPaths>

#include <csignal>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <memory>

#include "faces/analysisdatabase.h"
#include "faces/visittracker.h"
#include "core/stageclock.h"
#include "reliabilitysupport.h"
#include "testenv.h"
#include "testvideo.h"
#include "storefixture.h"

using P = MainWindowProbe;
using namespace reliability;

namespace {
QString configDir()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation);
}

QString dbPath()
{
    return configDir() + QStringLiteral("/faces.db");
}

QByteArray digest(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256).toHex();
}

// A face store with `faces` faces, written through the program's own opener.
bool makeStore(int faces)
{
    {
        if (!velmora::test::openTestStore(dbPath(), QStringLiteral("seed")))
            return false;
        QSqlDatabase db = QSqlDatabase::database(QStringLiteral("seed"));
        for (int i = 0; i < faces; ++i) {
            const int id = velmora::test::insertFace(db, QStringLiteral("Seed %1").arg(i));
            if (id < 0 || !velmora::test::insertEmbedding(db, id, cv::Mat(1, 128, CV_32F, cv::Scalar(float(i + 1)))))
                return false;
        }
        // Back to a single file, so that a read-only copy holds every row.
        QSqlQuery query(db);
        query.exec(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"));
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("seed"));
    return true;
}

struct Check
{
    QString quickCheck;
    int faces = 0;
    int facesWithoutEmbedding = 0;
    int orphanEmbeddings = 0;
    int orphanVisits = 0;
    int visits = 0;
};

Check inspect(const QString &path)
{
    Check check;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("inspect"));
        db.setDatabaseName(path);
        if (db.open()) {
            QSqlQuery q(db);
            const auto scalar = [&q](const QString &sql) { return q.exec(sql) && q.next() ? q.value(0) : QVariant(); };
            check.quickCheck = scalar(QStringLiteral("PRAGMA quick_check")).toString();
            check.faces = scalar(QStringLiteral("SELECT COUNT(*) FROM faces")).toInt();
            check.facesWithoutEmbedding =
                scalar(QStringLiteral("SELECT COUNT(*) FROM faces WHERE id NOT IN (SELECT face_id FROM embeddings)"))
                    .toInt();
            check.orphanEmbeddings =
                scalar(QStringLiteral("SELECT COUNT(*) FROM embeddings WHERE face_id NOT IN (SELECT id FROM faces)"))
                    .toInt();
            check.orphanVisits =
                scalar(QStringLiteral("SELECT COUNT(*) FROM logs WHERE face_id NOT IN (SELECT id FROM faces)")).toInt();
            check.visits = scalar(QStringLiteral("SELECT COUNT(*) FROM logs")).toInt();
            db.close();
        }
    }
    QSqlDatabase::removeDatabase(QStringLiteral("inspect"));
    return check;
}

QString pragma(const QString &name)
{
    QSqlQuery q(QSqlDatabase::database());
    return q.exec(QStringLiteral("PRAGMA ") + name) && q.next() ? q.value(0).toString() : QString();
}

// Plays `video` as a file source; the test ticks by hand.
bool playFile(MainWindow &w, const QString &video)
{
    if (!P::capture(w).open(video.toStdString(), cv::CAP_FFMPEG))
        return false;
    P::sourceKind(w) = QStringLiteral("file");
    P::fastFilePlayback(w) = true;
    w.onStartPauseClicked();
    P::frameTimer(w).stop();
    return P::isRunning(w);
}

QStringList filesIn(const QString &folder)
{
    return QDir(folder).entryList(QDir::Files, QDir::Name);
}

// `faceFrames` frames of a face (with the stand-in detector's red "person" square
// walking through frames 10 to 40), then `goneFrames` empty grey ones.
bool writeFaceVideo(const QString &path, int faceFrames, int goneFrames)
{
    const cv::Mat astronaut = velmora::test::sharedPicture(QStringLiteral("astronaut.png"), 1.5);
    if (astronaut.empty())
        return false;
    return velmora::test::writeTestVideo(path, faceFrames + goneFrames, 25, astronaut.size(), [&](int i) {
        cv::Mat frame = i < faceFrames ? astronaut.clone()
                                       : cv::Mat(astronaut.size(), CV_8UC3, cv::Scalar(128, 128, 128));
        if (i >= 10 && i < 40)
            cv::rectangle(frame, cv::Rect(560 + i, 600, 96, 96), cv::Scalar(0, 0, 255), cv::FILLED);
        return frame;
    });
}

QVariantMap faceSettings(int exitTimeOutSeconds, const QString &detectionImages = QString())
{
    QVariantMap values{{"Input/maxCamerasToCheck", 0},
                       {"Process/DelayMS", 10},
                       {"Process/recognizeFace", true},
                       {"Process/exitTimeOutSeconds", exitTimeOutSeconds}};
    if (!detectionImages.isEmpty()) {
        values.insert({{"YOLO/enable", true},
                       {"YOLO/selected_classes", QStringList{"person"}},
                       {"YOLO/enableSaveOnDetection", true},
                       {"YOLO/beepIntervalMs", 300},
                       {"YOLO/detectionImageFolder", detectionImages}});
    }
    return values;
}

// One value from faces.db through a connection of its own (the window's may be gone).
QVariant storeValue(const QString &sql)
{
    QVariant value;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("peek"));
        db.setDatabaseName(dbPath());
        if (db.open()) {
            QSqlQuery q(db);
            if (q.exec(sql) && q.next())
                value = q.value(0);
            q.finish();
            db.close();
        }
    }
    QSqlDatabase::removeDatabase(QStringLiteral("peek"));
    return value;
}
} // namespace

// faces.db that cannot be used as it is, and a process killed while it writes.
class TestStorageFaults : public QObject
{
    Q_OBJECT

private:
    QString video;
    QString faceVideo;     // a face for 60 frames, then gone for 240
    QString faceOnlyVideo; // a face in every frame
    QStringList immutable; // undone in cleanup(), or the next reset cannot delete them

    bool makeImmutable(const QString &path)
    {
        if (!setImmutable(path, true))
            return false;
        immutable << path;
        return true;
    }

private slots:
    void initTestCase()
    {
        initTestApp();
        const QString media = velmora::test::makeScratchDir(QStringLiteral("media"));
        video = media + QStringLiteral("/clip.avi");
        QVERIFY(writeVideo(video, 400, 320, 240));
        faceVideo = media + QStringLiteral("/face.avi");
        QVERIFY(writeFaceVideo(faceVideo, 60, 240));
        faceOnlyVideo = media + QStringLiteral("/faceonly.avi");
        QVERIFY(writeFaceVideo(faceOnlyVideo, 300, 0));
        QVERIFY(installModels());
    }

    void init()
    {
        QDir(configDir()).removeRecursively();
        QDir().mkpath(configDir());
        writeSettings({{"Input/maxCamerasToCheck", 0}});
        LogCapture::clear();
    }

    void cleanup()
    {
        for (const QString &path : std::as_const(immutable))
            setImmutable(path, false);
        immutable.clear();
    }

    // The window's connection: WAL, synchronous NORMAL, a busy timeout.
    void connectionSettings()
    {
        MainWindow w;
        QCOMPARE(pragma(QStringLiteral("journal_mode")), QStringLiteral("wal"));
        QCOMPARE(pragma(QStringLiteral("synchronous")), QStringLiteral("1"));
        QVERIFY(pragma(QStringLiteral("busy_timeout")).toInt() >= 1000);
        QCOMPARE(pragma(QStringLiteral("foreign_keys")), QStringLiteral("1"));
    }

    // A file that is not a database: the program starts, says so in the log and in a
    // box that names the file, keeps running, and leaves the file as it was.
    void notADatabase()
    {
        QFile file(dbPath());
        QVERIFY(file.open(QIODevice::WriteOnly));
        for (int i = 0; i < 200; ++i)
            file.write("my notes, not a database\n");
        file.close();
        const QByteArray before = digest(dbPath());
        {
            BoxResponder responder;
            MainWindow w;
            QTRY_VERIFY(!responder.boxes.isEmpty());
            QCOMPARE(responder.boxes.size(), 1);
            QVERIFY2(responder.boxes.first().text.contains(dbPath()), qPrintable(responder.boxes.first().text));
            QVERIFY(LogCapture::count(QtWarningMsg, QStringLiteral("Failed to open database:")) >= 1);
            // Enrolment fails softly; nothing is written into the file.
            cv::Mat feature(1, 128, CV_32F, cv::Scalar(0.5f));
            QCOMPARE(w.enrollFace(feature, cv::Mat(112, 112, CV_8UC3, cv::Scalar(1, 2, 3))), -1);
            w.logEntrance(1);
            w.loadFaceNames();
        }
        QCOMPARE(digest(dbPath()), before);
        QVERIFY(!QFile::exists(dbPath() + QStringLiteral("-wal"))
                || QFileInfo(dbPath() + QStringLiteral("-wal")).size() == 0);
    }

    // Another process holds the database: start-up waits a bounded time, statements
    // that cannot get in fail with a warning after the busy timeout, and once the lock
    // is gone the window stores faces again.
    void lockedByAnotherProcess_data()
    {
        QTest::addColumn<bool>("exclusive");
        QTest::newRow("another writer's open transaction") << false;
        QTest::newRow("exclusive locking mode") << true;
    }

    void lockedByAnotherProcess()
    {
        QFETCH(bool, exclusive);
        QVERIFY(makeStore(3));
        QProcess locker;
        locker.start(childProgram(),
                     {QStringLiteral("lock"), exclusive ? QStringLiteral("exclusive") : QStringLiteral("write")});
        QVERIFY(locker.waitForStarted(5000));
        QString all;
        QVERIFY2(!waitForChildLine(locker, QStringLiteral("LOCKED"), 10000, &all).isNull(), qPrintable(all));

        BoxResponder responder;
        StallMeter stalls;
        QElapsedTimer clock;
        clock.start();
        auto w = std::make_unique<MainWindow>();
        const qint64 startMs = clock.elapsed();
        cv::Mat feature(1, 128, CV_32F, cv::Scalar(0.25f));
        clock.restart();
        const int whileLocked = w->enrollFace(feature, cv::Mat(112, 112, CV_8UC3, cv::Scalar(9, 9, 9)));
        const qint64 enrolMs = clock.elapsed();
        qInfo() << "locked faces.db: start-up" << startMs << "ms, an enrolment" << enrolMs << "ms";
        QVERIFY2(startMs < 20000, qPrintable(QString::number(startMs)));
        QVERIFY2(enrolMs < 8000, qPrintable(QString::number(enrolMs)));
        // A writer's transaction leaves the store readable: the face is kept under a
        // reserved id. An exclusive lock leaves nothing to read an id from.
        if (exclusive)
            QCOMPARE(whileLocked, -1);
        else
            QVERIFY(whileLocked > 0);
        QCOMPARE(P::storeWriter(*w).keptCount(), exclusive ? 0 : 1);
        QVERIFY(LogCapture::count(QtWarningMsg, QStringLiteral("database is locked")) >= 1);
        QVERIFY(responder.boxes.isEmpty());

        locker.kill();
        locker.waitForFinished(5000);
        QTRY_COMPARE(P::storeWriter(*w).keptCount(), 0);
        const int id = w->enrollFace(feature, cv::Mat(112, 112, CV_8UC3, cv::Scalar(9, 9, 9)));
        QVERIFY(id > whileLocked);
        w.reset();
        const Check check = inspect(dbPath());
        QCOMPARE(check.quickCheck, QStringLiteral("ok"));
        QCOMPARE(check.faces, exclusive ? 4 : 5);
        QCOMPARE(check.facesWithoutEmbedding, 0);
    }

    // A read-only faces.db: the window starts with the stored faces, says once that
    // nothing new is stored, and the file is unchanged.
    void readOnlyDatabase()
    {
        QVERIFY(makeStore(2));
        const QByteArray before = digest(dbPath());
        if (!makeImmutable(dbPath()))
            QSKIP("chattr +i is not available here");
        {
            BoxResponder responder;
            MainWindow w;
            w.loadFaceNames();
            QCOMPARE(P::faceNames(w).size(), 2);
            cv::Mat feature(1, 128, CV_32F, cv::Scalar(0.5f));
            // Kept in memory for this run, so the face is known while the window lives.
            const int id = w.enrollFace(feature, cv::Mat(112, 112, CV_8UC3, cv::Scalar(1, 2, 3)));
            QVERIFY(id > 2);
            w.logEntrance(id);
            w.logExit(id);
            QCOMPARE(LogCapture::count(QtWarningMsg, QStringLiteral("The database is read-only")), 1);
            QCOMPARE(LogCapture::count(QtWarningMsg, QStringLiteral("Face not enrolled")), 0);
            QVERIFY(P::statusText(w, StatusLine::Topic::Store).contains(QStringLiteral("read-only")));
            QVERIFY(responder.boxes.isEmpty());
        }
        QCOMPARE(digest(dbPath()), before);
    }

    // A read-only store with a known face, also when its folder cannot take the journal
    // files: the face is recognised in the real tick, with one warning in all.
    void readOnlyStoreRecognises_data()
    {
        QTest::addColumn<bool>("folderToo");
        QTest::newRow("file read-only") << false;
        QTest::newRow("file and its folder read-only") << true;
    }

    void readOnlyStoreRecognises()
    {
        QFETCH(bool, folderToo);
        QVERIFY(makeStore(0));
        writeSettings(faceSettings(10));
        int faceId = 0;
        {
            MainWindow w;
            QVERIFY(P::hasFaceModels(w));
            QVERIFY(playFile(w, faceOnlyVideo));
            for (int i = 0; i < 12; ++i)
                w.processFrame();
            QCOMPARE(P::lastSeen(w).size(), 1);
            faceId = P::lastSeen(w).keys().first();
            w.stopCapture();
        }
        QVERIFY(faceId > 0);
        // Back to one file: the journal files go when the last connection closes.
        QSqlDatabase::database().close();
        const QByteArray before = digest(dbPath());
        if (!makeImmutable(dbPath()) || (folderToo && !makeImmutable(configDir())))
            QSKIP("chattr +i is not available here");
        LogCapture::clear();
        {
            BoxResponder responder;
            MainWindow w;
            QVERIFY(P::hasFaceModels(w));
            QVERIFY(!P::knownFaces(w).isEmpty());
            QCOMPARE(P::faceNames(w).value(faceId), QStringLiteral("Unnamed"));
            QVERIFY(playFile(w, faceOnlyVideo));
            // The offscreen platform's own complaints about window sizes do not count.
            const auto warnings = [] {
                return LogCapture::count(QtWarningMsg, QString())
                       - LogCapture::count(QtWarningMsg, QStringLiteral("propagateSizeHints"));
            };
            const int warningsBefore = warnings();
            for (int i = 0; i < 60; ++i) {
                w.processFrame();
                QCoreApplication::processEvents();
            }
            QVERIFY(P::lastSeen(w).contains(faceId));
            QCOMPARE(P::lastSeen(w).size(), 1);
            QCOMPARE(LogCapture::count(QtWarningMsg, QStringLiteral("The database is read-only")), 1);
            // Nothing per tick, nor per refused row: the one warning came at start-up.
            QVERIFY2(warnings() == warningsBefore, qPrintable(LogCapture::texts().join(QLatin1Char('\n'))));
            QVERIFY(LogCapture::count(QStringLiteral("Parameter count mismatch")) == 0);
            QVERIFY(P::statusText(w, StatusLine::Topic::Store).contains(QStringLiteral("read-only")));
            w.stopCapture();
        }
        QCOMPARE(digest(dbPath()), before);
    }

    // Another process holds BEGIN IMMEDIATE for twenty seconds (ten do on a quiet machine)
    // while a stranger comes into view, is enrolled, triggers a detection, leaves and has
    // the visit closed: no tick waits on the lock, and once it goes every row is there,
    // each once.
    void lockHeldWhileAStrangerVisits()
    {
        QVERIFY(makeStore(0));
        const QString images = velmora::test::makeScratchDir(QStringLiteral("detections-locked"));
        writeSettings(faceSettings(1, images));
        QProcess locker;
        locker.start(childProgram(), {QStringLiteral("lock"), QStringLiteral("write"), QStringLiteral("20")});
        QVERIFY(locker.waitForStarted(5000));
        QString all;
        QVERIFY2(!waitForChildLine(locker, QStringLiteral("LOCKED"), 10000, &all).isNull(), qPrintable(all));

        BoxResponder responder;
        MainWindow w;
        QVERIFY(P::hasFaceModels(w));
        QVERIFY(P::hasYoloDetector(w));
        QVERIFY(playFile(w, faceVideo));
        // The stages that touch the store (enrolment and entrances, exits, the detection
        // row), timed per tick apart from the inference around them.
        velmora::StageClock stages;
        stages.activate();
        stages.take();
        qint64 longestTickMs = 0;
        double longestStoreMs = 0;
        int ticks = 0;
        int mostKept = 0;
        bool opened = false;
        bool closedWhileLocked = false;
        QMap<QString, int> countsAtExit;
        while (locker.state() != QProcess::NotRunning && ticks < 1000) {
            const QMap<QString, int> counts =
                P::expressionCounts(w).isEmpty() ? QMap<QString, int>() : P::expressionCounts(w).constBegin().value();
            QElapsedTimer tick;
            tick.start();
            w.processFrame();
            longestTickMs = std::max(longestTickMs, tick.elapsed());
            const velmora::StageClock::Sample sample = stages.take();
            double storeMs = 0;
            for (const velmora::Stage stage :
                 {velmora::Stage::Identify, velmora::Stage::Visits, velmora::Stage::Reactions})
                storeMs += sample.ns[static_cast<int>(stage)] / 1e6;
            longestStoreMs = std::max(longestStoreMs, storeMs);
            ++ticks;
            mostKept = std::max(mostKept, P::storeWriter(w).keptCount());
            if (!P::openVisits(w).isEmpty()) {
                opened = true;
            } else if (opened && !closedWhileLocked) {
                closedWhileLocked = locker.state() != QProcess::NotRunning;
                countsAtExit = counts;
            }
            QTest::qWait(20);
        }
        if (locker.state() != QProcess::NotRunning)
            QVERIFY(locker.waitForFinished(15000));
        QCOMPARE(locker.exitCode(), 0);
        stages.deactivate();
        qInfo() << "lock held 20 s:" << ticks << "ticks, longest" << longestTickMs << "ms, longest in the store stages"
                << longestStoreMs << "ms; at most" << mostKept << "rows kept";
        QVERIFY2(closedWhileLocked, "the visit did not open and close while the lock was held");
        QVERIFY2(mostKept >= 4, qPrintable(QString::number(mostKept)));
        // The whole tick includes face and object inference, whose time depends on the
        // machine; the share the store may take of it is what is bounded here.
        QVERIFY2(longestStoreMs < 100, qPrintable(QString::number(longestStoreMs)));
        QVERIFY(LogCapture::count(QtWarningMsg, QStringLiteral("⏳ Kept until faces.db can be written:")) >= 4);
        QTRY_COMPARE(P::storeWriter(w).keptCount(), 0);
        w.stopCapture();

        QSqlQuery q(QSqlDatabase::database());
        QVERIFY(q.exec(QStringLiteral("SELECT id, representative_image FROM faces")));
        QVERIFY(q.next());
        const int faceId = q.value(0).toInt();
        QVERIFY2(QFile::exists(q.value(1).toString()), qPrintable(q.value(1).toString()));
        QVERIFY(!q.next());
        QCOMPARE(storeValue(QStringLiteral("SELECT COUNT(*) FROM embeddings WHERE face_id = %1").arg(faceId)).toInt(),
                 1);
        QCOMPARE(storeValue(QStringLiteral("SELECT COUNT(*) FROM logs")).toInt(), 1);
        QCOMPARE(storeValue(QStringLiteral("SELECT face_id FROM logs")).toInt(), faceId);
        QVERIFY(!storeValue(QStringLiteral("SELECT exit_time FROM logs")).isNull());
        int counted = 0;
        for (auto it = countsAtExit.cbegin(); it != countsAtExit.cend(); ++it)
            counted += it.key().isEmpty() ? 0 : it.value();
        QVERIFY(counted > 0);
        QCOMPARE(storeValue(QStringLiteral("SELECT angry_count + disgust_count + fearful_count + happy_count + "
                                           "neutral_count + sad_count + surprised_count FROM logs"))
                     .toInt(),
                 counted);
        // The lock holder's own row was rolled back; every detection row is ours, once.
        const int detections = storeValue(QStringLiteral("SELECT COUNT(*) FROM yolodets")).toInt();
        QVERIFY(detections >= 1);
        QCOMPARE(storeValue(QStringLiteral("SELECT COUNT(DISTINCT captured_image) FROM yolodets")).toInt(), detections);
        QCOMPARE(LogCapture::count(QStringLiteral("✅ Logged detection:")), detections);
        QCOMPARE(LogCapture::count(QStringLiteral("Logged entrance for face ID:")), 1);
        QCOMPARE(LogCapture::count(QStringLiteral("Logged exit for face ID:")), 1);
        QVERIFY(responder.boxes.isEmpty());
    }

    // Closing the window where there is no tray host while a face is in view: the frame
    // loop stops first, so no tick opens a visit after the last exit.
    void closeWithoutTrayHostLeavesNoOpenVisit()
    {
        QVERIFY(makeStore(0));
        writeSettings(faceSettings(10));
        {
            MainWindow w;
            QVERIFY(P::hasFaceModels(w));
            QVERIFY(playFile(w, faceOnlyVideo));
            P::frameTimer(w).start(P::delayMs(w));
            QTRY_VERIFY(!P::openVisits(w).isEmpty());
            w.close();
            QTest::qWait(500);
            QVERIFY(P::openVisits(w).isEmpty());
        }
        QCOMPARE(storeValue(QStringLiteral("SELECT COUNT(*) FROM logs")).toInt() >= 1, true);
        QCOMPARE(storeValue(QStringLiteral("SELECT COUNT(*) FROM logs WHERE exit_time IS NULL")).toInt(), 0);
    }

    // SIGKILL while visits are open: the next start closes them with a time that run is
    // known to have been alive at, never later than the kill; a face in view gets the
    // last sighting the killed run wrote, not one time for all.
    void killedWithFacesInView_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::newRow("real ticks with a face in view") << "faces";
        QTest::newRow("enrolments and visits in a tight loop") << "enrol";
    }

    void killedWithFacesInView()
    {
        QFETCH(QString, mode);
        QVERIFY(makeStore(0));
        writeSettings(faceSettings(10));
        QProcess child;
        child.start(childProgram(),
                    mode == QLatin1String("faces") ? QStringList{mode, faceOnlyVideo} : QStringList{mode});
        QVERIFY(child.waitForStarted(5000));
        QString all;
        if (mode == QLatin1String("faces"))
            QVERIFY2(!waitForChildLine(child, QStringLiteral("OPEN 1"), 30000, &all).isNull(), qPrintable(all));
        else
            QVERIFY2(!waitForChildLine(child, QStringLiteral("ENROLLED 20"), 30000, &all).isNull(), qPrintable(all));
        // Into the next second, so the kill is later than every time written; with a face
        // in view, long enough for its last sighting to be written after its entrance.
        QTest::qWait(mode == QLatin1String("faces") ? 1200 + 1000 * velmora::VisitTracker::kSightingsEverySeconds
                                                    : 1200);
        const QString killedAt = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
        ::kill(child.processId(), SIGKILL);
        QVERIFY(child.waitForFinished(5000));

        const int open = storeValue(QStringLiteral("SELECT COUNT(*) FROM logs WHERE exit_time IS NULL")).toInt();
        QVERIFY2(open >= 1, "the killed run left no visit open");
        const QString heartbeat = storeValue(QStringLiteral("SELECT last_alive FROM store_heartbeat")).toString();
        QVERIFY(!heartbeat.isEmpty());
        const QString lastWrite =
            storeValue(QStringLiteral("SELECT MAX(t) FROM (SELECT MAX(entrance_time) AS t FROM logs UNION ALL "
                                      "SELECT MAX(exit_time) FROM logs UNION ALL "
                                      "SELECT datetime(MAX(last_seen_utc), 'unixepoch', 'localtime') FROM logs)"))
                .toString();
        const QString openSightings = QStringLiteral("SELECT COUNT(*) FROM logs WHERE exit_time IS NULL AND "
                                                     "last_seen_utc > entrance_utc");
        if (mode == QLatin1String("faces"))
            QVERIFY(storeValue(openSightings).toInt() >= 1);
        const QString lastAlive = std::max(heartbeat, lastWrite);
        const int highestOpen = storeValue(QStringLiteral("SELECT MAX(id) FROM logs WHERE exit_time IS NULL")).toInt();

        LogCapture::clear();
        {
            MainWindow w;
        }
        QCOMPARE(storeValue(QStringLiteral("SELECT COUNT(*) FROM logs WHERE exit_time IS NULL")).toInt(), 0);
        QCOMPARE(LogCapture::count(QStringLiteral("Closed %1 visits left open by an earlier run").arg(open)), 1);
        const QString latestExit =
            storeValue(QStringLiteral("SELECT MAX(exit_time) FROM logs WHERE id <= %1").arg(highestOpen)).toString();
        QVERIFY2(latestExit <= lastAlive, qPrintable(latestExit + " > " + lastAlive));
        QVERIFY2(latestExit <= killedAt, qPrintable(latestExit + " > " + killedAt));
        QCOMPARE(storeValue(QStringLiteral("SELECT COUNT(*) FROM logs WHERE exit_time < entrance_time")).toInt(), 0);
        QCOMPARE(storeValue(QStringLiteral("SELECT COUNT(*) FROM logs WHERE id <= %1 AND (exit_utc < entrance_utc "
                                           "OR exit_utc != last_seen_utc)")
                                .arg(highestOpen))
                     .toInt(),
                 0);
    }

    // A face folder that cannot take files: reported once, faces still enrolled with
    // the path (the face log shows the picture as missing).
    void unwritableFaceFolder()
    {
        QVERIFY(makeStore(0));
        const QString folder = velmora::test::makeScratchDir(QStringLiteral("faces-locked"));
        if (!makeImmutable(folder))
            QSKIP("chattr +i is not available here");
        writeSettings({{"Input/maxCamerasToCheck", 0}, {"Save/ImageFolder", folder}});
        MainWindow w;
        for (int i = 0; i < 3; ++i) {
            cv::Mat feature(1, 128, CV_32F);
            cv::randu(feature, -1.0, 1.0);
            QVERIFY(w.enrollFace(feature, cv::Mat(112, 112, CV_8UC3, cv::Scalar(i, 2, 3))) > 0);
        }
        QCOMPARE(storeValue(QStringLiteral("SELECT COUNT(*) FROM faces")).toInt(), 3);
        QCOMPARE(storeValue(QStringLiteral("SELECT COUNT(*) FROM embeddings")).toInt(), 3);
        QVERIFY(QDir(folder).isEmpty());
        QCOMPARE(LogCapture::count(QtWarningMsg, QStringLiteral("Face images cannot be written")), 1);
        QVERIFY(P::statusText(w, StatusLine::Topic::Store).contains(folder));
    }

    // Recording into a folder that cannot take files: the "Recording Failed" box, no
    // recording, and what the folder held stays. A folder that cannot even be created is
    // replaced by the default folder when the settings are read, and the recording goes
    // there.
    void unusableOutputFolder_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("read-only folder") << "read-only";
        QTest::newRow("missing folder that cannot be created") << "missing";
    }

    void unusableOutputFolder()
    {
        QFETCH(QString, kind);
        const QString base = velmora::test::makeScratchDir(QStringLiteral("out-") + kind);
        QString folder = base + QStringLiteral("/videos");
        QDir().mkpath(folder);
        QVERIFY(writeVideo(folder + QStringLiteral("/earlier.avi"), 20, 160, 120));
        const QByteArray earlier = digest(folder + QStringLiteral("/earlier.avi"));
        if (kind == QLatin1String("missing")) {
            folder = base + QStringLiteral("/locked/deeper/videos");
            QDir().mkpath(base + QStringLiteral("/locked"));
            if (!makeImmutable(base + QStringLiteral("/locked")))
                QSKIP("chattr +i is not available here");
        } else if (!makeImmutable(folder)) {
            QSKIP("chattr +i is not available here");
        }
        for (const QString &format : {QStringLiteral(".avi"), QStringLiteral(".mp4")}) {
            writeSettings({{"Save/OutputFolder", folder}, {"Save/VideoFormat", format}});
            BoxResponder responder;
            MainWindow w;
            QVERIFY(playFile(w, video));
            w.processFrame();
            w.toggleRecording();
            if (kind == QLatin1String("missing")) {
                const QString downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
                QCOMPARE(P::outputFolder(w), downloads);
                QVERIFY(P::isRecording(w));
                QCOMPARE(QFileInfo(P::recordPath(w)).absolutePath(), QFileInfo(downloads).absoluteFilePath());
                w.stopCapture();
                QVERIFY(responder.boxes.isEmpty());
                continue;
            }
            QTRY_COMPARE(responder.boxes.size(), 1);
            QCOMPARE(responder.boxes.first().title, QStringLiteral("Recording Failed"));
            QCOMPARE(responder.boxes.first().text, QStringLiteral("Failed to open video file for recording."));
            QVERIFY(!P::isRecording(w));
            for (int i = 0; i < 5; ++i)
                w.processFrame();
            w.stopCapture();
        }
        QCOMPARE(digest(base + QStringLiteral("/videos/earlier.avi")), earlier);
    }

    // A folder that fills up while recording, with roll-overs into it: no crash, the
    // earlier file is intact, the frames that fitted are readable, and a roll-over
    // that cannot open a file says so.
    void fullOutputFolder_data()
    {
        QTest::addColumn<QString>("format");
        QTest::newRow("avi") << ".avi";
        QTest::newRow("mp4") << ".mp4";
    }

    void fullOutputFolder()
    {
        QFETCH(QString, format);
        const QString folder = velmora::test::makeScratchDir(QStringLiteral("full") + format);
        if (!mountSmallTmpfs(folder, 12 * 1024))
            QSKIP("cannot mount a small tmpfs here");
        const auto unmountLater = qScopeGuard([&folder] { unmount(folder); });
        QVERIFY(writeVideo(folder + QStringLiteral("/earlier.avi"), 20, 160, 120));
        const QByteArray earlier = digest(folder + QStringLiteral("/earlier.avi"));
        const QString noisy = velmora::test::makeScratchDir(QStringLiteral("noisy")) + QStringLiteral("/noise.avi");
        QVERIFY(velmora::test::writeTestVideo(noisy, 600, 25, cv::Size(320, 240), [](int) {
            cv::Mat frame(240, 320, CV_8UC3);
            cv::randu(frame, 0, 255);
            return frame;
        }));
        writeSettings({{"Save/OutputFolder", folder}, {"Save/VideoFormat", format}, {"Save/recordMaxFrames", 30}});
        BoxResponder responder;
        StallMeter stalls;
        MainWindow w;
        QVERIFY(playFile(w, noisy));
        w.processFrame();
        w.toggleRecording();
        QVERIFY(P::isRecording(w));
        int ticks = 0;
        for (; ticks < 590 && P::isRecording(w); ++ticks) {
            w.processFrame();
            QCoreApplication::processEvents();
        }
        QVERIFY2(!P::isRecording(w), "the disk never filled up");
        QTRY_VERIFY(!responder.boxes.isEmpty());
        // Stopped while writing, or refused at a roll-over.
        const QStringList texts = {
            QStringLiteral("The disk is full. The recording was stopped; the frames recorded so far are saved."),
            QStringLiteral("Failed to open video file for recording.")};
        QVERIFY2(texts.contains(responder.boxes.last().text), qPrintable(responder.boxes.last().text));
        w.stopCapture();
        QCoreApplication::processEvents();
        qInfo() << format << "full folder: files" << filesIn(folder) << "boxes" << responder.titles() << "longest stall"
                << stalls.longestGapMs() << "ms";
        QCOMPARE(digest(folder + QStringLiteral("/earlier.avi")), earlier);
        // Every frame written went into a file that plays to its end.
        int readable = 0;
        for (const QString &name : filesIn(folder)) {
            if (name == QLatin1String("earlier.avi"))
                continue;
            const int frames = countReadableFrames(folder + QLatin1Char('/') + name);
            QVERIFY2(frames > 0, qPrintable(name));
            readable += frames;
        }
        qInfo() << format << "ticks recorded" << ticks << "frames readable from the full folder:" << readable;
        QVERIFY(readable >= ticks - 2);
        for (const BoxResponder::Box &box : std::as_const(responder.boxes))
            QCOMPARE(box.title, QStringLiteral("Recording Failed"));
    }

    // SIGKILL while faces are enrolled and visits opened and closed: the file passes
    // quick_check and holds no half-written face.
    void killDuringEnrolment_data()
    {
        QTest::addColumn<int>("enrolments");
        QTest::newRow("killed after 5 enrolments") << 5;
        QTest::newRow("killed after 40 enrolments") << 40;
        QTest::newRow("killed after 150 enrolments") << 150;
    }

    void killDuringEnrolment()
    {
        QFETCH(int, enrolments);
        QProcess child;
        child.start(childProgram(), {QStringLiteral("enrol")});
        QVERIFY(child.waitForStarted(5000));
        int done = 0;
        QElapsedTimer clock;
        clock.start();
        while (done < enrolments && clock.elapsed() < 60000) {
            done = waitForChildLine(child, QStringLiteral("ENROLLED "), 2000).toInt();
            QTest::qWait(5);
        }
        QVERIFY(done >= enrolments);
        ::kill(child.processId(), SIGKILL);
        QVERIFY(child.waitForFinished(5000));
        done = std::max(done, waitForChildLine(child, QStringLiteral("ENROLLED "), 100).toInt());

        const Check check = inspect(dbPath());
        qInfo() << "killed after" << done << "reported enrolments:" << check.faces << "faces," << check.visits
                << "visits, quick_check" << check.quickCheck;
        QCOMPARE(check.quickCheck, QStringLiteral("ok"));
        QVERIFY(check.faces >= done);
        QCOMPARE(check.facesWithoutEmbedding, 0);
        QCOMPARE(check.orphanEmbeddings, 0);
        QCOMPARE(check.orphanVisits, 0);

        // The next start opens it and sees every face.
        MainWindow w;
        w.loadFaceNames();
        QCOMPARE(P::faceNames(w).size(), check.faces);
    }
};

QTEST_MAIN(TestStorageFaults)
#include "tst_storagefaults.moc"
