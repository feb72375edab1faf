#include "faces/visitsummary.h"

#include <QHash>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTimeZone>
#include <QVariant>

#include "core/cameranames.h"

namespace velmora {

namespace {

const QString kTimeFormat = QStringLiteral("yyyy-MM-dd HH:mm:ss");

// Seconds since the epoch of a stored local time text. 'utc' reads the text as local
// time, so a visit across a daylight-saving change gets its real length.
QString epochSeconds(const QString &expression)
{
    return QStringLiteral("CAST(strftime('%s', %1, 'utc') AS INTEGER)").arg(expression);
}

// The moments of local time texts. Asking the system for a local offset costs tens of
// microseconds; zones change their offset on the hour, so one answer per hour serves
// every text of that hour (an hour the autumn change repeats reads as its first).
class LocalMoments
{
public:
    qint64 of(const QString &text)
    {
        // Read as UTC first: a local date-time would ask the system for every text.
        const QDate date = QDate::fromString(text.left(10), QStringLiteral("yyyy-MM-dd"));
        const QTime time = QTime::fromString(text.mid(11), QStringLiteral("HH:mm:ss"));
        if (!date.isValid() || !time.isValid() || text.size() != 19)
            return 0;
        const QString hour = text.left(13);
        auto offset = offsetsByHour.constFind(hour);
        if (offset == offsetsByHour.constEnd()) {
            const QDateTime local(date, QTime(time.hour(), 0));
            offset = offsetsByHour.insert(hour, local.isValid() ? local.offsetFromUtc() : 0);
        }
        return QDateTime(date, time, QTimeZone::utc()).toSecsSinceEpoch() - *offset;
    }

private:
    QHash<QString, int> offsetsByHour;
};

} // namespace

VisitFilter VisitFilter::between(const QDateTime &from, const std::optional<QDateTime> &to, const QString &namePattern)
{
    VisitFilter filter;
    filter.from = from.toString(kTimeFormat);
    filter.fromUtc = from.toSecsSinceEpoch();
    if (to) {
        filter.to = to->toString(kTimeFormat);
        filter.toUtc = to->toSecsSinceEpoch();
    }
    filter.namePattern = namePattern;
    return filter;
}

QString VisitFilter::entranceMoment(bool utcColumns)
{
    const QString fromText = epochSeconds(QStringLiteral("logs.entrance_time"));
    return utcColumns ? QStringLiteral("COALESCE(logs.entrance_utc, %1)").arg(fromText) : fromText;
}

QString VisitFilter::whereClause() const
{
    QString clause = QStringLiteral(" WHERE ");
    if (!namePattern.isEmpty())
        clause += QStringLiteral("faces.name LIKE ? AND ");
    if (camera && cameraColumn)
        clause += cameranames::shownSql(QStringLiteral("logs.camera")) + QStringLiteral(" = ? AND ");
    else if (camera && *camera != cameranames::mainName())
        clause += QStringLiteral("0 AND ");
    const QString byText = to ? QStringLiteral("logs.entrance_time BETWEEN ? AND ?")
                              : QStringLiteral("logs.entrance_time >= ?");
    if (!utcColumns)
        return clause + byText;
    // Two plain conditions rather than one computed value, so that both indexes serve.
    const QString byMoment = to ? QStringLiteral("logs.entrance_utc BETWEEN ? AND ?")
                                : QStringLiteral("logs.entrance_utc >= ?");
    return clause + QStringLiteral("(%1 OR (logs.entrance_utc IS NULL AND %2))").arg(byMoment, byText);
}

QVariantList VisitFilter::boundValues() const
{
    QVariantList values;
    if (!namePattern.isEmpty())
        values << namePattern;
    if (camera && cameraColumn)
        values << *camera;
    if (utcColumns) {
        const auto moment = [](const std::optional<qint64> &given, const QString &text) -> QVariant {
            if (given)
                return *given;
            const QDateTime local = QDateTime::fromString(text, kTimeFormat);
            return local.isValid() ? QVariant(local.toSecsSinceEpoch()) : QVariant();
        };
        values << moment(fromUtc, from);
        if (to)
            values << moment(toUtc, *to);
    }
    values << from;
    if (to)
        values << *to;
    return values;
}

QString VisitFilter::orderClause() const
{
    if (!utcColumns)
        return QStringLiteral(" ORDER BY logs.entrance_time DESC");
    // Rows without a moment predate the column, so they come after every row with one;
    // plain columns, not a computed value per row, keep a million-row log quick to sort.
    // The "+" keeps SQLite from walking the whole index for the order instead of
    // searching it for the range.
    return QStringLiteral(" ORDER BY +logs.entrance_utc DESC, +logs.entrance_time DESC, +logs.id DESC");
}

int NameSummary::topExpression() const
{
    int top = -1;
    for (int i = 0; i < int(expressionCounts.size()); ++i) {
        // Strictly greater: on a tie the label met first in the classifier's order stays.
        if (expressionCounts[i] > 0 && (top < 0 || expressionCounts[i] > expressionCounts[top]))
            top = i;
    }
    return top;
}

qint64 NameSummary::classifiedFrames() const
{
    qint64 total = 0;
    for (qint64 count : expressionCounts)
        total += count;
    return total;
}

QString VisitSummary::statement(const VisitFilter &filter)
{
    // A visit's time is its exit less its entrance; an open one runs up to the bound
    // "now". A clock set back can put an exit before its entrance: such a visit adds
    // nothing rather than taking time away. A time that does not parse adds nothing.
    const QString entrance = VisitFilter::entranceMoment(filter.utcColumns);
    const QString exitFromText = epochSeconds(QStringLiteral("logs.exit_time"));
    const QString exit = filter.utcColumns
                             ? QStringLiteral("CASE WHEN logs.exit_utc IS NOT NULL THEN logs.exit_utc"
                                              " WHEN logs.exit_time IS NULL THEN ? ELSE %1 END")
                                   .arg(exitFromText)
                             : QStringLiteral("CASE WHEN logs.exit_time IS NULL THEN ? ELSE %1 END").arg(exitFromText);
    const QString seconds = QStringLiteral("MAX(0, %1 - %2)").arg(exit, entrance);
    // First and last visit from the plain columns, converted once per name rather than
    // once per row: rows without a moment came before every row with one. Their moments
    // are worked out afterwards (LocalMoments), not by SQLite's slow 'utc' modifier.
    const QString oldFirst = QStringLiteral("MIN(CASE WHEN logs.entrance_utc IS NULL THEN logs.entrance_time END)");
    const QString oldLast = QStringLiteral("MAX(CASE WHEN logs.entrance_utc IS NULL THEN logs.entrance_time END)");
    const QString firstLast =
        filter.utcColumns ? QStringLiteral("COALESCE(%1, datetime(MIN(logs.entrance_utc), 'unixepoch', 'localtime')),"
                                           " CASE WHEN %1 IS NULL THEN MIN(logs.entrance_utc) END,"
                                           " COALESCE(datetime(MAX(logs.entrance_utc), 'unixepoch', 'localtime'), %2),"
                                           " MAX(logs.entrance_utc)")
                                .arg(oldFirst, oldLast)
                          : QStringLiteral("MIN(logs.entrance_time), NULL, MAX(logs.entrance_time), NULL");
    return QStringLiteral("SELECT faces.name, COUNT(*), COALESCE(SUM(logs.exit_time IS NULL), 0),"
                          " COALESCE(SUM(%1), 0), %2,"
                          " COALESCE(SUM(logs.angry_count), 0), COALESCE(SUM(logs.disgust_count), 0),"
                          " COALESCE(SUM(logs.fearful_count), 0), COALESCE(SUM(logs.happy_count), 0),"
                          " COALESCE(SUM(logs.neutral_count), 0), COALESCE(SUM(logs.sad_count), 0),"
                          " COALESCE(SUM(logs.surprised_count), 0)"
                          " FROM logs LEFT OUTER JOIN faces ON logs.face_id = faces.id")
               .arg(seconds, firstLast)
           + filter.whereClause() + QStringLiteral(" GROUP BY faces.name ORDER BY faces.name");
}

bool VisitSummary::load(const VisitFilter &filter, const QDateTime &now)
{
    summaries.clear();
    error.clear();

    QSqlQuery query(QSqlDatabase::database());
    query.setForwardOnly(true);
    if (!query.prepare(statement(filter))) {
        error = query.lastError().text();
        return false;
    }
    query.addBindValue(now.toSecsSinceEpoch());
    for (const QVariant &value : filter.boundValues())
        query.addBindValue(value);
    if (!query.exec()) {
        error = query.lastError().text();
        return false;
    }
    LocalMoments moments;
    while (query.next()) {
        NameSummary row;
        row.name = query.value(0).toString();
        row.visits = query.value(1).toInt();
        row.openVisits = query.value(2).toInt();
        row.totalSeconds = query.value(3).toLongLong();
        row.firstVisit = query.value(4).toString();
        row.firstVisitUtc = query.value(5).isNull() ? moments.of(row.firstVisit) : query.value(5).toLongLong();
        row.lastVisit = query.value(6).toString();
        row.lastVisitUtc = query.value(7).isNull() ? moments.of(row.lastVisit) : query.value(7).toLongLong();
        for (int i = 0; i < int(row.expressionCounts.size()); ++i)
            row.expressionCounts[i] = query.value(8 + i).toLongLong();
        summaries.append(row);
    }
    return true;
}

} // namespace velmora
