#pragma once

#include <QtGlobal>

// Places the frames of a live source on a fixed-rate timeline by their capture times.
class FramePacer
{
public:
    explicit FramePacer(double fps = 30.0, int maxRepeatSeconds = 1);
    void reset(double fps);
    struct Placement
    {
        int repeats = 0;
        bool write = false;
    };
    Placement place(qint64 captureMs);
    double fps() const { return m_fps; }
    long long slotsFilled() const { return m_lastSlot + 1; }
    static double rateFor(double reportedFps, double measuredFps);

private:
    double m_fps = 30.0;
    int m_maxRepeatSeconds = 1;
    qint64 m_t0 = 0;
    long long m_lastSlot = -1;
};
