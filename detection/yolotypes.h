#pragma once

#include <QtGlobal>

#include <opencv2/core.hpp>

#include <deque>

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

// What the trigger gate remembers about one class.
struct ClassTriggerState
{
    cv::Rect lastBox;
    std::deque<cv::Point> centres; // oldest first
    qint64 lastTriggerNs = 0;
    // Set by the first allowed trigger, so the first request passes whatever the clock's epoch.
    bool hasTriggered = false;
};
