#include "faces/visitsummary.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

namespace velmora {

namespace {

const QString kTimeFormat = QStringLiteral("yyyy-MM-dd HH:mm:ss");

// Seconds since the epoch of a stored local time text. 'utc' reads the text as local
// time, so a visit across a daylight-saving change gets its real length.
QString epochSeconds(const QString &expression)
{
    return QStringLiteral("CAST(strftime('%s', %1, 'utc') AS INTEGER)").arg(expression);
}

} // namespace

QString VisitFilter::whereClause() const
{
    QString clause = QStringLiteral(" WHERE ");
    if (!namePattern.isEmpty())
        clause += QStringLiteral("faces.name LIKE ? AND ");
    clause += to ? QStringLiteral("logs.entrance_time BETWEEN ? AND ?") : QStringLiteral("logs.entrance_time >= ?");
    return clause;
}

QVariantList VisitFilter::boundValues() const
{
    QVariantList values;
    if (!namePattern.isEmpty())
        values << namePattern;
    values << from;
    if (to)
        values << *to;
    return values;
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
    const QString seconds = QStringLiteral("MAX(0, %1 - %2)")
                                .arg(epochSeconds(QStringLiteral("COALESCE(logs.exit_time, ?)")),
                                     epochSeconds(QStringLiteral("logs.entrance_time")));
    return QStringLiteral("SELECT faces.name, COUNT(*), COALESCE(SUM(logs.exit_time IS NULL), 0),"
                          " COALESCE(SUM(%1), 0), MIN(logs.entrance_time), MAX(logs.entrance_time),"
                          " COALESCE(SUM(logs.angry_count), 0), COALESCE(SUM(logs.disgust_count), 0),"
                          " COALESCE(SUM(logs.fearful_count), 0), COALESCE(SUM(logs.happy_count), 0),"
                          " COALESCE(SUM(logs.neutral_count), 0), COALESCE(SUM(logs.sad_count), 0),"
                          " COALESCE(SUM(logs.surprised_count), 0)"
                          " FROM logs LEFT OUTER JOIN faces ON logs.face_id = faces.id")
               .arg(seconds)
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
    query.addBindValue(now.toString(kTimeFormat));
    for (const QVariant &value : filter.boundValues())
        query.addBindValue(value);
    if (!query.exec()) {
        error = query.lastError().text();
        return false;
    }
    while (query.next()) {
        NameSummary row;
        row.name = query.value(0).toString();
        row.visits = query.value(1).toInt();
        row.openVisits = query.value(2).toInt();
        row.totalSeconds = query.value(3).toLongLong();
        row.firstVisit = query.value(4).toString();
        row.lastVisit = query.value(5).toString();
        for (int i = 0; i < int(row.expressionCounts.size()); ++i)
            row.expressionCounts[i] = query.value(6 + i).toLongLong();
        summaries.append(row);
    }
    return true;
}

} // namespace velmora
