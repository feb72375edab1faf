#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVariant>
#include <QVariantList>

#include <functional>

namespace velmora {

// Deletions from faces.db that can be taken back for a while. The rows go at once, in
// one transaction (a deleted face with its embeddings and visits), so every reader sees
// them gone; they are kept here with their own ids and the names of their files, and
// put back unchanged on undo. The files are removed only when the undo time is over or
// at finish() (quitting): then the deletion is final.
class PendingDeletion : public QObject
{
    Q_OBJECT

public:
    enum class Kind { Face = 1, Visit = 2, Detections = 4 };
    using Clock = std::function<qint64()>; // milliseconds, only differences count

    static constexpr int kUndoMs = 10 * 1000;

    explicit PendingDeletion(const QString &connectionName = QString(), QObject *parent = nullptr);
    // Makes what is still pending final, files included.
    ~PendingDeletion() override;

    // Each returns the deletion's id for undo(), or 0 (with `error`) when nothing was deleted.
    // `withImage`/`withImages`: the files the rows name go too once final.
    int deleteFace(int faceId, bool withImage, QString *error = nullptr);
    int deleteVisit(int visitId, QString *error = nullptr);
    int deleteDetections(const QList<int> &detectionIds, bool withImages, QString *error = nullptr);

    // Puts the rows back with their ids; false (with `error`) when the store refused,
    // and the deletion stays pending.
    bool undo(int deletionId, QString *error = nullptr);
    // The newest deletion still pending among `kinds` (a mask of Kind), 0 when none.
    int latest(int kinds = 7) const;
    Kind kind(int deletionId) const;
    // "Face “Anna” deleted", "Visit 12 deleted", "3 detections deleted".
    QString description(int deletionId) const;
    int pendingCount() const { return int(m_pending.size()); }
    // The files a pending deletion will remove.
    QStringList files(int deletionId) const;

    // Makes final every deletion whose time is over (the timer calls this).
    void expireDue();
    // Makes everything final now (quitting).
    void finish();

    void setClock(const Clock &clock);
    void setUndoMs(int ms) { m_undoMs = ms; }

signals:
    // The pending deletions changed (one added, undone or made final).
    void pendingChanged();
    // A deleted face's rows are back: the running gallery takes its vectors again.
    void faceRestored(int faceId, const QString &name, const QList<QByteArray> &embeddings);
    void restored(velmora::PendingDeletion::Kind kind);
    void removed(velmora::PendingDeletion::Kind kind);

private:
    struct Row
    {
        QString table;
        QStringList columns;
        QVariantList values;
    };
    struct Deletion
    {
        int id = 0;
        Kind kind = Kind::Visit;
        QString description;
        qint64 deadline = 0;
        QList<Row> rows; // in the order they are put back (faces before what refers to them)
        QStringList files;
        int faceId = 0;
        QString faceName;
        QList<QByteArray> embeddings;
    };

    // Rows of `table` whose `column` equals `key`.
    struct Match
    {
        QString table;
        QString column;
        QVariant key;
    };
    // Reads the matching rows into `deletion` and deletes them (the last match first),
    // all in one transaction; then keeps the deletion pending.
    int take(Deletion deletion, const QList<Match> &matches, QString *error);
    void finalise(const Deletion &deletion);
    bool namedByARow(const QString &path);
    void schedule();
    qint64 now() const;

    QString m_connection;
    Clock m_clock;
    int m_undoMs = kUndoMs;
    int m_nextId = 1;
    QList<Deletion> m_pending;
    QTimer m_timer;
};

} // namespace velmora
