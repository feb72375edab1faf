/*
 * Runs a scratch PostgreSQL cluster for tests, in a temporary folder that holds its data, socket,
 * log and password file. The first start() creates the cluster, picks a port and closes the
 * built-in databases to PUBLIC; later starts reuse both data and port. The server's own tools run
 * as child processes through run(), while SQL goes through admin() as the owner over the Unix
 * socket. Stopping, killing and freezing act on the recorded postmaster pid. Failures pass through
 * fail(), which keeps the text in m_error, and the steps taken are noted in m_commands in the form
 * of shell commands.
 */
#include "pgserver.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QThread>
#include <QUrl>
#include <QVersionNumber>

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace velmora::test {

namespace {

// The limit for one run of initdb or pg_ctl. Calls that let pg_ctl itself wait 60 s add 10 s to
// this, so that pg_ctl gives up first and can say why.
constexpr int kToolTimeoutMs = 60000;
// How long processes that were told to end may take to disappear or become zombies.
constexpr int kGoneTimeoutMs = 10000;
// How long a killed postmaster may stay a zombie before releaseLocks() removes its lock files
// itself.
constexpr int kReapTimeoutMs = 5000;

// Role and database names go into SQL without quotes, so only plain ones are accepted: 1 to 63
// characters, which is PostgreSQL's own limit, starting with a lower-case letter or an underscore.
// Capitals are refused because PostgreSQL folds unquoted names to lower case, and the role would
// then differ from the name in the URL and the password file.
bool isIdentifier(const QString &name)
{
    static const QRegularExpression identifier(QStringLiteral("^[a-z_][a-z0-9_]{0,62}$"));
    return identifier.match(name).hasMatch();
}

// Makes an SQL string literal by doubling each quote: it's becomes 'it''s'. Backslashes stay as
// they are, which fits PostgreSQL's default of standard-conforming strings.
QString literal(QString text)
{
    text.replace(QLatin1Char('\''), QLatin1String("''"));
    return QLatin1Char('\'') + text + QLatin1Char('\'');
}

// A field of a password file line, where ':' and '\' need a backslash.
QString pgpassField(QString text)
{
    // Backslashes first: the other way round, the backslash just put before a colon would itself
    // be doubled. The text a:b\c becomes a\:b\\c.
    text.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
    text.replace(QLatin1Char(':'), QLatin1String("\\:"));
    return text;
}

// Only for the command list and the debug output; QProcess gets the raw arguments without a shell.
QString shellQuoted(const QString &word)
{
    // An empty word does not match, because at least one character is required, and so it is shown
    // as a pair of quotes.
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_./=:,+-]+$"));
    if (plain.match(word).hasMatch())
        return word;
    QString quoted = word;
    // Inside single quotes a shell has no escape, so each quote closes the string, adds an escaped
    // quote and opens it again: it's becomes 'it'\''s'.
    quoted.replace(QLatin1Char('\''), QLatin1String("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

// A port nobody listens on now. Another process could take it before the server does;
// start() then tries another.
int freePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Port 0 stands for failure here and below; start() turns it into an error.
    if (fd < 0)
        return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding to port 0 makes the kernel choose an unused port, which getsockname() then reads
    // back. The socket is closed before returning, so the port is free for the server but not
    // reserved.
    address.sin_port = 0;
    socklen_t length = sizeof(address);
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0
        && ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

// The state letter and parent of a process from /proc; an empty state when it is gone.
QByteArray processState(qint64 pid, qint64 *parent = nullptr)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return QByteArray();
    // For "812 (a (b) c) S 1 ..." the last parenthesis ends the name, and skipping it and the
    // blank leaves "S 1 ...": state S, parent 1.
    const QByteArray line = stat.readAll();
    // pid (name) state ppid ...: the name may hold blanks and parentheses.
    const int close = line.lastIndexOf(')');
    const QList<QByteArray> fields = close < 0 ? QList<QByteArray>() : line.mid(close + 2).split(' ');
    // Both fields must be there, so a cut-off or unreadable line counts as a process that is gone,
    // and *parent stays untouched.
    if (fields.size() < 2)
        return QByteArray();
    if (parent)
        *parent = fields.at(1).toLongLong();
    return fields.at(0);
}

// Running or stopped, not a zombie waiting for its parent.
bool isAlive(qint64 pid)
{
    // Zero is the pid of a server that never started. For kill(), 0 and negative numbers mean
    // whole process groups, so they must not get that far.
    if (pid <= 0)
        return false;
    // Without /proc, signal 0 only tests whether the pid exists, and a zombie still passes that
    // test.
    if (!QFileInfo::exists(QStringLiteral("/proc/self/stat")))
        return ::kill(pid_t(pid), 0) == 0;
    const QByteArray state = processState(pid);
    // Stopped processes count as alive, so a frozen server is still running for isRunning().
    return !state.isEmpty() && state != "Z" && state != "X";
}

// The postmaster's backends and helpers: each leads a process group of its own, so a
// signal to the postmaster's group would miss them.
QList<qint64> childrenOf(qint64 parentPid)
{
    QList<qint64> children;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        qint64 parent = 0;
        // A process can end between the listing and this read; its state is then empty and it is
        // skipped. Folders in /proc with names that are not numbers are skipped too.
        if (numeric && !processState(pid, &parent).isEmpty() && parent == parentPid)
            children.append(pid);
    }
    return children;
}

// Polls every 20 ms until none of the pids is alive. The pids are tested before the deadline, so
// even a timeout of 0 gets one look. An empty list, or a pid of 0, counts as gone at once.
bool waitForGone(const QList<qint64> &pids, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        const bool anyAlive = std::any_of(pids.cbegin(), pids.cend(), isAlive);
        if (!anyAlive)
            return true;
        if (deadline.hasExpired())
            return false;
        QThread::msleep(20);
    }
}

} // namespace

PgServer::PgServer()
    : m_binDir(binDir())
{
    // PostgreSQL's initdb and server refuse to run as root. Under root, as in many containers, the
    // tools are therefore run as "postgres" if that account exists, else as "nobody"; otherwise
    // they run as the test's own user.
    if (::geteuid() == 0) {
        for (const char *name : {"postgres", "nobody"}) {
            if (const passwd *user = ::getpwnam(name)) {
                m_switchUser = true;
                m_uid = user->pw_uid;
                m_gid = user->pw_gid;
                m_userName = QString::fromLatin1(name);
                break;
            }
        }
    }
}

PgServer::~PgServer()
{
    // A stopped postmaster cannot act on the shutdown request from pg_ctl, so it has to run again
    // first.
    if (m_frozen)
        thaw();
    if (isRunning()) {
        // The immediate mode skips the orderly shutdown, which is enough here because the cluster
        // is not started again. If pg_ctl does not manage it, kill() follows.
        run(QStringLiteral("pg_ctl"),
            {QStringLiteral("-D"), dataDir(), QStringLiteral("-w"), QStringLiteral("-t"), QStringLiteral("30"),
             QStringLiteral("-m"), QStringLiteral("immediate"), QStringLiteral("stop")},
            kToolTimeoutMs);
        if (isRunning())
            kill();
    }
    // Waits before the members are destroyed, because the temporary folder is removed with them
    // and a live server would still be using its files. With no server started, m_pid counts as
    // gone and this returns at once.
    waitForGone({m_pid}, kGoneTimeoutMs);
}

// Looks for the tools in order: the folder named in VELMORA_PG_BINDIR, the versioned folders of
// Debian-style packages, then PATH. An empty result means none was found.
QString PgServer::binDir()
{
    const QString configured = qEnvironmentVariable("VELMORA_PG_BINDIR");
    // A configured folder is final: if it holds no pg_ctl the result is empty, not some other
    // installed version, so a mistyped setting shows up.
    if (!configured.isEmpty())
        return QFileInfo::exists(configured + QLatin1String("/pg_ctl")) ? configured : QString();
    QStringList versions = QDir(QStringLiteral("/usr/lib/postgresql")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    // Newest first: "16" before "15", "9.6" after both.
    std::sort(versions.begin(), versions.end(), [](const QString &a, const QString &b) {
        // Compared as version numbers, because as text "9.6" would sort above "16".
        return QVersionNumber::fromString(a) > QVersionNumber::fromString(b);
    });
    for (const QString &version : std::as_const(versions)) {
        const QString bin = QStringLiteral("/usr/lib/postgresql/%1/bin").arg(version);
        // Both tools must be there: a folder with pg_ctl alone cannot create a cluster, and the
        // next older version is tried.
        if (QFileInfo::exists(bin + QLatin1String("/initdb")) && QFileInfo::exists(bin + QLatin1String("/pg_ctl")))
            return bin;
    }
    const QString onPath = QStandardPaths::findExecutable(QStringLiteral("pg_ctl"));
    if (!onPath.isEmpty() && QFileInfo::exists(QFileInfo(onPath).absolutePath() + QLatin1String("/initdb")))
        return QFileInfo(onPath).absolutePath();
    return QString();
}

// An empty string means the server can be used. The text otherwise tells the reader what to
// install or correct, so a test can give it as its reason to skip.
QString PgServer::unavailableReason()
{
    const QString configured = qEnvironmentVariable("VELMORA_PG_BINDIR");
    // Checked first, because a wrong setting needs another answer than a missing package.
    if (!configured.isEmpty() && binDir().isEmpty())
        return QStringLiteral("VELMORA_PG_BINDIR=%1 holds no pg_ctl.").arg(configured);
    if (binDir().isEmpty())
        return QStringLiteral("No PostgreSQL server binaries (initdb, pg_ctl) in /usr/lib/postgresql/*/bin or on "
                              "PATH: scripts/setup.sh installs the postgresql package.");
    if (!QSqlDatabase::isDriverAvailable(QStringLiteral("QPSQL")))
        return QStringLiteral("Qt's PostgreSQL driver QPSQL is missing: scripts/setup.sh installs libqt6sql6-psql.");
    return QString();
}

// Empty until initialise() has made the folder; the paths below are built on it and mean something
// only after that.
QString PgServer::folder() const
{
    return m_dir ? m_dir->path() : QString();
}

QString PgServer::dataDir() const
{
    return folder() + QLatin1String("/data");
}

QString PgServer::pgpassFile() const
{
    return folder() + QLatin1String("/pgpass");
}

// Gives an empty string while there is no log yet, which lets fail() call it at any stage.
QString PgServer::serverLog() const
{
    QFile log(folder() + QLatin1String("/server.log"));
    return log.open(QIODevice::ReadOnly) ? QString::fromUtf8(log.readAll()) : QString();
}

qint64 PgServer::postmasterPid() const
{
    QFile pidFile(dataDir() + QLatin1String("/postmaster.pid"));
    if (!pidFile.open(QIODevice::ReadOnly))
        return 0;
    // The first line of postmaster.pid is the postmaster's pid. A missing file or a line that is
    // not a number gives 0, which startOnce() treats as a failure.
    return pidFile.readLine().trimmed().toLongLong();
}

bool PgServer::isRunning() const
{
    return isAlive(m_pid);
}

// Always returns false, so that callers can record the error and leave in one statement. The last
// 1200 characters of the server's log are added, since the tools often say only that the start
// failed.
bool PgServer::fail(const QString &why)
{
    m_error = why;
    const QString log = serverLog();
    if (!log.isEmpty())
        m_error += QLatin1String("\nEnd of the server's log:\n") + log.right(1200);
    qWarning().noquote() << "pgserver:" << m_error;
    return false;
}

bool PgServer::chownToServerUser(const QString &path)
{
    // Without a change of user the files already belong to the right account. With one, the test
    // runs as root and may give them away; only the path itself changes hands, not what lies below
    // it.
    if (!m_switchUser)
        return true;
    return ::chown(QFile::encodeName(path).constData(), m_uid, m_gid) == 0;
}

// Runs one PostgreSQL tool and waits for it. True means it exited normally with code 0; a failed
// start, a timeout, a crash or another exit code all end in fail() with the command line in the
// text.
bool PgServer::run(const QString &tool, const QStringList &arguments, int timeoutMs)
{
    const QString program = m_binDir + QLatin1Char('/') + tool;
    QStringList typed{shellQuoted(program)};
    for (const QString &argument : arguments)
        typed.append(shellQuoted(argument));
    QString line = typed.join(QLatin1Char(' '));
    if (m_switchUser)
        line = QStringLiteral("(as %1) ").arg(m_userName) + line;
    // Noted before the tool starts, so a command that fails is in the list too.
    m_commands.append(line);
    qDebug().noquote() << "pgserver:" << line;

    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    process.setWorkingDirectory(folder()); // the server's user may not enter the test's own
    // One channel for both outputs, so that the failure text below holds the tool's messages in
    // the order they came.
    process.setProcessChannelMode(QProcess::MergedChannels);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Variables such as PGDATA, PGPORT or PGHOST from the developer's shell would steer the tools
    // to another cluster. keys() returns a list of its own, so removing entries during the loop is
    // fine.
    for (const QString &name : environment.keys()) {
        if (name.startsWith(QLatin1String("PG")))
            environment.remove(name);
    }
    environment.insert(QStringLiteral("HOME"), folder());
    // The C locale keeps the tools' messages untranslated, whatever the machine is set to.
    environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
    process.setProcessEnvironment(environment);
    if (m_switchUser) {
        // Copied into locals so that the lambda captures plain values instead of the object.
        const uid_t uid = m_uid;
        const gid_t gid = m_gid;
        // This runs in the child between fork and exec. The groups go first and the user last,
        // because after setuid() the child no longer has the right to change its groups. On
        // failure it leaves with _exit(), which skips the exit handlers inherited from the test;
        // going on would start the tool as root.
        process.setChildProcessModifier([uid, gid] {
            if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
                ::_exit(126);
        });
    }
    process.start();
    if (!process.waitForStarted(timeoutMs))
        return fail(QStringLiteral("%1 did not start: %2").arg(line, process.errorString()));
    if (!process.waitForFinished(timeoutMs)) {
        // Killed and then waited for, so that no running QProcess is destroyed and the tool does
        // not stay behind as a zombie.
        process.kill();
        process.waitForFinished(5000);
        return fail(QStringLiteral("%1 did not finish within %2 ms").arg(line).arg(timeoutMs));
    }
    // A process ended by a signal is a crash for QProcess, and its exit code then says nothing, so
    // both are checked.
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        return fail(QStringLiteral("%1 failed (exit code %2):\n%3")
                        .arg(line)
                        .arg(process.exitCode())
                        .arg(QString::fromLocal8Bit(process.readAll())));
    }
    return true;
}

// Builds the cluster once: folder, password file, initdb, then the access rules. The server is not
// started here.
bool PgServer::initialise()
{
    // The six X are replaced by random characters, so several test programs can run side by side.
    // The folder goes away with m_dir; calling this again after a failure replaces it by a new
    // one.
    m_dir = std::make_unique<QTemporaryDir>(QDir::tempPath() + QLatin1String("/velmora-pg-XXXXXX"));
    if (!m_dir->isValid())
        return fail(QStringLiteral("No scratch folder: %1").arg(m_dir->errorString()));
    // The folder is open to its owner alone, so the server's user has to own it before initdb can
    // create anything inside.
    if (!chownToServerUser(folder()))
        return fail(QStringLiteral("Cannot hand %1 to the user %2").arg(folder(), m_userName));

    // Starts empty; createRole() appends a line for each role. libpq ignores a password file that
    // group or others can access, hence the owner-only permissions.
    QFile pgpass(pgpassFile());
    if (!pgpass.open(QIODevice::WriteOnly | QIODevice::Truncate)
        || !pgpass.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        return fail(QStringLiteral("Cannot write %1").arg(pgpassFile()));
    pgpass.close();

    // The owner becomes the superuser of the cluster. The fixed encoding and the C locale make
    // sorting and text handling the same on every machine, and --no-sync saves time on data that
    // need not survive a power cut.
    if (!run(QStringLiteral("initdb"),
             {QStringLiteral("-D"), dataDir(), QStringLiteral("-U"), QString::fromLatin1(kOwner), QStringLiteral("-E"),
              QStringLiteral("UTF8"), QStringLiteral("--locale=C"), QStringLiteral("--no-sync"),
              QStringLiteral("--auth-local=trust"), QStringLiteral("--auth-host=scram-sha-256")},
             kToolTimeoutMs))
        return false;

    // Only the owner is trusted, and only on the socket; everyone else needs a password.
    QFile hba(dataDir() + QLatin1String("/pg_hba.conf"));
    // Truncated, so that the rules written by initdb are gone. A connection that matches no line
    // is refused, which is what happens to every role but the owner on the socket.
    if (!hba.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return fail(QStringLiteral("Cannot write %1").arg(hba.fileName()));
    hba.write(QStringLiteral("local all %1 trust\n"
                             "host all all 127.0.0.1/32 scram-sha-256\n")
                  .arg(QString::fromLatin1(kOwner))
                  .toUtf8());
    hba.close();
    if (!chownToServerUser(hba.fileName()))
        return fail(QStringLiteral("Cannot hand %1 to the user %2").arg(hba.fileName(), m_userName));
    // Set last: if a step above fails, the next start() begins again with a new folder.
    m_initialised = true;
    return true;
}

// Writes the settings for the current m_port and starts the server once. start() calls it again
// with another port if that fails on the first start.
bool PgServer::startOnce()
{
    // Written into the configuration, so that restart() comes back on the same port. No
    // fsync (a scratch cluster), but commits reach the system before they return, so a
    // killed server keeps them as a real one would.
    QFile config(dataDir() + QLatin1String("/postgresql.auto.conf"));
    if (!config.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return fail(QStringLiteral("Cannot write %1").arg(config.fileName()));
    // The server reads postgresql.auto.conf after postgresql.conf, so these values win over the
    // defaults from initdb. The socket goes into the scratch folder, where servers of other tests
    // cannot clash with it.
    config.write(QStringLiteral("listen_addresses = '%1'\n"
                                "port = %2\n"
                                "unix_socket_directories = '%3'\n"
                                "password_encryption = 'scram-sha-256'\n"
                                "max_connections = 40\n"
                                "shared_buffers = 16MB\n"
                                "fsync = off\n"
                                "full_page_writes = off\n"
                                "logging_collector = off\n")
                     .arg(QString::fromLatin1(kHost))
                     .arg(m_port)
                     .arg(folder())
                     .toUtf8());
    config.close();
    if (!chownToServerUser(config.fileName()))
        return fail(QStringLiteral("Cannot hand %1 to the user %2").arg(config.fileName(), m_userName));
    // With -w pg_ctl returns only when the server accepts connections or 60 s have passed; the
    // outer limit of 70 s leaves it time to report that.
    if (!run(QStringLiteral("pg_ctl"),
             {QStringLiteral("-D"), dataDir(), QStringLiteral("-l"), folder() + QLatin1String("/server.log"),
              QStringLiteral("-w"), QStringLiteral("-t"), QStringLiteral("60"), QStringLiteral("start")},
             kToolTimeoutMs + 10000))
        return false;
    // The process run() started was pg_ctl, which has ended by now. The server is a separate
    // process, and its pid comes from the file it wrote.
    m_pid = postmasterPid();
    if (m_pid <= 0)
        return fail(QStringLiteral("The server started but wrote no postmaster.pid"));
    return true;
}

bool PgServer::start()
{
    m_error.clear();
    if (!unavailableReason().isEmpty())
        return fail(unavailableReason());
    // Starting a running server is not an error and leaves it as it is.
    if (isRunning())
        return true;
    // Remembered before initialise() sets the flag: the first start may change the port, and it
    // has the built-in databases to close.
    const bool first = !m_initialised;
    if (first && !initialise())
        return false;
    // A port taken between the choice and the server's bind: try another, on the first start.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // A later start keeps its port, because the URLs and password file lines already handed
        // out contain it. On the first start attempt 0 picks a port if none is set, and attempts 1
        // and 2 each pick a new one.
        if (m_port == 0 || (first && attempt > 0))
            m_port = freePort();
        if (m_port == 0)
            return fail(QStringLiteral("No free TCP port on 127.0.0.1"));
        if (startOnce())
            break;
        // A restart does not try again, since another port would not help clients that know the
        // old one. The first start gives up after its third attempt.
        if (!first || attempt == 2)
            return false;
    }
    if (first) {
        // PUBLIC may connect to every database by default: close the built-in ones.
        return admin({QStringLiteral("REVOKE ALL ON DATABASE postgres FROM PUBLIC"),
                      QStringLiteral("REVOKE ALL ON DATABASE template1 FROM PUBLIC")});
    }
    // A plain query proves that the server, back on its old data, really answers the owner.
    return admin({QStringLiteral("SELECT 1")});
}

// Ends the server in an orderly way and waits until it is gone. A server that does not run counts
// as stopped, so this may be called twice or after kill().
bool PgServer::stop()
{
    m_error.clear();
    if (m_frozen)
        thaw();
    if (!isRunning())
        return true;
    // The fast mode disconnects the clients and then shuts down cleanly; the default wait for
    // clients to leave is not what a test with open connections needs.
    if (!run(QStringLiteral("pg_ctl"),
             {QStringLiteral("-D"), dataDir(), QStringLiteral("-w"), QStringLiteral("-t"), QStringLiteral("60"),
              QStringLiteral("-m"), QStringLiteral("fast"), QStringLiteral("stop")},
             kToolTimeoutMs + 10000))
        return false;
    // pg_ctl returns once the postmaster, which outlives its children, is gone.
    return waitForGone({m_pid}, kGoneTimeoutMs) || fail(QStringLiteral("The server did not end"));
}

// Ends the postmaster without warning, as a crash would, and returns once its children are gone
// too. The data folder stays, so start() can bring the server back and let it recover.
bool PgServer::kill()
{
    m_error.clear();
    if (!isRunning())
        return fail(QStringLiteral("The server does not run"));
    // Its children pass to another parent once it is dead: named now.
    const QList<qint64> children = childrenOf(m_pid);
    m_commands.append(QStringLiteral("kill -KILL %1").arg(m_pid));
    if (::kill(pid_t(m_pid), SIGKILL) != 0)
        return fail(QStringLiteral("SIGKILL to %1 failed: %2").arg(m_pid).arg(QString::fromLocal8Bit(strerror(errno))));
    // A frozen backend cannot notice that its postmaster died.
    if (m_frozen) {
        // SIGCONT wakes the stopped backends, so that they can notice the loss and leave within
        // the wait below.
        for (const qint64 pid : m_frozenPids)
            ::kill(pid_t(pid), SIGCONT);
        m_frozenPids.clear();
        m_frozen = false;
    }
    // The backends see the postmaster gone and leave by themselves; the rest go the hard way.
    QList<qint64> all = children;
    // The postmaster is waited for as well. A zombie counts as gone, so this does not depend on
    // anybody reaping it.
    all.prepend(m_pid);
    if (!waitForGone(all, kGoneTimeoutMs)) {
        for (const qint64 pid : children)
            ::kill(pid_t(pid), SIGKILL);
        // A second full wait after SIGKILL; children that had already left just make the signal
        // fail, which is ignored.
        if (!waitForGone(all, kGoneTimeoutMs))
            return fail(QStringLiteral("The server's processes did not end"));
    }
    releaseLocks();
    return true;
}

void PgServer::releaseLocks()
{
    // The dead postmaster was handed to whatever adopts orphans here, and a new one takes
    // its lock files for a live server until that reaps it; some never do.
    QElapsedTimer reaped;
    reaped.start();
    QDeadlineTimer deadline(kReapTimeoutMs);
    // Signal 0 still succeeds for a zombie, so this loop ends when the pid itself has disappeared
    // or after 5 s.
    while (::kill(pid_t(m_pid), 0) == 0 && !deadline.hasExpired())
        QThread::msleep(20);
    qDebug() << "pgserver: postmaster reaped after" << reaped.elapsed() << "ms";
    // Once the pid is free, a new postmaster sees by itself that the lock files are stale, and
    // they are left to it.
    if (::kill(pid_t(m_pid), 0) != 0)
        return;
    m_commands.append(QStringLiteral("rm %1/postmaster.pid %2/.s.PGSQL.%3.lock").arg(dataDir(), folder()).arg(m_port));
    // Still a zombie, but isAlive() has already shown that it no longer runs, so its locks can go.
    // The socket's lock is named after the port: for 5433 it is .s.PGSQL.5433.lock.
    QFile::remove(dataDir() + QLatin1String("/postmaster.pid"));
    QFile::remove(QStringLiteral("%1/.s.PGSQL.%2.lock").arg(folder()).arg(m_port));
}

// Works after kill() too, because stop() succeeds for a server that is down. Roles, databases and
// the port are kept.
bool PgServer::restart()
{
    return stop() && start();
}

// Stops every server process without ending it. Connections stay open and the kernel may still
// accept new ones, so clients see a server that does not answer, not one that refuses them. thaw()
// undoes it.
bool PgServer::freeze()
{
    m_error.clear();
    if (!isRunning())
        return fail(QStringLiteral("The server does not run"));
    // The postmaster first: stopped, it forks no new backend while the rest are found.
    m_commands.append(QStringLiteral("kill -STOP %1").arg(m_pid));
    if (::kill(pid_t(m_pid), SIGSTOP) != 0)
        return fail(QStringLiteral("SIGSTOP to %1 failed").arg(m_pid));
    // Set as soon as the postmaster is stopped, so that a later stop(), kill() or the destructor
    // knows it has to wake it.
    m_frozen = true;
    m_frozenPids = {m_pid};
    for (const qint64 pid : childrenOf(m_pid)) {
        m_commands.append(QStringLiteral("kill -STOP %1").arg(pid));
        // A child that ended in the meantime cannot be stopped and is left out, so thaw() does not
        // fail on it.
        if (::kill(pid_t(pid), SIGSTOP) == 0)
            m_frozenPids.append(pid);
    }
    return true;
}

bool PgServer::thaw()
{
    m_error.clear();
    if (!m_frozen)
        return true;
    bool ok = true;
    for (const qint64 pid : std::as_const(m_frozenPids)) {
        m_commands.append(QStringLiteral("kill -CONT %1").arg(pid));
        // The signal comes before "&& ok" on purpose: the other way round, the first failure would
        // keep the remaining processes from being woken.
        ok = ::kill(pid_t(pid), SIGCONT) == 0 && ok;
    }
    m_frozenPids.clear();
    m_frozen = false;
    return ok || fail(QStringLiteral("SIGCONT to the server failed"));
}

// Runs the statements in order on a connection of its own and stops at the first one that fails;
// those before it stay in effect. The caller clears m_error.
bool PgServer::admin(const QStringList &statements)
{
    // Qt connection names are global to the program, and adding one that exists replaces it, so
    // the counter makes each name new within this server.
    const QString name = QStringLiteral("velmora-pgserver-admin-%1").arg(++m_adminConnections);
    bool ok = true;
    {
        // The inner block ends the life of db and query before removeDatabase(), which warns about
        // a connection still in use otherwise.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
        // A host name that begins with a slash is a socket folder for libpq. This way the owner
        // meets the trust rule and needs no password.
        db.setHostName(socketDir());
        db.setPort(m_port);
        db.setDatabaseName(QStringLiteral("postgres"));
        db.setUserName(QString::fromLatin1(kOwner));
        db.setConnectOptions(QStringLiteral("connect_timeout=10"));
        if (!db.open()) {
            ok = fail(QStringLiteral("The owner cannot connect over the socket in %1: %2")
                          .arg(socketDir(), db.lastError().text()));
        }
        for (int i = 0; ok && i < statements.size(); ++i) {
            // Noted as the psql call that would do the same; the statement itself runs through
            // QSqlQuery.
            m_commands.append(QStringLiteral("psql -h %1 -p %2 -U %3 postgres -c %4")
                                  .arg(socketDir())
                                  .arg(m_port)
                                  .arg(QString::fromLatin1(kOwner), shellQuoted(statements.at(i))));
            QSqlQuery query(db);
            if (!query.exec(statements.at(i)))
                ok = fail(QStringLiteral("%1: %2").arg(statements.at(i), query.lastError().text()));
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    return ok;
}

// Creates a login role and adds its password to the password file, so that clients using that file
// can connect with a URL that holds no password.
bool PgServer::createRole(const QString &name, const QString &password)
{
    m_error.clear();
    if (!isIdentifier(name))
        return fail(QStringLiteral("Not a plain role name: %1").arg(name));
    // The password file has one entry per line, so a line break in the password would split the
    // entry.
    if (password.isEmpty() || password.contains(QLatin1Char('\n')))
        return fail(QStringLiteral("A role needs a one-line password"));
    if (!admin({QStringLiteral("CREATE ROLE %1 LOGIN PASSWORD %2").arg(name, literal(password))}))
        return false;
    // The password appears in the command list as the statement ran; replace it there.
    m_commands.last().replace(literal(password), QStringLiteral("'…'"));
    // Appended only after the role exists, so the file does not name a role whose creation failed.
    // Appending also keeps the permissions set in initialise().
    QFile pgpass(pgpassFile());
    if (!pgpass.open(QIODevice::Append))
        return fail(QStringLiteral("Cannot write %1").arg(pgpassFile()));
    // The fields are host, port, database, user and password, with * for any database. Role app
    // with password a:b on port 5433 gives kHost:5433:*:app:a\:b, where kHost stands for its
    // value.
    pgpass.write(QStringLiteral("%1:%2:*:%3:%4\n")
                     .arg(QString::fromLatin1(kHost))
                     .arg(m_port)
                     .arg(pgpassField(name), pgpassField(password))
                     .toUtf8());
    return true;
}

// The owner must be an existing role, made by createRole() for instance.
bool PgServer::createDatabase(const QString &name, const QString &owner)
{
    m_error.clear();
    if (!isIdentifier(name) || !isIdentifier(owner))
        return fail(QStringLiteral("Not plain names: %1, %2").arg(name, owner));
    // Two separate statements, because CREATE DATABASE cannot run inside a transaction block.
    // PUBLIC may connect to a new database by default; after the second statement other ordinary
    // roles need a grant, while the owner keeps its rights.
    return admin({QStringLiteral("CREATE DATABASE %1 OWNER %2").arg(name, owner),
                  QStringLiteral("REVOKE ALL ON DATABASE %1 FROM PUBLIC").arg(name)});
}

// Leaves the password out; clients take it from pgpassFile(), where the host and port must match
// the ones used here.
QString PgServer::url(const QString &role, const QString &database, const QString &query) const
{
    QString text = QStringLiteral("postgresql://%1@%2:%3/%4")
                       .arg(QString::fromLatin1(QUrl::toPercentEncoding(role)), QString::fromLatin1(kHost))
                       .arg(m_port)
                       .arg(QString::fromLatin1(QUrl::toPercentEncoding(database)));
    if (!query.isEmpty())
        text += QLatin1Char('?') + query;
    return text;
}

} // namespace velmora::test
