#include "video/frameoverlay.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <future>
#include <memory>

#include "core/frametext.h"
#include "video/threadedvideowriter.h"

QString FrameOverlay::timeText(const QDateTime &time)
{
    return time.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
}

cv::Rect FrameOverlay::drawTimeStamp(cv::Mat &frame, const QDateTime &time)
{
    if (frame.empty())
        return {};
    // Digits and punctuation only today, but a localised clock would need more than ASCII.
    const QString text = timeText(time);
    int baseline = 0;
    const cv::Size textSize = FrameText::size(text, cv::FONT_HERSHEY_SIMPLEX, kFontScale, kThickness, &baseline);
    const int rows = frame.rows;
    // With 480 rows, a text height of 16 and a baseline of 5, the box spans rows 454 to 475 and
    // the text stands on row 470, leaving room for descenders.
    const cv::Point corner1(kMargin, rows + baseline - kMargin);
    const cv::Point corner2(textSize.width + kMargin, rows - textSize.height - kMargin);
    cv::rectangle(frame, corner1, corner2, cv::Scalar(0, 0, 0), cv::FILLED);
    FrameText::draw(frame, text, cv::Point(kMargin, rows - kMargin), cv::FONT_HERSHEY_SIMPLEX, kFontScale,
                    cv::Scalar(255, 255, 255), kThickness, cv::LINE_AA);
    return cv::Rect(corner1, corner2) & cv::Rect(0, 0, frame.cols, frame.rows);
}

void FrameOverlay::drawNoSignal(cv::Mat &frame)
{
    if (frame.empty())
        return;
    frame.convertTo(frame, -1, kNoSignalDimming, 0.0);
    const QString text = QString::fromLatin1(kNoSignalText);
    // About a third of the width, whatever the size of the picture.
    const double scale = std::max(0.5, frame.cols / 480.0);
    const int thickness = std::max(1, int(std::lround(scale * 1.5)));
    int baseline = 0;
    const cv::Size textSize = FrameText::size(text, cv::FONT_HERSHEY_SIMPLEX, scale, thickness, &baseline);
    const cv::Point origin((frame.cols - textSize.width) / 2, (frame.rows + textSize.height) / 2);
    const int pad = std::max(4, textSize.height / 2);
    cv::rectangle(frame, cv::Point(origin.x - pad, origin.y - textSize.height - pad),
                  cv::Point(origin.x + textSize.width + pad, origin.y + baseline + pad), cv::Scalar(0, 0, 0),
                  cv::FILLED);
    FrameText::draw(frame, text, origin, cv::FONT_HERSHEY_SIMPLEX, scale, cv::Scalar(255, 255, 255), thickness,
                    cv::LINE_AA);
}

CompressedFrame FrameOverlay::makeNoSignalFrame(const cv::Mat &last)
{
    // Compressed once and handed over as it is: the tick never waits for the encoder
    // through an outage, and an .avi stores the same JPEG each time.
    cv::Mat picture = last.clone();
    drawNoSignal(picture);
    auto bytes =
        std::make_shared<const std::vector<unsigned char>>(ThreadedVideoWriter::encodeFrame(picture, picture.size()));
    std::promise<CompressedFrame::Bytes> ready;
    ready.set_value(std::move(bytes));
    CompressedFrame frame;
    frame.jpeg = ready.get_future().share();
    frame.size = picture.size();
    return frame;
}
