#pragma once

#include <QtGlobal>

#include <opencv2/core.hpp>

#include "video/compressedframe.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// The last seconds of a source, kept so that a detection clip can begin before its
// trigger. Frames are held as JPEG: 30 s of 720p at 25 fps would be 2 GB raw, about
// 30–50 MB compressed. Compression runs on a thread of its own, so the tick only hands
// the frame over; a clip takes the compressed frames and its writer decodes them.
//
// The ring is bounded by capture time (span) and by count; frames of another size
// than those held (a rotation, another source) start it afresh. Its bytes are bounded
// too: when a full ring would not fit the memory budget, later frames are compressed
// harder (down to kMinJpegQuality), and if it still does not fit, the oldest go first.
class PreTriggerBuffer
{
public:
    static constexpr int kJpegQuality = 90;
    static constexpr int kMinJpegQuality = 60;
    static constexpr int kQualityStep = 5;
    static constexpr int kQualityHoldFrames = 8; // frames between two steps
    static constexpr std::size_t kMemoryBudgetBytes = std::size_t(50) << 20;
    // Frames handed over but not yet compressed; a push past that waits for the
    // encoder rather than dropping a frame of the clip.
    static constexpr int kMaxPendingFrames = 4;
    // Frames decoded side by side while a clip takes them.
    static constexpr int kDecodeBatch = 8;
    static constexpr qint64 kNoLimitMs = std::numeric_limits<qint64>::max();

    explicit PreTriggerBuffer(int jpegQuality = kJpegQuality, bool encodeOnThread = true);
    PreTriggerBuffer(const PreTriggerBuffer &) = delete;
    PreTriggerBuffer &operator=(const PreTriggerBuffer &) = delete;
    ~PreTriggerBuffer();

    // Keeps frames captured within `spanMs` of the newest (0: no time bound) and at
    // most `maxFrames` of them (0 or less: none). Applies to what is held at once.
    void setBounds(qint64 spanMs, int maxFrames);
    qint64 spanMs() const;
    int maxFrames() const;
    void setMemoryBudget(std::size_t bytes);
    // The quality the next frame is compressed with.
    int quality() const;

    // Hands `frame` over without a copy: its pixels must be left alone from now on (the
    // tick's frame goes to a new buffer while another matrix refers to it). Gives the
    // frame's sequence number, which grows with every push and is never reused, and the
    // frame as it will be compressed (invalid when the ring keeps nothing).
    struct Pushed
    {
        long long sequence = -1;
        CompressedFrame frame;
    };
    Pushed push(const cv::Mat &frame, qint64 captureMs);

    // The frames held with sinceMs <= capture time < untilMs and a sequence number
    // above `afterSequence`, oldest first, still compressed; waits for the encoder to
    // finish what it was handed (a few frames at most).
    struct Held
    {
        CompressedFrame frame;
        qint64 captureMs = 0;
        long long sequence = 0;
    };
    std::vector<Held> held(qint64 sinceMs = -kNoLimitMs, qint64 untilMs = kNoLimitMs, long long afterSequence = -1);

    // As held(), decoded: each frame is handed to `take`, a few decoded at a time.
    // Returns how many were handed over. with sinceMs <= capture time < untilMs and a sequence
    // number above `afterSequence`, oldest first, and hands each to `take`; waits for
    // the encoder first. The frames stay held. Returns how many were handed over.
    using FrameSink = std::function<void(const cv::Mat &frame, qint64 captureMs)>;
    int replay(const FrameSink &take, qint64 sinceMs = -kNoLimitMs, qint64 untilMs = kNoLimitMs,
               long long afterSequence = -1);

    // Forgets every frame, also those still being compressed (which are still
    // compressed for whoever took them from push()).
    void clear();

    // Frames held once the encoder is done with what it has (waits for it).
    int frameCount();
    // JPEG bytes held now.
    std::size_t compressedBytes() const;
    // Blocks until every frame handed over is compressed and held.
    void waitForEncoder();

    // Compression time over every buffer since the program started.
    static double totalEncodeMs();
    static long long totalEncodedFrames();

private:
    struct Entry
    {
        CompressedFrame frame; // compressed: its future is ready
        std::size_t bytes = 0;
        qint64 captureMs = 0;
        long long sequence = 0;
    };
    struct Job
    {
        cv::Mat frame;
        qint64 captureMs = 0;
        long long sequence = 0;
        long long generation = 0;
        int quality = kJpegQuality;
        std::promise<CompressedFrame::Bytes> promise;
        CompressedFrame compressed; // the promise's side
    };

    void run();
    void encodeAndKeep(Job job); // without the lock
    void keep(Entry entry);      // with the lock held
    void prune();                // with the lock held
    void adaptQuality();         // with the lock held
    void waitIdle(std::unique_lock<std::mutex> &lock);

    const int m_nominalQuality;
    int m_quality;
    std::size_t m_budgetBytes = kMemoryBudgetBytes;
    double m_recentBytes = 0.0; // frame size at the present quality
    int m_framesSinceStep = 0;
    const bool m_onThread;
    mutable std::mutex m_mutex;
    std::condition_variable m_workReady;
    std::condition_variable m_idle; // a job done or room in the queue
    std::deque<Job> m_pending;
    std::deque<Entry> m_entries;
    std::size_t m_bytes = 0;
    qint64 m_spanMs = 0;
    int m_maxFrames = 0;
    long long m_generation = 0; // bumped by clear(): frames still compressing are dropped
    bool m_busy = false;
    bool m_stopping = false;
    std::thread m_thread;
    // GUI thread only.
    long long m_nextSequence = 0;
    cv::Size m_frameSize;
};
