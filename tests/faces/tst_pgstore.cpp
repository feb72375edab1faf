// The face store on a real PostgreSQL server: its tables made once however many stations
// connect at the same moment, ids that never collide, the schema's later steps, and the
// store helpers answering on the server exactly as on faces.db for the same rows.
#include <QtTest>

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTcpServer>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "faces/analysisdatabase.h"
#include "faces/storeurl.h"
#include "faces/storewriter.h"
#include "pgserver.h"
#include "storefixture.h"
#include "testenv.h"

using velmora::PostgresSchemaStep;
using velmora::StoreUrl;
using velmora::test::PgServer;

Q_DECLARE_METATYPE(QList<velmora::PostgresSchemaStep>)

namespace {

const QString kRole = QStringLiteral("station");
const QStringList kTables{"embeddings", "faces", "logs", "store_heartbeat", "velmora_schema", "yolodets"};

// Lets a set of threads go at the same moment.
class StartingGate
{
public:
    explicit StartingGate(int count)
        : m_waiting(count)
    {}
    void arriveAndWait()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (--m_waiting == 0)
            m_open.notify_all();
        else
            m_open.wait(lock, [this] { return m_waiting == 0; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_open;
    int m_waiting;
};

QStringList columnsOf(const QSqlDatabase &db, const QString &table)
{
    QStringList names;
    QSqlQuery query(db);
    if (velmora::isPostgresStore(db)) {
        query.prepare(QStringLiteral("SELECT column_name FROM information_schema.columns WHERE table_schema = "
                                     "current_schema() AND table_name = ? ORDER BY ordinal_position"));
        query.addBindValue(table);
        query.exec();
        while (query.next())
            names << query.value(0).toString();
        return names;
    }
    query.exec(QStringLiteral("PRAGMA table_info(%1)").arg(table));
    while (query.next())
        names << query.value(1).toString();
    return names;
}

QVariantList column(const QSqlDatabase &db, const QString &sql, const QVariantList &values = {})
{
    QVariantList result;
    QSqlQuery query(db);
    QSqlError error;
    if (!velmora::execBound(query, sql, values, &error)) {
        qWarning() << sql << error.text();
        return {QStringLiteral("(failed)")};
    }
    while (query.next())
        result << (query.value(0).isNull() ? QVariant() : QVariant(query.value(0).toString()));
    return result;
}

QVariant scalar(const QSqlDatabase &db, const QString &sql, const QVariantList &values = {})
{
    const QVariantList values0 = column(db, sql, values);
    return values0.isEmpty() ? QVariant() : values0.first();
}

// The gallery as plain values: every face in order with its vectors' bytes.
QList<QPair<int, QList<QByteArray>>> galleryValues(const FaceGallery &gallery)
{
    QList<QPair<int, QList<QByteArray>>> values;
    for (const int id : gallery.faceIds()) {
        QList<QByteArray> vectors;
        for (const cv::Mat &vector : gallery.vectors(id))
            vectors << velmora::embeddingToBlob(vector);
        values.append({id, vectors});
    }
    return values;
}

cv::Mat feature(float seed, int size = 128)
{
    cv::Mat vector(1, size, CV_32F);
    for (int i = 0; i < size; ++i)
        vector.at<float>(0, i) = seed + 0.25f * float(i % 7) - 0.5f * float(i % 3);
    return vector;
}

// One row written the same way into either store: "face NAME", "embedding FACE SEED",
// "visit FACE CAMERA" (camera "-" for NULL, "" for the main window), "detection CAMERA".
bool writeRow(const QSqlDatabase &db, const QString &row)
{
    const QStringList parts = row.split(QLatin1Char('|'));
    const QString kind = parts.value(0);
    auto cameraValue = [](const QString &text) {
        if (text == QLatin1String("-"))
            return QVariant(QMetaType(QMetaType::QString));
        return QVariant(text.isEmpty() ? QStringLiteral("") : text);
    };
    QSqlQuery query(db);
    QSqlError error;
    if (kind == QLatin1String("face"))
        return velmora::test::insertFace(db, parts.value(1), QStringLiteral("/faces/%1.jpg").arg(parts.value(1))) > 0;
    if (kind == QLatin1String("embedding"))
        return velmora::test::insertEmbedding(db, parts.value(1).toInt(), feature(parts.value(2).toFloat()));
    if (kind == QLatin1String("visit")) {
        const int id = velmora::test::insertVisit(db, parts.value(1).toInt(), QStringLiteral("2027-01-04 10:00:00"),
                                                  QStringLiteral("2027-01-04 10:05:00"), {1, 0, 0, 4});
        return id > 0
               && velmora::execBound(query,
                                     QStringLiteral("UPDATE logs SET camera = ?, entrance_utc = ?, exit_utc = ? "
                                                    "WHERE id = ?"),
                                     {cameraValue(parts.value(2)), qint64(1799056800), qint64(1799057100), id}, &error);
    }
    if (kind == QLatin1String("detection")) {
        const int id = velmora::test::insertDetection(db, QStringLiteral("person"),
                                                      QStringLiteral("2027-01-04 10:01:00"), QStringLiteral("d.jpg"));
        return id > 0
               && velmora::execBound(query,
                                     QStringLiteral("UPDATE yolodets SET camera = ?, clip_path = ? WHERE id = ?"),
                                     {cameraValue(parts.value(1)), QStringLiteral("clip.mp4"), id}, &error);
    }
    return false;
}

} // namespace

class PgStoreTest : public QObject
{
    Q_OBJECT

    PgServer server;
    int databases = 0;
    QStringList connections;

    // A new, empty database of its own on the server; its URL.
    QString freshStoreUrl()
    {
        const QString name = QStringLiteral("store_%1").arg(++databases);
        if (!server.createDatabase(name, kRole)) {
            qWarning() << server.errorString();
            return QString();
        }
        return server.url(kRole, name, QStringLiteral("connect_timeout=5"));
    }

    QSqlDatabase openStore(const QString &url, QString *error)
    {
        const QString name = QStringLiteral("pgstore-%1").arg(connections.size());
        connections << name;
        velmora::openPostgresStore(StoreUrl::parse(url), name, error);
        return QSqlDatabase::database(name, false);
    }

    // Opens `url` from `count` threads at the same moment, each on a connection of its own;
    // each thread's error, empty when it opened.
    static QStringList openAtOnce(const QString &url, int count)
    {
        StartingGate gate(count);
        QStringList errors(count);
        std::vector<std::thread> stations;
        for (int i = 0; i < count; ++i) {
            stations.emplace_back([&, i] {
                const QString name = QStringLiteral("station-%1").arg(i);
                gate.arriveAndWait();
                QString error;
                if (!velmora::openPostgresStore(StoreUrl::parse(url), name, &error))
                    errors[i] = error.isEmpty() ? QStringLiteral("failed without words") : error;
                QSqlDatabase::database(name, false).close();
                QSqlDatabase::removeDatabase(name);
            });
        }
        for (std::thread &station : stations)
            station.join();
        return errors;
    }

private slots:
    void initTestCase()
    {
        velmora::test::resetTestHome();
        VELMORA_START_PGSERVER(server);
        QVERIFY2(server.createRole(kRole, QStringLiteral("st4tion-pw")), qPrintable(server.errorString()));
        qputenv("PGPASSFILE", QFile::encodeName(server.pgpassFile()));
    }

    void cleanup()
    {
        for (const QString &name : std::as_const(connections)) {
            QSqlDatabase::database(name, false).close();
            QSqlDatabase::removeDatabase(name);
        }
        connections.clear();
    }

    void cleanupTestCase() { qunsetenv("PGPASSFILE"); }

    // However many stations connect to a new store at the same moment, each one opens it,
    // and the tables are made once, at version 1; a station that comes later changes nothing.
    void createdOnce_data()
    {
        QTest::addColumn<int>("stations");
        QTest::addColumn<int>("rounds");
        QTest::newRow("one station") << 1 << 1;
        QTest::newRow("two stations at the same moment") << 2 << 4;
        QTest::newRow("five stations at the same moment") << 5 << 3;
    }
    void createdOnce()
    {
        QFETCH(int, stations);
        QFETCH(int, rounds);
        for (int round = 0; round < rounds; ++round) {
            const QString url = freshStoreUrl();
            QVERIFY(!url.isEmpty());
            const QStringList errors = openAtOnce(url, stations);
            for (const QString &error : errors)
                QVERIFY2(error.isEmpty(), qPrintable(QStringLiteral("round %1: %2").arg(round).arg(error)));

            QString error;
            const QSqlDatabase db = openStore(url, &error);
            QVERIFY2(error.isEmpty(), qPrintable(error));
            QCOMPARE(velmora::storedSchemaVersion(db), 1);
            QCOMPARE(velmora::postgresSchemaVersion(), 1);
            QCOMPARE(column(db, QStringLiteral("SELECT version FROM velmora_schema")), QVariantList{"1"});
            QStringList tables = db.tables();
            tables.sort();
            QCOMPARE(tables, kTables);
            QCOMPARE(scalar(db,
                            QStringLiteral("SELECT COUNT(*) FROM pg_indexes WHERE schemaname = current_schema() "
                                           "AND indexname LIKE ?"),
                            {QStringLiteral("idx\\_%")}),
                     QVariant(QStringLiteral("7")));
        }
    }

    // Every table has the columns of faces.db in the same order, text compares byte by
    // byte whatever the server's locale, and the defaults and cascades mean the same.
    void sameTablesAsFaceDb()
    {
        const QString path = velmora::test::makeScratchDir(QStringLiteral("pg-tables")) + QStringLiteral("/faces.db");
        QVERIFY(velmora::test::openTestStore(path, QStringLiteral("sqlite-tables"), true));
        connections << QStringLiteral("sqlite-tables");
        const QSqlDatabase sqlite = QSqlDatabase::database(QStringLiteral("sqlite-tables"));
        {
            // The heartbeat table is the store writer's.
            velmora::StoreWriter writer(QStringLiteral("sqlite-tables"));
            writer.writeHeartbeat();
            writer.finish();
        }
        QString error;
        const QSqlDatabase pg = openStore(freshStoreUrl(), &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        for (const char *table : {"faces", "embeddings", "logs", "yolodets", velmora::StoreWriter::heartbeatTable()}) {
            const QStringList columns = columnsOf(sqlite, QLatin1String(table));
            QVERIFY2(!columns.isEmpty(), table);
            QCOMPARE(columnsOf(pg, QLatin1String(table)), columns);
        }
        // SQLite's affinities on the server: ids and seconds in 64 bits, counts as int.
        const QVariantList types = column(pg,
                                          QStringLiteral("SELECT table_name || '.' || column_name || ' ' || "
                                                         "data_type FROM information_schema.columns WHERE "
                                                         "table_schema = current_schema() AND table_name = ANY(?) "
                                                         "ORDER BY table_name, ordinal_position"),
                                          {QStringLiteral("{embeddings,faces,logs,store_heartbeat,yolodets}")});
        const QStringList expectedTypes{"embeddings.id bigint",
                                        "embeddings.face_id bigint",
                                        "embeddings.embedding bytea",
                                        "faces.id bigint",
                                        "faces.name text",
                                        "faces.first_seen text",
                                        "faces.representative_image text",
                                        "logs.id bigint",
                                        "logs.face_id bigint",
                                        "logs.entrance_time text",
                                        "logs.exit_time text",
                                        "logs.angry_count integer",
                                        "logs.disgust_count integer",
                                        "logs.fearful_count integer",
                                        "logs.happy_count integer",
                                        "logs.neutral_count integer",
                                        "logs.sad_count integer",
                                        "logs.surprised_count integer",
                                        "logs.entrance_utc bigint",
                                        "logs.exit_utc bigint",
                                        "logs.last_seen_utc bigint",
                                        "logs.camera text",
                                        "store_heartbeat.id bigint",
                                        "store_heartbeat.pid bigint",
                                        "store_heartbeat.last_alive text",
                                        "store_heartbeat.started_utc bigint",
                                        "store_heartbeat.last_alive_utc bigint",
                                        "yolodets.id bigint",
                                        "yolodets.object_names text",
                                        "yolodets.detection_time text",
                                        "yolodets.captured_image text",
                                        "yolodets.clip_path text",
                                        "yolodets.camera text"};
        QStringList typeTexts;
        for (const QVariant &type : types)
            typeTexts << type.toString();
        QCOMPARE(typeTexts, expectedTypes);
        QCOMPARE(column(pg, QStringLiteral("SELECT DISTINCT collation_name FROM information_schema.columns WHERE "
                                           "table_schema = current_schema() AND data_type = 'text'")),
                 QVariantList{"C"});
        QCOMPARE(column(pg, QStringLiteral("SELECT table_name || '.' || column_name FROM information_schema.columns "
                                           "WHERE table_schema = current_schema() AND is_identity = 'YES' "
                                           "ORDER BY 1")),
                 (QVariantList{"embeddings.id", "faces.id", "logs.id", "yolodets.id"}));

        for (const QSqlDatabase &db : {sqlite, pg}) {
            const QString store = db.driverName();
            QSqlQuery query(db);
            const int face = velmora::test::insertFace(db, QVariant(), QStringLiteral("a.jpg"));
            QVERIFY2(face > 0, qPrintable(store));
            QVERIFY(velmora::test::insertEmbedding(db, face, QByteArray("\x00\x01\xff", 3)));
            QVERIFY(velmora::test::insertVisit(db, face, QStringLiteral("2027-01-04 10:00:00"), QVariant()) > 0);
            QVERIFY(query.exec(QStringLiteral("INSERT INTO faces (representative_image) VALUES ('b.jpg')")));
            QVERIFY(query.exec(QStringLiteral("INSERT INTO yolodets (captured_image) VALUES ('y.jpg')")));
            const QDateTime now = QDateTime::currentDateTimeUtc();

            QCOMPARE(column(db, QStringLiteral("SELECT name FROM faces WHERE representative_image = 'b.jpg'")),
                     QVariantList{"Unnamed"});
            QCOMPARE(column(db, QStringLiteral("SELECT object_names FROM yolodets")), QVariantList{"Unknown"});
            QCOMPARE(column(db, QStringLiteral("SELECT angry_count + surprised_count FROM logs")), QVariantList{"0"});
            for (const QString &sql : {QStringLiteral("SELECT first_seen FROM faces WHERE id = ?"),
                                       QStringLiteral("SELECT detection_time FROM yolodets WHERE ? > 0")}) {
                const QString stamp = scalar(db, sql, {face}).toString();
                const QDateTime moment = QDateTime::fromString(stamp, QStringLiteral("yyyy-MM-dd HH:mm:ss"));
                QVERIFY2(moment.isValid(), qPrintable(store + QLatin1Char(' ') + stamp));
                const qint64 apart = QDateTime(moment.date(), moment.time(), Qt::UTC).secsTo(now);
                QVERIFY2(apart >= 0 && apart < 60, qPrintable(store + QLatin1Char(' ') + stamp));
            }
            QCOMPARE(column(db, QStringLiteral("SELECT embedding FROM embeddings")).size(), 1);
            QSqlQuery blob(db);
            QVERIFY(blob.exec(QStringLiteral("SELECT embedding FROM embeddings")) && blob.next());
            QCOMPARE(blob.value(0).toByteArray(), QByteArray("\x00\x01\xff", 3));
            blob.finish();

            QSqlError failure;
            QVERIFY2(velmora::execBound(query, QStringLiteral("DELETE FROM faces WHERE id = ?"), {face}, &failure),
                     qPrintable(failure.text()));
            QCOMPARE(scalar(db, QStringLiteral("SELECT COUNT(*) FROM embeddings")).toInt(), 0);
            QCOMPARE(scalar(db, QStringLiteral("SELECT COUNT(*) FROM logs")).toInt(), 0);
            // An explicit id goes in as given, as a copy of another store needs.
            QVERIFY2(velmora::execBound(query, QStringLiteral("INSERT INTO faces (id, name) VALUES (?, ?)"),
                                        {4711, QStringLiteral("Kept")}, &failure),
                     qPrintable(failure.text()));
            QCOMPARE(scalar(db, QStringLiteral("SELECT name FROM faces WHERE id = ?"), {4711}).toString(),
                     QStringLiteral("Kept"));
        }
    }

    // Stations enrolling at the same moment each get ids of their own.
    void idsNeverCollide_data()
    {
        QTest::addColumn<int>("stations");
        QTest::addColumn<int>("facesEach");
        QTest::newRow("two stations") << 2 << 150;
        QTest::newRow("four stations") << 4 << 60;
    }
    void idsNeverCollide()
    {
        QFETCH(int, stations);
        QFETCH(int, facesEach);
        const QString url = freshStoreUrl();
        QString error;
        const QSqlDatabase db = openStore(url, &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));

        StartingGate gate(stations);
        std::vector<std::vector<int>> ids(stations);
        QStringList errors(stations);
        std::vector<std::thread> threads;
        for (int i = 0; i < stations; ++i) {
            threads.emplace_back([&, i] {
                const QString name = QStringLiteral("enrolling-%1").arg(i);
                QString why;
                const bool opened = velmora::openPostgresStore(StoreUrl::parse(url), name, &why);
                gate.arriveAndWait();
                if (!opened) {
                    errors[i] = why;
                } else {
                    const QSqlDatabase station = QSqlDatabase::database(name, false);
                    for (int n = 0; n < facesEach; ++n) {
                        const int id = velmora::test::insertFace(station, QStringLiteral("s%1-%2").arg(i).arg(n));
                        if (id <= 0) {
                            errors[i] = QStringLiteral("insert %1 failed").arg(n);
                            break;
                        }
                        // The embedding goes to the face this station just made.
                        if (!velmora::test::insertEmbedding(station, id, QByteArray(4, char(i)))) {
                            errors[i] = QStringLiteral("embedding %1 failed").arg(n);
                            break;
                        }
                        ids[i].push_back(id);
                    }
                }
                QSqlDatabase::database(name, false).close();
                QSqlDatabase::removeDatabase(name);
            });
        }
        for (std::thread &thread : threads)
            thread.join();
        for (const QString &why : errors)
            QVERIFY2(why.isEmpty(), qPrintable(why));

        QSet<int> all;
        for (int i = 0; i < stations; ++i) {
            QCOMPARE(int(ids[i].size()), facesEach);
            for (const int id : ids[i]) {
                QVERIFY2(!all.contains(id), qPrintable(QString::number(id)));
                all.insert(id);
                // The id each station was told is the row it wrote.
                QCOMPARE(scalar(db, QStringLiteral("SELECT name FROM faces WHERE id = ?"), {id}).toString().left(2),
                         QStringLiteral("s%1").arg(i));
            }
        }
        QCOMPARE(scalar(db, QStringLiteral("SELECT COUNT(*) FROM faces")).toInt(), stations * facesEach);
        QCOMPARE(scalar(db, QStringLiteral("SELECT COUNT(*) FROM embeddings e JOIN faces f ON f.id = e.face_id "
                                           "WHERE get_byte(e.embedding, 0) = CAST(substr(f.name, 2, 1) AS INTEGER)"))
                     .toInt(),
                 stations * facesEach);
    }

    // The schema's later steps come in order, each once, all or nothing; a store that a
    // later program moved on stays usable by this one.
    void schemaSteps_data()
    {
        QTest::addColumn<QList<PostgresSchemaStep>>("later");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<int>("version");
        QTest::addColumn<QStringList>("logsEnd"); // the last columns of logs afterwards

        const QStringList today{"last_seen_utc", "camera"};
        QTest::newRow("no later step") << QList<PostgresSchemaStep>{} << true << 1 << today;
        QTest::newRow("two later steps add their columns in order")
            << QList<PostgresSchemaStep>{{2, {"ALTER TABLE logs ADD COLUMN door TEXT"}},
                                         {3,
                                          {"ALTER TABLE logs ADD COLUMN badge TEXT",
                                           "CREATE INDEX idx_logs_badge ON logs(badge)"}}}
            << true << 3 << QStringList{"camera", "door", "badge"};
        QTest::newRow("steps listed out of order still go in version order")
            << QList<PostgresSchemaStep>{{2, {"ALTER TABLE logs ADD COLUMN door TEXT"}},
                                         {3, {"ALTER TABLE logs ADD COLUMN badge TEXT"}}}
            << true << 3 << QStringList{"camera", "door", "badge"};
        QTest::newRow("a failing step leaves the store as it was")
            << QList<PostgresSchemaStep>{{2, {"ALTER TABLE logs ADD COLUMN door TEXT"}},
                                         {3,
                                          {"ALTER TABLE logs ADD COLUMN badge TEXT",
                                           "ALTER TABLE no_such_table ADD COLUMN x TEXT"}}}
            << false << 1 << today;
    }
    void schemaSteps()
    {
        QFETCH(QList<PostgresSchemaStep>, later);
        QFETCH(bool, ok);
        QFETCH(int, version);
        QFETCH(QStringList, logsEnd);
        if (QByteArray(QTest::currentDataTag()).startsWith("steps listed out of order"))
            std::reverse(later.begin(), later.end());

        const QString url = freshStoreUrl();
        QString error;
        const QSqlDatabase db = openStore(url, &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QVERIFY(velmora::test::insertFace(db, QStringLiteral("Ann")) > 0);

        QList<PostgresSchemaStep> steps = velmora::postgresSchemaSteps() + later;
        QCOMPARE(velmora::upgradePostgresSchema(db, steps, &error), ok);
        QCOMPARE(error.isEmpty(), ok);
        QCOMPARE(velmora::storedSchemaVersion(db), version);
        QCOMPARE(
            columnsOf(db, QStringLiteral("logs")).mid(columnsOf(db, QStringLiteral("logs")).size() - logsEnd.size()),
            logsEnd);
        // Once is enough: again, nothing changes and nothing fails.
        if (ok) {
            QVERIFY2(velmora::upgradePostgresSchema(db, steps, &error), qPrintable(error));
            QCOMPARE(velmora::storedSchemaVersion(db), version);
        }
        // Today's program opens the store whatever a later one added, rows intact.
        error.clear();
        const QSqlDatabase again = openStore(url, &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QCOMPARE(velmora::storedSchemaVersion(again), version);
        QCOMPARE(column(again, QStringLiteral("SELECT name FROM faces")), QVariantList{"Ann"});
        QCOMPARE(column(again, QStringLiteral("SELECT COUNT(*) FROM velmora_schema")), QVariantList{"1"});
    }

    // The same rows in faces.db and on the server: every helper gives the same answer,
    // and the answer expected.
    void helpersAgree_data()
    {
        QTest::addColumn<QStringList>("rows");
        QTest::addColumn<QStringList>("visitCameras");
        QTest::addColumn<QStringList>("detectionCameras");

        QTest::newRow("empty store") << QStringList{} << QStringList{} << QStringList{};
        QTest::newRow("faces without embeddings or visits")
            << QStringList{"face|Ann", "face|Bo"} << QStringList{} << QStringList{};
        QTest::newRow("vectors of several faces interleaved, cameras in byte order")
            << QStringList{"face|Ann",        "face|Jörg",        "embedding|1|0.5", "embedding|2|1.5",
                           "embedding|1|2.5", "visit|1|lobby",    "visit|2|Lobby",   "visit|1|Ärztehaus",
                           "visit|2|_back",   "visit|1|lobby",    "detection|Zed",   "detection|door 2",
                           "detection|",      "detection|Door 10"}
            << QStringList{"Lobby", "_back", "lobby", "Ärztehaus"} << QStringList{"Door 10", "Zed", "door 2"};
        QTest::newRow("only the main window's camera, new and old rows")
            << QStringList{"face|Ann", "embedding|1|0.25", "visit|1|", "visit|1|-", "detection|-", "detection|"}
            << QStringList{} << QStringList{};
    }
    void helpersAgree()
    {
        QFETCH(QStringList, rows);
        QFETCH(QStringList, visitCameras);
        QFETCH(QStringList, detectionCameras);

        const QString path = velmora::test::makeScratchDir(QStringLiteral("pg-helpers")) + QStringLiteral("/faces.db");
        QVERIFY(velmora::test::openTestStore(path, QStringLiteral("sqlite-helpers"), true));
        connections << QStringLiteral("sqlite-helpers");
        const QSqlDatabase sqlite = QSqlDatabase::database(QStringLiteral("sqlite-helpers"));
        QString error;
        const QSqlDatabase pg = openStore(freshStoreUrl(), &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        for (const QString &row : rows) {
            QVERIFY2(writeRow(sqlite, row), qPrintable(row));
            QVERIFY2(writeRow(pg, row), qPrintable(row));
        }

        const auto gallery = galleryValues(velmora::readGallery(sqlite));
        QCOMPARE(galleryValues(velmora::readGallery(pg)), gallery);
        int vectors = 0;
        for (const auto &face : gallery)
            vectors += face.second.size();
        QCOMPARE(vectors, int(rows.filter(QStringLiteral("embedding|")).size()));

        QHash<int, QString> sqliteNames;
        QHash<int, QString> pgNames;
        QVERIFY(velmora::readFaceNames(sqlite, &sqliteNames, &error));
        QVERIFY2(velmora::readFaceNames(pg, &pgNames, &error), qPrintable(error));
        QCOMPARE(pgNames, sqliteNames);
        QCOMPARE(pgNames.size(), int(rows.filter(QStringLiteral("face|")).size()));

        for (const QSqlDatabase &db : {sqlite, pg}) {
            const QByteArray store = db.driverName().toLatin1();
            QVERIFY2(velmora::storedCameraNames(db, QStringLiteral("logs")) == visitCameras, store);
            QVERIFY2(velmora::storedCameraNames(db, QStringLiteral("yolodets")) == detectionCameras, store);
            QVERIFY2(velmora::storedCameraNames(db, QStringLiteral("faces")).isEmpty(), store);
            QVERIFY2(velmora::hasCameraColumn(db, QStringLiteral("logs")), store);
            QVERIFY2(velmora::hasCameraColumn(db, QStringLiteral("yolodets")), store);
            QVERIFY2(!velmora::hasCameraColumn(db, QStringLiteral("faces")), store);
            QVERIFY2(!velmora::hasCameraColumn(db, QStringLiteral("no_such_table")), store);
            QVERIFY2(velmora::hasVisitMomentColumns(db), store);
            // Adding what is there already changes nothing and succeeds.
            QSqlError failure;
            QVERIFY2(velmora::addCameraColumns(db, &failure), qPrintable(failure.text()));
            QVERIFY2(velmora::addVisitMomentColumns(db, &failure), qPrintable(failure.text()));
            QVERIFY2(!velmora::addCameraColumn(db, QStringLiteral("no_such_table"), &failure), store);
            QVERIFY2(failure.text().contains(QLatin1String("no such table")), qPrintable(failure.text()));
        }
    }

    // The upgrades of an older store add what is missing on the server too, with the
    // server's types.
    void upgradesAddMissingColumns()
    {
        QString error;
        const QSqlDatabase pg = openStore(freshStoreUrl(), &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QSqlQuery query(pg);
        QVERIFY(query.exec(QStringLiteral("DROP INDEX idx_logs_camera")));
        QVERIFY(query.exec(QStringLiteral("DROP INDEX idx_logs_entrance_moment")));
        for (const char *drop : {"logs DROP COLUMN camera", "logs DROP COLUMN exit_utc", "yolodets DROP COLUMN camera",
                                 "yolodets DROP COLUMN clip_path"})
            QVERIFY(query.exec(QStringLiteral("ALTER TABLE %1").arg(QLatin1String(drop))));
        QVERIFY(!velmora::hasCameraColumn(pg, QStringLiteral("logs")));
        QVERIFY(!velmora::hasVisitMomentColumns(pg));

        velmora::addDetectionClipColumn(pg.connectionName());
        QSqlError failure;
        QVERIFY2(velmora::addVisitMomentColumns(pg, &failure), qPrintable(failure.text()));
        QVERIFY2(velmora::addCameraColumns(pg, &failure), qPrintable(failure.text()));
        QVERIFY(velmora::hasCameraColumn(pg, QStringLiteral("logs")));
        QVERIFY(velmora::hasVisitMomentColumns(pg));
        QCOMPARE(column(pg, QStringLiteral("SELECT table_name || '.' || column_name || ' ' || data_type || ' ' || "
                                           "COALESCE(collation_name, '') FROM information_schema.columns WHERE "
                                           "table_schema = current_schema() AND column_name IN ('camera', "
                                           "'exit_utc', 'clip_path') ORDER BY 1")),
                 (QVariantList{"logs.camera text C", "logs.exit_utc bigint ", "yolodets.camera text C",
                               "yolodets.clip_path text C"}));
        QCOMPARE(column(pg, QStringLiteral("SELECT indexname FROM pg_indexes WHERE indexname IN (?, ?) ORDER BY 1"),
                        {QStringLiteral("idx_logs_camera"), QStringLiteral("idx_logs_entrance_moment")}),
                 (QVariantList{"idx_logs_camera", "idx_logs_entrance_moment"}));
    }

    // What the opener says when it cannot open a store.
    void refused_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("error");
        QTest::newRow("a password in the URL") << "postgresql://station:secret@127.0.0.1/store_1"
                                               << "~/.pgpass";
        QTest::newRow("faces.db is no server") << ""
                                               << "not a PostgreSQL server";
        QTest::newRow("no such database") << "DATABASE:no_such_store"
                                          << "\"no_such_store\" does not exist";
        QTest::newRow("nothing listens on the port") << "PORT"
                                                     << "Connection refused";
    }
    void refused()
    {
        QFETCH(QString, url);
        QFETCH(QString, error);
        if (url.startsWith(QLatin1String("DATABASE:")))
            url = server.url(kRole, url.mid(9), QStringLiteral("connect_timeout=5"));
        if (url == QLatin1String("PORT")) {
            // A port that was free a moment ago: a server that is down.
            QTcpServer probe;
            QVERIFY(probe.listen(QHostAddress::LocalHost));
            const quint16 port = probe.serverPort();
            probe.close();
            url = QStringLiteral("postgresql://%1@127.0.0.1:%2/store_1?connect_timeout=5").arg(kRole).arg(port);
        }
        QString why;
        const QSqlDatabase db = openStore(url, &why);
        QVERIFY2(why.contains(error), qPrintable(why));
        QVERIFY(!why.contains(QLatin1String("secret")));
        QVERIFY(!db.isOpen());
    }
};

QTEST_GUILESS_MAIN(PgStoreTest)
#include "tst_pgstore.moc"
