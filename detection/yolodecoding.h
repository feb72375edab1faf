#pragma once

#include <QStringList>

#include <opencv2/core.hpp>

#include <string>
#include <vector>

#include "detection/yolotypes.h"

namespace velmora {

// Turns the network's output rows (centre x, centre y, width, height normalised to the
// input, objectness, one score per class) into the kept detections for a frame of
// `frameSize`: rows of unselected classes are dropped before suppression, and boxes
// suppress each other across classes. Highest score first.
std::vector<YoloDetection> decodeYoloOutputs(const std::vector<cv::Mat> &outputs,
                                             const std::vector<std::string> &classNames,
                                             const QStringList &selectedClasses, const cv::Size &frameSize);

} // namespace velmora
