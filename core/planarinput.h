#pragma once

#include <opencv2/core.hpp>

namespace velmora {

// Writes an 8-bit image into the top-left corner of the planes of a 1 × C × H × W
// float blob (C = the image's channels, H and W at least its size), each value
// multiplied by scale in float, the first and third channel exchanged when
// swapRedBlue is set: what cv::dnn::blobFromImage makes of the same pixels, in one
// pass spread over OpenCV's threads. The rest of the blob is left as it is.
void fillPlanarInput(const cv::Mat &image, cv::Mat &blob, double scale, bool swapRedBlue);

} // namespace velmora
