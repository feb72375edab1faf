#pragma once

#include <QString>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include <functional>
#include <vector>

namespace velmora::test {

// Frame `index` of a synthetic video; an empty frame ends the video early (a source that
// ran out).
using FramePainter = std::function<cv::Mat(int index)>;

inline int fourcc(const char *code)
{
    return cv::VideoWriter::fourcc(code[0], code[1], code[2], code[3]);
}

// Up to `frames` frames from `paint`, written with OpenCV's writer (FFmpeg unless `api`
// says otherwise; with cv::CAP_GSTREAMER, `path` is the pipeline). False when the writer
// does not open.
bool writeTestVideo(const QString &path, int frames, double fps, const cv::Size &size, const FramePainter &paint,
                    int fourccCode = fourcc("MJPG"), int api = cv::CAP_FFMPEG);
// These frames in order, at the first one's size.
bool writeTestVideo(const QString &path, const std::vector<cv::Mat> &frames, double fps,
                    int fourccCode = fourcc("MJPG"), int api = cv::CAP_FFMPEG);

// One colour throughout.
FramePainter solidFrames(const cv::Size &size, const cv::Scalar &bgr);
// A full-height white bar 12 pixels wide stepping 7 pixels a frame on (40, 90, 160),
// wrapping at `wrap` pixels (the width when 0); with `stampCount`, the frame's number
// in black at the left.
FramePainter movingBarFrames(const cv::Size &size, int wrap = 0, bool stampCount = false);
// The frames of a video file in order, scaled to `size` unless it is empty; empty after
// its last frame.
FramePainter framesOf(const QString &videoPath, const cv::Size &size = cv::Size());
// A picture of the shared test media, scaled by `scale`; empty when it is missing.
cv::Mat sharedPicture(const QString &name, double scale = 1.0);

} // namespace velmora::test
