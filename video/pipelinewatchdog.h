#pragma once

#include <functional>

// OpenCV before 4.7 waits without limit for a GStreamer pipeline to start and for
// its next sample, so a camera that dies at the wrong moment would freeze the window
// for good. The watchdog runs such a call with a limit: when the limit passes, it
// stops the pipeline from another thread, which ends OpenCV's wait with a failure.
class PipelineWatchdog
{
public:
    // A counted reference to the pipeline one capture runs; null when there is none.
    class Pipeline
    {
    public:
        Pipeline() = default;
        Pipeline(const Pipeline &other);
        Pipeline &operator=(const Pipeline &other);
        ~Pipeline();

        bool isNull() const { return element == nullptr; }
        void reset();

    private:
        friend class PipelineWatchdog;
        void *element = nullptr; // GstElement *, one reference held
    };

    // Whether the pipeline knows how long its stream lasts (a file, an RTSP stream of a
    // file); a live source answers no.
    static bool hasDuration(const Pipeline &pipeline);

    // False where the program was built without GStreamer: calls then run unguarded.
    static bool isSupported();

    // Runs `call` on this thread; the pipeline it builds goes to `built` (null when it
    // builds none). When `call` has not returned after `limitMs`, that pipeline is
    // stopped. Returns true when the call ended before the limit.
    static bool runBuilding(const std::function<void()> &call, int limitMs, Pipeline *built);

    // Runs `call`, stopping `pipeline` if it takes longer than `limitMs`. A null
    // pipeline runs the call unguarded. Returns true when the call ended in time.
    static bool runOn(const Pipeline &pipeline, const std::function<void()> &call, int limitMs);
};
