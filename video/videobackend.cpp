/*
 * Translates stored back end names into something OpenCV can open, then opens and reads it. A
 * name, index or URL becomes a Target holding either a device index or a text, plus the API to
 * use; open() refuses an invalid one. GStreamer targets are built under a watchdog with a time
 * limit, and the pipeline handle filled in there decides whether later reads are watched too.
 * Platform is a parameter throughout the mapping, so its rules can be evaluated for either system.
 */
#include "video/videobackend.h"

#include "core/logging.h"
#include "video/sourcecheck.h"
#include "video/streamurl.h"

#include <QDebug>
#include <QtGlobal>

#include <opencv2/core/version.hpp>

// Everything that is not Windows is treated as Linux.
VideoBackend::Platform VideoBackend::hostPlatform()
{
#ifdef Q_OS_WIN
    return Platform::Windows;
#else
    return Platform::Linux;
#endif
}

QList<VideoBackend::Choice> VideoBackend::choices(Platform platform)
{
    if (platform == Platform::Windows) {
        return {{QStringLiteral("GStreamer (Direct Show)"), QStringLiteral("dshowvideosrc")},
                {QStringLiteral("GStreamer (Media Foundation)"), QStringLiteral("mfvideosrc")},
                {QStringLiteral("OpenCV (Direct Show)"), QStringLiteral("CAP_DSHOW")},
                {QStringLiteral("OpenCV (Media Foundation)"), QStringLiteral("CAP_MSMF")},
                {QStringLiteral("OpenCV (FFmpeg)"), QStringLiteral("CAP_FFMPEG")}};
    }
    // The stored name "mfvideosrc" only means GStreamer here: cameraTarget() builds a v4l2src
    // pipeline on Linux whichever GStreamer name it gets.
    return {{QStringLiteral("GStreamer (V4L2)"), QStringLiteral("mfvideosrc")},
            {QStringLiteral("OpenCV (FFmpeg)"), QStringLiteral("CAP_FFMPEG")}};
}

QString VideoBackend::offeredEquivalent(const QString &backend, Platform platform)
{
    if (!isKnown(backend))
        return QString();
    // Each known name is among the Windows choices, so it can stay as it is.
    if (platform == Platform::Windows)
        return backend;
    // Stored by the Windows build, or by older versions here: the same opens.
    return isGStreamer(backend) ? QStringLiteral("mfvideosrc") : QStringLiteral("CAP_FFMPEG");
}

bool VideoBackend::isKnown(const QString &backend)
{
    // Works because the CAP_ constants are not negative, which leaves -1 free for "no such name".
    return isGStreamer(backend) || namedApi(backend) >= 0;
}

bool VideoBackend::isGStreamer(const QString &backend)
{
    return backend == QLatin1String("dshowvideosrc") || backend == QLatin1String("mfvideosrc");
}

int VideoBackend::namedApi(const QString &backend)
{
    if (backend == QLatin1String("CAP_DSHOW"))
        return cv::CAP_DSHOW;
    if (backend == QLatin1String("CAP_MSMF"))
        return cv::CAP_MSMF;
    if (backend == QLatin1String("CAP_FFMPEG"))
        return cv::CAP_FFMPEG;
    return -1;
}

QString VideoBackend::windowsCameraPipeline(const QString &gstSource, int index)
{
    return QStringLiteral("%1 device-index=%2 ! videoconvert ! video/x-raw,format=BGR ! appsink drop=true")
        .arg(gstSource)
        .arg(index);
}

QString VideoBackend::v4l2CameraPipeline(int index)
{
    return QStringLiteral("v4l2src device=/dev/video%1 ! videoconvert ! video/x-raw,format=BGR ! appsink drop=true")
        .arg(index);
}

int VideoBackend::cameraApi(int api, Platform platform)
{
    // OpenCV's FFmpeg back end opens no camera index; on Linux cameras are V4L2.
    if (platform == Platform::Linux && (api == cv::CAP_DSHOW || api == cv::CAP_MSMF || api == cv::CAP_FFMPEG))
        return cv::CAP_V4L2;
    return api;
}

int VideoBackend::streamApi(int api, Platform platform)
{
    // FFmpeg and GStreamer pass through unchanged; only the two Windows camera APIs, which do not
    // exist on Linux, are replaced.
    if (platform == Platform::Linux && (api == cv::CAP_DSHOW || api == cv::CAP_MSMF))
        return cv::CAP_FFMPEG;
    return api;
}

int VideoBackend::cameraIndexFromEntry(const QString &entry)
{
    return SourceCheck::entryNumber(entry, QLatin1String("Camera "));
}

VideoBackend::Target VideoBackend::cameraTarget(const QString &backend, int index, Platform platform)
{
    Target target;
    // An index of -1, as cameraIndexFromEntry() gives for other texts, ends here with the target
    // left as constructed.
    if (index < 0)
        return target;
    if (isGStreamer(backend)) {
        // Only Windows puts the back end name into the pipeline, as its source element.
        target.text = platform == Platform::Windows ? windowsCameraPipeline(backend, index) : v4l2CameraPipeline(index);
        target.api = cv::CAP_GSTREAMER;
        return target;
    }
    const int api = namedApi(backend);
    if (api < 0)
        return target;
    target.index = index;
    // For example, "CAP_FFMPEG" with index 0 on Linux becomes index 0 with CAP_V4L2.
    target.api = cameraApi(api, platform);
    return target;
}

VideoBackend::Target VideoBackend::streamTarget(const QString &url, int api, Platform platform)
{
    Target target;
    // The scheme is put in lower case here, so callers may pass the URL as the user typed it.
    target.text = StreamUrl::normalisedScheme(url);
    target.api = streamApi(api, platform);
    return target;
}

VideoBackend::Target VideoBackend::pipelineTarget(const QString &pipeline)
{
    Target target;
    if (pipeline.isEmpty())
        return target;
    target.text = pipeline;
    target.api = cv::CAP_GSTREAMER;
    return target;
}

bool VideoBackend::supportsStreamTimeouts(int api)
{
    if (api == cv::CAP_FFMPEG)
        return true;
#if CV_VERSION_MAJOR > 4 || (CV_VERSION_MAJOR == 4 && CV_VERSION_MINOR >= 7)
    // GStreamer honours the time-outs from OpenCV 4.7 on.
    if (api == cv::CAP_GSTREAMER)
        return true;
#endif
    return false;
}

std::vector<int> VideoBackend::streamOpenParams(int api)
{
    if (!supportsStreamTimeouts(api))
        return {};
    // OpenCV reads this list as pairs of property and value, so its length must stay even.
    return {cv::CAP_PROP_OPEN_TIMEOUT_MSEC, kStreamOpenTimeoutMs, cv::CAP_PROP_READ_TIMEOUT_MSEC, kStreamReadTimeoutMs};
}

namespace {
bool openUnguarded(cv::VideoCapture &capture, const VideoBackend::Target &target)
{
    try {
        // A device index is opened without the time-out parameters, which are for streams.
        if (target.isIndex())
            return capture.open(target.index, target.api);
        const std::string text = target.text.toUtf8().toStdString();
        const std::vector<int> params = VideoBackend::streamOpenParams(target.api);
        // An API without time-outs gets the plain overload, since a back end may refuse to open
        // when it is given parameters it does not know.
        if (params.empty())
            return capture.open(text, target.api);
        return capture.open(text, target.api, params);
    } catch (const cv::Exception &) {
        // An exception counts as a failed open, and the release leaves no half-opened capture
        // behind.
        capture.release();
        return false;
    }
}
} // namespace

bool VideoBackend::open(cv::VideoCapture &capture, const Target &target, PipelineWatchdog::Pipeline *pipeline)
{
    // Cleared first, so that no early return leaves the handle of an earlier pipeline, which
    // read() would then watch.
    if (pipeline)
        pipeline->reset();
    if (!target.isValid())
        return false;
    if (target.api != cv::CAP_GSTREAMER)
        return openUnguarded(capture, target);
    bool opened = false;
    const bool inTime = PipelineWatchdog::runBuilding([&] { opened = openUnguarded(capture, target); },
                                                      kPipelineStartLimitMs, pipeline);
    // The result counts only when the build met its limit; after a time-out the capture is dropped
    // below, even if opened became true.
    if (inTime)
        return opened;
    qCWarning(lcVideo).noquote() << QStringLiteral("The GStreamer pipeline did not start within %1 ms and was stopped.")
                                        .arg(kPipelineStartLimitMs);
    capture.release();
    if (pipeline)
        pipeline->reset();
    return false;
}

void VideoBackend::read(cv::VideoCapture &capture, cv::Mat &frame, PipelineWatchdog::Pipeline &pipeline)
{
    const auto readFrame = [&] {
        try {
            // An empty frame is the one sign of failure for the caller, so the picture of an
            // earlier read must not stay in it.
            if (!capture.read(frame))
                frame.release();
        } catch (const cv::Exception &) {
            frame.release();
        }
    };
    // Without a handle there is no pipeline to stop, so the read runs directly and may block as
    // long as the back end lets it.
    if (pipeline.isNull()) {
        readFrame();
        return;
    }
    if (!PipelineWatchdog::runOn(pipeline, readFrame, kPipelineReadLimitMs)) {
        qCWarning(lcVideo).noquote() << QStringLiteral(
                                            "No frame from the GStreamer pipeline within %1 ms; it was stopped.")
                                            .arg(kPipelineReadLimitMs);
        frame.release();
        // A time-out ends the source, not just this frame: the capture is closed, and the caller
        // has to open it again.
        capture.release();
        pipeline.reset();
    }
}

const char *VideoBackend::apiName(int api)
{
    switch (api) {
    case cv::CAP_GSTREAMER:
        return "CAP_GSTREAMER";
    case cv::CAP_DSHOW:
        return "CAP_DSHOW";
    case cv::CAP_MSMF:
        return "CAP_MSMF";
    case cv::CAP_FFMPEG:
        return "CAP_FFMPEG";
    case cv::CAP_V4L2:
        return "CAP_V4L2";
    // Also covers cv::CAP_ANY and the -1 of namedApi().
    default:
        return "none";
    }
}
