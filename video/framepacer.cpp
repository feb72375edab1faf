#include "video/framepacer.h"

#include <cmath>

FramePacer::FramePacer(double fps, int maxRepeatSeconds)
    : m_fps(fps > 0 ? fps : 30.0)
    , m_maxRepeatSeconds(maxRepeatSeconds)
{
}

void FramePacer::reset(double fps)
{
    m_fps = fps > 0 ? fps : 30.0;
    m_lastSlot = -1;
}

FramePacer::Placement FramePacer::place(qint64 captureMs)
{
    Placement placement;
    if (m_lastSlot < 0) {
        m_t0 = captureMs;
        m_lastSlot = 0;
        placement.write = true;
        return placement;
    }
    long long slot = std::llround(double(captureMs - m_t0) * m_fps / 1000.0);
    if (slot <= m_lastSlot)
        return placement;
    long long repeats = slot - m_lastSlot - 1;
    const long long cap = std::llround(m_maxRepeatSeconds * m_fps);
    if (repeats > cap) {
        m_t0 += qint64(double(repeats - cap) * 1000.0 / m_fps);
        repeats = cap;
        slot = m_lastSlot + 1 + cap;
    }
    placement.repeats = int(repeats);
    placement.write = true;
    m_lastSlot = slot;
    return placement;
}

double FramePacer::rateFor(double reportedFps, double measuredFps)
{
    if (reportedFps > 0.0 && reportedFps <= 240.0)
        return reportedFps;
    if (measuredFps > 0.0 && measuredFps <= 240.0)
        return measuredFps;
    return 30.0;
}
