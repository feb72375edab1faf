#pragma once

#include <QtGlobal>

#include <opencv2/core.hpp>

namespace velmora::test {

// The wall clock (ms since the Unix epoch) that the RTSP test server's --stamp
// option wrote into the top of `frame`, or -1 when the frame carries no valid stamp
// (sync pattern, contrast and CRC are checked, so an ordinary picture gives -1).
// Reads 8-bit grey, BGR/RGB (`rgbOrder`) and BGRA/RGBA frames at any size the frame
// was scaled to.
qint64 readClockStamp(const cv::Mat &frame, bool rgbOrder = false);

// Writes the same stamp as the server into an 8-bit grey, 3- or 4-channel frame, for
// tests that feed stamped frames without a server. `epochMs` must fit in 48 bits.
void drawClockStamp(cv::Mat &frame, qint64 epochMs);

} // namespace velmora::test
