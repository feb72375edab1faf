#include "video/ipcameraopener.h"

#include <QDebug>
#include <QList>

#include "video/streamurl.h"
#include "video/videobackend.h"

namespace {
bool refuseUrl(const QString &url)
{
    if (!StreamUrl::hasControlCharacters(url))
        return false;
    qWarning() << "❌ The IP camera URL holds control characters and is not opened:" << StreamUrl::redactedUrl(url);
    return true;
}

bool openRtspPipeline(cv::VideoCapture &capture, const QString &url, PipelineWatchdog::Pipeline &pipeline)
{
    const QString pipelineText = StreamUrl::rtspPipeline(url);
    if (pipelineText.isEmpty()) {
        qWarning() << "❌ The IP camera URL cannot be passed to GStreamer safely:" << StreamUrl::redactedUrl(url);
        return false;
    }
    qDebug() << "Trying to open RTSP stream via GStreamer:\n" << StreamUrl::rtspPipeline(StreamUrl::redactedUrl(url));
    return VideoBackend::open(capture, VideoBackend::pipelineTarget(pipelineText), &pipeline);
}
} // namespace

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

bool IpCameraOpener::openFirst(const QString &url, const QString &backend, cv::VideoCapture &capture,
                               PipelineWatchdog::Pipeline &pipeline)
{
    if (refuseUrl(url))
        return false;
    const int api = VideoBackend::namedApi(backend);
    if (StreamUrl::isRtsp(url)) {
        if (VideoBackend::isGStreamer(backend))
            return openRtspPipeline(capture, url, pipeline);
        if (api < 0)
            return false;
        qDebug().noquote() << QStringLiteral("Opening RTSP stream using %1 with TCP.").arg(backend);
        return VideoBackend::open(capture, VideoBackend::streamTarget(StreamUrl::tcpForm(url), api), &pipeline);
    }
    if (api < 0)
        return false;
    qDebug().noquote() << QStringLiteral("Opening non-RTSP stream using %1.").arg(backend);
    return VideoBackend::open(capture, VideoBackend::streamTarget(url, api), &pipeline);
}

bool IpCameraOpener::reopen(const QString &url, const QString &backend, cv::VideoCapture &capture,
                            PipelineWatchdog::Pipeline &pipeline)
{
    if (refuseUrl(url))
        return false;
    if (!StreamUrl::isRtsp(url)) {
        // Any back end, a GStreamer one included; repeats left by the platform's
        // mapping are tried once.
        QList<VideoBackend::Target> tried;
        for (const int api : {int(cv::CAP_FFMPEG), int(cv::CAP_DSHOW), int(cv::CAP_MSMF)}) {
            const VideoBackend::Target target = VideoBackend::streamTarget(url, api);
            if (tried.contains(target))
                continue;
            tried.append(target);
            if (VideoBackend::open(capture, target, &pipeline))
                return true;
        }
        return false;
    }
    if (VideoBackend::isGStreamer(backend)) {
        // Only GStreamer reads a pipeline description.
        return openRtspPipeline(capture, url, pipeline);
    }
    if (backend == QLatin1String("CAP_DSHOW") || backend == QLatin1String("CAP_MSMF")) {
        // DirectShow and Media Foundation stand in for each other.
        const int first = VideoBackend::namedApi(backend);
        const int second = first == cv::CAP_DSHOW ? cv::CAP_MSMF : cv::CAP_DSHOW;
        const QString tcpUrl = StreamUrl::tcpForm(url);
        qDebug().noquote() << QStringLiteral("Opening RTSP stream using OpenCV %1 backend.")
                                  .arg(QLatin1String(VideoBackend::apiName(first)));
        if (VideoBackend::open(capture, VideoBackend::streamTarget(tcpUrl, first), &pipeline))
            return true;
        qDebug().noquote() << QStringLiteral("Failed. Try RTSP stream using OpenCV %1 backend.")
                                  .arg(QLatin1String(VideoBackend::apiName(second)));
        return VideoBackend::open(capture, VideoBackend::streamTarget(tcpUrl, second), &pipeline);
    }
    if (backend == QLatin1String("CAP_FFMPEG"))
        return VideoBackend::open(capture, VideoBackend::streamTarget(StreamUrl::tcpForm(url), cv::CAP_FFMPEG),
                                  &pipeline);
    return false;
}
