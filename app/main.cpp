#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEvent>
#include <QIcon>
#include <QSessionManager>
#include <QWindow>

#include "core/logging.h"
#include "app/camerawindows.h"
#include "app/commandline.h"
#include "app/mainwindow.h"
#include "app/station.h"
#include "app/processenvironment.h"
#include "app/singleinstance.h"
#include "app/terminationsignals.h"
#include "settings/configstore.h"
#include "video/livecapture.h"

#include <QDebug>

#include <cstdio>
#include <cstdlib>

namespace {

// With VELMORA_REPORT_SHOWN set, one line "velmora: window shown after N ms" (N counted
// from the start of main) goes to the standard output once the main window has been
// exposed and painted for the first time. The start-up benchmark starts the program and
// waits for it.
class ShownReporter : public QObject
{
public:
    explicit ShownReporter(const QElapsedTimer &clock)
        : clock(clock)
    {}

    void watch(QWindow *window)
    {
        // The window shows itself while it is built; its first expose may be past already.
        if (window->isExposed())
            reportSoon();
        else
            window->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        auto *window = qobject_cast<QWindow *>(watched);
        if (event->type() == QEvent::Expose && window && window->isExposed()) {
            window->removeEventFilter(this);
            reportSoon();
        }
        return false;
    }

private:
    // The expose paints the window synchronously; the line goes out once that is done.
    void reportSoon()
    {
        QMetaObject::invokeMethod(
            this,
            [this] {
                std::printf("velmora: window shown after %.1f ms\n", double(clock.nsecsElapsed()) / 1e6);
                std::fflush(stdout);
            },
            Qt::QueuedConnection);
    }

    const QElapsedTimer &clock;
};

} // namespace

int main(int argc, char *argv[])
{
    velmora::logging::keepLinesPlain();
    QElapsedTimer sinceStart;
    sinceStart.start();
    // The GStreamer runtime reads these when OpenCV first loads it, so they go in
    // before any Qt object exists.
    velmora::applyEnvironment(velmora::gstreamerEnvironment(
        velmora::kHostEnvPlatform, qgetenv("PATH"), QDir::currentPath(), QDir(QStringLiteral("gstreamer")).exists()));

    QApplication app(argc, argv);
    QApplication::setApplicationVersion(QStringLiteral("1.0.0"));
    QApplication::setApplicationName(QStringLiteral("Velmora Video Analyzer"));

    const velmora::CommandLine commandLine = velmora::CommandLine::parse(QCoreApplication::arguments());
    switch (commandLine.action) {
    case velmora::CommandLine::Action::Help:
    case velmora::CommandLine::Action::Version:
        std::fputs(commandLine.output.toLocal8Bit().constData(), stdout);
        return 0;
    case velmora::CommandLine::Action::Refuse:
        std::fprintf(stderr, "%s\n", commandLine.error.toLocal8Bit().constData());
        return velmora::CommandLine::kRefusedExitCode;
    case velmora::CommandLine::Action::Run:
        break;
    }

    // Created private to the user: faces.db and config.ini go in there.
    const QString configDir = velmora::configDirectory();

    // One program per user: a second start hands over to the first before it opens
    // faces.db, a tray icon or a window. The lock outlives the window (it is released
    // when main returns), so no later start overlaps with this one's shut-down.
    SingleInstance instance(configDir);
    // A second start with --camera asks the running program for that camera's window.
    instance.setRequestedCamera(commandLine.camera);
    switch (instance.start()) {
    case SingleInstance::Outcome::First:
        break;
    case SingleInstance::Outcome::OtherShown:
        return 0;
    case SingleInstance::Outcome::OtherBusy:
        qCWarning(lcApp) << "Velmora Video Analyzer is already running for this user and still busy; it shows its "
                            "window when it is ready. Process:"
                         << instance.ownerPid();
        return 0;
    case SingleInstance::Outcome::OtherStopped:
        qCWarning(lcApp) << "Velmora Video Analyzer is already running for this user but its process is stopped; "
                            "continue it (kill -CONT) or end it, then start again. Process:"
                         << instance.ownerPid();
        return 1;
    case SingleInstance::Outcome::OtherSilent:
        qCWarning(lcApp) << "Velmora Video Analyzer is already running for this user but did not answer; lock file:"
                         << instance.lockFilePath();
        return 1;
    }

    velmora::applyEnvironment({velmora::gstreamerRegistry(configDir)});

    int result = 0;
    {
        // What every camera shares, then the main window, then the added cameras;
        // they go in the other order.
        velmora::Station station;
        MainWindow window(station, QString());
        CameraWindows cameras(station, window);
        QObject::connect(&instance, &SingleInstance::showRequested, &window, [&window] {
            qCDebug(lcApp) << "Shown for another start of the program";
            window.bringToFront();
        });
        const auto openCamera = [&cameras, &window](const QString &name) {
            QString problem;
            if (!cameras.open(name, &problem)) {
                qCWarning(lcApp).noquote() << QStringLiteral("No camera window \"%1\": %2").arg(name, problem);
                window.bringToFront();
            }
        };
        QObject::connect(&instance, &SingleInstance::cameraRequested, &window, openCamera);
        cameras.reopenSaved();
        if (commandLine.camera && !velmora::CommandLine::isMainCamera(*commandLine.camera))
            openCamera(*commandLine.camera);
        instance.serveRequests();
        // Asked to end (logout, kill, Ctrl+C), close recordings and visits as Quit does.
        velmora::handleTerminationSignals([&window] { window.handleExit(); });
#ifndef QT_NO_SESSIONMANAGER
        QObject::connect(&app, &QGuiApplication::commitDataRequest, &window,
                         [&window](QSessionManager &) { window.handleExit(); });
#endif
        ShownReporter shownReporter(sinceStart);
        if (qEnvironmentVariableIsSet("VELMORA_REPORT_SHOWN")) {
            window.winId();
            shownReporter.watch(window.windowHandle());
        }
        window.show();
        QApplication::setWindowIcon(QIcon(QStringLiteral(":/resources/app_icon.ico")));
        app.setStyleSheet(QStringLiteral("QToolTip { color: white; background-color: #323232; "
                                         "border: 1px solid white; padding: 4px; border-radius: 4px; }"));
        result = app.exec();
    }
    // A camera that hung while opening lets go on its reader's thread; the process
    // must not unload the capture libraries under it.
    if (!LiveCapture::waitForReaders(1500)) {
        std::fflush(nullptr);
        std::_Exit(result);
    }
    return result;
}
