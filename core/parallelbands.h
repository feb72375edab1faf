#pragma once

#include <opencv2/core.hpp>

#include <algorithm>
#include <functional>

namespace velmora {

// Stripes for the per-frame loops over a few megabytes (colour, network inputs, display):
// they are bound by memory, so more than four threads gain little, and on a busy
// machine every extra thread is one more the tick may wait for while it is descheduled.
inline double frameLoopStripes(double wanted)
{
    return std::clamp(wanted, 1.0, 4.0);
}

// OpenCV runs a parallel_for_ on its caller's thread alone whenever another thread is
// inside one: the flag that keeps nested loops serial is one for the whole process. So
// while analysis passes run on threads of their own, a network layer that starts during
// one of the picture's loops (display, colour, encoders) runs on one core for its whole
// length. The picture's loops therefore stay on their own thread while such threads exist.
class AnalysisThreads
{
public:
    // Counts one analysis thread for as long as it lives: made by the thread's owner
    // before the thread starts, so the picture keeps off from the first frame on.
    class Presence
    {
    public:
        Presence();
        ~Presence();
        Presence(const Presence &) = delete;
        Presence &operator=(const Presence &) = delete;
    };

    // Marks the calling thread as an analysis thread for the object's scope: its own
    // loops keep OpenCV's threads.
    class OnThisThread
    {
    public:
        OnThisThread();
        ~OnThisThread();
        OnThisThread(const OnThisThread &) = delete;
        OnThisThread &operator=(const OnThisThread &) = delete;
    };

    // True on a thread that is not an analysis thread while one exists.
    static bool besideThisThread();
    static bool onThisThread();
};

// `body` over `rows` in up to frameLoopStripes(stripes) bands on OpenCV's threads, or in
// one piece on the calling thread while analysis threads run beside it.
void forEachBand(const cv::Range &rows, const std::function<void(const cv::Range &)> &body, double stripes);

} // namespace velmora
