#include "faces/visittracker.h"

#include <QDateTime>

#include <algorithm>

#include "faces/storewriter.h"

namespace velmora {

VisitTracker::VisitTracker(StoreWriter *store, visitlog::Clock clock)
    : m_store(store)
    , m_clock(std::move(clock))
{}

void VisitTracker::setClock(visitlog::Clock clock)
{
    m_clock = std::move(clock);
}

qint64 VisitTracker::now() const
{
    return m_clock ? m_clock() : visitlog::systemSeconds();
}

void VisitTracker::sighted(int faceId)
{
    m_lastSeen[faceId] = now();
}

void VisitTracker::enter(int faceId, const QString &camera)
{
    if (m_openVisits.contains(faceId))
        return;
    if (!m_store->faceStored(faceId))
        return;
    const qint64 entrance = now();
    // "Logged entrance" and the reload signal come from the store once the row is in.
    const StoreWriter::Attempt attempt =
        m_store->write(StoreWrite::entrance(faceId, QDateTime::fromSecsSinceEpoch(entrance), camera));
    if (attempt.outcome == StoreWriter::Outcome::Failed)
        m_store->reportFailure(QStringLiteral("❌ Visit not logged for face ID: %1").arg(faceId), attempt.error);
    // A refused visit has id 0: its exit finds no row and forgets it.
    m_openVisits[faceId] = attempt.id;
    m_expressionCounts[faceId] = visitlog::zeroCounts();
    if (attempt.id > 0)
        m_writtenSightings[attempt.id] = entrance;
}

void VisitTracker::exit(int faceId)
{
    if (!m_openVisits.contains(faceId))
        return;
    const int visitId = m_openVisits.value(faceId);
    const QMap<QString, int> counts = m_expressionCounts.value(faceId);
    bool rowGone = false;
    const std::optional<QDateTime> entrance = m_store->visitEntranceMoment(visitId, &rowGone);
    if (!entrance) {
        // A visit whose row is gone (deleted in the face log, or never inserted) would
        // keep the face from ever opening another one; a failed query is tried again.
        if (rowGone) {
            m_expressionCounts.remove(faceId);
            m_openVisits.remove(faceId);
            m_writtenSightings.remove(visitId);
        }
        return;
    }
    // The face was last there when it was last identified, not when its absence was
    // noticed; a visit is never shorter than nothing.
    qint64 exit = m_lastSeen.value(faceId, entrance->isValid() ? entrance->toSecsSinceEpoch() : now());
    QString duration;
    if (entrance->isValid()) {
        exit = std::max(exit, entrance->toSecsSinceEpoch());
        duration = visitlog::durationText(exit - entrance->toSecsSinceEpoch());
    }
    // "Logged exit" and the reload signal come from the store once the row is updated.
    const StoreWriter::Attempt attempt =
        m_store->write(StoreWrite::exit(faceId, visitId, QDateTime::fromSecsSinceEpoch(exit), counts, duration));
    if (attempt.outcome == StoreWriter::Outcome::Failed)
        m_store->reportFailure(QStringLiteral("❌ Visit exit not logged for face ID: %1").arg(faceId), attempt.error);
    m_expressionCounts.remove(faceId);
    m_openVisits.remove(faceId);
    m_writtenSightings.remove(visitId);
}

void VisitTracker::closeGone(int timeoutSeconds)
{
    const qint64 nowSeconds = now();
    const QList<int> gone = visitlog::facesGone(m_lastSeen, nowSeconds, timeoutSeconds);
    for (int faceId : gone) {
        exit(faceId);
        m_lastSeen.remove(faceId);
    }
    // A clock set back starts the count again instead of stopping it.
    if (nowSeconds - m_lastSightingsWrite >= kSightingsEverySeconds || nowSeconds < m_lastSightingsWrite) {
        m_lastSightingsWrite = nowSeconds;
        writeSightings();
    }
}

void VisitTracker::closeAll()
{
    const QList<int> present = m_lastSeen.keys();
    for (int faceId : present)
        exit(faceId);
    m_lastSeen.clear();
}

void VisitTracker::writeSightings()
{
    QHash<int, qint64> moved;
    for (auto it = m_openVisits.constBegin(); it != m_openVisits.constEnd(); ++it) {
        const auto seen = m_lastSeen.constFind(it.key());
        if (it.value() <= 0 || seen == m_lastSeen.constEnd())
            continue;
        const auto written = m_writtenSightings.constFind(it.value());
        if (written == m_writtenSightings.constEnd() || *written < *seen)
            moved.insert(it.value(), *seen);
    }
    if (moved.isEmpty() || !m_store->writeSightings(moved))
        return;
    for (auto it = moved.constBegin(); it != moved.constEnd(); ++it)
        m_writtenSightings[it.key()] = it.value();
}

} // namespace velmora
