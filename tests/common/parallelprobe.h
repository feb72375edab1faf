#pragma once

// Sees which threads enter OpenCV's parallel loop: installed as OpenCV's loop back end,
// it counts the loops entered beside analysis threads (the picture's side) and on them,
// and runs each loop on its caller's thread.
#include <opencv2/core/parallel/parallel_backend.hpp>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "core/parallelbands.h"

namespace velmora::test {

class CountingLoops : public cv::parallel::ParallelForAPI
{
public:
    std::atomic<long> besideAnalysis{0}; // entered while analysis threads ran beside the caller
    std::atomic<long> onAnalysisThreads{0};
    std::atomic<long> withoutAnalysis{0};

    void reset()
    {
        besideAnalysis = 0;
        onAnalysisThreads = 0;
        withoutAnalysis = 0;
    }

    void parallel_for(int tasks, FN_parallel_for_body_cb_t body, void *data) override
    {
        if (AnalysisThreads::besideThisThread())
            ++besideAnalysis;
        else if (AnalysisThreads::onThisThread())
            ++onAnalysisThreads;
        else
            ++withoutAnalysis;
        body(0, tasks, data);
    }
    int getThreadNum() const override { return 0; }
    int getNumThreads() const override { return threads; }
    int setNumThreads(int count) override
    {
        const int previous = threads;
        threads = count;
        return previous;
    }
    const char *getName() const override { return "counting"; }

    // Installed once, before OpenCV runs its first loop.
    static CountingLoops &install()
    {
        static const std::shared_ptr<CountingLoops> loops = [] {
            auto made = std::make_shared<CountingLoops>();
            cv::parallel::setParallelForBackend(made);
            cv::setNumThreads(4);
            return made;
        }();
        return *loops;
    }

private:
    int threads = 4;
};

// A thread that counts as an analysis thread for as long as the object lives.
class AnalysisThreadBeside
{
public:
    AnalysisThreadBeside()
        : thread([this] {
            const AnalysisThreads::OnThisThread analysisThread;
            std::unique_lock<std::mutex> lock(mutex);
            present = true;
            changed.notify_all();
            changed.wait(lock, [this] { return leaving; });
        })
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return present; });
    }
    ~AnalysisThreadBeside()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            leaving = true;
        }
        changed.notify_all();
        thread.join();
    }

private:
    const AnalysisThreads::Presence presence;
    std::mutex mutex;
    std::condition_variable changed;
    bool present = false;
    bool leaving = false;
    std::thread thread;
};

} // namespace velmora::test
