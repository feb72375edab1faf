#pragma once

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

// A cv::VideoWriter that encodes on a thread of its own. Encoding a 720p frame takes
// 7–15 ms in OpenCV's FFmpeg writer, most of a tick's budget; here the tick only
// queues the frame. Opening is synchronous, so a file that cannot be opened is reported at
// once; release() writes every frame still queued before it closes the file. At most
// kMaxQueuedFrames wait: a writer that falls behind slows the tick instead of dropping
// frames or growing without bound.
class ThreadedVideoWriter
{
public:
    static constexpr int kMaxQueuedFrames = 3;

    ThreadedVideoWriter() = default;
    ThreadedVideoWriter(const ThreadedVideoWriter &) = delete;
    ThreadedVideoWriter &operator=(const ThreadedVideoWriter &) = delete;
    ~ThreadedVideoWriter();

    // As cv::VideoWriter::open; an open writer is released first.
    bool open(const std::string &path, int fourcc, double fps, cv::Size frameSize, bool isColor = true);
    bool open(const std::string &path, int apiPreference, int fourcc, double fps, cv::Size frameSize,
              bool isColor = true);
    bool isOpened() const { return opened; }

    // Queues a copy of `frame`; waits while the queue is full.
    void write(const cv::Mat &frame);
    // Queues `frame` itself, without a copy: the caller must leave its pixels alone from
    // then on (a matrix still referenced elsewhere is shared, see cv::Mat's refcount).
    void writeShared(const cv::Mat &frame);

    // As writeShared, but the encoder gets the frame only at the next startDeferred(),
    // write or release: the tick hands over its frame first and lets the encoder start
    // once it is done, so that encoding does not run beside the rest of the tick.
    void writeSharedDeferred(const cv::Mat &frame);
    void startDeferred();

    // True while another matrix (a writer's queue, say) also refers to `frame`'s pixels.
    static bool isShared(const cv::Mat &frame);

    // Writes what is queued, closes the file and ends the thread.
    void release();

    // Time spent encoding, over every writer since the program started: the work that
    // no longer happens in the tick.
    static double totalEncodeMs();
    static long long totalEncodedFrames();

private:
    bool start(cv::VideoWriter &&writer);
    void run();

    cv::VideoWriter writer; // used by the thread only while it runs
    std::thread thread;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<cv::Mat> queue;
    cv::Mat deferred; // GUI thread only: written but not yet handed to the encoder
    bool hasDeferred = false;
    bool stopping = false;
    bool opened = false;
};
