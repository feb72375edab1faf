#pragma once

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include "video/compressedframe.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class FragmentedMp4Writer;
class MjpegAviWriter;

// A cv::VideoWriter that encodes on a thread of its own. Encoding a 720p frame takes
// 7–15 ms in OpenCV's FFmpeg writer, most of a tick's budget; here the tick only
// queues the frame. Opening is synchronous, so a file that cannot be opened is reported at
// once; release() writes every frame still queued before it closes the file. At most
// kMaxQueuedFrames wait: a writer that falls behind slows the tick instead of dropping
// frames or growing without bound.
//
// MJPG into an ".avi" file is written by our own writer instead of OpenCV's: FFmpeg's
// MJPEG encoder needs 11–14 ms a 720p frame on one thread, slower than a file plays, while
// libjpeg through cv::imencode needs about 4 ms and frames are independent, so a few
// threads compress them side by side and one stores them in order.
//
// H.264 into an ".mp4" file is written by FragmentedMp4Writer, whose fragments keep a
// file playable up to its last second when the process is killed; OpenCV's writer puts
// the whole index at the end, and a killed file of its making holds nothing.
class ThreadedVideoWriter
{
public:
    static constexpr int kMaxQueuedFrames = 3;
    // Compressed frames are small and already in memory: many may wait.
    static constexpr int kMaxQueuedCompressed = 4096;
    static constexpr int kJpegQuality = 85;

    ThreadedVideoWriter();
    ThreadedVideoWriter(const ThreadedVideoWriter &) = delete;
    ThreadedVideoWriter &operator=(const ThreadedVideoWriter &) = delete;
    ~ThreadedVideoWriter();

    // As cv::VideoWriter::open; an open writer is released first. Colour MJPG into a path
    // ending in ".avi" (any case) gets our own writer, and so does H264 or avc1 into a
    // path ending in ".mp4" (OpenCV's takes over the sizes ours cannot encode); an
    // explicit back end always gets OpenCV's.
    bool open(const std::string &path, int fourcc, double fps, cv::Size frameSize, bool isColor = true);
    bool open(const std::string &path, int apiPreference, int fourcc, double fps, cv::Size frameSize,
              bool isColor = true);
    static bool writesOwnMjpeg(const std::string &path, int fourcc, bool isColor);
    static bool writesOwnMp4(const std::string &path, int fourcc);
    // JPEG bytes of a frame as our writer stores it: empty for a frame it skips (another
    // size or depth than the file's, as cv::VideoWriter skips them).
    static std::vector<unsigned char> encodeFrame(const cv::Mat &frame, cv::Size fileSize);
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

    // Queues a frame still to be decoded (or still being compressed elsewhere) after
    // those already queued; waits only past kMaxQueuedCompressed. The encoder decodes
    // it, fitted to the file's size; our own MJPG stores the JPEG as it is when the
    // sizes agree. Raw frames queued behind compressed ones wait for them, so a caller
    // that hands over a long run of these hands over compressed frames until
    // compressedPending() is 0 again, or its raw frames wait for the whole run.
    void writeCompressed(const CompressedFrame &frame);
    // Compressed frames queued and not yet written.
    int compressedPending() const;

    // True while another matrix (a writer's queue, say) also refers to `frame`'s pixels.
    static bool isShared(const cv::Mat &frame);

    // Writes what is queued, closes the file and ends the thread.
    void release();

    // Time spent encoding, over every writer since the program started: the work that
    // no longer happens in the tick.
    static double totalEncodeMs();
    static long long totalEncodedFrames();

private:
    struct Job
    {
        long long sequence;
        cv::Mat frame;
        std::chrono::steady_clock::time_point handedAt;
        CompressedFrame compressed; // instead of `frame`
    };

    // The picture of a compressed job at the file's size; empty when it cannot be had.
    cv::Mat decodeFrame(const Job &job) const;

    void start(int threadCount);
    void run();
    void waitForWork(std::unique_lock<std::mutex> &lock);
    void store(long long sequence, std::vector<unsigned char> &&jpeg);

    cv::VideoWriter writer;                   // used by the one thread only while it runs
    std::unique_ptr<MjpegAviWriter> avi;      // instead of `writer`, for our own MJPG
    std::unique_ptr<FragmentedMp4Writer> mp4; // instead of `writer`, for our own H.264
    std::vector<std::thread> threads;
    mutable std::mutex mutex;
    // Apart, so that a frame wakes one encoder and a taken frame wakes only the tick:
    // every thread woken is a chance for the kernel to preempt the tick for it.
    std::condition_variable workReady;
    std::condition_variable roomFree;
    std::deque<Job> queue;
    int rawQueued = 0;           // jobs in `queue` with a raw frame
    int compressedUnwritten = 0; // compressed jobs queued or being written
    cv::Size fileSize;
    long long nextSequence = 0;
    // Compressed frames that wait for an earlier one, and the next to store.
    std::mutex storeMutex;
    std::map<long long, std::vector<unsigned char>> compressed;
    long long nextStored = 0;
    cv::Mat deferred; // GUI thread only: written but not yet handed to the encoder
    bool hasDeferred = false;
    bool stopping = false;
    bool opened = false;
};
