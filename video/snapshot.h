#pragma once

#include <QDateTime>
#include <QString>

#include <opencv2/core.hpp>

// The user's snapshot of the frame on screen: a time-stamped image file in BGR order,
// whichever order the frame is held in.
class Snapshot
{
public:
    struct Saved
    {
        QString path;         // the file it was (to be) written to
        bool written = false; // false: OpenCV could not write it (folder, extension)
    };

    // `rgbOrder`: the frame is in display order, as between completed ticks.
    static Saved save(const cv::Mat &frame, bool rgbOrder, const QString &folder, const QString &imageFormat,
                      const QDateTime &time);
};
