// Removing old visits and detections on a real faces.db, with real files in the
// detection folders and beside them.
#include <QtTest>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

#include "faces/analysisdatabase.h"
#include "faces/storeretention.h"
#include "faces/storewriter.h"
#include "testenv.h"

#include <algorithm>

using velmora::StoreRetention;
using velmora::StoreWriter;

namespace {
// The layout SQLite gives CURRENT_TIMESTAMP. With the largest unit first and fixed widths,
// comparing two such texts also compares their times.
const char kFormat[] = "yyyy-MM-dd HH:mm:ss";

// File-level because a Qt message handler is a plain function without an object. init() empties
// the list, so it holds the messages of the current test.
QStringList logged;
QtMessageHandler previousHandler = nullptr;
// Records each message and passes it on, so the test library still prints it.
void collect(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    logged.append(message);
    if (previousHandler)
        previousHandler(type, context, message);
}

// A second connection to the same file that holds the write lock, as another process would.
class Locker
{
public:
    explicit Locker(const QString &path)
    {
        // A connection of its own is needed: SQLite does not lock a connection out of its own
        // transaction, and the retention code works on the default one.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("locker"));
        db.setDatabaseName(path);
        db.open();
        // IMMEDIATE takes the write lock at once, where a plain BEGIN would wait for the first
        // write. Other connections can still read, which lets the tests look at the tables while
        // the lock is held. A failure leaves locked() false, and the tests check that first.
        m_locked = QSqlQuery(db).exec(QStringLiteral("BEGIN IMMEDIATE"));
    }
    ~Locker() { release(); }
    bool locked() const { return m_locked; }
    void release()
    {
        // Makes a second call harmless, so the destructor can run after an explicit release().
        if (!QSqlDatabase::contains(QStringLiteral("locker")))
            return;
        {
            // The block ends the life of the handle and its query before removeDatabase(), which
            // warns about a connection still in use. The `false` keeps database() from opening a
            // closed connection again.
            QSqlDatabase db = QSqlDatabase::database(QStringLiteral("locker"), false);
            QSqlQuery(db).exec(QStringLiteral("ROLLBACK"));
            db.close();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("locker"));
        m_locked = false;
    }

private:
    bool m_locked = false;
};

// Creates a one-byte file along with any folders missing on the way to it, such as images/sub.
void touch(const QString &path)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY2(file.open(QIODevice::WriteOnly), qPrintable(path));
    file.write("x");
}

// Returns the first column of a query on the default connection as sorted text, so comparisons do
// not depend on row order. Numbers come back as text too: a count of 2 is "2".
QStringList column(const QString &sql)
{
    QStringList values;
    QSqlQuery query;
    // A failed query yields its error as the one value, so a comparison fails with the reason in
    // view instead of passing against an expected empty list.
    if (!query.exec(sql))
        return {QStringLiteral("error: ") + query.lastError().text()};
    while (query.next())
        values << query.value(0).toString();
    values.sort();
    return values;
}
} // namespace

// init() gives each test and data row the same rows and files. A test then sets up its own
// StoreRetention with folders and a limit, runs a pass from the fixed moment `now`, and compares
// what is left against allDetections, allVisits and allFiles. The database stays open throughout
// on the default connection, which the helpers' queries use without naming it.
class TestStoreRetention : public QObject
{
    Q_OBJECT

private:
    // Kept so that Locker can open the same database file a second time.
    QString path;
    QString base;
    QString images;
    QString videos;
    QString outside;
    QString faceFolder;
    // The moment every pass counts back from, local time.
    const QDateTime now{QDate(2026, 6, 15), QTime(12, 0, 0)};

    QString file(const QString &name) const { return base + QLatin1Char('/') + name; }

    // A detection row as the reaction writes it, its time in UTC like CURRENT_TIMESTAMP.
    void addDetection(const QString &label, qint64 ageSeconds, const QString &image)
    {
        QSqlQuery query;
        query.prepare("INSERT INTO yolodets (object_names, detection_time, captured_image) VALUES (?, ?, ?)");
        query.addBindValue(label);
        // With a local zone two hours ahead of UTC, `now` is 10:00:00 in UTC, and an age of 3600
        // seconds is stored as 2026-06-15 09:00:00.
        query.addBindValue(now.toUTC().addSecs(-ageSeconds).toString(kFormat));
        query.addBindValue(image);
        QVERIFY2(query.exec(), qPrintable(query.lastError().text()));
    }

    // A visit in local time; a negative exit age leaves it open.
    int addVisit(int faceId, qint64 entranceAgeSeconds, qint64 exitAgeSeconds)
    {
        QSqlQuery query;
        query.prepare("INSERT INTO logs (face_id, entrance_time, exit_time, happy_count) VALUES (?, ?, ?, 3)");
        query.addBindValue(faceId);
        query.addBindValue(now.addSecs(-entranceAgeSeconds).toString(kFormat));
        // An empty QVariant is stored as NULL, which marks the visit as still open.
        query.addBindValue(exitAgeSeconds < 0 ? QVariant() : QVariant(now.addSecs(-exitAgeSeconds).toString(kFormat)));
        query.exec();
        return query.lastInsertId().toInt();
    }

    int addFace(const QString &name, const QString &image)
    {
        QSqlQuery query;
        query.prepare("INSERT INTO faces (name, first_seen, representative_image) VALUES (?, '2020-01-01 00:00:00', ?)");
        query.addBindValue(name);
        query.addBindValue(image);
        query.exec();
        const int id = query.lastInsertId().toInt();
        query.prepare("INSERT INTO embeddings (face_id, embedding) VALUES (?, ?)");
        query.addBindValue(id);
        // The content does not matter here: the tests check that the row survives, not what it
        // holds.
        query.addBindValue(QByteArray(512, '\1'));
        query.exec();
        // The file has to exist, or filesLeft() could not show that face images are spared.
        touch(image);
        return id;
    }

    // Maps a readable label to the row id of its visit, since `logs` has no text column the tests
    // could name a visit by.
    QHash<QString, int> visits;

    // Rows on both sides of 30 days and of 1 day, and files that no removed row may take along.
    void seed()
    {
        constexpr qint64 day = 24 * 60 * 60;
        const int anna = addFace("Anna", faceFolder + "/face_anna.jpg");
        // A face image in the detection image folder (both folders set to one place).
        const int ben = addFace("Ben", images + "/face_ben.jpg");

        // At a limit of 30 days, this row and the next are past it, the next by a single second.
        // The third lies exactly on the limit and stays, so a row goes when it is older than the
        // limit, not when it is equal to it.
        addDetection("old", 40 * day, images + "/old.jpg");
        addDetection("just over", 30 * day + 1, images + "/sub/over.jpg");
        addDetection("exactly 30 days", 30 * day, images + "/edge.jpg");
        addDetection("new", 2 * 60 * 60, images + "/new.jpg");
        // The row is old enough to go, but its file lies in neither detection folder and stays on
        // disk.
        addDetection("outside", 40 * day, outside + "/old.jpg");
        addDetection("in the video folder", 40 * day, videos + "/named.mp4");
        // Two rows name one file. The old row goes, and the file stays for the newer row.
        addDetection("shared old", 40 * day, images + "/shared.jpg");
        addDetection("shared new", 60 * 60, images + "/shared.jpg");
        // This row goes too, while the picture stays because Ben's row in `faces` still names it.
        addDetection("names a face image", 40 * day, images + "/face_ben.jpg");
        addDetection("no image", 40 * day, QString());
        // stray.jpg is named by no row at all, so no removal may take it along.
        for (const QString &name : {"old.jpg", "sub/over.jpg", "edge.jpg", "new.jpg", "shared.jpg", "stray.jpg"})
            touch(images + "/" + name);
        touch(outside + "/old.jpg");
        touch(videos + "/named.mp4");
        // Clips are named by no row: they stay, whatever their age.
        touch(videos + "/Detection_20200101_000000.mp4");

        visits.clear();
        // The exit time decides, not the entrance: the next visit began 31 days ago but ended 29
        // days ago and stays at a limit of 30. The open one has no exit time and stays however
        // long ago it began.
        visits["ended 40 days ago"] = addVisit(anna, 41 * day, 40 * day);
        visits["ended 29 days ago"] = addVisit(ben, 31 * day, 29 * day);
        visits["open since 60 days"] = addVisit(ben, 60 * day, -1);
        visits["ended an hour ago"] = addVisit(anna, 2 * 60 * 60, 60 * 60);
    }

    // Turns the ids still in `logs` back into their labels, sorted like allVisits. The ids are
    // compared as text because column() returns text.
    QStringList visitsLeft() const
    {
        QStringList left;
        const QStringList ids = column("SELECT id FROM logs");
        for (auto it = visits.cbegin(); it != visits.cend(); ++it)
            if (ids.contains(QString::number(it.value())))
                left << it.key();
        left.sort();
        return left;
    }

    QStringList filesLeft() const
    {
        QStringList left;
        // Walks the subfolders too and lists files but not folders. Paths relative to `base` let
        // the expected lists read like "images/old.jpg".
        QDirIterator it(base, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext())
            left << QDir(base).relativeFilePath(it.next());
        left.sort();
        return left;
    }

    // Static, because the three lists below call it while the object is still being built.
    static QStringList sorted(QStringList list)
    {
        list.sort();
        return list;
    }

    const QStringList allDetections = sorted({"old", "just over", "exactly 30 days", "new", "outside",
                                              "in the video folder", "shared old", "shared new",
                                              "names a face image", "no image"});
    const QStringList allFiles = sorted({"images/old.jpg", "images/sub/over.jpg", "images/edge.jpg", "images/new.jpg",
                                         "images/shared.jpg", "images/stray.jpg", "images/face_ben.jpg",
                                         "outside/old.jpg", "videos/named.mp4", "videos/Detection_20200101_000000.mp4",
                                         "faces/face_anna.jpg"});
    const QStringList allVisits =
        sorted({"ended 40 days ago", "ended 29 days ago", "open since 60 days", "ended an hour ago"});

private slots:
    void initTestCase()
    {
        velmora::test::resetTestHome();
        path = velmora::test::makeScratchDir(QStringLiteral("retention")) + QStringLiteral("/faces.db");
        QString error;
        // Opened as the default connection, which is what a QSqlQuery built without a connection
        // uses.
        QVERIFY2(velmora::openAnalysisDatabase(path, QLatin1String(QSqlDatabase::defaultConnection), &error),
                 qPrintable(error));
        previousHandler = qInstallMessageHandler(collect);
    }

    void cleanupTestCase() { qInstallMessageHandler(previousHandler); }

    void init()
    {
        QSqlQuery query;
        // Visits and embeddings refer to faces by id, so their rows are deleted before the faces.
        for (const char *table : {"logs", "embeddings", "faces", "yolodets"})
            QVERIFY(query.exec(QStringLiteral("DELETE FROM %1").arg(table)));
        base = velmora::test::makeScratchDir(QStringLiteral("retention-files"));
        images = file("images");
        videos = file("videos");
        outside = file("outside");
        faceFolder = file("faces");
        for (const QString &folder : {images, videos, outside, faceFolder})
            QVERIFY(QDir().mkpath(folder));
        // Cleared before seeding, so what a test finds in the log comes from its own steps. The
        // row with the limit 0 relies on this when it expects an empty log.
        logged.clear();
        seed();
    }

    void removesOnlyWhatIsPastTheLimit_data()
    {
        QTest::addColumn<int>("keepDays");
        QTest::addColumn<QStringList>("removedDetections");
        QTest::addColumn<QStringList>("removedVisits");
        QTest::addColumn<QStringList>("removedFiles");

        // A limit of 0 switches removal off; it does not mean that everything is too old.
        QTest::newRow("0 keeps everything") << 0 << QStringList() << QStringList() << QStringList();
        const QStringList pastThirty{"old",        "just over",          "outside", "in the video folder",
                                     "shared old", "names a face image", "no image"};
        // Seven rows go but three files. The other four rows name a file outside the folders, one
        // still shared, a face's picture, or none.
        QTest::newRow("30 days") << 30 << pastThirty << QStringList{"ended 40 days ago"}
                                 << QStringList{"images/old.jpg", "images/sub/over.jpg", "videos/named.mp4"};
        // At one day the row from exactly 30 days ago is past the limit as well, and takes
        // edge.jpg with it. Rows and visits a few hours old stay.
        QTest::newRow("1 day") << 1 << (QStringList(pastThirty) << "exactly 30 days")
                               << QStringList{"ended 40 days ago", "ended 29 days ago"}
                               << QStringList{"images/old.jpg", "images/sub/over.jpg", "videos/named.mp4",
                                              "images/edge.jpg"};
        QTest::newRow("ten years") << 3650 << QStringList() << QStringList() << QStringList();
    }

    void removesOnlyWhatIsPastTheLimit()
    {
        QFETCH(int, keepDays);
        QFETCH(QStringList, removedDetections);
        QFETCH(QStringList, removedVisits);
        QFETCH(QStringList, removedFiles);

        StoreRetention retention;
        retention.setFolders({images, videos});
        retention.setKeepDays(keepDays);
        // Attached before the pass, so no signal can be missed.
        QSignalSpy visitSignal(&retention, &StoreRetention::visitsRemoved);
        const StoreRetention::Result result = retention.prune(now);

        // What should be left is the full list minus the removed labels. removeOne() keeps the
        // order, so the result is still sorted and can be compared directly.
        QStringList detections = allDetections;
        for (const QString &gone : removedDetections)
            detections.removeOne(gone);
        QStringList visitList = allVisits;
        for (const QString &gone : removedVisits)
            visitList.removeOne(gone);
        QStringList files = allFiles;
        for (const QString &gone : removedFiles)
            files.removeOne(gone);
        QCOMPARE(column("SELECT object_names FROM yolodets"), detections);
        QCOMPARE(visitsLeft(), visitList);
        QCOMPARE(filesLeft(), files);

        // Faces and their embeddings are never touched.
        QCOMPARE(column("SELECT name FROM faces"), (QStringList{"Anna", "Ben"}));
        QCOMPARE(column("SELECT COUNT(*) FROM embeddings"), QStringList{"2"});

        // A pass that finds nothing to remove is still Done, as the ten-year row shows; Off is for
        // the limit 0 alone.
        QCOMPARE(result.outcome, keepDays == 0 ? StoreRetention::Result::Outcome::Off
                                               : StoreRetention::Result::Outcome::Done);
        QCOMPARE(result.detections, int(removedDetections.size()));
        QCOMPARE(result.visits, int(removedVisits.size()));
        QCOMPARE(result.files, int(removedFiles.size()));
        // One signal for the whole pass, however many visits went, and none when no visit did.
        QCOMPARE(visitSignal.count(), removedVisits.isEmpty() ? 0 : 1);
        if (keepDays > 0) {
            // For the 30-day row this reads "Removed 1 visits and 7 detection rows older than 30
            // days, and 3 detection files".
            const QString line = QStringLiteral("Removed %1 visits and %2 detection rows older than %3 days, and %4 "
                                                "detection files")
                                     .arg(removedVisits.size())
                                     .arg(removedDetections.size())
                                     .arg(keepDays)
                                     .arg(removedFiles.size());
            QVERIFY2(logged.contains(line), qPrintable(logged.join('\n')));
        } else {
            QVERIFY(logged.isEmpty());
        }
    }

    // A store another program holds locked loses nothing: neither rows nor files go
    // until the lock is gone, and then all of them do.
    void lockedStoreLosesNothing()
    {
        StoreRetention retention;
        retention.setFolders({images, videos});
        retention.setKeepDays(30);
        {
            // The closing brace of this block destroys the locker and rolls its transaction back,
            // which frees the store for the second pass.
            Locker locker(path);
            QVERIFY(locker.locked());
            const StoreRetention::Result result = retention.prune(now);
            QCOMPARE(result.outcome, StoreRetention::Result::Outcome::Postponed);
            // None of the counts can be negative, so a sum of 0 means all three are 0.
            QCOMPARE(result.detections + result.visits + result.files, 0);
            QCOMPARE(column("SELECT object_names FROM yolodets"), allDetections);
            QCOMPARE(visitsLeft(), allVisits);
            QCOMPARE(filesLeft(), allFiles);
        }
        const StoreRetention::Result later = retention.prune(now);
        QCOMPARE(later.outcome, StoreRetention::Result::Outcome::Done);
        // The same numbers as the 30-day data row: the postponed pass left nothing half done.
        QCOMPARE(later.detections, 7);
        QCOMPARE(later.visits, 1);
        QCOMPARE(later.files, 3);
    }

    // While the writer is holding rows back for a busy store, old rows wait as well.
    void waitsBehindRowsTheWriterKeeps()
    {
        StoreWriter writer;
        {
            Locker locker(path);
            QVERIFY(locker.locked());
            // The lock makes this write fail for now, and the writer keeps the row in memory. It
            // still holds the row after the lock is released.
            QCOMPARE(writer.write(velmora::StoreWrite::detection("person", images + "/kept.jpg")).outcome,
                     StoreWriter::Outcome::Kept);
        }
        StoreRetention retention(&writer);
        retention.setFolders({images, videos});
        retention.setKeepDays(30);
        // Postponed although the store is free again; the row waiting in the writer is what holds
        // the pass back.
        QCOMPARE(retention.prune(now).outcome, StoreRetention::Result::Outcome::Postponed);
        QCOMPARE(column("SELECT COUNT(*) FROM yolodets"), QStringList{QString::number(allDetections.size())});
        writer.retryKept();
        QCOMPARE(writer.keptCount(), 0);
        QCOMPARE(retention.prune(now).outcome, StoreRetention::Result::Outcome::Done);
        // The retried row was written and then survived the pass that removed the old ones.
        QCOMPARE(column("SELECT object_names FROM yolodets WHERE object_names = 'person'"), QStringList{"person"});
    }

    // More rows than one transaction takes are all removed in one pass.
    void manyRowsInBatches()
    {
        // One transaction around the inserts spares SQLite a commit per row.
        QSqlDatabase::database().transaction();
        // Two full batches and a remainder. With a batch size of 100 this would add 207 rows.
        for (int i = 0; i < StoreRetention::kBatchRows * 2 + 7; ++i)
            addDetection(QStringLiteral("bulk"), 90 * 24 * 60 * 60, QString());
        QSqlDatabase::database().commit();
        StoreRetention retention;
        retention.setFolders({images, videos});
        retention.setKeepDays(30);
        const StoreRetention::Result result = retention.prune(now);
        QCOMPARE(result.outcome, StoreRetention::Result::Outcome::Done);
        // The first 7 is the remainder of the bulk rows, the second the seeded rows that are past
        // 30 days.
        QCOMPARE(result.detections, StoreRetention::kBatchRows * 2 + 7 + 7);
        QCOMPARE(column("SELECT COUNT(*) FROM yolodets WHERE object_names = 'bulk'"), QStringList{"0"});
    }

    // Starting removes at once; a limit changed later is applied when it is set.
    void startAndChangedLimit()
    {
        StoreRetention retention;
        retention.setFolders({images, videos});
        // Set before start(), so it is just remembered. At ten years the pass that start() makes
        // finds none of the seeded rows old enough.
        retention.setKeepDays(3650);
        QVERIFY(!retention.started());
        retention.start();
        QVERIFY(retention.started());
        QCOMPARE(column("SELECT COUNT(*) FROM yolodets"), QStringList{QString::number(allDetections.size())});
        // The pass counts back from the real clock; the seeded rows lie around the 15th of June 2026.
        const qint64 daysAgo = now.daysTo(QDateTime::currentDateTime());
        // The limit below must be at least 1, because 0 would switch removal off instead of
        // applying a short limit.
        if (daysAgo + 35 < 1)
            QSKIP("the clock is set before the seeded rows");
        // The added 35 lies between the visits that ended 29 and 40 days before `now`. Ten days
        // after `now` the limit is 45 days, and the visits are 39 and 50 days old: one stays, the
        // other goes. No prune() call follows, because a started object applies a new limit by
        // itself.
        retention.setKeepDays(int(daysAgo + 35));
        QVERIFY(!visitsLeft().contains("ended 40 days ago"));
        QVERIFY(visitsLeft().contains("ended 29 days ago"));
        QVERIFY(visitsLeft().contains("open since 60 days"));
        retention.setKeepDays(0);
        const QStringList before = filesLeft();
        // Without an argument the pass counts back from the current time. At a limit of 0 it
        // leaves the files as they are.
        retention.prune();
        QCOMPARE(filesLeft(), before);
    }

    void insideFolders_data()
    {
        QTest::addColumn<QString>("relative");
        QTest::addColumn<bool>("inside");
        QTest::newRow("in the image folder") << "images/new.jpg" << true;
        QTest::newRow("in a subfolder") << "images/sub/over.jpg" << true;
        QTest::newRow("in the video folder") << "videos/named.mp4" << true;
        QTest::newRow("same name outside") << "outside/old.jpg" << false;
        // The text of this path begins with the image folder but leads out of it, so comparing the
        // paths as written would not be enough.
        QTest::newRow("climbing out") << "images/../outside/old.jpg" << false;
        // "images2" begins with "images"; a match has to end at a folder boundary.
        QTest::newRow("a folder named like the image folder") << "images2/x.jpg" << false;
        // A file that does not exist counts as outside, even when its path lies in the folder.
        QTest::newRow("missing file") << "images/none.jpg" << false;
    }

    void insideFolders()
    {
        QFETCH(QString, relative);
        QFETCH(bool, inside);
        // Creates the file so that its row tests the folder's name; a missing file would give
        // false for a different reason.
        touch(file("images2/x.jpg"));
        StoreRetention retention;
        retention.setFolders({images, videos});
        QCOMPARE(retention.insideFolders(file(relative)), inside);
    }

    void linkOutOfTheFolderIsNotFollowed()
    {
        // The link itself lies in the image folder and its target exists, so the expected false
        // can come only from where the target is.
        QVERIFY(QFile::link(outside + "/old.jpg", images + "/link.jpg"));
        StoreRetention retention;
        retention.setFolders({images, videos});
        QVERIFY(!retention.insideFolders(images + "/link.jpg"));
    }
};

// Runs with a QCoreApplication and no windows, which is enough for files and SQL.
QTEST_GUILESS_MAIN(TestStoreRetention)
#include "tst_storeretention.moc"
