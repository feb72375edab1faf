// The tray icon and its menu, closing to the tray, and the exit path.

#include "app/mainwindow.h"
#include "app/foregroundwindow.h"

#include <QAction>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QMenu>

#include "core/logging.h"
#include "detection/yolodetector.h"

void MainWindow::setupTray()
{
    trayIcon = new QSystemTrayIcon(this);
    trayIcon->setIcon(QIcon(QStringLiteral(":/resources/app_icon.ico")));
    trayIcon->setToolTip(QStringLiteral("Ruri Dovudari"));

    trayMenu = new QMenu(this);
    showMainAction = new QAction(QStringLiteral("Show Main"), trayMenu);
    showLogsAction = new QAction(QStringLiteral("Show Logs"), trayMenu);
    startVideoAction = new QAction(QStringLiteral("Start Video"), trayMenu);
    stopVideoAction = new QAction(QStringLiteral("Stop Video"), trayMenu);
    recordVideoAction = new QAction(QStringLiteral("Record Video"), trayMenu);
    settingsAction = new QAction(QStringLiteral("Settings"), trayMenu);
    exitAction = new QAction(QStringLiteral("Exit"), trayMenu);
    newCameraAction = new QAction(QStringLiteral("New Camera Window"), trayMenu);
    showCamerasAction = new QAction(QStringLiteral("Show Cameras"), trayMenu);

    connect(showMainAction, &QAction::triggered, this, [this] { showMainFromTray(); });
    connect(showLogsAction, &QAction::triggered, this, [this] { showFaceLogDialogFromTray(); });
    connect(startVideoAction, &QAction::triggered, this, [this] { onStartPauseClicked(); });
    connect(stopVideoAction, &QAction::triggered, this, [this] { stopCapture(); });
    connect(recordVideoAction, &QAction::triggered, this, [this] { toggleRecording(); });
    connect(settingsAction, &QAction::triggered, this, [this] { openSettingsDialog(); });
    connect(exitAction, &QAction::triggered, this, [this] { handleExit(); });
    connect(newCameraAction, &QAction::triggered, &station, &velmora::Station::requestNewCamera);
    connect(showCamerasAction, &QAction::triggered, &station, &velmora::Station::requestOverview);

    trayMenu->addAction(showMainAction);
    trayMenu->addAction(showLogsAction);
    trayMenu->addAction(startVideoAction);
    trayMenu->addAction(stopVideoAction);
    trayMenu->addAction(recordVideoAction);
    trayMenu->addAction(settingsAction);
    trayMenu->addSeparator();
    trayMenu->addAction(newCameraAction);
    trayMenu->addAction(showCamerasAction);
    trayMenu->addSeparator();
    trayMenu->addAction(exitAction);

    trayIcon->setContextMenu(trayMenu);
    // One icon for the program: the main window's.
    if (!isCameraWindow())
        trayIcon->show();
}

void MainWindow::showMainFromTray()
{
    showNormal();
    raise();
    activateWindow();
}

void MainWindow::onTrayIconActivated(QSystemTrayIcon::ActivationReason reason)
{
    if (reason == QSystemTrayIcon::DoubleClick)
        bringToFront();
}

void MainWindow::bringToFront()
{
    show();
    raise();
    velmora::takeForeground(this);
    setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    // A camera window closes that camera only; the store and the networks stay.
    if (isCameraWindow()) {
        frameTimer.stop();
        // No pass result may open a visit after its close.
        retirePasses();
        // Its recording and clip end with it, as Stop ends them.
        if (isRecording)
            stopRecording();
        clipRecorder.close();
        closePresentVisits();
        releaseSource();
        event->accept();
        emit cameraClosed(cameraName);
        return;
    }
    // Without a tray host the icon reports itself visible but cannot be clicked: hiding
    // the window then would leave a running program with no way back to it.
    if (!trayIcon || !trayIcon->isVisible() || !QSystemTrayIcon::isSystemTrayAvailable()) {
        // The window closes for good, as Quit does: no visit may stay open in the log. The
        // frame loop stops first, or its next tick would open a visit nobody closes. The
        // cameras end with it.
        station.announceQuitting();
        frameTimer.stop();
        closePresentVisits();
        pendingDeletion.finish(); // deletions become final, files included
        storeWriter.finish();
        event->accept();
        return;
    }
    hide();
    if (sourceIsOpen() || currentScreen) {
        trayIcon->showMessage(
            QStringLiteral("App is still running"),
            QStringLiteral("The application is minimized to the tray and video source is still active."),
            QSystemTrayIcon::Information, 3000);
    }
    event->ignore();
}

void MainWindow::handleExit()
{
    // Quit ends the program, whichever window it came from: the main window ends the run.
    if (isCameraWindow()) {
        station.requestQuit();
        return;
    }
    station.announceQuitting();
    if (isRecording) {
        qCDebug(lcApp) << "Stopping recording...";
        isRecording = false;
        if (recordWriter.isOpened())
            recordWriter.release();
    }
    if (sourceIsOpen() || frameSource.isPending()) {
        qCDebug(lcApp) << "Releasing camera...";
        releaseSource();
    }
    // No tick may open a visit after the last exit (a screen source keeps grabbing).
    frameTimer.stop();
    closePresentVisits();
    // Rows the store could not take yet get one more try; what still fails is named in the log.
    pendingDeletion.finish(); // deletions become final, files included
    storeWriter.finish();
    if (trayIcon)
        trayIcon->hide();
    QCoreApplication::quit();
}

void MainWindow::alertWhileHidden(const QList<int> &triggeredIds)
{
    // Shown, the window itself tells; hidden, only the tray can.
    if (triggeredIds.isEmpty() || isVisible() || !trayIcon || !trayIcon->isVisible())
        return;
    if (!trayAlerts.allow())
        return;
    QStringList names;
    for (const int id : triggeredIds) {
        for (const TrackedObject &object : trackedObjects) {
            if (object.id == id && yoloDetector)
                names << QString::fromStdString(yoloDetector->className(object.classId));
        }
    }
    trayIcon->showMessage(TrayAlertLimiter::title(), TrayAlertLimiter::message(names, QDateTime::currentDateTime()),
                          QSystemTrayIcon::Information, 5000);
}
