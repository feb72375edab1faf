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
    // at maxRepeatSeconds of slots; beyond that the timeline moves on. A live recording
    // does not get there: fillUntil() has filled an outage as it went.
    Placement place(qint64 captureMs);

    // Slots left empty while no frame comes: none until the last slot is kNoSignalAfterMs
    // old (three frame periods for a camera slower than that; a late frame is no
    // outage), then every slot up to half that time before `nowMs`, and so on at every
    // call until place() takes a frame again. The caller fills them with a picture that
    // says so, and the file keeps the wall clock through an outage of any length.
    int fillUntil(qint64 nowMs);
    // Between the first filled slot and the next frame: the repeats place() asks for
    // then still belong to the outage.
    bool inOutage() const { return m_outage; }

    // Time that is not to be in the file (a pause): the slot after the last one written
    // is at `nowMs`.
    void skipTo(qint64 nowMs);

    static constexpr qint64 kNoSignalAfterMs = 1000;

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
    bool m_outage = false;
};
