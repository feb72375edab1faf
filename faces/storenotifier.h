#pragma once

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QSqlDriver>
#include <QString>
#include <QStringList>

#include <optional>

class QSqlDatabase;
class QSocketNotifier;

namespace velmora {

// Tells a station what other stations changed in a store they share on a PostgreSQL
// server. Triggers (triggerSql()) send "<table>:<id>:<op>" on the channel
// "velmora_store" for every changed row; subscribe() listens on one open QPSQL
// connection of this thread and emits changed() for each such notice another connection
// sent. What this connection did itself is left out, as its writer knows it already.
//
// When the server ends the connection (restart, crash), subscriptionLost() comes once and
// the notifier stops: close the connection (its driver watches the dead socket until
// then), open it again and subscribe() anew. A connection that hangs without closing is
// not noticed.
class StoreNotifier : public QObject
{
    Q_OBJECT

public:
    static constexpr const char *kChannel = "velmora_store";

    struct Change
    {
        QString table;
        qint64 id = 0;
        QString operation; // "insert", "update" or "delete"
    };

    explicit StoreNotifier(QObject *parent = nullptr);
    ~StoreNotifier() override;

    // LISTENs on `db`, leaving any earlier subscription. False with errorString() when
    // `db` is no open QPSQL connection or the server refused.
    bool subscribe(const QSqlDatabase &db);
    void unsubscribe();
    bool isSubscribed() const;
    QString errorString() const { return m_error; }

    // "faces:12:insert" and the like: a lowercase table name, an id above 0 and one of the
    // three operations; nothing else.
    static std::optional<Change> parsePayload(const QString &payload);

    // Statements that make the trigger function and its triggers on faces (insert,
    // update, delete), embeddings (insert, delete) and logs (insert, update). Run them in
    // order after the tables exist; running them again replaces what they made. Each
    // waits for another station doing the same at the same moment.
    static QStringList triggerSql();

signals:
    void changed(const QString &table, qint64 id, const QString &operation);
    void subscriptionLost();

private:
    void onNotification(const QString &name, QSqlDriver::NotificationSource source, const QVariant &payload);
    void watchConnection();
    void checkConnection();
    void unwatch();

    QPointer<QSqlDriver> m_driver;
    QMetaObject::Connection m_link;
    QMetaObject::Connection m_driverWatchLink; // to the driver's own socket notifier
    QSocketNotifier *m_watch = nullptr;        // ours, where the driver's is not to be found
    bool m_watching = false;
    qintptr m_socket = -1;
    bool m_checkQueued = false;
    QString m_error;
};

} // namespace velmora
