#pragma once

#include <QByteArray>
#include <QSqlDatabase>
#include <QString>
#include <QVariant>
#include <QVector>

#include <opencv2/core.hpp>

namespace velmora::test {

// A faces.db at `path` with the program's own schema (the analysis database's opener),
// open as `connection`. A connection of that name left from before is closed first; with
// `fresh`, a file left at `path` goes too. False, with the driver's words in `error`,
// when it cannot be opened.
bool openTestStore(const QString &path, const QString &connection = QLatin1String(QSqlDatabase::defaultConnection),
                   bool fresh = false, QString *error = nullptr);
// Closes the connection and lets go of it.
void closeTestStore(const QString &connection);
// Deletes every row of the four tables.
bool emptyTestStore(const QSqlDatabase &db = QSqlDatabase::database());

// A second connection to the same file that holds the write lock (BEGIN IMMEDIATE), as
// another process would, until released.
class StoreLocker
{
public:
    explicit StoreLocker(const QString &path);
    ~StoreLocker() { release(); }
    StoreLocker(const StoreLocker &) = delete;
    StoreLocker &operator=(const StoreLocker &) = delete;
    bool locked() const { return m_locked; }
    void release();

private:
    bool m_locked = false;
};

// A face row; a null `firstSeen` leaves the column's default (now). Its id, or -1.
int insertFace(const QSqlDatabase &db, const QVariant &name, const QString &image = QString(),
               const QVariant &firstSeen = QVariant());
// A feature vector for `faceId`, as raw bytes or as the program stores a cv::Mat.
bool insertEmbedding(const QSqlDatabase &db, int faceId, const QByteArray &blob);
bool insertEmbedding(const QSqlDatabase &db, int faceId, const cv::Mat &feature);
// A visit with its seven expression counts (missing ones 0); a null `exit` leaves it open.
// Its id, or -1.
int insertVisit(const QSqlDatabase &db, int faceId, const QString &entrance, const QVariant &exit,
                const QVector<int> &counts = {});
// A detection row; a null `moment` leaves the column's default (now). Its id, or -1.
int insertDetection(const QSqlDatabase &db, const QString &names, const QVariant &moment, const QString &image);

} // namespace velmora::test
