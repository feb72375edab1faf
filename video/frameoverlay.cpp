#include "video/frameoverlay.h"

#include <opencv2/imgproc.hpp>

QString FrameOverlay::timeText(const QDateTime &time)
{
    return time.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
}

cv::Rect FrameOverlay::drawTimeStamp(cv::Mat &frame, const QDateTime &time)
{
    if (frame.empty())
        return {};
    const std::string text = timeText(time).toStdString();
    int baseline = 0;
    const cv::Size textSize = cv::getTextSize(text, cv::FONT_HERSHEY_SIMPLEX, kFontScale, kThickness, &baseline);
    const int rows = frame.rows;
    const cv::Point corner1(kMargin, rows + baseline - kMargin);
    const cv::Point corner2(textSize.width + kMargin, rows - textSize.height - kMargin);
    cv::rectangle(frame, corner1, corner2, cv::Scalar(0, 0, 0), cv::FILLED);
    cv::putText(frame, text, cv::Point(kMargin, rows - kMargin), cv::FONT_HERSHEY_SIMPLEX, kFontScale,
                cv::Scalar(255, 255, 255), kThickness, cv::LINE_AA);
    return cv::Rect(corner1, corner2) & cv::Rect(0, 0, frame.cols, frame.rows);
}
