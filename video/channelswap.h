#pragma once

#include <opencv2/core.hpp>

namespace velmora {

// Swaps the first and third channel of an 8-bit three-channel image in place (BGR to
// RGB and back) without the copy cv::cvtColor makes when source and destination are
// the same matrix. Other images are left alone.
void swapRedBlueInPlace(cv::Mat &image);

// The same swap into a new matrix (or in place when `to` is `from`): what
// cv::cvtColor(from, to, COLOR_BGR2RGB) gives, on the calling thread only.
void swapRedBlueInto(const cv::Mat &from, cv::Mat &to);

} // namespace velmora
