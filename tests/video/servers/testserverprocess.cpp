/*
 * Runs a test server as a child process and learns its port from what it prints. Both kinds of
 * server go through start(), which ends any earlier child, launches the program and blocks until a
 * line "READY <port>" arrives, the child exits or time runs out. The port is kept in m_port, which
 * the URL builders insert and stop() leaves unchanged.
 */
#include "testserverprocess.h"

#include <QDeadlineTimer>
#include <QHostAddress>
#include <QTcpServer>

#include <csignal>
#include <sys/types.h>

namespace {
// Applies separately to the launch and to the wait for the READY line.
constexpr int kStartTimeoutMs = 15000;
}

TestServerProcess::~TestServerProcess()
{
    stop();
}

int TestServerProcess::freeLoopbackPort()
{
    // Port 0 lets the system choose. The listener closes when probe goes out of scope, which
    // releases the port for the caller.
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    return probe.serverPort();
}

bool TestServerProcess::startRtsp(int port, const QString &mount)
{
    return startRtsp(port, mount, {});
}

bool TestServerProcess::startRtsp(int port, const QString &mount, const QStringList &extraArgs)
{
    return start(QStringLiteral(VELMORA_RTSP_TEST_SERVER),
                 QStringList{QStringLiteral("--port"), QString::number(port), QStringLiteral("--mount"), mount}
                     + extraArgs);
}

bool TestServerProcess::startHttp(const QString &filePath, int port)
{
    return start(QStringLiteral(VELMORA_HTTP_TEST_SERVER),
                 {QStringLiteral("--port"), QString::number(port), QStringLiteral("--file"), filePath});
}

bool TestServerProcess::start(const QString &program, const QStringList &arguments)
{
    stop();
    m_errors.clear();
    m_process.setProcessChannelMode(QProcess::SeparateChannels);
    m_process.start(program, arguments);
    if (!m_process.waitForStarted(kStartTimeoutMs))
        return false;
    QByteArray output;
    const QDeadlineTimer deadline(kStartTimeoutMs);
    while (!output.contains('\n') && !deadline.hasExpired()) {
        if (!m_process.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())))) {
            if (m_process.state() == QProcess::NotRunning)
                break;
            continue;
        }
        output += m_process.readAllStandardOutput();
    }
    // Read once per start, so errorOutput() covers start-up only.
    m_errors = QString::fromLocal8Bit(m_process.readAllStandardError());
    const QByteArray line = output.left(output.indexOf('\n')).trimmed();
    if (!line.startsWith("READY ")) {
        stop();
        return false;
    }
    // "READY 8554" gives 8554; text that is not a number gives 0, a failed start.
    m_port = line.mid(6).toInt();
    return m_port > 0;
}

void TestServerProcess::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    resume();
    m_process.kill();
    m_process.waitForFinished(5000);
}

bool TestServerProcess::pause()
{
    // Without the check, the process id of a stopped child would be 0, and kill() would then
    // signal the test's own process group.
    return isRunning() && ::kill(pid_t(m_process.processId()), SIGSTOP) == 0;
}

bool TestServerProcess::resume()
{
    return isRunning() && ::kill(pid_t(m_process.processId()), SIGCONT) == 0;
}

QString TestServerProcess::rtspUrl(const QString &mount) const
{
    return QStringLiteral("rtsp://127.0.0.1:%1%2").arg(m_port).arg(mount);
}

QString TestServerProcess::httpUrl(const QString &path) const
{
    return QStringLiteral("http://127.0.0.1:%1%2").arg(m_port).arg(path);
}
