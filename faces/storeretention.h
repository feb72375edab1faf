#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

class QSqlError;

namespace velmora {

class StoreWriter;

// Keeps faces.db and the detection folders from growing for ever: visits that ended
// and detection rows older than a number of days are removed, with the detection
// images those rows name. Faces, their embeddings and their images are never touched,
// nor is a file no removed row names, one another row still names, or one outside the
// detection folders. A store that is locked is left as it is and tried again later.
// Runs on the thread of its connection (the GUI thread).
class StoreRetention : public QObject
{
    Q_OBJECT

public:
    static constexpr int kMaxKeepDays = 3650;
    static constexpr int kCheckIntervalMs = 24 * 60 * 60 * 1000;
    static constexpr int kRetryMs = 60 * 1000;
    // Rows per transaction, so the engine and the log dialogs never wait long for the lock.
    static constexpr int kBatchRows = 500;

    struct Result
    {
        enum class Outcome {
            Off,       // keeping everything (0 days)
            Done,      // every row past the limit is gone
            Postponed, // the store was busy; nothing more was removed, tried again later
            Failed,    // the store refused for another reason
        };
        Outcome outcome = Outcome::Off;
        int visits = 0;
        int detections = 0;
        int files = 0;
        QString error;
    };

    // `writer`, when given, is asked whether it is holding rows back for a busy store:
    // then the store is left alone too.
    explicit StoreRetention(StoreWriter *writer = nullptr, const QString &connectionName = QString(),
                            QObject *parent = nullptr);

    // 0 keeps everything; a changed limit is applied at once once started.
    void setKeepDays(int days);
    int keepDays() const { return m_keepDays; }
    // The folders a removed row's file must lie in to be removed with it.
    void setFolders(const QStringList &folders);

    // Removes what is past the limit now and then once a day.
    void start();
    bool started() const { return m_started; }

    // One pass; `now` is the local time the limit counts back from.
    Result prune(const QDateTime &now = QDateTime::currentDateTime());

    // Whether `path` names a file inside one of the folders (symbolic links resolved).
    bool insideFolders(const QString &path) const;

signals:
    void visitsRemoved();
    void detectionsRemoved();

private:
    bool removeBatch(const QString &localCutoff, const QString &utcCutoff, Result &result, bool *more,
                     QSqlError *error);

    StoreWriter *m_writer = nullptr;
    QString m_connection;
    int m_keepDays = 0;
    QStringList m_folders;
    bool m_started = false;
    bool m_postponeNoted = false;
    QTimer m_dailyTimer;
    QTimer m_retryTimer;
};

} // namespace velmora
