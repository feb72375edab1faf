/*
 * Deletes visits and detection rows older than a set number of days, then the image and clip files
 * that no remaining row names. StoreRetention decides on its own thread when a pass is due and
 * queues it to Worker, which keeps a separate SQLite connection on a second thread. There
 * RetentionPass works in small transactions, removes the files of each batch after its commit, and
 * sweeps old clips out of the clip folder at the end. The result travels back as a queued call to
 * finishPass(), which sets up a retry if needed and emits the signals. Limits are copied into each
 * pass; m_stop is the flag through which the owner ends a pass early.
 */
#include "faces/storeretention.h"
#include "faces/analysisdatabase.h"

#include <QDebug>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <algorithm>

#include "core/logging.h"
#include "faces/storewriter.h"

namespace velmora {

namespace {
// The cutoffs are compared with the stored times as text. That works because the fields have fixed
// widths and run from year to second, so "09:59:00" sorts before "10:00:00" of the same day.
const char kTimeFormat[] = "yyyy-MM-dd HH:mm:ss";
const char kClipPrefix[] = "Detection_";
const char kClipStampFormat[] = "yyyyMMdd_HHmmss";

#ifdef Q_OS_WIN
constexpr Qt::CaseSensitivity kPathCase = Qt::CaseInsensitive;
#else
constexpr Qt::CaseSensitivity kPathCase = Qt::CaseSensitive;
#endif

// Gives paths that differ only in case one key where the platform treats them as one file, so they
// can be compared with == and used in a hash.
QString pathKey(const QString &path)
{
    return kPathCase == Qt::CaseInsensitive ? path.toCaseFolded() : path;
}

// The last part of a path as any spelling of it ends, whatever the separators.
QString fileNameKey(const QString &path)
{
    // lastIndexOf() gives -1 where a separator is absent, so a bare name is kept whole. In
    // "x/y\c.jpg" the cuts are 1 and 3; the larger one leaves "c.jpg".
    const qsizetype cut = std::max(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')));
    return pathKey(path.mid(cut + 1));
}

// Expects `file` already resolved and resolves only the folders. Blank folders and those that do
// not exist match nothing, so an empty list lets no file through.
bool insideRoots(const QString &file, const QStringList &folders)
{
    for (const QString &folder : folders) {
        if (folder.trimmed().isEmpty())
            continue;
        const QString root = QFileInfo(folder).canonicalFilePath();
        if (root.isEmpty())
            continue;
        // The closing slash keeps a neighbour out: "/data/clips" must not match
        // "/data/clips-old/a.jpg". A root such as "/" has its slash already.
        const QString prefix = root.endsWith(QLatin1Char('/')) ? root : root + QLatin1Char('/');
        if (file.startsWith(prefix, kPathCase))
            return true;
    }
    return false;
}

// The entry `path` names, its folder resolved ("a/b/../c.jpg" -> "/…/a/c.jpg"), but a
// link at the end left as the link itself.
QString entryPath(const QFileInfo &info)
{
    // Empty when the folder does not exist, which callers take as not removable.
    const QString folder = QFileInfo(info.absolutePath()).canonicalFilePath();
    return folder.isEmpty() ? QString() : folder + QLatin1Char('/') + info.fileName();
}

int sinceMs(const QElapsedTimer &timer)
{
    return int(timer.elapsed());
}
} // namespace

// The gate each file passes before it is deleted. It must exist, be a file and not a folder, and
// lie in one of `folders` both by its own entry and by what it resolves to. exists() and isFile()
// follow links, so a broken link is refused here.
bool removableFromFolders(const QString &path, const QStringList &folders)
{
    if (path.isEmpty())
        return false;
    const QFileInfo info(path);
    if (!info.exists() || !info.isFile())
        return false;
    // Both sides: a link inside pointing out is not followed, and a link outside pointing
    // in is not an entry of the folders.
    const QString target = info.canonicalFilePath();
    const QString entry = entryPath(info);
    return !target.isEmpty() && !entry.isEmpty() && insideRoots(target, folders) && insideRoots(entry, folders);
}

RetentionPass::RetentionPass(const QString &connectionName)
    : m_connection(connectionName.isEmpty() ? QLatin1String(QSqlDatabase::defaultConnection) : connectionName)
{}

// Worker::run() calls this before each pass, as the batches read clip_path and sort visits by
// exit_time. The index only matters for speed, so its outcome is not looked at.
void RetentionPass::prepareStore(const QString &connectionName)
{
    addDetectionClipColumn(connectionName);
    // Visits are taken oldest exit first; without it every batch would scan the table.
    QSqlQuery(QSqlDatabase::database(connectionName, false))
        .exec(QStringLiteral("CREATE INDEX IF NOT EXISTS idx_logs_exit_time ON logs(exit_time)"));
}

// Works through batches until one comes back short, fails or `stop` is set. A keepDays of 0 or
// less means removal is off. The counts in the result cover the committed batches, even when a
// later one failed.
RetentionResult RetentionPass::run(const RetentionLimits &limits, const QDateTime &now, const std::atomic<bool> *stop)
{
    RetentionResult result;
    if (limits.keepDays <= 0)
        return result;
    const QSqlDatabase db = QSqlDatabase::database(m_connection, false);
    if (!db.isOpen()) {
        result.outcome = RetentionResult::Outcome::Failed;
        result.error = QStringLiteral("database not open");
        return result;
    }
    m_limits = limits;
    m_stop = stop;
    // What was learned about rows and files holds for one pass only. The references are read when
    // the first removable file turns up, so a pass without files skips that scan.
    m_referencesLoaded = false;
    m_references.clear();
    m_spellingsByName.clear();
    m_resolved.clear();
    m_lastDetectionId = 0;
    m_lastFaceId = 0;

    // Visits are written in local time, detection rows in SQLite's UTC.
    const QDateTime cutoff = now.addDays(-limits.keepDays);
    const QString localCutoff = cutoff.toString(QLatin1String(kTimeFormat));
    // With `now` at 12:00 in a zone two hours ahead of UTC, the local cutoff reads 12:00:00 and
    // this one 10:00:00. Using one text for both would shift one of the tables by the zone's
    // offset.
    const QString utcCutoff = now.toUTC().addDays(-limits.keepDays).toString(QLatin1String(kTimeFormat));

    int previousTimeoutMs = -1;
    {
        // The connection may serve others, so its own timeout is read first and put back at the
        // end. If it cannot be read, -1 stays and nothing is restored.
        QSqlQuery pragma(db);
        if (pragma.exec(QStringLiteral("PRAGMA busy_timeout")) && pragma.next())
            previousTimeoutMs = pragma.value(0).toInt();
        pragma.exec(QStringLiteral("PRAGMA busy_timeout = %1").arg(kBusyTimeoutMs));
    }

    result.outcome = RetentionResult::Outcome::Done;
    bool more = true;
    while (more) {
        // Looked at between batches, so a transaction under way is finished rather than broken
        // off.
        if (stop && stop->load()) {
            result.outcome = RetentionResult::Outcome::Stopped;
            break;
        }
        // Times the batch for the pause after it, which is held between 5 and 50 ms: a batch of 2
        // ms is followed by 5, one of 20 by 20, one of 200 by 50.
        QElapsedTimer batch;
        batch.start();
        QSqlError error;
        if (!removeBatch(localCutoff, utcCutoff, result, &more, &error)) {
            result.error = error.text();
            // Postponed makes StoreRetention try again after its retry interval; Failed waits for
            // the next regular check or request.
            result.outcome = StoreWriter::isKeepable(error) ? RetentionResult::Outcome::Postponed
                                                            : RetentionResult::Outcome::Failed;
            break;
        }
        // As long again without the lock: a writer waiting for it gets in between.
        if (more)
            QThread::msleep(std::clamp(sinceMs(batch), 5, 50));
    }
    // Comes after the rows, because a clip whose old row is still in the table would be kept by
    // namedByARow().
    if (result.outcome == RetentionResult::Outcome::Done)
        removeOldClips(cutoff, result);
    // A stop during the file removal makes removeFiles() return early without a word, so the
    // outcome is corrected here.
    if (stop && stop->load() && result.outcome == RetentionResult::Outcome::Done)
        result.outcome = RetentionResult::Outcome::Stopped;

    if (previousTimeoutMs >= 0)
        QSqlQuery(db).exec(QStringLiteral("PRAGMA busy_timeout = %1").arg(previousTimeoutMs));
    return result;
}

// Takes up to kBatchRows detections and as many visits in one transaction. On failure nothing is
// counted and no file is touched. `more` turns true when either selection came back full, as
// further old rows may then be waiting.
bool RetentionPass::removeBatch(const QString &localCutoff, const QString &utcCutoff, RetentionResult &result,
                                bool *more, QSqlError *error)
{
    *more = false;
    QSqlDatabase db = QSqlDatabase::database(m_connection, false);
    QSqlQuery query(db);
    // The calls share one query, so the rows of a SELECT must be read before the next call
    // replaces them.
    const auto run = [&query, error](const QString &sql, const QVariantList &values) {
        return execBound(query, sql, values, error);
    };
    const auto rollback = [&query, &db] { return rollBack(query, db); };

    // IMMEDIATE takes the write lock first: a busy store fails before anything is read.
    if (!run(QStringLiteral("BEGIN IMMEDIATE"), {}))
        return false;
    // Rows written since the last look count before any of them could be removed.
    if (m_referencesLoaded && !loadReferences(error))
        return rollback();

    QList<qint64> detectionIds;
    QStringList removedPaths; // every path the removed rows named, once per row and column
    QStringList images;
    QStringList clips;
    // By time, as the index is ordered: a batch costs the same however many are old.
    if (!run(QStringLiteral("SELECT id, captured_image, clip_path FROM yolodets WHERE detection_time < ?"
                            " ORDER BY detection_time LIMIT ?"),
             {utcCutoff, kBatchRows}))
        return rollback();
    while (query.next()) {
        detectionIds << query.value(0).toLongLong();
        const QString image = query.value(1).toString();
        const QString clip = query.value(2).toString();
        for (const QString &path : {image, clip}) {
            if (!path.isEmpty())
                removedPaths << path;
        }
        // The file lists hold a path once, while removedPaths repeats it for each row. Two rows
        // naming a.jpg mean one file to try but two references to take back.
        if (!image.isEmpty() && !images.contains(image))
            images << image;
        if (!clip.isEmpty() && !clips.contains(clip))
            clips << clip;
    }

    // An open visit (no exit yet) stays, however old its entrance. Its exit moment in UTC
    // decides where there is one; rows from before that column by their local text.
    QList<qint64> visitIds;
    // exit_utc holds seconds, so the cutoff text is turned into seconds too. Where exit_utc is
    // NULL its comparison is NULL as well, and COALESCE falls through to the local text. The bound
    // values must keep the order of the question marks.
    const bool exitMoments = hasVisitMomentColumns(db);
    if (!run(exitMoments
                 ? QStringLiteral("SELECT id FROM logs WHERE exit_time IS NOT NULL AND COALESCE(exit_utc < "
                                  "CAST(strftime('%s', ?) AS INTEGER), exit_time < ?) ORDER BY exit_time LIMIT ?")
                 : QStringLiteral("SELECT id FROM logs WHERE exit_time IS NOT NULL AND exit_time < ?"
                                  " ORDER BY exit_time LIMIT ?"),
             exitMoments ? QVariantList{utcCutoff, localCutoff, kBatchRows} : QVariantList{localCutoff, kBatchRows}))
        return rollback();
    while (query.next())
        visitIds << query.value(0).toLongLong();
    query.finish();

    QSqlQuery remove(db);
    // Deletes exactly the ids read above instead of repeating the time condition, so the rows
    // removed and the paths collected belong together. The statement is prepared once, and after
    // each exec() addBindValue() starts again at the first placeholder.
    if (!detectionIds.isEmpty()) {
        if (!remove.prepare(QStringLiteral("DELETE FROM yolodets WHERE id = ?"))) {
            *error = remove.lastError();
            return rollback();
        }
        for (const qint64 id : std::as_const(detectionIds)) {
            remove.addBindValue(id);
            if (!remove.exec()) {
                *error = remove.lastError();
                return rollback();
            }
        }
    }
    if (!visitIds.isEmpty()) {
        if (!remove.prepare(QStringLiteral("DELETE FROM logs WHERE id = ?"))) {
            *error = remove.lastError();
            return rollback();
        }
        for (const qint64 id : std::as_const(visitIds)) {
            remove.addBindValue(id);
            if (!remove.exec()) {
                *error = remove.lastError();
                return rollback();
            }
        }
    }
    remove.finish();

    // Counts, references and files are left alone until this has succeeded, since a rollback
    // brings the rows back.
    if (!run(QStringLiteral("COMMIT"), {}))
        return rollback();

    result.detections += int(detectionIds.size());
    result.visits += int(visitIds.size());
    // Without loaded references there is nothing to take back: the first loadReferences() reads
    // the table after this commit and no longer sees the removed rows.
    if (m_referencesLoaded) {
        for (const QString &path : std::as_const(removedPaths))
            noteReference(path, -1);
    }
    // Files go only once their rows are gone for good.
    removeFiles(images, result, false);
    removeFiles(clips, result, true);
    *more = detectionIds.size() == kBatchRows || visitIds.size() == kBatchRows;
    return true;
}

// Tries each candidate and deletes it only if it lies in the folders and no row names it. `clips`
// makes a removed file count as a clip as well as a file. A file that could not be deleted is not
// counted.
void RetentionPass::removeFiles(const QStringList &candidates, RetentionResult &result, bool clips)
{
    bool refreshed = false;
    for (const QString &path : candidates) {
        if (m_stop && m_stop->load())
            return; // quitting: this batch's images stay behind (its clips go later by age)
        // The paths come from stored rows or a folder listing, so this check and not their origin
        // decides what may be deleted.
        if (!removableFromFolders(path, m_limits.folders))
            continue;
        // Once per batch, not per file: rows written meanwhile name their files too.
        if (!refreshed) {
            QSqlError error;
            // If the rows cannot be read, nobody knows which files are still in use, so the
            // remaining candidates are kept.
            if (!loadReferences(&error)) {
                qCWarning(lcFaces) << "Detection files are kept, the rows naming files could not be read:"
                                   << error.text();
                return;
            }
            refreshed = true;
        }
        if (namedByARow(path))
            continue;
        // Removes the entry and not the resolved path: for a link, the link goes and the file it
        // points to stays.
        if (QFile::remove(entryPath(QFileInfo(path)))) {
            ++result.files;
            if (clips)
                ++result.clips;
        }
    }
}

// Catches clips by the age in their name, including those no row mentions any more. They still
// pass through removeFiles(), so a clip folder outside m_limits.folders loses nothing, and a clip
// that a row names is kept.
void RetentionPass::removeOldClips(const QDateTime &cutoff, RetentionResult &result)
{
    if (m_limits.clipFolder.trimmed().isEmpty() || !QFileInfo(m_limits.clipFolder).isDir())
        return;
    // Collected first and removed afterwards, so the folder does not change under the iterator and
    // the references are refreshed once for the whole list.
    QStringList old;
    QDirIterator it(m_limits.clipFolder, {QLatin1String(kClipPrefix) + QLatin1Char('*')}, QDir::Files);
    const int stampLength = int(qstrlen(kClipStampFormat));
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info = it.fileInfo();
        // The prefix takes 10 characters and the stamp the next 15; what follows is ignored. A
        // name whose stamp does not parse gives an invalid time and is left alone.
        const QDateTime stamp = QDateTime::fromString(info.fileName().mid(int(qstrlen(kClipPrefix)), stampLength),
                                                      QLatin1String(kClipStampFormat));
        // A clip still being written (or copied back in) is recent by its file time.
        if (stamp.isValid() && stamp < cutoff && info.lastModified() < cutoff)
            old << path;
    }
    removeFiles(old, result, true);
}

// Counts the files named by detections and faces, reading only ids above the last one seen. The
// first call of a pass starts from 0, later ones add just the new rows. New rows must be counted
// before they can be deleted: if one old and one new row name a.jpg, a missed +1 followed by the
// -1 would leave 0 and free a file still in use.
bool RetentionPass::loadReferences(QSqlError *error)
{
    QSqlQuery query(QSqlDatabase::database(m_connection, false));
    query.setForwardOnly(true);
    if (!execBound(query, QStringLiteral("SELECT id, captured_image, clip_path FROM yolodets WHERE id > ?"),
                   {m_lastDetectionId}, error))
        return false;
    while (query.next()) {
        // The query has no ORDER BY, so the highest id need not come last.
        m_lastDetectionId = std::max(m_lastDetectionId, query.value(0).toLongLong());
        noteReference(query.value(1).toString(), 1);
        noteReference(query.value(2).toString(), 1);
    }
    // Faces are not aged here, so a face's picture outlives the detection row that named it too.
    if (!execBound(query, QStringLiteral("SELECT id, representative_image FROM faces WHERE id > ?"), {m_lastFaceId},
                   error))
        return false;
    while (query.next()) {
        m_lastFaceId = std::max(m_lastFaceId, query.value(0).toLongLong());
        noteReference(query.value(1).toString(), 1);
    }
    m_referencesLoaded = true;
    return true;
}

// Keeps two tables in step. m_references holds, for each path as written in the rows, how many
// name it and the file names it is listed under; m_spellingsByName leads from such a name back to
// the paths. A path named by three rows stays at 1 after two are removed and leaves both tables
// with the third.
void RetentionPass::noteReference(const QString &path, int delta)
{
    if (path.isEmpty())
        return;
    auto known = m_references.find(path);
    if (known == m_references.end()) {
        // A path that is not counted has no row to lose.
        if (delta <= 0)
            return;
        Reference reference;
        reference.rows = delta;
        reference.names << fileNameKey(path);
        // A link is found under the name of the file it points to as well.
        if (QFileInfo(path).isSymLink()) {
            const QString target = resolved(path);
            if (!target.isEmpty() && !reference.names.contains(fileNameKey(target)))
                reference.names << fileNameKey(target);
        }
        for (const QString &name : std::as_const(reference.names))
            m_spellingsByName[name].insert(path);
        m_references.insert(path, reference);
        return;
    }
    known->rows += delta;
    if (known->rows > 0)
        return;
    // Uses the names stored when the path was added. The link may have gone or changed since, and
    // working them out again could miss an entry.
    for (const QString &name : std::as_const(known->names)) {
        auto spellings = m_spellingsByName.find(name);
        if (spellings == m_spellingsByName.end())
            continue;
        spellings->remove(path);
        if (spellings->isEmpty())
            m_spellingsByName.erase(spellings);
    }
    // Erased last, as the loop above still reads the names it holds.
    m_references.erase(known);
}

// Tells whether a counted row means the same file, however it spells the path. Only paths sharing
// a file name are resolved, which spares resolving them all: "/data/./img/a.jpg" in a row is found
// under "a.jpg" and resolves to the same target as "/data/img/a.jpg".
bool RetentionPass::namedByARow(const QString &path)
{
    const QString target = resolved(path);
    if (target.isEmpty())
        return true; // gone or unreadable: nothing to remove, and nothing to risk
    // Looks under the candidate's own name and that of its target, since a row may name either the
    // link or the file behind it.
    for (const QString &key : {fileNameKey(path), fileNameKey(target)}) {
        const auto spellings = m_spellingsByName.constFind(key);
        if (spellings == m_spellingsByName.cend())
            continue;
        for (const QString &spelling : *spellings) {
            if (resolved(spelling) == target)
                return true;
        }
    }
    return false;
}

// Remembers results for the rest of the pass, empty ones included, because resolving asks the file
// system each time. run() clears them.
QString RetentionPass::resolved(const QString &path)
{
    const auto known = m_resolved.constFind(path);
    if (known != m_resolved.cend())
        return *known;
    const QString canonical = pathKey(QFileInfo(path).canonicalFilePath());
    m_resolved.insert(path, canonical);
    return canonical;
}

// Owns the retention thread's connection; everything it does runs on that thread.
class StoreRetention::Worker : public QObject
{
public:
    // Opens the connection or reuses it, then runs a fresh RetentionPass, so nothing but the
    // connection carries over from one pass to the next.
    RetentionResult run(const QString &databaseName, const QString &options, const RetentionLimits &limits,
                        const QDateTime &now, const std::atomic<bool> *stop)
    {
        RetentionResult result;
        QString error;
        if (!open(databaseName, options, &error)) {
            result.outcome = RetentionResult::Outcome::Failed;
            result.error = error;
            return result;
        }
        RetentionPass::prepareStore(m_name);
        return RetentionPass(m_name).run(limits, now, stop);
    }

    // Must run on the retention thread, as Qt ties a connection to the thread that made it.
    // Without a connection it does nothing.
    void close()
    {
        if (m_name.isEmpty())
            return;
        // The temporary handle is gone at the end of this line; removeDatabase() wants no copy
        // left in use.
        QSqlDatabase::database(m_name, false).close();
        QSqlDatabase::removeDatabase(m_name);
        m_name.clear();
    }

private:
    // Keeps the connection while it is open with the same file and options, and replaces it
    // otherwise. After a failure m_name is empty again, so the next pass starts afresh.
    bool open(const QString &databaseName, const QString &options, QString *error)
    {
        if (!m_name.isEmpty()) {
            bool same = false;
            {
                // The braces end this copy before close() removes the connection.
                const QSqlDatabase db = QSqlDatabase::database(m_name, false);
                same = db.isOpen() && db.databaseName() == databaseName && db.connectOptions() == options;
            }
            if (same)
                return true;
            close();
        }
        // The object's address in hex keeps the names of two workers apart within the process.
        m_name = QStringLiteral("velmora-retention-%1").arg(quintptr(this), 0, 16);
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_name);
        db.setDatabaseName(databaseName);
        db.setConnectOptions(options);
        if (db.open())
            return true;
        *error = db.lastError().text();
        // Lets go of the handle before close() removes the connection. The error text has to be
        // read before this.
        db = QSqlDatabase();
        close();
        return false;
    }

    QString m_name;
};

// Only sets up the timers and the worker; the thread starts with the first pass. The worker gets
// no parent, as moveToThread() refuses an object that has one, and so the destructor deletes it.
StoreRetention::StoreRetention(StoreWriter *writer, const QString &connectionName, QObject *parent)
    : QObject(parent)
    , m_writer(writer)
    , m_connection(connectionName.isEmpty() ? QLatin1String(QSqlDatabase::defaultConnection) : connectionName)
    , m_worker(new Worker)
{
    m_dailyTimer.setInterval(kCheckIntervalMs);
    m_dailyTimer.setTimerType(Qt::VeryCoarseTimer);
    connect(&m_dailyTimer, &QTimer::timeout, this, &StoreRetention::requestPass);
    m_retryTimer.setSingleShot(true);
    m_retryTimer.setInterval(kRetryMs);
    connect(&m_retryTimer, &QTimer::timeout, this, &StoreRetention::requestPass);
    m_thread.setObjectName(QStringLiteral("retention"));
    m_worker->moveToThread(&m_thread);
}

StoreRetention::~StoreRetention()
{
    // Set before the blocking call below, so a long pass ends after its current batch and the wait
    // stays short.
    m_stop = true;
    m_dailyTimer.stop();
    m_retryTimer.stop();
    if (m_thread.isRunning()) {
        // Waits for the transaction under way; the connection goes on its own thread.
        QMetaObject::invokeMethod(
            m_worker, [worker = m_worker] { worker->close(); }, Qt::BlockingQueuedConnection);
        m_thread.quit();
        m_thread.wait();
    }
    // The thread has ended by now, so nothing can still be running in the worker.
    delete m_worker;
}

// 0 turns removal off. Before start() the value is only stored; after it a change starts a pass at
// once, since a shorter period makes more rows due.
void StoreRetention::setKeepDays(int days)
{
    days = std::clamp(days, 0, kMaxKeepDays);
    if (days == m_limits.keepDays)
        return;
    m_limits.keepDays = days;
    if (m_started && m_limits.keepDays > 0)
        requestPass();
}

void StoreRetention::setFolders(const QStringList &folders)
{
    // Reaches the next pass; one already running keeps its own copy.
    m_limits.folders = folders;
}

void StoreRetention::setClipFolder(const QString &folder)
{
    m_limits.clipFolder = folder;
}

void StoreRetention::setClock(const Clock &clock)
{
    m_clock = clock;
}

void StoreRetention::start()
{
    m_started = true;
    m_dailyTimer.start();
    requestPass();
}

// Applies the same rule as the pass, so the answer matches what a pass would be allowed to delete.
bool StoreRetention::insideFolders(const QString &path) const
{
    return removableFromFolders(path, m_limits.folders);
}

// Each request ends in finishPass(), at once or when the worker is done, except one made during a
// pass. That only sets m_again, so five requests in that time lead to one more pass, not five.
void StoreRetention::requestPass()
{
    const int keepDays = m_limits.keepDays;
    if (keepDays <= 0) {
        // With removal off, passFinished() is still emitted for whoever waits for it.
        finishPass(Result(), keepDays);
        return;
    }
    if (m_running) {
        m_again = true;
        return;
    }
    // Used only for its state, file name and options. The worker opens a connection of its own
    // from these, as this one belongs to another thread.
    const QSqlDatabase db = QSqlDatabase::database(m_connection, false);
    if (!db.isOpen()) {
        Result result;
        result.outcome = Result::Outcome::Failed;
        result.error = QStringLiteral("database not open");
        finishPass(result, keepDays);
        return;
    }
    // Rows held back for a busy store are written first; removing now would only wait
    // for the same lock.
    if (m_writer && (m_writer->keptCount() > 0 || m_writer->readOnly())) {
        Result result;
        result.outcome = Result::Outcome::Postponed;
        result.error = QStringLiteral("new rows are waiting for the store");
        finishPass(result, keepDays);
        return;
    }

    m_running = true;
    if (!m_thread.isRunning())
        m_thread.start(QThread::LowPriority);
    const QString databaseName = db.databaseName();
    const QString options = db.connectOptions();
    const RetentionLimits limits = m_limits;
    const QDateTime now = m_clock ? m_clock() : QDateTime::currentDateTime();
    // The outer call runs on the retention thread, the inner one back on this object's thread. So
    // m_running, m_again and m_lastResult are touched on one thread and need no lock.
    QMetaObject::invokeMethod(
        m_worker,
        [this, databaseName, options, limits, now] {
            const Result result = m_worker->run(databaseName, options, limits, now, &m_stop);
            QMetaObject::invokeMethod(
                this,
                [this, result, keepDays = limits.keepDays] {
                    // Cleared before finishPass(), so a slot that asks for a new pass gets one
                    // started directly.
                    m_running = false;
                    finishPass(result, keepDays);
                    if (m_again) {
                        m_again = false;
                        requestPass();
                    }
                },
                Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
}

// Postponed starts the retry timer, Failed only warns, and a pass that ran through ends the spell
// and its retry. Stopped changes neither.
void StoreRetention::finishPass(const Result &result, int keepDays)
{
    // Stored before the signals, so their slots find the new result.
    m_lastResult = result;
    if (result.outcome == Result::Outcome::Done || result.visits > 0 || result.detections > 0)
        qCDebug(lcFaces) << "Removed" << result.visits << "visits and" << result.detections
                         << "detection rows older than" << keepDays << "days, and" << result.files << "detection files";
    if (result.outcome == Result::Outcome::Postponed) {
        // Once per spell of a busy store, not every minute it lasts.
        if (!m_postponeNoted)
            qCDebug(lcFaces) << "faces.db is busy; older visits and detections are removed later:" << result.error;
        m_postponeNoted = true;
        m_retryTimer.start();
    } else if (result.outcome == Result::Outcome::Failed) {
        qCWarning(lcFaces) << "❌ Older visits and detections could not be removed:" << result.error;
    } else if (result.outcome != Result::Outcome::Stopped) {
        m_postponeNoted = false;
        m_retryTimer.stop();
    }
    // Goes by the counts and not the outcome: a pass that removed two batches and was then
    // postponed has changed the tables all the same.
    if (result.visits > 0)
        emit visitsRemoved();
    if (result.detections > 0)
        emit detectionsRemoved();
    emit passFinished();
}

} // namespace velmora
