#pragma once

#include <QHash>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <optional>

// The visit log of known faces: texts and rules of visits, and the reads of `faces` and
// `logs` they need on the default connection (the writes go through StoreWriter).
namespace velmora::visitlog {

// The seven expression labels in the classifier's output order.
const QStringList &expressionLabels();

// Every label with a zero count, as a visit starts.
QMap<QString, int> zeroCounts();

// "1h 2m 5s" for 3725 seconds.
QString durationText(qint64 seconds);

// "angry: 0, disgust: 1, ..." in ascending key order.
QString countsText(const QMap<QString, int> &counts);

// Ids whose last sighting lies more than `timeoutSeconds` before `now`, in the map's
// iteration order.
QList<int> facesGone(const QHash<int, qint64> &lastSeen, qint64 now, int timeoutSeconds);

// Local time text as stored in the visit rows ("yyyy-MM-dd HH:mm:ss").
QString nowText();

// True when `faces` has a row with this id.
bool faceExists(int faceId);
// The entrance time text of an existing visit (joined with its face), nothing when
// the visit or its face is gone; `gone` tells that case from a failed query.
std::optional<QString> visitEntranceTime(int visitId, bool *gone = nullptr);

} // namespace velmora::visitlog
