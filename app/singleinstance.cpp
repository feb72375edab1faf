#include "app/singleinstance.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QThread>

#include <algorithm>

#ifdef Q_OS_WIN
#define NOMINMAX
#include <windows.h>
#endif

namespace {
constexpr const char *kShownReply = "shown\n";
constexpr int kRetryPauseMs = 50;
constexpr int kMaxRequestBytes = 64;
// sun_path holds 108 bytes; Qt binds in a temporary folder next to the name first.
constexpr int kMaxSocketPathBytes = 96;

QString canonicalFolder(const QString &folder)
{
    const QString canonical = QFileInfo(folder).canonicalFilePath();
    return canonical.isEmpty() ? QDir::cleanPath(QFileInfo(folder).absoluteFilePath()) : canonical;
}
} // namespace

SingleInstance::SingleInstance(const QString &configDirectory, QObject *parent)
    : QObject(parent)
    , m_lock(QDir(configDirectory).filePath(QStringLiteral("instance.lock")))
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

QString SingleInstance::serverNameFor(const QString &configDirectory)
{
    const QString folder = canonicalFolder(configDirectory);
    const QByteArray key = QCryptographicHash::hash(folder.toUtf8(), QCryptographicHash::Sha256).toHex().left(16);
    const QString bareName = QStringLiteral("velmora-video-analyzer-") + QString::fromLatin1(key);
#ifdef Q_OS_UNIX
    // Next to the lock, inside the user's own folders; a path too long for a socket
    // address falls back to the hashed name in the temporary folder.
    const QString besideLock = folder + QStringLiteral("/instance.socket");
    if (QFile::encodeName(besideLock).size() <= kMaxSocketPathBytes)
        return besideLock;
#endif
    return bareName;
}

SingleInstance::Outcome SingleInstance::start(int waitMs)
{
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        // A lock left by a process that is gone is removed here and taken.
        if (m_lock.tryLock(0)) {
            listen();
            return Outcome::First;
        }
        if (m_lock.error() != QLockFile::LockFailedError) {
            // The folder cannot be written; the settings and the database say so in
            // their own ways, and nothing here can tell whether another start runs.
            qWarning() << "Cannot take the instance lock" << m_lock.fileName() << "- starting anyway";
            return Outcome::First;
        }
        const int leftMs = int(std::max<qint64>(0, waitMs - clock.elapsed()));
        switch (askRunningToShow(leftMs)) {
        case Answer::Shown:
            return Outcome::OtherShown;
        case Answer::Queued:
            // It is alive and has the request, only busy (still building its window).
            return Outcome::OtherShown;
        case Answer::Gone:     // it was ending: its lock is free or stale in a moment
        case Answer::NoServer: // it has taken the lock but does not listen yet
            break;
        }
        if (clock.elapsed() >= waitMs)
            return Outcome::OtherSilent;
        QThread::msleep(kRetryPauseMs);
    }
}

bool SingleInstance::listen()
{
    // Holding the lock, any socket file left by a killed process is ours to remove.
    QLocalServer::removeServer(m_serverName);
    m_server.setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server.listen(m_serverName)) {
        qWarning() << "Later starts cannot reach this one:" << m_serverName << m_server.errorString();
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
    socket.write(kShowRequest);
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
                if (line == kShowRequest) {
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
