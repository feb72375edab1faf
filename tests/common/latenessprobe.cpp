/*
 * Measures how long a thread's event loop goes without serving a repeating timer. Each timeout
 * records the time since the one before, and the readers add the gap still open, so a loop that
 * hangs right now shows up as well. The timer is handled on the probe's own thread, while the
 * recorded values are shared between threads under m_mutex.
 */
#include "latenessprobe.h"

#include <QMetaObject>
#include <QMutexLocker>
#include <QThread>

namespace velmora::test {

// The timer is a child of the probe, so moveToThread() on the probe takes it along.
LatenessProbe::LatenessProbe(QObject *parent)
    : QObject(parent)
    , m_timer(this)
{
    m_timer.setTimerType(Qt::PreciseTimer);
    m_timer.setInterval(kIntervalMs);
    connect(&m_timer, &QTimer::timeout, this, &LatenessProbe::onTimeout);
}

// The timer belongs to the probe's thread, so it is only touched there.
void LatenessProbe::start()
{
    // A blocking queued call to the own thread would deadlock, so that case calls directly. From
    // another thread the caller waits until the probe's event loop has run the call.
    if (thread() == QThread::currentThread())
        startHere();
    else
        QMetaObject::invokeMethod(this, &LatenessProbe::startHere, Qt::BlockingQueuedConnection);
}

void LatenessProbe::stop()
{
    if (thread() == QThread::currentThread())
        stopHere();
    else
        QMetaObject::invokeMethod(this, &LatenessProbe::stopHere, Qt::BlockingQueuedConnection);
}

void LatenessProbe::startHere()
{
    {
        QMutexLocker lock(&m_mutex);
        m_gaps.clear();
        m_longestMs = 0;
        m_clock.start();
        m_lastMs = 0;
        m_running = true;
    }
    m_timer.start();
}

void LatenessProbe::stopHere()
{
    m_timer.stop();
    QMutexLocker lock(&m_mutex);
    m_running = false;
}

void LatenessProbe::reset()
{
    QMutexLocker lock(&m_mutex);
    m_gaps.clear();
    m_longestMs = 0;
    // Restarting the clock moves the zero point of later gaps; the timer itself is left alone, so
    // any thread may do this.
    if (m_running) {
        m_clock.start();
        m_lastMs = 0;
    }
}

bool LatenessProbe::isRunning() const
{
    QMutexLocker lock(&m_mutex);
    return m_running;
}

void LatenessProbe::onTimeout()
{
    QMutexLocker lock(&m_mutex);
    if (!m_running)
        return;
    const qint64 nowMs = m_clock.elapsed();
    const qint64 gapMs = nowMs - m_lastMs;
    // Timeouts at 10 and 45 ms store {10, 35}.
    m_gaps.append({m_lastMs, gapMs});
    m_longestMs = qMax(m_longestMs, gapMs);
    m_lastMs = nowMs;
}

qint64 LatenessProbe::openGapMs() const
{
    // Takes no lock, because the callers hold the mutex already and it is not recursive.
    return m_running ? m_clock.elapsed() - m_lastMs : 0;
}

qint64 LatenessProbe::longestGapMs() const
{
    QMutexLocker lock(&m_mutex);
    return qMax(m_longestMs, openGapMs());
}

QList<QPair<qint64, qint64>> LatenessProbe::gapsOver(qint64 ms) const
{
    QMutexLocker lock(&m_mutex);
    QList<QPair<qint64, qint64>> result;
    for (const auto &gap : m_gaps)
        if (gap.second > ms)
            result.append(gap);
    const qint64 open = openGapMs();
    if (open > ms)
        result.append({m_lastMs, open});
    return result;
}

int LatenessProbe::timeoutCount() const
{
    QMutexLocker lock(&m_mutex);
    return int(m_gaps.size());
}

} // namespace velmora::test
