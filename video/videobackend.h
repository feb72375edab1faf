#pragma once

#include <QList>
#include <QString>

#include <opencv2/videoio.hpp>

#include "video/pipelinewatchdog.h"

#include <vector>

// How a video back-end identifier ("dshowvideosrc", "mfvideosrc", "CAP_DSHOW",
// "CAP_MSMF", "CAP_FFMPEG") turns into an OpenCV open call. The identifiers name
// Windows back ends; on other systems the GStreamer sources become V4L2 and the
// DirectShow/Media Foundation APIs become V4L2 for cameras and FFmpeg for streams
// (FFmpeg's own camera opens become V4L2 too), so every setting works on the machine
// at hand.
class VideoBackend
{
public:
    enum class Platform { Windows, Linux };

    // One OpenCV open: a text (pipeline, URL or file) or a device index, on one API.
    struct Target
    {
        QString text;
        int index = -1;
        int api = -1; // cv::VideoCaptureAPIs; -1 when nothing can be opened

        bool isValid() const { return api >= 0; }
        bool isIndex() const { return index >= 0; }
        bool operator==(const Target &other) const
        {
            return text == other.text && index == other.index && api == other.api;
        }
    };

    static Platform hostPlatform();

    // A back end the settings offer: the label shown and the identifier stored.
    struct Choice
    {
        QString label;
        QString backend;
    };
    // The back ends that open something different on `platform`: all five names on
    // Windows; on Linux the GStreamer pair is one V4L2 pipeline and the OpenCV three
    // are V4L2 plus FFmpeg, so one of each.
    static QList<Choice> choices(Platform platform = hostPlatform());
    // The offered identifier that does what `backend` does on `platform`; empty when
    // none does.
    static QString offeredEquivalent(const QString &backend, Platform platform = hostPlatform());

    static bool isKnown(const QString &backend);
    // "dshowvideosrc" and "mfvideosrc".
    static bool isGStreamer(const QString &backend);
    // The OpenCV API an identifier names (cv::CAP_DSHOW, cv::CAP_MSMF, cv::CAP_FFMPEG),
    // -1 for the GStreamer identifiers and unknown ones.
    static int namedApi(const QString &backend);

    // "<source> device-index=N ! videoconvert ! video/x-raw,format=BGR ! appsink drop=true"
    static QString windowsCameraPipeline(const QString &gstSource, int index);
    // The V4L2 equivalent for /dev/videoN.
    static QString v4l2CameraPipeline(int index);

    // The API that really opens a camera index or a stream URL on `platform` for a
    // named API; Windows keeps the name.
    static int cameraApi(int api, Platform platform = hostPlatform());
    static int streamApi(int api, Platform platform = hostPlatform());

    // N for a source-box entry "Camera N", -1 for any other text.
    static int cameraIndexFromEntry(const QString &entry);

    // Camera N under `backend`; invalid for an unknown identifier.
    static Target cameraTarget(const QString &backend, int index, Platform platform = hostPlatform());
    // A URL (or its TCP form) on a named API, mapped for the platform; the URL's
    // scheme is lower-cased (StreamUrl::normalisedScheme), file paths stay as given.
    static Target streamTarget(const QString &url, int api, Platform platform = hostPlatform());
    static Target pipelineTarget(const QString &pipeline);

    // Open parameters for a stream: open and read time-outs so a dead or silent
    // server cannot hold the GUI thread for long, where the API takes them (an API
    // given parameters it does not know refuses to open).
    static bool supportsStreamTimeouts(int api);
    static std::vector<int> streamOpenParams(int api);
    static constexpr int kStreamOpenTimeoutMs = 3000;
    static constexpr int kStreamReadTimeoutMs = 2000;

    // How long a GStreamer pipeline may take to start, and to hand over its next frame,
    // before the watchdog stops it (OpenCV's own limits, where it has them, come first).
    static constexpr int kPipelineStartLimitMs = 5000;
    static constexpr int kPipelineReadLimitMs = kStreamReadTimeoutMs + 500;

    // Opens `target` into `capture`, with the stream parameters for text targets. False
    // for an invalid target. OpenCV exceptions count as failure. A GStreamer pipeline
    // that does not start in time is stopped and counts as failure; the pipeline that
    // did start goes to `pipeline` for guarded reads.
    static bool open(cv::VideoCapture &capture, const Target &target, PipelineWatchdog::Pipeline *pipeline = nullptr);

    // The next frame; through the watchdog when `pipeline` is set. An empty frame when
    // the read failed. A stopped pipeline is released with `capture`: OpenCV would try
    // to restart it at every later read, and wait on that again.
    static void read(cv::VideoCapture &capture, cv::Mat &frame, PipelineWatchdog::Pipeline &pipeline);

    static const char *apiName(int api);
};
