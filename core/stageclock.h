#pragma once

#include <array>
#include <chrono>
#include <cstdint>

namespace velmora {

// The parts of a tick that the benchmarks time separately.
enum class Stage : int {
    Acquire,
    TakeFrame, // a live source's newest frame taken from its reader
    Rotate,
    ChangeQueue,
    FaceDetect,
    Recognise,
    GalleryMatch,
    Identify,
    Expression,
    ObjectDetect,
    DecodeNms,
    TrackGate,
    Drawing,
    TimeStamp,
    Visits,
    ManualWrite,
    ClipWrite,
    Reactions,
    ColourConvert,
    Display,
    Forward, // the networks' own passes (setInput and forward), inside the stages above
    Count
};

// Process-wide stage timing for benchmarks. Nothing is measured unless a clock has been
// activated, so the timers left in the tick cost one pointer test each. Times are
// exclusive: a stage entered inside another pauses the outer one, so the stages of a
// tick add up to the timed part of it. A clock times the thread that activated it.
class StageClock
{
public:
    static constexpr int kStageCount = static_cast<int>(Stage::Count);

    struct Sample
    {
        std::array<std::int64_t, kStageCount> ns{};
        std::array<int, kStageCount> calls{};
    };

    StageClock() = default;
    ~StageClock() { deactivate(); }
    StageClock(const StageClock &) = delete;
    StageClock &operator=(const StageClock &) = delete;

    void activate() { activeClock = this; }
    void deactivate()
    {
        if (activeClock == this)
            activeClock = nullptr;
    }
    static StageClock *active() { return activeClock; }

    // The figures gathered since the last call, which starts a new sample.
    Sample take();
    static const char *name(Stage stage);

    void enter(Stage stage)
    {
        const std::int64_t now = nowNs();
        if (depth > 0 && depth <= kMaxDepth)
            current.ns[static_cast<int>(stack[depth - 1])] += now - markNs;
        if (depth < kMaxDepth)
            stack[depth] = stage;
        ++depth;
        ++current.calls[static_cast<int>(stage)];
        markNs = now;
    }

    void leave()
    {
        if (depth <= 0)
            return;
        const std::int64_t now = nowNs();
        if (depth <= kMaxDepth)
            current.ns[static_cast<int>(stack[depth - 1])] += now - markNs;
        --depth;
        markNs = now;
    }

    static std::int64_t nowNs()
    {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

private:
    static constexpr int kMaxDepth = 16;
    // Per thread: analysis passes on worker threads are not part of the tick they overlap.
    static inline thread_local StageClock *activeClock = nullptr;

    Sample current;
    std::array<Stage, kMaxDepth> stack{};
    int depth = 0;
    std::int64_t markNs = 0;
};

// Times its scope as `stage` on the active clock; does nothing without one.
class StageTimer
{
public:
    explicit StageTimer(Stage stage)
        : clock(StageClock::active())
    {
        if (clock)
            clock->enter(stage);
    }
    ~StageTimer() { stop(); }
    // Ends the stage before the end of the scope.
    void stop()
    {
        if (clock)
            clock->leave();
        clock = nullptr;
    }
    StageTimer(const StageTimer &) = delete;
    StageTimer &operator=(const StageTimer &) = delete;

private:
    StageClock *clock;
};

} // namespace velmora
