#pragma once

#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>

// One running program per user. The first start holds a lock file in the user's
// configuration folder (where faces.db lives) and listens on a local socket named after
// that folder; a later start finds the lock taken, asks the running one to show its
// window and leaves before it opens anything of its own. A lock whose owner died
// (even by SIGKILL) is taken over at once.
class SingleInstance : public QObject
{
    Q_OBJECT

public:
    enum class Outcome {
        First,        // this process runs the program
        OtherShown,   // another process runs it and was asked to show its window
        OtherSilent,  // another live process holds the lock but did not take the request
    };

    // Long enough to cover a running program's own shut-down.
    static constexpr int kAnswerWaitMs = 10000;
    static constexpr const char *kShowRequest = "show\n";

    explicit SingleInstance(const QString &configDirectory, QObject *parent = nullptr);
    ~SingleInstance() override;

    // Takes the lock, or hands the show request to the process that holds it. A
    // process that has just taken the lock may not listen yet: it is given `waitMs`.
    Outcome start(int waitMs = kAnswerWaitMs);

    // From now on requests from later starts are read and reported as showRequested;
    // those that came in before wait until then, so none is lost while the window is
    // still being built.
    void serveRequests();

    QString lockFilePath() const { return m_lock.fileName(); }
    QString serverName() const { return m_serverName; }

    // The socket name for a configuration folder: the same folder, however spelled,
    // gives the same name; another folder (another user, an isolated test) another.
    static QString serverNameFor(const QString &configDirectory);

signals:
    void showRequested();

private:
    enum class Answer { Shown, Queued, Gone, NoServer };

    bool listen();
    Answer askRunningToShow(int waitMs);
    void acceptPending();

    QLockFile m_lock;
    QString m_serverName;
    QLocalServer m_server;
    bool m_serving = false;
};
