#include "video/framepacer.h"

#include <algorithm>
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
    m_outage = false;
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
    long long slot = std::llround((double(captureMs) - m_originMs) * m_fps / 1000.0);
    // A frame captured before the slots an outage filled comes too late for the file.
    if (slot <= m_lastSlot)
        return placement;
    long long gap = slot - m_lastSlot - 1;
    const long long maxRepeats = std::llround(m_maxRepeatSeconds * m_fps);
    // The end of an outage is the outage's too, however long the ticks took.
    const bool capped = gap > maxRepeats && !m_outage;
    m_outage = false;
    if (capped) {
        // Resume right after the capped still picture; later frames follow this one.
        gap = maxRepeats;
        slot = m_lastSlot + gap + 1;
        m_originMs = double(captureMs) - double(slot) * 1000.0 / m_fps;
    }
    m_lastSlot = slot;
    m_slotsFilled += gap + 1;
    placement.repeats = int(gap);
    placement.write = true;
    return placement;
}

int FramePacer::fillUntil(qint64 nowMs)
{
    if (!m_started)
        return 0;
    const double periodMs = 1000.0 / m_fps;
    // A camera slower than a frame a second is not lost between its frames.
    const double afterMs = std::max(double(kNoSignalAfterMs), 3.0 * periodMs);
    const double lastSlotMs = m_originMs + double(m_lastSlot) * periodMs;
    if (!m_outage && double(nowMs) - lastSlotMs < afterMs)
        return 0;
    // Half of that behind the clock: a frame on its way when the camera comes back gets
    // its own slot, and the slots between are the next frame's repeats.
    const long long slot = std::llround((double(nowMs) - afterMs / 2.0 - m_originMs) / periodMs);
    if (slot <= m_lastSlot)
        return 0;
    m_outage = true;
    const long long filled = slot - m_lastSlot;
    m_lastSlot = slot;
    m_slotsFilled += filled;
    return int(filled);
}

void FramePacer::skipTo(qint64 nowMs)
{
    m_outage = false;
    if (!m_started)
        return;
    m_originMs = double(nowMs) - double(m_lastSlot + 1) * 1000.0 / m_fps;
}

double FramePacer::rateFor(double reportedFps, double measuredFps)
{
    if (usableRate(reportedFps))
        return reportedFps;
    if (usableRate(measuredFps))
        return measuredFps;
    return kFallbackFps;
}
