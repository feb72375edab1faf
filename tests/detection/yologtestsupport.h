#pragma once

#include <QDateTime>
#include <QSqlDatabase>
#include <QString>

namespace yologtest {

// Puts the process in a fixed zone twelve hours away from UTC, on the side that makes
// today's local date differ from today's UTC date. Call before any time is read.
void pinZoneAwayFromUtcDate();

// Inserts a yolodets row stamped at `moment` (stored as SQLite's UTC text) and
// returns its id; an invalid moment leaves the column to its CURRENT_TIMESTAMP default.
int insertDetection(const QSqlDatabase &db, const QString &names, const QDateTime &moment, const QString &imagePath);

// Writes a PNG of the given size and returns its path.
QString writeImage(const QString &path, int width, int height);

int rowCount(const QSqlDatabase &db);

} // namespace yologtest
