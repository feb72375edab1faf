/*
 * Carries a signal from its handler to the event loop through a socket pair: the handler writes a
 * byte, and a notifier wakes, runs the callback and quits the application.
 */
#include "app/terminationsignals.h"

#include <QtGlobal>

#ifdef Q_OS_UNIX
#include <QCoreApplication>
#include <QSocketNotifier>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace {
// A signal handler takes no context, so the descriptors are global; -1 means not installed yet.
int signalPipe[2] = {-1, -1};

void onPosixSignal(int signalNumber)
{
    // Only async-signal-safe calls here; the work happens in the event loop.
    const char byte = static_cast<char>(signalNumber);
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[0], &byte, 1);
    // The next signal of this number then ends the process, even while onSignal is still running.
    std::signal(signalNumber, SIG_DFL);
}
} // namespace

namespace velmora {

void handleTerminationSignals(std::function<void()> onSignal)
{
    // A repeated call returns here, so the first callback stays in force.
    if (signalPipe[0] >= 0 || ::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) != 0)
        return;
    // The application object must exist already: it owns the notifier, whose event loop delivers
    // the wake-up.
    auto *notifier = new QSocketNotifier(signalPipe[1], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [notifier, onSignal] {
        char byte = 0;
        [[maybe_unused]] const ssize_t got = ::read(signalPipe[1], &byte, 1);
        notifier->setEnabled(false);
        if (onSignal)
            onSignal();
        QCoreApplication::quit();
    });
    struct sigaction action = {};
    action.sa_handler = onPosixSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signalNumber : {SIGTERM, SIGINT, SIGHUP})
        ::sigaction(signalNumber, &action, nullptr);
}

} // namespace velmora

#else

namespace velmora {
void handleTerminationSignals(std::function<void()>) {}
} // namespace velmora

#endif
