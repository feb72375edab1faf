// The source box, camera discovery, and the dialogs and status texts of opening a
// source; the source itself is the frame source's.
#include "app/mainwindow.h"
#include "app/mainwindow_ui.h"

#include <QDebug>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMessageBox>
#include <QScreen>
#include <QSignalBlocker>
#include <QThread>

#include "core/logging.h"
#include "settings/configstore.h"
#include "video/cameradetectionworker.h"
#include "video/ipcameraopener.h"
#include "video/sourcecheck.h"

namespace {
const QLatin1String kIpCamera("IP Camera");
const QLatin1String kVideoFile("Video File");

const char kVideoFilter[] = "Videos (*.mp4 *.avi *.mov *.mkv *.flv *.wmv *.webm *.mpeg *.mpg *.m4v *.3gp *.3g2 "
                            "*.mts *.m2ts *.ts *.vob *.ogv)";

void showCameraFailure(QWidget *parent)
{
    QMessageBox::warning(parent, QStringLiteral("Camera Open Failed"),
                         QStringLiteral("Failed to open the selected camera.\n"
                                        "Please try a different video backend in the settings."),
                         QMessageBox::Ok);
}

void showIpCameraFailure(QWidget *parent)
{
    QMessageBox::warning(parent, QStringLiteral("Camera Open Failed"),
                         QStringLiteral("Failed to open the IP Camera.\n"
                                        "Please double check the URL in settings and make sure the camera is online."),
                         QMessageBox::Ok);
}
} // namespace

// ---- Camera discovery ----

void MainWindow::refreshSourceList()
{
    // Stays blocked until the discovery reports finished: nothing opens meanwhile.
    ui->sourceComboBox->blockSignals(true);
    ui->sourceComboBox->clear();
    ui->sourceComboBox->addItems({QStringLiteral("IP Camera"), QStringLiteral("Video File"), QStringLiteral("Screen 0"),
                                  QStringLiteral("Screen 1"), QStringLiteral("Screen 2"), QStringLiteral("Screen 3")});

    // An older discovery would insert its cameras into the rebuilt list, and two
    // probes of one device at once can fail; the new one waits for it to end.
    activeDiscoveryWorker = nullptr;
    if (!discoveryThreads.isEmpty()) {
        for (QThread *thread : std::as_const(discoveryThreads))
            thread->requestInterruption();
        cameraDiscoveryQueued = true;
        return;
    }
    startCameraDiscovery();
}

void MainWindow::startCameraDiscovery()
{
    cameraDiscoveryQueued = false;
    auto *worker = new CameraDetectionWorker(videoSrc, maxCamerasToCheck);
    auto *thread = new QThread(this);
    worker->moveToThread(thread);
    activeDiscoveryWorker = worker;
    discoveryThreads.append(thread);

    connect(thread, &QThread::started, worker, &CameraDetectionWorker::detect);
    connect(worker, &CameraDetectionWorker::cameraFound, this, &MainWindow::onCameraFound);
    connect(worker, &CameraDetectionWorker::finished, this, &MainWindow::onCameraDiscoveryFinished);
    connect(worker, &CameraDetectionWorker::finished, thread, &QThread::quit);
    connect(thread, &QThread::finished, worker, &QObject::deleteLater);
    connect(thread, &QThread::finished, this, [this, thread] { onDiscoveryThreadFinished(thread); });
    thread->start();
}

void MainWindow::onDiscoveryThreadFinished(QThread *thread)
{
    discoveryThreads.removeAll(thread);
    thread->deleteLater();
    if (cameraDiscoveryQueued && discoveryThreads.isEmpty())
        startCameraDiscovery();
}

void MainWindow::onCameraFound(const QString &cameraName, int index)
{
    if (sender() != activeDiscoveryWorker)
        return;
    // Shown by its name, opened by its index.
    ui->sourceComboBox->insertItem(0, cameraName, index);
}

QString MainWindow::sourceEntry(int comboIndex) const
{
    bool isCamera = false;
    const int camera = ui->sourceComboBox->itemData(comboIndex).toInt(&isCamera);
    if (isCamera && camera >= 0)
        return QStringLiteral("Camera %1").arg(camera);
    return ui->sourceComboBox->itemText(comboIndex);
}

void MainWindow::onCameraDiscoveryFinished()
{
    if (sender() != activeDiscoveryWorker)
        return;
    activeDiscoveryWorker = nullptr;
    ui->sourceComboBox->blockSignals(false);
}

void MainWindow::stopCameraDiscovery()
{
    // The threads are the window's children: they must have ended before it goes.
    cameraDiscoveryQueued = false;
    activeDiscoveryWorker = nullptr;
    const QList<QThread *> threads = discoveryThreads;
    for (QThread *thread : threads) {
        thread->requestInterruption();
        thread->quit();
    }
    for (QThread *thread : threads)
        thread->wait();
}

// ---- Opening a source ----

void MainWindow::onSourceChanged(int index)
{
    if (index < 0)
        return;
    const QString sourceName = sourceEntry(index);
    if (isRunning) {
        frameTimer.stop();
        setStartLook();
        isRunning = false;
        openSource(sourceName, true);
    } else {
        openSource(sourceName, false);
    }
}

void MainWindow::onSelectFileClicked()
{
    if (isRunning) {
        frameTimer.stop();
        setStartLook();
        isRunning = false;
    }
    {
        const QSignalBlocker blocker(ui->sourceComboBox);
        ui->sourceComboBox->setCurrentText(kVideoFile);
    }
    openSource(kVideoFile, true);
}

void MainWindow::openSource(const QString &sourceName, bool autoStart)
{
    // Whatever is opened now replaces a reconnection still waiting for its timer.
    frameSource.cancelPendingReconnect();
    startWhenOpened = false;
    // A recording of the old source ends here as one playable file; the new source
    // may not even have the same size.
    if (isRecording)
        stopRecording();
    if (detectionWriter.isOpened()) {
        detectionWriter.release();
        qCDebug(lcApp) << "Detection video writer released.";
    }
    detectionRecording = false;
    postDetectionCountdown = 0;
    releaseSource();
    stopAnalysisWorkers();
    if (sourceName != kVideoFile)
        watchingEntry = sourceName;

    // A screen that is not there or a URL that is not set is said as such, not
    // replaced by another screen or tried as an empty address.
    const int screenNumber = SourceCheck::screenNumber(sourceName);
    SourceProblem problem;
    if (screenNumber >= 0)
        problem = SourceCheck::screen(screenNumber, int(QGuiApplication::screens().size()));
    else if (sourceName == kIpCamera)
        problem = SourceCheck::ipCameraUrl(currentIPCameraUrl);
    if (!problem.isNone()) {
        qCWarning(lcApp).noquote() << problem.status;
        frameSource.setKind(SourceKind::None);
        currentScreen = nullptr;
        finishOpenSource(false);
        setStatus(StatusLine::Topic::Source, problem.status);
        // Also before any video has widened the window, where the line is hidden.
        ui->statusLabel->show();
        QMessageBox::warning(this, problem.title, problem.text, QMessageBox::Ok);
        return;
    }

    if (sourceName == kVideoFile) {
        openVideoFile();
    } else if (screenNumber >= 0) {
        openScreen(screenNumber);
    } else if (sourceName == kIpCamera) {
        if (openIpCamera()) {
            startWhenOpened = autoStart;
            return; // finished in onLiveOpenFinished, off the GUI thread meanwhile
        }
    } else {
        openCameraEntry(sourceName);
        if (frameSource.isPending()) {
            startWhenOpened = autoStart;
            return;
        }
    }
    finishOpenSource(autoStart);
}

void MainWindow::finishOpenSource(bool autoStart)
{
    if (sourceKind == SourceKind::Screen || sourceIsOpen()) {
        if (sourceKind != SourceKind::Screen)
            currentScreen = nullptr;
        fpsFrameCount = 0;
        fpsTimer.restart();
        updatePositionSlider();
        setStatus(StatusLine::Topic::Source, isRunning ? QStringLiteral("Playing") : QStringLiteral("Ready"));
        if (autoStart)
            onStartPauseClicked();
    } else {
        qCDebug(lcApp) << "Failed to open source!";
        setStatus(StatusLine::Topic::Source, QString());
    }
}

void MainWindow::releaseSource()
{
    frameSource.release();
    updatePositionSlider();
    // The seconds before a trigger belong to the source they were taken from.
    preTriggerBuffer.clear();
}

void MainWindow::updatePositionSlider()
{
    const bool file = sourceKind == SourceKind::File && frameSource.isOpen();
    if (file && ui->positionSlider->isHidden())
        ui->positionSlider->setDuration(frameSource.fileDurationMs());
    ui->positionSlider->setVisible(file && !ui->videoLabel->isHidden());
}

void MainWindow::seekFile(qint64 ms)
{
    if (!frameSource.seekFile(ms))
        return;
    if (isRunning) {
        setStatus(StatusLine::Topic::Source, QStringLiteral("Playing"));
    } else {
        // Paused: the frame sought is shown at once.
        processFrame();
    }
}

void MainWindow::connectFrameSource()
{
    frameSource.setScreenGrab([this](cv::Mat &frame) { return grabScreen(frame); },
                              [this] { return currentScreen != nullptr; });
    frameSource.setIpCameraCheck([this] { return ui && ui->sourceComboBox->currentText() == kIpCamera; });
    // Read afresh at every attempt: a URL or back end changed meanwhile is the one tried.
    frameSource.setIpCameraSettings([this] { return FrameSource::IpCameraSettings{currentIPCameraUrl, videoSrc}; });
    connect(&frameSource, &FrameSource::statusChanged, this,
            [this](const QString &text) { setStatus(StatusLine::Topic::Source, text); });
    connect(&frameSource, &FrameSource::liveOpenFinished, this, &MainWindow::onLiveOpenFinished);
    connect(ui->positionSlider, &PositionSlider::seekRequested, this, &MainWindow::seekFile);
    connect(&frameSource, &FrameSource::reconnected, this, [this] {
        setStatus(StatusLine::Topic::Source, isRunning ? QStringLiteral("Playing") : QStringLiteral("Ready"));
    });
}

void MainWindow::openVideoFile()
{
    QString folder;
    {
        const auto settings = velmora::openSettings();
        folder = settings->value(QStringLiteral("lastVideoFolder"), QDir::homePath()).toString();
    }
    const QString fileName =
        QFileDialog::getOpenFileName(this, QStringLiteral("Open Video"), folder, QString::fromLatin1(kVideoFilter));
    if (fileName.isEmpty())
        return;

    velmora::openSettings()->setValue(QStringLiteral("lastVideoFolder"), QFileInfo(fileName).absolutePath());
    watchingEntry = fileName;
    if (!frameSource.openFile(fileName)) {
        QMessageBox::warning(this, QStringLiteral("Video Open Failed"),
                             QStringLiteral("Failed to open the selected video file.\n"
                                            "Please check that the file exists and is a supported video format."),
                             QMessageBox::Ok);
    }
}

void MainWindow::watch(const QString &entry)
{
    if (entry.isEmpty())
        return;
    const bool known = entry == kIpCamera || SourceCheck::screenNumber(entry) >= 0
                       || entry.startsWith(QLatin1String("Camera "));
    if (known) {
        // The box shows what is watched where it lists it (cameras may still be coming).
        const QSignalBlocker blocker(ui->sourceComboBox);
        const int row = ui->sourceComboBox->findText(entry);
        if (row >= 0)
            ui->sourceComboBox->setCurrentIndex(row);
        openSource(entry, true);
        return;
    }
    // A video file, opened without asking.
    frameSource.cancelPendingReconnect();
    releaseSource();
    stopAnalysisWorkers();
    {
        const QSignalBlocker blocker(ui->sourceComboBox);
        ui->sourceComboBox->setCurrentIndex(ui->sourceComboBox->findText(kVideoFile));
    }
    watchingEntry = entry;
    if (!frameSource.openFile(entry)) {
        qCWarning(lcApp) << "Could not open the video file" << entry;
        setStatus(StatusLine::Topic::Source, QStringLiteral("Could not open %1").arg(QFileInfo(entry).fileName()));
        ui->statusLabel->show();
    }
    finishOpenSource(true);
}

void MainWindow::openScreen(int screenNumber)
{
    if (screenNumber == 0) {
        qCDebug(lcApp) << "primary screen source is chosen";
        currentScreen = QGuiApplication::primaryScreen();
    } else {
        currentScreen = QGuiApplication::screens().at(screenNumber);
    }
    frameSource.openScreen();
}

void MainWindow::openCameraEntry(const QString &sourceName)
{
    if (!frameSource.openCamera(sourceName, videoSrc))
        showCameraFailure(this);
}

bool MainWindow::openIpCamera()
{
    const IpCameraOpener::Refusal refusal = frameSource.openIpCamera(currentIPCameraUrl, videoSrc);
    if (refusal == IpCameraOpener::Refusal::None)
        return true;
    if (refusal == IpCameraOpener::Refusal::NeedsOpenCv) {
        QMessageBox::warning(this, QStringLiteral("Camera Open Failed"),
                             QStringLiteral("Failed to open the IP Camera.\n"
                                            "The GStreamer back ends play RTSP streams only. To play this URL, "
                                            "choose \"OpenCV (FFmpeg)\" as the video backend in the settings."),
                             QMessageBox::Ok);
    } else {
        showIpCameraFailure(this);
    }
    return false;
}

void MainWindow::onLiveOpenFinished(bool opened, bool ipCamera)
{
    const bool autoStart = startWhenOpened;
    startWhenOpened = false;
    if (opened) {
        finishOpenSource(autoStart);
        return;
    }
    if (ipCamera)
        showIpCameraFailure(this);
    else
        showCameraFailure(this);
    finishOpenSource(false);
}

// ---- IP camera reconnection ----

bool MainWindow::isIpCameraSource() const
{
    return frameSource.isIpCamera();
}

void MainWindow::reconnectIpCamera(int attempt)
{
    frameSource.reconnectIpCamera(attempt);
}
