#pragma once

#include <opencv2/core.hpp>

namespace velmora {

// Intersection over union of two boxes; 0 when they do not meet or either box is degenerate.
float boxOverlap(const cv::Rect &a, const cv::Rect &b);

} // namespace velmora
