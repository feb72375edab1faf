#pragma once

#include <QElapsedTimer>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QPair>
#include <QTimer>

namespace velmora::test {

// Shows whether the thread it lives on keeps serving its event loop: a repeating
// 10 ms precise timer whose gaps between timeouts are recorded. On the GUI thread a
// gap is how long the window was frozen. start(), stop() and reset() may be called
// from any thread; the readers too.
class LatenessProbe : public QObject
{
    Q_OBJECT
public:
    static constexpr int kIntervalMs = 10;

    explicit LatenessProbe(QObject *parent = nullptr);

    void start();
    void stop();
    // Forgets what was recorded; a running probe goes on measuring from now.
    void reset();
    bool isRunning() const;

    // The longest time between two consecutive timeouts, or between start() and the
    // first one. While running, the gap still open counts up to now.
    qint64 longestGapMs() const;
    // The longest lateness: longestGapMs() beyond the 10 ms interval.
    qint64 longestLatenessMs() const { return qMax<qint64>(0, longestGapMs() - kIntervalMs); }
    // Every gap longer than `ms`: (when it began, in ms since start() or reset(); how long).
    QList<QPair<qint64, qint64>> gapsOver(qint64 ms) const;
    int timeoutCount() const;

private:
    void startHere();
    void stopHere();
    void onTimeout();
    qint64 openGapMs() const; // with m_mutex held

    QTimer m_timer;
    QElapsedTimer m_clock;
    mutable QMutex m_mutex;
    bool m_running = false;
    qint64 m_lastMs = 0;
    QList<QPair<qint64, qint64>> m_gaps; // (began, length) of each gap
    qint64 m_longestMs = 0;
};

} // namespace velmora::test
