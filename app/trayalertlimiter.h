#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <functional>

// Whether a detection while the window is hidden in the tray may be announced with a
// tray message: at most one every interval, so a busy scene does not bury the desktop
// in notifications. Also words the message.
class TrayAlertLimiter
{
public:
    // Milliseconds on a monotonic clock.
    using Clock = std::function<qint64()>;

    static constexpr int kIntervalMs = 10000;

    explicit TrayAlertLimiter(int intervalMs = kIntervalMs, Clock clock = Clock());

    // True when a message may be shown now; it then counts as shown.
    bool allow();

    static QString title();
    // "person, car at 14:03:27": each class once, in the order seen.
    static QString message(const QStringList &classNames, const QDateTime &when);

    static qint64 steadyNowMs();

private:
    int intervalMs;
    Clock clock;
    qint64 lastShownMs = 0;
    bool hasShown = false;
};
