#pragma once

#include <opencv2/core.hpp>

namespace velmora {

// Scales an 8-bit red-green-blue image bilinearly to the size of bgrx, an 8-bit
// four-channel image, and writes blue, green, red and 255 there: the memory layout of
// QImage::Format_RGB32. Pixel centres are mapped as cv::resize maps them (INTER_LINEAR,
// edges repeated) with weights of 7 bits, which keeps every value within two steps of
// cv::resize. Shrinking to half or less first averages 2 × 2 blocks until the target is
// within half, so no pixel is skipped. Rows are spread over OpenCV's threads unless
// analysis threads run beside the caller (forEachBand).
void scaleRgbToBgrx(const cv::Mat &rgb, cv::Mat &bgrx);

} // namespace velmora
