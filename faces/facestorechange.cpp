/*
 * Applies one change record to the face gallery and the name table, and builds such records.
 * applyFaceStoreChange() branches on the "type" text and reads the keys that the builders write,
 * so both sides have to agree on every key. An add or a remove changes both tables, a rename only
 * the names and a merge only the gallery.
 */
#include "faces/facestorechange.h"

#include <QDebug>
#include <QVariantList>

#include "core/logging.h"
#include "faces/analysisdatabase.h"

namespace velmora {

namespace {
// Accepts a byte array or a list of numbers: the list (0.5, 0.25) becomes a 1 x 2 float matrix.
// Other types, including the invalid value of an absent key, return false and leave the output
// alone.
bool embeddingFromValue(const QVariant &value, cv::Mat *vector)
{
    if (value.typeId() == QMetaType::QByteArray) {
        *vector = blobToEmbedding(value.toByteArray());
        return true;
    }
    if (value.typeId() == QMetaType::QVariantList) {
        const QVariantList list = value.toList();
        cv::Mat result(1, static_cast<int>(list.size()), CV_32F);
        // An entry that does not convert to a number is stored as 0.
        for (int i = 0; i < list.size(); ++i)
            result.at<float>(0, i) = list.at(i).toFloat();
        *vector = result;
        return true;
    }
    return false;
}
} // namespace

ChangeOutcome applyFaceStoreChange(const QVariantMap &record, FaceGallery &gallery, QHash<int, QString> &names)
{
    const QString type = record.value(QStringLiteral("type")).toString();
    // A missing id reads as 0, so producers have to set it. The merge branch does not use it.
    const int faceId = record.value(QStringLiteral("face_id")).toInt();

    if (type == QLatin1String("add")) {
        cv::Mat vector;
        // Decoding comes before any change, so an unusable record leaves both tables as they were.
        if (!embeddingFromValue(record.value(QStringLiteral("embedding")), &vector)) {
            qCWarning(lcFaces) << "Unknown embedding format for face_id" << faceId;
            return ChangeOutcome::StopQueue;
        }
        // Replacing instead of appending means that applying the same add twice does not double
        // the face's vectors.
        gallery.replace(faceId, vector);
        // A face put back after a deletion brings all its vectors.
        const QVariantList more = record.value(QStringLiteral("more_embeddings")).toList();
        // A further vector in an unknown format is skipped, unlike the first one, which stops the
        // queue.
        for (const QVariant &value : more) {
            cv::Mat next;
            if (embeddingFromValue(value, &next))
                gallery.append(faceId, next);
        }
        // Overwrites an existing name too, so a record that restores a name has to be queued after
        // the add.
        names[faceId] = QStringLiteral("Unnamed");
        qCDebug(lcFaces) << "Added face" << faceId << "in embeddings";
        return ChangeOutcome::Applied;
    }
    if (type == QLatin1String("change_name")) {
        const QString newName = record.value(QStringLiteral("new_name")).toString();
        // The gallery is not consulted: the name is stored even for an id without an entry there.
        names[faceId] = newName;
        qCDebug(lcFaces) << "Changed face" << faceId << "name to" << newName;
        return ChangeOutcome::Applied;
    }
    if (type == QLatin1String("remove")) {
        gallery.remove(faceId);
        names.remove(faceId);
        qCDebug(lcFaces) << "Removed face" << faceId << "from embeddings";
        return ChangeOutcome::Applied;
    }
    if (type == QLatin1String("merge")) {
        const int fromId = record.value(QStringLiteral("from_id")).toInt();
        const int toId = record.value(QStringLiteral("to_id")).toInt();
        if (!gallery.contains(fromId)) {
            qCWarning(lcFaces) << "Warning: No embeddings found for face" << fromId;
            return ChangeOutcome::Applied;
        }
        // Has to be asked before the move, which creates the target and would make the answer
        // always true.
        const bool targetKnown = gallery.contains(toId);
        gallery.moveVectors(fromId, toId);
        if (targetKnown)
            qCDebug(lcFaces) << "Merged embeddings from" << fromId << "to" << toId;
        else
            qCDebug(lcFaces) << "Transferred embeddings from" << fromId << "to new master" << toId;
        return ChangeOutcome::Applied;
    }
    // A missing type also ends here. The session's queue loop carries on, since it stops only on
    // StopQueue.
    return ChangeOutcome::Ignored;
}

QVariantMap makeAddRecord(int faceId, const QByteArray &embedding)
{
    return {{QStringLiteral("type"), QStringLiteral("add")},
            {QStringLiteral("face_id"), faceId},
            {QStringLiteral("embedding"), embedding}};
}

QVariantMap makeAddRecord(int faceId, const QList<QByteArray> &embeddings)
{
    // value(0) gives an empty array for an empty list, where at(0) would be out of range. With
    // three vectors, one goes under "embedding" and two under "more_embeddings".
    QVariantMap record = makeAddRecord(faceId, embeddings.value(0));
    QVariantList more;
    for (qsizetype i = 1; i < embeddings.size(); ++i)
        more << embeddings.at(i);
    if (!more.isEmpty())
        record.insert(QStringLiteral("more_embeddings"), more);
    return record;
}

QVariantMap makeChangeNameRecord(int faceId, const QString &newName)
{
    return {{QStringLiteral("type"), QStringLiteral("change_name")},
            {QStringLiteral("face_id"), faceId},
            {QStringLiteral("new_name"), newName}};
}

QVariantMap makeRemoveRecord(int faceId)
{
    return {{QStringLiteral("type"), QStringLiteral("remove")}, {QStringLiteral("face_id"), faceId}};
}

QVariantMap makeMergeRecord(int fromId, int toId)
{
    return {{QStringLiteral("type"), QStringLiteral("merge")},
            {QStringLiteral("face_id"), fromId},
            {QStringLiteral("from_id"), fromId},
            {QStringLiteral("to_id"), toId}};
}

} // namespace velmora
