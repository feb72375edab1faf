/*
 * Writes test videos from painters, callables that turn a frame index into a picture. The writer
 * asks for frames from index 0 upward and stops at the requested count or at the first empty
 * frame; the overload taking a vector wraps it in a painter and uses the same loop. Painted frames
 * should have the size given to the writer.
 */
#include "testvideo.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <memory>
#include <string>

#include "testenv.h"

namespace velmora::test {

bool writeTestVideo(const QString &path, int frames, double fps, const cv::Size &size, const FramePainter &paint,
                    int fourccCode, int api)
{
    cv::VideoWriter writer(path.toStdString(), api, fourccCode, fps, size, true);
    if (!writer.isOpened())
        return false;
    for (int i = 0; i < frames; ++i) {
        const cv::Mat frame = paint(i);
        // An empty frame means the painter has run out: asking for 100 frames of a 30-frame clip
        // writes 30 and still returns true.
        if (frame.empty())
            break;
        writer.write(frame);
    }
    return true;
}

bool writeTestVideo(const QString &path, const std::vector<cv::Mat> &frames, double fps, int fourccCode, int api)
{
    if (frames.empty())
        return false;
    return writeTestVideo(
        path, int(frames.size()), fps, frames.front().size(), [&frames](int i) { return frames[size_t(i)]; },
        fourccCode, api);
}

FramePainter solidFrames(const cv::Size &size, const cv::Scalar &bgr)
{
    const cv::Mat frame(size, CV_8UC3, bgr);
    // The returned Mat shares its pixels with the captured one, so drawing into it would change
    // later frames too.
    return [frame](int) { return frame; };
}

FramePainter movingBarFrames(const cv::Size &size, int wrap, bool stampCount)
{
    // Never below 1, as it divides below. With a period of 320 the bar moves 7 pixels a frame and
    // frame 46 starts at 322 % 320 = 2.
    const int period = std::max(1, wrap > 0 ? wrap : size.width);
    return [size, period, stampCount](int i) {
        cv::Mat frame(size, CV_8UC3, cv::Scalar(40, 90, 160));
        cv::rectangle(frame, cv::Rect((i * 7) % period, 0, 12, size.height), cv::Scalar(255, 255, 255), cv::FILLED);
        if (stampCount)
            cv::putText(frame, std::to_string(i), cv::Point(4, size.height / 2), cv::FONT_HERSHEY_SIMPLEX,
                        std::max(0.3, size.height / 200.0), cv::Scalar(0, 0, 0), 2);
        return frame;
    };
}

FramePainter framesOf(const QString &videoPath, const cv::Size &size)
{
    // Copies of the lambda share this capture and its read position; the index is ignored, so a
    // second use carries on where the first stopped.
    auto source = std::make_shared<cv::VideoCapture>(videoPath.toStdString(), cv::CAP_FFMPEG);
    return [source, size](int) {
        cv::Mat frame;
        if (!source->read(frame) || size.empty())
            return frame;
        cv::Mat scaled;
        cv::resize(frame, scaled, size);
        return scaled;
    };
}

cv::Mat sharedPicture(const QString &name, double scale)
{
    cv::Mat picture = cv::imread(sharedMedia(name).toStdString());
    // cv::resize throws on an empty source, so an unreadable picture is returned empty instead.
    if (!picture.empty() && scale != 1.0)
        cv::resize(picture, picture, cv::Size(), scale, scale);
    return picture;
}

} // namespace velmora::test
