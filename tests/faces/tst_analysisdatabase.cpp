/*
 * Checks how an analysis database is created, reopened and brought up to date, and how embeddings
 * turn into blobs and back. The database tests work on files in scratch directories and use
 * connection names of their own, so they share no rows. A file is usually opened, queried inside
 * an inner block, closed and then unregistered, because Qt wants no query alive when
 * removeDatabase() runs. The upgrade tests first build an old table by hand and then open it
 * twice, once to change it and once to show that nothing more happens.
 */
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QtTest>

#include "faces/analysisdatabase.h"
#include "testenv.h"

class TestAnalysisDatabase : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { velmora::test::resetTestHome(); }

    void createsTablesOnFirstOpen()
    {
        const QString path = velmora::test::makeScratchDir("db-first") + "/faces.db";
        QString error;
        QVERIFY2(velmora::openAnalysisDatabase(path, "first", &error), qPrintable(error));
        QVERIFY(QFile::exists(path));
        const QStringList tables = QSqlDatabase::database("first").tables();
        // Checks for presence only, so further tables, such as those SQLite keeps for itself, do
        // not matter.
        for (const char *name : {"faces", "embeddings", "logs", "yolodets"})
            QVERIFY2(tables.contains(QLatin1String(name)), name);
        QSqlQuery query(QSqlDatabase::database("first"));
        // SQLite keeps this setting per connection and not in the file, so every open has to
        // switch it on. Without it ON DELETE CASCADE has no effect.
        QVERIFY(query.exec("PRAGMA foreign_keys"));
        QVERIFY(query.next());
        QCOMPARE(query.value(0).toInt(), 1);
        QVERIFY(query.exec("SELECT COUNT(*) FROM faces"));
        QVERIFY(query.next());
        QCOMPARE(query.value(0).toInt(), 0);
        // Releases the active SELECT, which could otherwise keep the connection from closing.
        query.finish();
        QSqlDatabase::database("first").close();
        QSqlDatabase::removeDatabase("first");
    }

    void columnDeclarationsAreExact()
    {
        const QString path = velmora::test::makeScratchDir("db-decl") + "/faces.db";
        QVERIFY(velmora::openAnalysisDatabase(path, "decl"));
        {
            QSqlQuery query(QSqlDatabase::database("decl"));
            // SQLite stores the CREATE TABLE text as it was written. The comparisons below
            // therefore depend on spacing and letter case, and rewording a declaration fails here
            // even if its meaning stays the same.
            QVERIFY(query.exec("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'logs'"));
            QVERIFY(query.next());
            const QString sql = query.value(0).toString();
            for (const char *decl :
                 {"id INTEGER PRIMARY KEY AUTOINCREMENT", "face_id INTEGER", "entrance_time TIMESTAMP",
                  "exit_time TIMESTAMP", "angry_count INTEGER DEFAULT 0", "surprised_count INTEGER DEFAULT 0",
                  "FOREIGN KEY(face_id) REFERENCES faces(id) ON DELETE CASCADE"})
                QVERIFY2(sql.contains(QLatin1String(decl)), decl);
            // Naming a single column leaves the others to their defaults, which the next query
            // reads: "Unnamed" for the name and a filled first_seen.
            QVERIFY(query.exec("INSERT INTO faces (representative_image) VALUES ('x')"));
            QVERIFY(query.exec("SELECT name, first_seen FROM faces"));
            QVERIFY(query.next());
            QCOMPARE(query.value(0).toString(), QString("Unnamed"));
            QVERIFY(!query.value(1).toString().isEmpty());
            QVERIFY(query.exec("INSERT INTO yolodets (captured_image) VALUES ('y')"));
            QVERIFY(query.exec("SELECT object_names FROM yolodets"));
            QVERIFY(query.next());
            QCOMPARE(query.value(0).toString(), QString("Unknown"));
            QVERIFY(query.exec("PRAGMA journal_mode"));
            QVERIFY(query.next());
            QCOMPARE(query.value(0).toString().toLower(), QString("wal"));
        }
        QSqlDatabase::database("decl").close();
        QSqlDatabase::removeDatabase("decl");
    }

    void reopenKeepsRowsAndDeleteCascades()
    {
        const QString path = velmora::test::makeScratchDir("db-cascade") + "/faces.db";
        QVERIFY(velmora::openAnalysisDatabase(path, "c1"));
        {
            QSqlQuery query(QSqlDatabase::database("c1"));
            QVERIFY(query.exec("INSERT INTO faces (name) VALUES ('Ann')"));
            // Read before the query object is prepared for the next statement; the id must be
            // real, or the foreign key would reject the rows below.
            const int id = query.lastInsertId().toInt();
            query.prepare("INSERT INTO embeddings (face_id, embedding) VALUES (?, ?)");
            query.addBindValue(id);
            query.addBindValue(QByteArray(512, 'a'));
            QVERIFY(query.exec());
            query.prepare("INSERT INTO logs (face_id, entrance_time) VALUES (?, ?)");
            query.addBindValue(id);
            query.addBindValue("2026-01-01 10:00:00");
            QVERIFY(query.exec());
        }
        QSqlDatabase::database("c1").close();
        QSqlDatabase::removeDatabase("c1");

        // Opening the same file under a second name shows that creating the tables leaves existing
        // rows alone: the one embedding must still be there.
        QVERIFY(velmora::openAnalysisDatabase(path, "c2"));
        {
            QSqlQuery query(QSqlDatabase::database("c2"));
            QVERIFY(query.exec("SELECT COUNT(*) FROM embeddings"));
            QVERIFY(query.next());
            QCOMPARE(query.value(0).toInt(), 1);
            // Just the face is deleted by hand. The zero counts for embeddings and logs come from
            // the cascade, so they also show that foreign keys are on after a reopen.
            QVERIFY(query.exec("DELETE FROM faces WHERE name = 'Ann'"));
            for (const char *table : {"embeddings", "logs", "faces"}) {
                QVERIFY(query.exec(QString("SELECT COUNT(*) FROM %1").arg(table)));
                QVERIFY(query.next());
                QCOMPARE(query.value(0).toInt(), 0);
            }
        }
        QSqlDatabase::database("c2").close();
        QSqlDatabase::removeDatabase("c2");
    }

    // A faces.db from before the UTC visit columns: opening adds them (and nothing else),
    // keeps every row with the new columns empty, and doing it again changes nothing.
    void olderLogsTableGetsTheUtcColumns()
    {
        const QString path = velmora::test::makeScratchDir("db-older") + "/faces.db";
        {
            // Opened directly through Qt, since openAnalysisDatabase() would add the very columns
            // that have to be absent here.
            QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "older");
            db.setDatabaseName(path);
            QVERIFY(db.open());
            QSqlQuery query(db);
            QVERIFY(query.exec("CREATE TABLE faces (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT DEFAULT 'Unnamed', "
                               "first_seen TIMESTAMP DEFAULT CURRENT_TIMESTAMP, representative_image TEXT)"));
            QVERIFY(query.exec("CREATE TABLE logs (id INTEGER PRIMARY KEY AUTOINCREMENT, face_id INTEGER, "
                               "entrance_time TIMESTAMP, exit_time TIMESTAMP, angry_count INTEGER DEFAULT 0, "
                               "disgust_count INTEGER DEFAULT 0, fearful_count INTEGER DEFAULT 0, "
                               "happy_count INTEGER DEFAULT 0, neutral_count INTEGER DEFAULT 0, "
                               "sad_count INTEGER DEFAULT 0, surprised_count INTEGER DEFAULT 0, "
                               "FOREIGN KEY(face_id) REFERENCES faces(id) ON DELETE CASCADE)"));
            QVERIFY(query.exec("INSERT INTO faces (name) VALUES ('Ann')"));
            // Face id 1 is Ann, the first AUTOINCREMENT id in a new table.
            QVERIFY(query.exec("INSERT INTO logs (face_id, entrance_time, exit_time, happy_count) "
                               "VALUES (1, '2026-01-01 10:00:00', '2026-01-01 10:05:00', 4)"));
            // Confirms the starting point; if the columns were already there, the rounds below
            // would prove nothing.
            QVERIFY(!velmora::hasVisitMomentColumns(db));
        }
        QSqlDatabase::database("older").close();
        QSqlDatabase::removeDatabase("older");

        // table_info returns one row per column in table order, with the name in field 1, so the
        // list also shows where a column was added.
        const auto columns = [](const QString &connection) {
            QStringList names;
            QSqlQuery query(QSqlDatabase::database(connection));
            query.exec("PRAGMA table_info(logs)");
            while (query.next())
                names << query.value(1).toString();
            return names;
        };
        QStringList before;
        // Round 0 opens the old table and upgrades it. Round 1 opens the result and must find the
        // same columns in the same order.
        for (int round = 0; round < 2; ++round) {
            const QString connection = QString("older%1").arg(round);
            QString error;
            QVERIFY2(velmora::openAnalysisDatabase(path, connection, &error), qPrintable(error));
            QSqlDatabase db = QSqlDatabase::database(connection);
            QVERIFY(velmora::hasVisitMomentColumns(db));
            const QStringList names = columns(connection);
            // The old table has 11 columns: id, face_id, two times and seven counts. Four more
            // make 15, and mid(11) is exactly the added tail.
            QCOMPARE(names.size(), 15);
            QCOMPARE(names.mid(11), (QStringList{"entrance_utc", "exit_utc", "last_seen_utc", "camera"}));
            if (round == 1)
                QCOMPARE(names, before);
            before = names;
            {
                QSqlQuery query(db);
                QVERIFY(query.exec("SELECT entrance_time, exit_time, happy_count, entrance_utc, exit_utc, "
                                   "last_seen_utc FROM logs"));
                QVERIFY(query.next());
                QCOMPARE(query.value(0).toString(), QString("2026-01-01 10:00:00"));
                QCOMPARE(query.value(1).toString(), QString("2026-01-01 10:05:00"));
                QCOMPARE(query.value(2).toInt(), 4);
                // Fields 3 to 5 are the UTC columns. They must stay NULL for old rows and not be
                // filled from the existing times.
                for (int column = 3; column < 6; ++column)
                    QVERIFY(query.value(column).isNull());
                QVERIFY(!query.next());
                // Calling it on a store that has the columns is harmless too.
                QVERIFY(velmora::addVisitMomentColumns(db));
            }
            db.close();
            QSqlDatabase::removeDatabase(connection);
        }
    }

    // A store from before detection rows named their clip gets the column, once, and
    // keeps its rows; opening it again changes nothing.
    void olderStoreGetsTheClipColumn()
    {
        const QString path = velmora::test::makeScratchDir("db-clip") + "/faces.db";
        {
            QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "before");
            db.setDatabaseName(path);
            QVERIFY(db.open());
            QSqlQuery query(db);
            QVERIFY(query.exec("CREATE TABLE yolodets (id INTEGER PRIMARY KEY AUTOINCREMENT,"
                               " object_names TEXT DEFAULT 'Unknown',"
                               " detection_time TIMESTAMP DEFAULT CURRENT_TIMESTAMP, captured_image TEXT)"));
            QVERIFY(query.exec("INSERT INTO yolodets (object_names, captured_image) VALUES ('car', 'c.jpg')"));
            db.close();
        }
        // Runs after the block, when the query and the connection handle are gone.
        QSqlDatabase::removeDatabase("before");

        const auto columns = [](const QString &connection) {
            QStringList names;
            QSqlQuery query(QSqlDatabase::database(connection));
            query.exec("PRAGMA table_info(yolodets)");
            while (query.next())
                names << query.value(1).toString();
            return names;
        };
        // The first pass adds the columns and the second finds them present; both must see the
        // same table and the same single row.
        for (const QString connection : {"after", "again"}) {
            QVERIFY(velmora::openAnalysisDatabase(path, connection));
            QCOMPARE(columns(connection),
                     (QStringList{"id", "object_names", "detection_time", "captured_image", "clip_path", "camera"}));
            {
                QSqlQuery query(QSqlDatabase::database(connection));
                // SQLite evaluates IS NULL to 1 or 0, so a true third field means the old row has
                // no clip.
                QVERIFY(query.exec("SELECT object_names, captured_image, clip_path IS NULL FROM yolodets"));
                QVERIFY(query.next());
                QCOMPARE(query.value(0).toString(), QString("car"));
                QCOMPARE(query.value(1).toString(), QString("c.jpg"));
                QVERIFY(query.value(2).toBool());
                QVERIFY(!query.next());
            }
            QSqlDatabase::database(connection).close();
            QSqlDatabase::removeDatabase(connection);
        }
    }

    // SQLite creates a missing file but not missing directories. A failed open must return false
    // and also fill in the error text.
    void unwritableLocationFails()
    {
        QString error;
        QVERIFY(!velmora::openAnalysisDatabase("/nonexistent-dir/sub/faces.db", "bad", &error));
        QVERIFY(!error.isEmpty());
        // Drops the name in case the failed open left it registered.
        QSqlDatabase::removeDatabase("bad");
    }

    void blobRoundTrip_data()
    {
        // A float takes 4 bytes and an incomplete one at the end is dropped: 513 / 4 gives 128
        // with one byte over, and 3 / 4 gives 0.
        QTest::addColumn<int>("blobBytes");
        QTest::addColumn<int>("floats");
        QTest::newRow("512 bytes are 128 floats") << 512 << 128;
        QTest::newRow("513 bytes read as 128 floats") << 513 << 128;
        QTest::newRow("3 bytes make no float") << 3 << 0;
    }

    void blobRoundTrip()
    {
        QFETCH(int, blobBytes);
        QFETCH(int, floats);
        // 129 floats make 516 bytes, enough to cut the longest case of 513 from real data; the
        // padding below serves only sizes beyond that.
        cv::Mat source(1, 129, CV_32F);
        cv::randu(source, -1.0f, 1.0f);
        QByteArray blob = velmora::embeddingToBlob(source).left(blobBytes);
        while (blob.size() < blobBytes)
            blob.append('\x7f');
        const cv::Mat vector = velmora::blobToEmbedding(blob);
        QCOMPARE(vector.total(), size_t(floats));
        // No float means an empty matrix, which has no row or values to compare.
        if (floats == 0)
            return;
        QCOMPARE(vector.rows, 1);
        QCOMPARE(vector.type(), CV_32F);
        // NORM_INF is the largest single difference, so 0.0 means that each value came back
        // exactly.
        QCOMPARE(cv::norm(vector, source.colRange(0, floats), cv::NORM_INF), 0.0);
        // The matrix owns its data.
        QVERIFY(reinterpret_cast<const char *>(vector.data) != blob.constData());
        // A matrix that merely pointed into the blob would now read zeros and differ from the
        // source.
        blob.fill('\0');
        QVERIFY(cv::norm(vector, source.colRange(0, floats), cv::NORM_INF) == 0.0);
    }

    void blobOf128FloatsIs512Bytes()
    {
        cv::Mat source(1, 128, CV_32F, cv::Scalar(0.25f));
        const QByteArray blob = velmora::embeddingToBlob(source);
        QCOMPARE(blob.size(), 512);
        float first;
        // Copies the bytes because a char buffer need not be aligned for a float. 0.25 has an
        // exact binary form, so nothing is lost to rounding.
        std::memcpy(&first, blob.constData(), 4);
        QCOMPARE(first, 0.25f);
    }
};

// Runs on a QCoreApplication, which is enough for the SQL driver, so no display is needed.
QTEST_GUILESS_MAIN(TestAnalysisDatabase)
#include "tst_analysisdatabase.moc"
