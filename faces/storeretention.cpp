#include "faces/storeretention.h"
#include "faces/analysisdatabase.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <algorithm>

#include "faces/storewriter.h"

namespace velmora {

namespace {
const char kTimeFormat[] = "yyyy-MM-dd HH:mm:ss";

#ifdef Q_OS_WIN
constexpr Qt::CaseSensitivity kPathCase = Qt::CaseInsensitive;
#else
constexpr Qt::CaseSensitivity kPathCase = Qt::CaseSensitive;
#endif
} // namespace

StoreRetention::StoreRetention(StoreWriter *writer, const QString &connectionName, QObject *parent)
    : QObject(parent)
    , m_writer(writer)
    , m_connection(connectionName.isEmpty() ? QLatin1String(QSqlDatabase::defaultConnection) : connectionName)
{
    m_dailyTimer.setInterval(kCheckIntervalMs);
    m_dailyTimer.setTimerType(Qt::VeryCoarseTimer);
    connect(&m_dailyTimer, &QTimer::timeout, this, [this] { prune(); });
    m_retryTimer.setSingleShot(true);
    m_retryTimer.setInterval(kRetryMs);
    connect(&m_retryTimer, &QTimer::timeout, this, [this] { prune(); });
}

void StoreRetention::setKeepDays(int days)
{
    days = std::clamp(days, 0, kMaxKeepDays);
    if (days == m_keepDays)
        return;
    m_keepDays = days;
    if (m_started && m_keepDays > 0)
        prune();
}

void StoreRetention::setFolders(const QStringList &folders)
{
    m_folders = folders;
}

void StoreRetention::start()
{
    m_started = true;
    m_dailyTimer.start();
    prune();
}

bool StoreRetention::insideFolders(const QString &path) const
{
    if (path.isEmpty())
        return false;
    // Resolved on both sides, so "a/../b" or a link cannot reach out of the folder.
    const QString file = QFileInfo(path).canonicalFilePath();
    if (file.isEmpty())
        return false;
    for (const QString &folder : m_folders) {
        if (folder.trimmed().isEmpty())
            continue;
        const QString root = QFileInfo(folder).canonicalFilePath();
        if (root.isEmpty())
            continue;
        const QString prefix = root.endsWith(QLatin1Char('/')) ? root : root + QLatin1Char('/');
        if (file.startsWith(prefix, kPathCase))
            return true;
    }
    return false;
}

StoreRetention::Result StoreRetention::prune(const QDateTime &now)
{
    Result result;
    if (m_keepDays <= 0)
        return result;

    const QSqlDatabase db = QSqlDatabase::database(m_connection, false);
    if (!db.isOpen()) {
        result.outcome = Result::Outcome::Failed;
        result.error = QStringLiteral("database not open");
        return result;
    }
    // Rows held back for a busy store are written first; removing now would only wait
    // for the same lock.
    if (m_writer && (m_writer->keptCount() > 0 || m_writer->readOnly())) {
        result.outcome = Result::Outcome::Postponed;
        result.error = QStringLiteral("new rows are waiting for the store");
        m_retryTimer.start();
        return result;
    }

    // Visits are written in local time, detection rows in SQLite's UTC.
    const QString localCutoff = now.addDays(-m_keepDays).toString(QLatin1String(kTimeFormat));
    const QString utcCutoff = now.toUTC().addDays(-m_keepDays).toString(QLatin1String(kTimeFormat));

    int previousTimeoutMs = -1;
    {
        QSqlQuery pragma(db);
        if (pragma.exec(QStringLiteral("PRAGMA busy_timeout")) && pragma.next())
            previousTimeoutMs = pragma.value(0).toInt();
        pragma.exec(QStringLiteral("PRAGMA busy_timeout = %1").arg(StoreWriter::kBusyTimeoutMs));
    }

    result.outcome = Result::Outcome::Done;
    bool more = true;
    while (more) {
        QSqlError error;
        if (!removeBatch(localCutoff, utcCutoff, result, &more, &error)) {
            result.error = error.text();
            result.outcome =
                StoreWriter::isKeepable(error) ? Result::Outcome::Postponed : Result::Outcome::Failed;
            break;
        }
    }

    if (previousTimeoutMs >= 0)
        QSqlQuery(db).exec(QStringLiteral("PRAGMA busy_timeout = %1").arg(previousTimeoutMs));

    if (result.visits > 0 || result.detections > 0 || result.outcome == Result::Outcome::Done)
        qDebug() << "Removed" << result.visits << "visits and" << result.detections
                 << "detection rows older than" << m_keepDays << "days, and" << result.files
                 << "detection files";
    if (result.outcome == Result::Outcome::Postponed) {
        // Once per spell of a busy store, not every minute it lasts.
        if (!m_postponeNoted)
            qDebug() << "faces.db is busy; older visits and detections are removed later:" << result.error;
        m_postponeNoted = true;
        m_retryTimer.start();
    } else if (result.outcome == Result::Outcome::Failed) {
        qWarning() << "❌ Older visits and detections could not be removed:" << result.error;
    } else {
        m_postponeNoted = false;
        m_retryTimer.stop();
    }
    if (result.visits > 0)
        emit visitsRemoved();
    if (result.detections > 0)
        emit detectionsRemoved();
    return result;
}

bool StoreRetention::removeBatch(const QString &localCutoff, const QString &utcCutoff, Result &result, bool *more,
                                 QSqlError *error)
{
    *more = false;
    QSqlDatabase db = QSqlDatabase::database(m_connection, false);
    QSqlQuery query(db);
    const auto run = [&query, error](const QString &sql, const QVariantList &values) {
        return execBound(query, sql, values, error);
    };
    const auto rollback = [&query, &db] {
        query.finish();
        QSqlQuery(db).exec(QStringLiteral("ROLLBACK"));
        return false;
    };

    // IMMEDIATE takes the write lock first: a busy store fails before anything is read.
    if (!run(QStringLiteral("BEGIN IMMEDIATE"), {}))
        return false;

    QList<int> detectionIds;
    QStringList images;
    if (!run(QStringLiteral("SELECT id, captured_image FROM yolodets WHERE detection_time < ? ORDER BY id LIMIT ?"),
             {utcCutoff, kBatchRows}))
        return rollback();
    while (query.next()) {
        detectionIds << query.value(0).toInt();
        const QString image = query.value(1).toString();
        if (!image.isEmpty() && !images.contains(image))
            images << image;
    }

    // An open visit (no exit yet) stays, however old its entrance. Its exit moment in UTC
    // decides where there is one; rows from before that column by their local text.
    QList<int> visitIds;
    const bool exitMoments = hasVisitMomentColumns(db);
    if (!run(exitMoments ? QStringLiteral("SELECT id FROM logs WHERE exit_time IS NOT NULL AND COALESCE(exit_utc < "
                                          "CAST(strftime('%s', ?) AS INTEGER), exit_time < ?) ORDER BY id LIMIT ?")
                         : QStringLiteral("SELECT id FROM logs WHERE exit_time IS NOT NULL AND exit_time < ? "
                                          "ORDER BY id LIMIT ?"),
             exitMoments ? QVariantList{utcCutoff, localCutoff, kBatchRows} : QVariantList{localCutoff, kBatchRows}))
        return rollback();
    while (query.next())
        visitIds << query.value(0).toInt();

    for (int id : std::as_const(detectionIds)) {
        if (!run(QStringLiteral("DELETE FROM yolodets WHERE id = ?"), {id}))
            return rollback();
    }
    for (int id : std::as_const(visitIds)) {
        if (!run(QStringLiteral("DELETE FROM logs WHERE id = ?"), {id}))
            return rollback();
    }

    // A file another row still names (a kept detection, a face image) stays.
    QStringList removable;
    for (const QString &image : std::as_const(images)) {
        if (!run(QStringLiteral("SELECT (SELECT COUNT(*) FROM yolodets WHERE captured_image = ?)"
                                " + (SELECT COUNT(*) FROM faces WHERE representative_image = ?)"),
                 {image, image}))
            return rollback();
        if (query.next() && query.value(0).toInt() == 0)
            removable << image;
    }
    query.finish();

    if (!run(QStringLiteral("COMMIT"), {}))
        return rollback();

    result.detections += int(detectionIds.size());
    result.visits += int(visitIds.size());
    // Files go only once their rows are gone for good.
    for (const QString &image : std::as_const(removable)) {
        if (insideFolders(image) && QFile::remove(image))
            ++result.files;
    }
    *more = detectionIds.size() == kBatchRows || visitIds.size() == kBatchRows;
    return true;
}

} // namespace velmora
