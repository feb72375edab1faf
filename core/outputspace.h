#pragma once

#include <QString>

#include <opencv2/core.hpp>

// Free space for recordings. A writer that meets a full disk fails without telling,
// and an MP4 that cannot write its index at the end is lost whole; so writers stop
// while there is still room to finish the file.
namespace velmora::outputspace {

// What must stay free on the disk: the container's index and one more raw frame.
qint64 reserveBytes(const cv::Size &frameSize);

// False when the disk holding `folder` has less than reserveBytes() free. A folder
// whose disk cannot be asked (it does not exist yet) counts as having room.
bool hasRoom(const QString &folder, const cv::Size &frameSize);

} // namespace velmora::outputspace
