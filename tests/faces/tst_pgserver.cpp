// The face store's way to a shared PostgreSQL server, against a real server of the test's
// own: a connection made from the setting's URL alone with the password from the password
// file, each role confined to its own database, and a server that dies, comes back or
// stops answering.
#include <QtTest>

#include <QElapsedTimer>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "faces/storeurl.h"
#include "pgserver.h"

using velmora::StoreUrl;
using velmora::test::PgServer;

namespace {

// Odd characters on purpose: the password file needs ':' and '\' escaped.
const QString kLobbyPassword = QStringLiteral("lobby:pw\\with'odd chars");
const QString kGaragePassword = QStringLiteral("garage-Zq7w9");

// Longest any failure below may take; a hang would last minutes or forever.
constexpr qint64 kNoHangMs = 20000;

} // namespace

// Each test opens connections with openStore(), which goes through StoreUrl as given, and finds
// them again by name with db(). One server serves the whole run: initTestCase() makes the roles,
// databases and tables, init() points libpq at the right password file, and cleanup() drops the
// connections and starts the server again if a test left it down. Failing connections are timed
// too, because a refusal that takes minutes counts as a failure here.
class PgServerTest : public QObject
{
    Q_OBJECT

    PgServer server;
    // Names of the connections made since the last cleanup(), which closes and removes them all.
    QStringList connections;

    // A connection made as the program will make it: from the URL text alone. Its name;
    // `error` gets the refusal or the driver's words when it does not open.
    QString openStore(const QString &urlText, QString *error)
    {
        // The list's length serves as a counter, giving store-0, store-1 and so on. Names stay
        // unique because the list only grows until cleanup() has removed every connection in it.
        const QString name = QStringLiteral("store-%1").arg(connections.size());
        connections.append(name);
        const StoreUrl url = StoreUrl::parse(urlText);
        if (!url.isPostgres()) {
            *error = url.errorString();
            // No connection has been added under this name yet, so the caller has to look at error
            // before using it.
            return name;
        }
        QSqlDatabase db = QSqlDatabase::addDatabase(url.driverName(), name);
        // On success error is left as it was, not cleared. Callers therefore pass a string that is
        // still empty and take empty to mean open.
        if (!url.applyTo(db))
            *error = QStringLiteral("applyTo refused");
        else if (!db.open())
            *error = db.lastError().text();
        return name;
    }

    // The false stops the lookup from opening a closed connection. Otherwise asking for one that
    // had failed would try again, and the isOpen() check in reach() would not see the first
    // result.
    static QSqlDatabase db(const QString &name) { return QSqlDatabase::database(name, false); }

    // libpq looks at PGPASSFILE when it connects, so this must run before openStore(). It applies
    // to the whole process and stays until changed.
    static void usePasswordFile(const QString &path) { qputenv("PGPASSFILE", QFile::encodeName(path)); }

private slots:
    void initTestCase()
    {
        VELMORA_START_PGSERVER(server);
        // Roles come before databases, since each database is created with one of them as its
        // owner.
        QVERIFY2(server.createRole(QStringLiteral("lobby"), kLobbyPassword), qPrintable(server.errorString()));
        QVERIFY2(server.createRole(QStringLiteral("garage"), kGaragePassword), qPrintable(server.errorString()));
        QVERIFY2(server.createDatabase(QStringLiteral("lobby_store"), QStringLiteral("lobby")),
                 qPrintable(server.errorString()));
        QVERIFY2(server.createDatabase(QStringLiteral("garage_store"), QStringLiteral("garage")),
                 qPrintable(server.errorString()));
        // libpq ignores a password file others may read.
        QCOMPARE(QFile::permissions(server.pgpassFile()) & 0x0077, QFileDevice::Permissions());
        // Comes after the roles and databases are made, so that a password passed on a command
        // line during setup would be noticed.
        for (const QString &command : server.commands())
            QVERIFY2(!command.contains(kLobbyPassword), qPrintable(command));

        // The URL built below is given a role and a database but no password, so the file has to
        // be in place before the first connection.
        usePasswordFile(server.pgpassFile());
        QString error;
        const QString connection =
            openStore(server.url(QStringLiteral("lobby"), QStringLiteral("lobby_store")), &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QSqlQuery query(db(connection));
        // first_seen is TEXT rather than a timestamp, so the server hands back the very characters
        // it was given and roundTrip() can compare strings.
        QVERIFY2(query.exec(QStringLiteral("CREATE TABLE faces (id SERIAL PRIMARY KEY, name TEXT, embedding BYTEA NOT "
                                           "NULL, first_seen TEXT)")),
                 qPrintable(query.lastError().text()));
        QVERIFY2(query.exec(QStringLiteral("CREATE TABLE logs (id SERIAL PRIMARY KEY, entrance TEXT)")),
                 qPrintable(query.lastError().text()));
    }

    // Runs before every data row too, and undoes the switch to a missing or wrong password file
    // that reach() makes.
    void init() { usePasswordFile(server.pgpassFile()); }

    void cleanup()
    {
        // Every connection opened so far, the one that made the tables too.
        for (const QString &name : std::as_const(connections)) {
            // The handle from db() is a temporary that is gone before removeDatabase() runs, and
            // the test's own queries went out of scope when it returned. Qt warns about a
            // connection that is removed while still in use.
            db(name).close();
            QSqlDatabase::removeDatabase(name);
        }
        connections.clear();
        // A test that fails between killing and restarting the server returns early; starting it
        // here keeps the tests after it from failing for the same reason.
        if (!server.isRunning())
            QVERIFY2(server.start(), qPrintable(server.errorString()));
    }

    void cleanupTestCase() { qunsetenv("PGPASSFILE"); }

    void roundTrip_data()
    {
        // The name is a QVariant, because a QString column could not carry an SQL NULL through to
        // the bound value.
        QTest::addColumn<QVariant>("name");
        QTest::addColumn<QByteArray>("embedding");
        QTest::addColumn<QString>("firstSeen");

        // 512 bytes hold each value from 0 to 255 twice. That includes the zero byte, which would
        // end a C string, and bytes that are not valid UTF-8.
        QByteArray everyByte;
        for (int i = 0; i < 512; ++i)
            everyByte.append(char(i % 256));
        QTest::newRow("plain name") << QVariant(QStringLiteral("Unnamed")) << QByteArray("\x01\x02\x03", 3)
                                    << "2027-01-04 20:15:00";
        // Quotes and a semicolon would break the statement if the name were pasted into the SQL;
        // bound as a value it has to come back unchanged.
        QTest::newRow("quotes, umlaut and sql in the name")
            << QVariant(QString::fromUtf8("Jörg O'Neil\"); DROP TABLE faces; --")) << QByteArray(16, '\0')
            << "2027-01-04 20:15:01";
        QTest::newRow("every byte in the embedding")
            << QVariant(QStringLiteral("Ana")) << everyByte << "2027-01-04 20:15:02";
        // A null variant that still has the type QString is bound as NULL, which is different from
        // an empty name.
        QTest::newRow("no name") << QVariant(QMetaType(QMetaType::QString)) << QByteArray("\xff", 1)
                                 << "2027-01-04 20:15:03";
    }
    void roundTrip()
    {
        QFETCH(QVariant, name);
        QFETCH(QByteArray, embedding);
        QFETCH(QString, firstSeen);

        // The option value is percent-encoded: %20 has to arrive at the server as a space, which
        // the query for application_name checks.
        const QString url = server.url(QStringLiteral("lobby"), QStringLiteral("lobby_store"),
                                       QStringLiteral("application_name=velmora%20lobby&connect_timeout=5"));
        QString error;
        const QString connection = openStore(url, &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));

        QSqlQuery query(db(connection));
        // Asks the server itself who is connected and where, so a part of the URL lost on the way
        // cannot go unnoticed.
        QVERIFY2(query.exec(QStringLiteral("SELECT current_user, current_database(), "
                                           "current_setting('application_name')")),
                 qPrintable(query.lastError().text()));
        QVERIFY(query.next());
        QCOMPARE(query.value(0).toString(), QStringLiteral("lobby"));
        QCOMPARE(query.value(1).toString(), QStringLiteral("lobby_store"));
        QCOMPARE(query.value(2).toString(), QStringLiteral("velmora lobby"));

        // RETURNING makes the INSERT give back a row, so the new id is fetched with next() like
        // the result of a SELECT.
        QVERIFY(query.prepare(QStringLiteral("INSERT INTO faces (name, embedding, first_seen) VALUES (?, ?, ?) "
                                             "RETURNING id")));
        // Values are bound by position, so this order has to match the column list in the
        // statement.
        query.addBindValue(name);
        query.addBindValue(embedding);
        query.addBindValue(firstSeen);
        QVERIFY2(query.exec(), qPrintable(query.lastError().text()));
        QVERIFY(query.next());
        const int id = query.value(0).toInt();
        QVERIFY(id > 0);

        // Read back on a connection of its own, so nothing comes from a cache of this one.
        const QString reader = openStore(url, &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QSqlQuery back(db(reader));
        QVERIFY(back.prepare(QStringLiteral("SELECT name, embedding, first_seen FROM faces WHERE id = ?")));
        back.addBindValue(id);
        QVERIFY2(back.exec(), qPrintable(back.lastError().text()));
        QVERIFY(back.next());
        // Compared separately, because toString() turns NULL into an empty string and the next
        // line alone could not tell the two apart.
        QCOMPARE(back.value(0).isNull(), name.isNull());
        QCOMPARE(back.value(0).toString(), name.toString());
        QCOMPARE(back.value(1).toByteArray(), embedding);
        QCOMPARE(back.value(2).toString(), firstSeen);
        QVERIFY(!back.next());
    }

    void reach_data()
    {
        // Each row names who connects to what, with which options and password file, and a part of
        // the message expected on refusal.
        QTest::addColumn<QString>("role");
        QTest::addColumn<QString>("database");
        QTest::addColumn<QString>("options");
        QTest::addColumn<QString>("passwordFile"); // "fixture", "missing" or "wrong"
        QTest::addColumn<QString>("error");        // empty: the connection opens

        const QString timeout = QStringLiteral("connect_timeout=5");
        QTest::newRow("own database") << "lobby"
                                      << "lobby_store" << timeout << "fixture"
                                      << "";
        QTest::newRow("own database, plain connection") << "garage"
                                                        << "garage_store"
                                                        << "sslmode=disable&connect_timeout=5"
                                                        << "fixture"
                                                        << "";
        // The password is right here, so the refusal comes from the database's permissions and not
        // from the login.
        QTest::newRow("another role's database") << "lobby"
                                                 << "garage_store" << timeout << "fixture"
                                                 << "permission denied for database \"garage_store\"";
        QTest::newRow("the server's own database") << "garage"
                                                   << "postgres" << timeout << "fixture"
                                                   << "permission denied for database \"postgres\"";
        QTest::newRow("no password file") << "lobby"
                                          << "lobby_store" << timeout << "missing"
                                          << "no password supplied";
        QTest::newRow("wrong password in the file") << "lobby"
                                                    << "lobby_store" << timeout << "wrong"
                                                    << "password authentication failed for user \"lobby\"";
        // The password file has no entry for the owner, so libpq has nothing to send when the
        // server asks.
        QTest::newRow("the owner needs a password over tcp") << PgServer::kOwner << "postgres" << timeout << "fixture"
                                                             << "no password supplied";
        // With sslmode=require libpq gives up when the server offers no SSL instead of carrying on
        // unencrypted, so the attempt must fail.
        QTest::newRow("ssl demanded of a server without it") << "lobby"
                                                             << "lobby_store"
                                                             << "sslmode=require&connect_timeout=5"
                                                             << "fixture"
                                                             << "server does not support SSL";
    }
    void reach()
    {
        QFETCH(QString, role);
        QFETCH(QString, database);
        QFETCH(QString, options);
        QFETCH(QString, passwordFile);
        QFETCH(QString, error);

        // For "fixture" neither branch applies and the file set by init() stays in use.
        if (passwordFile == QLatin1String("missing")) {
            // libpq treats a file that does not exist like one without a matching entry: it
            // connects without a password and the server's demand for one ends the attempt.
            usePasswordFile(server.folder() + QLatin1String("/no-such-pgpass"));
        } else if (passwordFile == QLatin1String("wrong")) {
            const QString path = server.folder() + QLatin1String("/wrong-pgpass");
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            // libpq skips a password file that group or others can access. Left with wider
            // permissions, this row would end in "no password supplied" instead of the failed
            // authentication it is meant to show.
            QVERIFY(file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner));
            // The fields are host, port, database, user and password; the * matches every
            // database. Host, port and role must fit the connection exactly, or the entry is
            // passed over.
            file.write(QStringLiteral("%1:%2:*:%3:not-the-password\n")
                           .arg(QString::fromLatin1(PgServer::kHost))
                           .arg(server.port())
                           .arg(role)
                           .toUtf8());
            // QFile buffers what is written, so the file must be closed before libpq reads it.
            file.close();
            usePasswordFile(path);
        }

        QString failure;
        QElapsedTimer clock;
        clock.start();
        // The message goes into failure, because error already holds the text this row expects.
        const QString connection = openStore(server.url(role, database, options), &failure);
        if (error.isEmpty()) {
            QVERIFY2(failure.isEmpty(), qPrintable(failure));
            QSqlQuery query(db(connection));
            QVERIFY2(query.exec(QStringLiteral("SELECT current_database()")), qPrintable(query.lastError().text()));
            QVERIFY(query.next());
            QCOMPARE(query.value(0).toString(), database);
        } else {
            // Only a part is compared, as the driver and libpq put words of their own around the
            // server's message.
            QVERIFY2(failure.contains(error), qPrintable(failure));
            QVERIFY(!db(connection).isOpen());
        }
        // The limit holds for both outcomes: a correct refusal that comes too late fails as well.
        QVERIFY2(clock.elapsed() < kNoHangMs, qPrintable(QString::number(clock.elapsed())));
    }

    // Killed, the server fails the open connection's next query at once and refuses new
    // ones; restarted, it serves new connections with every committed row.
    void killedAndRestarted()
    {
        const QString url =
            server.url(QStringLiteral("lobby"), QStringLiteral("lobby_store"), QStringLiteral("connect_timeout=5"));
        QString error;
        const QString connection = openStore(url, &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QSqlQuery query(db(connection));
        // Emptying the table first makes the final count exactly 1, whatever it held before.
        QVERIFY(query.exec(QStringLiteral("DELETE FROM logs")));
        // No transaction is open, so the row is committed when exec() returns and has to survive
        // the kill.
        QVERIFY(query.exec(QStringLiteral("INSERT INTO logs (entrance) VALUES ('2027-01-04 20:30:00')")));

        // Kept to show later that a new server process answers and not one that outlived the kill.
        const qint64 before = server.postmasterPid();
        QVERIFY2(server.kill(), qPrintable(server.errorString()));
        QVERIFY(!server.isRunning());

        QElapsedTimer clock;
        clock.start();
        // Uses the connection opened before the kill, which learns of the loss only when it next
        // talks to the server.
        QVERIFY(!query.exec(QStringLiteral("SELECT count(*) FROM logs")));
        QVERIFY(query.lastError().isValid());
        QVERIFY(!query.lastError().text().isEmpty());
        QString refused;
        // The name is not needed here; openStore() has noted it for cleanup() all the same.
        openStore(url, &refused);
        QVERIFY(!refused.isEmpty());
        QVERIFY2(clock.elapsed() < kNoHangMs, qPrintable(QString::number(clock.elapsed())));

        QVERIFY2(server.restart(), qPrintable(server.errorString()));
        QVERIFY(server.postmasterPid() != before);
        // The old connection is broken for good, so the check needs a new one. error is still
        // empty, because the refusal above went into its own string.
        const QString again = openStore(url, &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QSqlQuery count(db(again));
        QVERIFY2(count.exec(QStringLiteral("SELECT count(*) FROM logs")), qPrintable(count.lastError().text()));
        QVERIFY(count.next());
        QCOMPARE(count.value(0).toInt(), 1);
    }

    // A server that stops answering while its port stays open: a new connection gives up
    // after its connect_timeout; thawed, the old and new connections work.
    void frozen()
    {
        // The test has to sit out this timeout, so it is shorter than the 5 seconds used
        // elsewhere, and far below the 20 seconds of kNoHangMs.
        const QString url =
            server.url(QStringLiteral("garage"), QStringLiteral("garage_store"), QStringLiteral("connect_timeout=2"));
        QString error;
        // Opened before the freeze, to see later that an idle connection survives it.
        const QString early = openStore(url, &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));

        QVERIFY2(server.freeze(), qPrintable(server.errorString()));
        // Should the attempt hang, the server is thawed from here after kNoHangMs so that
        // the test fails instead of waiting forever.
        std::mutex mutex;
        std::condition_variable ended;
        bool finished = false;
        bool rescued = false;
        // The thread uses the locals around it by reference and has to be joined before the
        // function returns. That is why no QVERIFY stands between here and join(): an early return
        // would destroy a running std::thread and end the whole program.
        std::thread watchdog([&] {
            std::unique_lock<std::mutex> lock(mutex);
            // With the predicate, wait_for() returns false only if finished is still unset when
            // the time is up. It also copes with a wake-up for no reason and with a notification
            // sent before the wait began.
            if (!ended.wait_for(lock, std::chrono::milliseconds(kNoHangMs), [&] { return finished; })) {
                rescued = true;
                server.thaw();
            }
        });
        QElapsedTimer clock;
        clock.start();
        QString timedOut;
        openStore(url, &timedOut);
        // Read straight after the attempt, so joining and thawing do not count.
        const qint64 waitedMs = clock.elapsed();
        {
            // finished is set under the same mutex the watchdog checks it with; otherwise the
            // change could fall between its check and its wait, and the notification would be
            // missed.
            const std::lock_guard<std::mutex> lock(mutex);
            finished = true;
        }
        ended.notify_all();
        watchdog.join();
        // Comes before the checks on the result, so a failing one does not leave the server frozen
        // for the tests that follow. After join() the watchdog can no longer call thaw() at the
        // same time.
        QVERIFY2(server.thaw(), qPrintable(server.errorString()));
        qDebug() << "the frozen server's connection gave up after" << waitedMs << "ms";
        // Checked first, since an attempt that ended only because the watchdog thawed the server
        // says nothing about connect_timeout.
        QVERIFY2(!rescued, "the connection waited for the frozen server until it was thawed");
        QVERIFY2(timedOut.contains(QLatin1String("timeout")), qPrintable(timedOut));

        // The connection from before the freeze must answer again without being reopened.
        QSqlQuery query(db(early));
        QVERIFY2(query.exec(QStringLiteral("SELECT 1")), qPrintable(query.lastError().text()));
        const QString late = openStore(url, &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }
};

// A core application is enough: the tests use the SQL driver plugins but show no window.
QTEST_GUILESS_MAIN(PgServerTest)
#include "tst_pgserver.moc"
