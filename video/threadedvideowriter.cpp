/*
 * Takes video frames from the caller's thread, numbers them in a queue and lets one or more
 * threads encode them into a file. Opening picks one of three sinks: the MJPG writer, the MP4
 * writer or OpenCV's own. Only the MJPG sink may have several threads, so its finished JPEGs pass
 * through a reordering map before they reach the file. One mutex guards the queue and its
 * counters, a second one the map and the MJPG file. Release drains the queue and joins the threads
 * before it closes a sink.
 */
#include "video/threadedvideowriter.h"

#include "core/channelswap.h"

#include "video/fragmentedmp4writer.h"
#include "video/mjpegaviwriter.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>

namespace {
// Atomic because the threads of several writers may add to them at once.
std::atomic<long long> encodeMicroseconds{0};
std::atomic<long long> encodedFrames{0};
} // namespace

ThreadedVideoWriter::ThreadedVideoWriter() = default;

ThreadedVideoWriter::~ThreadedVideoWriter()
{
    release();
}

namespace {
bool hasExtension(const std::string &path, const char *extension)
{
    const std::string wanted(extension);
    if (path.size() < wanted.size())
        return false;
    std::string ending = path.substr(path.size() - wanted.size());
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char of a non-ASCII path can hold.
    std::transform(ending.begin(), ending.end(), ending.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return ending == wanted;
}
} // namespace

bool ThreadedVideoWriter::writesOwnMjpeg(const std::string &path, int fourcc, bool isColor)
{
    return isColor && fourcc == cv::VideoWriter::fourcc('M', 'J', 'P', 'G') && hasExtension(path, ".avi");
}

bool ThreadedVideoWriter::writesOwnMp4(const std::string &path, int fourcc)
{
    using W = cv::VideoWriter;
    const bool h264 = fourcc == W::fourcc('H', '2', '6', '4') || fourcc == W::fourcc('h', '2', '6', '4')
                      || fourcc == W::fourcc('a', 'v', 'c', '1') || fourcc == W::fourcc('A', 'V', 'C', '1');
    return h264 && hasExtension(path, ".mp4");
}

bool ThreadedVideoWriter::open(const std::string &path, int fourcc, double fps, cv::Size frameSize, bool isColor)
{
    // Ends the old threads first: they use the sinks and fileSize, which are replaced below.
    release();
    fileSize = frameSize;
    if (writesOwnMjpeg(path, fourcc, isColor)) {
        auto candidate = std::make_unique<MjpegAviWriter>();
        if (!candidate->open(path, fps, frameSize))
            return false;
        avi = std::move(candidate);
        // Leave a core to the tick; three keep up with back-to-back 720p ticks.
        const int cores = int(std::thread::hardware_concurrency());
        // hardware_concurrency() may return 0 when the count is unknown; the clamp turns that into
        // one thread. 2 cores give 1 thread, 3 give 2, and 4 or more give 3.
        start(std::clamp(cores - 1, 1, 3));
        return true;
    }
    if (writesOwnMp4(path, fourcc)) {
        auto candidate = std::make_unique<FragmentedMp4Writer>();
        // A failure here is not final, unlike with MJPG above: control falls through to OpenCV's
        // writer.
        if (candidate->open(path, fps, frameSize)) {
            mp4 = std::move(candidate);
            start(1); // x264 spreads each frame over threads of its own
            return true;
        }
    }
    cv::VideoWriter candidate;
    if (!candidate.open(path, fourcc, fps, frameSize, isColor))
        return false;
    writer = std::move(candidate);
    start(1);
    return true;
}

bool ThreadedVideoWriter::open(const std::string &path, int apiPreference, int fourcc, double fps, cv::Size frameSize,
                               bool isColor)
{
    release();
    fileSize = frameSize;
    cv::VideoWriter candidate;
    if (!candidate.open(path, apiPreference, fourcc, fps, frameSize, isColor))
        return false;
    writer = std::move(candidate);
    start(1);
    return true;
}

void ThreadedVideoWriter::start(int threadCount)
{
    // All of this is set before the first thread exists, so it needs no lock. Both sequence
    // counters must restart together, or store() would wait for a number that never comes.
    stopping = false;
    opened = true;
    nextSequence = 0;
    nextStored = 0;
    for (int i = 0; i < threadCount; ++i)
        threads.emplace_back([this] { run(); });
}

void ThreadedVideoWriter::write(const cv::Mat &frame)
{
    // The clone lets the caller reuse its buffer at once.
    writeShared(frame.clone());
}

void ThreadedVideoWriter::writeShared(const cv::Mat &frame)
{
    if (!opened)
        return;
    // A deferred frame is older than this one, so it has to enter the queue first.
    startDeferred();
    std::unique_lock<std::mutex> lock(mutex);
    // Blocks the caller while kMaxQueuedFrames raw jobs wait. A job already taken by a thread no
    // longer counts.
    roomFree.wait(lock, [this] { return rawQueued < kMaxQueuedFrames; });
    // The number is given under the lock, so sequence order and queue order are the same. The time
    // is taken after the wait for room, and later time in the queue does not change it.
    queue.push_back({nextSequence++, frame, std::chrono::steady_clock::now(), {}});
    ++rawQueued;
    lock.unlock();
    workReady.notify_one();
}

void ThreadedVideoWriter::writeCompressed(const CompressedFrame &frame)
{
    if (!opened || !frame.isValid())
        return;
    startDeferred();
    std::unique_lock<std::mutex> lock(mutex);
    // Unlike rawQueued, this count falls only after the job has been processed, so
    // compressedPending() includes frames still in work.
    roomFree.wait(lock, [this] { return compressedUnwritten < kMaxQueuedCompressed; });
    queue.push_back({nextSequence++, cv::Mat(), std::chrono::steady_clock::now(), frame});
    ++compressedUnwritten;
    lock.unlock();
    workReady.notify_one();
}

int ThreadedVideoWriter::compressedPending() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return compressedUnwritten;
}

cv::Mat ThreadedVideoWriter::decodeFrame(const Job &job) const
{
    const CompressedFrame::Bytes bytes = job.compressed.wait();
    if (!bytes || bytes->empty())
        return {};
    cv::Mat frame;
    try {
        frame = cv::imdecode(*bytes, cv::IMREAD_COLOR);
        // Only a picture of another size is scaled. An empty fileSize means there is no size to
        // fit, and cv::resize would throw on it.
        if (!frame.empty() && frame.size() != fileSize && !fileSize.empty())
            cv::resize(frame, frame, fileSize);
    } catch (const cv::Exception &) {
        frame.release();
    }
    return frame;
}

void ThreadedVideoWriter::writeSharedDeferred(const cv::Mat &frame)
{
    if (!opened)
        return;
    // At most one frame is held back: an earlier one goes to the queue before this one takes its
    // place.
    startDeferred();
    deferred = frame;
    hasDeferred = true;
}

void ThreadedVideoWriter::startDeferred()
{
    if (!hasDeferred)
        return;
    // Cleared before writeShared(), which calls this method again; otherwise the two would recurse
    // without end.
    hasDeferred = false;
    cv::Mat frame = std::move(deferred);
    // Makes sure no reference stays behind here, since isShared() would count it.
    deferred.release();
    writeShared(frame);
}

void ThreadedVideoWriter::release()
{
    // Must come before stopping is set, while a thread is still there to take the frame.
    startDeferred();
    if (!threads.empty()) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Set under the mutex so that a thread between its test and its sleep cannot miss the
            // wake-up.
            stopping = true;
        }
        workReady.notify_all();
        for (std::thread &thread : threads)
            thread.join();
        threads.clear();
    }
    // The threads are joined by now, so the sinks can be closed without a lock.
    writer.release();
    if (mp4) {
        mp4->close();
        mp4.reset();
    }
    if (avi) {
        avi->close();
        avi.reset();
    }
    queue.clear();
    rawQueued = 0;
    compressedUnwritten = 0;
    compressed.clear();
    opened = false;
    stopping = false;
}

void ThreadedVideoWriter::run()
{
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        waitForWork(lock);
        // waitForWork() also returns when stopping is set, but the loop goes on until the queue is
        // empty, so release() loses no queued job.
        if (queue.empty())
            return; // stopping, with everything written
        Job job = std::move(queue.front());
        queue.pop_front();
        // Remembered here because job.compressed is reset before the last use of this flag.
        const bool isCompressed = job.compressed.isValid();
        if (!isCompressed)
            --rawQueued;
        // Waiting for bytes, encoding and file output run unlocked, so the caller can queue frames
        // meanwhile.
        lock.unlock();
        if (!isCompressed)
            roomFree.notify_all();

        const auto began = std::chrono::steady_clock::now();
        std::vector<unsigned char> jpeg;
        if (isCompressed) {
            // Our MJPG takes the JPEG as it is; every other file needs the picture.
            if (avi && job.compressed.size == avi->frameSize()) {
                const CompressedFrame::Bytes bytes = job.compressed.wait();
                if (bytes)
                    jpeg = *bytes;
            } else {
                // A JPEG of another size is decoded and fitted to the file, then compressed again
                // below.
                job.frame = decodeFrame(job);
            }
            job.compressed = CompressedFrame();
        }
        if (avi) {
            if (!job.frame.empty())
                jpeg = encodeFrame(job.frame, avi->frameSize());
        } else if (job.frame.empty()) {
            // nothing to write: a frame that could not be compressed or decoded
        } else if (mp4) {
            mp4->writeFrame(job.frame, job.handedAt);
        } else {
            try {
                writer.write(job.frame);
            } catch (const cv::Exception &) {
                // As with cv::VideoWriter itself: a frame the encoder refuses is skipped.
            }
        }
        job.frame.release(); // the caller may take its buffer back now
        // Stored even when empty: a skipped frame must still use up its number, or every later
        // JPEG would stay in the map.
        if (avi)
            store(job.sequence, std::move(jpeg));
        encodeMicroseconds +=
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began).count();
        // Counts each job taken, including those that wrote nothing; the time above also includes
        // any wait for compressed bytes.
        ++encodedFrames;

        // waitForWork() expects the lock to be held at the top of the loop.
        lock.lock();
        if (isCompressed) {
            --compressedUnwritten;
            roomFree.notify_all();
        }
    }
}

void ThreadedVideoWriter::waitForWork(std::unique_lock<std::mutex> &lock)
{
    const auto ready = [this] { return stopping || !queue.empty(); };
    if (!mp4) {
        workReady.wait(lock, ready);
        return;
    }
    // Between frames the open fragment still goes to disk on time: a paused or slow
    // source must not leave its last frames in memory.
    while (!ready()) {
        // Asked again on each pass, because a flush can move the due time. The maximum time point
        // means no flush is scheduled, so the thread sleeps until there is work.
        const auto due = mp4->flushDue();
        if (due == FragmentedMp4Writer::Clock::time_point::max()) {
            workReady.wait(lock, ready);
        } else if (!workReady.wait_until(lock, due, ready)) {
            // Unlocked so that disk output does not block the caller. An MP4 file has a single
            // thread, so this flush cannot overlap writeFrame().
            lock.unlock();
            mp4->flushFragment();
            lock.lock();
        }
    }
}

void ThreadedVideoWriter::store(long long sequence, std::vector<unsigned char> &&jpeg)
{
    // Whichever thread finishes the next frame in order stores it and any that waited.
    std::lock_guard<std::mutex> lock(storeMutex);
    // If frame 5 is done before frame 4, it is parked here and the loop stops at once. When 4
    // arrives, the loop writes 4 and then 5, and nextStored becomes 6.
    compressed.emplace(sequence, std::move(jpeg));
    for (auto next = compressed.begin(); next != compressed.end() && next->first == nextStored;
         next = compressed.erase(next), ++nextStored) {
        // The lock is still held, so only one thread at a time writes to the file.
        if (!next->second.empty())
            avi->writeFrame(next->second);
    }
}

std::vector<unsigned char> ThreadedVideoWriter::encodeFrame(const cv::Mat &frame, cv::Size fileSize)
{
    std::vector<unsigned char> jpeg;
    // An empty result marks a skipped frame; store() passes over it but keeps the order.
    if (frame.empty() || frame.size() != fileSize || frame.depth() != CV_8U)
        return jpeg;
    try {
        const std::vector<int> params{cv::IMWRITE_JPEG_QUALITY, kJpegQuality};
        if (frame.channels() == 3) {
            cv::imencode(".jpg", frame, jpeg, params);
        } else if (frame.channels() == 4 || frame.channels() == 1) {
            // A grey JPEG in a colour stream is one that FFmpeg's readers then refuse.
            cv::Mat bgr;
            velmora::toBgr(frame, bgr);
            cv::imencode(".jpg", bgr, jpeg, params);
        }
    } catch (const cv::Exception &) {
        // Drops partial output, so that a failed frame counts as skipped.
        jpeg.clear();
    }
    return jpeg;
}

// A matrix without its own reference-counted buffer, such as an empty one or one wrapped around
// foreign memory, has a null u and counts as not shared. Adding 0 reads the count without changing
// it.
bool ThreadedVideoWriter::isShared(const cv::Mat &frame)
{
    // Read atomically: the writer thread drops its reference whenever it is done.
    return frame.u && CV_XADD(&frame.u->refcount, 0) > 1;
}

double ThreadedVideoWriter::totalEncodeMs()
{
    return double(encodeMicroseconds.load()) / 1000.0;
}

long long ThreadedVideoWriter::totalEncodedFrames()
{
    return encodedFrames.load();
}
