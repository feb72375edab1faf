#pragma once

#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <functional>

class QSqlError;

namespace velmora {

class StoreWriter;

// What one retention pass did.
struct RetentionResult
{
    enum class Outcome {
        Off,       // keeping everything (0 days)
        Done,      // every row past the limit is gone
        Postponed, // the store was busy; nothing more was removed, tried again later
        Failed,    // the store refused for another reason
        Stopped,   // the program is closing; the rest is left to the next pass
    };
    Outcome outcome = Outcome::Off;
    int visits = 0;
    int detections = 0;
    int files = 0; // detection images and clips, those of removed rows and old unnamed clips
    int clips = 0; // of `files`, the clips
    QString error;
};

// The limit and the places one pass works with.
struct RetentionLimits
{
    int keepDays = 0;
    // A removed row's file goes only when it lies in one of these.
    QStringList folders;
    // Where detection clips are made: old clips no row names go by the time in their name.
    QString clipFolder;
};

// Whether `path` is a file that may be removed from `folders`: both the entry itself
// (its folder resolved) and what it finally points to lie inside one of them.
bool removableFromFolders(const QString &path, const QStringList &folders);

// One pass over faces.db on the connection `connectionName`, on the calling thread:
// visits that ended and detection rows older than the limit go, in small transactions,
// with the detection images and clips only they named. Files are compared by their
// resolved path, so a file some remaining face or detection row names in any spelling
// stays.
class RetentionPass
{
public:
    // Rows per transaction, so the engine and the log dialogs never wait long for the lock.
    static constexpr int kBatchRows = 500;
    // Longest wait for another connection's lock before the pass is put off.
    static constexpr int kBusyTimeoutMs = 250;

    explicit RetentionPass(const QString &connectionName = QString());

    // `now` is the local time the limit counts back from; `stop`, when it turns true,
    // ends the pass after the transaction under way.
    RetentionResult run(const RetentionLimits &limits, const QDateTime &now, const std::atomic<bool> *stop = nullptr);

    // The indexes a pass's lookups need and the clip column (both additive); once per
    // connection, before the first pass.
    static void prepareStore(const QString &connectionName);

private:
    bool removeBatch(const QString &localCutoff, const QString &utcCutoff, RetentionResult &result, bool *more,
                     QSqlError *error);
    void removeFiles(const QStringList &candidates, RetentionResult &result, bool clips);
    void removeOldClips(const QDateTime &cutoff, RetentionResult &result);
    bool namedByARow(const QString &path);
    bool loadReferences(QSqlError *error);
    void noteReference(const QString &path, int delta);
    QString resolved(const QString &path);

    QString m_connection;
    RetentionLimits m_limits;
    const std::atomic<bool> *m_stop = nullptr;
    // Every path the remaining rows name, counted, by file name: a candidate's file name
    // (or that of the file a link points to) finds the few spellings worth resolving.
    struct Reference
    {
        int rows = 0;
        QStringList names; // the file-name keys it is found under
    };
    bool m_referencesLoaded = false;
    QHash<QString, Reference> m_references;
    QHash<QString, QSet<QString>> m_spellingsByName;
    qint64 m_lastDetectionId = 0;
    qint64 m_lastFaceId = 0;
    QHash<QString, QString> m_resolved;
};

// Keeps faces.db and the detection folders from growing for ever: visits that ended
// and detection rows older than a number of days are removed, with the detection
// images and clips those rows name, and old clips no row names. Faces, their embeddings
// and their images are never touched, nor is a file one remaining row still names, or
// one outside the detection folders. The passes run on a thread of their own, with
// their own connection to the same file; a store that is locked is left as it is and
// tried again later. Lives on the GUI thread.
class StoreRetention : public QObject
{
    Q_OBJECT

public:
    using Result = RetentionResult;
    using Clock = std::function<QDateTime()>;

    static constexpr int kMaxKeepDays = 3650;
    static constexpr int kCheckIntervalMs = 24 * 60 * 60 * 1000;
    static constexpr int kRetryMs = 60 * 1000;
    static constexpr int kBatchRows = RetentionPass::kBatchRows;

    // `writer`, when given, is asked whether it is holding rows back for a busy store:
    // then the store is left alone too. `connectionName` is the connection whose file
    // the passes open again on their thread.
    explicit StoreRetention(StoreWriter *writer = nullptr, const QString &connectionName = QString(),
                            QObject *parent = nullptr);
    // Waits for the transaction under way; the rest of a pass is left for the next start.
    ~StoreRetention() override;

    // 0 keeps everything; a changed limit is applied at once once started.
    void setKeepDays(int days);
    int keepDays() const { return m_limits.keepDays; }
    // The folders a removed row's file must lie in to be removed with it.
    void setFolders(const QStringList &folders);
    // The detection video folder, where old clips no row names are removed by their age.
    void setClipFolder(const QString &folder);
    // The local time the limit counts back from (the wall clock unless set).
    void setClock(const Clock &clock);

    // Removes what is past the limit now and then once a day.
    void start();
    bool started() const { return m_started; }

    // Starts a pass on the retention thread (one more after the one under way, if any).
    void requestPass();
    // A pass is under way or asked for.
    bool busy() const { return m_running; }
    // What the last finished pass did.
    Result lastResult() const { return m_lastResult; }

    // Whether `path` names a file inside one of the folders (symbolic links resolved).
    bool insideFolders(const QString &path) const;

signals:
    void visitsRemoved();
    void detectionsRemoved();
    // A pass ended (or was put off); lastResult() says how.
    void passFinished();

private:
    class Worker;

    void finishPass(const Result &result, int keepDays);

    StoreWriter *m_writer = nullptr;
    QString m_connection;
    RetentionLimits m_limits;
    Clock m_clock;
    bool m_started = false;
    bool m_postponeNoted = false;
    bool m_running = false;
    bool m_again = false;
    Result m_lastResult;
    QTimer m_dailyTimer;
    QTimer m_retryTimer;
    QThread m_thread;
    Worker *m_worker = nullptr;
    std::atomic<bool> m_stop{false};
};

} // namespace velmora
