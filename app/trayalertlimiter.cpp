/*
 * Limits tray messages to one per interval and words them. allow() also records the message as
 * shown, so ask only when one will follow.
 */
#include "app/trayalertlimiter.h"

#include <QElapsedTimer>

TrayAlertLimiter::TrayAlertLimiter(int intervalMs, Clock clock)
    : intervalMs(intervalMs)
    , clock(clock ? std::move(clock) : Clock(&TrayAlertLimiter::steadyNowMs))
{}

bool TrayAlertLimiter::allow()
{
    const qint64 now = clock();
    // A refusal leaves lastShownMs alone, so constant detections still get through: with 10000 ms,
    // shown at 500, refused at 10499, allowed at 10500.
    if (hasShown && now - lastShownMs < intervalMs)
        return false;
    hasShown = true;
    lastShownMs = now;
    return true;
}

QString TrayAlertLimiter::title()
{
    return QStringLiteral("Object detected");
}

QString TrayAlertLimiter::message(const QStringList &classNames, const QDateTime &when)
{
    QStringList names;
    for (const QString &name : classNames) {
        if (!name.isEmpty() && !names.contains(name))
            names << name;
    }
    const QString what = names.isEmpty() ? QStringLiteral("An object") : names.join(QStringLiteral(", "));
    return QStringLiteral("%1 at %2").arg(what, when.toString(QStringLiteral("HH:mm:ss")));
}

qint64 TrayAlertLimiter::steadyNowMs()
{
    // Shared by the whole process and started by the first call, which reads about 0.
    static QElapsedTimer timer;
    if (!timer.isValid())
        timer.start();
    return timer.elapsed();
}
