#include "video/framereaders.h"

#include <opencv2/core/version.hpp>

#include <QtGlobal>

#ifdef VELMORA_HAVE_LIBAV
#include "video/ffmpegstreamreader.h"
#endif

namespace {
// A local file answers at once; a file on a network share may stall a little.
constexpr int kFileTimeoutMs = 10000;
} // namespace

bool OpenCvFrameReader::open(const VideoBackend::Target &target)
{
    if (!VideoBackend::open(capture, target, &pipeline) || !capture.isOpened())
        return false;
    m_fps = capture.get(cv::CAP_PROP_FPS);
    m_width = int(capture.get(cv::CAP_PROP_FRAME_WIDTH));
    m_height = int(capture.get(cv::CAP_PROP_FRAME_HEIGHT));
    m_api = int(capture.get(cv::CAP_PROP_BACKEND));
    // Live streams report no frame count (0, or -1 from GStreamer).
    m_recorded = capture.get(cv::CAP_PROP_FRAME_COUNT) > 0 || PipelineWatchdog::hasDuration(pipeline);
    return true;
}

bool OpenCvFrameReader::read(cv::Mat &frame)
{
    VideoBackend::read(capture, frame, pipeline);
    if (frame.empty())
        return false;
    // A recording whose stream names no rate (an RTSP stream of a file through GStreamer)
    // has one in its time stamps.
    if (m_recorded && m_fps <= 0.0) {
        const double positionMs = capture.get(cv::CAP_PROP_POS_MSEC);
        if (m_lastPositionMs >= 0.0 && positionMs > m_lastPositionMs) {
            const double fps = 1000.0 / (positionMs - m_lastPositionMs);
            if (fps <= 240.0)
                m_fps = fps;
        }
        m_lastPositionMs = positionMs;
    }
    return true;
}

void OpenCvFrameReader::release()
{
    capture.release();
    pipeline.reset();
    m_recorded = false;
    m_lastPositionMs = -1.0;
}

bool FrameReaders::usesOwnFfmpegReader(const VideoBackend::Target &target)
{
#if defined(VELMORA_HAVE_LIBAV) && (CV_VERSION_MAJOR == 4 && CV_VERSION_MINOR < 7)
    // OpenCV before 4.7 decodes with a thread per core on different frames and so
    // hands each frame over one frame per core late (a second at 15 fps on 15 cores).
    return !target.isIndex() && target.api == cv::CAP_FFMPEG;
#else
    Q_UNUSED(target);
    return false;
#endif
}

std::unique_ptr<FrameReader> FrameReaders::openFile(const std::string &path, const cv::VideoCapture &capture)
{
#ifdef VELMORA_HAVE_LIBAV
    if (!capture.isOpened() || capture.get(cv::CAP_PROP_ORIENTATION_META) != 0.0)
        return nullptr;
    auto reader = std::make_unique<FfmpegStreamReader>();
    if (!reader->open(path, kFileTimeoutMs, kFileTimeoutMs, false))
        return nullptr;
    return reader;
#else
    Q_UNUSED(path);
    Q_UNUSED(capture);
    return nullptr;
#endif
}

std::unique_ptr<FrameReader> FrameReaders::open(const VideoBackend::Target &target)
{
    if (!target.isValid())
        return nullptr;
#ifdef VELMORA_HAVE_LIBAV
    if (usesOwnFfmpegReader(target)) {
        auto reader = std::make_unique<FfmpegStreamReader>();
        if (!reader->open(target.text.toUtf8().toStdString(), VideoBackend::kStreamOpenTimeoutMs,
                          VideoBackend::kStreamReadTimeoutMs))
            return nullptr;
        return reader;
    }
#endif
    auto reader = std::make_unique<OpenCvFrameReader>();
    if (!reader->open(target))
        return nullptr;
    return reader;
}
