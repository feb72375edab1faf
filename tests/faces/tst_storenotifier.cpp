// Store notices between two stations on one PostgreSQL server of the test's own: the
// triggers' notices reach the other station's notifier, not the writer's own; a malformed
// notice is dropped with a warning; a restarted server ends the subscription and a new
// one works again.
#include <QtTest>

#include <QFile>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

#include "faces/storenotifier.h"
#include "faces/storeurl.h"
#include "pgserver.h"

using velmora::StoreNotifier;
using velmora::StoreUrl;
using velmora::test::PgServer;

namespace {

// Changes the store through one PostgreSQL connection and checks which notices reach a notifier on
// another. The whole run shares one server, one database and two named connections, opened in
// initTestCase() together with the tables and triggers. Each test subscribes its own notifiers,
// puts signal spies on them, runs SQL on the first connection and waits in the event loop for
// changed(). Rows are not cleared between tests, so each insert carries an id of its own. The
// restart test breaks both connections and has to open them again before it can go on.
constexpr int kReachMs = 1000;
const QString kFirst = QStringLiteral("station-lobby");
const QString kSecond = QStringLiteral("station-garage");

// The false keeps Qt from opening a closed connection behind the caller's back. After a restart a
// connection must come back through open(), not as a side effect of a lookup.
QSqlDatabase db(const QString &name)
{
    return QSqlDatabase::database(name, false);
}

// Runs one statement on a named connection. *error is written only on failure, so a caller may
// reuse one string over many calls.
bool exec(const QString &connection, const QString &sql, QString *error = nullptr)
{
    QSqlQuery query(db(connection));
    if (query.exec(sql))
        return true;
    if (error)
        *error = query.lastError().text();
    return false;
}

// One changed() as text: "faces:7:update".
QString changeText(const QList<QVariant> &arguments)
{
    // The argument order is that of changed(): table, id, operation. The id is read as 64 bits, so
    // a large one is not cut short in the comparison.
    return QStringLiteral("%1:%2:%3")
        .arg(arguments.at(0).toString())
        .arg(arguments.at(1).toLongLong())
        .arg(arguments.at(2).toString());
}

// The texts stay in the order the signals came, so comparing with a list also checks the order of
// the notices.
QStringList changes(const QSignalSpy &spy)
{
    QStringList texts;
    for (const QList<QVariant> &arguments : spy)
        texts << changeText(arguments);
    return texts;
}

} // namespace

class TestStoreNotifier : public QObject
{
    Q_OBJECT

    PgServer server;
    QString url;

    // Used for the first opening and again after a restart. A known name is reused, because
    // addDatabase() on an existing name would replace the connection and warn. Closing first drops
    // a session the server has already ended, and is harmless on a new connection.
    bool open(const QString &name)
    {
        QSqlDatabase connection = QSqlDatabase::contains(name) ? QSqlDatabase::database(name, false)
                                                               : QSqlDatabase::addDatabase("QPSQL", name);
        connection.close();
        StoreUrl::parse(url).applyTo(connection);
        return connection.open();
    }

private slots:
    void initTestCase()
    {
        VELMORA_START_PGSERVER(server);
        QVERIFY2(server.createRole(QStringLiteral("station"), QStringLiteral("st-pw")),
                 qPrintable(server.errorString()));
        QVERIFY2(server.createDatabase(QStringLiteral("store"), QStringLiteral("station")),
                 qPrintable(server.errorString()));
        // libpq looks up the password in the file this variable names, so it has to be set before
        // the first open() below.
        qputenv("PGPASSFILE", QFile::encodeName(server.pgpassFile()));
        url = server.url(QStringLiteral("station"), QStringLiteral("store"), QStringLiteral("connect_timeout=5"));
        QVERIFY2(open(kFirst), qPrintable(db(kFirst).lastError().text()));
        QVERIFY2(open(kSecond), qPrintable(db(kSecond).lastError().text()));

        QString error;
        for (const char *sql : {"CREATE TABLE faces (id SERIAL PRIMARY KEY, name TEXT)",
                                "CREATE TABLE embeddings (id SERIAL PRIMARY KEY, face_id INTEGER, embedding BYTEA)",
                                "CREATE TABLE logs (id SERIAL PRIMARY KEY, face_id INTEGER)"})
            QVERIFY2(exec(kFirst, QLatin1String(sql), &error), qPrintable(error));
        // Twice, as every station's start does: the second run replaces the first's.
        for (int run = 0; run < 2; ++run) {
            for (const QString &sql : StoreNotifier::triggerSql())
                QVERIFY2(exec(kFirst, sql, &error), qPrintable(error + "\n" + sql));
        }
        // Reads the catalog instead of trusting the statements' success: one trigger each on
        // faces, embeddings and logs makes 3, also after the second run.
        QSqlQuery count(db(kFirst));
        QVERIFY(count.exec("SELECT count(*) FROM pg_trigger WHERE tgname = 'velmora_store_notify'"));
        QVERIFY(count.next());
        QCOMPARE(count.value(0).toInt(), 3);
    }

    void cleanupTestCase()
    {
        for (const QString &name : {kFirst, kSecond}) {
            // removeDatabase() warns when a connection is still in use. The handle from db() is a
            // temporary that ends with this statement, so none is left by the next line.
            db(name).close();
            QSqlDatabase::removeDatabase(name);
        }
        qunsetenv("PGPASSFILE");
    }

    void otherStationsChanges_data()
    {
        QTest::addColumn<QStringList>("before"); // run on the first station first, unwatched
        QTest::addColumn<QString>("change");     // the first station's change
        QTest::addColumn<QStringList>("seen");   // what the second station hears

        // Ids are written out so that the expected notice is known beforehand, and differ from row
        // to row because the rows share one database. Without that, a second insert of 11 would
        // break the primary key.
        QTest::newRow("face enrolled") << QStringList{} << "INSERT INTO faces (id, name) VALUES (11, 'Unnamed')"
                                       << QStringList{"faces:11:insert"};
        QTest::newRow("face renamed") << QStringList{"INSERT INTO faces (id, name) VALUES (12, 'Unnamed')"}
                                      << "UPDATE faces SET name = 'Ana' WHERE id = 12"
                                      << QStringList{"faces:12:update"};
        QTest::newRow("face deleted") << QStringList{"INSERT INTO faces (id, name) VALUES (13, 'Bo')"}
                                      << "DELETE FROM faces WHERE id = 13" << QStringList{"faces:13:delete"};
        QTest::newRow("embedding added") << QStringList{}
                                         << "INSERT INTO embeddings (id, face_id, embedding) VALUES (21, 11, '\\x0102')"
                                         << QStringList{"embeddings:21:insert"};
        QTest::newRow("embedding removed")
            << QStringList{"INSERT INTO embeddings (id, face_id, embedding) VALUES (22, 11, '\\x03')"}
            << "DELETE FROM embeddings WHERE id = 22" << QStringList{"embeddings:22:delete"};
        // The one row that expects silence: an update of embeddings gives no notice, while updates
        // of faces and logs do.
        QTest::newRow("embedding rewritten, no notice")
            << QStringList{"INSERT INTO embeddings (id, face_id, embedding) VALUES (23, 11, '\\x04')"}
            << "UPDATE embeddings SET embedding = '\\x05' WHERE id = 23" << QStringList{};
        QTest::newRow("visit opened") << QStringList{} << "INSERT INTO logs (id, face_id) VALUES (31, 11)"
                                      << QStringList{"logs:31:insert"};
        QTest::newRow("visit closed") << QStringList{"INSERT INTO logs (id, face_id) VALUES (32, 11)"}
                                      << "UPDATE logs SET face_id = 12 WHERE id = 32" << QStringList{"logs:32:update"};
        // PostgreSQL carries out an INSERT inside WITH completely even though the outer SELECT
        // never reads it. Both faces are thus added by one statement and one commit, and two
        // separate notices must come out, 14 before 15.
        QTest::newRow("two faces in one transaction")
            << QStringList{}
            << "WITH added AS (INSERT INTO faces (id, name) VALUES (14, 'C'), (15, 'D') RETURNING id) SELECT 1"
            << QStringList{"faces:14:insert", "faces:15:insert"};
    }

    void otherStationsChanges()
    {
        QFETCH(QStringList, before);
        QFETCH(QString, change);
        QFETCH(QStringList, seen);
        QString error;
        for (const QString &sql : before)
            QVERIFY2(exec(kFirst, sql, &error), qPrintable(error));
        QTest::qWait(100); // the notices of `before` come and go unheard

        // Both notifiers subscribe after the preparing statements, so only the change under test
        // can be counted. For "face renamed" the insert of 12 is over by now and only
        // faces:12:update may arrive.
        StoreNotifier second;
        StoreNotifier first;
        QVERIFY2(second.subscribe(db(kSecond)), qPrintable(second.errorString()));
        QVERIFY2(first.subscribe(db(kFirst)), qPrintable(first.errorString()));
        QVERIFY(second.isSubscribed());
        // The spies are in place before the change is made; a signal sent earlier than its spy
        // would be missed.
        QSignalSpy heard(&second, &StoreNotifier::changed);
        QSignalSpy own(&first, &StoreNotifier::changed);

        QVERIFY2(exec(kFirst, change, &error), qPrintable(error));
        if (seen.isEmpty()) {
            // An expected count of 0 would match at once and prove nothing, so silence is given
            // the full time a notice may take.
            QTest::qWait(kReachMs);
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(heard.count(), seen.size(), kReachMs);
        }
        // The wait above looked only at the number; this compares table, id, operation and order.
        QCOMPARE(changes(heard), seen);
        // The writer's own notifier hears nothing of it.
        QTest::qWait(50);
        QCOMPARE(changes(own), QStringList());
    }

    void malformedNoticesAreIgnored_data()
    {
        // Most rows break one part of table:id:operation and leave the others well formed, so that
        // each check is tried by itself. The 20-digit id lies above the largest signed 64-bit
        // value, 9223372036854775807.
        QTest::addColumn<QString>("payload");
        QTest::newRow("no operation") << "faces:12";
        QTest::newRow("one part too many") << "faces:12:insert:x";
        QTest::newRow("id not a number") << "faces:abc:insert";
        QTest::newRow("negative id") << "faces:-3:insert";
        QTest::newRow("id zero") << "faces:0:delete";
        QTest::newRow("id beyond 64 bits") << "faces:99999999999999999999:insert";
        QTest::newRow("unknown operation") << "faces:12:upsert";
        QTest::newRow("no table") << ":12:insert";
        QTest::newRow("table in capitals") << "FACES:12:insert";
        QTest::newRow("blank inside") << "faces: 12:insert";
        QTest::newRow("empty") << "";
    }

    void malformedNoticesAreIgnored()
    {
        QFETCH(QString, payload);
        StoreNotifier second;
        QVERIFY2(second.subscribe(db(kSecond)), qPrintable(second.errorString()));
        QSignalSpy heard(&second, &StoreNotifier::changed);
        // Has to be set before the notice is sent. QtTest also fails the test when an announced
        // message never comes, so this line proves the warning as well as keeping it out of the
        // output.
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression("^⛔️ Store notice ignored, not <table>:<id>:<operation>: \".*\"$"));
        // The payload is sent with pg_notify() directly, past the triggers, and is bound as a
        // value so that its text needs no quoting.
        QSqlQuery notify(db(kFirst));
        QVERIFY(notify.prepare("SELECT pg_notify('velmora_store', ?)"));
        notify.addBindValue(payload);
        QVERIFY2(notify.exec(), qPrintable(notify.lastError().text()));
        // A good one after it: heard, so the bad one has surely been read.
        QVERIFY(exec(kFirst, "SELECT pg_notify('velmora_store', 'logs:99:insert')"));
        QTRY_COMPARE_WITH_TIMEOUT(heard.count(), 1, kReachMs);
        // Both notices come from the same connection, one commit after the other, so they arrive
        // in that order. Exactly one signal means the malformed one was read and gave none.
        QCOMPARE(changes(heard), QStringList{"logs:99:insert"});
    }

    void notAPostgresConnection()
    {
        QSqlDatabase local = QSqlDatabase::addDatabase("QSQLITE", "local");
        local.setDatabaseName(":memory:");
        QVERIFY(local.open());
        StoreNotifier notifier;
        QVERIFY(!notifier.subscribe(local));
        QVERIFY(!notifier.isSubscribed());
        QVERIFY(!notifier.errorString().isEmpty());
        local.close();
        // The variable is itself a handle on the connection. It must let go before
        // removeDatabase(), or Qt warns that the connection is still in use.
        local = QSqlDatabase();
        QSqlDatabase::removeDatabase("local");
    }

    // The server restarted: the subscription is reported lost; on the connection opened
    // again, a new one hears the other station again.
    void restartedServer()
    {
        StoreNotifier second;
        QVERIFY2(second.subscribe(db(kSecond)), qPrintable(second.errorString()));
        QSignalSpy lost(&second, &StoreNotifier::subscriptionLost);
        QSignalSpy heard(&second, &StoreNotifier::changed);

        QTest::ignoreMessage(QtWarningMsg, "❌ Store notices lost: the server closed the connection");
        QVERIFY2(server.restart(), qPrintable(server.errorString()));
        QTRY_COMPARE_WITH_TIMEOUT(lost.count(), 1, 10000);
        QVERIFY(!second.isSubscribed());

        // The restart ended both sessions, the writer's too, so both connections are opened anew
        // before anything is subscribed or written.
        QVERIFY2(open(kFirst), qPrintable(db(kFirst).lastError().text()));
        QVERIFY2(open(kSecond), qPrintable(db(kSecond).lastError().text()));
        // The same notifier object subscribes again, and the spies stay attached to it. That lets
        // the last check show that subscribing anew reports no second loss.
        QVERIFY2(second.subscribe(db(kSecond)), qPrintable(second.errorString()));
        QVERIFY(exec(kFirst, "INSERT INTO faces (id, name) VALUES (41, 'After')"));
        QTRY_COMPARE_WITH_TIMEOUT(heard.count(), 1, kReachMs);
        QCOMPARE(changes(heard), QStringList{"faces:41:insert"});
        QCOMPARE(lost.count(), 1);
    }
};

// No window is needed, but the application object is: the waits above run its event loop. The moc
// file is included below because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestStoreNotifier)
#include "tst_storenotifier.moc"
