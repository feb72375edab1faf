#pragma once

#include <QDateTime>
#include <QString>

#include <opencv2/core.hpp>

#include "video/compressedframe.h"

// The date/time stamp drawn into the bottom-left corner of BGR frames. The time is
// passed in so the picture can be checked for a known moment.
class FrameOverlay
{
public:
    static constexpr double kFontScale = 0.7;
    static constexpr int kThickness = 1;
    static constexpr int kMargin = 10;

    // "yyyy-MM-dd HH:mm:ss.zzz"
    static QString timeText(const QDateTime &time);

    // White text on a black box, 10 pixels from the left and bottom edges. Returns the
    // box that was filled (clipped to the frame), for callers that want to know.
    static cv::Rect drawTimeStamp(cv::Mat &frame, const QDateTime &time);

    // What a recording shows while its camera delivers nothing: the last picture dimmed,
    // with kNoSignalText in large white letters on a black box in the middle.
    static void drawNoSignal(cv::Mat &frame);
    static constexpr const char *kNoSignalText = "No signal";
    static constexpr double kNoSignalDimming = 0.35;
    // `last` (BGR) dimmed and marked as above, compressed once for every slot of an
    // outage; `last` itself is left as it is.
    static CompressedFrame makeNoSignalFrame(const cv::Mat &last);
};
