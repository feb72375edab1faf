#pragma once

#include <QHash>
#include <QList>
#include <QMap>
#include <QString>

#include "faces/visitlog.h"

namespace velmora {

class StoreWriter;

// Presence of known faces and their visits: when a face was last identified, which
// faces have a visit open and the expressions counted in it. It decides the visit
// times: a visit opens when its face is first identified and ends when it was last
// identified; the exit time-out only decides when that end is noticed and written.
// While visits are open, their last sightings reach the store every few seconds, so
// that a run that dies leaves them closable at the right time. The clock is the one a
// test sets; all writes go through the store writer.
class VisitTracker
{
public:
    // How often open visits' last sightings are written (not on every frame).
    static constexpr int kSightingsEverySeconds = 5;

    explicit VisitTracker(StoreWriter *store, visitlog::Clock clock = {});

    void setClock(visitlog::Clock clock);
    qint64 now() const;

    // face id -> when it was last identified (seconds since the epoch)
    QHash<int, qint64> &lastSeen() { return m_lastSeen; }
    // face id -> visit id (a logs.id) of its open visit
    QHash<int, int> &openVisits() { return m_openVisits; }
    // face id -> counts of the open visit, by expression label
    QHash<int, QMap<QString, int>> &expressionCounts() { return m_expressionCounts; }

    // The face was identified now.
    void sighted(int faceId);
    // Opens a visit for a face in the store that has none open, seen by `camera` (empty
    // for the main window's).
    void enter(int faceId, const QString &camera = QString());
    // Closes the face's visit at its last sighting (at its entrance when it has none).
    void exit(int faceId);
    // Closes the visits of faces not identified for more than `timeoutSeconds`, and
    // forgets those faces; on the way, writes the sightings when they are due.
    void closeGone(int timeoutSeconds);
    // Closes every visit whose face is in lastSeen, then empties it (stop, quit).
    void closeAll();
    // Writes the last sightings of open visits that moved on since the last write.
    void writeSightings();

private:
    StoreWriter *m_store = nullptr;
    visitlog::Clock m_clock;
    QHash<int, qint64> m_lastSeen;
    QHash<int, int> m_openVisits;
    QHash<int, QMap<QString, int>> m_expressionCounts;
    QHash<int, qint64> m_writtenSightings; // visit id -> last sighting in the store
    qint64 m_lastSightingsWrite = 0;
};

} // namespace velmora
