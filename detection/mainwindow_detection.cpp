// The window's object detection: the detector's life, tracking and triggers, the
// reactions (sound, image, log row) and recording on detection.
#include "app/mainwindow.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QImage>
#include <QMessageBox>
#include <QPixmap>
#include <QScopeGuard>
#include <QScreen>
#include <QSqlError>
#include <QSqlQuery>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

#include "detection/objecttracking.h"
#include "detection/triggergate.h"
#include "detection/yolodetector.h"
#include "settings/modelproblem.h"
#include "video/outputnames.h"
#include "video/stageclock.h"
#include "video/outputspace.h"

void MainWindow::initYoloDetector(bool useCuda)
{
    // A held detector would be leaked by a plain pointer; here it simply goes, once no
    // analysis thread is using it.
    stopAnalysisWorkers();
    yoloDetector.reset();
    const QString analysis = QStringLiteral("Object detection");
    const QString cfg = QStringLiteral("yolov4.cfg");
    const QString weights = QStringLiteral("yolov4.weights");
    const QString names = QStringLiteral("coco.names");

    // Without the names file a network would run and never match a class: detection is
    // off for any missing file, not only for the two OpenCV refuses.
    QList<velmora::ModelProblem> problems;
    for (const QString &file : {cfg, weights, names}) {
        const velmora::ModelProblem problem = velmora::ModelProblem::checkFile(file);
        if (problem.isProblem())
            problems << problem;
    }
    if (!problems.isEmpty()) {
        reportModelProblems(analysis, problems);
        return;
    }

    const auto failed = [&](const QString &what) {
        // OpenCV names the file it choked on; the weights unless it says the cfg.
        const QString file = what.contains(cfg) || what.contains(QLatin1String(".cfg")) ? cfg : weights;
        reportModelProblems(analysis, {velmora::ModelProblem::fromLoadFailure(file, what)});
    };
    try {
        auto detector = std::make_unique<YoloDetector>();
        detector->configureBackend(useCuda);
        if (!detector->isNetworkLoaded()) {
            reportModelProblems(analysis, {velmora::ModelProblem(
                                              velmora::ModelProblem::Cause::FileUnreadable, weights,
                                              QStringLiteral("empty, cut short or not made for %1").arg(cfg))});
            return;
        }
        if (detector->names().empty()) {
            reportModelProblems(analysis, {velmora::ModelProblem(velmora::ModelProblem::Cause::FileUnreadable,
                                                                 names, QStringLiteral("no class names in it"))});
            return;
        }
        yoloDetector = std::move(detector);
        reportModelProblems(analysis, {});
    } catch (const cv::Exception &e) {
        qWarning() << "Failed to initialize YOLO detector:" << e.what();
        failed(QString::fromUtf8(e.what()));
    } catch (const std::exception &e) {
        qWarning() << "Failed to initialize YOLO detector:" << e.what();
        failed(QString::fromUtf8(e.what()));
    }
}

void MainWindow::releaseYoloDetector()
{
    stopAnalysisWorkers();
    yoloDetector.reset();
}

QList<int> MainWindow::trackDetections(const std::vector<YoloDetection> &detections)
{
    velmora::StageTimer timer(velmora::Stage::TrackGate);
    if (!triggerGate)
        triggerGate = std::make_unique<TriggerGate>(2000, 0.5f, 10, 5);
    const auto classNameOf = [this](int classId) {
        return yoloDetector ? yoloDetector->className(classId) : std::string();
    };
    return velmora::trackObjects(trackedObjects, nextObjectId, detections, trackTtlFrames, trackIouThreshold,
                                 *triggerGate, classNameOf);
}

bool MainWindow::openDetectionVideoWriter()
{
    // Two clips opened within one second would share a name; the later one gets a suffix.
    const QString name = OutputNames::detectionClipName(QDateTime::currentDateTime(), videoFormat);
    const QString path = OutputNames::uniquePath(QDir(detectionVideoFolder).filePath(name));
    const int fourcc = OutputNames::fourcc(videoFormat.toLower());

    double fps = sourceKind == QLatin1String("screen") ? 0.0 : sourceFps();
    if (!(fps > 0.0)) // unknown rates come back as 0, or NaN from some back ends
        fps = 30.0;
    detectionPacer.reset(fps);

    int width = 0;
    int height = 0;
    if (sourceKind == QLatin1String("camera") || sourceKind == QLatin1String("file")) {
        const cv::Size size = sourceFrameSize();
        width = size.width;
        height = size.height;
    } else if (sourceKind == QLatin1String("screen")) {
        if (!currentScreen) {
            QMessageBox::warning(this, QStringLiteral("Recording Failed"),
                                 QStringLiteral("No screen available for capture."));
            return false;
        }
        const QPixmap grab = currentScreen->grabWindow(0);
        if (grab.isNull()) {
            QMessageBox::warning(this, QStringLiteral("Recording Failed"), QStringLiteral("Failed to grab screen."));
            return false;
        }
        const QImage image = grab.toImage().convertToFormat(QImage::Format_RGB888);
        width = image.width();
        height = image.height();
    }
    if (rotationAngle == 90 || rotationAngle == 270)
        std::swap(width, height);

    // On a nearly full disk the clip could not be finished: do not start one.
    const bool opened =
        velmora::outputspace::hasRoom(QDir(detectionVideoFolder).absolutePath(), cv::Size(width, height))
        && detectionWriter.open(OutputNames::toOpenCvPath(path), fourcc, fps, cv::Size(width, height), true);
    detectionFramesWritten = 0;
    detectionFrameSize = cv::Size(width, height);
    detectionClipPath = opened ? path : QString();
    qDebug() << "Detection VideoWriter opened:" << opened << ", file:" << path;
    return opened;
}

void MainWindow::recordOnDetectionStage(const QList<int> &triggeredIds)
{
    velmora::StageTimer timer(velmora::Stage::ClipWrite);
    // Frames are kept only while a trigger could start a clip with them.
    const bool buffering = yoloEnabled && recordOnDetection && preDetectionSeconds > 0;
    PreTriggerBuffer::Pushed pushed;
    if (buffering) {
        if (isLiveSource()) {
            // By capture time; the count only guards memory against a runaway source.
            preTriggerBuffer.setBounds(qint64(preDetectionSeconds) * 1000,
                                       int(std::ceil(preDetectionSeconds * FramePacer::kMaxFps)));
        } else {
            // One clip frame per frame, at the rate the clip is opened with; and the
            // trigger frame, which is in the ring too when the clip takes it.
            double fps = sourceKind == QLatin1String("screen") ? 0.0 : sourceFps();
            if (!(fps > 0.0))
                fps = 30.0;
            preTriggerBuffer.setBounds(0, int(std::lround(preDetectionSeconds * fps)) + 1);
        }
        // Every frame is kept, the clip's own too: a later clip in another file may
        // begin with them.
        pushed = preTriggerBuffer.push(currentFrame, currentFrameCaptureMs);
    } else if (detectionRecording && detectionWriter.isOpened() && detectionWriter.compressedPending() > 0) {
        // Switched off while the clip's writer is still behind: its frames go on being
        // compressed for it, but none is kept for later.
        preTriggerBuffer.setBounds(0, 1);
        pushed = preTriggerBuffer.push(currentFrame, currentFrameCaptureMs);
    } else {
        preTriggerBuffer.clear();
    }

    // A clip whose episode ended while its writer was behind is closed once it caught
    // up; a new trigger before that waits for it, so that the episode gets its own file.
    const bool triggered = yoloEnabled && !triggeredIds.isEmpty() && recordOnDetection;
    if (detectionClosing && (triggered || !detectionWriter.isOpened() || detectionWriter.compressedPending() == 0)) {
        detectionClosing = false;
        detectionWriter.release();
        lastClipCompressed = CompressedFrame();
    }

    bool episodeStarted = false;
    bool parkedFile = false;
    if (triggered) {
        // A writer parked open by the fewer-files mode takes the next episode.
        parkedFile = !detectionRecording && detectionWriter.isOpened();
        if (!detectionRecording && (parkedFile || openDetectionVideoWriter())) {
            detectionRecording = true;
            episodeStarted = true;
            // A new episode in a parked file starts its own timeline: the time between
            // episodes is not in the clip.
            detectionPacer.reset(detectionPacer.fps());
            lastClipFrame.release();
            lastClipCompressed = CompressedFrame();
        }
        postDetectionCountdown = postDetectionBufferFrames;
    }

    if (!detectionRecording || !detectionWriter.isOpened())
        return;
    if (!velmora::outputspace::hasRoom(QDir(detectionVideoFolder).absolutePath(), detectionFrameSize)) {
        qWarning() << "Detection clip closed, the disk is almost full:" << detectionVideoFolder;
        detectionWriter.release();
        detectionRecording = false;
        postDetectionCountdown = 0;
        lastClipFrame.release();
        lastClipCompressed = CompressedFrame();
        return;
    }
    if (episodeStarted && buffering)
        writePreTriggerFrames(parkedFile, pushed.sequence);
    // A live source's frames are placed by their capture times, so the clip plays in
    // real time; the buffer frames after the trigger count frames written.
    int copies = 1;
    bool afterOutage = false;
    if (isLiveSource()) {
        afterOutage = detectionPacer.inOutage() && clipNoSignalFrame.isValid();
        const FramePacer::Placement placement = detectionPacer.place(currentFrameCaptureMs);
        copies = placement.write ? placement.repeats + 1 : 0;
        if (lastClipFrame.empty() && !lastClipCompressed.isValid())
            copies = std::min(copies, 1);
    }
    // The episode ends once the buffer frames are written (one more even with none).
    if (triggeredIds.isEmpty())
        copies = std::min(copies, std::max(postDetectionCountdown, 1));
    if (copies <= 0)
        return;
    for (int copy = 0; copy + 1 < copies; ++copy) {
        if (afterOutage)
            detectionWriter.writeCompressed(clipNoSignalFrame);
        else if (lastClipCompressed.isValid())
            detectionWriter.writeCompressed(lastClipCompressed);
        else
            detectionWriter.writeShared(lastClipFrame);
    }
    if (pushed.frame.isValid() && detectionWriter.compressedPending() > 0) {
        // Behind the buffered frames: this one waits with them, compressed.
        detectionWriter.writeCompressed(pushed.frame);
        lastClipCompressed = pushed.frame;
        lastClipFrame.release();
    } else {
        // The writer silently drops frames of another size than it was opened with (a
        // rotation during an episode, a source reporting a size it does not deliver).
        cv::Mat frame = currentFrame;
        if (currentFrame.size() != detectionFrameSize && !currentFrame.empty())
            cv::resize(currentFrame, frame, detectionFrameSize);
        detectionWriter.writeSharedDeferred(frame);
        lastClipFrame = frame;
        lastClipCompressed = CompressedFrame();
    }
    lastClipSequence = pushed.sequence;
    clipNoSignalFrame = CompressedFrame();
    detectionFramesWritten += copies;
    const int written = detectionFramesWritten;
    if (!triggeredIds.isEmpty())
        return;
    postDetectionCountdown -= copies;
    if (postDetectionCountdown > 0)
        return;
    detectionRecording = false;
    lastClipFrame.release();
    const bool parkOpen = fewerFiles && static_cast<unsigned int>(written) <= recordMaxFrames;
    if (parkOpen)
        return;
    // Closing waits for every frame queued: not in the tick while buffered ones remain.
    if (detectionWriter.compressedPending() > 0) {
        detectionClosing = true;
        return;
    }
    lastClipCompressed = CompressedFrame();
    detectionWriter.release();
}

void MainWindow::fillClipOutage()
{
    velmora::StageTimer timer(velmora::Stage::ClipWrite);
    // An episode that ended while its writer was behind closes once it caught up.
    if (detectionClosing && (!detectionWriter.isOpened() || detectionWriter.compressedPending() == 0)) {
        detectionClosing = false;
        detectionWriter.release();
        lastClipCompressed = CompressedFrame();
    }
    if (!detectionRecording || !detectionWriter.isOpened() || !isLiveSource())
        return;
    if (lastClipFrame.empty() && !lastClipCompressed.isValid())
        return;
    int count = detectionPacer.fillUntil(LiveCapture::steadyMs());
    if (count <= 0)
        return;
    if (!clipNoSignalFrame.isValid()) {
        cv::Mat last = lastClipFrame;
        if (last.empty()) {
            const CompressedFrame::Bytes bytes = lastClipCompressed.wait();
            if (bytes && !bytes->empty())
                last = cv::imdecode(*bytes, cv::IMREAD_COLOR);
        }
        if (last.empty())
            return;
        clipNoSignalFrame = makeNoSignalFrame(last);
    }
    // The episode runs out by its buffer frames, the camera away or not.
    count = std::min(count, std::max(postDetectionCountdown, 1));
    for (int slot = 0; slot < count; ++slot)
        detectionWriter.writeCompressed(clipNoSignalFrame);
    detectionFramesWritten += count;
    postDetectionCountdown -= count;
    if (postDetectionCountdown > 0)
        return;
    detectionRecording = false;
    lastClipFrame.release();
    clipNoSignalFrame = CompressedFrame();
    if (fewerFiles && static_cast<unsigned int>(detectionFramesWritten) <= recordMaxFrames)
        return;
    // Closed once the writer has written what it was handed, without the tick waiting.
    detectionClosing = true;
}

void MainWindow::writePreTriggerFrames(bool parkedFile, long long triggerSequence)
{
    // A live clip reaches back by capture time; a file's by frames, bounded by the buffer.
    const bool live = isLiveSource();
    qint64 sinceMs = -PreTriggerBuffer::kNoLimitMs;
    qint64 untilMs = PreTriggerBuffer::kNoLimitMs;
    if (live) {
        sinceMs = currentFrameCaptureMs - qint64(preDetectionSeconds) * 1000;
        untilMs = currentFrameCaptureMs;
    }
    const long long afterSequence = parkedFile ? lastClipSequence : -1;
    // Handed over compressed: the writer decodes them on its own threads.
    for (const PreTriggerBuffer::Held &held : preTriggerBuffer.held(sinceMs, untilMs, afterSequence)) {
        if (held.sequence >= triggerSequence)
            break; // the trigger frame itself follows
        int copies = 1;
        if (live) {
            const FramePacer::Placement placement = detectionPacer.place(held.captureMs);
            copies = placement.write ? placement.repeats + 1 : 0;
            if (!lastClipCompressed.isValid())
                copies = std::min(copies, 1);
        }
        for (int copy = 0; copy < copies; ++copy)
            detectionWriter.writeCompressed(copy + 1 < copies ? lastClipCompressed : held.frame);
        if (copies > 0)
            lastClipCompressed = held.frame;
        detectionFramesWritten += copies;
    }
}

void MainWindow::reactToTriggers(const QList<int> &triggeredIds)
{
    velmora::StageTimer timer(velmora::Stage::Reactions);
    if (!yoloEnabled || triggeredIds.isEmpty())
        return;
    if (!(beepTimer.elapsed() > beepIntervalMs))
        return;

    if (enableBeepOnDetection)
        beepSound.play();

    if (enableSaveOnDetection && !currentFrame.empty()) {
        const QString name =
            QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd_HHmmss_zzz")) + detectionImageFormat;
        // Reactions within one millisecond must not overwrite the image an earlier row points to.
        const QString path = OutputNames::uniquePath(QDir(detectionImageFolder).filePath(name));
        try {
            cv::imwrite(OutputNames::toOpenCvPath(path), currentFrame);
        } catch (const cv::Exception &e) {
            // An extension OpenCV has no encoder for throws; the tick must go on.
            qWarning() << "Failed to write detection image:" << path << e.what();
        }

        QStringList names;
        for (const int id : triggeredIds) {
            for (const TrackedObject &object : trackedObjects) {
                if (object.id == id) {
                    names << QString::fromStdString(yoloDetector ? yoloDetector->className(object.classId)
                                                                 : std::string());
                    break;
                }
            }
        }
        const QString objectNames = names.join(QLatin1Char(','));

        // Kept and written later when the store is busy; "✅ Logged detection:" comes from
        // the store once the row is really in.
        // The clip this trigger went into goes with the row when old rows are removed.
        const QString clip = detectionRecording && detectionWriter.isOpened() ? detectionClipPath : QString();
        const velmora::StoreWriter::Attempt attempt =
            storeWriter.write(velmora::StoreWrite::detection(objectNames, path, clip));
        if (attempt.outcome == velmora::StoreWriter::Outcome::Failed)
            qWarning() << "❌ Failed to insert detection log:" << attempt.error;
    }

    beepTimer.restart();
}
