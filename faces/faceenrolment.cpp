#include "faces/faceenrolment.h"

#include <QFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <opencv2/imgcodecs.hpp>

#include "faces/analysisdatabase.h"
#include "video/outputnames.h"

namespace velmora::enrolment {

QString faceImageFileName(const QDateTime &when)
{
    return QStringLiteral("face_%1.jpg").arg(when.toString(QStringLiteral("yyyyMMdd_HHmmss_zzz")));
}

Outcome storeNewFace(const cv::Mat &feature, const cv::Mat &faceImage, const QString &imageFolder,
                     const QDateTime &when)
{
    Outcome outcome;
    QSqlDatabase db = QSqlDatabase::database(QLatin1String(QSqlDatabase::defaultConnection), false);
    if (!db.isOpen()) {
        outcome.error = QStringLiteral("database not open");
        return outcome;
    }
    if (!db.transaction()) {
        outcome.error = db.lastError().text();
        return outcome;
    }

    // Two faces resolved within one millisecond would share a name; each keeps its own picture.
    const QString path = OutputNames::uniquePath(imageFolder + QLatin1Char('/') + faceImageFileName(when));
    QSqlQuery query(db);
    query.prepare(QStringLiteral(
        "INSERT INTO faces (name, first_seen, representative_image) VALUES (?, datetime('now'), ?)"));
    query.addBindValue(QStringLiteral("Unnamed"));
    query.addBindValue(path);
    const QVariant insertedId = query.exec() ? query.lastInsertId() : QVariant();
    if (!insertedId.isValid()) {
        outcome.error = query.lastError().text();
        db.rollback();
        return outcome;
    }
    const int faceId = insertedId.toInt();

    // A failed image write keeps the rows: the face log shows the picture as missing.
    bool imageWritten = false;
    try {
        imageWritten = !faceImage.empty() && cv::imwrite(path.toStdString(), faceImage);
    } catch (const cv::Exception &) {
        imageWritten = false;
    }

    query.prepare(QStringLiteral("INSERT INTO embeddings (face_id, embedding) VALUES (?, ?)"));
    query.addBindValue(faceId);
    query.addBindValue(embeddingToBlob(feature));
    if (!query.exec()) {
        outcome.error = query.lastError().text();
        db.rollback();
        if (imageWritten)
            QFile::remove(path);
        return outcome;
    }
    if (!db.commit()) {
        outcome.error = db.lastError().text();
        db.rollback();
        if (imageWritten)
            QFile::remove(path);
        return outcome;
    }
    outcome.faceId = faceId;
    outcome.imagePath = path;
    return outcome;
}

} // namespace velmora::enrolment
