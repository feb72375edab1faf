#pragma once

#include <QStringList>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "detection/yolotypes.h"

// Object detector (stub until detection lands).
class YoloDetector
{
public:
    std::vector<YoloDetection> detect(const cv::Mat &frame, const QStringList &selectedClasses) { return {}; }
    void drawDetections(cv::Mat &frame, const std::vector<YoloDetection> &detections) {}
    std::string className(int classId) const { return {}; }
};
