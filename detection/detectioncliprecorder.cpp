#include "detection/detectioncliprecorder.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

#include "core/logging.h"
#include "core/outputnames.h"
#include "core/outputspace.h"

DetectionClipRecorder::Outcome DetectionClipRecorder::open()
{
    // Two clips opened within one second would share a name; the later one gets a suffix.
    const QString name = OutputNames::detectionClipName(QDateTime::currentDateTime(), cfg.videoFormat);
    const QString file = OutputNames::uniquePath(QDir(cfg.folder).filePath(name));
    const int fourcc = OutputNames::fourcc(cfg.videoFormat.toLower());

    const Format format = formatOf ? formatOf() : Format();
    const double fps = clipFps(format.fps);
    clipPacer.reset(fps);

    Outcome outcome;
    outcome.path = file;
    if (!format.error.isEmpty()) {
        outcome.event = Event::OpenFailed;
        outcome.message = format.error;
        return outcome;
    }
    // On a nearly full disk the clip could not be finished: do not start one.
    const bool opened = velmora::outputspace::hasRoom(QDir(cfg.folder).absolutePath(), format.size)
                        && clipWriter.open(OutputNames::toOpenCvPath(file), fourcc, fps, format.size, true);
    written = 0;
    clipSize = format.size;
    path = opened ? file : QString();
    qCDebug(lcDetection) << "Detection VideoWriter opened:" << opened << ", file:" << file;
    outcome.event = opened ? Event::Opened : Event::OpenFailed;
    return outcome;
}

void DetectionClipRecorder::dropRepeats()
{
    lastFrame.release();
    lastCompressed = CompressedFrame();
}

bool DetectionClipRecorder::releaseIfCaughtUp(bool force)
{
    // A clip whose episode ended while its writer was behind is closed once it caught up.
    if (!closePending || !(force || !clipWriter.isOpened() || clipWriter.compressedPending() == 0))
        return false;
    closePending = false;
    const bool wasOpen = clipWriter.isOpened();
    clipWriter.release();
    lastCompressed = CompressedFrame();
    return wasOpen;
}

DetectionClipRecorder::Outcome DetectionClipRecorder::close()
{
    Outcome outcome;
    if (clipWriter.isOpened()) {
        clipWriter.release();
        outcome.event = Event::Closed;
        outcome.path = path;
    }
    episodeRunning = false;
    framesToGo = 0;
    closePending = false;
    dropRepeats();
    noSignal = CompressedFrame();
    return outcome;
}

DetectionClipRecorder::Outcome DetectionClipRecorder::onFrame(const cv::Mat &frame, qint64 captureMs,
                                                              bool objectsTriggered)
{
    Outcome outcome;
    // Frames are kept only while a trigger could start a clip with them.
    const bool buffering = cfg.armed && cfg.preSeconds > 0;
    PreTriggerBuffer::Pushed pushed;
    if (buffering) {
        if (cfg.live) {
            // By capture time; the count only guards memory against a runaway source.
            ring.setBounds(qint64(cfg.preSeconds) * 1000, int(std::ceil(cfg.preSeconds * FramePacer::kMaxFps)));
        } else {
            // One clip frame per frame, at the rate the clip is opened with; and the
            // trigger frame, which is in the ring too when the clip takes it.
            ring.setBounds(0, int(std::lround(cfg.preSeconds * clipFps(cfg.sourceFps))) + 1);
        }
        // Every frame is kept, the clip's own too: a later clip in another file may
        // begin with them.
        pushed = ring.push(frame, captureMs);
    } else if (episodeRunning && clipWriter.isOpened() && clipWriter.compressedPending() > 0) {
        // Switched off while the clip's writer is still behind: its frames go on being
        // compressed for it, but none is kept for later.
        ring.setBounds(0, 1);
        pushed = ring.push(frame, captureMs);
    } else {
        ring.clear();
    }

    // A new trigger does not wait for a closing clip: the episode gets its own file.
    const bool triggered = cfg.armed && objectsTriggered;
    if (releaseIfCaughtUp(triggered)) {
        outcome.event = Event::Closed;
        outcome.path = path;
    }

    bool episodeStarted = false;
    bool parkedFile = false;
    if (triggered) {
        // A writer parked open by the fewer-files mode takes the next episode.
        parkedFile = !episodeRunning && clipWriter.isOpened();
        if (!episodeRunning) {
            bool ready = parkedFile;
            if (!parkedFile) {
                const Outcome opened = open();
                ready = opened.event == Event::Opened;
                if (ready || !failureReported)
                    outcome = opened;
                failureReported = !ready;
            }
            if (ready) {
                episodeRunning = true;
                episodeStarted = true;
                // A new episode in a parked file starts its own timeline: the time
                // between episodes is not in the clip.
                clipPacer.reset(clipPacer.fps());
                dropRepeats();
            }
        }
        framesToGo = cfg.bufferFrames;
    }

    if (!episodeRunning || !clipWriter.isOpened())
        return outcome;
    if (!velmora::outputspace::hasRoom(QDir(cfg.folder).absolutePath(), clipSize)) {
        qCWarning(lcDetection) << "Detection clip closed, the disk is almost full:" << cfg.folder;
        clipWriter.release();
        episodeRunning = false;
        framesToGo = 0;
        dropRepeats();
        outcome.event = Event::Closed;
        outcome.path = path;
        return outcome;
    }
    if (episodeStarted && buffering)
        writePreTriggerFrames(parkedFile, pushed.sequence, captureMs);
    // A live source's frames are placed by their capture times, so the clip plays in
    // real time; the buffer frames after the trigger count frames written.
    int copies = 1;
    bool afterOutage = false;
    if (cfg.live) {
        afterOutage = clipPacer.inOutage() && noSignal.isValid();
        const FramePacer::Placement placement = clipPacer.place(captureMs);
        copies = placement.write ? placement.repeats + 1 : 0;
        if (lastFrame.empty() && !lastCompressed.isValid())
            copies = std::min(copies, 1);
    }
    // The episode ends once the buffer frames are written (one more even with none).
    if (!objectsTriggered)
        copies = std::min(copies, std::max(framesToGo, 1));
    if (copies <= 0)
        return outcome;
    for (int copy = 0; copy + 1 < copies; ++copy) {
        if (afterOutage)
            clipWriter.writeCompressed(noSignal);
        else if (lastCompressed.isValid())
            clipWriter.writeCompressed(lastCompressed);
        else
            clipWriter.writeShared(lastFrame);
    }
    if (pushed.frame.isValid() && clipWriter.compressedPending() > 0) {
        // Behind the buffered frames: this one waits with them, compressed.
        clipWriter.writeCompressed(pushed.frame);
        lastCompressed = pushed.frame;
        lastFrame.release();
    } else {
        // The writer silently drops frames of another size than it was opened with (a
        // rotation during an episode, a source reporting a size it does not deliver).
        cv::Mat sized = frame;
        if (frame.size() != clipSize && !frame.empty())
            cv::resize(frame, sized, clipSize);
        clipWriter.writeSharedDeferred(sized);
        lastFrame = sized;
        lastCompressed = CompressedFrame();
    }
    lastSequence = pushed.sequence;
    noSignal = CompressedFrame();
    written += copies;
    if (objectsTriggered)
        return outcome;
    framesToGo -= copies;
    if (framesToGo > 0)
        return outcome;
    episodeRunning = false;
    lastFrame.release();
    const bool parkOpen = cfg.fewerFiles && static_cast<unsigned int>(written) <= cfg.maxFrames;
    if (parkOpen)
        return outcome;
    // Closing waits for every frame queued: not in the tick while buffered ones remain.
    if (clipWriter.compressedPending() > 0) {
        closePending = true;
        return outcome;
    }
    lastCompressed = CompressedFrame();
    clipWriter.release();
    outcome.event = Event::Closed;
    outcome.path = path;
    return outcome;
}

DetectionClipRecorder::Outcome DetectionClipRecorder::fillOutage(qint64 nowMs)
{
    Outcome outcome;
    if (releaseIfCaughtUp(false)) {
        outcome.event = Event::Closed;
        outcome.path = path;
    }
    if (!episodeRunning || !clipWriter.isOpened() || !cfg.live)
        return outcome;
    if (lastFrame.empty() && !lastCompressed.isValid())
        return outcome;
    int count = clipPacer.fillUntil(nowMs);
    if (count <= 0)
        return outcome;
    if (!noSignal.isValid()) {
        cv::Mat last = lastFrame;
        if (last.empty()) {
            const CompressedFrame::Bytes bytes = lastCompressed.wait();
            if (bytes && !bytes->empty())
                last = cv::imdecode(*bytes, cv::IMREAD_COLOR);
        }
        if (last.empty() || !noSignalOf)
            return outcome;
        noSignal = noSignalOf(last);
    }
    // The episode runs out by its buffer frames, the camera away or not.
    count = std::min(count, std::max(framesToGo, 1));
    for (int slot = 0; slot < count; ++slot)
        clipWriter.writeCompressed(noSignal);
    written += count;
    framesToGo -= count;
    if (framesToGo > 0)
        return outcome;
    episodeRunning = false;
    lastFrame.release();
    noSignal = CompressedFrame();
    if (cfg.fewerFiles && static_cast<unsigned int>(written) <= cfg.maxFrames)
        return outcome;
    // Closed once the writer has written what it was handed, without the tick waiting.
    closePending = true;
    return outcome;
}

void DetectionClipRecorder::writePreTriggerFrames(bool parkedFile, long long triggerSequence, qint64 captureMs)
{
    // A live clip reaches back by capture time; a file's by frames, bounded by the ring.
    qint64 sinceMs = -PreTriggerBuffer::kNoLimitMs;
    qint64 untilMs = PreTriggerBuffer::kNoLimitMs;
    if (cfg.live) {
        sinceMs = captureMs - qint64(cfg.preSeconds) * 1000;
        untilMs = captureMs;
    }
    const long long afterSequence = parkedFile ? lastSequence : -1;
    // Handed over compressed: the writer decodes them on its own threads.
    for (const PreTriggerBuffer::Held &held : ring.held(sinceMs, untilMs, afterSequence)) {
        if (held.sequence >= triggerSequence)
            break; // the trigger frame itself follows
        int copies = 1;
        if (cfg.live) {
            const FramePacer::Placement placement = clipPacer.place(held.captureMs);
            copies = placement.write ? placement.repeats + 1 : 0;
            if (!lastCompressed.isValid())
                copies = std::min(copies, 1);
        }
        for (int copy = 0; copy < copies; ++copy)
            clipWriter.writeCompressed(copy + 1 < copies ? lastCompressed : held.frame);
        if (copies > 0)
            lastCompressed = held.frame;
        written += copies;
    }
}
