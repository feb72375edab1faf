#include "video/threadedvideowriter.h"

#include <chrono>

namespace {
std::atomic<long long> encodeMicroseconds{0};
std::atomic<long long> encodedFrames{0};
} // namespace

ThreadedVideoWriter::~ThreadedVideoWriter()
{
    release();
}

bool ThreadedVideoWriter::open(const std::string &path, int fourcc, double fps, cv::Size frameSize, bool isColor)
{
    release();
    cv::VideoWriter candidate;
    if (!candidate.open(path, fourcc, fps, frameSize, isColor))
        return false;
    return start(std::move(candidate));
}

bool ThreadedVideoWriter::open(const std::string &path, int apiPreference, int fourcc, double fps,
                               cv::Size frameSize, bool isColor)
{
    release();
    cv::VideoWriter candidate;
    if (!candidate.open(path, apiPreference, fourcc, fps, frameSize, isColor))
        return false;
    return start(std::move(candidate));
}

bool ThreadedVideoWriter::start(cv::VideoWriter &&candidate)
{
    writer = std::move(candidate);
    if (!writer.isOpened())
        return false;
    stopping = false;
    opened = true;
    thread = std::thread([this] { run(); });
    return true;
}

void ThreadedVideoWriter::write(const cv::Mat &frame)
{
    writeShared(frame.clone());
}

void ThreadedVideoWriter::writeShared(const cv::Mat &frame)
{
    if (!opened)
        return;
    startDeferred();
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [this] { return int(queue.size()) < kMaxQueuedFrames; });
    queue.push_back(frame);
    lock.unlock();
    changed.notify_all();
}

void ThreadedVideoWriter::writeSharedDeferred(const cv::Mat &frame)
{
    if (!opened)
        return;
    startDeferred();
    deferred = frame;
    hasDeferred = true;
}

void ThreadedVideoWriter::startDeferred()
{
    if (!hasDeferred)
        return;
    hasDeferred = false;
    cv::Mat frame = std::move(deferred);
    deferred.release();
    writeShared(frame);
}

void ThreadedVideoWriter::release()
{
    startDeferred();
    if (thread.joinable()) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        changed.notify_all();
        thread.join();
    }
    writer.release();
    queue.clear();
    opened = false;
    stopping = false;
}

void ThreadedVideoWriter::run()
{
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        changed.wait(lock, [this] { return stopping || !queue.empty(); });
        if (queue.empty())
            return; // stopping, with everything written
        cv::Mat frame = std::move(queue.front());
        queue.pop_front();
        lock.unlock();
        changed.notify_all();

        const auto began = std::chrono::steady_clock::now();
        try {
            writer.write(frame);
        } catch (const cv::Exception &) {
            // As with cv::VideoWriter itself: a frame the encoder refuses is skipped.
        }
        encodeMicroseconds += std::chrono::duration_cast<std::chrono::microseconds>(
                                  std::chrono::steady_clock::now() - began)
                                  .count();
        ++encodedFrames;
        frame.release(); // the caller may take its buffer back now

        lock.lock();
    }
}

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
