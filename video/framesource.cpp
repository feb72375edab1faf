#include "video/framesource.h"

#include <QDebug>
#include <QThread>
#include <QTimer>

#include <utility>

#include "core/channelswap.h"
#include "core/logging.h"
#include "core/stageclock.h"
#include "video/framepacer.h"
#include "video/framereaders.h"
#include "video/streamurl.h"
#include "video/threadedvideowriter.h"
#include "video/videobackend.h"

namespace {
// Every stage expects 8-bit BGR; a back end that hands over grey or BGRA frames, or
// frames of more than 8 bits, would otherwise make the colour conversions throw.
void toBgr8(cv::Mat &frame)
{
    if (frame.depth() != CV_8U) {
        cv::Mat scaled;
        double scale = 1.0;
        if (frame.depth() == CV_16U)
            scale = 1.0 / 256.0;
        else if (frame.depth() == CV_32F || frame.depth() == CV_64F)
            scale = 255.0;
        frame.convertTo(scaled, CV_8U, scale);
        frame = scaled;
    }
    if (frame.channels() != 1 && frame.channels() != 4)
        return;
    cv::Mat bgr;
    velmora::toBgr(frame, bgr);
    frame = bgr;
}
} // namespace

FrameSource::FrameSource(QObject *parent)
    : QObject(parent)
{
    connect(&m_liveCapture, &LiveCapture::failed, this, &FrameSource::onLiveCaptureFailed);
}

FrameSource::~FrameSource()
{
    ++m_reconnectGeneration;
    release();
}

void FrameSource::setScreenGrab(ScreenGrab grab, ScreenCheck hasScreen)
{
    m_grabScreen = std::move(grab);
    m_hasScreen = std::move(hasScreen);
}

void FrameSource::setIpCameraCheck(IpCameraCheck check)
{
    m_ipCameraCheck = std::move(check);
}

void FrameSource::setIpCameraSettings(IpCameraSettingsProvider provider)
{
    m_ipCameraSettings = std::move(provider);
}

// ---- Opening ----

void FrameSource::closeForOpen()
{
    cancelPendingReconnect();
    release();
    m_openedIpCamera = false;
}

bool FrameSource::openFile(const QString &path)
{
    closeForOpen();
    const std::string fileName = path.toUtf8().toStdString();
    bool opened = false;
    try {
        opened = m_capture.open(fileName, cv::CAP_FFMPEG);
    } catch (const cv::Exception &) {
        m_capture.release();
    }
    if (opened && m_capture.isOpened())
        m_fileReader = FrameReaders::openFile(fileName, m_capture);
    m_kind = SourceKind::File;
    return opened && m_capture.isOpened();
}

void FrameSource::openScreen()
{
    closeForOpen();
    m_kind = SourceKind::Screen;
}

bool FrameSource::openCamera(const QString &entry, const QString &backend)
{
    closeForOpen();
    const VideoBackend::Target target = VideoBackend::cameraTarget(backend, VideoBackend::cameraIndexFromEntry(entry));
    m_kind = SourceKind::None; // nothing usable until the camera answers
    if (!target.isValid())
        return false;
    emit statusChanged(QStringLiteral("Opening %1…").arg(entry));
    m_liveCapture.open([target] { return FrameReaders::open(target); },
                       [this](bool opened) { finishLiveOpen(opened, false); });
    return true;
}

IpCameraOpener::Refusal FrameSource::openIpCamera(const QString &url, const QString &backend)
{
    closeForOpen();
    m_openedIpCamera = true;
    m_lastIpCamera = {url, backend};
    m_kind = SourceKind::None;
    const IpCameraOpener::Refusal refusal = IpCameraOpener::firstOpenRefusal(url, backend);
    if (refusal != IpCameraOpener::Refusal::None) {
        // Nothing to try: said at once, without a thread.
        IpCameraOpener::openFirst(url, backend); // writes why
        qCWarning(lcVideo) << "❌ Failed to open camera stream from:" << StreamUrl::redactedUrl(url);
        return refusal;
    }
    emit statusChanged(QStringLiteral("Connecting to the IP camera…"));
    m_liveCapture.open([url, backend] { return IpCameraOpener::openFirst(url, backend); },
                       [this](bool opened) { finishLiveOpen(opened, true); });
    return IpCameraOpener::Refusal::None;
}

void FrameSource::finishLiveOpen(bool opened, bool ipCamera)
{
    if (opened) {
        if (ipCamera) {
            m_ipCameraApi = m_liveCapture.api();
            qCDebug(lcVideo) << "✅ Successfully connected to IP camera.";
        }
        m_kind = SourceKind::Camera;
    } else {
        m_liveCapture.release();
        m_kind = SourceKind::None;
        if (ipCamera)
            qCWarning(lcVideo) << "❌ Failed to open camera stream from:"
                               << StreamUrl::redactedUrl(currentIpCameraSettings().url);
    }
    emit liveOpenFinished(opened, ipCamera);
}

void FrameSource::onLiveCaptureFailed(LiveCapture::Failure failure)
{
    if (isIpCamera() && m_ipCameraApi >= 0) {
        if (failure == LiveCapture::Failure::Ended)
            qCWarning(lcVideo) << "❌ The IP camera stream failed. Closing it to reconnect.";
        else
            qCWarning(lcVideo) << "❌ No frames from the IP camera for" << LiveCapture::kStallMs
                               << "ms. Closing the stream to reconnect.";
        // The next tick finds it closed and starts the reconnection.
        m_liveCapture.release();
        return;
    }
    qCWarning(lcVideo) << "❌ The camera stopped delivering frames.";
    emit statusChanged(QStringLiteral("Camera lost"));
}

void FrameSource::release()
{
    m_ipCameraApi = -1; // set again only when an IP camera opens
    m_fileReader.reset();
    if (m_capture.isOpened())
        m_capture.release();
    m_capturePipeline.reset();
    // Never waits: a hung camera lets go on its own thread.
    m_liveCapture.release();
    m_filePlayback.reset();
    m_fileEnded = false;
}

bool FrameSource::waitForRelease(int timeoutMs)
{
    return m_liveCapture.waitForRelease(timeoutMs);
}

void FrameSource::resetPlaybackClock()
{
    m_filePlayback.reset();
}

qint64 FrameSource::fileDurationMs() const
{
    if (m_kind != SourceKind::File || !m_capture.isOpened())
        return -1;
    if (m_fileReader && m_fileReader->durationMs() > 0)
        return qint64(m_fileReader->durationMs());
    const double frames = m_capture.get(cv::CAP_PROP_FRAME_COUNT);
    const double rate = m_capture.get(cv::CAP_PROP_FPS);
    return frames > 0 && rate > 0 ? qint64(frames * 1000.0 / rate) : -1;
}

qint64 FrameSource::filePositionMs() const
{
    if (m_kind != SourceKind::File || !m_capture.isOpened())
        return -1;
    if (m_fileReader)
        return qint64(m_fileReader->positionMs());
    return qint64(m_capture.get(cv::CAP_PROP_POS_MSEC));
}

bool FrameSource::seekFile(qint64 ms)
{
    if (m_kind != SourceKind::File || !m_capture.isOpened())
        return false;
    const bool sought = m_fileReader ? m_fileReader->seekMs(double(qMax<qint64>(0, ms)))
                                     : m_capture.set(cv::CAP_PROP_POS_MSEC, double(qMax<qint64>(0, ms)));
    if (!sought)
        return false;
    m_fileEnded = false;
    // The frames from here on are paced from the next one, not from the old timeline.
    m_filePlayback.reset();
    return true;
}

// ---- State ----

bool FrameSource::isIpCamera() const
{
    if (m_kind != SourceKind::Camera)
        return false;
    return m_ipCameraCheck ? m_ipCameraCheck() : m_openedIpCamera;
}

bool FrameSource::isOpen() const
{
    return m_capture.isOpened() || m_liveCapture.isOpened();
}

bool FrameSource::isLive() const
{
    // A recorded stream read by the reader thread is played like a file.
    return m_kind == SourceKind::Camera && !m_capture.isOpened() && !m_liveCapture.isRecorded();
}

double FrameSource::fps() const
{
    if (m_capture.isOpened())
        return m_capture.get(cv::CAP_PROP_FPS);
    if (m_liveCapture.isOpened())
        return FramePacer::rateFor(m_liveCapture.fps(), m_liveCapture.measuredFps());
    return 0.0;
}

cv::Size FrameSource::frameSize() const
{
    // The size of the frames now, which in a file may differ from its first.
    if (m_fileReader && m_capture.isOpened() && m_fileReader->frameWidth() > 0)
        return cv::Size(m_fileReader->frameWidth(), m_fileReader->frameHeight());
    if (m_capture.isOpened())
        return cv::Size(static_cast<int>(m_capture.get(cv::CAP_PROP_FRAME_WIDTH)),
                        static_cast<int>(m_capture.get(cv::CAP_PROP_FRAME_HEIGHT)));
    if (m_liveCapture.isOpened())
        return cv::Size(m_liveCapture.frameWidth(), m_liveCapture.frameHeight());
    return cv::Size(0, 0);
}

// ---- The tick ----

FrameSource::Acquired FrameSource::acquire(cv::Mat &frame, bool everyTick)
{
    using Result = Acquired::Result;
    if (m_kind == SourceKind::None)
        return {Result::Idle};

    // A lost IP camera is reopened from the event loop, one attempt chain at a time.
    if (checkReconnect())
        return {Result::Reconnecting};

    velmora::StageTimer acquireTimer(velmora::Stage::Acquire);
    // The writers may still hold the buffer: the frame is read into a new one then.
    if (ThreadedVideoWriter::isShared(m_nextFrame))
        m_nextFrame.release();
    bool gotFrame = false;
    bool ended = false;
    qint64 captureMs = -1;
    if (m_kind == SourceKind::Screen) {
        const bool hasScreen = m_hasScreen ? m_hasScreen() : bool(m_grabScreen);
        if (!hasScreen)
            return {Result::NoScreen};
        gotFrame = m_grabScreen && m_grabScreen(m_nextFrame);
        captureMs = LiveCapture::steadyMs();
    } else if (isLive()) {
        // The newest frame the reader has, or nothing when none came since the last
        // tick; a lost stream is the reader's to report.
        velmora::StageTimer takeTimer(velmora::Stage::TakeFrame);
        gotFrame = m_liveCapture.takeNewest(m_nextFrame, &captureMs);
    } else if (m_kind == SourceKind::Camera && !m_capture.isOpened()) {
        // A recorded stream (a file or a finite stream given as the IP camera): every
        // frame in order, at its own rate, and its end is the end of the video.
        velmora::StageTimer takeTimer(velmora::Stage::TakeFrame);
        if (m_liveCapture.hasNext() && (everyTick || m_filePlayback.due(LiveCapture::steadyMs(), fps())))
            gotFrame = m_liveCapture.takeNext(m_nextFrame, &captureMs);
        else if (m_liveCapture.hasEnded())
            ended = true;
    } else {
        // A file plays at its own rate, every frame; a slow tick falls behind the clock
        // rather than skip any.
        if (m_kind == SourceKind::File && !everyTick && !m_filePlayback.due(LiveCapture::steadyMs(), fps()))
            return {Result::NotDue};
        if (m_fileReader && m_capture.isOpened()) {
            if (!m_fileReader->read(m_nextFrame))
                m_nextFrame.release();
        } else {
            VideoBackend::read(m_capture, m_nextFrame, m_capturePipeline);
        }
        gotFrame = !m_nextFrame.empty();
        captureMs = LiveCapture::steadyMs();
        ended = !gotFrame && m_capture.isOpened() && m_kind == SourceKind::File;
        if (ended)
            m_fileEnded = true;
    }
    if (!gotFrame || m_nextFrame.empty()) {
        if (ended)
            emit statusChanged(QStringLiteral("End of file"));
        return {ended ? Result::EndOfFile : Result::NoFrame};
    }
    // The old frame's buffer is read into next time, unless a writer still holds it.
    std::swap(frame, m_nextFrame);
    m_captureMs = captureMs;
    if (frame.type() != CV_8UC3)
        toBgr8(frame);
    return {Result::Frame, captureMs};
}

// ---- IP camera reconnection ----

bool FrameSource::checkReconnect()
{
    if (!isIpCamera() || m_capture.isOpened() || m_liveCapture.isOpened())
        return false;
    if (m_reconnecting)
        return true;
    m_reconnecting = true;
    emit statusChanged(QStringLiteral("Camera lost, reconnecting"));
    scheduleReconnectAttempt(0, 0);
    return true;
}

void FrameSource::scheduleReconnectAttempt(int attempt, int delayMs)
{
    const int generation = m_reconnectGeneration;
    QTimer::singleShot(delayMs, this, [this, attempt, generation] {
        if (generation == m_reconnectGeneration)
            reconnectIpCamera(attempt);
    });
}

void FrameSource::cancelPendingReconnect()
{
    ++m_reconnectGeneration;
    if (m_reconnecting)
        m_liveCapture.release(); // an attempt under way is dropped with its result
    m_reconnecting = false;
}

FrameSource::IpCameraSettings FrameSource::currentIpCameraSettings() const
{
    return m_ipCameraSettings ? m_ipCameraSettings() : m_lastIpCamera;
}

void FrameSource::reconnectIpCamera(int attempt)
{
    // Stopping the video or opening another source ends the cycle.
    if (!m_reconnecting)
        return;

    qCWarning(lcVideo) << "🔄 Attempting to reconnect to IP camera... (attempt" << attempt + 1 << ")";
    emit statusChanged(
        QStringLiteral("Reconnecting (attempt %1 of %2)").arg(attempt + 1).arg(kMaxReconnectAttempt + 1));
    if (m_capture.isOpened())
        m_capture.release();
    m_capturePipeline.reset();
    m_liveCapture.release();

    // The pause and the opens run on the reader's thread; the owner goes on.
    const IpCameraSettings settings = currentIpCameraSettings();
    const int generation = m_reconnectGeneration;
    m_liveCapture.open(
        [settings] {
            QThread::msleep(kReconnectPauseMs);
            return IpCameraOpener::reopen(settings.url, settings.backend);
        },
        [this, attempt, generation](bool opened) {
            if (generation == m_reconnectGeneration)
                finishReconnectAttempt(attempt, opened);
        });
}

void FrameSource::finishReconnectAttempt(int attempt, bool opened)
{
    if (!m_reconnecting)
        return;
    if (opened && m_liveCapture.isOpened()) {
        m_ipCameraApi = m_liveCapture.api();
        qCDebug(lcVideo) << "✅ Successfully reconnected to IP camera.";
        m_kind = SourceKind::Camera;
        m_reconnecting = false;
        emit reconnected();
        return;
    }
    m_liveCapture.release();
    if (attempt >= kMaxReconnectAttempt) {
        qCCritical(lcVideo) << "❌ Max reconnection attempts reached. Giving up.";
        m_reconnecting = false;
        emit statusChanged(QStringLiteral("Camera lost"));
        return;
    }
    qCWarning(lcVideo) << "❌ Reconnection failed. Retrying in" << kReconnectRetryMs << "ms.";
    emit statusChanged(QStringLiteral("Camera lost, retrying in 2 s"));
    scheduleReconnectAttempt(attempt + 1, kReconnectRetryMs);
}
