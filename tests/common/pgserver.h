#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

namespace velmora::test {

// A PostgreSQL server of the test's own, made from scratch in a folder below the system's
// temporary folder and listening on a free TCP port of 127.0.0.1, for tests of a shared
// face store against the real thing, faults included.
//
// Its owner (kOwner) connects without a password over the Unix socket in that folder; every
// other role logs in over TCP with scram-sha-256 and finds its password only in
// pgpassFile(), which the test points PGPASSFILE at, as a user's ~/.pgpass would serve the
// program. A role reaches only the databases it owns (PUBLIC may connect to none).
//
// The server refuses to run as root, so under root (CI's containers) initdb and pg_ctl run
// as the "postgres" user the Debian package creates (or "nobody"): the child process drops
// to that user before exec, no sudo or runuser involved. The folder is that user's;
// that is why it lies in /tmp and not below the test's HOME, which that user cannot reach
// (and whose long path would not fit a socket's name either).
//
// The destructor stops the server (thawed first, SIGKILL if it will not go) and removes
// the folder.
class PgServer
{
public:
    static constexpr const char *kOwner = "velmora_owner";
    static constexpr const char *kHost = "127.0.0.1";

    PgServer();
    ~PgServer();
    PgServer(const PgServer &) = delete;
    PgServer &operator=(const PgServer &) = delete;

    // The folder with initdb and pg_ctl: $VELMORA_PG_BINDIR, the newest
    // /usr/lib/postgresql/<version>/bin, or the one on PATH. Empty when there is none.
    static QString binDir();
    // Why no server can be made here (no binaries, no QPSQL driver); empty when one can.
    static QString unavailableReason();

    // The first call makes the cluster (initdb) and starts it; later calls start it again.
    // Returns once the server accepts connections; false with errorString() otherwise.
    bool start();
    // A clean shutdown (pg_ctl stop -m fast).
    bool stop();
    // SIGKILL to the postmaster, as a crash would; returns once it and its backends are gone
    // (and its lock files, should nothing reap the dead postmaster within 5 s).
    bool kill();
    // stop() when it runs, then start() (after kill(): crash recovery on the same data).
    bool restart();
    // SIGSTOP / SIGCONT to the postmaster and each of its children (backends and helpers):
    // a server that no longer answers while its port stays open.
    bool freeze();
    bool thaw();
    bool isRunning() const;

    // A login role with `password`, added to the password file. Names are plain lowercase
    // identifiers ([a-z_][a-z0-9_]*).
    bool createRole(const QString &name, const QString &password);
    // A database owned by `owner`, closed to every other role.
    bool createDatabase(const QString &name, const QString &owner);

    // The program's "Database/url" text for `role` on `database`, without a password;
    // `query` ("connect_timeout=2&sslmode=disable") is appended after a '?' when given.
    QString url(const QString &role, const QString &database, const QString &query = QString()) const;

    int port() const { return m_port; }
    QString folder() const;
    QString socketDir() const { return folder(); }
    QString dataDir() const;
    QString pgpassFile() const;
    qint64 postmasterPid() const;
    // The server's own log so far.
    QString serverLog() const;
    // Every command run, as typed in a shell, in order.
    QStringList commands() const { return m_commands; }
    QString errorString() const { return m_error; }

private:
    bool initialise();
    bool startOnce();
    bool run(const QString &tool, const QStringList &arguments, int timeoutMs);
    bool admin(const QStringList &statements);
    bool chownToServerUser(const QString &path);
    void releaseLocks();
    bool fail(const QString &why);

    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_binDir;
    int m_port = 0;
    bool m_initialised = false;
    bool m_frozen = false;
    QList<qint64> m_frozenPids;
    qint64 m_pid = 0;
    // Set when running as root: the user the server runs as.
    bool m_switchUser = false;
    unsigned m_uid = 0;
    unsigned m_gid = 0;
    QString m_userName;
    QStringList m_commands;
    QString m_error;
    int m_adminConnections = 0;
};

} // namespace velmora::test

// Starts `server` in a test function, or skips the test with the reason when this machine
// has no PostgreSQL server binaries or Qt driver.
#define VELMORA_START_PGSERVER(server)                                                                                 \
    do {                                                                                                               \
        const QString velmoraPgReason = velmora::test::PgServer::unavailableReason();                                  \
        if (!velmoraPgReason.isEmpty())                                                                                \
            QSKIP(qPrintable(velmoraPgReason));                                                                        \
        QVERIFY2((server).start(), qPrintable((server).errorString()));                                                \
    } while (false)
