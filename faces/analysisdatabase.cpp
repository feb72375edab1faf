#include "faces/analysisdatabase.h"

#include <QDebug>
#include <QFileInfo>
#include <QUrl>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>
#include <QVariant>

#include <algorithm>
#include <cstring>

#include "core/logging.h"
#include "core/privatefiles.h"
#include "faces/storeurl.h"

namespace velmora {

namespace {
const char *const kSchema[] = {
    "PRAGMA foreign_keys = ON",
    "CREATE TABLE IF NOT EXISTS faces ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " name TEXT DEFAULT 'Unnamed',"
    " first_seen TIMESTAMP DEFAULT CURRENT_TIMESTAMP,"
    " representative_image TEXT)",
    "CREATE TABLE IF NOT EXISTS embeddings ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " face_id INTEGER,"
    " embedding BLOB,"
    " FOREIGN KEY(face_id) REFERENCES faces(id) ON DELETE CASCADE)",
    "CREATE TABLE IF NOT EXISTS logs ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " face_id INTEGER,"
    " entrance_time TIMESTAMP,"
    " exit_time TIMESTAMP,"
    " angry_count INTEGER DEFAULT 0,"
    " disgust_count INTEGER DEFAULT 0,"
    " fearful_count INTEGER DEFAULT 0,"
    " happy_count INTEGER DEFAULT 0,"
    " neutral_count INTEGER DEFAULT 0,"
    " sad_count INTEGER DEFAULT 0,"
    " surprised_count INTEGER DEFAULT 0,"
    " FOREIGN KEY(face_id) REFERENCES faces(id) ON DELETE CASCADE)",
    "CREATE TABLE IF NOT EXISTS yolodets ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " object_names TEXT DEFAULT 'Unknown',"
    " detection_time TIMESTAMP DEFAULT CURRENT_TIMESTAMP,"
    " captured_image TEXT)",
    // The log dialogs filter and sort on these; the cascades look up by face_id.
    "CREATE INDEX IF NOT EXISTS idx_logs_entrance_time ON logs(entrance_time)",
    "CREATE INDEX IF NOT EXISTS idx_logs_face_id ON logs(face_id)",
    "CREATE INDEX IF NOT EXISTS idx_embeddings_face_id ON embeddings(face_id)",
    "CREATE INDEX IF NOT EXISTS idx_yolodets_detection_time ON yolodets(detection_time)",
};
} // namespace

namespace {
// SQLite's primary result code of a failed statement (-1 when it has none).
int resultCode(const QSqlError &error)
{
    bool ok = false;
    const int code = error.nativeErrorCode().toInt(&ok);
    return ok ? (code & 0xff) : -1;
}

// A WAL database in a folder that cannot take its -shm file cannot even be read by a
// normal connection. Read-only first, then as immutable (nobody can change it anyway).
bool reopenReadOnly(QSqlDatabase &db, const QString &path)
{
    const QString uri = QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath()).toString(QUrl::FullyEncoded);
    for (const char *mode : {"?mode=ro", "?immutable=1"}) {
        db.close();
        db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000;QSQLITE_OPEN_READONLY;QSQLITE_OPEN_URI"));
        db.setDatabaseName(uri + QLatin1String(mode));
        if (!db.open())
            continue;
        QSqlQuery probe(db);
        if (probe.exec(QStringLiteral("PRAGMA schema_version"))) {
            probe.finish();
            probe.exec(QStringLiteral("PRAGMA foreign_keys = ON"));
            return true;
        }
    }
    db.close();
    return false;
}
} // namespace

bool openAnalysisDatabase(const QString &path, const QString &connectionName, QString *error, bool *readOnly)
{
    if (readOnly)
        *readOnly = false;
    QSqlDatabase db = QSqlDatabase::contains(connectionName)
                          ? QSqlDatabase::database(connectionName, false)
                          : QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connectionName);
    // SQLite would create the file readable by everyone; an empty file is a new database.
    if (!path.startsWith(QLatin1Char(':')) && !path.startsWith(QLatin1String("file:")))
        privatefiles::createFile(path);
    db.setDatabaseName(path);
    // Dialogs and the engine share the file; wait for a lock instead of failing at once.
    db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000"));
    if (!db.open()) {
        if (error)
            *error = db.lastError().text();
        return false;
    }
    // SQLite opens any file lazily; a file that is not a database shows only at the
    // first read. Such a file is the user's: close it rather than write into it. A
    // lock held elsewhere is only waited for, so the connection stays usable.
    {
        QSqlQuery probe(db);
        if (!probe.exec(QStringLiteral("PRAGMA schema_version"))) {
            const QString code = probe.lastError().nativeErrorCode();
            if (code == QLatin1String("26")) {
                if (error)
                    *error = probe.lastError().text();
                probe.finish();
                db.close();
                return false;
            }
            if (resultCode(probe.lastError()) == 14 && QFileInfo(path).size() > 0) {
                const QString cause = probe.lastError().text();
                probe.finish();
                if (reopenReadOnly(db, path)) {
                    if (readOnly)
                        *readOnly = true;
                    return true;
                }
                if (error)
                    *error = cause;
                return false;
            }
            if (code == QLatin1String("5") || code == QLatin1String("6")) {
                // Every schema statement would wait out the busy timeout again; set up
                // the connection only and leave the tables to the next start.
                qCWarning(lcFaces) << "Database is locked by another process; it is used once the lock is released:"
                                   << probe.lastError().text();
                probe.exec(QStringLiteral("PRAGMA foreign_keys = ON"));
                probe.exec(QStringLiteral("PRAGMA busy_timeout = 5000"));
                return true;
            }
        }
    }
    createAnalysisTables(connectionName);
    return true;
}

void createAnalysisTables(const QString &connectionName)
{
    QSqlQuery query(QSqlDatabase::database(connectionName, false));
    // WAL keeps readers (the log dialogs) from blocking the engine's writes.
    query.exec(QStringLiteral("PRAGMA journal_mode = WAL"));
    query.exec(QStringLiteral("PRAGMA synchronous = NORMAL"));
    query.exec(QStringLiteral("PRAGMA busy_timeout = 5000"));
    for (const char *statement : kSchema)
        query.exec(QString::fromLatin1(statement));
    addDetectionClipColumn(connectionName);
    addVisitMomentColumns(QSqlDatabase::database(connectionName, false));
    addCameraColumns(QSqlDatabase::database(connectionName, false));
}

bool isPostgresStore(const QSqlDatabase &db)
{
    return db.driverName() == QLatin1String("QPSQL");
}

namespace {
// SQLite's CURRENT_TIMESTAMP: UTC, "yyyy-MM-dd HH:mm:ss", of the statement.
#define VELMORA_PG_NOW "to_char(statement_timestamp() AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS')"
// SQLite compares text byte by byte (BINARY); so does "C", whatever the server's locale,
// so names, cameras and time texts sort and compare as in faces.db.
#define VELMORA_PG_TEXT "TEXT COLLATE \"C\""
#define VELMORA_PG_ID "BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY"

// Any fixed number, the same for every station: the lock that lets one of them create.
constexpr qint64 kSchemaLockKey = 0x56454c4d4f524131; // "VELMORA1"

const QList<PostgresSchemaStep> kPostgresSteps = {
    {1,
     {
         "CREATE TABLE faces ("
         " id " VELMORA_PG_ID ","
         " name " VELMORA_PG_TEXT " DEFAULT 'Unnamed',"
         " first_seen " VELMORA_PG_TEXT " DEFAULT " VELMORA_PG_NOW ","
         " representative_image " VELMORA_PG_TEXT ")",
         "CREATE TABLE embeddings ("
         " id " VELMORA_PG_ID ","
         " face_id BIGINT REFERENCES faces(id) ON DELETE CASCADE,"
         " embedding BYTEA)",
         "CREATE TABLE logs ("
         " id " VELMORA_PG_ID ","
         " face_id BIGINT REFERENCES faces(id) ON DELETE CASCADE,"
         " entrance_time " VELMORA_PG_TEXT ","
         " exit_time " VELMORA_PG_TEXT ","
         " angry_count INTEGER DEFAULT 0,"
         " disgust_count INTEGER DEFAULT 0,"
         " fearful_count INTEGER DEFAULT 0,"
         " happy_count INTEGER DEFAULT 0,"
         " neutral_count INTEGER DEFAULT 0,"
         " sad_count INTEGER DEFAULT 0,"
         " surprised_count INTEGER DEFAULT 0,"
         " entrance_utc BIGINT,"
         " exit_utc BIGINT,"
         " last_seen_utc BIGINT,"
         " camera " VELMORA_PG_TEXT ")",
         "CREATE TABLE yolodets ("
         " id " VELMORA_PG_ID ","
         " object_names " VELMORA_PG_TEXT " DEFAULT 'Unknown',"
         " detection_time " VELMORA_PG_TEXT " DEFAULT " VELMORA_PG_NOW ","
         " captured_image " VELMORA_PG_TEXT ","
         " clip_path " VELMORA_PG_TEXT ","
         " camera " VELMORA_PG_TEXT ")",
         // One row, replaced by each beat; not an identity, its id is always 1.
         "CREATE TABLE store_heartbeat ("
         " id BIGINT PRIMARY KEY CHECK (id = 1),"
         " pid BIGINT,"
         " last_alive " VELMORA_PG_TEXT ","
         " started_utc BIGINT,"
         " last_alive_utc BIGINT)",
         "CREATE INDEX idx_logs_entrance_time ON logs(entrance_time)",
         "CREATE INDEX idx_logs_face_id ON logs(face_id)",
         "CREATE INDEX idx_embeddings_face_id ON embeddings(face_id)",
         "CREATE INDEX idx_yolodets_detection_time ON yolodets(detection_time)",
         "CREATE INDEX idx_logs_entrance_moment ON logs(entrance_utc, entrance_time)",
         "CREATE INDEX idx_logs_camera ON logs(camera)",
         "CREATE INDEX idx_yolodets_camera ON yolodets(camera)",
     }},
};

#undef VELMORA_PG_NOW
#undef VELMORA_PG_TEXT
#undef VELMORA_PG_ID

bool failWith(QSqlQuery &query, const QSqlDatabase &db, const QSqlError &cause, QString *error)
{
    if (error)
        *error = cause.text();
    return rollBack(query, db);
}

// The server prepares only statements that may carry values; schema statements and the
// transaction's own carry none and run as they are.
bool runPlain(QSqlQuery &query, const QString &sql, QSqlError *error)
{
    if (query.exec(sql))
        return true;
    *error = query.lastError();
    return false;
}
} // namespace

const QList<PostgresSchemaStep> &postgresSchemaSteps()
{
    return kPostgresSteps;
}

int postgresSchemaVersion()
{
    return kPostgresSteps.last().version;
}

int storedSchemaVersion(const QSqlDatabase &db, QString *error)
{
    QSqlQuery query(db);
    QSqlError failure;
    if (!execBound(query, QStringLiteral("SELECT to_regclass(?) IS NOT NULL"), {QStringLiteral("velmora_schema")},
                   &failure)
        || !query.next()) {
        if (error)
            *error = failure.text();
        return -1;
    }
    if (!query.value(0).toBool())
        return 0;
    if (!runPlain(query, QStringLiteral("SELECT MAX(version) FROM velmora_schema"), &failure) || !query.next()) {
        if (error)
            *error = failure.text();
        return -1;
    }
    return query.value(0).toInt();
}

bool upgradePostgresSchema(const QSqlDatabase &db, const QList<PostgresSchemaStep> &steps, QString *error)
{
    QSqlQuery query(db);
    QSqlError failure;
    if (!runPlain(query, QStringLiteral("BEGIN"), &failure)) {
        if (error)
            *error = failure.text();
        return false;
    }
    // Held to the end of this transaction: a second station waits here and then finds
    // the tables the first one made.
    if (!execBound(query, QStringLiteral("SELECT pg_advisory_xact_lock(?)"), {kSchemaLockKey}, &failure))
        return failWith(query, db, failure, error);
    query.finish();
    QString why;
    int version = storedSchemaVersion(db, &why);
    if (version < 0) {
        if (error)
            *error = why;
        return rollBack(query, db);
    }
    const int before = version;
    if (version == 0) {
        if (!runPlain(query, QStringLiteral("CREATE TABLE velmora_schema (version INTEGER NOT NULL)"), &failure)
            || !execBound(query, QStringLiteral("INSERT INTO velmora_schema (version) VALUES (?)"), {0}, &failure))
            return failWith(query, db, failure, error);
    }
    QList<PostgresSchemaStep> ordered = steps;
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const PostgresSchemaStep &a, const PostgresSchemaStep &b) { return a.version < b.version; });
    for (const PostgresSchemaStep &step : std::as_const(ordered)) {
        if (step.version <= version)
            continue;
        for (const QString &statement : step.statements) {
            if (!runPlain(query, statement, &failure))
                return failWith(query, db, failure, error);
        }
        if (!execBound(query, QStringLiteral("UPDATE velmora_schema SET version = ?"), {step.version}, &failure))
            return failWith(query, db, failure, error);
        version = step.version;
    }
    query.finish();
    if (!runPlain(query, QStringLiteral("COMMIT"), &failure))
        return failWith(query, db, failure, error);
    if (before == 0)
        qCInfo(lcFaces) << "Created the face store's tables on the server, schema version" << version;
    else if (version != before)
        qCInfo(lcFaces) << "Upgraded the face store on the server from schema version" << before << "to" << version;
    else if (!ordered.isEmpty() && version > ordered.last().version)
        qCWarning(lcFaces) << "The face store on the server has schema version" << version
                           << "of a later program; this one knows up to" << ordered.last().version;
    return true;
}

bool openPostgresStore(const StoreUrl &url, const QString &connectionName, QString *error)
{
    if (!url.isPostgres()) {
        if (error)
            *error = url.isValid() ? QStringLiteral("The store is faces.db, not a PostgreSQL server.")
                                   : url.errorString();
        return false;
    }
    QSqlDatabase db = QSqlDatabase::contains(connectionName)
                          ? QSqlDatabase::database(connectionName, false)
                          : QSqlDatabase::addDatabase(url.driverName(), connectionName);
    if (!db.isValid() || !isPostgresStore(db)) {
        if (error)
            *error = db.isValid()
                         ? QStringLiteral("The connection %1 is not one to a PostgreSQL server.").arg(connectionName)
                         : QStringLiteral("Qt's PostgreSQL driver (QPSQL) is not installed.");
        return false;
    }
    db.close();
    url.applyTo(db);
    if (!db.open()) {
        if (error)
            *error = db.lastError().text();
        return false;
    }
    if (!upgradePostgresSchema(db, kPostgresSteps, error)) {
        db.close();
        return false;
    }
    return true;
}

namespace {
const char *const kVisitMomentColumns[] = {"entrance_utc", "exit_utc", "last_seen_utc"};

// The columns of `table` in their order; empty when there is no such table.
QStringList tableColumns(const QSqlDatabase &db, const QString &table, bool *ok, QSqlError *error = nullptr)
{
    QStringList columns;
    QSqlQuery query(db);
    if (isPostgresStore(db)) {
        // The table the store's own statements would find, by the same search path.
        *ok = query.prepare(QStringLiteral("SELECT attname FROM pg_attribute WHERE attrelid = to_regclass(?)"
                                           " AND attnum > 0 AND NOT attisdropped ORDER BY attnum"));
        if (*ok) {
            query.addBindValue(table);
            *ok = query.exec();
        }
        if (!*ok && error)
            *error = query.lastError();
        while (*ok && query.next())
            columns << query.value(0).toString();
        return columns;
    }
    *ok = query.exec(QStringLiteral("PRAGMA table_info(%1)").arg(table));
    if (!*ok && error)
        *error = query.lastError();
    while (*ok && query.next())
        columns << query.value(1).toString();
    return columns;
}

// Column types added later: the server's text compares byte by byte like SQLite's, and
// its seconds since the epoch need 64 bits.
QString textType(const QSqlDatabase &db)
{
    return isPostgresStore(db) ? QStringLiteral("TEXT COLLATE \"C\"") : QStringLiteral("TEXT");
}

QString integerType(const QSqlDatabase &db)
{
    return isPostgresStore(db) ? QStringLiteral("BIGINT") : QStringLiteral("INTEGER");
}

// Whether the server already has the index: its IF NOT EXISTS would answer with a notice
// that libpq prints on the standard error stream at every start.
bool serverHasIndex(const QSqlDatabase &db, const QString &index)
{
    if (!isPostgresStore(db))
        return false;
    QSqlQuery query(db);
    QSqlError error;
    return execBound(query, QStringLiteral("SELECT to_regclass(?) IS NOT NULL"), {index}, &error) && query.next()
           && query.value(0).toBool();
}
} // namespace

void addDetectionClipColumn(const QString &connectionName)
{
    // Stores made before detection rows named their clip get the column; the old rows keep NULL.
    const QSqlDatabase db = QSqlDatabase::database(connectionName, false);
    bool ok = false;
    const QStringList columns = tableColumns(db, QStringLiteral("yolodets"), &ok);
    if (!ok || columns.isEmpty() || columns.contains(QLatin1String("clip_path")))
        return;
    QSqlQuery(db).exec(QStringLiteral("ALTER TABLE yolodets ADD COLUMN clip_path %1").arg(textType(db)));
}

QStringList storeTableColumns(const QSqlDatabase &db, const QString &table, bool *ok)
{
    bool read = false;
    const QStringList columns = tableColumns(db, table, &read);
    if (ok)
        *ok = read;
    return columns;
}

namespace {
QStringList logsColumns(const QSqlDatabase &db, bool *ok)
{
    return tableColumns(db, QStringLiteral("logs"), ok);
}
} // namespace

bool hasVisitMomentColumns(const QSqlDatabase &db)
{
    bool ok = false;
    const QStringList columns = logsColumns(db, &ok);
    for (const char *column : kVisitMomentColumns) {
        if (!columns.contains(QLatin1String(column)))
            return false;
    }
    return ok;
}

bool addVisitMomentColumns(const QSqlDatabase &db, QSqlError *error)
{
    bool ok = false;
    const QStringList columns = logsColumns(db, &ok);
    QSqlQuery query(db);
    if (!ok || columns.isEmpty()) {
        if (error)
            *error = QSqlError(QStringLiteral("no such table: logs"), QString(), QSqlError::StatementError);
        return false;
    }
    // Added, never rebuilt: older rows and older readers stay as they were.
    for (const char *column : kVisitMomentColumns) {
        if (columns.contains(QLatin1String(column)))
            continue;
        if (!query.exec(
                QStringLiteral("ALTER TABLE logs ADD COLUMN %1 %2").arg(QLatin1String(column), integerType(db)))) {
            if (error)
                *error = query.lastError();
            return false;
        }
    }
    // One index for both halves of the face log's date condition: the moment, and the
    // text of rows without one.
    if (!serverHasIndex(db, QStringLiteral("idx_logs_entrance_moment"))
        && !query.exec(QStringLiteral(
            "CREATE INDEX IF NOT EXISTS idx_logs_entrance_moment ON logs(entrance_utc, entrance_time)"))) {
        if (error)
            *error = query.lastError();
        return false;
    }
    return true;
}

namespace {
const char *const kCameraTables[] = {"logs", "yolodets"};
} // namespace

bool hasCameraColumn(const QSqlDatabase &db, const QString &table)
{
    bool ok = false;
    return tableColumns(db, table, &ok).contains(QLatin1String("camera")) && ok;
}

bool addCameraColumn(const QSqlDatabase &db, const QString &table, QSqlError *error)
{
    bool ok = false;
    QSqlError readError;
    const QStringList columns = tableColumns(db, table, &ok, &readError);
    QSqlQuery query(db);
    // A store busy elsewhere says so, so that the write waiting for the column is kept.
    if (!ok || columns.isEmpty()) {
        if (error)
            *error =
                !ok ? readError
                    : QSqlError(QStringLiteral("no such table: %1").arg(table), QString(), QSqlError::StatementError);
        return false;
    }
    // Added, never rebuilt: older rows keep NULL and read as the main window's.
    if (!columns.contains(QLatin1String("camera"))
        && !query.exec(QStringLiteral("ALTER TABLE %1 ADD COLUMN camera %2").arg(table, textType(db)))) {
        if (error)
            *error = query.lastError();
        return false;
    }
    // The log dialogs list the names found: one index seek per name, not a scan.
    if (!serverHasIndex(db, QStringLiteral("idx_%1_camera").arg(table))
        && !query.exec(QStringLiteral("CREATE INDEX IF NOT EXISTS idx_%1_camera ON %1(camera)").arg(table))) {
        if (error)
            *error = query.lastError();
        return false;
    }
    return true;
}

bool addCameraColumns(const QSqlDatabase &db, QSqlError *error)
{
    for (const char *table : kCameraTables) {
        if (!addCameraColumn(db, QLatin1String(table), error))
            return false;
    }
    return true;
}

QStringList storedCameraNames(const QSqlDatabase &db, const QString &table)
{
    QStringList names;
    if (!hasCameraColumn(db, table))
        return names;
    // Each step seeks the next larger name in the index, so a long log costs no more
    // than its few names.
    QSqlQuery query(db);
    query.setForwardOnly(true);
    if (!query.exec(QStringLiteral("WITH RECURSIVE next(name) AS ("
                                   " SELECT MIN(camera) FROM %1 WHERE camera > ''"
                                   " UNION ALL"
                                   " SELECT (SELECT MIN(camera) FROM %1 WHERE camera > next.name)"
                                   " FROM next WHERE next.name IS NOT NULL)"
                                   " SELECT name FROM next WHERE name IS NOT NULL")
                        .arg(table)))
        return names;
    while (query.next())
        names << query.value(0).toString();
    return names;
}

QByteArray embeddingToBlob(const cv::Mat &feature)
{
    if (feature.empty())
        return {};
    cv::Mat floats;
    if (feature.depth() == CV_32F)
        floats = feature.isContinuous() ? feature : feature.clone();
    else
        feature.convertTo(floats, CV_32F);
    return QByteArray(reinterpret_cast<const char *>(floats.ptr<float>(0)),
                      static_cast<int>(floats.total() * floats.channels() * sizeof(float)));
}

cv::Mat blobToEmbedding(const QByteArray &blob)
{
    const int count = static_cast<int>(blob.size() / static_cast<int>(sizeof(float)));
    cv::Mat vector(1, count, CV_32F);
    if (count > 0)
        std::memcpy(vector.ptr<float>(0), blob.constData(), count * sizeof(float));
    return vector;
}

bool rollBack(QSqlQuery &query, const QSqlDatabase &db)
{
    query.finish();
    QSqlQuery(db).exec(QStringLiteral("ROLLBACK"));
    return false;
}

bool execBound(QSqlQuery &query, const QString &sql, const QVariantList &values, QSqlError *error)
{
    if (!query.prepare(sql)) {
        *error = query.lastError();
        return false;
    }
    for (const QVariant &value : values)
        query.addBindValue(value);
    if (!query.exec()) {
        *error = query.lastError();
        return false;
    }
    return true;
}

FaceGallery readGallery(const QSqlDatabase &db)
{
    FaceGallery gallery;
    QSqlQuery query(db);
    // SQLite hands the rows out in id order by itself; the server needs telling, since
    // the order decides ties between equal scores.
    if (!query.exec(isPostgresStore(db) ? QStringLiteral("SELECT face_id, embedding FROM embeddings ORDER BY id")
                                        : QStringLiteral("SELECT face_id, embedding FROM embeddings")))
        return gallery;
    while (query.next())
        gallery.append(query.value(0).toInt(), blobToEmbedding(query.value(1).toByteArray()));
    return gallery;
}

bool readFaceNames(const QSqlDatabase &db, QHash<int, QString> *names, QString *error)
{
    names->clear();
    QSqlQuery query(db);
    if (!query.exec(QStringLiteral("SELECT id, name FROM faces ORDER BY id DESC"))) {
        if (error)
            *error = query.lastError().text();
        return false;
    }
    while (query.next())
        (*names)[query.value(0).toInt()] = query.value(1).toString();
    return true;
}

} // namespace velmora
