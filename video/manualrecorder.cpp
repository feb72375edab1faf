#include "video/manualrecorder.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "core/logging.h"
#include "core/outputnames.h"
#include "core/outputspace.h"
#include "video/frameoverlay.h"
#include "video/livecapture.h"

ManualRecorder::ManualRecorder()
    : noSignalOf(&FrameOverlay::makeNoSignalFrame)
    , roomFor(&velmora::outputspace::hasRoom)
    , now(&LiveCapture::steadyMs)
{}

ManualRecorder::Outcome ManualRecorder::start(const cv::Size &frameSize)
{
    Outcome outcome;
    open(frameSize, false, outcome);
    return outcome;
}

ManualRecorder::Outcome ManualRecorder::stop()
{
    Outcome outcome;
    finish(false, outcome);
    return outcome;
}

bool ManualRecorder::open(const cv::Size &knownSize, bool rollOver, Outcome &outcome)
{
    framesInFile = 0;
    const QString path = OutputNames::uniquePath(
        QDir(cfg.folder).filePath(OutputNames::timeStampedName(QDateTime::currentDateTime(), cfg.videoFormat)));
    const int fourcc = OutputNames::fourcc(cfg.videoFormat);

    // A live roll-over keeps the timeline's rate, also while the camera is away.
    const bool keepRate = rollOver && cfg.live;
    const bool needSize = knownSize.empty();
    Format format;
    if ((needSize || !keepRate) && formatOf)
        format = formatOf(needSize);
    double fps = keepRate ? timeline.fps() : format.fps;
    if (!(fps > 0.0))
        fps = FramePacer::kFallbackFps;
    // The pacer and the file agree on the rate; a roll-over keeps the timeline.
    if (!rollOver)
        timeline.reset(fps);

    if (needSize && !format.error.isEmpty()) {
        outcome.failure = format.error;
        return false;
    }
    const cv::Size size = needSize ? format.size : knownSize;

    bool opened = false;
    try {
        // On a nearly full disk the file could not be finished: refuse it like any other.
        if (!roomFor || roomFor(QDir(cfg.folder).absolutePath(), size))
            opened = fileWriter.open(OutputNames::toOpenCvPath(path), fourcc, fps, size, true);
    } catch (const cv::Exception &e) {
        qCWarning(lcVideo) << "VideoWriter error:" << e.what();
        opened = false;
    }
    qCDebug(lcVideo) << "Trying to open VideoWriter with file:" << path << ", success:" << opened;

    if (opened) {
        isRecording = true;
        filePath = path;
        fileSize = size;
        outcome.opened = path;
        return true;
    }
    fileWriter.release();
    isRecording = false;
    outcome.opened.clear();
    outcome.failure = QString::fromLatin1(kOpenFailedText);
    return false;
}

void ManualRecorder::finish(bool rollOver, Outcome &outcome)
{
    // A live recording lasts until the moment it is stopped: the last frame stays on
    // for the slots up to now.
    if (!rollOver && cfg.live && !lastFrame.empty() && fileWriter.isOpened()) {
        const bool outage = timeline.inOutage() && noSignal.isValid();
        const FramePacer::Placement placement = timeline.place(now());
        fileWriter.startDeferred();
        for (int copy = 0; copy < placement.repeats; ++copy) {
            if (outage)
                fileWriter.writeCompressed(noSignal);
            else
                fileWriter.writeShared(lastFrame);
        }
    }
    fileWriter.release();
    isRecording = false;
    framesInFile = 0;
    if (rollOver)
        return;
    lastFrame.release();
    noSignal = CompressedFrame();
    outcome.opened.clear();
    outcome.saved = filePath;
}

bool ManualRecorder::hasRoom(const cv::Size &frameSize, Outcome &outcome)
{
    if (!roomFor || roomFor(QFileInfo(filePath).absolutePath(), frameSize))
        return true;
    qCWarning(lcVideo) << "Recording stopped, the disk is almost full:" << filePath;
    finish(false, outcome);
    outcome.failure = QString::fromLatin1(kDiskFullText);
    return false;
}

bool ManualRecorder::rollOverIfFull(const cv::Size &knownSize, Outcome &outcome)
{
    // 0 is what an unreadable setting reads as: no limit, not a file for every frame.
    if (cfg.maxFrames == 0 || static_cast<unsigned int>(framesInFile) < cfg.maxFrames)
        return true;
    const QString full = filePath;
    finish(true, outcome);
    if (open(knownSize, true, outcome))
        return true;
    // The frames so far are in the file that filled up.
    outcome.saved = full;
    lastFrame.release();
    noSignal = CompressedFrame();
    return false;
}

ManualRecorder::Outcome ManualRecorder::writeFrame(const cv::Mat &frame, qint64 captureMs)
{
    Outcome outcome;
    if (!isRecording || !fileWriter.isOpened())
        return outcome;

    // A writer silently drops frames of another size, so a source that changes size
    // (or a rotation while recording) starts a file of the new size instead.
    const cv::Size size(frame.cols, frame.rows);
    if (size != fileSize) {
        qCWarning(lcVideo) << "Frame size changed from" << fileSize.width << "x" << fileSize.height << "to"
                           << size.width << "x" << size.height << "; starting a new recording file.";
        const bool nothingWritten = framesInFile == 0;
        finish(false, outcome);
        if (nothingWritten && QFile::remove(outcome.saved))
            outcome.saved.clear();
        if (!open(size, false, outcome))
            return outcome;
    }

    if (!hasRoom(size, outcome))
        return outcome;

    // A live source's frames are placed by their capture times, so the file plays in
    // real time whatever the tick rate; a file's frames are written one each.
    int copies = 1;
    bool afterOutage = false;
    if (cfg.live) {
        afterOutage = timeline.inOutage() && noSignal.isValid();
        const FramePacer::Placement placement = timeline.place(captureMs);
        copies = placement.write ? placement.repeats + 1 : 0;
    }
    for (int copy = 0; copy < copies; ++copy) {
        const bool repeat = copy + 1 < copies;
        // No copy: the frame is not drawn on again, and the caller leaves a shared
        // frame alone. The slots just before a frame that ends an outage still belong
        // to the outage.
        if (repeat && afterOutage)
            fileWriter.writeCompressed(noSignal);
        else if (repeat)
            fileWriter.writeShared(lastFrame);
        else
            fileWriter.writeSharedDeferred(frame);
        ++framesInFile;
        // The timeline runs on across the files of one recording.
        if (!rollOverIfFull(cv::Size(), outcome))
            return outcome;
    }
    if (copies > 0) {
        lastFrame = frame;
        noSignal = CompressedFrame();
    }
    return outcome;
}

ManualRecorder::Outcome ManualRecorder::fillOutage()
{
    Outcome outcome;
    if (!isRecording || !fileWriter.isOpened() || !cfg.live || lastFrame.empty())
        return outcome;
    const int slotCount = timeline.fillUntil(now());
    if (slotCount <= 0)
        return outcome;
    if (!hasRoom(fileSize, outcome))
        return outcome;
    writeNoSignalSlots(slotCount, outcome);
    return outcome;
}

bool ManualRecorder::writeNoSignalSlots(int slotCount, Outcome &outcome)
{
    if (!noSignal.isValid() && noSignalOf)
        noSignal = noSignalOf(lastFrame);
    if (!noSignal.isValid())
        return true;
    for (int slot = 0; slot < slotCount; ++slot) {
        fileWriter.writeCompressed(noSignal);
        ++framesInFile;
        // The source is away: the next file takes the size and rate of this one.
        if (!rollOverIfFull(fileSize, outcome))
            return false;
    }
    return true;
}
