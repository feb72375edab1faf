/*
 * Turns an IP camera URL and a back-end name into an opened FrameReader, or null when nothing
 * could be opened. The first open makes a single attempt on the named back end, while a reopen may
 * fall through several. RTSP URLs become a GStreamer pipeline text or go to an OpenCV API in their
 * TCP form; other URLs are passed on unchanged. FrameSource asks for a refusal on its own thread,
 * then runs the opens on the reader's thread, so these functions keep no state between calls.
 */
#include "video/ipcameraopener.h"

#include <QDebug>
#include <QList>

#include "core/logging.h"
#include "video/framereaders.h"
#include "video/streamurl.h"
#include "video/videobackend.h"

namespace {
// True tells the caller to return null. Both opens call this before they build a pipeline or a
// target from the URL.
bool refuseUrl(const QString &url)
{
    if (!StreamUrl::hasControlCharacters(url))
        return false;
    qCWarning(lcVideo) << "❌ The IP camera URL holds control characters and is not opened:"
                       << StreamUrl::redactedUrl(url);
    return true;
}

std::unique_ptr<FrameReader> openRtspPipeline(const QString &url)
{
    const QString pipelineText = StreamUrl::rtspPipeline(url);
    if (pipelineText.isEmpty()) {
        qCWarning(lcVideo) << "❌ The IP camera URL cannot be passed to GStreamer safely:"
                           << StreamUrl::redactedUrl(url);
        return nullptr;
    }
    // The pipeline is built a second time from the redacted URL for the log, because pipelineText
    // carries the URL as it was given.
    qCDebug(lcVideo) << "Trying to open RTSP stream via GStreamer:\n"
                     << StreamUrl::rtspPipeline(StreamUrl::redactedUrl(url));
    return FrameReaders::open(VideoBackend::pipelineTarget(pipelineText));
}
} // namespace

// Only classifies and logs nothing. The first match wins: an http URL on a GStreamer back end
// gives NeedsOpenCv, but UnsafeUrl if it also holds control characters.
IpCameraOpener::Refusal IpCameraOpener::firstOpenRefusal(const QString &url, const QString &backend)
{
    if (StreamUrl::hasControlCharacters(url))
        return Refusal::UnsafeUrl;
    if (!VideoBackend::isKnown(backend))
        return Refusal::UnknownBackend;
    if (VideoBackend::isGStreamer(backend) && !StreamUrl::isRtsp(url))
        return Refusal::NeedsOpenCv;
    return Refusal::None;
}

std::unique_ptr<FrameReader> IpCameraOpener::openFirst(const QString &url, const QString &backend)
{
    if (refuseUrl(url))
        return nullptr;
    const int api = VideoBackend::namedApi(backend);
    if (StreamUrl::isRtsp(url)) {
        // Comes before the test of api because a pipeline is opened from its text and does not use
        // that number.
        if (VideoBackend::isGStreamer(backend))
            return openRtspPipeline(url);
        if (api < 0)
            return nullptr;
        qCDebug(lcVideo).noquote() << QStringLiteral("Opening RTSP stream using %1 with TCP.").arg(backend);
        return FrameReaders::open(VideoBackend::streamTarget(StreamUrl::tcpForm(url), api));
    }
    if (api < 0)
        return nullptr;
    qCDebug(lcVideo).noquote() << QStringLiteral("Opening non-RTSP stream using %1.").arg(backend);
    return FrameReaders::open(VideoBackend::streamTarget(url, api));
}

std::unique_ptr<FrameReader> IpCameraOpener::reopen(const QString &url, const QString &backend)
{
    if (refuseUrl(url))
        return nullptr;
    if (!StreamUrl::isRtsp(url)) {
        // Any back end, a GStreamer one included; repeats left by the platform's
        // mapping are tried once.
        QList<VideoBackend::Target> tried;
        // The chosen back end plays no part here: the first target that opens is returned, so
        // FFmpeg has precedence.
        for (const int api : {int(cv::CAP_FFMPEG), int(cv::CAP_DSHOW), int(cv::CAP_MSMF)}) {
            const VideoBackend::Target target = VideoBackend::streamTarget(url, api);
            if (tried.contains(target))
                continue;
            tried.append(target);
            if (auto reader = FrameReaders::open(target))
                return reader;
        }
        return nullptr;
    }
    if (VideoBackend::isGStreamer(backend)) {
        // Only GStreamer reads a pipeline description.
        return openRtspPipeline(url);
    }
    if (backend == QLatin1String("CAP_DSHOW") || backend == QLatin1String("CAP_MSMF")) {
        // DirectShow and Media Foundation stand in for each other.
        const int first = VideoBackend::namedApi(backend);
        // CAP_DSHOW is followed by CAP_MSMF; any other first value is followed by CAP_DSHOW.
        const int second = first == cv::CAP_DSHOW ? cv::CAP_MSMF : cv::CAP_DSHOW;
        const QString tcpUrl = StreamUrl::tcpForm(url);
        qCDebug(lcVideo).noquote() << QStringLiteral("Opening RTSP stream using OpenCV %1 backend.")
                                          .arg(QLatin1String(VideoBackend::apiName(first)));
        if (auto reader = FrameReaders::open(VideoBackend::streamTarget(tcpUrl, first)))
            return reader;
        qCDebug(lcVideo).noquote() << QStringLiteral("Failed. Try RTSP stream using OpenCV %1 backend.")
                                          .arg(QLatin1String(VideoBackend::apiName(second)));
        return FrameReaders::open(VideoBackend::streamTarget(tcpUrl, second));
    }
    if (backend == QLatin1String("CAP_FFMPEG"))
        return FrameReaders::open(VideoBackend::streamTarget(StreamUrl::tcpForm(url), cv::CAP_FFMPEG));
    // For RTSP, a back-end name not matched above gets no attempt.
    return nullptr;
}
