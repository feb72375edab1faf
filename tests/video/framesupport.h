#pragma once

#include <QString>
#include <QStringList>
#include <QVector>

#include <opencv2/core.hpp>

namespace framesupport {

// A frame whose index is painted as eight vertical bars (white = bit set), sturdy
// enough to survive MJPG and H.264 compression.
cv::Mat indexedFrame(int index, const cv::Size &size);
int decodeIndex(const cv::Mat &bgr);

// Writes `count` indexed frames to an MJPG ".avi" clip; returns false if it could not.
bool writeIndexedClip(const QString &path, int count, const cv::Size &size, double fps = 25.0);
// Writes `count` frames of one solid BGR colour.
bool writeSolidClip(const QString &path, int count, const cv::Size &size, const cv::Scalar &bgr);

struct ClipInfo
{
    int frames = 0;
    cv::Size size;
    double fps = 0.0;
    QString fourcc;
    QVector<int> indices; // decoded per frame
};
ClipInfo readClip(const QString &path, bool decode = true);

// Files in `folder` ending in `extension` (case-sensitive), full paths, sorted.
QStringList filesIn(const QString &folder, const QString &extension);

} // namespace framesupport
