/*
 * Shared helpers for the detection log tests: they shift the local time zone, seed detection rows,
 * draw sample images and count what the table holds.
 */
#include "yologtestsupport.h"
#include "storefixture.h"

#include <QColor>
#include <QImage>
#include <QPainter>
#include <QSqlQuery>
#include <QVariant>

#include <ctime>

namespace yologtest {

void pinZoneAwayFromUtcDate()
{
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    // POSIX zone texts: "VLW+12" is twelve hours west of UTC, "VLE-12" twelve east.
    qputenv("TZ", utc.tm_hour < 12 ? "VLW+12" : "VLE-12");
    // Makes the C library take up the changed TZ value.
    tzset();
}

int insertDetection(const QSqlDatabase &db, const QString &names, const QDateTime &moment, const QString &imagePath)
{
    return velmora::test::insertDetection(
        db, names, moment.isValid() ? QVariant(moment.toUTC().toString("yyyy-MM-dd HH:mm:ss")) : QVariant(), imagePath);
}

QString writeImage(const QString &path, int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(QColor(40, 90, 160));
    QPainter painter(&image);
    painter.setPen(QPen(Qt::yellow, 6));
    painter.drawRect(width / 4, height / 4, width / 2, height / 2);
    painter.drawLine(0, 0, width, height);
    painter.end();
    image.save(path);
    return path;
}

int rowCount(const QSqlDatabase &db)
{
    QSqlQuery query(db);
    // A failed query gives -1, which cannot be mistaken for an empty table.
    if (!query.exec("SELECT COUNT(*) FROM yolodets") || !query.next())
        return -1;
    return query.value(0).toInt();
}

} // namespace yologtest
