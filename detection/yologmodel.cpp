/*
 * Translates detection times between stored UTC text and local time, on display through data() and
 * back through toStoredTime().
 */
#include "detection/yologmodel.h"

#include <QTimeZone>

namespace {
const QString kStoredFormat = QStringLiteral("yyyy-MM-dd HH:mm:ss");
}

YoloLogModel::YoloLogModel(QObject *parent)
    : QSqlQueryModel(parent)
{
}

QVariant YoloLogModel::data(const QModelIndex &item, int role) const
{
    const QVariant value = QSqlQueryModel::data(item, role);
    // Other roles, such as Qt::EditRole, still return the raw UTC text.
    if (item.column() != kTimeColumn || role != Qt::DisplayRole || value.isNull())
        return value;
    return storedTimeToLocal(value.toString());
}

QString YoloLogModel::toStoredTime(const QDateTime &moment)
{
    return moment.toUTC().toString(kStoredFormat);
}

QString YoloLogModel::storedTimeToLocal(const QString &stored)
{
    QDateTime utc = QDateTime::fromString(stored, kStoredFormat);
    if (!utc.isValid())
        return stored;
    // The parsed value counts as local time; this relabels it without shifting the clock, so at
    // UTC+2 a stored 12:00:00 shows as 14:00:00.
    utc.setTimeZone(QTimeZone::utc());
    return utc.toLocalTime().toString(kStoredFormat);
}
