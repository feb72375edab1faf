#include "app/mainwindow.h"

#include <QAction>
#include <QApplication>
#include <QDebug>
#include <QFile>
#include <QLayout>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QResizeEvent>
#include <QScreen>
#include <QStandardPaths>
#include <QSvgRenderer>
#include <QThread>
#include <QUrl>
#include <QWindow>

#include "app/helpdialog.h"
#include "app/mainwindow_ui.h"
#include "app/windowshortcuts.h"
#include "core/logging.h"
#include "detection/triggergate.h"
#include "detection/yolodetector.h"
#include "faces/dialog/databasemanagerdialog.h"
#include "faces/facestorechange.h"
#include "faces/feranalyzer.h"
#include "faces/sfacerecognizer.h"
#include "faces/yunetdetector.h"
#include "video/frameoverlay.h"
#include "core/privatefiles.h"
#include "settings/settingsdialog.h"
#include "viewer360/equirect360viewer.h"

namespace {
const QSize kIconSize(24, 24);

QIcon blackIcon(const char *name)
{
    return MainWindow::loadSvgIcon(QStringLiteral(":/feather/%1.svg").arg(QLatin1String(name)), kIconSize, Qt::black);
}
} // namespace

MainWindow::MainWindow(QWidget *parent)
    : MainWindow(std::make_unique<velmora::Station>(), nullptr, QString(), parent)
{}

MainWindow::MainWindow(velmora::Station &station, const QString &cameraName, QWidget *parent)
    : MainWindow(nullptr, &station, cameraName, parent)
{}

MainWindow::MainWindow(std::unique_ptr<velmora::Station> own, velmora::Station *shared, const QString &name,
                       QWidget *parent)
    : QMainWindow(parent)
    , ownStation(std::move(own))
    , station(shared ? *shared : *ownStation)
    , cameraName(name)
    , ui(new Ui::MainWindow)
{
    frameTimer.setSingleShot(false);
    passReports->window = this;
    // Every camera's passes wait their turn among all cameras' passes.
    livePasses.shareTurns(&station.passTurns());
    station.join(&faceSession);
    connect(&station, &velmora::Station::passesMustStop, this, [this] { stopAnalysisWorkers(); });
    connect(&station, &velmora::Station::settingsSaved, this, &MainWindow::onSettingsSaved);
    if (isCameraWindow()) {
        connect(&station, &velmora::Station::modelsChanged, this, [this] { takeStationModels(); });
        // Quit in any window: this camera closes its visits before the store's last write.
        connect(&station, &velmora::Station::quitting, this, [this] {
            frameTimer.stop();
            retirePasses();
            if (isRecording)
                stopRecording();
            clipRecorder.close();
            closePresentVisits();
            releaseSource();
        });
    } else {
        connect(&station, &velmora::Station::quitRequested, this, [this] { handleExit(); });
    }

    ui->setupUi(this);
    setupTray();

    ui->controlWidget->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Maximum);

    for (QPushButton *button : findChildren<QPushButton *>()) {
        button->setFlat(true);
        button->setStyleSheet(QStringLiteral("border: none; background: transparent;"));
    }

    struct ButtonLook
    {
        QPushButton *button;
        const char *icon;
        const char *tooltip;
    };
    const ButtonLook looks[] = {
        {ui->refreshButton, "refresh-ccw", "Refresh source list"},
        {ui->selectFileButton, "file", "Open Video File"},
        {ui->startPauseButton, "play", "Start Video"},
        {ui->stopButton, "square", "Stop Video"},
        {ui->captureButton, "image", "Capture Image"},
        {ui->recordButton, "video", "Record Video"},
        {ui->rotateLeftButton, "rotate-ccw", "Rotate Left"},
        {ui->rotateRightButton, "rotate-cw", "Rotate Right"},
        {ui->toggle360Button, "aperture", "360 Viewer"},
        {ui->faceLogButton, "smile", "Face logs"},
        {ui->yoloLogButton, "truck", "Object detection logs"},
        {ui->settingsButton, "settings", "Settings"},
        {ui->helpButton, "help-circle", "Help"},
        {ui->exitButton, "x-square", "Quit"},
    };
    for (const ButtonLook &look : looks) {
        look.button->setIcon(blackIcon(look.icon));
        look.button->setToolTip(QString::fromLatin1(look.tooltip));
    }
    windowShortcuts = new WindowShortcuts(this);
    windowShortcuts->bind(ui->startPauseButton, QKeySequence(Qt::Key_Space));
    windowShortcuts->bind(ui->captureButton, QKeySequence(Qt::CTRL | Qt::Key_S));
    windowShortcuts->bind(ui->recordButton, QKeySequence(Qt::CTRL | Qt::Key_R));
    windowShortcuts->bind(ui->helpButton, QKeySequence(Qt::Key_F1));
    windowShortcuts->bind(ui->exitButton, QKeySequence(Qt::CTRL | Qt::Key_Q));

    ui->recordButton->setEnabled(false);
    ui->captureButton->setEnabled(false);
    recordVideoAction->setEnabled(false);
    ui->rotateLeftButton->setEnabled(false);
    ui->rotateRightButton->setEnabled(false);
    ui->videoLabel->hide();
    ui->fpsLabel->hide();

    ui->centralwidget->layout()->invalidate();
    setMinimumSize(0, 0);
    adjustSize();
    resize(ui->centralwidget->layout()->sizeHint());
    inferenceTarget = 0;

    modelSetupDeferred = true;
    refreshSettings();
    refreshSourceList();

    connect(&frameTimer, &QTimer::timeout, this, &MainWindow::processFrame);
    connectFrameSource();
    connect(ui->sourceComboBox, &QComboBox::currentIndexChanged, this, &MainWindow::onSourceChanged);
    connect(ui->refreshButton, &QPushButton::clicked, this, [this] { refreshSourceList(); });
    connect(ui->selectFileButton, &QPushButton::clicked, this, [this] { onSelectFileClicked(); });
    connect(ui->startPauseButton, &QPushButton::clicked, this, [this] { onStartPauseClicked(); });
    connect(ui->stopButton, &QPushButton::clicked, this, [this] { stopCapture(); });
    connect(ui->captureButton, &QPushButton::clicked, this, [this] { captureFrame(); });
    connect(ui->recordButton, &QPushButton::clicked, this, [this] { toggleRecording(); });
    connect(ui->rotateLeftButton, &QPushButton::clicked, this, [this] { rotationAngle = (rotationAngle + 270) % 360; });
    connect(ui->rotateRightButton, &QPushButton::clicked, this, [this] { rotationAngle = (rotationAngle + 90) % 360; });
    connect(ui->toggle360Button, &QPushButton::clicked, this, [this] { toggle360Viewer(); });
    connect(ui->faceLogButton, &QPushButton::clicked, this, [this] { showFaceLogDialog(); });
    connect(ui->yoloLogButton, &QPushButton::clicked, this, [this] { showYoloLogDialog(); });
    connect(ui->statusUndoLink, &QLabel::linkActivated, this, [this] {
        QString error;
        if (const int id = pendingDeletion.latest(); id && !pendingDeletion.undo(id, &error))
            qCWarning(lcApp) << "Failed to undo the deletion:" << error;
    });
    connect(ui->settingsButton, &QPushButton::clicked, this, [this] { openSettingsDialog(); });
    connect(ui->helpButton, &QPushButton::clicked, this, [this] { showHelpDialog(); });
    connect(ui->exitButton, &QPushButton::clicked, this, [this] { handleExit(); });
    connect(trayIcon, &QSystemTrayIcon::activated, this, &MainWindow::onTrayIconActivated);
    // An unplugged monitor deletes its QScreen; the screen source must not grab it.
    connect(qApp, &QGuiApplication::screenRemoved, this, [this](QScreen *screen) {
        if (currentScreen == screen)
            currentScreen = nullptr;
    });

    setWindowHint(Qt::WindowMaximizeButtonHint, false);
    if (isCameraWindow())
        setWindowTitle(QStringLiteral("%1 — %2").arg(cameraName, QGuiApplication::applicationDisplayName()));
    show();

    fpsTimer.start();

    const QString configDir = QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation);
    qCDebug(lcApp) << "Config location:" << configDir;
    databasePath = configDir + QStringLiteral("/faces.db");

    // Faces, names and visits left readable by other users (by an earlier version) are
    // closed off before anything is added to them.
    velmora::privatefiles::tightenAll(velmora::privatefiles::startupPaths(configDir, imageFolder));
    openDatabase();

    // Each model once, now that the gallery and the names can be read.
    modelSetupDeferred = false;
    modelNotices.beginRound();
    if (recognizeFace)
        initFaceModels();
    if (yoloEnabled)
        initYoloDetector(useCuda);
    if (modelNotices.endRound())
        showModelNotices();
    if (!isCameraWindow())
        offerFirstRun();

    beepSound.setSource(QUrl::fromLocalFile(QStringLiteral(":/resources/tada.wav")));
    beepSound.setLoopCount(1);
    beepSound.setVolume(1.0f);

    beepTimer.start();

    triggerGate = TriggerGate::makeDefault();
    clipRecorder.setFormatProvider([this] { return clipFormat(); });
    clipRecorder.setNoSignalMaker(&FrameOverlay::makeNoSignalFrame);
    manualRecorder.setFormatProvider([this](bool withSize) { return recordingFormat(withSize); });
}

MainWindow::~MainWindow()
{
    station.leave(&faceSession);
    if (isCameraWindow())
        retirePasses();
    // Deletions still pending become final, files included, without telling the going window.
    disconnect(&pendingDeletion, nullptr, this, nullptr);
    pendingDeletion.finish();
    // The discovery threads are children of the window and must not be destroyed running.
    stopCameraDiscovery();
    stopAnalysisWorkers();
    releaseSource();
    // The camera is free again for whoever opens it next; a camera that hangs is left
    // to its reader's thread after a while. A camera window closed while the program
    // runs never waits: the other cameras' pictures go on meanwhile.
    hide();
    if (!isCameraWindow())
        frameSource.waitForRelease(3000);
    delete ui;
    ui = nullptr;
}

void MainWindow::retirePasses()
{
    {
        const std::lock_guard<std::mutex> lock(passReports->mutex);
        passReports->window = nullptr;
    }
    station.retire(livePasses.detach());
}

QString MainWindow::cameraTitle() const
{
    return isCameraWindow() ? cameraName : QStringLiteral("Main");
}

QIcon MainWindow::loadSvgIcon(const QString &path, const QSize &size, const QColor &color)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        qCWarning(lcApp) << "Failed to load SVG from" << path;
        return QIcon();
    }
    QString svg = QString::fromUtf8(file.readAll());
    file.close();
    const QString replacement = QStringLiteral("stroke=\"%1\"").arg(color.name(QColor::HexRgb));
    svg.replace(QStringLiteral("stroke=\"currentColor\""), replacement);

    QSvgRenderer renderer(svg.toUtf8());
    QPixmap pixmap(size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    renderer.render(&painter);
    painter.end();
    return QIcon(pixmap);
}

void MainWindow::resizeEvent(QResizeEvent *event)
{
    if (isRunning) {
        sizeRemembered = true;
        rememberedSize = event->size();
    }
    QMainWindow::resizeEvent(event);
}

void MainWindow::shrinkToControls()
{
    ui->videoLabel->hide();
    ui->positionSlider->hide();
    ui->fpsLabel->hide();
    ui->statusLabel->setVisible(statusLine.showsWhileStopped());
    if (isMaximized())
        showNormal();
    ui->controlWidget->layout()->invalidate();
    // The bar's size in the window's layout is kept until the bar's own relayout
    // event, which would still count the frame rate label.
    ui->controlWidget->updateGeometry();
    ui->centralwidget->layout()->invalidate();
    layout()->invalidate();
    layout()->activate();
    setMinimumSize(0, 0);
    adjustSize();
    resize(ui->centralwidget->layout()->sizeHint());
    setWindowHint(Qt::WindowMaximizeButtonHint, false);
    show();
}

void MainWindow::setStatus(StatusLine::Topic topic, const QString &text)
{
    // Ticks at the end of a file say so every time: nothing to relayout then.
    if (statusLine.text(topic) == text)
        return;
    statusLine.set(topic, text);
    if (!statusElider)
        statusElider = new LabelElider(ui->statusLabel);
    statusElider->setText(statusLine.text());
    // Stopped, the window is the control bar and the notices that stand.
    if (ui->videoLabel->isHidden() && ui->statusLabel->isHidden() == statusLine.showsWhileStopped()) {
        ui->statusLabel->setVisible(statusLine.showsWhileStopped());
        fitStoppedWindow();
    }
}

void MainWindow::fitStoppedWindow()
{
    ui->centralwidget->layout()->invalidate();
    layout()->invalidate();
    layout()->activate();
    setMinimumSize(0, 0);
    adjustSize();
    resize(ui->centralwidget->layout()->sizeHint());
}

void MainWindow::updateUndoOffer()
{
    const int id = pendingDeletion.latest();
    setStatus(StatusLine::Topic::Undo, pendingDeletion.description(id));
    ui->statusUndoLink->setToolTip(id ? QStringLiteral("Undo: %1").arg(pendingDeletion.description(id)) : QString());
    ui->statusUndoLink->setVisible(id != 0);
    // Without a video the line is hidden: it shows for the offer and goes with it.
    if (id && ui->statusLabel->isHidden()) {
        statusLineShownForUndo = true;
        ui->statusLabel->show();
    } else if (!id && statusLineShownForUndo) {
        statusLineShownForUndo = false;
        if (!ui->videoLabel->isVisible()) {
            ui->statusLabel->hide();
            ui->centralwidget->layout()->invalidate();
            if (isVisible())
                resize(width(), ui->centralwidget->layout()->sizeHint().height());
        }
    }
}

void MainWindow::enlargeForVideo()
{
    ui->videoLabel->show();
    updatePositionSlider();
    ui->fpsLabel->show();
    ui->statusLabel->show();
    statusLineShownForUndo = false;
    ui->controlWidget->layout()->invalidate();
    ui->controlWidget->updateGeometry();
    ui->centralwidget->layout()->invalidate();
    setMinimumSize(0, 0);
    adjustSize();
    if (sizeRemembered && rememberedSize.isValid())
        resize(rememberedSize);
    setWindowHint(Qt::WindowMaximizeButtonHint, true);
    show();
}

void MainWindow::setWindowHint(Qt::WindowType hint, bool on)
{
    const Qt::WindowFlags flags = on ? windowFlags() | hint : windowFlags() & ~hint;
    if (flags == windowFlags())
        return;
    // Through the widget a changed hint hides and recreates the native window (it
    // blinks, and the new one is laid out anew); the open window takes it as it is.
    if (QWindow *handle = windowHandle()) {
        overrideWindowFlags(flags);
        handle->setFlags(flags);
        return;
    }
    setWindowFlags(flags);
}

void MainWindow::setStartLook()
{
    ui->startPauseButton->setToolTip(QStringLiteral("Start Video"));
    ui->startPauseButton->setIcon(blackIcon("play"));
    startVideoAction->setText(QStringLiteral("Start Video"));
}

void MainWindow::setPauseLook()
{
    ui->startPauseButton->setToolTip(QStringLiteral("Pause Video"));
    ui->startPauseButton->setIcon(blackIcon("pause"));
    startVideoAction->setText(QStringLiteral("Pause Video"));
}

void MainWindow::showHelpDialog()
{
    HelpDialog dialog(this);
    if (auto *browser = dialog.findChild<QTextBrowser *>(QStringLiteral("textBrowser")))
        browser->setOpenExternalLinks(true);
    dialog.exec();
}

void MainWindow::showFaceLogDialog()
{
    openFaceLogDialog(false);
}

void MainWindow::showFaceLogDialogFromTray()
{
    openFaceLogDialog(true);
}

void MainWindow::openFaceLogDialog(bool fromTray)
{
    if (faceLogDialog && faceLogDialog->isVisible()) {
        faceLogDialog->raise();
        faceLogDialog->activateWindow();
        return;
    }
    // A tray dialog is only hidden when closed; the new one replaces it rather than
    // leaving it alive and reloading on every visit for the rest of the session.
    if (faceLogDialog)
        faceLogDialog->deleteLater();
    auto *dialog = new DatabaseManagerDialog(this);
    faceLogDialog = dialog;
    if (!fromTray)
        dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(this, &MainWindow::logTableUpdated, dialog, &DatabaseManagerDialog::loadLogs);
    connect(this, &MainWindow::faceTableUpdate, dialog, &DatabaseManagerDialog::loadFaces);
    // faceLogDialog is a QPointer: it goes back to null by itself when the dialog is
    // destroyed. A destroyed() handler writing it would run during ~MainWindow, after
    // the members are gone, when the window deletes its child dialogs.
    // However the dialog was opened, a renamed face is drawn under its new name and a
    // deleted one leaves the running gallery.
    connect(dialog, &DatabaseManagerDialog::faceNameChanged, this, [this](int faceId, const QString &newName) {
        station.shareChange(velmora::makeChangeNameRecord(faceId, newName));
    });
    connect(dialog, &DatabaseManagerDialog::faceDeleted, this,
            [this](int faceId) { station.shareChange(velmora::makeRemoveRecord(faceId)); });
    dialog->setPendingDeletion(&pendingDeletion);
    dialog->show();
}
