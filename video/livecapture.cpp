/*
 * Reads one video source on a detached thread and hands its frames to an owner that polls from
 * another thread. open() starts run() with a fresh Shared, the mutex-guarded state through which
 * both sides talk; the thread never touches the owner except through calls queued to the owner's
 * thread. Live frames overwrite one slot with a sequence number, while recorded ones go through a
 * short queue that makes the reader wait for the owner. release() only marks the state cancelled
 * and keeps it, so the next open() can wait for the old thread to let go of its device.
 */
#include "video/livecapture.h"

#include <QMetaObject>
#include <QPointer>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "video/threadedvideowriter.h"
#include <opencv2/videoio.hpp>

namespace {
// Guards the count of reader threads in the whole process. The threads are detached, so this count
// is the only way to wait for them.
std::mutex readersMutex;
std::condition_variable readersDone;
int readers = 0;

constexpr int kRateWindow = 30; // frames over which the delivery rate is measured
} // namespace

// Held by shared_ptr from the owner, the reader thread and each posted call, so it outlives
// whichever goes first. Its mutex is not recursive: a method that holds it must not call
// isCancelled() or post().
struct LiveCapture::Shared
{
    mutable std::mutex mutex;
    std::condition_variable finishedChanged;
    bool finished = false;  // the reader thread has let go of the capture
    bool cancelled = false; // released by the owner
    bool pending = true;
    bool opened = false;
    bool failed = false;
    LiveCapture *owner = nullptr; // cleared when the owner goes, under the mutex

    cv::Mat newest;
    qint64 newestMs = -1;
    // `sequence` counts live frames published and `taken` is its value at the last take. With
    // sequence 7 and taken 5, frame 7 is handed out and frame 6 was skipped; equal values mean
    // nothing new.
    long long sequence = 0;
    long long taken = 0;
    cv::Mat spare; // a buffer the tick gave back

    // A recorded source: every frame, in order, with its read time.
    bool recorded = false;
    bool ended = false; // the reader reached the end of the recording
    std::deque<std::pair<cv::Mat, qint64>> queue;
    std::condition_variable queueChanged;

    double fps = 0.0;
    int width = 0;
    int height = 0;
    int api = -1;
    // A ring: frame n writes slot n % kRateWindow, so the last 30 arrival times are kept.
    qint64 arrivals[kRateWindow] = {};
    long long framesRead = 0;

    bool isCancelled() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return cancelled;
    }

    // Runs `call` on the owner's thread, unless it has been released or destroyed by then.
    template <typename Call>
    void post(std::shared_ptr<Shared> self, Call call)
    {
        // The lock is held across the post because release() clears `owner` under it: the owner
        // cannot be destroyed between the check and invokeMethod. The queued call itself runs
        // later, outside this lock.
        std::lock_guard<std::mutex> lock(mutex);
        if (cancelled || !owner)
            return;
        QMetaObject::invokeMethod(
            owner,
            [self, call] {
                // Released between the post and now: the result belongs to nobody.
                if (self->isCancelled())
                    return;
                // Runs with the mutex free, so the callback may itself query, release or reopen
                // the capture.
                call();
            },
            Qt::QueuedConnection);
    }
};

LiveCapture::LiveCapture(QObject *parent)
    : QObject(parent)
{
    qRegisterMetaType<LiveCapture::Failure>("LiveCapture::Failure");
}

LiveCapture::~LiveCapture()
{
    // Does not wait for the thread. Once the owner pointer is cleared the reader has no way back
    // to this object.
    release();
}

qint64 LiveCapture::steadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void LiveCapture::open(Opener opener, Done done)
{
    // Must come first: it moves the current state into m_released, which the new thread then waits
    // on.
    release();
    // Whatever was released last may still hold the device.
    std::shared_ptr<Shared> previous = m_released;
    // A new state for each open, so a late result of an older reader can never show up as this
    // one's.
    auto shared = std::make_shared<Shared>();
    shared->owner = this;
    m_shared = shared;
    {
        std::lock_guard<std::mutex> lock(readersMutex);
        // Counted before the thread starts; otherwise waitForReaders() called right after open()
        // could see zero and return too early.
        ++readers;
    }
    std::thread(&LiveCapture::run, shared, previous, std::move(opener), std::move(done)).detach();
}

void LiveCapture::release()
{
    if (!m_shared)
        return;
    {
        std::lock_guard<std::mutex> lock(m_shared->mutex);
        m_shared->cancelled = true;
        m_shared->owner = nullptr;
        m_shared->newest.release();
        m_shared->spare.release();
        m_shared->queue.clear();
    }
    // A recorded reader may be asleep on a full queue; nobody will take frames from it again, so
    // without this it would never end.
    m_shared->queueChanged.notify_all();
    m_released = std::move(m_shared);
}

bool LiveCapture::waitForRelease(int timeoutMs)
{
    if (!m_released)
        return true;
    std::unique_lock<std::mutex> lock(m_released->mutex);
    const bool done = m_released->finishedChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                                           [this] { return m_released->finished; });
    // Unlocked before the reset below, which may destroy the state and the mutex in it. After a
    // timeout m_released stays, so the wait can be repeated.
    lock.unlock();
    if (done)
        m_released.reset();
    return done;
}

void LiveCapture::run(std::shared_ptr<Shared> shared, std::shared_ptr<Shared> previous, Opener opener, Done done)
{
    if (previous) {
        // A bounded wait: if the previous reader is still stuck when the time is up, the open goes
        // ahead anyway.
        std::unique_lock<std::mutex> lock(previous->mutex);
        previous->finishedChanged.wait_for(lock, std::chrono::milliseconds(kHandOverMs),
                                           [&] { return previous->finished; });
    }
    previous.reset();

    std::unique_ptr<FrameReader> reader;
    // A release during the hand-over wait skips the open, so the device is not touched for nobody.
    if (!shared->isCancelled()) {
        try {
            // An exception that leaves a thread's function ends the process, so one thrown here
            // counts as a failed open.
            reader = opener();
        } catch (const std::exception &) {
            reader.reset();
        }
    }
    const bool opened = reader && reader->isOpened();
    if (opened) {
        // Asked before the lock is taken, so the owner's getters do not wait on the capture
        // library.
        const double fps = reader->fps();
        const int width = reader->frameWidth();
        const int height = reader->frameHeight();
        const int api = reader->api();
        const bool recorded = reader->isRecorded();
        std::lock_guard<std::mutex> lock(shared->mutex);
        shared->opened = true;
        shared->recorded = recorded;
        shared->fps = fps;
        shared->width = width;
        shared->height = height;
        shared->api = api;
    }
    // Frames are handed out only once the owner has heard of the open.
    shared->post(shared, [shared, done = std::move(done), opened] {
        {
            std::lock_guard<std::mutex> lock(shared->mutex);
            // Cleared on the owner's thread just before `done`, after a failed open too, so
            // isOpened() already tells the truth inside the callback.
            shared->pending = false;
        }
        if (done)
            done(opened);
    });

    const bool isGStreamer = opened && reader->api() == cv::CAP_GSTREAMER;
    const bool recorded = opened && reader->isRecorded();
    qint64 failingSince = -1;
    cv::Mat frame;
    while (opened && !shared->isCancelled()) {
        if (recorded) {
            // Read ahead a little only: the owner paces the recording.
            std::unique_lock<std::mutex> lock(shared->mutex);
            shared->queueChanged.wait(
                lock, [&] { return shared->cancelled || int(shared->queue.size()) < kRecordedQueueFrames; });
            if (shared->cancelled)
                break;
            // The read must run unlocked, or the owner could not take queued frames while it
            // lasts.
            lock.unlock();
            frame.release(); // the last one went into the queue
        }
        if (ThreadedVideoWriter::isShared(frame))
            frame.release();
        // A failed read leaves an empty frame, the one sign of failure the code below tests.
        if (!reader->read(frame))
            frame.release();
        if (recorded) {
            std::lock_guard<std::mutex> lock(shared->mutex);
            if (frame.empty()) {
                // The end of a recording is its end: nothing to reconnect.
                shared->ended = true;
                break;
            }
            const qint64 now = steadyMs();
            shared->arrivals[shared->framesRead % kRateWindow] = now;
            ++shared->framesRead;
            shared->queue.emplace_back(frame, now);
            if (shared->fps <= 0.0)
                shared->fps = reader->fps(); // one the reader found in the stream's time stamps
            continue;
        }
        if (!frame.empty()) {
            failingSince = -1;
            std::lock_guard<std::mutex> lock(shared->mutex);
            const qint64 now = steadyMs();
            shared->arrivals[shared->framesRead % kRateWindow] = now;
            ++shared->framesRead;
            // The swap publishes the new frame and leaves the old one in `frame`. If the owner had
            // taken that, `frame` is now empty and the spare buffer steps in, which saves an
            // allocation per frame.
            std::swap(shared->newest, frame);
            shared->newestMs = now;
            ++shared->sequence;
            // The frame replaced was never taken: its buffer takes the next read.
            if (frame.empty())
                std::swap(frame, shared->spare);
            continue;
        }
        Failure failure = Failure::Stalled;
        bool lost = false;
        if (isGStreamer || !reader->isOpened()) {
            // A GStreamer pipeline that fails a read has ended or broken, and reading
            // it again can block for good; a capture that closed itself is gone too.
            failure = Failure::Ended;
            lost = true;
        } else {
            const qint64 now = steadyMs();
            // The first failure only notes the time. With failures from 10000 ms on, the stream
            // counts as lost at the first failed read at or after 12000 ms; one good frame in
            // between starts this over.
            if (failingSince < 0)
                failingSince = now;
            // Network captures keep reporting open after the server has gone.
            lost = now - failingSince >= kStallMs;
            // Keeps a capture whose reads fail at once from spinning a core until the stall time
            // is reached.
            if (!lost)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (lost) {
            {
                // Set before the signal is posted, so hasFailed() is true by the time a slot hears
                // of it.
                std::lock_guard<std::mutex> lock(shared->mutex);
                shared->failed = true;
            }
            shared->post(shared, [shared, failure] {
                if (LiveCapture *owner = shared->owner)
                    emit owner->failed(failure);
            });
            break;
        }
    }

    // The frame and the reader go before `finished` is set: that flag promises waiting threads
    // that the source is free. A failed or cancelled open comes through here as well.
    frame.release();
    if (reader)
        reader->release();
    reader.reset();
    {
        std::lock_guard<std::mutex> lock(shared->mutex);
        shared->finished = true;
    }
    shared->finishedChanged.notify_all();
    {
        std::lock_guard<std::mutex> lock(readersMutex);
        --readers;
    }
    readersDone.notify_all();
}

bool LiveCapture::isPending() const
{
    if (!m_shared)
        return false;
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    return m_shared->pending;
}

bool LiveCapture::isOpened() const
{
    if (!m_shared)
        return false;
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    return !m_shared->pending && m_shared->opened && !m_shared->failed;
}

bool LiveCapture::hasFailed() const
{
    if (!m_shared)
        return false;
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    return m_shared->failed;
}

bool LiveCapture::isRecorded() const
{
    if (!m_shared)
        return false;
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    return !m_shared->pending && m_shared->opened && m_shared->recorded;
}

bool LiveCapture::hasNext() const
{
    if (!m_shared)
        return false;
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    return !m_shared->pending && !m_shared->queue.empty();
}

bool LiveCapture::hasEnded() const
{
    if (!m_shared)
        return false;
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    // The reader may be done while frames still wait: with three queued at the end, this turns
    // true after the third take.
    return m_shared->ended && m_shared->queue.empty();
}

bool LiveCapture::takeNext(cv::Mat &frame, qint64 *captureMs)
{
    if (!m_shared)
        return false;
    {
        std::lock_guard<std::mutex> lock(m_shared->mutex);
        if (m_shared->pending || m_shared->queue.empty())
            return false;
        frame = m_shared->queue.front().first;
        if (captureMs)
            *captureMs = m_shared->queue.front().second;
        m_shared->queue.pop_front();
    }
    // There is room in the queue again, so a reader waiting at kRecordedQueueFrames can go on.
    m_shared->queueChanged.notify_all();
    return true;
}

bool LiveCapture::takeNewest(cv::Mat &frame, qint64 *captureMs)
{
    if (!m_shared)
        return false;
    // isRecorded() takes the mutex and gives it back, so it has to be called before the lock
    // below.
    if (isRecorded())
        return takeNext(frame, captureMs);
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    if (m_shared->pending || m_shared->taken == m_shared->sequence || m_shared->newest.empty())
        return false;
    m_shared->taken = m_shared->sequence;
    // The caller gets the new frame, and its old buffer sits in `newest` only until it becomes the
    // spare or is dropped below.
    std::swap(frame, m_shared->newest);
    if (captureMs)
        *captureMs = m_shared->newestMs;
    // The old buffer is free for the reader when no writer or anyone else holds it.
    if (!m_shared->newest.empty() && !ThreadedVideoWriter::isShared(m_shared->newest) && m_shared->spare.empty())
        std::swap(m_shared->spare, m_shared->newest);
    m_shared->newest.release();
    return true;
}

double LiveCapture::fps() const
{
    if (!m_shared)
        return 0.0;
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    return m_shared->fps;
}

int LiveCapture::frameWidth() const
{
    if (!m_shared)
        return 0;
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    return m_shared->width;
}

int LiveCapture::frameHeight() const
{
    if (!m_shared)
        return 0;
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    return m_shared->height;
}

int LiveCapture::api() const
{
    if (!m_shared)
        return -1;
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    return m_shared->api;
}

double LiveCapture::measuredFps() const
{
    if (!m_shared)
        return 0.0;
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    const long long count = std::min<long long>(m_shared->framesRead, kRateWindow);
    // The first frames of a stream say little about its rate.
    if (count < kRateWindow / 3)
        return 0.0;
    // The median interval: a stream starts in bursts and pauses before it settles.
    std::vector<qint64> intervals;
    // Walks the ring from oldest to newest. With 45 frames read, i runs from 16 to 44 and gives 29
    // intervals between the 30 kept times.
    for (long long i = m_shared->framesRead - count + 1; i < m_shared->framesRead; ++i)
        intervals.push_back(m_shared->arrivals[i % kRateWindow] - m_shared->arrivals[(i - 1) % kRateWindow]);
    std::nth_element(intervals.begin(), intervals.begin() + intervals.size() / 2, intervals.end());
    const qint64 median = intervals[intervals.size() / 2];
    // A median of 40 ms gives 25 fps. It is 0 when most frames arrived within the same
    // millisecond, and 0 is then returned rather than dividing by it.
    return median > 0 ? 1000.0 / double(median) : 0.0;
}

long long LiveCapture::framesRead() const
{
    if (!m_shared)
        return 0;
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    return m_shared->framesRead;
}

int LiveCapture::runningReaders()
{
    std::lock_guard<std::mutex> lock(readersMutex);
    return readers;
}

bool LiveCapture::waitForReaders(int timeoutMs)
{
    std::unique_lock<std::mutex> lock(readersMutex);
    // Returns true at once when no reader runs. False means the time ran out and some thread is
    // still going.
    return readersDone.wait_for(lock, std::chrono::milliseconds(timeoutMs), [] { return readers == 0; });
}
