/*
 * Presents the rows of a detection query to a view while keeping the stored values within reach.
 * Cell text is rewritten for the display role, column by column; the edit role still gives what
 * the database holds. Columns are known by position, so a query must select its fields in the
 * order of the column constants.
 */
#include "detection/yologmodel.h"

#include <QFileInfo>
#include <QTimeZone>

#include "core/cameranames.h"

namespace {
const QString kStoredFormat = QStringLiteral("yyyy-MM-dd HH:mm:ss");
}

YoloLogModel::YoloLogModel(QObject *parent)
    : QSqlQueryModel(parent)
{}

QVariant YoloLogModel::data(const QModelIndex &item, int role) const
{
    if (role == Qt::ToolTipRole && (item.column() == kImageColumn || item.column() == kClipColumn))
        return QSqlQueryModel::data(item, Qt::EditRole);
    const QVariant value = QSqlQueryModel::data(item, role);
    // Comes before the null test below: a NULL camera must still get a shown name, while NULL in
    // another column stays NULL.
    if (role == Qt::DisplayRole && item.column() == kCameraColumn)
        return velmora::cameranames::shown(value.toString());
    if (role != Qt::DisplayRole || value.isNull())
        return value;
    if (item.column() == kTimeColumn)
        return storedTimeToLocal(value.toString());
    // Every clip lies in the one detection video folder: the name tells them apart.
    if (item.column() == kClipColumn)
        return QFileInfo(value.toString()).fileName();
    return value;
}

QVariant YoloLogModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation == Qt::Horizontal && (role == Qt::DisplayRole || role == Qt::EditRole)) {
        switch (section) {
        case kObjectColumn:
            return QStringLiteral("Object");
        case kTimeColumn:
            return QStringLiteral("Time");
        case kImageColumn:
            return QStringLiteral("Image");
        case kClipColumn:
            return QStringLiteral("Clip");
        case kCameraColumn:
            return QStringLiteral("Camera");
        default:
            break;
        }
    }
    return QSqlQueryModel::headerData(section, orientation, role);
}

QString YoloLogModel::clipPath(int row) const
{
    // The clip is the fifth field, so a model with no query yet, or with four fields, has no path
    // to give.
    if (columnCount() <= kClipColumn)
        return QString();
    return QSqlQueryModel::data(index(row, kClipColumn), Qt::EditRole).toString();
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
    // Parsing yields local time; this relabels the same digits as UTC without shifting them, so at
    // UTC+2 a stored 12:00:00 shows as 14:00:00.
    utc.setTimeZone(QTimeZone::utc());
    return utc.toLocalTime().toString(kStoredFormat);
}
