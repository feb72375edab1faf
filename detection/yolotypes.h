#pragma once

#include <opencv2/core.hpp>

// One kept detection of the object detector.
struct YoloDetection
{
    cv::Rect box;
    int classId = -1;
    float confidence = 0.0f;
};

// An object seen in recent frames.
struct TrackedObject
{
    cv::Rect box;
    int classId = -1;
    int id = -1;
    int ttl = 0;
};
