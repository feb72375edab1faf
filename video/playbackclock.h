#pragma once

#include <cstdint>

// Paces a file at its own frame rate: frame n is due n periods after the first one.
// A player that fell far behind (a stall, a pause) starts a new timeline rather than
// rushing through the frames it missed.
class PlaybackClock
{
public:
    static constexpr std::int64_t kMaxLagMs = 500;

    // True when the next frame's time has come; that frame is then counted as shown.
    bool due(std::int64_t nowMs, double fps)
    {
        const double period = (fps > 0.0 && fps <= 240.0) ? 1000.0 / fps : 1000.0 / 25.0;
        if (originMs < 0 || period != periodMs) {
            periodMs = period;
            originMs = nowMs;
            frames = 0;
        }
        const double dueMs = double(originMs) + double(frames) * periodMs;
        if (double(nowMs) < dueMs)
            return false;
        if (double(nowMs) - dueMs > double(kMaxLagMs)) {
            originMs = nowMs;
            frames = 0;
        }
        ++frames;
        return true;
    }

    void reset() { originMs = -1; }

private:
    std::int64_t originMs = -1;
    std::int64_t frames = 0;
    double periodMs = 0.0;
};
