#include "faces/storecopy.h"

#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>
#include <QVariant>

#include <atomic>

#include "faces/analysisdatabase.h"
#include "faces/storeurl.h"

namespace velmora {

namespace {

struct CopiedTable
{
    const char *name;
    QStringList columns;
};

// Parents before children, so that every row's face is there when it comes.
const QList<CopiedTable> &copiedTables()
{
    static const QList<CopiedTable> tables{
        {"faces", {"id", "name", "first_seen", "representative_image"}},
        {"embeddings", {"id", "face_id", "embedding"}},
        {"logs",
         {"id", "face_id", "entrance_time", "exit_time", "angry_count", "disgust_count", "fearful_count", "happy_count",
          "neutral_count", "sad_count", "surprised_count", "entrance_utc", "exit_utc", "last_seen_utc", "camera"}},
        {"yolodets", {"id", "object_names", "detection_time", "captured_image", "clip_path", "camera"}},
    };
    return tables;
}

bool looksLikeUrl(const QString &text)
{
    return text.contains(QLatin1String("://"));
}

QString shownName(const QString &text)
{
    return looksLikeUrl(text) ? StoreUrl::parse(text).displayText() : text;
}

QSqlDatabase connection(const QString &name)
{
    return QSqlDatabase::database(name, false);
}

// The store `text` names, open as `name`; false with the reason.
bool openStore(const QString &text, const QString &name, bool mustExist, QString *error)
{
    if (looksLikeUrl(text)) {
        const StoreUrl url = StoreUrl::parse(text);
        if (!url.isPostgres()) {
            *error = url.errorString();
            return false;
        }
        return openPostgresStore(url, name, error);
    }
    if (mustExist && !QFileInfo(text).isFile()) {
        *error = QStringLiteral("There is no such file.");
        return false;
    }
    return openAnalysisDatabase(text, name, error);
}

bool run(QSqlQuery &query, const QString &sql, QString *error)
{
    if (query.exec(sql))
        return true;
    *error = query.lastError().text();
    return false;
}

} // namespace

QString StoreCounts::text() const
{
    return QStringLiteral("%1 faces, %2 embeddings, %3 visits, %4 detections")
        .arg(faces)
        .arg(embeddings)
        .arg(visits)
        .arg(detections);
}

StoreCopy::StoreCopy(const QString &from, const QString &to)
    : m_fromText(from)
    , m_toText(to)
{
    static std::atomic<int> serial{0};
    const int n = ++serial;
    m_fromConnection = QStringLiteral("velmora-store-copy-from-%1").arg(n);
    m_toConnection = QStringLiteral("velmora-store-copy-to-%1").arg(n);
}

StoreCopy::~StoreCopy()
{
    endSnapshot();
    for (const QString &name : {m_fromConnection, m_toConnection}) {
        if (!QSqlDatabase::contains(name))
            continue;
        connection(name).close();
        QSqlDatabase::removeDatabase(name);
    }
}

StoreCopy::Outcome StoreCopy::fail(Outcome outcome, const QString &why)
{
    m_error = why;
    return outcome;
}

StoreCopy::Outcome StoreCopy::open(bool forCopy)
{
    // Refused before anything is opened (an opened faces.db would be created).
    for (const QString &text : {m_fromText, m_toText}) {
        if (looksLikeUrl(text) && !StoreUrl::parse(text).isPostgres()) {
            return fail(Outcome::Refused, StoreUrl::parse(text).errorString());
        }
    }
    const bool sameFile = !looksLikeUrl(m_fromText) && !looksLikeUrl(m_toText)
                          && QFileInfo(m_fromText).absoluteFilePath() == QFileInfo(m_toText).absoluteFilePath();
    const bool sameServer = looksLikeUrl(m_fromText) && looksLikeUrl(m_toText)
                            && StoreUrl::parse(m_fromText).displayText().section(QLatin1Char('?'), 0, 0)
                                   == StoreUrl::parse(m_toText).displayText().section(QLatin1Char('?'), 0, 0);
    if (sameFile || sameServer) {
        return fail(Outcome::Refused, QStringLiteral("The source and the target are the same store."));
    }
    QString why;
    if (!openStore(m_fromText, m_fromConnection, true, &why)) {
        return fail(Outcome::Failed,
                    QStringLiteral("Cannot open the source store %1: %2").arg(shownName(m_fromText), why));
    }
    // A check compares with what is there; only a copy may create the target.
    if (!openStore(m_toText, m_toConnection, !forCopy, &why)) {
        return fail(Outcome::Failed,
                    QStringLiteral("Cannot open the target store %1: %2").arg(shownName(m_toText), why));
    }
    return Outcome::Agrees;
}

bool StoreCopy::beginSnapshot()
{
    // One consistent view of the source for the copy and its check, even while a
    // station goes on writing to it.
    QSqlQuery query(connection(m_fromConnection));
    QString why;
    const QString begin = isPostgresStore(connection(m_fromConnection))
                              ? QStringLiteral("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY")
                              : QStringLiteral("BEGIN");
    if (!run(query, begin, &why)) {
        m_error = QStringLiteral("Cannot read the source store: %1").arg(why);
        return false;
    }
    m_snapshot = true;
    return true;
}

void StoreCopy::endSnapshot()
{
    if (!m_snapshot)
        return;
    m_snapshot = false;
    QSqlQuery(connection(m_fromConnection)).exec(QStringLiteral("ROLLBACK"));
}

bool StoreCopy::readCounts(const QString &name, StoreCounts *counts)
{
    qint64 *fields[] = {&counts->faces, &counts->embeddings, &counts->visits, &counts->detections};
    QSqlQuery query(connection(name));
    for (int i = 0; i < copiedTables().size(); ++i) {
        QString why;
        if (!run(query, QStringLiteral("SELECT COUNT(*) FROM %1").arg(QLatin1String(copiedTables().at(i).name)), &why)
            || !query.next()) {
            m_error =
                QStringLiteral("Cannot count the rows of %1: %2")
                    .arg(QLatin1String(copiedTables().at(i).name), why.isEmpty() ? query.lastError().text() : why);
            return false;
        }
        *fields[i] = query.value(0).toLongLong();
    }
    return true;
}

bool StoreCopy::copyTable(const char *table)
{
    const QSqlDatabase from = connection(m_fromConnection);
    const QSqlDatabase to = connection(m_toConnection);
    const QString name = QLatin1String(table);
    QStringList wanted;
    for (const CopiedTable &known : copiedTables()) {
        if (qstrcmp(known.name, table) == 0)
            wanted = known.columns;
    }
    // An older faces.db may lack the later columns; its rows have them empty.
    const QStringList sourceColumns = storeTableColumns(from, name);
    const QStringList targetColumns = storeTableColumns(to, name);
    QStringList columns;
    for (const QString &column : std::as_const(wanted)) {
        if (sourceColumns.contains(column) && targetColumns.contains(column))
            columns << column;
    }
    if (!columns.contains(QLatin1String("id"))) {
        m_error = QStringLiteral("The table %1 is missing from one of the stores.").arg(name);
        return false;
    }

    QSqlQuery read(from);
    read.setForwardOnly(true);
    QString why;
    if (!run(read, QStringLiteral("SELECT %1 FROM %2 ORDER BY id").arg(columns.join(QLatin1String(", ")), name),
             &why)) {
        m_error = QStringLiteral("Cannot read %1: %2").arg(name, why);
        return false;
    }
    QStringList marks;
    for (int i = 0; i < columns.size(); ++i)
        marks << QStringLiteral("?");
    QSqlQuery write(to);
    if (!write.prepare(QStringLiteral("INSERT INTO %1 (%2) VALUES (%3)")
                           .arg(name, columns.join(QLatin1String(", ")), marks.join(QLatin1String(", "))))) {
        m_error = QStringLiteral("Cannot write %1: %2").arg(name, write.lastError().text());
        return false;
    }
    while (read.next()) {
        for (int i = 0; i < columns.size(); ++i)
            write.bindValue(i, read.value(i));
        if (!write.exec()) {
            m_error = QStringLiteral("Cannot write row %1 of %2: %3")
                          .arg(read.value(0).toString(), name, write.lastError().text());
            // Before the statement goes: the server frees it only outside a failed transaction.
            QSqlQuery(to).exec(QStringLiteral("ROLLBACK"));
            m_rolledBack = true;
            return false;
        }
    }
    if (read.lastError().isValid()) {
        m_error = QStringLiteral("Cannot read %1: %2").arg(name, read.lastError().text());
        return false;
    }
    return true;
}

bool StoreCopy::moveIdentitiesPastCopiedIds()
{
    // faces.db keeps its AUTOINCREMENT counter past any id written; a server's identity
    // would hand out a copied id again.
    const QSqlDatabase to = connection(m_toConnection);
    if (!isPostgresStore(to))
        return true;
    QSqlQuery query(to);
    for (const CopiedTable &table : copiedTables()) {
        QSqlError error;
        if (!execBound(query,
                       QStringLiteral("SELECT setval(pg_get_serial_sequence(?, 'id'), "
                                      "COALESCE((SELECT MAX(id) FROM %1), 0) + 1, false)")
                           .arg(QLatin1String(table.name)),
                       {QLatin1String(table.name)}, &error)) {
            m_error = QStringLiteral("Cannot move the ids of %1 on: %2").arg(QLatin1String(table.name), error.text());
            return false;
        }
    }
    return true;
}

StoreCopy::Outcome StoreCopy::copy(bool replace)
{
    if (const Outcome opened = open(true); opened != Outcome::Agrees)
        return opened;
    StoreCounts present;
    if (!readCounts(m_toConnection, &present))
        return Outcome::Failed;
    if (!present.isEmpty() && !replace) {
        return fail(Outcome::Refused, QStringLiteral("The target store %1 is not empty (%2); give --replace to "
                                                     "overwrite it.")
                                          .arg(shownName(m_toText), present.text()));
    }
    if (!beginSnapshot())
        return Outcome::Failed;

    const QSqlDatabase to = connection(m_toConnection);
    QSqlQuery query(to);
    QString why;
    if (!run(query, QStringLiteral("BEGIN"), &why))
        return fail(Outcome::Failed, QStringLiteral("Cannot write the target store: %1").arg(why));
    m_rolledBack = false;
    auto abandon = [&] {
        if (!m_rolledBack)
            QSqlQuery(to).exec(QStringLiteral("ROLLBACK"));
        return Outcome::Failed;
    };
    if (replace) {
        for (const char *table : {"logs", "embeddings", "yolodets", "faces"}) {
            if (!run(query, QStringLiteral("DELETE FROM %1").arg(QLatin1String(table)), &why)) {
                m_error = QStringLiteral("Cannot empty %1 in the target store: %2").arg(QLatin1String(table), why);
                return abandon();
            }
        }
    }
    for (const CopiedTable &table : copiedTables()) {
        if (!copyTable(table.name))
            return abandon();
    }
    if (!moveIdentitiesPastCopiedIds())
        return abandon();
    query.finish();
    if (!run(query, QStringLiteral("COMMIT"), &why)) {
        m_error = QStringLiteral("Cannot write the target store: %1").arg(why);
        return abandon();
    }

    if (!readCounts(m_fromConnection, &m_counts))
        return Outcome::Failed;
    const Outcome outcome = compare();
    endSnapshot();
    if (outcome == Outcome::Failed)
        return outcome;
    m_summary =
        QStringLiteral("Copied %1; checked: %2")
            .arg(m_counts.text(), outcome == Outcome::Agrees ? QStringLiteral("counts and embeddings agree") : m_error);
    return outcome;
}

StoreCopy::Outcome StoreCopy::check()
{
    if (const Outcome opened = open(false); opened != Outcome::Agrees)
        return opened;
    if (!beginSnapshot() || !readCounts(m_fromConnection, &m_counts))
        return Outcome::Failed;
    const Outcome outcome = compare();
    endSnapshot();
    if (outcome == Outcome::Failed)
        return outcome;
    m_summary =
        QStringLiteral("Checked %1: %2")
            .arg(m_counts.text(), outcome == Outcome::Agrees ? QStringLiteral("counts and embeddings agree") : m_error);
    return outcome;
}

StoreCopy::Outcome StoreCopy::compare()
{
    StoreCounts copied;
    if (!readCounts(m_toConnection, &copied))
        return Outcome::Failed;
    if (!(copied == m_counts)) {
        return fail(
            Outcome::Disagrees,
            QStringLiteral("the counts differ: the source has %1, the target %2").arg(m_counts.text(), copied.text()));
    }
    QSqlQuery source(connection(m_fromConnection));
    QSqlQuery target(connection(m_toConnection));
    source.setForwardOnly(true);
    target.setForwardOnly(true);
    const QString sql = QStringLiteral("SELECT id, face_id, embedding FROM embeddings ORDER BY id");
    QString why;
    if (!run(source, sql, &why) || !run(target, sql, &why))
        return fail(Outcome::Failed, QStringLiteral("Cannot read the embeddings: %1").arg(why));
    while (source.next()) {
        const QString id = source.value(0).toString();
        if (!target.next())
            return fail(Outcome::Disagrees, QStringLiteral("embedding %1 is missing from the target").arg(id));
        if (target.value(0).toString() != id || target.value(1).toString() != source.value(1).toString()) {
            return fail(
                Outcome::Disagrees,
                QStringLiteral("embedding %1 of face %2 is not in the target").arg(id, source.value(1).toString()));
        }
        if (target.value(2).toByteArray() != source.value(2).toByteArray()
            || target.value(2).isNull() != source.value(2).isNull()) {
            return fail(Outcome::Disagrees,
                        QStringLiteral("embedding %1 of face %2 differs").arg(id, source.value(1).toString()));
        }
    }
    if (target.next()) {
        return fail(Outcome::Disagrees,
                    QStringLiteral("embedding %1 is only in the target").arg(target.value(0).toString()));
    }
    return Outcome::Agrees;
}

} // namespace velmora
