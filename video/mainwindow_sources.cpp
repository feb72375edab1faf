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
#include "video/streamurl.h"
#include "video/videobackend.h"

namespace {
// Compared with the combo box text to pick the source, so both must stay equal to the entries
// refreshSourceList() adds.
const QLatin1String kIpCamera("IP Camera");
const QLatin1String kVideoFile("Video File");

const char kVideoFilter[] = "Videos (*.mp4 *.avi *.mov *.mkv *.flv *.wmv *.webm *.mpeg *.mpg *.m4v *.3gp *.3g2 "
                            "*.mts *.m2ts *.ts *.vob *.ogv)";

// Attempts count from 0 and the last allowed one is 5, so a cycle makes six tries. The waits add
// up to five times 2000 ms plus six pauses of 200 ms, 11.2 s besides the opens themselves.
constexpr int kMaxReconnectAttempt = 5;
constexpr int kReconnectRetryMs = 2000;
constexpr int kReconnectPauseMs = 200;

// A URL with a newline or other control character is never sent anywhere.
bool refuseUrl(const QString &url)
{
    if (!StreamUrl::hasControlCharacters(url))
        return false;
    qWarning() << "❌ The IP camera URL holds control characters and is not opened:" << StreamUrl::redactedUrl(url);
    return true;
}

bool openRtspPipeline(cv::VideoCapture &capture, const QString &url, PipelineWatchdog::Pipeline *pipeline)
{
    const QString pipelineText = StreamUrl::rtspPipeline(url);
    // An empty text means no pipeline could be built from this URL; it counts as a failed open.
    if (pipelineText.isEmpty()) {
        qWarning() << "❌ The IP camera URL cannot be passed to GStreamer safely:" << StreamUrl::redactedUrl(url);
        return false;
    }
    // The logged text is built a second time from the redacted URL, so the one really opened stays
    // out of the log.
    qDebug() << "Trying to open RTSP stream via GStreamer:\n" << StreamUrl::rtspPipeline(StreamUrl::redactedUrl(url));
    return VideoBackend::open(capture, VideoBackend::pipelineTarget(pipelineText), pipeline);
}
} // namespace

// ---- Camera discovery ----

void MainWindow::refreshSourceList()
{
    // Stays blocked until the discovery reports finished: nothing opens meanwhile.
    ui->sourceComboBox->blockSignals(true);
    // Clearing and refilling a combo box changes its current index, which would otherwise count as
    // the user choosing a source.
    ui->sourceComboBox->clear();
    ui->sourceComboBox->addItems({QStringLiteral("IP Camera"), QStringLiteral("Video File"), QStringLiteral("Screen 0"),
                                  QStringLiteral("Screen 1"), QStringLiteral("Screen 2"), QStringLiteral("Screen 3")});

    // An older discovery would insert its cameras into the rebuilt list, and two
    // probes of one device at once can fail; the new one waits for it to end.
    activeDiscoveryWorker = nullptr;
    if (!discoveryThreads.isEmpty()) {
        for (QThread *thread : std::as_const(discoveryThreads))
            thread->requestInterruption();
        // Only a flag, so several refreshes during one discovery lead to a single new run.
        // onDiscoveryThreadFinished() starts it.
        cameraDiscoveryQueued = true;
        return;
    }
    startCameraDiscovery();
}

void MainWindow::startCameraDiscovery()
{
    cameraDiscoveryQueued = false;
    // Created without a parent, since an object with one cannot be moved to another thread.
    auto *worker = new CameraDetectionWorker(videoSrc, maxCamerasToCheck);
    auto *thread = new QThread(this);
    worker->moveToThread(thread);
    // Marks whose signals count. The slots compare sender() with it, so setting it to null
    // silences an older worker without disconnecting it.
    activeDiscoveryWorker = worker;
    discoveryThreads.append(thread);

    connect(thread, &QThread::started, worker, &CameraDetectionWorker::detect);
    connect(worker, &CameraDetectionWorker::cameraFound, this, &MainWindow::onCameraFound);
    connect(worker, &CameraDetectionWorker::finished, this, &MainWindow::onCameraDiscoveryFinished);
    // The thread runs an event loop that does not end by itself when detect() returns; this ends
    // it, and the clean-up below hangs on the thread's finished signal.
    connect(worker, &CameraDetectionWorker::finished, thread, &QThread::quit);
    connect(thread, &QThread::finished, worker, &QObject::deleteLater);
    // With the window as context the lambda runs on the window's thread, where the thread list may
    // be changed.
    connect(thread, &QThread::finished, this, [this, thread] { onDiscoveryThreadFinished(thread); });
    thread->start();
}

void MainWindow::onDiscoveryThreadFinished(QThread *thread)
{
    discoveryThreads.removeAll(thread);
    thread->deleteLater();
    // Starts the queued discovery only when the last old thread is gone: with two still listed,
    // the first to end leaves one and nothing starts yet.
    if (cameraDiscoveryQueued && discoveryThreads.isEmpty())
        startCameraDiscovery();
}

void MainWindow::onCameraFound(const QString &cameraName)
{
    // Signals cross threads through the event queue, so one from a replaced worker can still
    // arrive after the list was rebuilt.
    if (sender() != activeDiscoveryWorker)
        return;
    // Each camera goes on top, so the last one found is listed first and the fixed entries stay at
    // the bottom.
    ui->sourceComboBox->insertItem(0, cameraName);
}

void MainWindow::onCameraDiscoveryFinished()
{
    // An interrupted worker reports here too. Letting it through would unblock the combo box while
    // the next discovery is still due.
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
    // A copy, because onDiscoveryThreadFinished() takes entries out of the member list.
    const QList<QThread *> threads = discoveryThreads;
    for (QThread *thread : threads) {
        thread->requestInterruption();
        thread->quit();
    }
    // Every thread has been told to stop before the first wait, so they wind down side by side and
    // this takes about as long as the slowest.
    for (QThread *thread : threads)
        thread->wait();
}

// ---- Opening a source ----

void MainWindow::onSourceChanged(int index)
{
    // A combo box reports index -1 when it has no current entry.
    if (index < 0)
        return;
    const QString sourceName = ui->sourceComboBox->itemText(index);
    if (isRunning) {
        frameTimer.stop();
        setStartLook();
        // Cleared before the open, so the onStartPauseClicked() that openSource() calls finds a
        // stopped video and not a running one to pause.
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
        // Without the blocker, selecting the entry could run onSourceChanged() and open the file
        // dialog a second time.
        const QSignalBlocker blocker(ui->sourceComboBox);
        ui->sourceComboBox->setCurrentText(kVideoFile);
    }
    openSource(kVideoFile, true);
}

void MainWindow::openSource(const QString &sourceName, bool autoStart)
{
    // Whatever is opened now replaces a reconnection still waiting for its timer.
    cancelPendingReconnect();
    ipCameraStallTimer.invalidate();
    ipCameraApi = -1; // set again only when an IP camera opens
    // The old source is let go before the new one opens, so choosing the same camera again does
    // not compete with itself for the device.
    if (capture.isOpened())
        capture.release();
    capturePipeline.reset(); // set again by a GStreamer open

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
        openIpCamera();
    } else {
        openCameraEntry(sourceName);
    }

    // A screen is not read through `capture`, so its kind alone counts as open; every other kind
    // needs an open capture.
    if (sourceKind == QLatin1String("screen") || capture.isOpened()) {
        if (sourceKind != QLatin1String("screen"))
            currentScreen = nullptr;
        // The frame count and its timer restart together, or the first rate shown would mix in
        // frames and time of the previous source.
        fpsFrameCount = 0;
        fpsTimer.restart();
        if (autoStart)
            onStartPauseClicked();
    } else {
        qDebug() << "Failed to open source!";
    }
}

void MainWindow::openVideoFile()
{
    QString folder;
    {
        // The inner scope lets the settings object go before the dialog, which can stay open for
        // long.
        const auto settings = velmora::openSettings();
        folder = settings->value(QStringLiteral("lastVideoFolder"), QDir::homePath()).toString();
    }
    const QString fileName = QFileDialog::getOpenFileName(this, QStringLiteral("Open Video"), folder,
                                                          QString::fromLatin1(kVideoFilter));
    if (fileName.isEmpty())
        return;

    // Stored before the open, so the folder is remembered even when the file turns out not to
    // play.
    velmora::openSettings()->setValue(QStringLiteral("lastVideoFolder"), QFileInfo(fileName).absolutePath());
    bool opened = false;
    try {
        opened = capture.open(fileName.toUtf8().toStdString(), cv::CAP_FFMPEG);
    } catch (const cv::Exception &) {
        capture.release();
    }
    // Set even when the open failed; openSource() then goes by the closed capture and does not
    // start.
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
    // Indexed by screenNumber - 1, so screenNumber must be 1 to 3.
    static const char *const kMissing[] = {"Second screen not available.", "Third screen not available.",
                                           "Fourth screen not available."};
    const QList<QScreen *> screens = QGuiApplication::screens();
    // Screen numbers count from 0: number 2 needs at least three screens. With fewer, the primary
    // screen stands in and the source still counts as open.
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
    if (VideoBackend::open(capture, target, &capturePipeline) && capture.isOpened()) {
        sourceKind = QStringLiteral("camera");
        return;
    }
    capture.release();
    QMessageBox::warning(this, QStringLiteral("Camera Open Failed"),
                         QStringLiteral("Failed to open the selected camera.\n"
                                        "Please try a different video backend in the settings."),
                         QMessageBox::Ok);
    // Replaces the kind of the previous source: a leftover "screen" would make openSource() take
    // this failure for a success.
    sourceKind = QStringLiteral("none");
}

bool MainWindow::openIpCamera()
{
    const QString url = currentIPCameraUrl;
    // A negative value means no OpenCV API to open with; the branches below then make no attempt
    // and the method ends in the failure warning.
    const int api = VideoBackend::namedApi(videoSrc);
    bool opened = false;
    if (!refuseUrl(url)) {
        if (StreamUrl::isRtsp(url)) {
            if (VideoBackend::isGStreamer(videoSrc)) {
                opened = openRtspPipeline(capture, url, &capturePipeline);
            } else if (api >= 0) {
                qDebug().noquote() << QStringLiteral("Opening RTSP stream using %1 with TCP.").arg(videoSrc);
                opened = VideoBackend::open(capture, VideoBackend::streamTarget(StreamUrl::tcpForm(url), api), &capturePipeline);
            }
        } else if (api >= 0) {
            qDebug().noquote() << QStringLiteral("Opening non-RTSP stream using %1.").arg(videoSrc);
            opened = VideoBackend::open(capture, VideoBackend::streamTarget(url, api), &capturePipeline);
        }
    }

    if (opened && capture.isOpened()) {
        // Asks the capture which back end really opened. noteFailedRead() needs it to tell a
        // GStreamer pipeline from the others, and a value below 0 to know that no IP camera is
        // open.
        ipCameraApi = int(capture.get(cv::CAP_PROP_BACKEND));
        qDebug() << "✅ Successfully connected to IP camera.";
        sourceKind = QStringLiteral("camera");
        return true;
    }
    capture.release();
    qWarning() << "❌ Failed to open camera stream from:" << StreamUrl::redactedUrl(url);
    QMessageBox::warning(this, QStringLiteral("Camera Open Failed"),
                         QStringLiteral("Failed to open the IP Camera.\n"
                                        "Please double check the URL in settings and make sure the camera is online."),
                         QMessageBox::Ok);
    sourceKind = QStringLiteral("none");
    return false;
}

// ---- IP camera reconnection ----

bool MainWindow::isIpCameraSource() const
{
    return sourceKind == QLatin1String("camera") && ui->sourceComboBox->currentText() == kIpCamera;
}

bool MainWindow::checkIpCameraReconnect()
{
    // False tells the caller there is nothing to reconnect. True means a cycle is under way, and
    // repeated calls during it do not start another.
    if (!isIpCameraSource() || capture.isOpened())
        return false;
    if (ipCameraReconnecting)
        return true;
    ipCameraReconnecting = true;
    // A delay of 0 still goes through the event loop, so the first attempt runs after the caller
    // has returned.
    scheduleReconnectAttempt(0, 0);
    return true;
}

void MainWindow::scheduleReconnectAttempt(int attempt, int delayMs)
{
    // The timer remembers the generation it was set in. If it is 3 at this point and
    // cancelPendingReconnect() makes it 4, the timer still fires but does nothing.
    const int generation = reconnectGeneration;
    QTimer::singleShot(delayMs, this, [this, attempt, generation] {
        if (generation == reconnectGeneration)
            reconnectIpCamera(attempt);
    });
}

void MainWindow::cancelPendingReconnect()
{
    ++reconnectGeneration;
    ipCameraReconnecting = false;
}

void MainWindow::noteFailedRead()
{
    // A camera entry stays kind "camera" under "IP Camera" after a refresh of the
    // list: only a capture that was opened as the IP camera is closed here.
    if (!isIpCameraSource() || !capture.isOpened() || ipCameraApi < 0) {
        ipCameraStallTimer.invalidate();
        return;
    }
    // A GStreamer pipeline that fails a read has ended or broken; reading it again
    // can block for good in OpenCV's GStreamer back end.
    if (ipCameraApi == cv::CAP_GSTREAMER) {
        qWarning() << "❌ The IP camera stream failed. Closing it to reconnect.";
        ipCameraStallTimer.invalidate();
        // Closing the capture is what asks for a reconnection: checkIpCameraReconnect() acts only
        // on an IP camera that is not open.
        capture.release();
        return;
    }
    // The first failed read only starts the clock; the capture is closed by a later failure once
    // kIpCameraStallMs have passed with no frame between.
    if (!ipCameraStallTimer.isValid()) {
        ipCameraStallTimer.start();
        return;
    }
    if (ipCameraStallTimer.elapsed() < kIpCameraStallMs)
        return;
    // Network captures keep reporting open after the server has gone.
    qWarning() << "❌ No frames from the IP camera for" << kIpCameraStallMs << "ms. Closing the stream to reconnect.";
    ipCameraStallTimer.invalidate();
    capture.release();
}

void MainWindow::noteFrameRead()
{
    // One good frame ends the run of failures, so short gaps never add up to a stall.
    ipCameraStallTimer.invalidate();
}

void MainWindow::reconnectIpCamera(int attempt)
{
    // Stopping the video or opening another source ends the cycle.
    if (!ipCameraReconnecting)
        return;

    qWarning() << "🔄 Attempting to reconnect to IP camera... (attempt" << attempt + 1 << ")";
    capture.release();
    // Sleeps on the window's own thread, which handles no events meanwhile, so the pause has to
    // stay short.
    QThread::msleep(kReconnectPauseMs);

    // Read anew at each attempt, so a URL corrected in the settings during the cycle is used by
    // the next one.
    const QString url = currentIPCameraUrl;
    bool opened = false;
    // A refused URL counts as a failed attempt and goes through the same retries and limit as a
    // camera that does not answer.
    if (refuseUrl(url)) {
        opened = false;
    } else if (!StreamUrl::isRtsp(url)) {
        // Any back end, a GStreamer one included; repeats left by the platform's
        // mapping are tried once.
        QList<VideoBackend::Target> tried;
        // Tried in this order until one opens. If two of these APIs map to an equal target, the
        // second is skipped, sparing another wait for the same failure.
        for (const int api : {int(cv::CAP_FFMPEG), int(cv::CAP_DSHOW), int(cv::CAP_MSMF)}) {
            const VideoBackend::Target target = VideoBackend::streamTarget(url, api);
            if (tried.contains(target))
                continue;
            tried.append(target);
            opened = VideoBackend::open(capture, target, &capturePipeline);
            if (opened)
                break;
        }
    } else if (VideoBackend::isGStreamer(videoSrc)) {
        // Only GStreamer reads a pipeline description.
        opened = openRtspPipeline(capture, url, &capturePipeline);
    } else if (videoSrc == QLatin1String("CAP_DSHOW") || videoSrc == QLatin1String("CAP_MSMF")) {
        // DirectShow and Media Foundation stand in for each other.
        const int first = VideoBackend::namedApi(videoSrc);
        // The other of the two: a setting of CAP_MSMF tries Media Foundation first and DirectShow
        // second, both with the same TCP form of the URL.
        const int second = first == cv::CAP_DSHOW ? cv::CAP_MSMF : cv::CAP_DSHOW;
        const QString tcpUrl = StreamUrl::tcpForm(url);
        qDebug().noquote() << QStringLiteral("Opening RTSP stream using OpenCV %1 backend.")
                                  .arg(QLatin1String(VideoBackend::apiName(first)));
        opened = VideoBackend::open(capture, VideoBackend::streamTarget(tcpUrl, first), &capturePipeline);
        if (!opened) {
            qDebug().noquote() << QStringLiteral("Failed. Try RTSP stream using OpenCV %1 backend.")
                                      .arg(QLatin1String(VideoBackend::apiName(second)));
            opened = VideoBackend::open(capture, VideoBackend::streamTarget(tcpUrl, second), &capturePipeline);
        }
    } else if (videoSrc == QLatin1String("CAP_FFMPEG")) {
        opened = VideoBackend::open(capture, VideoBackend::streamTarget(StreamUrl::tcpForm(url), cv::CAP_FFMPEG), &capturePipeline);
    }

    if (opened && capture.isOpened()) {
        // Stored again because a fallback may have opened on another back end than before, and
        // failed reads are judged by this value.
        ipCameraApi = int(capture.get(cv::CAP_PROP_BACKEND));
        qDebug() << "✅ Successfully reconnected to IP camera.";
        sourceKind = QStringLiteral("camera");
        ipCameraReconnecting = false;
        ipCameraStallTimer.invalidate();
        return;
    }
    capture.release();
    // No dialog here, unlike the first open: the cycle ends with a log line. As the flag is
    // cleared and the capture stays closed, a later checkIpCameraReconnect() begins a new cycle at
    // attempt 0.
    if (attempt >= kMaxReconnectAttempt) {
        qCritical() << "❌ Max reconnection attempts reached. Giving up.";
        ipCameraReconnecting = false;
        return;
    }
    qWarning() << "❌ Reconnection failed. Retrying in" << kReconnectRetryMs << "ms.";
    // Goes through the generation check like the first attempt, so opening another source during
    // the wait drops this retry.
    scheduleReconnectAttempt(attempt + 1, kReconnectRetryMs);
}
