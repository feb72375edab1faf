#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantList>

#include <opencv2/core.hpp>

#include "faces/facegallery.h"

class QSqlDatabase;
class QSqlError;
class QSqlQuery;

namespace velmora {

class StoreUrl;

// Prepares `sql` on `query`, binds `values` in order and runs it. On failure `error` gets
// the first error: a failed prepare keeps its own, exec would only add "Parameter count
// mismatch".
bool execBound(QSqlQuery &query, const QString &sql, const QVariantList &values, QSqlError *error);
// Ends the open transaction of `db` without keeping anything, once `query` has let go of
// its statement; false, so a failing step can `return rollBack(query, db);`.
bool rollBack(QSqlQuery &query, const QSqlDatabase &db);

// Opens (creating when needed) the analysis database `faces.db` at `path` under the
// connection `connectionName`, switches foreign keys on and creates the four tables.
// On failure returns false and puts the connection's error text into `error`. A file
// that can only be read (nor its journal files created) is opened read-only, with
// `readOnly` set: the stored faces stay usable. A new file is private to the user (0600),
// and SQLite gives its journal files the same mode.
bool openAnalysisDatabase(const QString &path, const QString &connectionName, QString *error = nullptr,
                          bool *readOnly = nullptr);

// Runs the schema statements on an already open connection.
void createAnalysisTables(const QString &connectionName);

// Whether `db` talks to a PostgreSQL server (the QPSQL driver) rather than faces.db.
bool isPostgresStore(const QSqlDatabase &db);
// The columns of `table` in their order, on either store; empty when there is no such
// table, and `ok` false when the store could not be asked.
QStringList storeTableColumns(const QSqlDatabase &db, const QString &table, bool *ok = nullptr);

// One step of a server store's schema: the statements that take it from the version
// before to `version`. Later versions only add (columns, tables, indexes), in order.
struct PostgresSchemaStep
{
    int version = 0;
    QStringList statements;
};
// The program's steps; version 1 is the tables, columns and indexes faces.db has, mapped:
// ids are identity columns (two stations enrolling at once never get the same id, and an
// explicit id still goes in), BLOB is BYTEA, times stay the same texts, and text compares
// byte by byte as in SQLite.
const QList<PostgresSchemaStep> &postgresSchemaSteps();
// The version the program's steps end at.
int postgresSchemaVersion();
// The version recorded in the store's `velmora_schema` table; 0 when the table is missing,
// -1 (with the driver's words) when it cannot be read.
int storedSchemaVersion(const QSqlDatabase &db, QString *error = nullptr);
// Brings the store on `db` up to the last of `steps`: in one transaction, under a lock of
// the store's own (pg_advisory_xact_lock), so that stations connecting at the same moment
// for the first time create everything once. A store of a later version is left as it is.
bool upgradePostgresSchema(const QSqlDatabase &db, const QList<PostgresSchemaStep> &steps, QString *error = nullptr);
// Opens a connection `connectionName` to the server `url` names (its password comes from
// libpq's password file) and, on first connect, creates the store's tables. On failure
// returns false with the refusal or the driver's words in `error`, never a password.
bool openPostgresStore(const StoreUrl &url, const QString &connectionName, QString *error = nullptr);

// Adds `yolodets.clip_path` (the detection clip a row's trigger went into) when missing.
void addDetectionClipColumn(const QString &connectionName);
// The visit moments in UTC, seconds since the epoch, beside the local time texts:
// `entrance_utc`, `exit_utc` and `last_seen_utc` (the last sighting, written while the
// visit is open). Rows written before they existed have them NULL.
bool hasVisitMomentColumns(const QSqlDatabase &db);
// Adds whichever of them `logs` lacks (and their index); nothing when all are there.
bool addVisitMomentColumns(const QSqlDatabase &db, QSqlError *error = nullptr);

// The camera a visit (`logs`) or a detection row (`yolodets`) came from, as `camera`
// TEXT: empty for the main window's camera, NULL in rows written before it existed.
bool hasCameraColumn(const QSqlDatabase &db, const QString &table);
// Adds the column (and its index) to `table` when it lacks it.
bool addCameraColumn(const QSqlDatabase &db, const QString &table, QSqlError *error = nullptr);
// The same for both tables.
bool addCameraColumns(const QSqlDatabase &db, QSqlError *error = nullptr);
// Every non-empty camera name in `table`, in the column's order; empty when the table
// has no such column or cannot be read.
QStringList storedCameraNames(const QSqlDatabase &db, const QString &table);

// A feature vector's floats as raw native-order bytes, no header.
QByteArray embeddingToBlob(const cv::Mat &feature);

// 1 x (size / 4) CV_32F matrix holding a copy of the blob's bytes; trailing bytes
// that do not make a whole float are ignored.
cv::Mat blobToEmbedding(const QByteArray &blob);

// Every stored feature vector by its face; empty when the table cannot be read.
FaceGallery readGallery(const QSqlDatabase &db);
// Every face's name by its id; false (with the driver's words) when the query fails.
bool readFaceNames(const QSqlDatabase &db, QHash<int, QString> *names, QString *error = nullptr);

} // namespace velmora
