/*
 * Deletes faces, visits and detections from the store at once, but keeps copies of their rows in
 * memory so that undo can put them back for a limited time. The delete methods describe which
 * tables and keys are meant, and take copies and removes the rows in one transaction. Image files
 * stay on disk until the deadline passes or finish is called, since they could not be restored
 * from the copies. One timer serves all pending deletions and is set again whenever the list
 * changes. The connection has to be opened elsewhere first, and an id of 0 means that nothing was
 * deleted.
 */
#include "faces/pendingdeletion.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>

#include <algorithm>

#include "core/logging.h"
#include "faces/analysisdatabase.h"

namespace velmora {

PendingDeletion::PendingDeletion(const QString &connectionName, QObject *parent)
    : QObject(parent)
    , m_connection(connectionName.isEmpty() ? QLatin1String(QSqlDatabase::defaultConnection) : connectionName)
{
    // Single shot, because schedule works out a new interval for the next deadline each time.
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &PendingDeletion::expireDue);
}

// Ends every open undo period, so the images of deletions still pending are dealt with now instead
// of being left behind.
PendingDeletion::~PendingDeletion()
{
    finish();
}

void PendingDeletion::setClock(const Clock &clock)
{
    // The wait was computed with the previous clock, so the timer has to be set again.
    m_clock = clock;
    schedule();
}

qint64 PendingDeletion::now() const
{
    // A clock that is set must count milliseconds, because m_undoMs is added to its value and the
    // difference goes straight to the timer.
    return m_clock ? m_clock() : QDateTime::currentMSecsSinceEpoch();
}

// Gathers the name, image path and embeddings before take removes the rows they come from. Name
// and embeddings are kept apart from the copied rows so that undo can pass them on in
// faceRestored.
int PendingDeletion::deleteFace(int faceId, bool withImage, QString *error)
{
    QSqlDatabase db = QSqlDatabase::database(m_connection, false);
    Deletion deletion;
    deletion.kind = Kind::Face;
    deletion.faceId = faceId;
    {
        // The inner block destroys both queries before take begins its transaction on the same
        // connection.
        QSqlQuery query(db);
        QSqlError failure;
        if (!execBound(query, QStringLiteral("SELECT name, representative_image FROM faces WHERE id = ?"), {faceId},
                       &failure)
            || !query.next()) {
            // An invalid error here means the query ran but found no row, so the caller can tell
            // an unknown id from a failing store.
            if (error)
                *error = failure.isValid() ? failure.text() : QStringLiteral("face %1 is not stored").arg(faceId);
            return 0;
        }
        deletion.faceName = query.value(0).toString();
        const QString image = query.value(1).toString();
        if (withImage && !image.isEmpty())
            deletion.files << image;
        QSqlQuery vectors(db);
        if (execBound(vectors, QStringLiteral("SELECT embedding FROM embeddings WHERE face_id = ? ORDER BY id"),
                      {faceId}, &failure)) {
            while (vectors.next())
                deletion.embeddings << vectors.value(0).toByteArray();
        }
    }
    deletion.description = QStringLiteral("Face “%1” deleted").arg(deletion.faceName);
    // The face first: its embeddings and visits refer to it when they are put back.
    return take(deletion,
                {{QStringLiteral("faces"), QStringLiteral("id"), faceId},
                 {QStringLiteral("embeddings"), QStringLiteral("face_id"), faceId},
                 {QStringLiteral("logs"), QStringLiteral("face_id"), faceId}},
                error);
}

int PendingDeletion::deleteVisit(int visitId, QString *error)
{
    Deletion deletion;
    deletion.kind = Kind::Visit;
    deletion.description = QStringLiteral("Visit %1 deleted").arg(visitId);
    return take(deletion, {{QStringLiteral("logs"), QStringLiteral("id"), visitId}}, error);
}

int PendingDeletion::deleteDetections(const QList<int> &detectionIds, bool withImages, QString *error)
{
    if (detectionIds.isEmpty()) {
        if (error)
            *error = QStringLiteral("no detection to delete");
        return 0;
    }
    Deletion deletion;
    deletion.kind = Kind::Detections;
    deletion.description = detectionIds.size() == 1 ? QStringLiteral("1 detection deleted")
                                                    : QStringLiteral("%1 detections deleted").arg(detectionIds.size());
    // Every id becomes a match of its own, so ids 4 and 9 are read and deleted by separate
    // statements inside one transaction. An id with no row adds nothing; take fails for that
    // reason only when no row at all was found.
    QList<Match> matches;
    for (const int id : detectionIds)
        matches.append({QStringLiteral("yolodets"), QStringLiteral("id"), id});
    const int id = take(deletion, matches, error);
    if (id == 0 || !withImages)
        return id;
    // The images are known only once the rows were read.
    Deletion &taken = m_pending.last();
    for (const Row &row : std::as_const(taken.rows)) {
        // The column is looked up by name because the rows come from SELECT *, whose column order
        // is up to the table. If it is absent, the index is -1 and the path stays empty.
        const int column = int(row.columns.indexOf(QStringLiteral("captured_image")));
        const QString path = column >= 0 ? row.values.at(column).toString() : QString();
        // Several detections can come from one captured image, which is then listed once.
        if (!path.isEmpty() && !taken.files.contains(path))
            taken.files << path;
    }
    return id;
}

// Copies the matched rows, deletes them and registers the deletion. Reading and deleting share a
// transaction, so the copy is exactly what was removed, and every failure rolls back and returns 0
// with the store as it was.
int PendingDeletion::take(Deletion deletion, const QList<Match> &matches, QString *error)
{
    QSqlDatabase db = QSqlDatabase::database(m_connection, false);
    if (!db.transaction()) {
        if (error)
            *error = db.lastError().text();
        return 0;
    }
    QSqlQuery query(db);
    QSqlError failure;
    for (const Match &match : matches) {
        // Every column, whatever a newer version added, so the row comes back whole.
        if (!execBound(query,
                       QStringLiteral("SELECT * FROM %1 WHERE %2 = ? ORDER BY rowid").arg(match.table, match.column),
                       {match.key}, &failure)) {
            if (error)
                *error = failure.text();
            rollBack(query, db);
            return 0;
        }
        while (query.next()) {
            // Names and values are stored as parallel lists, which undo turns back into an INSERT.
            const QSqlRecord record = query.record();
            Row row;
            row.table = match.table;
            for (int i = 0; i < record.count(); ++i) {
                row.columns << record.fieldName(i);
                row.values << record.value(i);
            }
            deletion.rows << row;
        }
    }
    if (deletion.rows.isEmpty()) {
        if (error)
            *error = QStringLiteral("nothing to delete");
        rollBack(query, db);
        return 0;
    }
    // What refers to a row goes before it.
    for (auto match = matches.crbegin(); match != matches.crend(); ++match) {
        // Table and column names cannot be bound as parameters, so they are put into the text;
        // they come from the literals in the delete methods, while the key is bound.
        if (!execBound(query, QStringLiteral("DELETE FROM %1 WHERE %2 = ?").arg(match->table, match->column),
                       {match->key}, &failure)) {
            if (error)
                *error = failure.text();
            rollBack(query, db);
            return 0;
        }
    }
    // Releases the statement so that it is no longer active on the connection when the commit
    // runs.
    query.finish();
    if (!db.commit()) {
        if (error)
            *error = db.lastError().text();
        rollBack(query, db);
        return 0;
    }
    // Id and deadline are given only after the commit, so a failed attempt leaves no entry behind.
    // With an undo period of 10000 ms, a deletion at 5000 is due at 15000.
    deletion.id = m_nextId++;
    deletion.deadline = now() + m_undoMs;
    m_pending.append(deletion);
    qCDebug(lcFaces) << "Deleted, for now:" << deletion.description;
    schedule();
    // The signals come last, so a slot that calls latest or description already finds the new
    // entry.
    emit removed(deletion.kind);
    emit pendingChanged();
    return deletion.id;
}

// Puts the rows back in the order they were copied, a face before what refers to it. If anything
// fails, the entry stays pending, and undo can be tried again until the deadline.
bool PendingDeletion::undo(int deletionId, QString *error)
{
    const auto found = std::find_if(m_pending.begin(), m_pending.end(),
                                    [deletionId](const Deletion &d) { return d.id == deletionId; });
    if (found == m_pending.end()) {
        if (error)
            *error = QStringLiteral("nothing to undo");
        return false;
    }
    QSqlDatabase db = QSqlDatabase::database(m_connection, false);
    if (!db.transaction()) {
        if (error)
            *error = db.lastError().text();
        return false;
    }
    QSqlQuery query(db);
    QSqlError failure;
    for (const Row &row : std::as_const(found->rows)) {
        // One placeholder per column: three columns a, b, c give "(a,b,c) VALUES (?,?,?)". The id
        // is among the columns, so a row returns under its old id and references to it hold.
        QStringList marks;
        for (int i = 0; i < row.columns.size(); ++i)
            marks << QStringLiteral("?");
        const QString sql = QStringLiteral("INSERT INTO %1 (%2) VALUES (%3)")
                                .arg(row.table, row.columns.join(QLatin1Char(',')), marks.join(QLatin1Char(',')));
        if (!execBound(query, sql, row.values, &failure)) {
            if (error)
                *error = failure.text();
            qCWarning(lcFaces) << "Could not undo" << found->description << ":" << failure.text();
            rollBack(query, db);
            return false;
        }
    }
    query.finish();
    if (!db.commit()) {
        if (error)
            *error = db.lastError().text();
        rollBack(query, db);
        return false;
    }
    // Copied because erase invalidates the iterator while the signals below still need the
    // contents.
    const Deletion deletion = *found;
    m_pending.erase(found);
    qCDebug(lcFaces) << "Undone:" << deletion.description;
    schedule();
    if (deletion.kind == Kind::Face)
        emit faceRestored(deletion.faceId, deletion.faceName, deletion.embeddings);
    emit restored(deletion.kind);
    emit pendingChanged();
    return true;
}

int PendingDeletion::latest(int kinds) const
{
    // Entries are appended as they are made, so walking backwards meets the newest first. The
    // argument is a bit mask, so several kinds can be combined with "or".
    for (auto it = m_pending.crbegin(); it != m_pending.crend(); ++it) {
        if (int(it->kind) & kinds)
            return it->id;
    }
    return 0;
}

PendingDeletion::Kind PendingDeletion::kind(int deletionId) const
{
    for (const Deletion &deletion : m_pending) {
        if (deletion.id == deletionId)
            return deletion.kind;
    }
    // An unknown id also yields Visit, so the answer means something only for an id that is still
    // pending.
    return Kind::Visit;
}

QString PendingDeletion::description(int deletionId) const
{
    for (const Deletion &deletion : m_pending) {
        if (deletion.id == deletionId)
            return deletion.description;
    }
    return QString();
}

QStringList PendingDeletion::files(int deletionId) const
{
    for (const Deletion &deletion : m_pending) {
        if (deletion.id == deletionId)
            return deletion.files;
    }
    return {};
}

// Takes the due entries off the list before touching files, so they can no longer be undone. With
// deadlines 100 and 250 at time 100, the first is finalised and the timer is set for the remaining
// 150 ms.
void PendingDeletion::expireDue()
{
    const qint64 time = now();
    QList<Deletion> due;
    for (auto it = m_pending.begin(); it != m_pending.end();) {
        if (it->deadline <= time) {
            due.append(*it);
            it = m_pending.erase(it);
        } else {
            ++it;
        }
    }
    for (const Deletion &deletion : std::as_const(due))
        finalise(deletion);
    schedule();
    if (!due.isEmpty())
        emit pendingChanged();
}

// Ends all undo periods regardless of their deadlines. The list is copied and emptied before any
// file is removed.
void PendingDeletion::finish()
{
    if (m_pending.isEmpty())
        return;
    const QList<Deletion> all = m_pending;
    m_pending.clear();
    m_timer.stop();
    for (const Deletion &deletion : all)
        finalise(deletion);
    emit pendingChanged();
}

// The deleted rows left the store in take, so they do not count when namedByARow looks for other
// users of the image. A failed removal is logged and not tried again.
void PendingDeletion::finalise(const Deletion &deletion)
{
    for (const QString &path : deletion.files) {
        // A file some remaining row still names (the same image under two faces) stays.
        if (!QFileInfo::exists(path) || namedByARow(path))
            continue;
        if (!QFile::remove(path))
            qCWarning(lcFaces) << "Failed to delete image file:" << path;
    }
}

bool PendingDeletion::namedByARow(const QString &path)
{
    QSqlDatabase db = QSqlDatabase::database(m_connection, false);
    if (!db.isOpen())
        return false;
    QSqlQuery query(db);
    QSqlError failure;
    // Unknown (the store cannot be read) counts as named: a file is never lost by doubt.
    if (!execBound(query,
                   QStringLiteral("SELECT (SELECT COUNT(*) FROM faces WHERE representative_image = ?)"
                                  " + (SELECT COUNT(*) FROM yolodets WHERE captured_image = ?)"),
                   {path, path}, &failure)
        || !query.next())
        return true;
    // The two counts are added, so a path named by one face and two detections gives 3, and a
    // single mention is enough to keep the file.
    return query.value(0).toInt() > 0;
}

void PendingDeletion::schedule()
{
    if (m_pending.isEmpty()) {
        m_timer.stop();
        return;
    }
    // The smallest deadline is searched for rather than taken from the first entry, as a replaced
    // clock can put later entries earlier.
    qint64 next = m_pending.first().deadline;
    for (const Deletion &deletion : std::as_const(m_pending))
        next = std::min(next, deletion.deadline);
    // A deadline already past gives 0, which fires as soon as the event loop runs. The upper limit
    // matters when the clock goes back: with a 10000 ms period, deadline 15000 and time 2000, the
    // wait is 10000 and not 13000.
    m_timer.start(int(std::clamp<qint64>(next - now(), 0, m_undoMs)));
}

} // namespace velmora
