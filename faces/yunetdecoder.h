#pragma once

#include <opencv2/core.hpp>

#include <vector>

// Decoding of the 2023 YuNet face detector's raw outputs into face rows.
namespace velmora::yunet {

// Output names in the order decodeOutputs expects them.
const std::vector<cv::String> &outputNames();

// The strides of the three heads.
constexpr int kStrides[3] = {8, 16, 32};

// `size` rounded up to multiples of 32 (the network's input must be).
cv::Size paddedSize(const cv::Size &size);

// `outputs`: cls_8, cls_16, cls_32, obj_8, obj_16, obj_32, bbox_8, bbox_16, bbox_32,
// kps_8, kps_16, kps_32, each holding one value group per anchor (1, 1, 4 and 10 floats)
// on the padded input's grid (row-major, padded width / stride columns).
// Returns one 15-column CV_32F row per kept face: x, y, w, h, the five landmarks
// (right eye, left eye, nose tip, right and left mouth corner) as x, y pairs, score.
// Candidates below `scoreThreshold` are dropped, the rest go through NMS with
// `nmsThreshold` and keep at most `topK`.
cv::Mat decodeOutputs(const std::vector<cv::Mat> &outputs, const cv::Size &padded, float scoreThreshold,
                      float nmsThreshold, int topK);

} // namespace velmora::yunet
