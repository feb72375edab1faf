#pragma once

#include <QString>

#include <opencv2/core.hpp>

// Text drawn onto frames. ASCII goes through cv::putText, exactly as the Hershey fonts
// draw it; any other text is drawn with the system's fonts through Qt (Hershey fonts
// know only ASCII), sized to the Hershey font's capital height and placed by the same
// bottom-left origin. Needs a QGuiApplication for the second way; without one the
// text falls back to cv::putText.
//
// This is the only widget-free code that uses Qt Gui (QPainter, QFont); it lives in a
// library of its own so the rest stays on Qt Core.
class FrameText
{
public:
    // Same arguments and meaning as cv::putText; `frame` must be 8-bit, three channels
    // in blue, green, red order for non-ASCII text.
    static void draw(cv::Mat &frame, const QString &text, cv::Point origin, int hersheyFont, double scale,
                     const cv::Scalar &colour, int thickness, int lineType);

    // Same as cv::getTextSize for ASCII; the drawn font's size otherwise.
    static cv::Size size(const QString &text, int hersheyFont, double scale, int thickness, int *baseline);

    static bool isAscii(const QString &text);
};
