#pragma once

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <functional>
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
// The same for reading: "45 s", "2 min 1 s", "1 h 4 min", "3 h" (seconds are left out
// from an hour on, and parts that are zero after the first).
QString readableDuration(qint64 seconds);

// "angry: 0, disgust: 1, ..." in ascending key order.
QString countsText(const QMap<QString, int> &counts);

// Ids whose last sighting lies more than `timeoutSeconds` before `now`, in the map's
// iteration order.
QList<int> facesGone(const QHash<int, qint64> &lastSeen, qint64 now, int timeoutSeconds);

// Local time text as stored in the visit rows ("yyyy-MM-dd HH:mm:ss").
QString nowText();

// Wall-clock time in whole seconds since the epoch (UTC). Visit times are decided on
// one of these, so that a test can set it.
using Clock = std::function<qint64()>;
qint64 systemSeconds();

// The local time text of a moment, as the visit rows store it.
QString localText(qint64 utcSeconds);
// The moment of a stored local time text; nothing when it does not parse. An hour the
// autumn change repeats reads as its first occurrence: the text cannot tell.
std::optional<qint64> momentOfLocalText(const QString &text);

// What a run left in the heartbeat table: when it started and when it last said it
// was alive.
struct RunBeat
{
    qint64 startedUtc = 0;
    qint64 lastAliveUtc = 0;
};

// The exit of a visit a dead run left open: its last recorded sighting; without one,
// the last heartbeat of the run that opened it (a heartbeat of a run started after the
// entrance belongs to a later run and says nothing about this one); without either,
// its entrance. Never before the entrance, never after `nowUtc`.
qint64 staleExit(qint64 entranceUtc, std::optional<qint64> lastSeenUtc, std::optional<RunBeat> beat, qint64 nowUtc);

// True when `faces` has a row with this id.
bool faceExists(int faceId);
// The entrance time text of an existing visit (joined with its face), nothing when
// the visit or its face is gone; `gone` tells that case from a failed query.
std::optional<QString> visitEntranceTime(int visitId, bool *gone = nullptr);
// The same visit's entrance as a moment: its UTC column, or its text for a row written
// before that column existed (invalid when neither can be read).
std::optional<QDateTime> visitEntranceMoment(int visitId, bool *gone = nullptr);

} // namespace velmora::visitlog
