#pragma once

#include <QtGlobal>

#include <opencv2/core.hpp>

#include <functional>
#include <string>
#include <unordered_map>

#include "detection/yolotypes.h"

// Decides per class whether a newly seen object may trigger: not again within the
// interval, and not at the place of the last trigger unless the class has been moving.
class TriggerGate
{
public:
    // Nanoseconds on a monotonic clock.
    using Clock = std::function<qint64()>;

    TriggerGate(int minIntervalMs, float iouThreshold, int minMotionPx, unsigned historyLength,
                Clock clock = Clock());

    bool allow(const std::string &className, const cv::Rect &box);

    // The remembered state of a class, or null when it was never asked about.
    const ClassTriggerState *state(const std::string &className) const;

    static qint64 steadyNowNs();

private:
    int minIntervalMs;
    float iouThreshold;
    int minMotionPx;
    unsigned historyLength;
    std::unordered_map<std::string, ClassTriggerState> states;
    Clock clock;
};
