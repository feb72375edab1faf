/*
 * Keeps one state per class name, shared by all objects of that class: recent box centres, and the
 * time and box of the last trigger. A call passes once the interval is over and the box either
 * lies elsewhere or the centres have travelled far enough. Refused calls still add their centre,
 * but only an allowed one renews the time and box.
 */
#include "detection/triggergate.h"

#include <cfenv>
#include <chrono>
#include <cmath>

#include "detection/boxoverlap.h"

namespace {

// Ties go to the even neighbour whatever rounding mode the caller left behind.
int roundHalfEven(double value)
{
    const int previous = std::fegetround();
    std::fesetround(FE_TONEAREST);
    const double rounded = std::nearbyint(value);
    std::fesetround(previous);
    return static_cast<int>(rounded);
}

} // namespace

TriggerGate::TriggerGate(int minIntervalMs, float iouThreshold, int minMotionPx, unsigned historyLength, Clock clock)
    : minIntervalMs(minIntervalMs)
    , iouThreshold(iouThreshold)
    , minMotionPx(minMotionPx)
    , historyLength(historyLength)
    , clock(clock ? std::move(clock) : Clock(&TriggerGate::steadyNowNs))
{}

std::unique_ptr<TriggerGate> TriggerGate::makeDefault(Clock clock)
{
    return std::make_unique<TriggerGate>(kMinIntervalMs, kIouThreshold, kMinMotionPx, kHistoryLength, std::move(clock));
}

qint64 TriggerGate::steadyNowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

const ClassTriggerState *TriggerGate::state(const std::string &className) const
{
    const auto it = states.find(className);
    return it == states.end() ? nullptr : &it->second;
}

bool TriggerGate::allow(const std::string &className, const cv::Rect &box)
{
    const qint64 now = clock();
    ClassTriggerState &state = states[className];
    const float overlap = velmora::boxOverlap(state.lastBox, box);

    // Halves go to the even side: x 10 with width 5 gives 12.5, kept as 12, while x 11 gives 13.5,
    // kept as 14.
    state.centres.emplace_back(roundHalfEven((2.0 * box.x + box.width) * 0.5),
                               roundHalfEven((2.0 * box.y + box.height) * 0.5));
    while (state.centres.size() > historyLength)
        state.centres.pop_front();

    if (state.hasTriggered) {
        // The division drops fractions, so 2000.9 ms counts as 2000 and is still refused at an
        // interval of 2000.
        const qint64 elapsedMs = (now - state.lastTriggerNs) / 1000000;
        if (elapsedMs <= minIntervalMs)
            return false;
    }

    if (!(overlap < iouThreshold)) {
        // Sums the steps, not the net shift: centres at x 100, 104, 100, 104 on one row give 12,
        // enough for a minimum of 10.
        float path = 0.0f;
        for (std::size_t i = 1; i < state.centres.size(); ++i) {
            const double dx = double(state.centres[i].x) - state.centres[i - 1].x;
            const double dy = double(state.centres[i].y) - state.centres[i - 1].y;
            path += std::sqrt(dx * dx + dy * dy);
        }
        if (!(path >= static_cast<float>(minMotionPx)))
            return false;
    }

    state.lastTriggerNs = now;
    state.lastBox = box;
    state.hasTriggered = true;
    return true;
}
