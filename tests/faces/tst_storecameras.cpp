// Which camera a visit or a detection row came from, on real faces.db files: written by
// the store writer (also after being kept behind another connection's lock), and
// added to a faces.db made before rows named their camera.
#include <QtTest>

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QSqlRecord>

#include "core/cameranames.h"
#include "faces/analysisdatabase.h"
#include "faces/storewriter.h"
#include "storefixture.h"
#include "testenv.h"

using velmora::StoreWrite;
using velmora::StoreWriter;

namespace {

QStringList columnsOf(const QSqlDatabase &db, const QString &table)
{
    QStringList names;
    QSqlQuery query(db);
    query.exec(QStringLiteral("PRAGMA table_info(%1)").arg(table));
    while (query.next())
        names << query.value(1).toString();
    return names;
}

// The old schema: the four tables as they were before the clip, moment and camera columns.
void createOldSchema(const QSqlDatabase &db)
{
    QSqlQuery query(db);
    QVERIFY(query.exec("CREATE TABLE faces (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT DEFAULT 'Unnamed', "
                       "first_seen TIMESTAMP DEFAULT CURRENT_TIMESTAMP, representative_image TEXT)"));
    QVERIFY(query.exec("CREATE TABLE embeddings (id INTEGER PRIMARY KEY AUTOINCREMENT, face_id INTEGER, "
                       "embedding BLOB, FOREIGN KEY(face_id) REFERENCES faces(id) ON DELETE CASCADE)"));
    QVERIFY(query.exec("CREATE TABLE logs (id INTEGER PRIMARY KEY AUTOINCREMENT, face_id INTEGER, "
                       "entrance_time TIMESTAMP, exit_time TIMESTAMP, angry_count INTEGER DEFAULT 0, "
                       "disgust_count INTEGER DEFAULT 0, fearful_count INTEGER DEFAULT 0, "
                       "happy_count INTEGER DEFAULT 0, neutral_count INTEGER DEFAULT 0, "
                       "sad_count INTEGER DEFAULT 0, surprised_count INTEGER DEFAULT 0, "
                       "FOREIGN KEY(face_id) REFERENCES faces(id) ON DELETE CASCADE)"));
    QVERIFY(query.exec("CREATE TABLE yolodets (id INTEGER PRIMARY KEY AUTOINCREMENT,"
                       " object_names TEXT DEFAULT 'Unknown',"
                       " detection_time TIMESTAMP DEFAULT CURRENT_TIMESTAMP, captured_image TEXT)"));
    // The first row of a new table gets id 1, which the visit below and the entrance written later
    // in the test refer to.
    QVERIFY(query.exec("INSERT INTO faces (name) VALUES ('Ann')"));
    // The times and the count of 4 are read back at the end, to show that adding a column left the
    // old row as it was.
    QVERIFY(query.exec("INSERT INTO logs (face_id, entrance_time, exit_time, happy_count) "
                       "VALUES (1, '2026-01-01 10:00:00', '2026-01-01 10:05:00', 4)"));
    QVERIFY(query.exec("INSERT INTO yolodets (object_names, captured_image) VALUES ('car', 'c.jpg')"));
}

} // namespace

class TestStoreCameras : public QObject
{
    Q_OBJECT

private:
    QString path;

private slots:
    void initTestCase()
    {
        velmora::test::resetTestHome();
        path = velmora::test::makeScratchDir(QStringLiteral("cameras")) + QStringLiteral("/faces.db");
        QString error;
        // The store is opened on the default connection, which is the one that
        // QSqlDatabase::database() and a StoreWriter made without a name use.
        QVERIFY2(velmora::test::openTestStore(path, QLatin1String(QSqlDatabase::defaultConnection), true, &error),
                 qPrintable(error));
    }

    // Runs before each data row. rowsCarryTheirCamera() expects exactly one row in its table, so
    // nothing may be left from the row before.
    void init() { QVERIFY(velmora::test::emptyTestStore()); }

    void cleanupTestCase() { velmora::test::closeTestStore(QLatin1String(QSqlDatabase::defaultConnection)); }

    // Entrances and detections carry their camera into the row, also when the write was
    // kept while another connection held the lock; the exit leaves it as it was.
    void rowsCarryTheirCamera_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("camera");
        QTest::addColumn<bool>("locked");
        QTest::addColumn<QString>("shown");
        // The main window passes no camera name. "Main" is only what cameranames::shown() makes of
        // that, and it is not expected in the table.
        QTest::newRow("entrance of the main window") << "entrance" << QString() << false << "Main";
        QTest::newRow("entrance in the lobby") << "entrance"
                                               << "Lobby" << false << "Lobby";
        QTest::newRow("entrance at the door, kept while locked") << "entrance"
                                                                 << "Door" << true << "Door";
        QTest::newRow("detection of the main window") << "detection" << QString() << false << "Main";
        QTest::newRow("detection in the lobby") << "detection"
                                                << "Lobby" << false << "Lobby";
        QTest::newRow("detection at the door, kept while locked") << "detection"
                                                                  << "Door" << true << "Door";
        // "clip" is a detection too and ends up in yolodets; it differs only in passing a clip
        // path to the writer.
        QTest::newRow("detection with its clip, kept while locked") << "clip"
                                                                    << "Lobby" << true << "Lobby";
    }

    void rowsCarryTheirCamera()
    {
        QFETCH(QString, kind);
        QFETCH(QString, camera);
        QFETCH(bool, locked);
        QFETCH(QString, shown);
        const QSqlDatabase db = QSqlDatabase::database();
        const int face = velmora::test::insertFace(db, QStringLiteral("Ann"));
        QVERIFY(face > 0);

        StoreWriter store;
        int id = 0;
        {
            // Holds the lock from a connection of its own. The block ends before retryKept() is
            // called, so the store is free again by then.
            velmora::test::StoreLocker locker(path);
            // Checked for the unlocked rows as well: they take the lock and give it back, so both
            // kinds of row start the same way.
            QCOMPARE(locker.locked(), true);
            if (!locked)
                locker.release();
            // One minute back, to agree with the length "0h 1m 0s" that the exit passes below.
            const QDateTime entrance = QDateTime::currentDateTime().addSecs(-60);
            const StoreWrite job =
                kind == QLatin1String("entrance")
                    ? StoreWrite::entrance(face, entrance, camera)
                    : StoreWrite::detection(
                        QStringLiteral("person"), QStringLiteral("p.jpg"),
                        kind == QLatin1String("clip") ? QStringLiteral("/clips/Detection_1.mp4") : QString(), camera);
            const StoreWriter::Attempt attempt = store.write(job);
            // Under the lock the write must not fail or get lost: the writer keeps it in memory
            // and reports Kept.
            QCOMPARE(attempt.outcome, locked ? StoreWriter::Outcome::Kept : StoreWriter::Outcome::Written);
            // For a kept entrance this id is handed out before the row is in the file. The exit
            // below uses it, so it must still fit the row once that has been written.
            id = attempt.id;
            // Only asked for locked rows, which all name a camera; with an empty name contains()
            // would be true for any text.
            if (locked)
                QVERIFY(store.keptDescriptions().join(' ').contains(camera));
        }
        // Writes what was kept. For an unlocked row nothing is waiting and the count is 0 already.
        store.retryKept();
        QCOMPARE(store.keptCount(), 0);

        const QString table = kind == QLatin1String("entrance") ? QStringLiteral("logs") : QStringLiteral("yolodets");
        // Only visits have an exit. It must fill in the row of the entrance: the checks below find
        // a single row, with the camera unchanged.
        if (table == QLatin1String("logs")) {
            QCOMPARE(store
                         .write(StoreWrite::exit(face, id, QDateTime::currentDateTime(), {{"happy", 2}},
                                                 QStringLiteral("0h 1m 0s")))
                         .outcome,
                     StoreWriter::Outcome::Written);
        }
        QSqlQuery query(db);
        QVERIFY(query.exec(QStringLiteral("SELECT camera FROM %1").arg(table)));
        QVERIFY(query.next());
        QCOMPARE(query.value(0).toString(), camera);
        QCOMPARE(velmora::cameranames::shown(query.value(0).toString()), shown);
        // A second row would mean that the kept write was stored twice, or that the exit made a
        // row of its own.
        QVERIFY(!query.next());
        // Rows without a camera add no name to the list, so a table with only the main window's
        // row gives an empty one.
        QCOMPARE(velmora::storedCameraNames(db, table), camera.isEmpty() ? QStringList() : QStringList{camera});
    }

    // A faces.db from before rows named their camera gets the column in both tables,
    // whether the opener adds it or the writer's first row does (a store opened while
    // another process held it); its rows stay, without a camera, shown as the main
    // window's, and new rows name theirs.
    void olderStoreGetsTheCameraColumns_data()
    {
        QTest::addColumn<bool>("throughOpener");
        QTest::newRow("added when the store is opened") << true;
        QTest::newRow("added by the first rows written") << false;
    }

    void olderStoreGetsTheCameraColumns()
    {
        QFETCH(bool, throughOpener);
        const QString oldPath = velmora::test::makeScratchDir(QStringLiteral("cameras-old")) + "/faces.db";
        const QString connection = QStringLiteral("old-store");
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
            db.setDatabaseName(oldPath);
            QVERIFY(db.open());
            createOldSchema(db);
            QVERIFY(!velmora::hasCameraColumn(db, "logs"));
            QVERIFY(!velmora::hasCameraColumn(db, "yolodets"));
            // The opener uses the same connection name, so the connection is closed first. In the
            // other case it stays open and the old tables meet the writer as they are.
            if (throughOpener) {
                db.close();
                QString error;
                QVERIFY2(velmora::openAnalysisDatabase(oldPath, connection, &error), qPrintable(error));
            }
        }
        {
            QSqlDatabase db = QSqlDatabase::database(connection);
            if (throughOpener) {
                // SQLite adds a new column at the end of the table, so camera has to be the last.
                // This is checked before the writer exists, so the column can only come from the
                // opener.
                QCOMPARE(columnsOf(db, "logs").last(), QStringLiteral("camera"));
                QCOMPARE(columnsOf(db, "yolodets").last(), QStringLiteral("camera"));
            }
            StoreWriter store(connection);
            // In the case without the opener, this write finds a table with no camera column and
            // has to add it before the row can go in. The detection after it does the same for
            // yolodets.
            QCOMPARE(store.write(StoreWrite::entrance(1, QStringLiteral("2026-01-02 09:00:00"), "Lobby")).outcome,
                     StoreWriter::Outcome::Written);
            QCOMPARE(store.write(StoreWrite::detection("dog", "d.jpg", QString(), "Door")).outcome,
                     StoreWriter::Outcome::Written);
            for (const char *table : {"logs", "yolodets"}) {
                QVERIFY2(velmora::hasCameraColumn(db, table), table);
                // With the opener, the column was there before the writer came; it must not be
                // added twice.
                QCOMPARE(columnsOf(db, table).count(QStringLiteral("camera")), 1);
            }

            QSqlQuery query(db);
            // toString() gives an empty text for NULL too, so IS NULL is asked for separately. It
            // shows that the old row has no value at all, rather than an empty name.
            QVERIFY(query.exec("SELECT entrance_time, exit_time, happy_count, camera IS NULL, camera FROM logs "
                               "ORDER BY id"));
            QVERIFY(query.next());
            QCOMPARE(query.value(0).toString(), QStringLiteral("2026-01-01 10:00:00"));
            QCOMPARE(query.value(1).toString(), QStringLiteral("2026-01-01 10:05:00"));
            QCOMPARE(query.value(2).toInt(), 4);
            QVERIFY(query.value(3).toBool());
            QCOMPARE(velmora::cameranames::shown(query.value(4).toString()), QStringLiteral("Main"));
            // Sorted by id, the old visit comes first and the one just written second; a third row
            // would be an error.
            QVERIFY(query.next());
            QCOMPARE(query.value(4).toString(), QStringLiteral("Lobby"));
            QVERIFY(!query.next());

            QVERIFY(
                query.exec("SELECT object_names, captured_image, camera IS NULL, camera FROM yolodets ORDER BY id"));
            QVERIFY(query.next());
            QCOMPARE(query.value(0).toString(), QStringLiteral("car"));
            QCOMPARE(query.value(1).toString(), QStringLiteral("c.jpg"));
            QVERIFY(query.value(2).toBool());
            QCOMPARE(velmora::cameranames::shown(query.value(3).toString()), QStringLiteral("Main"));
            QVERIFY(query.next());
            QCOMPARE(query.value(3).toString(), QStringLiteral("Door"));
            QVERIFY(!query.next());
            // Ends the SELECT, so that no statement is still active on the connection when it is
            // closed.
            query.finish();
            db.close();
        }
        // Stands outside the block because Qt wants no handle or query left on a connection when
        // it is removed.
        QSqlDatabase::removeDatabase(connection);

        // Opening it again changes nothing.
        QVERIFY(velmora::openAnalysisDatabase(oldPath, connection));
        {
            // The name was removed above, so this is the connection that openAnalysisDatabase()
            // has just set up anew. The handle again gets a block of its own, so that it is gone
            // before the last removal.
            QSqlDatabase db = QSqlDatabase::database(connection);
            QCOMPARE(columnsOf(db, "logs").count(QStringLiteral("camera")), 1);
            // The old visit is still in the table but names no camera, so Lobby is the only entry.
            QCOMPARE(velmora::storedCameraNames(db, "logs"), QStringList{"Lobby"});
            QCOMPARE(velmora::storedCameraNames(db, "yolodets"), QStringList{"Door"});
            db.close();
        }
        QSqlDatabase::removeDatabase(connection);
    }
};

QTEST_GUILESS_MAIN(TestStoreCameras)
#include "tst_storecameras.moc"
