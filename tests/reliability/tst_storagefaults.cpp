#include <QtTest>

#include <QCryptographicHash>
#include <QFile>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStandardPaths>

#include <csignal>
#include <memory>

#include "faces/analysisdatabase.h"
#include "reliabilitysupport.h"
#include "testenv.h"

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
        QString error;
        if (!velmora::openAnalysisDatabase(dbPath(), QStringLiteral("seed"), &error))
            return false;
        QSqlDatabase db = QSqlDatabase::database(QStringLiteral("seed"));
        QSqlQuery query(db);
        for (int i = 0; i < faces; ++i) {
            query.prepare(QStringLiteral("INSERT INTO faces (name, representative_image) VALUES (?, ?)"));
            query.addBindValue(QStringLiteral("Seed %1").arg(i));
            query.addBindValue(QString());
            if (!query.exec())
                return false;
            const int id = query.lastInsertId().toInt();
            cv::Mat feature(1, 128, CV_32F, cv::Scalar(float(i + 1)));
            query.prepare(QStringLiteral("INSERT INTO embeddings (face_id, embedding) VALUES (?, ?)"));
            query.addBindValue(id);
            query.addBindValue(velmora::embeddingToBlob(feature));
            if (!query.exec())
                return false;
        }
        // Back to a single file, so that a read-only copy holds every row.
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
            const auto scalar = [&q](const QString &sql) {
                return q.exec(sql) && q.next() ? q.value(0) : QVariant();
            };
            check.quickCheck = scalar(QStringLiteral("PRAGMA quick_check")).toString();
            check.faces = scalar(QStringLiteral("SELECT COUNT(*) FROM faces")).toInt();
            check.facesWithoutEmbedding = scalar(QStringLiteral(
                "SELECT COUNT(*) FROM faces WHERE id NOT IN (SELECT face_id FROM embeddings)")).toInt();
            check.orphanEmbeddings = scalar(QStringLiteral(
                "SELECT COUNT(*) FROM embeddings WHERE face_id NOT IN (SELECT id FROM faces)")).toInt();
            check.orphanVisits = scalar(QStringLiteral(
                "SELECT COUNT(*) FROM logs WHERE face_id NOT IN (SELECT id FROM faces)")).toInt();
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
    w.onStartPauseClicked();
    P::frameTimer(w).stop();
    return P::isRunning(w);
}

QStringList filesIn(const QString &folder)
{
    return QDir(folder).entryList(QDir::Files, QDir::Name);
}
} // namespace

// faces.db that cannot be used as it is, and a process killed while it writes.
class TestStorageFaults : public QObject
{
    Q_OBJECT

private:
    QString video;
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
        video = velmora::test::makeScratchDir(QStringLiteral("media")) + QStringLiteral("/clip.avi");
        QVERIFY(writeVideo(video, 400, 320, 240));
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
        QVERIFY(!QFile::exists(dbPath() + QStringLiteral("-wal")) || QFileInfo(dbPath() + QStringLiteral("-wal")).size() == 0);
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
        locker.start(childProgram(), {QStringLiteral("lock"), exclusive ? QStringLiteral("exclusive") : QStringLiteral("write")});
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
        QCOMPARE(whileLocked, -1);
        QVERIFY(LogCapture::count(QtWarningMsg, QStringLiteral("database is locked")) >= 1);
        QVERIFY(responder.boxes.isEmpty());

        locker.kill();
        locker.waitForFinished(5000);
        const int id = w->enrollFace(feature, cv::Mat(112, 112, CV_8UC3, cv::Scalar(9, 9, 9)));
        QVERIFY(id > 0);
        w.reset();
        const Check check = inspect(dbPath());
        QCOMPARE(check.quickCheck, QStringLiteral("ok"));
        QCOMPARE(check.faces, 4);
    }

    // A read-only faces.db: the window starts with the stored faces, reports that new
    // faces cannot be stored, and the file is unchanged.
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
            QCOMPARE(w.enrollFace(feature, cv::Mat(112, 112, CV_8UC3, cv::Scalar(1, 2, 3))), -1);
            QVERIFY(LogCapture::count(QtWarningMsg, QStringLiteral("The database is read-only")) >= 1);
            QVERIFY(LogCapture::count(QtWarningMsg, QStringLiteral("Face not enrolled")) >= 1);
            QVERIFY(responder.boxes.isEmpty());
        }
        QCOMPARE(digest(dbPath()), before);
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
        {
            cv::VideoWriter writer(noisy.toStdString(), cv::CAP_FFMPEG, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 25,
                                   cv::Size(320, 240));
            QVERIFY(writer.isOpened());
            for (int i = 0; i < 600; ++i) {
                cv::Mat frame(240, 320, CV_8UC3);
                cv::randu(frame, 0, 255);
                writer.write(frame);
            }
        }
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
        qInfo() << format << "full folder: files" << filesIn(folder) << "boxes" << responder.titles()
                << "longest stall" << stalls.longestGapMs() << "ms";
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
