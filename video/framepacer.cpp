/*
 * Maps capture times to the numbered slots of a constant-rate video. place() decides for each
 * frame whether it is written and how many repeats fill the slots skipped before it; reset()
 * starts a new timeline, whose origin is the next frame placed.
 */
#include "video/framepacer.h"

#include <cmath>

namespace {
bool usableRate(double fps)
{
    return fps > 0.0 && fps <= FramePacer::kMaxFps;
}
} // namespace

FramePacer::FramePacer(double fps, int maxRepeatSeconds)
    : m_maxRepeatSeconds(qMax(0, maxRepeatSeconds))
{
    reset(fps);
}

void FramePacer::reset(double fps)
{
    m_fps = usableRate(fps) ? fps : kFallbackFps;
    m_started = false;
    m_originMs = 0.0;
    m_lastSlot = -1;
    m_slotsFilled = 0;
}

FramePacer::Placement FramePacer::place(qint64 captureMs)
{
    Placement placement;
    if (!m_started) {
        m_started = true;
        m_originMs = double(captureMs);
        m_lastSlot = 0;
        m_slotsFilled = 1;
        placement.write = true;
        return placement;
    }
    // At 25 fps, a frame 120 ms after the origin lands in slot 3; if slot 0 was the last one
    // filled, the gap is 2.
    long long slot = std::llround((double(captureMs) - m_originMs) * m_fps / 1000.0);
    // A frame whose slot is already filled, or whose clock went backwards, leaves the timeline
    // untouched.
    if (slot <= m_lastSlot)
        return placement;
    long long gap = slot - m_lastSlot - 1;
    const long long maxRepeats = std::llround(m_maxRepeatSeconds * m_fps);
    if (gap > maxRepeats) {
        // Resume right after the capped still picture; later frames follow this one.
        gap = maxRepeats;
        slot = m_lastSlot + gap + 1;
        // With a cap of 50 repeats at 25 fps after slot 0, the frame gets slot 51 and the origin
        // moves to 2040 ms before its capture.
        m_originMs = double(captureMs) - double(slot) * 1000.0 / m_fps;
    }
    m_lastSlot = slot;
    m_slotsFilled += gap + 1;
    placement.repeats = int(gap);
    placement.write = true;
    return placement;
}

double FramePacer::rateFor(double reportedFps, double measuredFps)
{
    if (usableRate(reportedFps))
        return reportedFps;
    if (usableRate(measuredFps))
        return measuredFps;
    return kFallbackFps;
}
