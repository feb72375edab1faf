#pragma once

#include <QLocalServer>
#include <QLockFile>
#include <QByteArray>
#include <QObject>
#include <QString>

#include <optional>

// One running program per user. The first start holds a lock file named after the user's
// configuration folder (where faces.db lives) and listens on a local socket named the
// same way; a later start finds the lock taken, asks the running one to show its window
// and leaves before it opens anything of its own.
//
// A later start may ask for a camera window instead ("camera " and the name's UTF-8 in
// base64, one line); the running one checks the name as it checks its own command
// line and drops a request that fails. A plain "show" line still just shows.
//
// The lock lives in the runtime folder (XDG_RUNTIME_DIR; the temporary folder where
// there is none), not in the configuration folder: a full or read-only configuration
// disk must neither let a second window onto faces.db nor keep the user out. A lock
// counts only while a live process holds it open; anything else found there (left by a
// killed process, empty, a folder, written on another host) is replaced with one warning.
class SingleInstance : public QObject
{
    Q_OBJECT

public:
    enum class Outcome {
        First,        // this process runs the program
        OtherShown,   // another process runs it and showed its window
        OtherBusy,    // another process runs it and has the request, but did not answer in time
        OtherStopped, // the process that holds the lock is stopped (SIGSTOP, a debugger)
        OtherSilent,  // another live process holds the lock but takes no requests
    };

    // Long enough to cover a running program's own shut-down.
    static constexpr int kAnswerWaitMs = 10000;
    // An unreadable lock this young may be one whose writer is about to fill it.
    static constexpr int kFreshLockMs = 2000;
    static constexpr const char *kShowRequest = "show\n";
    static constexpr const char *kCameraRequestPrefix = "camera ";

    explicit SingleInstance(const QString &configDirectory, QObject *parent = nullptr);
    ~SingleInstance() override;

    // What start() hands to a running program: to show its window (none, and "Main",
    // the main window's name), or the camera window of that name. False, and the
    // request left as it was, for a name velmora::CommandLine::cameraName refuses.
    bool setRequestedCamera(const std::optional<QString> &camera);
    std::optional<QString> requestedCamera() const { return m_camera; }

    // Takes the lock, or hands the request to the process that holds it. A process
    // that has just taken the lock may not listen yet: it is given `waitMs`.
    Outcome start(int waitMs = kAnswerWaitMs);

    // From now on requests from later starts are read and reported as showRequested or
    // cameraRequested; those that came in before wait until then, so none is lost while
    // the window is still being built.
    void serveRequests();

    QString lockFilePath() const { return m_lock.fileName(); }
    QString serverName() const { return m_serverName; }
    // The socket's place in the file system (on Windows the pipe's name).
    QString socketPath() const;
    // The process that held the lock when start() last looked; 0 when unknown.
    qint64 ownerPid() const { return m_ownerPid; }

    // The runtime folder the lock and the socket go to.
    static QString lockFolder();
    static QString lockFilePathFor(const QString &configDirectory);
    // The socket name for a configuration folder: the same folder, however spelled,
    // gives the same name; another folder (another user, an isolated test) another.
    static QString serverNameFor(const QString &configDirectory);
    static QString socketPathFor(const QString &configDirectory);

signals:
    void showRequested();
    // A later start asked for the camera window `name` (trimmed and checked; never
    // "Main", which comes as showRequested).
    void cameraRequested(const QString &name);

private:
    enum class Answer { Shown, Queued, Gone, NoServer };

    bool listen();
    Answer askRunningToShow(int waitMs);
    bool replaceUnheldLock();
    qint64 lockOwnerPid();
    void acceptPending();

    QLockFile m_lock;
    QString m_serverName;
    QLocalServer m_server;
    qint64 m_ownerPid = 0;
    bool m_serving = false;
    std::optional<QString> m_camera;
};
