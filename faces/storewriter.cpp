/*
 * Writes faces, visits and detections to faces.db and holds rows back in memory while the file is
 * locked, read-only or otherwise unwritable for a time. A row is tried at once when nothing is
 * waiting; otherwise it queues behind the earlier ones, with an id reserved ahead so that callers
 * can already refer to it. A timer replays the queue from the front with growing pauses and stops
 * at the first row the store still cannot take, which keeps the order of events. Signals go out
 * only after a row is stored. At start, visits left open must be closed before the first
 * heartbeat, because that overwrites the previous run's beat; at the end, finish() makes a last
 * attempt and logs what is lost.
 */
#include "faces/storewriter.h"
#include "faces/analysisdatabase.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QVariant>

#include "core/logging.h"
#include "faces/visitlog.h"

namespace velmora {

namespace {
constexpr int kMaxKept = 10000; // a read-only store for days must not eat the memory
const char kTimeFormat[] = "yyyy-MM-dd HH:mm:ss";

// The primary SQLite result code, or -1 when the driver gave no number, as with the "database not
// open" error made in execute().
int sqliteCode(const QSqlError &error)
{
    bool ok = false;
    const int code = error.nativeErrorCode().toInt(&ok);
    // For example 261, a busy variant, is 0x105, and its low byte is 5, plain SQLITE_BUSY.
    return ok ? (code & 0xff) : -1; // extended codes carry the primary one in the low byte
}

} // namespace

// No time is set here: a direct insert lets SQLite write the current time, and a kept face gets
// its time in reserveId().
StoreWrite StoreWrite::face(const QByteArray &embedding, const QString &imagePath)
{
    StoreWrite job;
    job.kind = Kind::Face;
    job.embedding = embedding;
    job.path = imagePath;
    return job;
}

// The moment is worked out from the local text and may be missing when that cannot be read; the
// row then gets NULL in its UTC columns.
StoreWrite StoreWrite::entrance(int faceId, const QString &entranceTime, const QString &camera)
{
    StoreWrite job;
    job.kind = Kind::Entrance;
    job.faceId = faceId;
    job.time = entranceTime;
    job.utc = visitlog::momentOfLocalText(entranceTime);
    job.camera = camera;
    return job;
}

StoreWrite StoreWrite::entrance(int faceId, const QDateTime &entrance, const QString &camera)
{
    // The text form fills the job, then the moment is replaced by the exact one: when clocks go
    // back, a local time such as 02:30 happens twice and the text alone cannot tell which was
    // meant.
    StoreWrite job = StoreWrite::entrance(faceId, entrance.toLocalTime().toString(QLatin1String(kTimeFormat)), camera);
    job.utc = entrance.toSecsSinceEpoch();
    return job;
}

// `visitId` may be an id reserved for an entrance that is still waiting, since the exit then
// queues behind it. `duration` is only for the log and is not stored.
StoreWrite StoreWrite::exit(int faceId, int visitId, const QString &exitTime, const QMap<QString, int> &counts,
                            const QString &duration)
{
    StoreWrite job;
    job.kind = Kind::Exit;
    job.faceId = faceId;
    job.visitId = visitId;
    job.time = exitTime;
    job.utc = visitlog::momentOfLocalText(exitTime);
    job.counts = counts;
    job.duration = duration;
    return job;
}

StoreWrite StoreWrite::exit(int faceId, int visitId, const QDateTime &exit, const QMap<QString, int> &counts,
                            const QString &duration)
{
    // Same as for the entrance: the exact moment replaces the one guessed from the local text.
    StoreWrite job =
        StoreWrite::exit(faceId, visitId, exit.toLocalTime().toString(QLatin1String(kTimeFormat)), counts, duration);
    job.utc = exit.toSecsSinceEpoch();
    return job;
}

StoreWrite StoreWrite::detection(const QString &objectNames, const QString &imagePath, const QString &clipPath,
                                 const QString &camera)
{
    StoreWrite job;
    job.kind = Kind::Detection;
    job.objectNames = objectNames;
    job.path = imagePath;
    job.clipPath = clipPath;
    job.camera = camera;
    return job;
}

// Goes into the log when a row is kept, dropped or lost at exit, so a new field worth recovering
// by hand belongs here as well.
QString StoreWrite::description() const
{
    const QString from = camera.isEmpty() ? QString() : QStringLiteral(", camera %1").arg(camera);
    switch (kind) {
    case Kind::Face:
        return QStringLiteral("face %1 with its embedding, image %2").arg(faceId).arg(path);
    case Kind::Entrance:
        return QStringLiteral("entrance of face %1 (visit %2) at %3").arg(faceId).arg(visitId).arg(time) + from;
    case Kind::Exit:
        return QStringLiteral("exit of face %1 (visit %2) at %3, %4")
            .arg(faceId)
            .arg(visitId)
            .arg(time, visitlog::countsText(counts));
    case Kind::Detection:
        // The two- and three-argument arg() fill all places in one pass, so a "%1" inside a file
        // name is not taken for a placeholder.
        return (clipPath.isEmpty() ? QStringLiteral("detection %1 -> %2").arg(objectNames, path)
                                   : QStringLiteral("detection %1 -> %2, clip %3").arg(objectNames, path, clipPath))
               + from;
    case Kind::StaleVisits:
        return QStringLiteral("closing of visits left open (up to visit %1), each at its last sighting")
            .arg(upToVisitId);
    }
    return {};
}

// Lowers the busy timeout for the statements inside its scope and puts the old value back.
class StoreWriter::ShortWait
{
public:
    // Scopes may nest, as when write() holds one and reserve() opens another. Only the outermost
    // reads and changes the timeout, so an inner one cannot record the short value as the one to
    // restore.
    explicit ShortWait(StoreWriter &writer)
        : m_writer(writer)
    {
        if (m_writer.m_shortWaitDepth++ > 0)
            return;
        QSqlDatabase db = m_writer.database();
        if (!db.isOpen())
            return;
        QSqlQuery query(db);
        if (query.exec(QStringLiteral("PRAGMA busy_timeout")) && query.next())
            m_previousMs = query.value(0).toInt();
        query.exec(QStringLiteral("PRAGMA busy_timeout = %1").arg(kBusyTimeoutMs));
    }
    // The depth goes down in every case; the old timeout comes back only from the scope that
    // recorded it.
    ~ShortWait()
    {
        if (--m_writer.m_shortWaitDepth > 0 || m_previousMs < 0)
            return;
        QSqlDatabase db = m_writer.database();
        if (db.isOpen())
            QSqlQuery(db).exec(QStringLiteral("PRAGMA busy_timeout = %1").arg(m_previousMs));
    }

private:
    StoreWriter &m_writer;
    // Stays -1 for inner scopes and closed connections, meaning there is nothing to put back.
    int m_previousMs = -1;
};

// An empty name means Qt's default connection. The heartbeat timer is only prepared here; the
// first writeHeartbeat() starts it.
StoreWriter::StoreWriter(const QString &connectionName, QObject *parent)
    : QObject(parent)
    , m_connection(connectionName.isEmpty() ? QLatin1String(QSqlDatabase::defaultConnection) : connectionName)
{
    // Single-shot because each retry picks the next delay itself.
    m_retryTimer.setSingleShot(true);
    connect(&m_retryTimer, &QTimer::timeout, this, &StoreWriter::retryKept);
    m_heartbeatTimer.setInterval(kHeartbeatMs);
    connect(&m_heartbeatTimer, &QTimer::timeout, this, &StoreWriter::writeHeartbeat);
}

StoreWriter::~StoreWriter()
{
    // Whoever listened may be half torn down by now; the log still gets every line.
    blockSignals(true);
    // After an explicit finish() the queue is empty and this does nothing, unless rows were kept
    // since.
    if (!m_kept.isEmpty())
        finish();
}

// The `false` keeps Qt from opening the file as a side effect, so callers get a closed connection
// as it is and check isOpen() themselves.
QSqlDatabase StoreWriter::database() const
{
    return QSqlDatabase::database(m_connection, false);
}

void StoreWriter::setClock(visitlog::Clock clock)
{
    m_clock = std::move(clock);
}

// Seconds since the epoch, from the clock that was set or, without one, the system's.
qint64 StoreWriter::now() const
{
    return m_clock ? m_clock() : visitlog::systemSeconds();
}

// Only success is remembered. After a failure the next write that needs the columns looks again,
// so a lock at the wrong moment does not settle the matter.
bool StoreWriter::ensureMomentColumns(QSqlError *error)
{
    if (m_momentColumns)
        return true;
    // A file opened while another process locked it has not been brought up to date yet.
    m_momentColumns = hasVisitMomentColumns(database()) || addVisitMomentColumns(database(), error);
    return m_momentColumns;
}

// Remembered per table, because visits and detections each have a camera column of their own.
bool StoreWriter::ensureCameraColumn(const QString &table, QSqlError *error)
{
    if (m_cameraColumns.contains(table))
        return true;
    const QSqlDatabase db = database();
    if (!hasCameraColumn(db, table) && !addCameraColumn(db, table, error))
        return false;
    m_cameraColumns << table;
    return true;
}

const char *StoreWriter::heartbeatTable()
{
    return "store_heartbeat";
}

// Separates errors that come from the state of the file, its locks or the disk, where the same row
// may succeed later, from those the row itself causes, such as a violated constraint. Adding a
// code of the second sort would block the queue, since retryKept() stops at a keepable error. An
// error without a native code counts as not keepable.
bool StoreWriter::isKeepable(const QSqlError &error)
{
    switch (sqliteCode(error)) {
    case 5:  // SQLITE_BUSY
    case 6:  // SQLITE_LOCKED
    case 8:  // SQLITE_READONLY
    case 10: // SQLITE_IOERR
    case 13: // SQLITE_FULL
    case 14: // SQLITE_CANTOPEN
    case 15: // SQLITE_PROTOCOL
        return true;
    default:
        return false;
    }
}

bool StoreWriter::isReadOnlyError(const QSqlError &error)
{
    return sqliteCode(error) == 8;
}

// Ends in one of three ways: stored, kept with an id the caller can use at once, or refused with
// an error text and nothing queued. `beforeEmbedding` runs only in a direct attempt; it is not
// stored with the job, so a kept face is written later without it.
StoreWriter::Attempt StoreWriter::write(StoreWrite job, const std::function<void(int)> &beforeEmbedding)
{
    Attempt attempt;
    // The run starts no later than its earliest entrance. With an entrance at second 1000 and the
    // first heartbeat at 1005, the heartbeat records 1000 as the start, so that visit belongs to
    // this run.
    if (job.kind == StoreWrite::Kind::Entrance && job.utc && (m_runStartedUtc < 0 || *job.utc < m_runStartedUtc))
        m_runStartedUtc = *job.utc;
    if (!m_kept.isEmpty()) {
        // Behind what is kept, so that rows reach the store in the order they happened.
        if (m_kept.size() >= kMaxKept) {
            attempt.error = QStringLiteral("too many rows kept");
            return attempt;
        }
        // Done before queueing, so that a later exit can name this visit although its row does not
        // exist yet.
        if (!reserveId(job)) {
            attempt.error = QStringLiteral("no id could be reserved");
            return attempt;
        }
        keep(job, QSqlError());
        attempt.outcome = Outcome::Kept;
        attempt.id = job.kind == StoreWrite::Kind::Face ? job.faceId : job.visitId;
        return attempt;
    }

    // Limits how long another program's lock can hold up the caller; it covers the id lookup
    // further down too.
    ShortWait wait(*this);
    QSqlError error;
    int id = 0;
    if (execute(job, &id, &error, beforeEmbedding)) {
        // The queue is empty here, so one successful write is enough to end the notice and reset
        // the retry delay.
        if (m_readOnly || m_busyNotice)
            storeAvailable();
        announce(job, id);
        attempt.outcome = Outcome::Written;
        attempt.id = id;
        return attempt;
    }
    attempt.error = error.text();
    // The order matters: an error that waiting cannot cure returns before an id is used up. If no
    // id can be read either, the row is not kept.
    if (!isKeepable(error) || !reserveId(job))
        return attempt;
    keep(job, error);
    attempt.outcome = Outcome::Kept;
    attempt.id = job.kind == StoreWrite::Kind::Face ? job.faceId : job.visitId;
    return attempt;
}

// Does one job completely or not at all. On success `id` is the new row's id, but for an exit the
// number of rows changed and for stale visits the number closed; announce() relies on both
// meanings.
bool StoreWriter::execute(const StoreWrite &job, int *id, QSqlError *error,
                          const std::function<void(int)> &beforeEmbedding)
{
    QSqlDatabase db = database();
    QSqlQuery query(db);
    // All statements share one query object, so a result such as lastInsertId() has to be read
    // before the next run().
    const auto run = [&query, error](const QString &sql, const QVariantList &values) {
        return execBound(query, sql, values, error);
    };
    // Carries no native code, so write() reports it as refused and does not keep the row.
    if (!db.isOpen()) {
        *error = QSqlError(QStringLiteral("database not open"), QString(), QSqlError::ConnectionError);
        return false;
    }

    switch (job.kind) {
    case StoreWrite::Kind::Face: {
        // IMMEDIATE takes the write lock first, so a busy store fails before any row.
        if (!run(QStringLiteral("BEGIN IMMEDIATE"), {}))
            return false;
        // With a reserved id the time noted at reservation is stored too, so a face written an
        // hour late keeps its real first sighting.
        const bool inserted = job.explicitId
                                  ? run(QStringLiteral("INSERT INTO faces (id, name, first_seen, representative_image) "
                                                       "VALUES (?, ?, ?, ?)"),
                                        {job.faceId, QStringLiteral("Unnamed"), job.time, job.path})
                                  : run(QStringLiteral("INSERT INTO faces (name, first_seen, representative_image) "
                                                       "VALUES (?, datetime('now'), ?)"),
                                        {QStringLiteral("Unnamed"), job.path});
        // Read now, before the embedding's INSERT replaces it on the same query; 0 marks a failed
        // insert.
        const int faceId = !inserted ? 0 : job.explicitId ? job.faceId : query.lastInsertId().toInt();
        bool ok = inserted && faceId > 0;
        // Called with the write lock held and before the face is committed, so it should be quick,
        // and other connections cannot see the row yet.
        if (ok && beforeEmbedding)
            beforeEmbedding(faceId);
        // The chain stops at the first failure, so COMMIT is reached only with both rows in place:
        // no face is stored without its embedding.
        ok =
            ok
            && run(QStringLiteral("INSERT INTO embeddings (face_id, embedding) VALUES (?, ?)"), {faceId, job.embedding})
            && run(QStringLiteral("COMMIT"), {});
        if (!ok) {
            // Uses a query of its own and leaves `error` alone, so the caller sees why the insert
            // failed and not how the rollback went.
            QSqlQuery(db).exec(QStringLiteral("ROLLBACK"));
            return false;
        }
        *id = faceId;
        return true;
    }
    case StoreWrite::Kind::Entrance: {
        // Has to come before the INSERT, which names these columns.
        if (!ensureMomentColumns(error) || !ensureCameraColumn(QStringLiteral("logs"), error))
            return false;
        // The entrance is the first sighting.
        const QVariant utc = job.utc ? QVariant(*job.utc) : QVariant();
        // The row must get exactly the reserved id, because the caller already holds it and a
        // waiting exit may refer to it.
        if (job.explicitId) {
            if (!run(QStringLiteral("INSERT INTO logs (id, face_id, entrance_time, entrance_utc, last_seen_utc, "
                                    "camera) VALUES (?, ?, ?, ?, ?, ?)"),
                     {job.visitId, job.faceId, job.time, utc, utc, job.camera}))
                return false;
            *id = job.visitId;
            return true;
        }
        if (!run(QStringLiteral("INSERT INTO logs (face_id, entrance_time, entrance_utc, last_seen_utc, camera) "
                                "VALUES (?, ?, ?, ?, ?)"),
                 {job.faceId, job.time, utc, utc, job.camera}))
            return false;
        *id = query.lastInsertId().toInt();
        return true;
    }
    case StoreWrite::Kind::Exit: {
        if (!ensureMomentColumns(error))
            return false;
        // An unknown moment is bound as an empty QVariant, which is stored as NULL.
        const QVariant utc = job.utc ? QVariant(*job.utc) : QVariant();
        // Values are bound by position: three times, seven counts and the visit id make eleven for
        // the eleven placeholders. The labels must therefore come in the same order as the count
        // columns in the statement; a label that was not counted gives 0.
        QVariantList values{job.time, utc, utc};
        for (const QString &label : visitlog::expressionLabels())
            values << job.counts.value(label, 0);
        values << job.visitId;
        // A visit that no longer exists is no error: the UPDATE succeeds with 0 rows changed, and
        // announce() then stays silent.
        if (!run(QStringLiteral("UPDATE logs SET exit_time = ?, exit_utc = ?, last_seen_utc = ?, angry_count = ?, "
                                "disgust_count = ?, fearful_count = ?, happy_count = ?, neutral_count = ?, "
                                "sad_count = ?, surprised_count = ? WHERE id = ?"),
                 values))
            return false;
        *id = query.numRowsAffected();
        return true;
    }
    case StoreWrite::Kind::Detection:
        if (!ensureCameraColumn(QStringLiteral("yolodets"), error))
            return false;
        if (!job.clipPath.isEmpty()) {
            if (run(QStringLiteral("INSERT INTO yolodets (object_names, captured_image, clip_path, camera) "
                                   "VALUES (?, ?, ?, ?)"),
                    {job.objectNames, job.path, job.clipPath, job.camera})) {
                *id = query.lastInsertId().toInt();
                return true;
            }
            // A store opened while locked may not have the column yet: the row matters
            // more than the clip's name (the clip then goes by its age).
            if (isKeepable(*error) || !error->text().contains(QLatin1String("clip_path")))
                return false;
        }
        // Reached without a clip, or when the store turned down the clip column itself.
        if (!run(QStringLiteral("INSERT INTO yolodets (object_names, captured_image, camera) VALUES (?, ?, ?)"),
                 {job.objectNames, job.path, job.camera}))
            return false;
        *id = query.lastInsertId().toInt();
        return true;
    case StoreWrite::Kind::StaleVisits:
        return closeStale(job, id, error);
    }
    return false;
}

// Reads the open visits and closes them in a single transaction, so either all of them get an exit
// or none does.
bool StoreWriter::closeStale(const StoreWrite &job, int *closed, QSqlError *error)
{
    QSqlDatabase db = database();
    QSqlQuery query(db);
    const auto run = [&query, error](const QString &sql, const QVariantList &values) {
        return execBound(query, sql, values, error);
    };
    const auto rollback = [&query, &db] { return rollBack(query, db); };
    // Takes the write lock before reading, so no other connection can change the visits between
    // the SELECT and the updates.
    if (!run(QStringLiteral("BEGIN IMMEDIATE"), {}))
        return false;
    if (!ensureMomentColumns(error))
        return rollback();
    struct Open
    {
        int id;
        QString entranceText;
        std::optional<qint64> entrance;
        std::optional<qint64> lastSeen;
    };
    // The rows are collected first because the updates reuse the same query, which would discard a
    // result still being read.
    QList<Open> open;
    // The id limit keeps this run's visits open when the job had to wait and is carried out after
    // new entrances.
    if (!run(QStringLiteral("SELECT id, entrance_time, entrance_utc, last_seen_utc FROM logs "
                            "WHERE exit_time IS NULL AND id <= ?"),
             {job.upToVisitId}))
        return rollback();
    while (query.next()) {
        Open visit{query.value(0).toInt(), query.value(1).toString(), std::nullopt, std::nullopt};
        // Rows without a UTC entrance get their moment from the local text, which may fail and
        // leave it empty.
        visit.entrance = query.value(2).isNull() ? visitlog::momentOfLocalText(visit.entranceText)
                                                 : std::optional<qint64>(query.value(2).toLongLong());
        if (!query.value(3).isNull())
            visit.lastSeen = query.value(3).toLongLong();
        open.append(visit);
    }
    // Read once, so all visits are measured against the same moment.
    const qint64 nowUtc = now();
    for (const Open &visit : std::as_const(open)) {
        QVariantList values;
        if (visit.entrance) {
            // The exit is derived from the entrance, the last sighting if there is one, the
            // earlier run's heartbeat and the present time. Text and UTC column are then written
            // from the same second and agree.
            const qint64 exit = visitlog::staleExit(*visit.entrance, visit.lastSeen, job.beat, nowUtc);
            values << visitlog::localText(exit) << exit;
        } else {
            // An entrance that cannot be read: closed where it opened, whatever that was.
            values << visit.entranceText << QVariant();
        }
        values << visit.id;
        if (!run(QStringLiteral("UPDATE logs SET exit_time = ?, exit_utc = ? WHERE id = ? AND exit_time IS NULL"),
                 values))
            return rollback();
    }
    // Releases the last statement before the transaction is committed.
    query.finish();
    if (!run(QStringLiteral("COMMIT"), {}))
        return rollback();
    *closed = int(open.size());
    return true;
}

// Logs each kind of failure once; announce() empties the list after the next stored row, so a
// later spell of trouble is reported again.
void StoreWriter::reportFailure(const QString &what, const QString &error)
{
    if (m_reportedFailures.contains(what))
        return;
    m_reportedFailures << what;
    qCWarning(lcFaces) << qPrintable(what) << error;
}

// Called after the store has taken the row, both for direct writes and for kept ones, so listeners
// that read the store will find it.
void StoreWriter::announce(const StoreWrite &job, int id)
{
    m_reportedFailures.clear();
    switch (job.kind) {
    case StoreWrite::Kind::Face:
        emit facesWritten();
        break;
    case StoreWrite::Kind::Entrance:
        qCDebug(lcFaces) << "Logged entrance for face ID:" << job.faceId;
        emit visitsWritten();
        break;
    case StoreWrite::Kind::Exit:
        if (id <= 0)
            break; // the visit was deleted meanwhile: nothing changed
        qCDebug(lcFaces) << "Logged exit for face ID:" << job.faceId << job.duration
                         << " | Expression counts:" << visitlog::countsText(job.counts);
        emit visitsWritten();
        break;
    case StoreWrite::Kind::Detection:
        qCDebug(lcFaces) << "✅ Logged detection:" << job.objectNames << "->" << job.path;
        emit detectionsWritten();
        break;
    case StoreWrite::Kind::StaleVisits:
        // Here `id` is the number of visits closed, and without any there is nothing to signal.
        qCDebug(lcFaces) << "Closed" << id << "visits left open by an earlier run, each at the last time it was seen";
        if (id > 0)
            emit visitsWritten();
        break;
    }
}

// Only faces and entrances need an id ahead of time, since callers go on to refer to them. Other
// jobs pass unchanged, as does one that already has its id. False means the store could not even
// be read.
bool StoreWriter::reserveId(StoreWrite &job)
{
    if (job.explicitId)
        return true;
    if (job.kind == StoreWrite::Kind::Face) {
        job.faceId = reserve(QStringLiteral("faces"));
        if (job.faceId <= 0)
            return false;
        // What datetime('now') would have written at the moment of enrolment.
        job.time = QDateTime::currentDateTimeUtc().toString(QLatin1String(kTimeFormat));
        job.explicitId = true;
    } else if (job.kind == StoreWrite::Kind::Entrance) {
        job.visitId = reserve(QStringLiteral("logs"));
        if (job.visitId <= 0)
            return false;
        job.explicitId = true;
    }
    return true;
}

// Returns 0 when the table cannot be read. With a highest id of 40 and a sequence at 42 the first
// reservation is 43; the next one, with nothing written in between, takes the remembered 43 and
// gives 44.
int StoreWriter::reserve(const QString &table)
{
    // Above every id the table has held (AUTOINCREMENT never hands one out twice) and
    // above every id reserved before; readers are not held up by another writer.
    ShortWait wait(*this);
    QSqlQuery query(database());
    if (!query.exec(QStringLiteral("SELECT MAX(id) FROM %1").arg(table)) || !query.next())
        return 0;
    // An empty table gives NULL, read as 0, so its first reserved id is 1.
    qint64 highest = query.value(0).toLongLong();
    query.prepare(QStringLiteral("SELECT seq FROM sqlite_sequence WHERE name = ?"));
    query.addBindValue(table);
    // A missing sequence row is tolerated; the other two sources still count.
    if (query.exec() && query.next())
        highest = std::max(highest, query.value(0).toLongLong());
    highest = std::max<qint64>(highest, m_lastReserved.value(table, 0));
    m_lastReserved[table] = int(highest + 1);
    return int(highest + 1);
}

// Expects the job to have its id already. `why` is an invalid error when the row merely queues
// behind others.
void StoreWriter::keep(StoreWrite job, const QSqlError &why)
{
    m_kept.append(job);
    // Comes before the branch below, so the first row refused as read-only already falls under the
    // single warning.
    if (isReadOnlyError(why))
        noteReadOnly();
    if (m_readOnly) {
        // One warning for the whole refusal, not one per row.
        qCDebug(lcFaces) << "Kept in memory, faces.db is read-only:" << job.description();
    } else {
        m_busyNotice = true;
        qCWarning(lcFaces) << "⏳ Kept until faces.db can be written:" << job.description()
                           << (why.isValid() ? why.text() : QStringLiteral("(behind earlier rows)"));
    }
    updateNotice();
    scheduleRetry();
}

// The warning appears once per read-only spell: storeAvailable() clears the flag, and a later
// spell warns again.
void StoreWriter::noteReadOnly()
{
    m_readOnly = true;
    if (!m_readOnlyWarned) {
        m_readOnlyWarned = true;
        qCWarning(lcFaces) << "The database is read-only; new faces, visits and detections will not be stored:"
                           << database().databaseName();
    }
    updateNotice();
}

// A running timer is left alone; restarting it for each new row would let a steady stream of rows
// put the retry off without end.
void StoreWriter::scheduleRetry()
{
    if (!m_retryTimer.isActive())
        m_retryTimer.start(m_retryMs);
}

// Works from the front and leaves the loop at the first row that still has to wait, so an exit is
// not tried before its entrance.
void StoreWriter::retryKept()
{
    if (m_kept.isEmpty())
        return;
    ShortWait wait(*this);
    while (!m_kept.isEmpty()) {
        // A copy, because the entry is removed before announce() uses the job.
        const StoreWrite job = m_kept.first();
        QSqlError error;
        int id = 0;
        if (execute(job, &id, &error, {})) {
            // Removed before the signals go out, so that a listener which asks about the queue or
            // writes a row finds it up to date.
            m_kept.removeFirst();
            announce(job, id);
            continue;
        }
        if (isKeepable(error)) {
            if (isReadOnlyError(error))
                noteReadOnly();
            // The row stays at the front for the next attempt, and nothing behind it is tried.
            break;
        }
        // A retry cannot fix this one (a constraint, a visit whose face was deleted).
        m_kept.removeFirst();
        qCWarning(lcFaces) << "❌ Kept row dropped, faces.db refused it:" << job.description() << error.text();
    }
    if (m_kept.isEmpty()) {
        storeAvailable();
        return;
    }
    // The delay doubles after each attempt that leaves rows behind, up to the upper limit;
    // storeAvailable() sets it back to the first value.
    m_retryMs = std::min(m_retryMs * 2, int(kLongestRetryMs));
    m_retryTimer.start(m_retryMs);
}

// Called with nothing left in the queue, so the retry timer can stop as well.
void StoreWriter::storeAvailable()
{
    if (m_busyNotice || m_readOnly)
        qCDebug(lcFaces) << "✅ faces.db takes writes again; every kept row is written";
    m_busyNotice = false;
    m_readOnly = false;
    m_readOnlyWarned = false;
    m_retryMs = kFirstRetryMs;
    m_retryTimer.stop();
    updateNotice();
}

// A kept face counts as stored: its id is settled and its row is on the way, though the file does
// not have it yet.
bool StoreWriter::faceStored(int faceId)
{
    for (const StoreWrite &job : std::as_const(m_kept)) {
        if (job.kind == StoreWrite::Kind::Face && job.faceId == faceId)
            return true;
    }
    ShortWait wait(*this);
    return visitlog::faceExists(faceId);
}

// Looks among the kept entrances first, because their rows are not in the file. A kept entrance
// whose time could not be read gives an invalid QDateTime, which differs from an empty result.
std::optional<QDateTime> StoreWriter::visitEntranceMoment(int visitId, bool *gone)
{
    if (gone)
        *gone = false;
    for (const StoreWrite &job : std::as_const(m_kept)) {
        if (job.kind == StoreWrite::Kind::Entrance && job.visitId == visitId)
            return job.utc ? QDateTime::fromSecsSinceEpoch(*job.utc) : QDateTime();
    }
    ShortWait wait(*this);
    return visitlog::visitEntranceMoment(visitId, gone);
}

// Sightings are not queued when they cannot be written; false only tells the caller that nothing
// was stored.
bool StoreWriter::writeSightings(const QHash<int, qint64> &lastSeenByVisit)
{
    QSqlDatabase db = database();
    // With rows waiting, a visit's own entrance may be among them, and the UPDATE would find no
    // row for it.
    if (lastSeenByVisit.isEmpty() || !db.isOpen() || m_readOnly || !m_kept.isEmpty())
        return false;
    ShortWait wait(*this);
    QSqlError error;
    if (!ensureMomentColumns(&error))
        return false;
    QSqlQuery query(db);
    if (!execBound(query, QStringLiteral("BEGIN IMMEDIATE"), {}, &error))
        return false;
    // One transaction covers all visits. The time is bound twice, as new value and as bound for
    // the comparison: with 100 stored, 90 changes nothing and 110 is written.
    for (auto it = lastSeenByVisit.constBegin(); it != lastSeenByVisit.constEnd(); ++it) {
        // Only forward, and only while open: an exit already wrote the final time.
        if (!execBound(query,
                       QStringLiteral("UPDATE logs SET last_seen_utc = ? WHERE id = ? AND exit_time IS NULL "
                                      "AND (last_seen_utc IS NULL OR last_seen_utc < ?)"),
                       {it.value(), it.key(), it.value()}, &error))
            return rollBack(query, db);
    }
    query.finish();
    // A COMMIT refused because the store is busy leaves the transaction open, and the next BEGIN
    // on this connection would then fail, hence the rollback.
    if (!execBound(query, QStringLiteral("COMMIT"), {}, &error)) {
        QSqlQuery(db).exec(QStringLiteral("ROLLBACK"));
        return false;
    }
    return true;
}

// Like visitEntranceMoment(), but gives the local text as stored: the queue is searched before the
// file.
std::optional<QString> StoreWriter::visitEntranceTime(int visitId, bool *gone)
{
    if (gone)
        *gone = false;
    for (const StoreWrite &job : std::as_const(m_kept)) {
        if (job.kind == StoreWrite::Kind::Entrance && job.visitId == visitId)
            return job.time;
    }
    ShortWait wait(*this);
    return visitlog::visitEntranceTime(visitId, gone);
}

// To be called at start, before the first writeHeartbeat() and before this run logs an entrance,
// since every visit open at this point is taken for an earlier run's.
void StoreWriter::closeStaleVisits()
{
    QSqlDatabase db = database();
    if (!db.isOpen())
        return;
    ShortWait wait(*this);
    QSqlQuery query(db);
    // The heartbeat is still the last run's: this run writes its own only after this.
    // An older table without the UTC columns cannot say which run it was.
    std::optional<visitlog::RunBeat> beat;
    if (query.exec(QStringLiteral("SELECT started_utc, last_alive_utc FROM %1 WHERE id = 1")
                       .arg(QLatin1String(heartbeatTable())))
        && query.next() && !query.value(0).isNull() && !query.value(1).isNull()) {
        beat = visitlog::RunBeat{query.value(0).toLongLong(), query.value(1).toLongLong()};
    }
    // MAX is NULL without open visits and reads as 0, but the count ends the method before it is
    // used.
    if (!query.exec(QStringLiteral("SELECT COUNT(*), MAX(id) FROM logs WHERE exit_time IS NULL")) || !query.next())
        return;
    const int open = query.value(0).toInt();
    const int upTo = query.value(1).toInt();
    if (open == 0)
        return;
    StoreWrite job;
    job.kind = StoreWrite::Kind::StaleVisits;
    // Fixed now, because the job may have to wait: later entrances get higher ids and are not
    // touched by it.
    job.upToVisitId = upTo;
    // Travels with the job, since the heartbeat table may already hold this run's beat when a
    // waiting job is carried out.
    job.beat = beat;
    write(job);
}

// The first call starts the timer that makes the later ones; after finish() the timer is not
// started again.
void StoreWriter::writeHeartbeat()
{
    if (!m_heartbeatTimer.isActive() && !m_finished)
        m_heartbeatTimer.start();
    const qint64 nowUtc = now();
    // Sets the start on the first beat, and moves it back when the clock was turned back, so the
    // start is not later than the beat.
    if (m_runStartedUtc < 0 || nowUtc < m_runStartedUtc)
        m_runStartedUtc = nowUtc;
    QSqlDatabase db = database();
    if (!db.isOpen() || m_readOnly)
        return;
    // Not kept when busy: the next beat replaces it.
    ShortWait wait(*this);
    QSqlQuery query(db);
    const QString table = QLatin1String(heartbeatTable());
    query.exec(QStringLiteral("CREATE TABLE IF NOT EXISTS %1 (id INTEGER PRIMARY KEY CHECK (id = 1), "
                              "pid INTEGER, last_alive TIMESTAMP, started_utc INTEGER, last_alive_utc INTEGER)")
                   .arg(table));
    // A table from before the UTC columns gets them; its one row is replaced below anyway.
    QStringList columns;
    if (query.exec(QStringLiteral("PRAGMA table_info(%1)").arg(table))) {
        while (query.next())
            columns << query.value(1).toString();
    }
    for (const char *column : {"started_utc", "last_alive_utc"}) {
        // An empty list means the table could not be read, not that it lacks the columns, so
        // nothing is added then.
        if (!columns.isEmpty() && !columns.contains(QLatin1String(column)))
            query.exec(QStringLiteral("ALTER TABLE %1 ADD COLUMN %2 INTEGER").arg(table, QLatin1String(column)));
    }
    // The fixed id 1 makes each beat replace the one before, so the table keeps a single row.
    query.prepare(QStringLiteral("INSERT OR REPLACE INTO %1 (id, pid, last_alive, started_utc, last_alive_utc) "
                                 "VALUES (1, ?, ?, ?, ?)")
                      .arg(table));
    query.addBindValue(QCoreApplication::applicationPid());
    query.addBindValue(visitlog::localText(nowUtc));
    query.addBindValue(m_runStartedUtc);
    query.addBindValue(nowUtc);
    query.exec();
}

// Remembers one failing folder: repeated failures there are logged once, and only a successful
// write to that same folder clears the notice.
void StoreWriter::noteFaceImage(const QString &folder, bool written)
{
    if (written) {
        if (m_unwritableFolder == folder) {
            m_unwritableFolder.clear();
            updateNotice();
        }
        return;
    }
    if (m_unwritableFolder == folder)
        return;
    m_unwritableFolder = folder;
    qCWarning(lcFaces) << "❌ Face images cannot be written to the face folder; faces are enrolled without their image:"
                       << folder;
    updateNotice();
}

QStringList StoreWriter::keptDescriptions() const
{
    QStringList descriptions;
    for (const StoreWrite &job : m_kept)
        descriptions << job.description();
    return descriptions;
}

// Read-only wins over locked, so at most one of the two is shown; the folder message stands beside
// either. Empty text means there is nothing to report.
QString StoreWriter::notice() const
{
    QStringList parts;
    if (m_readOnly)
        parts << QStringLiteral("faces.db is read-only: new faces, visits and detections are not saved");
    else if (m_busyNotice && !m_kept.isEmpty())
        parts << QStringLiteral("faces.db is locked by another program: new rows are kept until it is free");
    if (!m_unwritableFolder.isEmpty())
        parts << QStringLiteral("Face images cannot be saved in %1").arg(m_unwritableFolder);
    return parts.join(QStringLiteral("; "));
}

// Compares with the last text sent, so it can be called after any change of state without
// repeating the signal.
void StoreWriter::updateNotice()
{
    const QString text = notice();
    if (text == m_lastNotice)
        return;
    m_lastNotice = text;
    emit noticeChanged(text);
}

// Makes one last attempt, then writes every row still waiting to the log in full, the only place
// where it remains.
void StoreWriter::finish()
{
    m_heartbeatTimer.stop();
    // Set before the last attempt, so a heartbeat asked for from now on does not start its timer
    // again.
    m_finished = true;
    retryKept();
    // Needed after the attempt, which starts the timer again when rows are left.
    m_retryTimer.stop();
    if (m_kept.isEmpty())
        return;
    qCWarning(lcFaces) << "❌ faces.db is unavailable;" << m_kept.size() << "rows could not be written:";
    for (const StoreWrite &job : std::as_const(m_kept))
        qCWarning(lcFaces) << "❌ Not written to faces.db:" << job.description();
    // Emptied so that the destructor does not report the same rows a second time.
    m_kept.clear();
    updateNotice();
}

} // namespace velmora
