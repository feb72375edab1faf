#pragma once

#include <opencv2/core.hpp>

namespace velmora {

// Swaps the first and third channel of an 8-bit three-channel image in place (BGR to
// RGB and back) without the copy cv::cvtColor makes when source and destination are
// the same matrix. Other images are left alone.
void swapRedBlueInPlace(cv::Mat &image);

} // namespace velmora
