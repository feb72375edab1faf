#include "pipelinewatchdog.h"

#ifdef VELMORA_HAVE_GSTREAMER

#include <gst/gst.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Watch
{
    Clock::time_point deadline;
    GstElement *pipeline = nullptr; // one reference, guarded by the monitor's mutex
    bool expired = false;
};

// Stopping takes the pipeline's state lock, which a stuck element may hold: a
// thread of its own keeps the monitor free for the other watches.
void stopInBackground(GstElement *pipeline)
{
    gst_object_ref(pipeline);
    std::thread([pipeline] {
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(pipeline);
    }).detach();
}

// One thread for every watch. It sleeps until the earliest deadline it knows of, so a
// watch per frame costs a lock and, now and then, a wake-up.
class Monitor
{
public:
    static Monitor &instance()
    {
        static Monitor monitor;
        return monitor;
    }

    std::mutex mutex;

    void add(Watch *watch)
    {
        std::lock_guard<std::mutex> lock(mutex);
        watches.push_back(watch);
        if (watch->deadline < plannedWake)
            wake.notify_one();
    }

    void remove(Watch *watch)
    {
        std::lock_guard<std::mutex> lock(mutex);
        watches.erase(std::remove(watches.begin(), watches.end(), watch), watches.end());
    }

private:
    Monitor()
        : thread([this] { run(); })
    {}
    ~Monitor()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            quit = true;
        }
        wake.notify_one();
        thread.join();
    }

    void run()
    {
        std::unique_lock<std::mutex> lock(mutex);
        while (!quit) {
            const Clock::time_point now = Clock::now();
            plannedWake = Clock::time_point::max();
            for (Watch *watch : watches) {
                if (watch->expired)
                    continue;
                if (watch->deadline <= now) {
                    watch->expired = true;
                    if (watch->pipeline)
                        stopInBackground(watch->pipeline);
                } else {
                    plannedWake = std::min(plannedWake, watch->deadline);
                }
            }
            if (plannedWake == Clock::time_point::max())
                wake.wait(lock);
            else
                wake.wait_until(lock, plannedWake);
        }
    }

    std::condition_variable wake;
    std::vector<Watch *> watches;
    Clock::time_point plannedWake = Clock::time_point::max();
    bool quit = false;
    std::thread thread; // last, so it starts after the members it reads
};

// The watch of the call building a pipeline on this thread.
thread_local Watch *tBuilding = nullptr;

// Bins announce every element added to them; the top-level pipeline created on a
// thread that is building under a watch is that watch's pipeline.
gboolean onElementAdded(GSignalInvocationHint *, guint count, const GValue *values, gpointer)
{
    Watch *watch = tBuilding;
    if (!watch || count < 1)
        return TRUE;
    GObject *bin = static_cast<GObject *>(g_value_get_object(&values[0]));
    if (!bin || !GST_IS_PIPELINE(bin) || GST_OBJECT_PARENT(bin) != nullptr)
        return TRUE;
    Monitor &monitor = Monitor::instance();
    std::lock_guard<std::mutex> lock(monitor.mutex);
    if (!watch->pipeline) {
        watch->pipeline = GST_ELEMENT(gst_object_ref(bin));
        if (watch->expired)
            stopInBackground(watch->pipeline);
    }
    return TRUE;
}

bool installHook()
{
    static const bool installed = [] {
        if (!gst_init_check(nullptr, nullptr, nullptr))
            return false;
        g_type_class_ref(GST_TYPE_BIN); // its signals exist once the class does
        const guint signal = g_signal_lookup("element-added", GST_TYPE_BIN);
        if (signal == 0)
            return false;
        g_signal_add_emission_hook(signal, 0, onElementAdded, nullptr, nullptr);
        Monitor::instance();
        return true;
    }();
    return installed;
}

// Registers a watch for the length of one call, also when the call throws.
class ScopedWatch
{
public:
    ScopedWatch(Watch &watch)
        : watch(watch)
    {
        Monitor::instance().add(&watch);
    }
    ~ScopedWatch() { Monitor::instance().remove(&watch); }
    bool expired()
    {
        std::lock_guard<std::mutex> lock(Monitor::instance().mutex);
        return watch.expired;
    }

private:
    Watch &watch;
};

Clock::time_point deadlineAfter(int limitMs)
{
    return Clock::now() + std::chrono::milliseconds(std::max(0, limitMs));
}

} // namespace

PipelineWatchdog::Pipeline::Pipeline(const Pipeline &other)
    : element(other.element)
{
    if (element)
        gst_object_ref(element);
}

PipelineWatchdog::Pipeline &PipelineWatchdog::Pipeline::operator=(const Pipeline &other)
{
    if (this != &other) {
        if (other.element)
            gst_object_ref(other.element);
        reset();
        element = other.element;
    }
    return *this;
}

PipelineWatchdog::Pipeline::~Pipeline()
{
    reset();
}

void PipelineWatchdog::Pipeline::reset()
{
    GstElement *pipeline = static_cast<GstElement *>(element);
    element = nullptr;
    if (!pipeline)
        return;
    // OpenCV 4.6 drops a pipeline it cannot query without stopping it; as the last
    // holder we stop it, so its sockets and threads go too.
    if (GST_OBJECT_REFCOUNT_VALUE(pipeline) == 1 && GST_STATE(pipeline) != GST_STATE_NULL)
        stopInBackground(pipeline);
    gst_object_unref(pipeline);
}

bool PipelineWatchdog::hasDuration(const Pipeline &pipeline)
{
    if (pipeline.isNull())
        return false;
    gint64 duration = -1;
    return gst_element_query_duration(static_cast<GstElement *>(pipeline.element), GST_FORMAT_TIME, &duration)
           && duration > 0;
}

bool PipelineWatchdog::isSupported()
{
    return installHook();
}

bool PipelineWatchdog::runBuilding(const std::function<void()> &call, int limitMs, Pipeline *built)
{
    if (built)
        built->reset();
    if (!installHook()) {
        call();
        return true;
    }
    Watch watch;
    watch.deadline = deadlineAfter(limitMs);
    bool expired = false;
    {
        ScopedWatch scoped(watch);
        struct BuildingScope
        {
            explicit BuildingScope(Watch *watch) { tBuilding = watch; }
            ~BuildingScope() { tBuilding = nullptr; }
        } building(&watch);
        call();
        expired = scoped.expired();
    }
    // The monitor no longer sees the watch: its pipeline reference is ours now.
    if (built && !expired && watch.pipeline) {
        built->element = watch.pipeline;
        watch.pipeline = nullptr;
    }
    if (watch.pipeline)
        gst_object_unref(watch.pipeline);
    return !expired;
}

bool PipelineWatchdog::runOn(const Pipeline &pipeline, const std::function<void()> &call, int limitMs)
{
    if (pipeline.isNull() || !installHook()) {
        call();
        return true;
    }
    Watch watch;
    watch.deadline = deadlineAfter(limitMs);
    watch.pipeline = GST_ELEMENT(gst_object_ref(pipeline.element));
    bool expired = false;
    {
        ScopedWatch scoped(watch);
        call();
        expired = scoped.expired();
    }
    gst_object_unref(watch.pipeline);
    return !expired;
}

#else // without GStreamer the calls run as they are

bool PipelineWatchdog::hasDuration(const Pipeline &)
{
    return false;
}

PipelineWatchdog::Pipeline::Pipeline(const Pipeline &) {}
PipelineWatchdog::Pipeline &PipelineWatchdog::Pipeline::operator=(const Pipeline &)
{
    return *this;
}
PipelineWatchdog::Pipeline::~Pipeline() = default;
void PipelineWatchdog::Pipeline::reset() {}

bool PipelineWatchdog::isSupported()
{
    return false;
}

bool PipelineWatchdog::runBuilding(const std::function<void()> &call, int, Pipeline *)
{
    call();
    return true;
}

bool PipelineWatchdog::runOn(const Pipeline &, const std::function<void()> &call, int)
{
    call();
    return true;
}

#endif
