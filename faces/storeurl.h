#pragma once

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

class QSqlDatabase;

namespace velmora {

// Where the face store lives, read from the "Database/url" setting: empty means faces.db
// on this computer; otherwise a PostgreSQL server that several computers share,
//
//     postgresql://[user@]host[:port]/database[?option=value&...]   (also postgres://)
//
// with percent-encoded user, host and database names and an IPv6 host in brackets. Only
// a few libpq options pass (allowedOptions()); the server's password never belongs in the
// URL, since the setting is stored in config.ini in plain text: libpq takes it from
// ~/.pgpass (or the file PGPASSFILE names) by itself when none is given. A URL with a
// password is refused, and no text of this class ever repeats it.
class StoreUrl
{
public:
    enum class Kind {
        Sqlite,   // faces.db in the configuration folder
        Postgres, // a PostgreSQL server through Qt's QPSQL driver
        Invalid,  // errorString() says why
    };

    static constexpr int kDefaultPort = 5432;
    static constexpr int kDefaultConnectTimeoutSeconds = 10;
    static constexpr int kMaxConnectTimeoutSeconds = 600;
    // The libpq connection options a URL may carry.
    static const QStringList &allowedOptions();

    StoreUrl() = default; // faces.db
    static StoreUrl parse(const QString &text);

    Kind kind() const { return m_kind; }
    bool isValid() const { return m_kind != Kind::Invalid; }
    bool isSqlite() const { return m_kind == Kind::Sqlite; }
    bool isPostgres() const { return m_kind == Kind::Postgres; }
    // Why the text was refused, in words for the user; empty when valid.
    QString errorString() const { return m_error; }

    // The Qt SQL driver: "QSQLITE" or "QPSQL" (empty when invalid).
    QString driverName() const;

    // The server's values, decoded (an IPv6 host without its brackets); empty for faces.db.
    QString hostName() const { return m_host; }
    int port() const { return m_port; }
    QString databaseName() const { return m_database; }
    QString userName() const { return m_user; } // empty: libpq's default, the login name
    // The options in the order written, decoded.
    QList<QPair<QString, QString>> options() const { return m_options; }
    // The options as QSqlDatabase::setConnectOptions takes them: "sslmode=require;connect_timeout=5".
    // A value with spaces, quotes or backslashes (a Windows path) comes quoted for libpq.
    // Without a connect_timeout, kDefaultConnectTimeoutSeconds is added: a server that does
    // not answer must not hold the program for the system's minutes-long TCP wait.
    QString connectOptions() const;

    // Gives a QPSQL connection this server's host, port, database, user and options, and
    // no password (libpq's password file supplies it). False, leaving `db` as it was, for
    // faces.db or an invalid URL.
    bool applyTo(QSqlDatabase &db) const;

    // For the log and the status line, never with a secret: "faces.db", the server's URL
    // written anew, or, for a refused text, what of it can be shown (no password, no options).
    QString displayText() const;

private:
    Kind m_kind = Kind::Sqlite;
    QString m_error;
    QString m_host;
    int m_port = 0;
    QString m_database;
    QString m_user;
    QList<QPair<QString, QString>> m_options;
    QString m_shownWhenInvalid;
};

} // namespace velmora
