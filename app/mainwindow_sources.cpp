// Camera discovery, opening sources and IP camera reconnection.
#include "app/mainwindow.h"
#include "app/mainwindow_ui.h"

#include <QDebug>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMessageBox>
#include <QScreen>
#include <QThread>

#include "settings/configstore.h"
#include "video/cameradetectionworker.h"
#include "video/framepacer.h"
#include "video/framereaders.h"
#include "video/ipcameraopener.h"
#include "video/streamurl.h"
#include "video/videobackend.h"

namespace {
const QLatin1String kIpCamera("IP Camera");
const QLatin1String kVideoFile("Video File");

const char kVideoFilter[] = "Videos (*.mp4 *.avi *.mov *.mkv *.flv *.wmv *.webm *.mpeg *.mpg *.m4v *.3gp *.3g2 "
                            "*.mts *.m2ts *.ts *.vob *.ogv)";

constexpr int kMaxReconnectAttempt = 5;
constexpr int kReconnectRetryMs = 2000;
constexpr int kReconnectPauseMs = 200;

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

void MainWindow::onCameraFound(const QString &cameraName)
{
    if (sender() != activeDiscoveryWorker)
        return;
    ui->sourceComboBox->insertItem(0, cameraName);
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
    const QString sourceName = ui->sourceComboBox->itemText(index);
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
    cancelPendingReconnect();
    startWhenOpened = false;
    // A recording of the old source ends here as one playable file; the new source
    // may not even have the same size.
    if (isRecording)
        stopRecording();
    if (detectionWriter.isOpened()) {
        detectionWriter.release();
        qDebug() << "Detection video writer released.";
    }
    detectionRecording = false;
    postDetectionCountdown = 0;
    releaseSource();
    stopAnalysisWorkers();
    filePlayback.reset();

    if (sourceName == kVideoFile) {
        openVideoFile();
    } else if (sourceName == QLatin1String("Screen 0")) {
        qDebug() << "primary screen source is chosen";
        currentScreen = QGuiApplication::primaryScreen();
        sourceKind = QStringLiteral("screen");
    } else if (sourceName == QLatin1String("Screen 1")) {
        openScreen(1);
    } else if (sourceName == QLatin1String("Screen 2")) {
        openScreen(2);
    } else if (sourceName == QLatin1String("Screen 3")) {
        openScreen(3);
    } else if (sourceName == kIpCamera) {
        if (openIpCamera()) {
            startWhenOpened = autoStart;
            return; // finished in onLiveOpenFinished, off the GUI thread meanwhile
        }
    } else {
        openCameraEntry(sourceName);
        if (liveCapture.isPending()) {
            startWhenOpened = autoStart;
            return;
        }
    }
    finishOpenSource(autoStart);
}

void MainWindow::finishOpenSource(bool autoStart)
{
    if (sourceKind == QLatin1String("screen") || sourceIsOpen()) {
        if (sourceKind != QLatin1String("screen"))
            currentScreen = nullptr;
        fpsFrameCount = 0;
        fpsTimer.restart();
        setStatus(StatusLine::Topic::Source, isRunning ? QStringLiteral("Playing") : QStringLiteral("Ready"));
        if (autoStart)
            onStartPauseClicked();
    } else {
        qDebug() << "Failed to open source!";
        setStatus(StatusLine::Topic::Source, QString());
    }
}

bool MainWindow::sourceIsOpen() const
{
    return capture.isOpened() || liveCapture.isOpened();
}

bool MainWindow::isLiveSource() const
{
    // A recorded stream read by the reader thread is played like a file.
    return sourceKind == QLatin1String("camera") && !capture.isOpened() && !liveCapture.isRecorded();
}

void MainWindow::releaseSource()
{
    ipCameraApi = -1; // set again only when an IP camera opens
    fileReader.reset();
    if (capture.isOpened())
        capture.release();
    capturePipeline.reset();
    // Never waits: a hung camera lets go on its own thread.
    liveCapture.release();
    // The seconds before a trigger belong to the source they were taken from.
    preTriggerBuffer.clear();
}

double MainWindow::sourceFps() const
{
    if (capture.isOpened())
        return capture.get(cv::CAP_PROP_FPS);
    if (liveCapture.isOpened())
        return FramePacer::rateFor(liveCapture.fps(), liveCapture.measuredFps());
    return 0.0;
}

cv::Size MainWindow::sourceFrameSize() const
{
    // The size of the frames now, which in a file may differ from its first.
    if (fileReader && capture.isOpened() && fileReader->frameWidth() > 0)
        return cv::Size(fileReader->frameWidth(), fileReader->frameHeight());
    if (capture.isOpened())
        return cv::Size(static_cast<int>(capture.get(cv::CAP_PROP_FRAME_WIDTH)),
                        static_cast<int>(capture.get(cv::CAP_PROP_FRAME_HEIGHT)));
    if (liveCapture.isOpened())
        return cv::Size(liveCapture.frameWidth(), liveCapture.frameHeight());
    return cv::Size(0, 0);
}

void MainWindow::openVideoFile()
{
    QString folder;
    {
        const auto settings = velmora::openSettings();
        folder = settings->value(QStringLiteral("lastVideoFolder"), QDir::homePath()).toString();
    }
    const QString fileName = QFileDialog::getOpenFileName(this, QStringLiteral("Open Video"), folder,
                                                          QString::fromLatin1(kVideoFilter));
    if (fileName.isEmpty())
        return;

    velmora::openSettings()->setValue(QStringLiteral("lastVideoFolder"), QFileInfo(fileName).absolutePath());
    bool opened = false;
    try {
        opened = capture.open(fileName.toUtf8().toStdString(), cv::CAP_FFMPEG);
    } catch (const cv::Exception &) {
        capture.release();
    }
    if (opened && capture.isOpened())
        fileReader = FrameReaders::openFile(fileName.toUtf8().toStdString(), capture);
    sourceKind = QStringLiteral("file");
    if (!opened || !capture.isOpened()) {
        QMessageBox::warning(this, QStringLiteral("Video Open Failed"),
                             QStringLiteral("Failed to open the selected video file.\n"
                                            "Please check that the file exists and is a supported video format."),
                             QMessageBox::Ok);
    }
}

void MainWindow::openScreen(int screenNumber)
{
    static const char *const kMissing[] = {"Second screen not available.", "Third screen not available.",
                                           "Fourth screen not available."};
    const QList<QScreen *> screens = QGuiApplication::screens();
    if (screens.size() > screenNumber) {
        currentScreen = screens.at(screenNumber);
    } else {
        qWarning() << kMissing[screenNumber - 1];
        currentScreen = QGuiApplication::primaryScreen();
    }
    sourceKind = QStringLiteral("screen");
}

void MainWindow::openCameraEntry(const QString &sourceName)
{
    const VideoBackend::Target target =
        VideoBackend::cameraTarget(videoSrc, VideoBackend::cameraIndexFromEntry(sourceName));
    sourceKind = QStringLiteral("none"); // nothing usable until the camera answers
    if (!target.isValid()) {
        showCameraFailure(this);
        return;
    }
    setStatus(StatusLine::Topic::Source, QStringLiteral("Opening %1…").arg(sourceName));
    liveCapture.open([target] { return FrameReaders::open(target); },
        [this](bool opened) { onLiveOpenFinished(opened, false); });
}

bool MainWindow::openIpCamera()
{
    const QString url = currentIPCameraUrl;
    const QString backend = videoSrc;
    sourceKind = QStringLiteral("none");
    const IpCameraOpener::Refusal refusal = IpCameraOpener::firstOpenRefusal(url, backend);
    if (refusal != IpCameraOpener::Refusal::None) {
        // Nothing to try: said at once, without a thread.
        IpCameraOpener::openFirst(url, backend); // writes why
        qWarning() << "❌ Failed to open camera stream from:" << StreamUrl::redactedUrl(url);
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
    setStatus(StatusLine::Topic::Source, QStringLiteral("Connecting to the IP camera…"));
    liveCapture.open([url, backend] { return IpCameraOpener::openFirst(url, backend); },
        [this](bool opened) { onLiveOpenFinished(opened, true); });
    return true;
}

void MainWindow::onLiveOpenFinished(bool opened, bool ipCamera)
{
    const bool autoStart = startWhenOpened;
    startWhenOpened = false;
    if (opened) {
        if (ipCamera) {
            ipCameraApi = liveCapture.api();
            qDebug() << "✅ Successfully connected to IP camera.";
        }
        sourceKind = QStringLiteral("camera");
        finishOpenSource(autoStart);
        return;
    }
    liveCapture.release();
    sourceKind = QStringLiteral("none");
    if (ipCamera) {
        qWarning() << "❌ Failed to open camera stream from:" << StreamUrl::redactedUrl(currentIPCameraUrl);
        showIpCameraFailure(this);
    } else {
        showCameraFailure(this);
    }
    finishOpenSource(false);
}

void MainWindow::onLiveCaptureFailed(LiveCapture::Failure failure)
{
    if (isIpCameraSource() && ipCameraApi >= 0) {
        if (failure == LiveCapture::Failure::Ended)
            qWarning() << "❌ The IP camera stream failed. Closing it to reconnect.";
        else
            qWarning() << "❌ No frames from the IP camera for" << LiveCapture::kStallMs
                       << "ms. Closing the stream to reconnect.";
        // The next tick finds it closed and starts the reconnection.
        liveCapture.release();
        return;
    }
    qWarning() << "❌ The camera stopped delivering frames.";
    setStatus(StatusLine::Topic::Source, QStringLiteral("Camera lost"));
}

// ---- IP camera reconnection ----

bool MainWindow::isIpCameraSource() const
{
    return sourceKind == QLatin1String("camera") && ui->sourceComboBox->currentText() == kIpCamera;
}

bool MainWindow::checkIpCameraReconnect()
{
    if (!isIpCameraSource() || capture.isOpened() || liveCapture.isOpened())
        return false;
    if (ipCameraReconnecting)
        return true;
    ipCameraReconnecting = true;
    setStatus(StatusLine::Topic::Source, QStringLiteral("Camera lost, reconnecting"));
    scheduleReconnectAttempt(0, 0);
    return true;
}

void MainWindow::scheduleReconnectAttempt(int attempt, int delayMs)
{
    const int generation = reconnectGeneration;
    QTimer::singleShot(delayMs, this, [this, attempt, generation] {
        if (generation == reconnectGeneration)
            reconnectIpCamera(attempt);
    });
}

void MainWindow::cancelPendingReconnect()
{
    ++reconnectGeneration;
    if (ipCameraReconnecting)
        liveCapture.release(); // an attempt under way is dropped with its result
    ipCameraReconnecting = false;
}

void MainWindow::reconnectIpCamera(int attempt)
{
    // Stopping the video or opening another source ends the cycle.
    if (!ipCameraReconnecting)
        return;

    qWarning() << "🔄 Attempting to reconnect to IP camera... (attempt" << attempt + 1 << ")";
    setStatus(StatusLine::Topic::Source,
              QStringLiteral("Reconnecting (attempt %1 of %2)").arg(attempt + 1).arg(kMaxReconnectAttempt + 1));
    if (capture.isOpened())
        capture.release();
    capturePipeline.reset();
    liveCapture.release();

    // The pause and the opens run on the reader's thread; the window goes on.
    const QString url = currentIPCameraUrl;
    const QString backend = videoSrc;
    const int generation = reconnectGeneration;
    liveCapture.open(
        [url, backend] {
            QThread::msleep(kReconnectPauseMs);
            return IpCameraOpener::reopen(url, backend);
        },
        [this, attempt, generation](bool opened) {
            if (generation == reconnectGeneration)
                finishReconnectAttempt(attempt, opened);
        });
}

void MainWindow::finishReconnectAttempt(int attempt, bool opened)
{
    if (!ipCameraReconnecting)
        return;
    if (opened && liveCapture.isOpened()) {
        ipCameraApi = liveCapture.api();
        qDebug() << "✅ Successfully reconnected to IP camera.";
        sourceKind = QStringLiteral("camera");
        ipCameraReconnecting = false;
        setStatus(StatusLine::Topic::Source, isRunning ? QStringLiteral("Playing") : QStringLiteral("Ready"));
        return;
    }
    liveCapture.release();
    if (attempt >= kMaxReconnectAttempt) {
        qCritical() << "❌ Max reconnection attempts reached. Giving up.";
        ipCameraReconnecting = false;
        setStatus(StatusLine::Topic::Source, QStringLiteral("Camera lost"));
        return;
    }
    qWarning() << "❌ Reconnection failed. Retrying in" << kReconnectRetryMs << "ms.";
    setStatus(StatusLine::Topic::Source, QStringLiteral("Camera lost, retrying in 2 s"));
    scheduleReconnectAttempt(attempt + 1, kReconnectRetryMs);
}
