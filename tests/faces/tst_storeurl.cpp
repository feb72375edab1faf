// The "Database/url" setting read into the values of a QPSQL connection, and the texts it
// refuses, without ever repeating a password.
#include <QtTest>

#include <QSqlDatabase>

#include "faces/storeurl.h"

using velmora::StoreUrl;

class StoreUrlTest : public QObject
{
    Q_OBJECT

private slots:
    void accepted_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("server");
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        QTest::addColumn<QString>("database");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("options");
        QTest::addColumn<QString>("shown");

        QTest::newRow("empty is faces.db") << "" << false << "" << 0 << ""
                                           << ""
                                           << ""
                                           << "faces.db";
        QTest::newRow("blanks only are faces.db") << "  \t " << false << "" << 0 << ""
                                                  << ""
                                                  << ""
                                                  << "faces.db";
        QTest::newRow("full url with options")
            << "postgresql://velmora@db.local:5432/velmora?sslmode=require&connect_timeout=5" << true << "db.local"
            << 5432 << "velmora"
            << "velmora"
            << "sslmode=require;connect_timeout=5"
            << "postgresql://velmora@db.local:5432/velmora?sslmode=require&connect_timeout=5";
        QTest::newRow("short scheme, no user, default port and time-out")
            << "postgres://db.local/velmora" << true << "db.local" << 5432 << "velmora"
            << ""
            << "connect_timeout=10"
            << "postgresql://db.local:5432/velmora";
        QTest::newRow("scheme in capitals, blanks around")
            << "  PostgreSQL://store.example.org:6000/faces " << true << "store.example.org" << 6000 << "faces"
            << ""
            << "connect_timeout=10"
            << "postgresql://store.example.org:6000/faces";
        QTest::newRow("percent-encoded user and database names")
            << "postgresql://J%C3%B6rg%20M%40x@db.local/face%20store%2F2" << true << "db.local" << 5432
            << "face store/2" << QString::fromUtf8("Jörg M@x") << "connect_timeout=10"
            << "postgresql://J%C3%B6rg%20M%40x@db.local:5432/face%20store%2F2";
        QTest::newRow("encoded colon in the user is no password")
            << "postgresql://lobby%3Acam@db.local/velmora" << true << "db.local" << 5432 << "velmora"
            << "lobby:cam"
            << "connect_timeout=10"
            << "postgresql://lobby%3Acam@db.local:5432/velmora";
        QTest::newRow("ipv6 host in brackets with port")
            << "postgresql://velmora@[2001:db8::7]:6543/velmora" << true << "2001:db8::7" << 6543 << "velmora"
            << "velmora"
            << "connect_timeout=10"
            << "postgresql://velmora@[2001:db8::7]:6543/velmora";
        QTest::newRow("ipv6 loopback without port")
            << "postgresql://[::1]/velmora" << true << "::1" << 5432 << "velmora"
            << ""
            << "connect_timeout=10"
            << "postgresql://[::1]:5432/velmora";
        QTest::newRow("socket folder as host") << "postgresql://velmora@%2Fvar%2Frun%2Fpostgresql/velmora" << true
                                               << "/var/run/postgresql" << 5432 << "velmora"
                                               << "velmora"
                                               << "connect_timeout=10"
                                               << "postgresql://velmora@%2Fvar%2Frun%2Fpostgresql:5432/velmora";
        QTest::newRow("windows certificate path quoted for libpq")
            << "postgresql://h/d?sslmode=verify-full&sslrootcert=C%3A%5CProgram%20Files%5Cvelmora%5Croot.crt" << true
            << "h" << 5432 << "d"
            << ""
            << "sslmode=verify-full;sslrootcert='C:\\\\Program Files\\\\velmora\\\\root.crt';connect_timeout=10"
            << "postgresql://h:5432/d?sslmode=verify-full&sslrootcert=C:%5CProgram%20Files%5Cvelmora%5Croot.crt";
        QTest::newRow("every other allowed option, empty pieces skipped")
            << "postgresql://h/d?application_name=velmora-lobby&&target_session_attrs=read-write"
               "&sslcert=/home/u/c.crt&sslkey=/home/u/c.key&"
            << true << "h" << 5432 << "d"
            << ""
            << "application_name=velmora-lobby;target_session_attrs=read-write;sslcert=/home/u/c.crt;"
               "sslkey=/home/u/c.key;connect_timeout=10"
            << "postgresql://h:5432/d?application_name=velmora-lobby&target_session_attrs=read-write"
               "&sslcert=/home/u/c.crt&sslkey=/home/u/c.key";
        QTest::newRow("quote in an application name")
            << "postgresql://h/d?application_name=Anna%27s%20desk" << true << "h" << 5432 << "d"
            << ""
            << "application_name='Anna\\'s desk';connect_timeout=10"
            << "postgresql://h:5432/d?application_name=Anna%27s%20desk";
        QTest::newRow("colon and at in an option value are no password")
            << "postgresql://h/d?sslrootcert=/certs/a:b@c.crt" << true << "h" << 5432 << "d"
            << ""
            << "sslrootcert=/certs/a:b@c.crt;connect_timeout=10"
            << "postgresql://h:5432/d?sslrootcert=/certs/a:b%40c.crt";
        QTest::newRow("encoded at in the database name") << "postgresql://h/db%40x" << true << "h" << 5432 << "db@x"
                                                         << ""
                                                         << "connect_timeout=10"
                                                         << "postgresql://h:5432/db%40x";
    }
    void accepted()
    {
        QFETCH(QString, text);
        QFETCH(bool, server);
        QFETCH(QString, host);
        QFETCH(int, port);
        QFETCH(QString, database);
        QFETCH(QString, user);
        QFETCH(QString, options);
        QFETCH(QString, shown);

        const StoreUrl url = StoreUrl::parse(text);
        QVERIFY2(url.isValid(), qPrintable(url.errorString()));
        QVERIFY(url.errorString().isEmpty());
        QCOMPARE(url.isPostgres(), server);
        QCOMPARE(url.isSqlite(), !server);
        QCOMPARE(url.driverName(), server ? QStringLiteral("QPSQL") : QStringLiteral("QSQLITE"));
        QCOMPARE(url.hostName(), host);
        QCOMPARE(url.port(), port);
        QCOMPARE(url.databaseName(), database);
        QCOMPARE(url.userName(), user);
        QCOMPARE(url.connectOptions(), options);
        QCOMPARE(url.displayText(), shown);
        if (server) // what is shown reads back as the same server
            QCOMPARE(StoreUrl::parse(shown).connectOptions(), options);

        // A connection gets exactly these values, and no password even if one was set before.
        const QString name = QStringLiteral("storeurl-probe");
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
            db.setPassword(QStringLiteral("left over"));
            QCOMPARE(url.applyTo(db), server);
            if (server) {
                QCOMPARE(db.hostName(), host);
                QCOMPARE(db.port(), port);
                QCOMPARE(db.databaseName(), database);
                QCOMPARE(db.userName(), user);
                QCOMPARE(db.password(), QString());
                QCOMPARE(db.connectOptions(), options);
            }
        }
        QSqlDatabase::removeDatabase(name);
    }

    void refused_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("error");  // a part of the error text
        QTest::addColumn<QString>("secret"); // never in any text
        QTest::addColumn<QString>("shown");

        const QString pgpass = QStringLiteral("Put the password in ~/.pgpass (or the file PGPASSFILE names)");
        const QString start = QStringLiteral("postgresql://…");
        QTest::newRow("password in the url")
            << "postgresql://velmora:s3cretZq@db.local/velmora" << pgpass << "s3cretZq" << start;
        QTest::newRow("empty password") << "postgresql://velmora:@db.local/velmora" << pgpass << "" << start;
        QTest::newRow("password with an unencoded slash")
            << "postgres://velmora:Zq7/w9@db.local/velmora" << pgpass << "Zq7"
            << "postgres://…";
        QTest::newRow("password with an unencoded question mark and port-like start")
            << "postgresql://velmora:5432?Zq7x@db.local/velmora" << pgpass << "Zq7x" << start;
        QTest::newRow("password with an unencoded hash")
            << "postgresql://velmora:Zq#7x@db.local/velmora" << pgpass << "Zq#7x" << start;
        QTest::newRow("password among the options")
            << "postgresql://db.local/velmora?sslmode=require&password=Zq7w9" << pgpass << "Zq7w9"
            << "postgresql://db.local:5432/…";

        const QString other = QStringLiteral("or leave the URL empty for faces.db");
        const QString bad = QStringLiteral("(invalid database URL)");
        QTest::newRow("another scheme") << "mysql://u@h/d"
                                        << "scheme \"mysql\" is not supported"
                                        << "" << bad;
        QTest::newRow("web address") << "https://db.local/velmora" << other << "" << bad;
        QTest::newRow("a file path") << "/home/u/faces.db"
                                     << "must have the form postgresql://"
                                     << "" << bad;

        const QString noDatabase = QStringLiteral("names no database");
        QTest::newRow("no database") << "postgresql://db.local" << noDatabase << ""
                                     << "postgresql://db.local:5432/…";
        QTest::newRow("slash but no database") << "postgresql://db.local/" << noDatabase << ""
                                               << "postgresql://db.local:5432/…";
        QTest::newRow("options but no database") << "postgresql://db.local?sslmode=require" << noDatabase << ""
                                                 << "postgresql://db.local:5432/…";
        QTest::newRow("no server") << "postgresql:///velmora"
                                   << "names no server"
                                   << "" << start;
        QTest::newRow("user but no server") << "postgresql://u@/velmora"
                                            << "names no server"
                                            << "" << start;
        QTest::newRow("at but no user") << "postgresql://@h/velmora"
                                        << "no user name"
                                        << "" << start;
        QTest::newRow("unencoded at in the user") << "postgresql://a@b@h/velmora"
                                                  << "%40"
                                                  << "" << start;

        const QString port = QStringLiteral("bad port: a number from 1 to 65535");
        QTest::newRow("port with a letter") << "postgresql://h:54x2/d" << port << "" << start;
        QTest::newRow("port zero") << "postgresql://h:0/d" << port << "" << start;
        QTest::newRow("port above 65535") << "postgresql://h:65536/d" << port << "" << start;
        QTest::newRow("port empty") << "postgresql://h:/d" << port << "" << start;
        QTest::newRow("port negative") << "postgresql://h:-1/d" << port << "" << start;
        QTest::newRow("port after ipv6 empty") << "postgresql://[::1]:/d" << port << "" << start;

        QTest::newRow("ipv6 without brackets") << "postgresql://2001:db8::7:5432/d"
                                               << "in brackets, as [::1]"
                                               << "" << start;
        QTest::newRow("ipv6 bracket not closed") << "postgresql://[::1/d"
                                                 << "closing ']'"
                                                 << "" << start;
        QTest::newRow("brackets around a name") << "postgresql://[db.local]/d"
                                                << "bad IPv6 address"
                                                << "" << start;
        QTest::newRow("junk after ipv6") << "postgresql://[::1]x/d"
                                         << "other than a port"
                                         << "" << start;
        QTest::newRow("two servers") << "postgresql://a,b/d"
                                     << "only one server"
                                     << "" << start;
        QTest::newRow("blank in the server name") << "postgresql://db local/d"
                                                  << "bad server name"
                                                  << "" << start;
        QTest::newRow("options smuggled into the server name") << "postgresql://h%20password%3Dx/d"
                                                               << "bad server name"
                                                               << "" << start;

        QTest::newRow("bad percent-encoding in the user") << "postgresql://J%G1@h/d"
                                                          << "user name in the database URL has a bad percent-encoding"
                                                          << "" << start;
        QTest::newRow("truncated percent-encoding in the database")
            << "postgresql://h/d%4"
            << "database name in the database URL has a bad percent-encoding"
            << ""
            << "postgresql://h:5432/…";
        QTest::newRow("database name not utf-8") << "postgresql://h/%FF"
                                                 << "bad percent-encoding"
                                                 << ""
                                                 << "";
        QTest::newRow("control character in the database name") << "postgresql://h/a%0Ab"
                                                                << "must not contain control characters"
                                                                << ""
                                                                << "";
        QTest::newRow("control character in the user") << "postgresql://a%07@h/d"
                                                       << "must not contain control characters"
                                                       << "" << start;
        QTest::newRow("slash in the database name") << "postgresql://h/a/b"
                                                    << "%2F"
                                                    << ""
                                                    << "";
        QTest::newRow("fragment") << "postgresql://h/d#x"
                                  << "'#'"
                                  << ""
                                  << "";

        QTest::newRow("unknown option") << "postgresql://h/d?sslmod=require"
                                        << "option \"sslmod\" is not supported; it may carry sslmode, sslrootcert"
                                        << ""
                                        << "";
        QTest::newRow("host among the options") << "postgresql://h/d?host=evil.example"
                                                << "\"host\" is not supported"
                                                << ""
                                                << "";
        QTest::newRow("option names in capitals") << "postgresql://h/d?SSLMODE=require"
                                                  << "\"SSLMODE\""
                                                  << ""
                                                  << "";
        QTest::newRow("option without value") << "postgresql://h/d?sslmode"
                                              << "\"sslmode\" has no value"
                                              << ""
                                              << "";
        QTest::newRow("option with empty value") << "postgresql://h/d?sslmode="
                                                 << "has no value"
                                                 << ""
                                                 << "";
        QTest::newRow("option given twice") << "postgresql://h/d?connect_timeout=5&connect_timeout=9"
                                            << "\"connect_timeout\" twice"
                                            << ""
                                            << "";
        const QString separators = QStringLiteral("must not contain ';', '=' or control characters");
        QTest::newRow("semicolon smuggling another option")
            << "postgresql://h/d?application_name=a%3Bhost%3Devil" << separators << ""
            << "";
        QTest::newRow("semicolon in a value") << "postgresql://h/d?sslkey=/keys/a%3Bb.key" << separators << ""
                                              << "";
        QTest::newRow("equals sign in a value") << "postgresql://h/d?application_name=a=b" << separators << ""
                                                << "";
        QTest::newRow("tab in a value") << "postgresql://h/d?application_name=a%09b" << separators << ""
                                        << "";
        QTest::newRow("unknown ssl mode") << "postgresql://h/d?sslmode=on"
                                          << "must be one of disable, allow"
                                          << ""
                                          << "";
        QTest::newRow("unknown session kind") << "postgresql://h/d?target_session_attrs=master"
                                              << "must be one of any, read-write"
                                              << ""
                                              << "";
        const QString timeout = QStringLiteral("seconds from 1 to 600");
        QTest::newRow("time-out zero waits forever") << "postgresql://h/d?connect_timeout=0" << timeout << ""
                                                     << "";
        QTest::newRow("time-out in words") << "postgresql://h/d?connect_timeout=5s" << timeout << ""
                                           << "";
        QTest::newRow("time-out too long") << "postgresql://h/d?connect_timeout=601" << timeout << ""
                                           << "";
    }
    void refused()
    {
        QFETCH(QString, text);
        QFETCH(QString, error);
        QFETCH(QString, secret);
        QFETCH(QString, shown);

        const StoreUrl url = StoreUrl::parse(text);
        QVERIFY(!url.isValid());
        QCOMPARE(url.kind(), StoreUrl::Kind::Invalid);
        QVERIFY2(url.errorString().contains(error), qPrintable(url.errorString()));
        QVERIFY(!url.isSqlite());
        QVERIFY(!url.isPostgres());
        QCOMPARE(url.driverName(), QString());
        QCOMPARE(url.connectOptions(), QString());
        if (shown.isEmpty())
            shown = QStringLiteral("postgresql://h:5432/…");
        QCOMPARE(url.displayText(), shown);
        if (!secret.isEmpty()) {
            QVERIFY(!url.errorString().contains(secret));
            QVERIFY(!url.displayText().contains(secret));
        }

        const QString name = QStringLiteral("storeurl-refused");
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
            db.setHostName(QStringLiteral("kept"));
            QVERIFY(!url.applyTo(db));
            QCOMPARE(db.hostName(), QStringLiteral("kept"));
        }
        QSqlDatabase::removeDatabase(name);
    }

    // faces.db is not a server: a SQLite connection is left alone.
    void sqliteConnectionUntouched()
    {
        const QString name = QStringLiteral("storeurl-sqlite");
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
            db.setDatabaseName(QStringLiteral("faces.db"));
            QVERIFY(!StoreUrl::parse(QStringLiteral("postgresql://h/d")).applyTo(db));
            QVERIFY(!StoreUrl::parse(QString()).applyTo(db));
            QCOMPARE(db.databaseName(), QStringLiteral("faces.db"));
            QCOMPARE(db.hostName(), QString());
        }
        QSqlDatabase::removeDatabase(name);
    }
};

QTEST_GUILESS_MAIN(StoreUrlTest)
#include "tst_storeurl.moc"
