#pragma once

#include <QtGlobal>

// Places the frames of a live source on the fixed-rate timeline of a recording by
// their capture times, so that the file plays in real time whatever rate the frames
// arrive at: a frame that falls into a slot already filled is dropped, a gap the
// source left is filled with the frame before it.
class FramePacer
{
public:
    explicit FramePacer(double fps = 30.0, int maxRepeatSeconds = 1);

    // A new file at `fps`: the next frame is slot 0.
    void reset(double fps);

    struct Placement
    {
        int repeats = 0;    // times the previously written frame goes in again first
        bool write = false; // whether this frame goes in (false: its slot is taken)
    };

    // For a frame captured at `captureMs` (a steady clock, in ms). Repeats are capped
    // at maxRepeatSeconds of slots; beyond that the timeline moves on, so a camera
    // that was away for a minute costs one second of still picture, not a minute.
    Placement place(qint64 captureMs);

    double fps() const { return m_fps; }
    // Frames written so far, repeats included.
    long long slotsFilled() const { return m_slotsFilled; }

    // The frame rate for a recording: the rate the source reports when it is in
    // (0, 240], otherwise the measured delivery rate when that is, otherwise 30.
    static double rateFor(double reportedFps, double measuredFps);

    static constexpr double kFallbackFps = 30.0;
    static constexpr double kMaxFps = 240.0;

private:
    double m_fps = kFallbackFps;
    int m_maxRepeatSeconds = 1;
    bool m_started = false;
    double m_originMs = 0.0; // capture time of slot 0
    long long m_lastSlot = -1;
    long long m_slotsFilled = 0;
};
