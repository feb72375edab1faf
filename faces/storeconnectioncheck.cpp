#include "faces/storeconnectioncheck.h"

#include <QAtomicInteger>
#include <QFuture>
#include <QFutureWatcher>
#include <QPromise>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QThreadPool>

#include <memory>

#include "core/logging.h"
#include "faces/storeurl.h"

namespace velmora {

namespace {

// libpq's words on one line ("connection to server at … failed: FATAL: …"); Qt's own
// when libpq said nothing.
QString errorText(const QSqlError &error)
{
    const QString server = error.databaseText().simplified();
    if (!server.isEmpty())
        return server;
    const QString driver = error.driverText().simplified();
    return driver.isEmpty() ? QStringLiteral("The server did not answer.") : driver;
}

StoreConnectionCheck::Result askServer(const StoreUrl &url, const QString &connectionName)
{
    QSqlDatabase db = QSqlDatabase::addDatabase(url.driverName(), connectionName);
    if (!db.isValid() || !url.applyTo(db))
        return {false, QStringLiteral("Qt's PostgreSQL driver (QPSQL) is not available on this computer.")};
    if (!db.open())
        return {false, errorText(db.lastError())};
    StoreConnectionCheck::Result result;
    {
        QSqlQuery query(db);
        if (query.exec(QStringLiteral("SELECT current_setting('server_version'), current_database(), current_user"))
            && query.next()) {
            // "15.5 (Debian 15.5-1.pgdg120+1)": the number is what the user compares.
            const QString version = query.value(0).toString().section(QLatin1Char(' '), 0, 0);
            result = {true, QStringLiteral("Connected: PostgreSQL %1, database %2 as %3")
                                .arg(version, query.value(1).toString(), query.value(2).toString())};
        } else {
            result = {false, errorText(query.lastError())};
        }
    }
    db.close();
    return result;
}

} // namespace

StoreConnectionCheck::StoreConnectionCheck(QObject *parent)
    : QObject(parent)
{}

StoreConnectionCheck::~StoreConnectionCheck() = default;

StoreConnectionCheck::Result StoreConnectionCheck::run(const QString &urlText)
{
    const StoreUrl url = StoreUrl::parse(urlText);
    if (!url.isValid())
        return {false, url.errorString()};
    if (url.isSqlite())
        return {true, QStringLiteral("faces.db on this computer")};
    if (!QSqlDatabase::isDriverAvailable(url.driverName()))
        return {false, QStringLiteral("Qt's PostgreSQL driver (QPSQL) is not installed on this computer.")};

    static QAtomicInteger<quint64> serial;
    const QString connectionName = QStringLiteral("velmora-store-check-%1").arg(serial.fetchAndAddRelaxed(1));
    const Result result = askServer(url, connectionName);
    QSqlDatabase::removeDatabase(connectionName);
    qCDebug(lcFaces) << "Store connection check:" << url.displayText() << (result.connected ? "✅" : "❌") << result.text;
    return result;
}

void StoreConnectionCheck::start(const QString &urlText)
{
    // A fresh watcher each time: the one of an earlier check goes, and its answer with it.
    delete m_watcher;
    m_watcher = new QFutureWatcher<Result>(this);
    connect(m_watcher, &QFutureWatcherBase::finished, this, [this, watcher = m_watcher] {
        if (watcher != m_watcher || watcher->future().resultCount() == 0)
            return;
        const Result result = watcher->result();
        emit finished(result.connected, result.text);
    });
    auto promise = std::make_shared<QPromise<Result>>();
    m_watcher->setFuture(promise->future());
    // Qt's pool, which the application waits for when it ends: a check never outlives
    // the SQL machinery it uses.
    QThreadPool::globalInstance()->start([promise, urlText] {
        promise->start();
        promise->addResult(run(urlText));
        promise->finish();
    });
}

bool StoreConnectionCheck::isRunning() const
{
    return m_watcher && !m_watcher->isFinished();
}

} // namespace velmora
