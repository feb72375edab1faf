/*
 * Runs one job at a time on a worker thread that the first start() creates and later ones reuse.
 * start() stores the job and sets pending, run() executes it unlocked and clears pending, and
 * wait() then rethrows what the job threw, while settle() drops it. The mutex guards the job, the
 * error, the last duration and both flags.
 */
#include "video/sidetask.h"

#include <atomic>
#include <chrono>

namespace velmora {

namespace {
std::atomic<long long> totalJobNs{0};
}

SideTask::~SideTask()
{
    {
        std::unique_lock<std::mutex> lock(mutex);
        jobDone.wait(lock, [this] { return !pending; });
        stopping = true;
    }
    jobReady.notify_one();
    if (thread.joinable())
        thread.join();
}

void SideTask::start(std::function<void()> next)
{
    {
        std::unique_lock<std::mutex> lock(mutex);
        // A second start() blocks until the previous job ends, and an error nobody collected is
        // then discarded.
        jobDone.wait(lock, [this] { return !pending; });
        job = std::move(next);
        error = nullptr;
        pending = true;
        if (!thread.joinable())
            thread = std::thread([this] { run(); });
    }
    jobReady.notify_one();
}

void SideTask::wait()
{
    std::exception_ptr thrown;
    {
        std::unique_lock<std::mutex> lock(mutex);
        jobDone.wait(lock, [this] { return !pending; });
        // Taken out under the lock, so a second wait() doesn't throw it again.
        std::swap(thrown, error);
    }
    if (thrown)
        std::rethrow_exception(thrown);
}

void SideTask::settle() noexcept
{
    std::unique_lock<std::mutex> lock(mutex);
    jobDone.wait(lock, [this] { return !pending; });
    error = nullptr;
}

bool SideTask::busy() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return pending;
}

double SideTask::lastJobMs() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return lastMs;
}

double SideTask::totalJobMs()
{
    return double(totalJobNs.load()) / 1e6;
}

void SideTask::run()
{
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        jobReady.wait(lock, [this] { return pending || stopping; });
        if (!pending)
            return;
        std::function<void()> current = std::move(job);
        lock.unlock();
        std::exception_ptr thrown;
        const auto begin = std::chrono::steady_clock::now();
        try {
            current();
        } catch (...) {
            thrown = std::current_exception();
        }
        const auto ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - begin).count();
        totalJobNs += ns;
        // Destroys what the job captured before pending is cleared, so a waiter finds those
        // objects already released.
        current = nullptr;
        lock.lock();
        error = thrown;
        lastMs = double(ns) / 1e6;
        pending = false;
        // Notified under the lock: the waiter may destroy the task as soon as it sees
        // the job done.
        jobDone.notify_all();
    }
}

} // namespace velmora
