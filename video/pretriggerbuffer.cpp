/*
 * Turns pushed frames into a bounded ring of JPEGs that can be read back by capture time and
 * sequence number. A pushed frame becomes a job, which a worker thread or the pushing call itself
 * compresses; the caller already holds a future for the result, and the ring takes the entry
 * afterwards. Each entry kept triggers pruning and then a look at the JPEG quality for later
 * frames. One mutex guards the queue, ring, bounds and quality, while encoding and decoding run
 * outside it.
 */
#include "video/pretriggerbuffer.h"

#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>

namespace {
// Shared by every buffer, so encoders add to them without a common lock.
std::atomic<long long> encodeMicroseconds{0};
std::atomic<long long> encodedFrames{0};
} // namespace

// The quality is forced into 1 to 100. m_quality copies the clamped value, which relies on
// m_nominalQuality being declared first.
PreTriggerBuffer::PreTriggerBuffer(int jpegQuality, bool encodeOnThread)
    : m_nominalQuality(std::clamp(jpegQuality, 1, 100))
    , m_quality(m_nominalQuality)
    , m_onThread(encodeOnThread)
{}

PreTriggerBuffer::~PreTriggerBuffer()
{
    // Frames still waiting are compressed first: a clip writer may be waiting for them.
    {
        // Setting the flag under the mutex keeps the worker from missing it between testing its
        // condition and going to sleep.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_workReady.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

void PreTriggerBuffer::setBounds(qint64 spanMs, int maxFrames)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (spanMs == m_spanMs && maxFrames == m_maxFrames)
        return;
    m_spanMs = std::max<qint64>(0, spanMs);
    m_maxFrames = maxFrames;
    prune();
}

qint64 PreTriggerBuffer::spanMs() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_spanMs;
}

int PreTriggerBuffer::maxFrames() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_maxFrames;
}

void PreTriggerBuffer::setMemoryBudget(std::size_t bytes)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_budgetBytes = bytes;
    prune();
}

int PreTriggerBuffer::quality() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_quality;
}

PreTriggerBuffer::Pushed PreTriggerBuffer::push(const cv::Mat &frame, qint64 captureMs)
{
    Pushed pushed;
    pushed.sequence = m_nextSequence++;
    // An empty frame still uses up a sequence number, but comes back without a compressed frame to
    // wait for.
    if (frame.empty())
        return pushed;
    // A clip has one size: older frames of another are of no use to it.
    if (frame.size() != m_frameSize) {
        // clear() takes the mutex itself, so it must run before the lock below. It also resets
        // m_frameSize, so the new size is stored after it.
        clear();
        m_frameSize = frame.size();
    }
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_maxFrames <= 0)
        return pushed;
    Job job;
    job.frame = frame;
    job.captureMs = captureMs;
    job.sequence = pushed.sequence;
    job.generation = m_generation;
    job.quality = m_quality;
    // The caller and the ring share one future, so a clip can take the frame before it is
    // compressed.
    job.compressed.jpeg = job.promise.get_future().share();
    job.compressed.size = frame.size();
    pushed.frame = job.compressed;
    if (!m_onThread) {
        // encodeAndKeep() locks the mutex itself to store the entry; calling it with the lock held
        // would deadlock.
        lock.unlock();
        encodeAndKeep(std::move(job));
        return pushed;
    }
    if (!m_thread.joinable())
        m_thread = std::thread([this] { run(); });
    // The job being compressed has already left the queue, so up to five raw frames can be in the
    // worker's hands: four waiting and one in progress.
    m_idle.wait(lock, [this] { return int(m_pending.size()) < kMaxPendingFrames; });
    m_pending.push_back(std::move(job));
    lock.unlock();
    m_workReady.notify_one();
    return pushed;
}

void PreTriggerBuffer::run()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_workReady.wait(lock, [this] { return m_stopping || !m_pending.empty(); });
        if (m_pending.empty())
            return; // stopping, with every frame handed over compressed
        Job job = std::move(m_pending.front());
        m_pending.pop_front();
        // Set before the lock is released; otherwise waitIdle() could see an empty queue and
        // return while this frame is still missing from the ring.
        m_busy = true;
        lock.unlock();
        m_idle.notify_all(); // room in the queue
        encodeAndKeep(std::move(job));
        lock.lock();
        m_busy = false;
        m_idle.notify_all();
    }
}

void PreTriggerBuffer::encodeAndKeep(Job job)
{
    const auto began = std::chrono::steady_clock::now();
    auto jpeg = std::make_shared<std::vector<unsigned char>>();
    try {
        cv::imencode(".jpg", job.frame, *jpeg, {cv::IMWRITE_JPEG_QUALITY, job.quality});
    } catch (const cv::Exception &) {
        jpeg->clear(); // a frame the encoder refuses is not kept
    }
    job.frame.release(); // the tick may have its buffer back
    encodeMicroseconds +=
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began).count();
    ++encodedFrames;
    // Read now, because the next line moves the pointer away.
    const std::size_t bytes = jpeg->size();
    // Fulfilled before the generation check and even when encoding failed, so whoever holds the
    // future gets an answer, if only an empty one.
    job.promise.set_value(std::move(jpeg));
    if (bytes == 0)
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (job.generation != m_generation)
        return; // cleared while it was compressed
    keep(Entry{job.compressed, bytes, job.captureMs, job.sequence});
}

void PreTriggerBuffer::keep(Entry entry)
{
    m_bytes += entry.bytes;
    m_entries.push_back(std::move(entry));
    prune();
    adaptQuality();
}

void PreTriggerBuffer::adaptQuality()
{
    // The size of frames at the present quality, smoothed over a few frames.
    const double newest = double(m_entries.back().bytes);
    // Zero means no average yet, so the first frame sets it. After that, an average of 100000
    // bytes and a new frame of 60000 give 90000.
    m_recentBytes = m_recentBytes > 0.0 ? 0.75 * m_recentBytes + 0.25 * newest : newest;
    // Frames compressed before the last step are still arriving: wait for them.
    if (++m_framesSinceStep < kQualityHoldFrames || m_budgetBytes == 0)
        return;
    // How many frames the ring holds once full.
    double expectedFrames = std::max(0, m_maxFrames);
    const qint64 heldMs = m_entries.back().captureMs - m_entries.front().captureMs;
    if (m_spanMs > 0 && heldMs > 0 && m_entries.size() > 1) {
        // Frames are one more than the intervals between them: 26 frames over 1000 ms make 0.025
        // per ms, so a 30000 ms span is expected to hold 751, or m_maxFrames if that is lower.
        const double perMs = double(m_entries.size() - 1) / double(heldMs);
        expectedFrames = std::min(expectedFrames, perMs * double(m_spanMs) + 1.0);
    }
    const double expectedBytes = m_recentBytes * expectedFrames;
    // A step changes the size by 10-15 %; the gap keeps it from going back and forth.
    int quality = m_quality;
    // With the default 50 MiB budget, 751 frames of 80000 bytes are too much, so quality 90
    // becomes 85; it rises again only once the estimate falls below 70 % of the budget. A nominal
    // quality of 60 or less is never lowered.
    if (expectedBytes > double(m_budgetBytes) && m_quality > kMinJpegQuality)
        quality = std::max(kMinJpegQuality, m_quality - kQualityStep);
    else if (expectedBytes < 0.7 * double(m_budgetBytes) && m_quality < m_nominalQuality)
        quality = std::min(m_nominalQuality, m_quality + kQualityStep);
    if (quality == m_quality)
        return;
    m_quality = quality;
    m_framesSinceStep = 0;
    // Starts the average afresh, so sizes from the old quality do not weigh on the next decision.
    m_recentBytes = 0.0;
}

void PreTriggerBuffer::prune()
{
    const auto dropFront = [this] {
        m_bytes -= m_entries.front().bytes;
        m_entries.pop_front();
    };
    while (!m_entries.empty() && int(m_entries.size()) > std::max(0, m_maxFrames))
        dropFront();
    while (!m_entries.empty() && m_bytes > m_budgetBytes)
        dropFront();
    if (m_spanMs > 0 && !m_entries.empty()) {
        // Age is measured from the newest frame, not from the present time, so a paused source
        // loses nothing. With the newest at 10000 and a span of 3000, a frame at 7000 stays and
        // one at 6999 goes.
        const qint64 oldestKept = m_entries.back().captureMs - m_spanMs;
        while (!m_entries.empty() && m_entries.front().captureMs < oldestKept)
            dropFront();
    }
}

void PreTriggerBuffer::waitIdle(std::unique_lock<std::mutex> &lock)
{
    // Both conditions are needed, since a job in progress is no longer in the queue. Without a
    // worker thread both hold already and this returns at once.
    m_idle.wait(lock, [this] { return m_pending.empty() && !m_busy; });
}

void PreTriggerBuffer::waitForEncoder()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    waitIdle(lock);
}

std::vector<PreTriggerBuffer::Held> PreTriggerBuffer::held(qint64 sinceMs, qint64 untilMs, long long afterSequence)
{
    std::vector<Held> chosen;
    std::unique_lock<std::mutex> lock(m_mutex);
    waitIdle(lock);
    for (const Entry &entry : m_entries) {
        if (entry.captureMs >= sinceMs && entry.captureMs < untilMs && entry.sequence > afterSequence)
            chosen.push_back({entry.frame, entry.captureMs, entry.sequence}); // shares the bytes
    }
    return chosen;
}

int PreTriggerBuffer::replay(const FrameSink &take, qint64 sinceMs, qint64 untilMs, long long afterSequence)
{
    const std::vector<Held> chosen = held(sinceMs, untilMs, afterSequence);
    // A batch at a time: 30 s of decoded 720p would not fit in memory.
    int handed = 0;
    std::vector<cv::Mat> decoded(kDecodeBatch);
    // Twenty frames go in batches of 8, 8 and 4. Each decode writes only its own slot, and the
    // sink is then called in order on the calling thread, without the mutex held.
    for (std::size_t first = 0; first < chosen.size(); first += kDecodeBatch) {
        const int count = int(std::min<std::size_t>(kDecodeBatch, chosen.size() - first));
        cv::parallel_for_(cv::Range(0, count), [&](const cv::Range &range) {
            for (int i = range.start; i < range.end; ++i)
                decoded[i] = cv::imdecode(*chosen[first + i].frame.wait(), cv::IMREAD_COLOR);
        });
        for (int i = 0; i < count; ++i) {
            // A frame that decodes to nothing is skipped and not counted.
            if (!decoded[i].empty()) {
                take(decoded[i], chosen[first + i].captureMs);
                ++handed;
            }
            decoded[i].release(); // the sink keeps a reference if it needs the frame longer
        }
    }
    return handed;
}

void PreTriggerBuffer::clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_frameSize = cv::Size();
    m_quality = m_nominalQuality;
    m_recentBytes = 0.0;
    m_framesSinceStep = 0;
    // With nothing held, queued or being compressed, no job carries the current generation, so it
    // need not change.
    if (m_entries.empty() && m_pending.empty() && !m_busy)
        return;
    ++m_generation; // frames still waiting are compressed but not kept
    m_entries.clear();
    m_bytes = 0;
    m_idle.notify_all();
}

int PreTriggerBuffer::frameCount()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // Waiting first makes the count include frames that were pushed but not yet stored.
    waitIdle(lock);
    return int(m_entries.size());
}

std::size_t PreTriggerBuffer::compressedBytes() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bytes;
}

double PreTriggerBuffer::totalEncodeMs()
{
    return double(encodeMicroseconds.load()) / 1000.0;
}

long long PreTriggerBuffer::totalEncodedFrames()
{
    return encodedFrames.load();
}
