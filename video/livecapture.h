#pragma once

#include <QObject>

#include <opencv2/core.hpp>

#include <functional>
#include <memory>

#include "video/framereader.h"

// A live source (a camera or an IP camera) read on a thread of its own. The thread
// opens the source, then reads it continuously and keeps only the newest frame, so
// the tick always gets the present and never waits on the camera. Opening, failing
// and releasing never block the owner's thread: a released reader finishes on its
// own thread (a hung open included) and releases what it opened there.
class LiveCapture : public QObject
{
    Q_OBJECT

public:
    // Runs on the reader's thread and opens the source; null when it did not open.
    using Opener = std::function<std::unique_ptr<FrameReader>()>;
    // Runs on the owner's thread when the open has ended, unless released first.
    using Done = std::function<void(bool opened)>;

    enum class Failure {
        Ended,   // a failed read that cannot be retried (a GStreamer pipeline that ended)
        Stalled, // reads kept failing for kStallMs
    };

    // Reads that keep failing for this long mean a lost stream.
    static constexpr int kStallMs = 2000;
    // A new open of the same object waits at most this long for the previous reader
    // to let go of its device (two opens of one camera at once fail).
    static constexpr int kHandOverMs = 3000;

    explicit LiveCapture(QObject *parent = nullptr);
    ~LiveCapture() override;

    // Releases whatever is open or pending, then opens with `opener` on a new thread.
    void open(Opener opener, Done done);
    // Never waits: a pending open or a running reader is told to stop and cleans up
    // on its own thread; its results are never delivered.
    void release();

    // Waits up to `timeoutMs` for the reader released last to let go of its source
    // (a window that closes for good lets the next one find the camera free).
    bool waitForRelease(int timeoutMs);

    bool isPending() const; // an open is under way
    bool isOpened() const;  // opened, and the reader has not lost the stream
    bool hasFailed() const; // the reader lost the stream (until the next open or release)

    // A recorded source (its stream has a length) is not read newest-first: the reader
    // queues a few frames and waits for the owner to take them, every one in order, and
    // the end of the stream is its end, not a lost stream.
    static constexpr int kRecordedQueueFrames = 4;
    bool isRecorded() const;
    bool hasNext() const;  // a recorded frame waits to be taken
    bool hasEnded() const; // a recorded source has been read to its end and fully taken
    // The oldest frame of a recorded source not yet taken; false when none waits.
    bool takeNext(cv::Mat &frame, qint64 *captureMs = nullptr);

    // The newest frame not yet taken, with its capture time (steadyMs()); false when no
    // frame came since the last take. `frame`'s old buffer goes back to the reader for
    // reuse when nobody else holds it. A recorded source hands out its next frame.
    bool takeNewest(cv::Mat &frame, qint64 *captureMs = nullptr);

    // Read from the capture when the open succeeded (the capture belongs to the reader).
    double fps() const;
    int frameWidth() const;
    int frameHeight() const;
    int api() const;
    // The rate frames arrive at over the last frames read; 0 until ten have.
    double measuredFps() const;
    long long framesRead() const;

    // The clock of capture times: milliseconds of a monotonic clock.
    static qint64 steadyMs();

    // Reader threads of the whole process that have not ended yet, and a bounded wait
    // for them (at exit, so no thread is still inside a capture library then).
    static int runningReaders();
    static bool waitForReaders(int timeoutMs);

signals:
    // The stream was lost; emitted once per open, on the owner's thread.
    void failed(LiveCapture::Failure failure);

private:
    struct Shared;
    static void run(std::shared_ptr<Shared> shared, std::shared_ptr<Shared> previous, Opener opener, Done done);

    std::shared_ptr<Shared> m_shared;
    std::shared_ptr<Shared> m_released; // the reader released last, until it has ended
};
