#pragma once

#include <QtGlobal>

#include <opencv2/core.hpp>

#include <functional>
#include <memory>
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

    // The window's gate: one trigger per class every two seconds, unless it moved.
    static constexpr int kMinIntervalMs = 2000;
    static constexpr float kIouThreshold = 0.5f;
    static constexpr int kMinMotionPx = 10;
    static constexpr unsigned kHistoryLength = 5;

    TriggerGate(int minIntervalMs, float iouThreshold, int minMotionPx, unsigned historyLength, Clock clock = Clock());
    static std::unique_ptr<TriggerGate> makeDefault(Clock clock = Clock());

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
