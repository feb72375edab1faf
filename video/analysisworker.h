#pragma once

#include <opencv2/core.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <iostream>
#include <mutex>
#include <thread>
#include <utility>

#include "core/parallelbands.h"
#include "video/passturns.h"

// Runs one analysis job on a thread of its own, always on the newest frame offered.
// Frames offered while a job runs replace each other in a single waiting slot, so a slow
// job never queues work and starts each pass on a frame at most one tick old. Results
// wait, one at a time, until the owner takes them (each tick), so everything that
// touches the window, the store or files stays on the owner's thread.
template <typename Result>
class AnalysisWorker
{
public:
    using Job = std::function<Result(const cv::Mat &frame)>;

    struct Finished
    {
        Result result{};
        cv::Mat frame;                // the frame the job ran on, the worker's own copy
        std::int64_t frameIndex = -1; // as given to offer()
        double busyMs = 0.0;          // the job's own time
        double waitedMs = 0.0;        // for its turn, before the job
    };

    // `finished` is called on the worker's thread each time a result is ready.
    explicit AnalysisWorker(Job job, std::function<void()> finished = {})
        : job(std::move(job))
        , notify(std::move(finished))
        , thread([this] { run(); })
    {}

    // Waits for a running job: it may use models the owner is about to release.
    ~AnalysisWorker()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
            forgetWaiting();
        }
        wake.notify_all();
        thread.join();
    }

    // Passes take turns with the other workers given the same `turns`. A worker that goes
    // `first` announces each frame offered, so a pass asking meanwhile waits for it. Set
    // before the first offer.
    void takeTurns(velmora::PassTurns *turns, bool first)
    {
        std::lock_guard<std::mutex> lock(mutex);
        this->turns = turns;
        goesFirst = first;
    }

    // Called on the worker's thread with each frame a pass starts on, before the pass: a
    // second analysis can follow this one frame for frame. Set before the first offer.
    void setOnPassStart(std::function<void(const cv::Mat &frame, std::int64_t frameIndex)> started)
    {
        std::lock_guard<std::mutex> lock(mutex);
        onPassStart = std::move(started);
    }

    AnalysisWorker(const AnalysisWorker &) = delete;
    AnalysisWorker &operator=(const AnalysisWorker &) = delete;

    // Copies `frame` into the waiting slot, replacing a frame not yet started on.
    void offer(const cv::Mat &frame, std::int64_t frameIndex)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (waitingShared)
                waiting = cv::Mat(); // not ours to write into
            frame.copyTo(waiting);
            waitingShared = false;
            fillSlot(frameIndex);
        }
        wake.notify_one();
    }

    // As offer(), but keeps `frame`'s pixels without a copy: for a frame nobody writes
    // to any more, such as the one a leading pass runs on. The copy would hold up the
    // leader, whose pass waits for this one.
    void offerShared(const cv::Mat &frame, std::int64_t frameIndex)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            waiting = frame;
            waitingShared = true;
            fillSlot(frameIndex);
        }
        wake.notify_one();
    }

    // The newest finished result, once.
    bool take(Finished &out)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!hasFinished)
            return false;
        out = std::move(finished);
        finished = Finished();
        hasFinished = false;
        return true;
    }

    // Waits for the running job, then forgets it, the waiting frame and any result.
    void drain()
    {
        std::unique_lock<std::mutex> lock(mutex);
        forgetWaiting();
        idle.wait(lock, [this] { return !running; });
        hasFinished = false;
        finished = Finished();
    }

    bool isBusy() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return running || hasWaiting;
    }

    std::int64_t jobsDone() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return done;
    }

private:
    // Under the lock.
    void fillSlot(std::int64_t frameIndex)
    {
        waitingIndex = frameIndex;
        if (!hasWaiting && turns && goesFirst)
            turns->announceFirst();
        hasWaiting = true;
    }

    // Under the lock.
    void forgetWaiting()
    {
        if (hasWaiting && turns && goesFirst)
            turns->withdrawFirst();
        hasWaiting = false;
        waiting = cv::Mat();
        waitingShared = false;
    }

    void run()
    {
        // This thread's own loops may use OpenCV's threads; the picture's keep off them.
        const velmora::AnalysisThreads::OnThisThread analysisThread;
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            wake.wait(lock, [this] { return stopping || hasWaiting; });
            if (stopping)
                return;
            // The waiting buffer becomes the job's; the next offer fills a new one, so the
            // result can keep its frame.
            cv::Mat frame = std::move(waiting);
            waiting = cv::Mat();
            waitingShared = false;
            const std::int64_t index = waitingIndex;
            hasWaiting = false;
            running = true;
            const auto started = onPassStart;
            velmora::PassTurns *const passTurns = turns;
            const bool announced = goesFirst;
            lock.unlock();
            // Before this pass asks for its turn: a follower announced here goes first.
            if (started)
                started(frame, index);

            bool ok = true;
            Result result{};
            double busyMs = 0.0;
            double waitedMs = 0.0;
            {
                const auto asked = std::chrono::steady_clock::now();
                const velmora::PassTurn turn(passTurns, announced);
                const auto start = std::chrono::steady_clock::now();
                waitedMs = std::chrono::duration<double, std::milli>(start - asked).count();
                try {
                    result = job(frame);
                } catch (const std::exception &e) {
                    std::cerr << "Analysis failed on a frame: " << e.what() << std::endl;
                    ok = false;
                } catch (...) {
                    std::cerr << "Analysis failed on a frame." << std::endl;
                    ok = false;
                }
                busyMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            }

            lock.lock();
            running = false;
            ++done;
            if (ok) {
                finished.result = std::move(result);
                finished.frame = std::move(frame);
                finished.frameIndex = index;
                finished.busyMs = busyMs;
                finished.waitedMs = waitedMs;
                hasFinished = true;
            }
            idle.notify_all();
            if (ok && notify) {
                lock.unlock();
                notify();
                lock.lock();
            }
        }
    }

    Job job;
    std::function<void()> notify;
    std::function<void(const cv::Mat &, std::int64_t)> onPassStart;
    velmora::PassTurns *turns = nullptr;
    bool goesFirst = false;
    mutable std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable idle;
    cv::Mat waiting;
    bool waitingShared = false; // its pixels belong to someone else too
    std::int64_t waitingIndex = -1;
    bool hasWaiting = false;
    bool running = false;
    bool stopping = false;
    Finished finished;
    bool hasFinished = false;
    std::int64_t done = 0;
    const velmora::AnalysisThreads::Presence presence; // counted before the thread starts
    std::thread thread;                                // last: starts once everything above exists
};
