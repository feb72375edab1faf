#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

// A test server run as a child process on 127.0.0.1: the RTSP server (a live test
// picture on a mount point) or the HTTP file server. Killing and restarting it on
// the same port is how tests make a camera go away and come back.
class TestServerProcess
{
public:
    TestServerProcess() = default;
    TestServerProcess(const TestServerProcess &) = delete;
    TestServerProcess &operator=(const TestServerProcess &) = delete;
    ~TestServerProcess();

    // A TCP port on 127.0.0.1 that was free a moment ago.
    static int freeLoopbackPort();

    // Starts the RTSP server on `port` (0: any free port) serving `mount`.
    bool startRtsp(int port = 0, const QString &mount = QStringLiteral("/test"));
    // The same with more server options, e.g. {"--stamp", "--codec", "h264", "--fps", "30"}.
    bool startRtsp(int port, const QString &mount, const QStringList &extraArgs);
    // Starts the HTTP server on `port` (0: any free port) serving `filePath` at every path.
    bool startHttp(const QString &filePath, int port = 0);
    // Kills the server at once, as a camera that loses power.
    void stop();

    // Freezes and thaws the server (SIGSTOP/SIGCONT): its sockets stay open but it
    // sends nothing, as a camera that hangs.
    bool pause();
    bool resume();

    bool isRunning() const { return m_process.state() != QProcess::NotRunning; }
    int port() const { return m_port; }
    QString rtspUrl(const QString &mount = QStringLiteral("/test")) const;
    QString httpUrl(const QString &path = QStringLiteral("/video.avi")) const;
    QString errorOutput() const { return m_errors; }

private:
    bool start(const QString &program, const QStringList &arguments);

    QProcess m_process;
    int m_port = 0;
    QString m_errors;
};
