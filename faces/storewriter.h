#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QSqlDatabase>
#include <QSqlError>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <optional>

#include "faces/visitlog.h"

namespace velmora {

// One write to faces.db that must not be lost: a face with its embedding, the opening or
// closing of a visit, a detection row, or the closing of visits an earlier run left open.
struct StoreWrite
{
    enum class Kind { Face, Entrance, Exit, Detection, StaleVisits };

    Kind kind = Kind::Detection;
    int faceId = 0;
    int visitId = 0;
    // The row's id was chosen here (the store could not hand one out) and is inserted
    // explicitly, so that the engine can use it before the row exists.
    bool explicitId = false;
    QString time;              // entrance or exit time (local text); first_seen (UTC) of a kept face
    std::optional<qint64> utc; // the same entrance or exit in seconds since the epoch
    QMap<QString, int> counts; // expression counts of a closed visit
    QString duration;          // the visit's length as the exit line shows it
    QByteArray embedding;
    QString path;     // face image or detection image
    QString clipPath; // the detection clip open when the trigger came (none when empty)
    QString objectNames;
    QString camera;                        // the camera of an entrance or a detection (empty for the main window's)
    int upToVisitId = 0;                   // stale visits: only ids up to this one
    std::optional<visitlog::RunBeat> beat; // stale visits: the dead run's heartbeat, if it left one

    static StoreWrite face(const QByteArray &embedding, const QString &imagePath);
    // An exit updates its entrance's row and leaves the camera as the entrance wrote it.
    static StoreWrite entrance(int faceId, const QDateTime &entrance, const QString &camera = QString());
    static StoreWrite exit(int faceId, int visitId, const QDateTime &exit, const QMap<QString, int> &counts,
                           const QString &duration);
    // The same from a stored local time text (its moment as the text reads).
    static StoreWrite entrance(int faceId, const QString &entranceTime, const QString &camera = QString());
    static StoreWrite exit(int faceId, int visitId, const QString &exitTime, const QMap<QString, int> &counts,
                           const QString &duration);
    static StoreWrite detection(const QString &objectNames, const QString &imagePath,
                                const QString &clipPath = QString(), const QString &camera = QString());

    // "entrance of face 3 (visit 12) at 2026-01-02 10:00:00", for the log.
    QString description() const;
};

// Every write of the face engine and the detection log goes through here. A write the
// store cannot take at once (another process holds the lock, the file is read-only, the
// disk fails) is never reported as done: it is kept, in order, and tried again from a
// timer, so that the frame loop never waits on the store for more than a few tens of
// milliseconds. Runs on the thread of its connection (the GUI thread).
class StoreWriter : public QObject
{
    Q_OBJECT

public:
    enum class Outcome {
        Written, // in the database now
        Kept,    // queued; written when the store takes it
        Failed,  // refused for a reason a retry cannot fix (or no id could be reserved)
    };
    struct Attempt
    {
        Outcome outcome = Outcome::Failed;
        int id = 0; // face id, visit id or detection id (a reserved one when kept)
        QString error;
    };

    // Longest a statement of the engine waits for another connection's lock.
    static constexpr int kBusyTimeoutMs = 50;
    static constexpr int kFirstRetryMs = 250;
    static constexpr int kLongestRetryMs = 1000;
    static constexpr int kHeartbeatMs = 60 * 1000;

    explicit StoreWriter(const QString &connectionName = QString(), QObject *parent = nullptr);
    ~StoreWriter() override;

    // Writes `job` now, or keeps it when the store is busy or read-only. Jobs are
    // written in the order they arrive: while anything is kept, new jobs queue behind
    // it without touching the store. `beforeEmbedding` runs inside an enrolment's
    // transaction once the face row exists (it writes the face image).
    Attempt write(StoreWrite job, const std::function<void(int faceId)> &beforeEmbedding = {});

    // True when `faces` holds the id, or a kept enrolment does.
    bool faceStored(int faceId);
    // The entrance time of a visit, kept or stored; nothing when the visit (or its face)
    // is gone, with `gone` set, or when the store could not be read.
    std::optional<QString> visitEntranceTime(int visitId, bool *gone = nullptr);
    // The same as a moment (invalid when the stored time cannot be read).
    std::optional<QDateTime> visitEntranceMoment(int visitId, bool *gone = nullptr);

    // Notes the last sighting of open visits (visit id -> seconds since the epoch) in
    // `last_seen_utc`, so that a run that dies leaves when each face was last seen.
    // Not kept when the store is busy: the next call carries newer times anyway.
    bool writeSightings(const QHash<int, qint64> &lastSeenByVisit);

    // Closes visits left open by a run that ended without closing them, each at the last
    // time it could have been seen (visitlog::staleExit). Once at start-up, before any
    // visit of this run opens and before this run's first heartbeat; the caller holds the
    // instance lock, so no other run can be alive. Kept like any other write when the
    // store is busy.
    void closeStaleVisits();
    // Notes that this run is alive (every minute from a timer, and at start-up).
    void writeHeartbeat();

    // The time source of heartbeats and of the closing of stale visits.
    void setClock(visitlog::Clock clock);

    // The file cannot be written: one warning and the notice, however many writes follow.
    void noteReadOnly();

    // Warns with `what` and `error` unless `what` was already reported since the last
    // row the store took: a face that keeps failing to enrol warns once, not every tick.
    void reportFailure(const QString &what, const QString &error);

    // The face image of an enrolment could (not) be written into `folder`.
    void noteFaceImage(const QString &folder, bool written);

    // Quitting: one more try, then names in the log every row that could not be
    // written and forgets them.
    void finish();

    // Tries the kept jobs now (the timer does this by itself).
    void retryKept();

    int keptCount() const { return int(m_kept.size()); }
    QStringList keptDescriptions() const;
    QString notice() const;
    // The store refused writes because the file (or its folder) is read-only.
    bool readOnly() const { return m_readOnly; }

    // Busy, locked, read-only, I/O and full-disk errors are kept; the rest are not.
    static bool isKeepable(const QSqlError &error);
    static bool isReadOnlyError(const QSqlError &error);

    // The heartbeat table (created on demand; faces, embeddings, logs and yolodets stay as they are).
    static const char *heartbeatTable();

signals:
    // Rows of `logs` or `faces` really changed (entrance, exit, enrolment, stale close).
    void visitsWritten();
    void facesWritten();
    // A `yolodets` row went in (now, or a kept one later).
    void detectionsWritten();
    // The text for the status line (empty when the store takes writes again).
    void noticeChanged(const QString &text);

private:
    bool execute(const StoreWrite &job, int *id, QSqlError *error, const std::function<void(int)> &beforeEmbedding);
    void announce(const StoreWrite &job, int id);
    bool reserveId(StoreWrite &job);
    int reserve(const QString &table);
    void keep(StoreWrite job, const QSqlError &why);
    void scheduleRetry();
    void storeAvailable();
    void updateNotice();
    QSqlDatabase database() const;
    qint64 now() const;
    // Adds the visit moment columns to an older faces.db before the first visit write.
    bool ensureMomentColumns(QSqlError *error);
    // The same for the camera column of `table`, before its first entrance or detection.
    bool ensureCameraColumn(const QString &table, QSqlError *error);
    bool closeStale(const StoreWrite &job, int *closed, QSqlError *error);

    // Lowers the connection's busy timeout for the statements inside its scope.
    class ShortWait;

    QString m_connection;
    visitlog::Clock m_clock;
    qint64 m_runStartedUtc = -1; // this run's first heartbeat or entrance, whichever came first
    bool m_momentColumns = false;
    QStringList m_cameraColumns; // tables known to have their camera column
    QList<StoreWrite> m_kept;
    QMap<QString, int> m_lastReserved;
    QTimer m_retryTimer;
    QTimer m_heartbeatTimer;
    int m_retryMs = kFirstRetryMs;
    int m_shortWaitDepth = 0;
    bool m_readOnly = false;
    bool m_readOnlyWarned = false;
    bool m_busyNotice = false;
    bool m_finished = false;
    QString m_unwritableFolder;
    QString m_lastNotice;
    QStringList m_reportedFailures;
};

} // namespace velmora
