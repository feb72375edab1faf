#pragma once

#include <QObject>
#include <QString>

template <typename T>
class QFutureWatcher;

namespace velmora {

// Tries the "Database/url" setting's server as the program would reach it: parsed by
// StoreUrl (a URL with a password is refused before anything is sent), then a QPSQL
// connection of its own, with the URL's connect_timeout or StoreUrl's default, that asks
// the server for its version and who it took us for. The answer is a sentence for the
// user that never holds a password.
class StoreConnectionCheck : public QObject
{
    Q_OBJECT

public:
    struct Result
    {
        bool connected = false; // faces.db counts as reachable
        QString text;
    };

    explicit StoreConnectionCheck(QObject *parent = nullptr);
    ~StoreConnectionCheck() override;

    // Blocks until the server answered or the timeout passed; callable from any thread,
    // each call on a connection of its own.
    static Result run(const QString &urlText);

    // run() on a worker thread; finished() comes on this object's thread. A check still
    // under way is forgotten: only the latest one reports. Deleting this object while a
    // check runs is safe; that check then reports to no one.
    void start(const QString &urlText);
    bool isRunning() const;

signals:
    void finished(bool connected, const QString &text);

private:
    QFutureWatcher<Result> *m_watcher = nullptr;
};

} // namespace velmora
