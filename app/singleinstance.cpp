#include "app/singleinstance.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QStringDecoder>
#include <QSysInfo>
#include <QThread>

#include <algorithm>

#include "app/commandline.h"
#include "core/logging.h"
#include "core/privatefiles.h"

#ifdef Q_OS_UNIX
#include <cerrno>
#include <csignal>
#endif

#ifdef Q_OS_WIN
#define NOMINMAX
#include <windows.h>
#endif

namespace {
constexpr const char *kShownReply = "shown\n";
constexpr int kRetryPauseMs = 50;
// "camera " and the base64 of 64 characters of four UTF-8 bytes each fit.
constexpr int kMaxRequestBytes = 512;
// sun_path holds 108 bytes; Qt binds in a temporary folder next to the name first.
constexpr int kMaxSocketPathBytes = 96;

QString canonicalFolder(const QString &folder)
{
    const QString canonical = QFileInfo(folder).canonicalFilePath();
    return canonical.isEmpty() ? QDir::cleanPath(QFileInfo(folder).absoluteFilePath()) : canonical;
}

// "velmora-video-analyzer-" and a hash of the configuration folder.
QString baseNameFor(const QString &configDirectory)
{
    const QByteArray key =
        QCryptographicHash::hash(canonicalFolder(configDirectory).toUtf8(), QCryptographicHash::Sha256)
            .toHex()
            .left(16);
    return QStringLiteral("velmora-video-analyzer-") + QString::fromLatin1(key);
}

// Where QLocalServer puts a server of that name.
QString fullServerName(const QString &name)
{
#ifdef Q_OS_WIN
    return QStringLiteral("\\\\.\\pipe\\") + name;
#else
    return QDir::isAbsolutePath(name) ? name : QDir::cleanPath(QDir::tempPath()) + QLatin1Char('/') + name;
#endif
}

bool processExists(qint64 pid)
{
#ifdef Q_OS_UNIX
    return pid > 0 && (::kill(pid_t(pid), 0) == 0 || errno == EPERM);
#else
    Q_UNUSED(pid);
    return true; // only the message differs
#endif
}

// Stopped by a signal or held in a debugger: it takes no requests until continued.
bool processIsStopped(qint64 pid)
{
#ifdef Q_OS_LINUX
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (pid <= 0 || !stat.open(QIODevice::ReadOnly))
        return false;
    // "pid (name) S ...": the name may hold blanks and parentheses.
    const QByteArray line = stat.readAll();
    const qsizetype close = line.lastIndexOf(')');
    if (close < 0 || close + 2 >= line.size())
        return false;
    const char state = line.at(close + 2);
    return state == 'T' || state == 't';
#else
    Q_UNUSED(pid);
    return false;
#endif
}

QByteArray requestFor(const std::optional<QString> &camera)
{
    if (!camera)
        return SingleInstance::kShowRequest;
    // Base64 keeps blanks, any script and the line's end apart.
    return SingleInstance::kCameraRequestPrefix + camera->toUtf8().toBase64() + '\n';
}

enum class Request { Show, Camera, Refused };

// What a line from a later start asks for. The name came from another process: it is
// decoded strictly and checked as the command line checks it.
Request readRequest(const QByteArray &line, QString *camera, QString *why)
{
    if (line == SingleInstance::kShowRequest)
        return Request::Show;
    const QByteArray prefix = SingleInstance::kCameraRequestPrefix;
    if (!line.startsWith(prefix) || !line.endsWith('\n')) {
        *why = QStringLiteral("not a request");
        return Request::Refused;
    }
    const auto decoded =
        QByteArray::fromBase64Encoding(line.mid(prefix.size()).chopped(1), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) {
        *why = QStringLiteral("the name is not base64");
        return Request::Refused;
    }
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = utf8.decode(*decoded);
    if (utf8.hasError()) {
        *why = QStringLiteral("the name is not UTF-8");
        return Request::Refused;
    }
    const std::optional<QString> name = velmora::CommandLine::cameraName(text, why);
    if (!name)
        return Request::Refused;
    if (velmora::CommandLine::isMainCamera(*name))
        return Request::Show;
    *camera = *name;
    return Request::Camera;
}
} // namespace

SingleInstance::SingleInstance(const QString &configDirectory, QObject *parent)
    : QObject(parent)
    , m_lock(lockFilePathFor(configDirectory))
    , m_serverName(serverNameFor(configDirectory))
{
    // Only a dead owner makes the lock stale: a program that runs for days keeps it.
    m_lock.setStaleLockTime(0);
}

SingleInstance::~SingleInstance()
{
    m_server.close();
    if (m_lock.isLocked())
        m_lock.unlock();
}

QString SingleInstance::lockFolder()
{
    // Asked once: without XDG_RUNTIME_DIR Qt warns at every question.
    static const QString folder = [] {
        QString runtime;
#if defined(Q_OS_UNIX) && !defined(Q_OS_DARWIN)
        // A per-user folder in memory, private to the user and emptied at logout.
        runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
#endif
        // Windows and macOS keep a temporary folder per user.
        return runtime.isEmpty() ? QDir::tempPath() : runtime;
    }();
    return folder;
}

QString SingleInstance::lockFilePathFor(const QString &configDirectory)
{
    return lockFolder() + QLatin1Char('/') + baseNameFor(configDirectory) + QStringLiteral(".lock");
}

QString SingleInstance::serverNameFor(const QString &configDirectory)
{
    const QString bareName = baseNameFor(configDirectory);
#ifdef Q_OS_UNIX
    // Next to the lock, inside the user's own folder; a path too long for a socket
    // address falls back to the bare name in the temporary folder.
    const QString besideLock = QDir(lockFolder()).absoluteFilePath(bareName + QStringLiteral(".socket"));
    if (QFile::encodeName(besideLock).size() <= kMaxSocketPathBytes)
        return besideLock;
#endif
    return bareName;
}

QString SingleInstance::socketPathFor(const QString &configDirectory)
{
    return fullServerName(serverNameFor(configDirectory));
}

QString SingleInstance::socketPath() const
{
    return m_server.isListening() ? m_server.fullServerName() : fullServerName(m_serverName);
}

bool SingleInstance::setRequestedCamera(const std::optional<QString> &camera)
{
    if (!camera) {
        m_camera.reset();
        return true;
    }
    const std::optional<QString> name = velmora::CommandLine::cameraName(*camera);
    if (!name)
        return false;
    if (velmora::CommandLine::isMainCamera(*name))
        m_camera.reset();
    else
        m_camera = name;
    return true;
}

SingleInstance::Outcome SingleInstance::start(int waitMs)
{
    QElapsedTimer clock;
    clock.start();
    // Qt makes the runtime folder when it names it; it may have gone since.
    velmora::privatefiles::makeFolder(lockFolder());
    for (;;) {
        m_ownerPid = 0;
        replaceUnheldLock();
        if (m_lock.tryLock(0)) {
            listen();
            return Outcome::First;
        }
        const int leftMs = int(std::max<qint64>(0, waitMs - clock.elapsed()));
        if (m_lock.error() != QLockFile::LockFailedError) {
            // Not even the runtime folder takes a file. A program that runs may still be
            // reachable; without one, running beats locking the user out.
            m_ownerPid = lockOwnerPid();
            switch (askRunningToShow(std::min(leftMs, 1000))) {
            case Answer::Shown:
                return Outcome::OtherShown;
            case Answer::Queued:
                return Outcome::OtherBusy;
            case Answer::Gone:
            case Answer::NoServer:
                break;
            }
            qCWarning(lcApp) << "Cannot take the instance lock" << m_lock.fileName() << "- starting anyway";
            return Outcome::First;
        }
        // A live process holds it.
        m_ownerPid = lockOwnerPid();
        if (processIsStopped(m_ownerPid))
            return Outcome::OtherStopped;
        switch (askRunningToShow(leftMs)) {
        case Answer::Shown:
            return Outcome::OtherShown;
        case Answer::Queued:
            // Alive and has the request: it shows the window once it gets to it, unless
            // it was stopped meanwhile.
            return processIsStopped(m_ownerPid) ? Outcome::OtherStopped : Outcome::OtherBusy;
        case Answer::Gone:     // it was ending: its lock is free in a moment
        case Answer::NoServer: // it has taken the lock but does not listen yet
            break;
        }
        if (clock.elapsed() >= waitMs)
            return processIsStopped(m_ownerPid) ? Outcome::OtherStopped : Outcome::OtherSilent;
        QThread::msleep(kRetryPauseMs);
    }
}

// Removes whatever lies at the lock path unless a live process holds it open there,
// with one warning that says what it was. False when nothing was removed.
bool SingleInstance::replaceUnheldLock()
{
    const QString path = m_lock.fileName();
    const QFileInfo info(path);
    if (!info.exists() && !info.isSymLink())
        return false;
    QString what;
    if (info.isDir() && !info.isSymLink()) {
        // Nothing can hold a folder as a lock; it only stands in the way.
        if (!QDir(path).removeRecursively())
            return false;
        what = QStringLiteral("it was a folder");
    } else {
        qint64 pid = 0;
        QString host;
        QString application;
        if (!m_lock.getLockInfo(&pid, &host, &application)) {
            // Empty or garbled. A fresh one may belong to a start that is writing it.
            const qint64 ageMs = qAbs(info.lastModified().msecsTo(QDateTime::currentDateTime()));
            if (ageMs < kFreshLockMs)
                return false;
            what = QStringLiteral("it could not be read");
        } else if (!host.isEmpty() && host != QSysInfo::machineHostName()) {
            what = QStringLiteral("it named the host %1").arg(host);
        } else if (!processExists(pid)) {
            what = QStringLiteral("its process %1 is gone").arg(pid);
        } else {
            what = QStringLiteral("its process %1 did not hold it").arg(pid);
        }
        // Fails while its owner holds it open (a lock on the file, or an open handle on
        // Windows): that owner is alive on this host.
        if (!m_lock.removeStaleLockFile())
            return false;
    }
    qCWarning(lcApp) << "Replacing the instance lock" << path << "-" << qPrintable(what);
    return true;
}

qint64 SingleInstance::lockOwnerPid()
{
    qint64 pid = 0;
    QString host;
    QString application;
    if (!m_lock.getLockInfo(&pid, &host, &application))
        return 0;
    return pid;
}

bool SingleInstance::listen()
{
    // Holding the lock, any socket file left by a killed process is ours to remove.
    QLocalServer::removeServer(m_serverName);
    m_server.setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server.listen(m_serverName)) {
        qCWarning(lcApp) << "Later starts cannot reach this one:" << m_serverName << m_server.errorString();
        return false;
    }
    return true;
}

SingleInstance::Answer SingleInstance::askRunningToShow(int waitMs)
{
    QElapsedTimer clock;
    clock.start();
    QLocalSocket socket;
    socket.connectToServer(m_serverName);
    if (!socket.waitForConnected(std::min(waitMs, 1000)))
        return Answer::NoServer;
#ifdef Q_OS_WIN
    // Windows lets only the foreground process hand on the right to come to the front.
    AllowSetForegroundWindow(ASFW_ANY);
#endif
    socket.write(requestFor(m_camera));
    socket.flush();
    const auto leftMs = [&] { return int(std::max<qint64>(1, waitMs - clock.elapsed())); };
    while (socket.bytesToWrite() > 0 && socket.waitForBytesWritten(leftMs()))
        ;
    QByteArray reply;
    while (!reply.endsWith('\n') && clock.elapsed() < waitMs) {
        if (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(leftMs()))
            break;
        reply += socket.read(kMaxRequestBytes);
    }
    if (reply == kShownReply)
        return Answer::Shown;
    return socket.state() == QLocalSocket::ConnectedState ? Answer::Queued : Answer::Gone;
}

void SingleInstance::serveRequests()
{
    if (m_serving)
        return;
    m_serving = true;
    connect(&m_server, &QLocalServer::newConnection, this, &SingleInstance::acceptPending);
    acceptPending();
}

void SingleInstance::acceptPending()
{
    while (QLocalSocket *client = m_server.nextPendingConnection()) {
        connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
        const auto read = [this, client] {
            if (client->canReadLine()) {
                const QByteArray line = client->readLine(kMaxRequestBytes);
                QString camera;
                QString why;
                const Request request = readRequest(line, &camera, &why);
                if (request == Request::Refused) {
                    qCWarning(lcApp) << "Refused a request from another start of the program:" << why;
                } else {
                    if (request == Request::Camera)
                        emit cameraRequested(camera);
                    else
                        emit showRequested();
                    client->write(kShownReply);
                    client->flush();
                }
                client->disconnectFromServer();
            } else if (client->bytesAvailable() > kMaxRequestBytes) {
                client->abort();
            }
        };
        connect(client, &QLocalSocket::readyRead, client, read);
        // The request may have come before the window was ready to serve it.
        read();
    }
}
