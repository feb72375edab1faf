#pragma once

#include <QHash>
#include <QList>
#include <QString>
#include <QVariantMap>

#include "faces/facegallery.h"

// Applying one record of the change queue to the engine's in-memory face tables.
namespace velmora {

enum class ChangeOutcome {
    Applied,
    Ignored,   // a type nobody handles
    StopQueue, // unusable record: consumed, and the records behind it wait for the next tick
};

ChangeOutcome applyFaceStoreChange(const QVariantMap &record, FaceGallery &gallery, QHash<int, QString> &names);

// Record builders for the producers.
QVariantMap makeAddRecord(int faceId, const QByteArray &embedding);
// Every vector of one face (a face put back after a deletion): the first as "embedding",
// the rest under "more_embeddings".
QVariantMap makeAddRecord(int faceId, const QList<QByteArray> &embeddings);
QVariantMap makeChangeNameRecord(int faceId, const QString &newName);
QVariantMap makeRemoveRecord(int faceId);
QVariantMap makeMergeRecord(int fromId, int toId);

} // namespace velmora
