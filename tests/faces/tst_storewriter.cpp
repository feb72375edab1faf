// The store writer on a real faces.db, with a second connection holding the write lock
// the way another process would.
#include <QtTest>

#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

#include "faces/analysisdatabase.h"
#include "faces/storewriter.h"
#include "faces/visitlog.h"
#include "testenv.h"
#include "storefixture.h"

using velmora::StoreWrite;
using velmora::StoreWriter;

namespace {
// Holds each message collect() receives, as "W text" for a warning and "D text" for other types.
// init() empties it, so the counts a test makes cover that test or data row alone.
QStringList logged;
// The handler that collect() replaced. It is still null in the moment between installing collect()
// and storing the return value, which is why collect() tests it before the call.
QtMessageHandler previousHandler = nullptr;
void collect(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    // Only QtWarningMsg earns the "W"; a critical message is stored as "D" too, so warnings() does
    // not count it.
    logged.append(QStringLiteral("%1 %2").arg(type == QtWarningMsg ? "W" : "D", message));
    // Passing the message on keeps it in the normal test output as well as in the list.
    if (previousHandler)
        previousHandler(type, context, message);
}

// Counts the warnings that contain the given text. Each line adds its boolean as 0 or 1, and the
// "W " test leaves out a debug or info line with the same wording.
int warnings(const QString &part)
{
    int n = 0;
    for (const QString &line : std::as_const(logged))
        n += line.startsWith(QLatin1String("W ")) && line.contains(part);
    return n;
}

// Gives the first column of the first row, read through the default connection. A failed query or
// an empty result gives an invalid QVariant, which toInt() reads as 0 and toString() as an empty
// string.
QVariant scalar(const QString &sql)
{
    QSqlQuery query;
    return query.exec(sql) && query.next() ? query.value(0) : QVariant();
}

using velmora::test::StoreLocker;
} // namespace

// Drives StoreWriter through its outcomes: Written on a free store, Kept while a StoreLocker holds
// the write lock, Failed for errors that waiting cannot cure. Most tests write through the default
// connection to one shared faces.db, then read the tables back with scalar() and count log lines
// and signals. QtTest runs initTestCase() once and init() before each test function and data row,
// so a test must not rely on rows left by an earlier one.
class TestStoreWriter : public QObject
{
    Q_OBJECT

private:
    // The file behind the default connection. StoreLocker has to open this same path, or its lock
    // would not hold up the writer under test.
    QString path;

private slots:
    void initTestCase()
    {
        velmora::test::resetTestHome();
        path = velmora::test::makeScratchDir(QStringLiteral("store")) + QStringLiteral("/faces.db");
        QString error;
        // A failure here returns before collect() is installed, and previousHandler then stays
        // null.
        QVERIFY2(velmora::test::openTestStore(path, QLatin1String(QSqlDatabase::defaultConnection), false, &error),
                 qPrintable(error));
        previousHandler = qInstallMessageHandler(collect);
    }

    // A null pointer makes Qt go back to its default handler, so this also works when
    // initTestCase() stopped early.
    void cleanupTestCase() { qInstallMessageHandler(previousHandler); }

    void init()
    {
        QVERIFY(velmora::test::emptyTestStore());
        QSqlQuery query;
        // The legacy data row further down creates this table itself with a plain CREATE TABLE,
        // which fails if a heartbeat from an earlier row is still there.
        query.exec(QStringLiteral("DROP TABLE IF EXISTS %1").arg(StoreWriter::heartbeatTable()));
        // Cleared last, so that messages from the preparation above are not counted by the test.
        logged.clear();
    }

    // A free store takes every kind of write at once and says so in the usual log lines.
    void freeStoreWritesAtOnce()
    {
        StoreWriter store;
        QSignalSpy visits(&store, &StoreWriter::visitsWritten);
        QSignalSpy faces(&store, &StoreWriter::facesWritten);
        // The face comes first because its id feeds the entrance, and the entrance's id feeds the
        // exit. The image is only a name here; no a.jpg is created.
        const StoreWriter::Attempt face = store.write(StoreWrite::face(QByteArray(512, '\1'), QStringLiteral("a.jpg")));
        QCOMPARE(face.outcome, StoreWriter::Outcome::Written);
        QVERIFY(face.id > 0);
        const StoreWriter::Attempt visit =
            store.write(StoreWrite::entrance(face.id, QStringLiteral("2026-01-02 10:00:00")));
        QCOMPARE(visit.outcome, StoreWriter::Outcome::Written);
        QCOMPARE(store
                     .write(StoreWrite::exit(face.id, visit.id, QStringLiteral("2026-01-02 10:00:09"), {{"happy", 4}},
                                             QStringLiteral("0h 0m 9s")))
                     .outcome,
                 StoreWriter::Outcome::Written);
        QCOMPARE(store.write(StoreWrite::detection(QStringLiteral("person"), QStringLiteral("d.jpg"))).outcome,
                 StoreWriter::Outcome::Written);
        // One face write gives one facesWritten. The entrance and the exit give one visitsWritten
        // each, making 2 below, and the detection raises neither signal.
        QCOMPARE(faces.count(), 1);
        QCOMPARE(visits.count(), 2);
        QCOMPARE(store.keptCount(), 0);
        QCOMPARE(logged.filter(QStringLiteral("Logged entrance for face ID:")).size(), 1);
        QCOMPARE(logged.filter(QStringLiteral("Logged exit for face ID:")).size(), 1);
        QCOMPARE(logged.filter(QStringLiteral("✅ Logged detection:")).size(), 1);
        QCOMPARE(scalar("SELECT happy_count FROM logs").toInt(), 4);
        // A "yyyy-MM-dd HH:mm:ss" text has 10 + 1 + 8 = 19 characters, so this checks that a full
        // date and time was stored without fixing its value.
        QCOMPARE(scalar("SELECT first_seen FROM faces").toString().size(), 19);
    }

    // A detection row names the clip its trigger went into, also when it was kept first.
    void detectionNamesItsClip_data()
    {
        QTest::addColumn<QString>("clip");
        QTest::addColumn<bool>("lockedFirst");
        QTest::newRow("with a clip") << QStringLiteral("/clips/Detection_20260102_100000.mp4") << false;
        // A null string stands for no open clip and must reach the column as NULL, not as an empty
        // text.
        QTest::newRow("no clip open") << QString() << false;
        QTest::newRow("with a clip, kept while locked")
            << QStringLiteral("/clips/Detection_20260102_100000.mp4") << true;
    }

    void detectionNamesItsClip()
    {
        QFETCH(QString, clip);
        QFETCH(bool, lockedFirst);
        StoreWriter store;
        {
            // The locker lives in its own scope because its lock has to be gone before retryKept()
            // runs. In the unlocked rows it is released at once, so both cases go through the same
            // code.
            StoreLocker locker(path);
            if (lockedFirst)
                QVERIFY(locker.locked());
            else
                locker.release();
            const StoreWriter::Attempt attempt =
                store.write(StoreWrite::detection(QStringLiteral("person"), QStringLiteral("d.jpg"), clip));
            QCOMPARE(attempt.outcome, lockedFirst ? StoreWriter::Outcome::Kept : StoreWriter::Outcome::Written);
        }
        // Called directly instead of waiting for the timer. Where the row was already written
        // there is nothing to retry, and the count of 1 below shows that it was not inserted a
        // second time.
        store.retryKept();
        QCOMPARE(store.keptCount(), 0);
        QCOMPARE(scalar("SELECT COUNT(*) FROM yolodets").toInt(), 1);
        QCOMPARE(scalar("SELECT clip_path FROM yolodets").toString(), clip);
        // toString() turns both NULL and an empty text into an empty string, so the comparison
        // above cannot tell them apart; asking SQL for IS NULL can.
        QCOMPARE(scalar("SELECT clip_path IS NULL FROM yolodets").toBool(), clip.isEmpty());
    }

    // A store whose detection table has no clip column yet still takes the row.
    void detectionRowWithoutTheClipColumn()
    {
        // A file of its own, because the shared store's yolodets table already has clip_path.
        const QString oldPath =
            velmora::test::makeScratchDir(QStringLiteral("store-old")) + QStringLiteral("/faces.db");
        const QString name = QStringLiteral("old-store");
        {
            // The handle, the queries and the writer all stay inside this block. Qt wants no
            // object still using a connection when removeDatabase() is called on it.
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
            db.setDatabaseName(oldPath);
            QVERIFY(db.open());
            QVERIFY(QSqlQuery(db).exec("CREATE TABLE yolodets (id INTEGER PRIMARY KEY AUTOINCREMENT,"
                                       " object_names TEXT DEFAULT 'Unknown',"
                                       " detection_time TIMESTAMP DEFAULT CURRENT_TIMESTAMP, captured_image TEXT)"));
            {
                // Given a connection name, the writer works on that connection and not on the
                // default one.
                StoreWriter store(name);
                QCOMPARE(store
                             .write(StoreWrite::detection(QStringLiteral("car"), QStringLiteral("c.jpg"),
                                                          QStringLiteral("/clips/Detection_20260102_100000.mp4")))
                             .outcome,
                         StoreWriter::Outcome::Written);
            }
            // Reads the row back to show that leaving out the clip did not disturb the other two
            // values.
            QSqlQuery query(db);
            QVERIFY(query.exec("SELECT object_names, captured_image FROM yolodets"));
            QVERIFY(query.next());
            QCOMPARE(query.value(0).toString(), QStringLiteral("car"));
            QCOMPARE(query.value(1).toString(), QStringLiteral("c.jpg"));
            // An unfinished SELECT would keep its statement active on the connection about to be
            // closed.
            query.finish();
            db.close();
        }
        QSqlDatabase::removeDatabase(name);
    }

    // Under another connection's write lock every write is kept, none is announced, ids
    // are reserved above everything the tables held, and once the lock goes each row is
    // written once, in order, with the ids the engine was given.
    void lockedStoreKeepsAndWritesInOrder()
    {
        // Ids 1..3 once existed: AUTOINCREMENT never gives them out again, nor may we.
        for (int i = 0; i < 3; ++i)
            QVERIFY(QSqlQuery().exec("INSERT INTO faces (name) VALUES ('old')"));
        // The table is empty now, but SQLite's AUTOINCREMENT counter still stands at 3 or more. An
        // id worked out from MAX(id) alone would start again at 1 and reuse an old one.
        QVERIFY(QSqlQuery().exec("DELETE FROM faces"));
        StoreWriter store;
        QSignalSpy notices(&store, &StoreWriter::noticeChanged);
        StoreLocker locker(path);
        QVERIFY(locker.locked());

        // The lock prevents the insert, yet the attempt already carries an id, so the caller can
        // go on to refer to the face in later writes.
        const StoreWriter::Attempt face = store.write(StoreWrite::face(QByteArray(512, '\2'), QStringLiteral("b.jpg")));
        QCOMPARE(face.outcome, StoreWriter::Outcome::Kept);
        QVERIFY2(face.id > 3, qPrintable(QString::number(face.id)));
        // The row is not in the table yet, so a kept face has to count as stored; otherwise the
        // visits that follow would have no face to belong to.
        QVERIFY(store.faceStored(face.id));
        // A second face kept behind it gets the next id, not the same one.
        const StoreWriter::Attempt second =
            store.write(StoreWrite::face(QByteArray(512, '\5'), QStringLiteral("b2.jpg")));
        QCOMPARE(second.outcome, StoreWriter::Outcome::Kept);
        QCOMPARE(second.id, face.id + 1);
        const StoreWriter::Attempt visit =
            store.write(StoreWrite::entrance(face.id, QStringLiteral("2026-01-02 11:00:00")));
        QCOMPARE(visit.outcome, StoreWriter::Outcome::Kept);
        QVERIFY(visit.id > 0);
        // The logs table has no such row while the lock is held, so this answer has to come from
        // the kept writes.
        QCOMPARE(store.visitEntranceTime(visit.id).value_or(QString()), QStringLiteral("2026-01-02 11:00:00"));
        // This exit belongs to an entrance that is itself still kept. It can only find its row if
        // the two are written in the order they were made.
        store.write(StoreWrite::exit(face.id, visit.id, QStringLiteral("2026-01-02 11:00:30"),
                                     {{"neutral", 7}, {"sad", 2}}, QStringLiteral("0h 0m 30s")));
        for (int i = 0; i < 3; ++i)
            store.write(StoreWrite::detection(QStringLiteral("person,%1").arg(i), QStringLiteral("d%1.jpg").arg(i)));
        // Two faces, one entrance, one exit and three detections make 7.
        QCOMPARE(store.keptCount(), 7);
        // The "Logged ..." lines stand for rows that are really in the database, so none may
        // appear while the writes are only kept.
        QVERIFY(logged.filter(QStringLiteral("Logged ")).isEmpty());
        QCOMPARE(warnings(QStringLiteral("⏳ Kept until faces.db can be written:")), 7);
        QVERIFY(!notices.isEmpty());
        QVERIFY(store.notice().contains(QStringLiteral("locked")));

        store.retryKept(); // still locked: nothing moves
        QCOMPARE(store.keptCount(), 7);

        locker.release();
        // Free again, but the kept rows go first: a new row waits behind them.
        QCOMPARE(store.write(StoreWrite::detection(QStringLiteral("person,3"), QStringLiteral("d3.jpg"))).outcome,
                 StoreWriter::Outcome::Kept);
        // QTRY_COMPARE runs the event loop while it waits, which lets the writer's timer fire.
        // Nothing here calls retryKept() after the release.
        QTRY_COMPARE(store.keptCount(), 0); // the retry timer
        QCOMPARE(store.notice(), QString());
        QCOMPARE(scalar("SELECT COUNT(*) FROM faces").toInt(), 2);
        // The row went in under the id handed out during the lock, not under one chosen at insert
        // time.
        QCOMPARE(scalar("SELECT MIN(id) FROM faces").toInt(), face.id);
        QCOMPARE(scalar(QStringLiteral("SELECT COUNT(*) FROM embeddings WHERE face_id = %1").arg(face.id)).toInt(), 1);
        // The table holds a single row, so the exit updated the visit its entrance had created.
        QCOMPARE(scalar("SELECT id FROM logs").toInt(), visit.id);
        QCOMPARE(scalar("SELECT exit_time FROM logs").toString(), QStringLiteral("2026-01-02 11:00:30"));
        // 7 neutral and 2 sad from the kept exit add up to 9.
        QCOMPARE(scalar("SELECT neutral_count + sad_count FROM logs").toInt(), 9);
        // The names contain commas, so ';' joins them. Ordering the inner query by id shows the
        // insert order, with "person,3", sent after the release, behind the three kept ones.
        QCOMPARE(scalar("SELECT group_concat(object_names, ';') FROM (SELECT object_names FROM yolodets ORDER BY id)")
                     .toString(),
                 QStringLiteral("person,0;person,1;person,2;person,3"));
        QCOMPARE(logged.filter(QStringLiteral("Logged entrance for face ID:")).size(), 1);
        QCOMPARE(logged.filter(QStringLiteral("Logged exit for face ID:")).size(), 1);
        // Three detections were kept under the lock and one after it, each logged once when it was
        // written.
        QCOMPARE(logged.filter(QStringLiteral("✅ Logged detection:")).size(), 4);
        // The next face goes above the reserved one, through the store's own numbering.
        const StoreWriter::Attempt next = store.write(StoreWrite::face(QByteArray(512, '\3'), QStringLiteral("c.jpg")));
        QCOMPARE(next.outcome, StoreWriter::Outcome::Written);
        // Inserting a row with an explicit id moves SQLite's AUTOINCREMENT counter up to it. If
        // the reserved ids were 4 and 5, the counter stands at 5 and this face gets 6.
        QCOMPARE(next.id, second.id + 1);
    }

    // Errors a retry cannot fix are not kept: the caller hears of them at once.
    void refusalsThatRetriesCannotFixAreNotKept_data()
    {
        QTest::addColumn<QString>("trigger");
        QTest::addColumn<int>("kind");
        // The trigger lets the face row through and refuses its embedding, so the test can see
        // whether a face is left behind without one.
        QTest::newRow("embedding refused by a constraint")
            << "CREATE TRIGGER refuse BEFORE INSERT ON embeddings BEGIN SELECT RAISE(ABORT, 'refused'); END"
            << int(StoreWrite::Kind::Face);
        // init() empties the tables, so the face id 9999 used below matches nothing.
        QTest::newRow("visit of a face that is not there") << QString() << int(StoreWrite::Kind::Entrance);
    }

    void refusalsThatRetriesCannotFixAreNotKept()
    {
        QFETCH(QString, trigger);
        QFETCH(int, kind);
        if (!trigger.isEmpty())
            QVERIFY(QSqlQuery().exec(trigger));
        StoreWriter store;
        // Only two kinds occur in the data; whatever is not a Face becomes the entrance of the
        // absent face.
        const StoreWrite job = StoreWrite::Kind(kind) == StoreWrite::Kind::Face
                                   ? StoreWrite::face(QByteArray(512, '\4'), QStringLiteral("e.jpg"))
                                   : StoreWrite::entrance(9999, QStringLiteral("2026-01-02 12:00:00"));
        const StoreWriter::Attempt attempt = store.write(job);
        // Dropped before the first comparison, because a failing QCOMPARE returns from the
        // function and would leave the trigger in the shared store for the tests that follow.
        QSqlQuery().exec("DROP TRIGGER IF EXISTS refuse");
        QCOMPARE(attempt.outcome, StoreWriter::Outcome::Failed);
        QVERIFY(!attempt.error.isEmpty());
        QCOMPARE(store.keptCount(), 0);
        // Zero faces in the trigger case means the face and its embedding are stored together or
        // not at all.
        QCOMPARE(scalar("SELECT COUNT(*) FROM faces").toInt(), 0);
        QCOMPARE(scalar("SELECT COUNT(*) FROM logs").toInt(), 0);
    }

    // Quitting while the lock is still held: one more try, then every row that could not
    // be written is named in the log.
    void finishNamesWhatCouldNotBeWritten()
    {
        StoreWriter store;
        StoreLocker locker(path);
        store.write(StoreWrite::detection(QStringLiteral("car"), QStringLiteral("car.jpg")));
        // Face 42 does not exist, but with the lock held the write gets no further than being
        // kept, so it counts as a second kept row and not as a refusal.
        store.write(StoreWrite::entrance(42, QStringLiteral("2026-01-02 13:00:00")));
        QCOMPARE(store.keptCount(), 2);
        store.finish();
        // The lock is still held, so nothing was written. The queue is empty because finish()
        // gives the rows up after its last try.
        QCOMPARE(store.keptCount(), 0);
        // One warning sums up the loss, and one more for each of the two rows says what was lost.
        QCOMPARE(warnings(QStringLiteral("rows could not be written")), 1);
        QCOMPARE(warnings(QStringLiteral("❌ Not written to faces.db:")), 2);
        // The line has to carry enough of the row to recognise it, here the image name.
        QVERIFY(logged.filter(QStringLiteral("Not written")).join(' ').contains(QStringLiteral("car.jpg")));
        locker.release();
    }

    // A read-only store: one warning and one notice however many writes are refused.
    void readOnlyStoreWarnsOnce()
    {
        StoreWriter store;
        QSignalSpy notices(&store, &StoreWriter::noticeChanged);
        // query_only makes SQLite refuse writes on this connection only, whatever the file's
        // permissions are. The writer shares the default connection, so it is affected too.
        QVERIFY(QSqlQuery().exec("PRAGMA query_only = ON"));
        for (int i = 0; i < 20; ++i)
            store.write(StoreWrite::detection(QStringLiteral("person"), QStringLiteral("r%1.jpg").arg(i)));
        // qWait() runs the event loop, so retries come up and are refused again; they must not add
        // warnings or notices of their own.
        QTest::qWait(600); // retries run meanwhile
        QCOMPARE(warnings(QStringLiteral("The database is read-only")), 1);
        // The line per kept row that a locked store produces is left out here, or 20 writes would
        // give 20 warnings.
        QCOMPARE(warnings(QStringLiteral("⏳")), 0);
        QCOMPARE(notices.count(), 1);
        QVERIFY(store.readOnly());
        QVERIFY(QSqlQuery().exec("PRAGMA query_only = OFF"));
        // The refused writes were kept all the same. Once the connection accepts writes again the
        // timer brings in all 20 without another call.
        QTRY_COMPARE(store.keptCount(), 0);
        QCOMPARE(scalar("SELECT COUNT(*) FROM yolodets").toInt(), 20);
        // The signal carries the notice text, and an empty text takes the notice away.
        QCOMPARE(notices.last().value(0).toString(), QString());
    }

    // Visits left open by a run that died are closed each at the last time it could have
    // been seen: its recorded last sighting, else the heartbeat of the run that opened it,
    // never before its entrance and never later. Holding the instance lock is what says
    // no other run is alive: a live process under the heartbeat's pid does not matter.
    void staleVisitsCloseAtTheirLastSighting_data()
    {
        // Sightings are given in seconds after the visit's own entrance, so they can be compared
        // directly with exitA and exitB.
        QTest::addColumn<qint64>("lastSeenA"); // -1: none recorded
        QTest::addColumn<qint64>("lastSeenB");
        QTest::addColumn<QString>("heartbeat"); // none, opening run, later run, legacy
        QTest::addColumn<qint64>("pid");
        QTest::addColumn<qint64>("exitA"); // seconds after A's entrance
        QTest::addColumn<qint64>("exitB"); // seconds after B's entrance
        // A opened three days before "now", B two hours before; the later run's beat is fresh.
        QTest::newRow("each at its own last sighting, not one time for all")
            << qint64(40) << qint64(7) << "later run" << qint64(-1) << qint64(40) << qint64(7);
        // The beat falls two days after A's entrance, so A closes at 172800 seconds. That moment
        // is one day before "now", but B came in only two hours before, so the beat lies 22 hours
        // ahead of B's entrance and B closes at 0.
        QTest::newRow("no sighting: the opening run's last heartbeat")
            << qint64(-1) << qint64(-1) << "opening run" << qint64(-1) << qint64(2 * 24 * 3600) << qint64(0);
        // This run started 600 seconds before "now", after both entrances, so its fresh beat says
        // nothing about how long those visits lasted.
        QTest::newRow("no sighting, a later run's heartbeat: at the entrance")
            << qint64(-1) << qint64(-1) << "later run" << qint64(-1) << qint64(0) << qint64(0);
        // The test's own pid certainly belongs to a running process. A still closes at its
        // sighting 12 seconds in, and B, without one, at its entrance.
        QTest::newRow("a live process with the heartbeat's pid does not keep them open")
            << qint64(12) << qint64(-1) << "later run" << qint64(QCoreApplication::applicationPid()) << qint64(12)
            << qint64(0);
        // The old table does not record when its run began, so its beat cannot be tied to A, and A
        // closes at 0 although last_alive is only a minute old.
        QTest::newRow("heartbeat table from before the UTC columns")
            << qint64(-1) << qint64(30) << "legacy" << qint64(-1) << qint64(0) << qint64(30);
        // A's sighting lies 100 seconds before its entrance. Using it as it stands would give a
        // visit of negative length, so the entrance is the lower limit.
        QTest::newRow("a sighting before the entrance: at the entrance")
            << qint64(-100) << qint64(5) << "none" << qint64(-1) << qint64(0) << qint64(5);
    }

    void staleVisitsCloseAtTheirLastSighting()
    {
        QFETCH(qint64, lastSeenA);
        QFETCH(qint64, lastSeenB);
        QFETCH(QString, heartbeat);
        QFETCH(qint64, pid);
        QFETCH(qint64, exitA);
        QFETCH(qint64, exitB);
        // A fixed moment in place of the machine's clock keeps the differences exact on each run.
        const qint64 now = QDateTime(QDate(2026, 1, 5), QTime(12, 0), Qt::UTC).toSecsSinceEpoch();
        const qint64 entranceA = now - 3 * 24 * 3600;
        const qint64 entranceB = now - 2 * 3600;
        // The logs table keeps local text beside the UTC seconds, so both forms are made from the
        // same number.
        const auto text = [](qint64 utc) { return velmora::visitlog::localText(utc); };

        QVERIFY(QSqlQuery().exec("INSERT INTO faces (id, name) VALUES (1, 'A')"));
        QSqlQuery insert;
        QVERIFY(insert.prepare("INSERT INTO logs (face_id, entrance_time, exit_time, entrance_utc, exit_utc) "
                               "VALUES (1, ?, ?, ?, ?)"));
        // A visit from an hour before A, closed ten minutes later. It is there to show that
        // closing the open ones leaves it alone.
        insert.addBindValue(text(entranceA - 3600));
        insert.addBindValue(text(entranceA - 3000));
        insert.addBindValue(entranceA - 3600);
        insert.addBindValue(entranceA - 3000);
        QVERIFY(insert.exec());
        for (const auto &[entrance, seen] : {std::pair{entranceA, lastSeenA}, std::pair{entranceB, lastSeenB}}) {
            QVERIFY(insert.prepare("INSERT INTO logs (face_id, entrance_time, entrance_utc, last_seen_utc) "
                                   "VALUES (1, ?, ?, ?)"));
            insert.addBindValue(text(entrance));
            insert.addBindValue(entrance);
            // The -1 marker becomes NULL and never reaches the table, whereas -100 is stored as a
            // real sighting before the entrance.
            insert.addBindValue(seen == -1 ? QVariant() : QVariant(entrance + seen));
            QVERIFY(insert.exec());
        }
        const QString table = StoreWriter::heartbeatTable();
        QSqlQuery beat;
        if (heartbeat == QLatin1String("legacy")) {
            QVERIFY(beat.exec(QStringLiteral("CREATE TABLE %1 (id INTEGER PRIMARY KEY CHECK (id = 1), pid INTEGER, "
                                             "last_alive TIMESTAMP)")
                                  .arg(table)));
            QVERIFY(beat.exec(QStringLiteral("INSERT INTO %1 VALUES (1, 1, '%2')").arg(table, text(now - 60))));
        } else if (heartbeat != QLatin1String("none")) {
            // The run that opened A (and B), alive two days into A; or one started after both.
            const bool opening = heartbeat == QLatin1String("opening run");
            StoreWriter earlier;
            // The opening run starts a minute before A and was last alive two days into it. The
            // later run starts ten minutes before "now" and beats 30 seconds before it.
            const qint64 started = opening ? entranceA - 60 : now - 600;
            const qint64 alive = opening ? entranceA + 2 * 24 * 3600 : now - 30;
            earlier.setClock([&] { return started; });
            // Two beats from the same writer: the first at its start, the second at the last
            // moment it was alive. A single beat could not show which visits fall within the run.
            earlier.writeHeartbeat();
            earlier.setClock([&] { return alive; });
            earlier.writeHeartbeat();
            // Replaces the pid the writer stored; a row with -1 keeps it as written.
            if (pid >= 0)
                QVERIFY(beat.exec(QStringLiteral("UPDATE %1 SET pid = %2").arg(table).arg(pid)));
        }

        // A new writer plays the run that starts now and finds the visits of the earlier one.
        StoreWriter store;
        store.setClock([now] { return now; });
        store.closeStaleVisits();
        QCOMPARE(scalar("SELECT COUNT(*) FROM logs WHERE exit_time IS NULL").toInt(), 0);
        // The count is 2 and not 3, as the visit that was already closed is not included.
        QCOMPARE(logged.filter(QStringLiteral("Closed 2 visits left open by an earlier run")).size(), 1);
        QSqlQuery query;
        QVERIFY(query.exec("SELECT entrance_utc, exit_utc, exit_time FROM logs ORDER BY id"));
        QVERIFY(query.next());
        QCOMPARE(query.value(1).toLongLong(), entranceA - 3000); // a closed visit stays as it was
        // Ids follow the order of insertion, so after the closed visit come A and then B.
        for (const qint64 expected : {exitA, exitB}) {
            QVERIFY(query.next());
            const qint64 entrance = query.value(0).toLongLong();
            QCOMPARE(query.value(1).toLongLong() - entrance, expected);
            // The local text and the UTC seconds must name the same moment.
            QCOMPARE(query.value(2).toString(), text(entrance + expected));
        }
    }

    // An unwritable face folder is reported once, and again only after it recovered.
    void unwritableFaceFolderIsReportedOnce()
    {
        StoreWriter store;
        QSignalSpy notices(&store, &StoreWriter::noticeChanged);
        // Five failures in a row stand for five faces saved while the folder stays unwritable;
        // only the first may speak up.
        for (int i = 0; i < 5; ++i)
            store.noteFaceImage(QStringLiteral("/nowhere"), false);
        QCOMPARE(warnings(QStringLiteral("Face images cannot be written")), 1);
        QCOMPARE(notices.count(), 1);
        QVERIFY(store.notice().contains(QStringLiteral("/nowhere")));
        // One successful image in the same folder is enough to clear the notice.
        store.noteFaceImage(QStringLiteral("/nowhere"), true);
        QCOMPARE(store.notice(), QString());
    }
};

// Creates a QCoreApplication without a GUI, which gives the retry timer the event loop it needs.
QTEST_GUILESS_MAIN(TestStoreWriter)
#include "tst_storewriter.moc"
