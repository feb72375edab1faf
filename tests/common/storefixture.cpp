/*
 * Opens, fills, empties and locks the program's analysis database for tests. A test opens a store
 * under a connection name and passes its QSqlDatabase to the insert helpers; the id insertFace
 * returns is what the embedding and visit helpers take as face_id. Values are bound by position,
 * so the order of the bind calls must follow the column list. StoreLocker works beside this on a
 * connection of its own.
 */
#include "storefixture.h"

#include <QDebug>
#include <QFile>
#include <QSqlError>
#include <QSqlQuery>

#include "faces/analysisdatabase.h"

namespace velmora::test {

bool openTestStore(const QString &path, const QString &connection, bool fresh, QString *error)
{
    // Closed before the file is removed, so this connection does not keep a deleted database open.
    if (QSqlDatabase::contains(connection))
        closeTestStore(connection);
    if (fresh)
        QFile::remove(path);
    QString why;
    const bool ok = velmora::openAnalysisDatabase(path, connection, &why);
    if (!ok)
        qWarning() << "cannot open" << path << why;
    if (error)
        *error = why;
    return ok;
}

void closeTestStore(const QString &connection)
{
    // The false stops database() from opening a closed connection just to close it again. The
    // handle is a temporary that is gone before removeDatabase() runs; a QSqlDatabase or query the
    // caller still holds on this name would stop working.
    QSqlDatabase::database(connection, false).close();
    QSqlDatabase::removeDatabase(connection);
}

bool emptyTestStore(const QSqlDatabase &db)
{
    QSqlQuery query(db);
    // Tables with a face_id go before faces, so the order also suits enforced foreign keys.
    // Without a transaction of the caller's, a failure midway leaves the earlier tables empty.
    for (const char *table : {"logs", "embeddings", "faces", "yolodets"}) {
        if (!query.exec(QStringLiteral("DELETE FROM %1").arg(QLatin1String(table))))
            return false;
    }
    return true;
}

StoreLocker::StoreLocker(const QString &path)
{
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("locker"));
    db.setDatabaseName(path);
    db.open();
    // IMMEDIATE takes the write lock now, where a plain BEGIN would wait for the first write. If
    // the open or the lock fails, locked() stays false. The transaction belongs to the connection,
    // so it outlives this temporary query.
    m_locked = QSqlQuery(db).exec(QStringLiteral("BEGIN IMMEDIATE"));
}

void StoreLocker::release()
{
    // Lets the destructor run after an explicit release().
    if (!QSqlDatabase::contains(QStringLiteral("locker")))
        return;
    {
        // The inner scope ends the handle's life before removeDatabase(), which expects no live
        // copy of the connection.
        QSqlDatabase db = QSqlDatabase::database(QStringLiteral("locker"), false);
        QSqlQuery(db).exec(QStringLiteral("ROLLBACK"));
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("locker"));
    m_locked = false;
}

int insertFace(const QSqlDatabase &db, const QVariant &name, const QString &image, const QVariant &firstSeen)
{
    QSqlQuery query(db);
    // The column is left out of the statement because a bound NULL would be stored as NULL instead
    // of giving way to the default.
    if (firstSeen.isNull()) {
        query.prepare(QStringLiteral("INSERT INTO faces (name, representative_image) VALUES (?, ?)"));
        query.addBindValue(name);
    } else {
        query.prepare(QStringLiteral("INSERT INTO faces (name, first_seen, representative_image) VALUES (?, ?, ?)"));
        query.addBindValue(name);
        query.addBindValue(firstSeen);
    }
    query.addBindValue(image);
    if (!query.exec()) {
        qWarning() << "insert face failed" << query.lastError().text();
        return -1;
    }
    return query.lastInsertId().toInt();
}

bool insertEmbedding(const QSqlDatabase &db, int faceId, const QByteArray &blob)
{
    QSqlQuery query(db);
    query.prepare(QStringLiteral("INSERT INTO embeddings (face_id, embedding) VALUES (?, ?)"));
    query.addBindValue(faceId);
    query.addBindValue(blob);
    return query.exec();
}

bool insertEmbedding(const QSqlDatabase &db, int faceId, const cv::Mat &feature)
{
    return insertEmbedding(db, faceId, velmora::embeddingToBlob(feature));
}

int insertVisit(const QSqlDatabase &db, int faceId, const QString &entrance, const QVariant &exit,
                const QVector<int> &counts)
{
    QSqlQuery query(db);
    query.prepare(QStringLiteral(
        "INSERT INTO logs (face_id, entrance_time, exit_time, angry_count, disgust_count, fearful_count,"
        " happy_count, neutral_count, sad_count, surprised_count) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
    query.addBindValue(faceId);
    query.addBindValue(entrance);
    query.addBindValue(exit);
    // Seven values are bound whatever the list's length: {3, 1} stores angry 3, disgust 1 and five
    // zeros, and entries past the seventh are ignored.
    for (int i = 0; i < 7; ++i)
        query.addBindValue(i < counts.size() ? counts.at(i) : 0);
    if (!query.exec()) {
        qWarning() << "insert visit failed" << query.lastError().text();
        return -1;
    }
    return query.lastInsertId().toInt();
}

int insertDetection(const QSqlDatabase &db, const QString &names, const QVariant &moment, const QString &image)
{
    QSqlQuery query(db);
    if (moment.isNull()) {
        query.prepare(QStringLiteral("INSERT INTO yolodets (object_names, captured_image) VALUES (?, ?)"));
        query.addBindValue(names);
    } else {
        query.prepare(
            QStringLiteral("INSERT INTO yolodets (object_names, detection_time, captured_image) VALUES (?, ?, ?)"));
        query.addBindValue(names);
        query.addBindValue(moment);
    }
    query.addBindValue(image);
    if (!query.exec())
        return -1;
    return query.lastInsertId().toInt();
}

} // namespace velmora::test
