#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

namespace velmora {

// One job at a time on a thread of its own, for work a tick can do beside its own:
// start() hands the job over and returns at once, wait() returns once it has run. The
// thread is started with the first job and lives until the task is destroyed, so a tick
// pays for waking it, not for creating it.
class SideTask
{
public:
    SideTask() = default;
    ~SideTask();
    SideTask(const SideTask &) = delete;
    SideTask &operator=(const SideTask &) = delete;

    // Waits for a job still running, then runs `job` on the side thread.
    void start(std::function<void()> job);
    // Returns once the last job has run (at once when none is running) and rethrows
    // what it threw.
    void wait();
    // Waits like wait(), but drops an exception instead of rethrowing it.
    void settle() noexcept;
    bool busy() const;

    // The running time of the last job to finish, in ms.
    double lastJobMs() const;
    // The running time of every job so far, over every side task, in ms.
    static double totalJobMs();

private:
    void run();

    mutable std::mutex mutex;
    std::condition_variable jobReady;
    std::condition_variable jobDone;
    std::function<void()> job;
    std::exception_ptr error;
    std::thread thread;
    bool pending = false;
    bool stopping = false;
    double lastMs = 0.0;
};

} // namespace velmora
