/*
 * Turns row changes that other PostgreSQL connections made into changed() signals. subscribe()
 * listens on the channel and links the driver's notification signal to onNotification(), which
 * lets only well-formed payloads through parsePayload(). Beside that, watchConnection() hangs
 * checkConnection() on the connection's socket, so that a closed connection ends the subscription
 * and raises subscriptionLost(). triggerSql() builds the sending side, and its payload must keep
 * the shape parsePayload() expects. The libpq parts are compiled only with VELMORA_HAVE_LIBPQ;
 * without it notices still arrive, but a lost connection is not reported.
 */
#include "faces/storenotifier.h"

#include <QRegularExpression>
#include <QSocketNotifier>
#include <QSqlDatabase>
#include <QSqlError>
#include <QVariant>

#include "core/logging.h"

#ifdef VELMORA_HAVE_LIBPQ
#include <libpq-fe.h>
#endif

namespace velmora {

namespace {

// Stations that make the triggers at the same moment take turns: 'velmora' in ASCII.
const QString kLock = QStringLiteral("PERFORM pg_advisory_xact_lock(33325563618751073);");

#ifdef VELMORA_HAVE_LIBPQ
// Null for a missing driver or a handle of another type. The type name is compared first because
// constData() gives an untyped pointer, and the cast below would take whatever it holds for a
// PGconn pointer.
PGconn *connectionOf(QSqlDriver *driver)
{
    if (!driver)
        return nullptr;
    const QVariant handle = driver->handle();
    // Qt names the type by libpq's typedef or by the struct behind it, as its version goes.
    if (!handle.isValid()
        || (qstrcmp(handle.typeName(), "PGconn*") != 0 && qstrcmp(handle.typeName(), "pg_conn*") != 0))
        return nullptr;
    // constData() points at the stored pointer, not at the connection, hence the one dereference.
    return *static_cast<PGconn *const *>(handle.constData());
}
#endif

// Both arguments become part of the SQL text unquoted, so pass only fixed names and event lists.
// The lock lasts until the transaction ends: a station that waited for it finds the other's
// trigger and drops it before making its own.
QString triggerFor(const QString &table, const QString &events)
{
    return QStringLiteral("DO $do$\n"
                          "BEGIN\n"
                          "    %1\n"
                          "    IF EXISTS (SELECT 1 FROM pg_trigger WHERE tgname = 'velmora_store_notify'\n"
                          "               AND tgrelid = '%2'::regclass) THEN\n"
                          "        DROP TRIGGER velmora_store_notify ON %2;\n"
                          "    END IF;\n"
                          "    CREATE TRIGGER velmora_store_notify AFTER %3 ON %2\n"
                          "        FOR EACH ROW EXECUTE FUNCTION velmora_store_notify();\n"
                          "END\n"
                          "$do$")
        .arg(kLock, table, events);
}

} // namespace

StoreNotifier::StoreNotifier(QObject *parent)
    : QObject(parent)
{}

StoreNotifier::~StoreNotifier()
{
    unsubscribe();
}

bool StoreNotifier::subscribe(const QSqlDatabase &db)
{
    // Comes first, so a failed call leaves the notifier without a subscription rather than on the
    // earlier connection.
    unsubscribe();
    m_error.clear();
    if (db.driverName() != QLatin1String("QPSQL") || !db.isOpen() || !db.driver()) {
        m_error = QStringLiteral("Store notices need an open connection to a PostgreSQL server.");
        return false;
    }
    QSqlDriver *driver = db.driver();
    const QString channel = QString::fromLatin1(kChannel);
    // A channel the driver already listens on is taken over as it stands. unsubscribe() ends it
    // all the same.
    if (!driver->subscribedToNotifications().contains(channel) && !driver->subscribeToNotification(channel)) {
        m_error = driver->lastError().text().simplified();
        if (m_error.isEmpty())
            m_error = QStringLiteral("The server did not take the subscription to store notices.");
        return false;
    }
    // Set only after the server agreed, as isSubscribed() goes by this pointer alone.
    m_driver = driver;
    m_link = connect(driver, &QSqlDriver::notification, this, &StoreNotifier::onNotification);
    watchConnection();
    return true;
}

void StoreNotifier::unsubscribe()
{
    disconnect(m_link);
    unwatch();
    const QString channel = QString::fromLatin1(kChannel);
    // The driver may have been deleted since, which clears the QPointer, or its connection closed.
    // Only an open one can still be told to stop listening.
    if (m_driver && m_driver->isOpen() && m_driver->subscribedToNotifications().contains(channel))
        m_driver->unsubscribeFromNotification(channel);
    m_driver = nullptr;
}

bool StoreNotifier::isSubscribed() const
{
    return m_driver != nullptr;
}

// The pattern allows 19 digits, more than a qint64 can always hold:
// "faces:9999999999999999999:insert" matches but fails in toLongLong() and gives nullopt.
// "faces:0:insert" already fails the pattern, since the first digit must be 1 to 9.
std::optional<StoreNotifier::Change> StoreNotifier::parsePayload(const QString &payload)
{
    static const QRegularExpression shape(
        QStringLiteral("^([a-z_][a-z0-9_]{0,62}):([1-9][0-9]{0,18}):(insert|update|delete)$"));
    const QRegularExpressionMatch match = shape.match(payload);
    if (!match.hasMatch())
        return std::nullopt;
    bool ok = false;
    const qint64 id = match.captured(2).toLongLong(&ok);
    if (!ok)
        return std::nullopt;
    return Change{match.captured(1), id, match.captured(3)};
}

void StoreNotifier::onNotification(const QString &name, QSqlDriver::NotificationSource source, const QVariant &payload)
{
    // The driver reports its other channels through the same signal, so the name is checked as
    // well as the sender.
    if (name != QLatin1String(kChannel) || source == QSqlDriver::SelfSource)
        return;
    const QString text = payload.toString();
    const std::optional<Change> change = parsePayload(text);
    if (!change) {
        qCWarning(lcFaces) << "⛔️ Store notice ignored, not <table>:<id>:<operation>:" << text.left(80);
        return;
    }
    emit changed(change->table, change->id, change->operation);
}

void StoreNotifier::watchConnection()
{
#ifdef VELMORA_HAVE_LIBPQ
    // Without a usable handle or socket m_watching stays false and checkConnection() does nothing.
    PGconn *connection = connectionOf(m_driver);
    if (!connection || PQsocket(connection) < 0)
        return;
    m_socket = qintptr(PQsocket(connection));
    m_watching = true;
    // The driver reads the socket when it turns readable; whether it found the server
    // gone shows in the connection's status right after. Its own notifier's signal comes
    // to us after its reading, in the same turn.
    for (QSocketNotifier *driverWatch : m_driver->findChildren<QSocketNotifier *>()) {
        if (driverWatch->socket() == m_socket && driverWatch->type() == QSocketNotifier::Read) {
            // Slots run in the order they were connected. The driver's own came first, so the
            // status is already fresh when checkConnection() looks at it.
            m_driverWatchLink =
                connect(driverWatch, &QSocketNotifier::activated, this, &StoreNotifier::checkConnection);
            return;
        }
    }
    // Otherwise a notifier of our own, looking only once the turn's reading is done.
    m_watch = new QSocketNotifier(m_socket, QSocketNotifier::Read, this);
    connect(m_watch, &QSocketNotifier::activated, this, [this] {
        // The socket may turn readable several times before the queued check runs; one check
        // answers for them together.
        if (m_checkQueued)
            return;
        m_checkQueued = true;
        QMetaObject::invokeMethod(
            this,
            [this] {
                m_checkQueued = false;
                checkConnection();
            },
            Qt::QueuedConnection);
    });
#endif
}

void StoreNotifier::checkConnection()
{
#ifdef VELMORA_HAVE_LIBPQ
    if (!m_watching)
        return;
    PGconn *connection = connectionOf(m_driver);
    // A driver reopened on another socket counts as lost too, because the LISTEN belonged to the
    // old session.
    if (connection && PQstatus(connection) == CONNECTION_OK && qintptr(PQsocket(connection)) == m_socket)
        return;
    // The state is cleared before the signal goes out, so a slot may call subscribe() at once
    // without its new subscription being undone here.
    unwatch();
    disconnect(m_link);
    m_driver = nullptr;
    qCWarning(lcFaces) << "❌ Store notices lost: the server closed the connection";
    emit subscriptionLost();
#endif
}

void StoreNotifier::unwatch()
{
    // Gone before the socket's number can serve another connection.
    disconnect(m_driverWatchLink);
    // checkConnection() gets here through a queued call when m_watch is in use, so the notifier is
    // not deleted inside its own signal.
    delete m_watch;
    m_watch = nullptr;
    m_watching = false;
    m_socket = -1;
}

QStringList StoreNotifier::triggerSql()
{
    // Deleting row 12 of faces sends "faces:12:delete". A deleted row has only OLD, the other
    // operations have NEW. The result of an AFTER row trigger is ignored, hence RETURN NULL.
    const QString function =
        QStringLiteral("DO $do$\n"
                       "BEGIN\n"
                       "    %1\n"
                       "    CREATE OR REPLACE FUNCTION velmora_store_notify() RETURNS trigger\n"
                       "    LANGUAGE plpgsql AS $fn$\n"
                       "    DECLARE\n"
                       "        changed_id bigint;\n"
                       "    BEGIN\n"
                       "        IF TG_OP = 'DELETE' THEN\n"
                       "            changed_id := OLD.id;\n"
                       "        ELSE\n"
                       "            changed_id := NEW.id;\n"
                       "        END IF;\n"
                       "        PERFORM pg_notify('%2', TG_TABLE_NAME || ':' || changed_id || ':' || lower(TG_OP));\n"
                       "        RETURN NULL;\n"
                       "    END\n"
                       "    $fn$;\n"
                       "END\n"
                       "$do$")
            .arg(kLock, QString::fromLatin1(kChannel));
    // The function comes first because the triggers name it. Updates of embeddings and deletions
    // from logs send nothing, so listeners cannot count on hearing of those.
    return {
        function,
        triggerFor(QStringLiteral("faces"), QStringLiteral("INSERT OR UPDATE OR DELETE")),
        triggerFor(QStringLiteral("embeddings"), QStringLiteral("INSERT OR DELETE")),
        triggerFor(QStringLiteral("logs"), QStringLiteral("INSERT OR UPDATE")),
    };
}

} // namespace velmora
