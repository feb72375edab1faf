// The frame loop, start/pause/stop, snapshots and manual recording.
#include "app/mainwindow.h"
#include "app/mainwindow_ui.h"

#include <QAction>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QMessageBox>
#include <QPixmap>
#include <QScopeGuard>
#include <QScreen>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <exception>
#include <memory>

#include "core/logging.h"
#include "detection/yolodetector.h"
#include "faces/faceannotations.h"
#include "video/analysisworker.h"
#include "core/channelswap.h"
#include "video/displayscaler.h"
#include "video/frameoverlay.h"
#include "video/snapshot.h"
#include "core/parallelbands.h"
#include "core/stageclock.h"
#include "viewer360/equirect360viewer.h"

namespace {
const QSize kIconSize(24, 24);

bool swapsSides(int rotationAngle)
{
    return rotationAngle == 90 || rotationAngle == 270;
}

int rotateCodeFor(int rotationAngle)
{
    switch (rotationAngle) {
    case 90:
        return cv::ROTATE_90_CLOCKWISE;
    case 180:
        return cv::ROTATE_180;
    case 270:
        return cv::ROTATE_90_COUNTERCLOCKWISE;
    default:
        return -1;
    }
}
} // namespace

void MainWindow::processFrame()
{
    // A message box opened inside a tick (a failed roll-over, a detection clip that
    // cannot be opened) runs the event loop, and the timer must not start a second tick
    // on the half-processed frame.
    if (tickInProgress)
        return;
    tickInProgress = true;
    const auto endOfTick = qScopeGuard([this] {
        startDeferredWrites();
        tickInProgress = false;
    });

    // No new frame: the last one shown stays, and so does currentFrame (a snapshot
    // still saves what is on screen).
    if (!acquireFrame())
        return;

    rotateFrame();

    if (viewer360)
        viewer360->setFrame(currentFrame);

    FaceAnalysisResult faces;
    std::vector<YoloDetection> detections;
    QList<int> triggeredIds;
    // A failing change queue or an empty feature vector abandons the rest of the tick.
    if (!analyseFrame(faces, detections, triggeredIds))
        return;

    drawAnnotations(faces, detections);

    if (addDateTimeToFrame)
        drawTimeOverlay(currentFrame);

    checkFaceExits();

    writeRecordingFrame();

    countFrameRate();

    recordOnDetectionStage(triggeredIds);

    reactToTriggers(triggeredIds);

    showFrame();
}

bool MainWindow::acquireFrame()
{
    const FrameSource::Acquired acquired = frameSource.acquire(currentFrame, fastFilePlayback);
    if (acquired.isOutage()) {
        // The live recording and clip keep the wall clock while the source is away.
        fillRecordingOutage();
        fillClipOutage();
    }
    if (!acquired.isFrame())
        return false;
    ++framesAcquired;
    currentFrameIsRgb = false;
    if (sourceKind == SourceKind::File)
        ui->positionSlider->setPosition(frameSource.filePositionMs());
    return true;
}

void MainWindow::rotateFrame()
{
    velmora::StageTimer rotateTimer(velmora::Stage::Rotate);
    const int rotateCode = rotateCodeFor(rotationAngle);
    if (rotateCode >= 0) {
        cv::Mat rotated;
        cv::rotate(currentFrame, rotated, rotateCode);
        currentFrame = rotated;
    }
    frameWidth = currentFrame.cols;
    frameHeight = currentFrame.rows;
}

bool MainWindow::analyseFrame(FaceAnalysisResult &faces, std::vector<YoloDetection> &detections,
                              QList<int> &triggeredIds)
{
    // A model that did not load was reported when it was loaded; here the face stage is
    // skipped and the rest of the tick (detection, recording, display) goes on.
    const bool faceModelsLoaded = face_detector && face_recognizer && facial_analyzer;
    if (recognizeFace && !faceModelsLoaded && !faceStageSkipLogged) {
        faceStageSkipLogged = true;
        if (!face_detector)
            qCWarning(lcApp) << "face_detector is null!";
        else if (!face_recognizer)
            qCWarning(lcApp) << "face_recognizer is null!";
        else
            qCWarning(lcApp) << "facial_analyzer is null!";
    }
    if (liveAnalysis) {
        analyseBeside(faces, detections, triggeredIds);
        return true;
    }

    if (recognizeFace && faceModelsLoaded) {
        try {
            velmora::StageTimer queueTimer(velmora::Stage::ChangeQueue);
            processRecognitionUpdateQueue();
        } catch (const std::exception &e) {
            qCCritical(lcApp) << "Error in processRecognitionUpdateQueue:" << e.what();
            return false;
        }
        faces = analyzeFaces(currentFrame);
        if (faces.abandonTick)
            return false;
    }

    if (yoloEnabled && yoloDetector) {
        velmora::StageTimer detectTimer(velmora::Stage::ObjectDetect);
        detections = yoloDetector->detect(currentFrame, selectedClasses);
    }

    triggeredIds = trackDetections(detections);
    return true;
}

void MainWindow::drawAnnotations(const FaceAnalysisResult &faces, const std::vector<YoloDetection> &detections)
{
    if (recognizeFace && drawFaceBBox && faces.faces.rows > 0) {
        if (currentFrame.u && !ThreadedVideoWriter::isShared(currentFrame)) {
            // Pixels nobody else holds: drawn where they are, without a copy of the frame.
            velmora::StageTimer drawTimer(velmora::Stage::Drawing);
            velmora::drawFaceAnnotationsOnto(currentFrame, faces.faces, faces.texts);
        } else {
            currentFrame = drawFaceAnnotations(currentFrame, faces.faces, faces.texts);
        }
    }

    if (yoloEnabled && drawYoloBBox && yoloDetector) {
        velmora::StageTimer drawTimer(velmora::Stage::Drawing);
        yoloDetector->drawDetections(currentFrame, detections);
    }
}

void MainWindow::countFrameRate()
{
    ++fpsFrameCount;
    if (fpsTimer.elapsed() >= 1000) {
        if (isVisible()) {
            ui->fpsLabel->setText(
                QStringLiteral("FPS: %1 @ (%2, %3)").arg(fpsFrameCount).arg(frameWidth).arg(frameHeight));
        }
        fpsFrameCount = 0;
        fpsTimer.restart();
    }
}

void MainWindow::showFrame()
{
    velmora::StageTimer convertTimer(velmora::Stage::ColourConvert);
    // In place for real: cvtColor would copy the frame first when source and
    // destination are the same matrix.
    if (ThreadedVideoWriter::isShared(currentFrame)) {
        // Handed to a writer without a copy: the RGB picture goes to a buffer of its own.
        cv::Mat rgb;
        velmora::swapRedBlueInto(currentFrame, rgb);
        currentFrame = rgb;
    } else {
        velmora::swapRedBlueInPlace(currentFrame);
    }
    currentFrameIsRgb = true;
    convertTimer.stop();
    paintVideo(currentFrame);
}

void MainWindow::startDeferredWrites()
{
    // The encoders start on this tick's frame once the tick is done with it (and the
    // tick waits here when an encoder is three frames behind).
    {
        velmora::StageTimer timer(velmora::Stage::ManualWrite);
        recordWriter.startDeferred();
    }
    {
        velmora::StageTimer timer(velmora::Stage::ClipWrite);
        detectionWriter.startDeferred();
    }
}

void MainWindow::paintVideo(const cv::Mat &rgbFrame)
{
    velmora::StageTimer displayTimer(velmora::Stage::Display);
    // A hidden window paints nothing, unless the overview shows its picture.
    const bool shown = isVisible();
    if (!shown && !station.picturesWanted())
        return;
    // Scaled to the label, aspect kept, before it becomes a pixmap, and written in the
    // pixmap's own 32-bit layout: no full-size copy, no conversion inside Qt.
    const QSize box = shown ? ui->videoLabel->size() : QSize(640, 360);
    const QSize target = QSize(rgbFrame.cols, rgbFrame.rows).scaled(box, Qt::KeepAspectRatio);
    if (target.isEmpty())
        return;
    QImage image(target, QImage::Format_RGB32);
    cv::Mat pixels(target.height(), target.width(), CV_8UC4, image.bits(), static_cast<size_t>(image.bytesPerLine()));
    const bool sameSize = target.width() == rgbFrame.cols && target.height() == rgbFrame.rows;
    // Area averaging where pixels would be skipped, bilinear otherwise. With analysis
    // threads beside the picture, OpenCV's own loops are kept off: ours halve first.
    const bool halving = target.width() * 2 <= rgbFrame.cols;
    const bool besidePasses = velmora::AnalysisThreads::besideThisThread();
    if ((besidePasses || (!sameSize && !halving)) && rgbFrame.type() == CV_8UC3) {
        velmora::scaleRgbToBgrx(rgbFrame, pixels); // B, G, R, 255: RGB32 in memory
    } else {
        const cv::Mat *scaled = &rgbFrame;
        if (!sameSize) {
            cv::resize(rgbFrame, displayFrame, cv::Size(target.width(), target.height()), 0.0, 0.0,
                       halving ? cv::INTER_AREA : cv::INTER_LINEAR);
            scaled = &displayFrame;
        }
        cv::cvtColor(*scaled, pixels, cv::COLOR_RGB2BGRA);
    }
    // The overview shows the same picture: shared, not copied.
    if (station.picturesWanted())
        station.showPicture(cameraTitle(), image);
    if (shown)
        ui->videoLabel->setPixmap(QPixmap::fromImage(std::move(image)));
}

void MainWindow::analyseBeside(FaceAnalysisResult &faces, std::vector<YoloDetection> &detections,
                               QList<int> &triggeredIds)
{
    // The passes run on the newest frame on threads of their own; what they found is
    // applied on the window's thread and drawn on every frame until the next result.
    const bool wantFaces = recognizeFace && face_detector && face_recognizer && facial_analyzer;
    const bool wantObjects = yoloEnabled && yoloDetector;
    if ((livePasses.faceWorker() && !wantFaces) || (livePasses.objectWorker() && !wantObjects))
        stopAnalysisWorkers();
    livePasses.ensure(
        wantFaces,
        [this] {
            return [detector = face_detector.get(), recognizer = face_recognizer.get(),
                    analyzer = facial_analyzer.get()](const cv::Mat &frame) {
                return FaceFrameAnalysis::run(frame, *detector, *recognizer, analyzer,
                                              FaceFrameAnalysis::Expressions::Now);
            };
        },
        wantObjects,
        [this] {
            return [detector = yoloDetector.get(), classes = selectedClasses](const cv::Mat &frame) {
                return detector->detect(frame, classes);
            };
        });
    livePasses.offer(currentFrame, framesAcquired);

    takeAnalysisResults();
    // Kept clean, so a result arriving before the next frame can be shown on this one.
    currentFrame.copyTo(liveCleanFrame);
    faces = liveFaces;
    detections = liveDetections;
    // Triggers count analysed frames, as they count ticks without the threads.
    triggeredIds = liveTriggeredIds;
    liveTriggeredIds.clear();
}

bool MainWindow::takeAnalysisResults()
{
    bool taken = false;
    AnalysisWorker<FaceFrameAnalysis>::Finished faceDone;
    if (livePasses.takeFaces(faceDone)) {
        try {
            velmora::StageTimer queueTimer(velmora::Stage::ChangeQueue);
            processRecognitionUpdateQueue();
        } catch (const std::exception &e) {
            qCCritical(lcApp) << "Error in processRecognitionUpdateQueue:" << e.what();
        }
        // A result for a frame of another size (a rotation since) is not drawn.
        liveFaces = FaceAnalysisResult();
        if (!faceDone.result.failed && faceDone.frame.size() == currentFrame.size())
            liveFaces = applyFaceAnalysis(faceDone.frame, faceDone.result);
        liveFaces.abandonTick = false;
        liveFacesFrame = faceDone.frameIndex;
        liveFacesBusyMs = faceDone.waitedMs + faceDone.busyMs;
        taken = true;
    }
    AnalysisWorker<std::vector<YoloDetection>>::Finished objectsDone;
    if (livePasses.takeObjects(objectsDone)) {
        liveDetections.clear();
        if (objectsDone.frame.size() == currentFrame.size())
            liveDetections = std::move(objectsDone.result);
        liveDetectionsFrame = objectsDone.frameIndex;
        liveDetectionsBusyMs = objectsDone.waitedMs + objectsDone.busyMs;
        for (const int id : trackDetections(liveDetections)) {
            if (!liveTriggeredIds.contains(id))
                liveTriggeredIds.append(id);
        }
        taken = true;
    }
    return taken;
}

void MainWindow::onAnalysisFinished()
{
    // A tick in progress takes the result itself; between frames the last one is shown
    // again with what was just found, so boxes appear as soon as they exist.
    if (tickInProgress || !liveAnalysis || !takeAnalysisResults())
        return;
    if (liveCleanFrame.empty() || liveCleanFrame.size() != currentFrame.size() || !isVisible())
        return;
    liveCleanFrame.copyTo(liveShownFrame);
    drawAnalysisOverlays(liveShownFrame, liveFaces, liveDetections);
    velmora::swapRedBlueInPlace(liveShownFrame);
    paintVideo(liveShownFrame);
    ++liveReshows;
}

void MainWindow::drawAnalysisOverlays(cv::Mat &frame, const FaceAnalysisResult &faces,
                                      const std::vector<YoloDetection> &detections)
{
    if (recognizeFace && drawFaceBBox && faces.faces.rows > 0) {
        velmora::StageTimer drawTimer(velmora::Stage::Drawing);
        velmora::drawFaceAnnotationsOnto(frame, faces.faces, faces.texts);
    }
    if (yoloEnabled && drawYoloBBox && yoloDetector) {
        velmora::StageTimer drawTimer(velmora::Stage::Drawing);
        yoloDetector->drawDetections(frame, detections);
    }
    if (addDateTimeToFrame)
        drawTimeOverlay(frame);
}

void MainWindow::stopAnalysisWorkers()
{
    // Waits for the running passes: the models they use may be about to go.
    livePasses.stop();
    liveFaces = FaceAnalysisResult();
    liveDetections.clear();
    liveFacesFrame = -1;
    liveDetectionsFrame = -1;
    liveTriggeredIds.clear();
    liveCleanFrame.release();
}

void MainWindow::writeRecordingFrame()
{
    velmora::StageTimer timer(velmora::Stage::ManualWrite);
    if (!isRecording || !recordWriter.isOpened())
        return;
    syncManualRecorder();
    showRecordingOutcome(manualRecorder.writeFrame(currentFrame, currentFrameCaptureMs));
}

void MainWindow::fillRecordingOutage()
{
    velmora::StageTimer timer(velmora::Stage::ManualWrite);
    if (!isRecording || !recordWriter.isOpened())
        return;
    syncManualRecorder();
    showRecordingOutcome(manualRecorder.fillOutage());
}

void MainWindow::syncManualRecorder()
{
    ManualRecorder::Settings settings;
    settings.folder = outputFolder;
    settings.videoFormat = videoFormat;
    settings.maxFrames = recordMaxFrames;
    settings.live = isLiveSource();
    manualRecorder.setSettings(settings);
}

ManualRecorder::Format MainWindow::recordingFormat(bool withSize)
{
    ManualRecorder::Format format;
    // The screen has no rate of its own.
    if (sourceKind != SourceKind::Screen)
        format.fps = sourceFps();
    if (!withSize)
        return format;
    if (sourceKind == SourceKind::Camera || sourceKind == SourceKind::File) {
        format.size = sourceFrameSize();
    } else if (sourceKind == SourceKind::Screen) {
        if (!currentScreen) {
            format.error = QStringLiteral("No screen available for capture.");
            return format;
        }
        cv::Mat grabbed;
        if (!grabScreen(grabbed)) {
            format.error = QStringLiteral("Failed to grab screen.");
            return format;
        }
        format.size = cv::Size(grabbed.cols, grabbed.rows);
    } else {
        format.size = cv::Size(0, 0); // makes the open fail
    }
    if (swapsSides(rotationAngle))
        std::swap(format.size.width, format.size.height);
    return format;
}

void MainWindow::showRecordingOutcome(const ManualRecorder::Outcome &outcome)
{
    if (!outcome.any())
        return;
    if (isRecording) {
        ui->recordButton->setIcon(loadSvgIcon(QStringLiteral(":/feather/video.svg"), kIconSize, QColor("#FF0000")));
        ui->recordButton->setToolTip(QStringLiteral("Stop Recording"));
        recordVideoAction->setText(QStringLiteral("Stop Recording"));
    } else {
        ui->recordButton->setIcon(loadSvgIcon(QStringLiteral(":/feather/video.svg"), kIconSize, Qt::black));
        ui->recordButton->setToolTip(QStringLiteral("Record Video"));
        recordVideoAction->setText(QStringLiteral("Record Video"));
    }
    if (!outcome.opened.isEmpty())
        setStatus(StatusLine::Topic::Saved,
                  QStringLiteral("Recording to %1").arg(QDir::toNativeSeparators(outcome.opened)));
    else if (!outcome.saved.isEmpty())
        setStatus(StatusLine::Topic::Saved,
                  QStringLiteral("Recording saved: %1").arg(QDir::toNativeSeparators(outcome.saved)));
    // Modal: inside a tick, the tick guard keeps the timer from starting another one.
    if (!outcome.failure.isEmpty())
        QMessageBox::warning(this, QStringLiteral("Recording Failed"), outcome.failure);
}

void MainWindow::onStartPauseClicked()
{
    if (isRunning) {
        frameTimer.stop();
        if (sizeRemembered)
            rememberedSize = size();
        setStartLook();
        ui->recordButton->setEnabled(false);
        ui->rotateLeftButton->setEnabled(false);
        ui->rotateRightButton->setEnabled(false);
        setStatus(StatusLine::Topic::Source, QStringLiteral("Paused"));
        emit watchingChanged(watchingEntry, false);
    } else {
        // A file played to its end plays again from its start.
        if (sourceKind == SourceKind::File && frameSource.fileEnded())
            frameSource.seekFile(0);
        if (sourceKind != SourceKind::Screen) {
            // A camera being reconnected is still the source: the cycle goes on.
            const bool reconnecting = isIpCameraSource() && ipCameraReconnecting;
            if (!sourceIsOpen() && !reconnecting) {
                // A camera still answering starts once it has.
                if (!frameSource.isPending())
                    openSource(sourceEntry(ui->sourceComboBox->currentIndex()), false);
                if (frameSource.isPending()) {
                    startWhenOpened = true;
                    return;
                }
                // A cancelled file dialog leaves nothing to play, not the old frame.
                if (!sourceIsOpen() && sourceKind != SourceKind::Screen)
                    frameSource.setKind(SourceKind::None);
            }
        } else if (!currentScreen) {
            currentScreen = QGuiApplication::primaryScreen();
        }

        if (sourceKind != SourceKind::None) {
            setPauseLook();
            ui->rotateLeftButton->setEnabled(true);
            ui->rotateRightButton->setEnabled(true);
            ui->recordButton->setEnabled(true);
            recordVideoAction->setEnabled(true);
            enlargeForVideo();
            frameTimer.setSingleShot(false);
            frameSource.resetPlaybackClock();
            // The pause is not in a live recording or clip: they go on from now.
            recordPacer.skipTo(LiveCapture::steadyMs());
            detectionPacer.skipTo(LiveCapture::steadyMs());
            frameTimer.start(delayMs);
            setStatus(StatusLine::Topic::Source, QStringLiteral("Playing"));
            emit watchingChanged(watchingEntry, true);
        }
    }

    if (sourceKind != SourceKind::None) {
        isRunning = !isRunning;
        ui->captureButton->setEnabled(true);
    }
}

void MainWindow::stopCapture()
{
    ui->videoLabel->hide();
    ui->fpsLabel->hide();
    frameTimer.stop();
    isRunning = false;

    // A reconnection still pending for the old source must not reopen it.
    frameSource.cancelPendingReconnect();

    if (detectionWriter.isOpened()) {
        detectionWriter.release();
        qCDebug(lcApp) << "Detection video writer released.";
    }
    detectionRecording = false;
    postDetectionCountdown = 0;

    if (isRecording)
        stopRecording();

    // Never waits for a camera that hangs: its reader lets go on its own thread.
    startWhenOpened = false;
    releaseSource();
    setStatus(StatusLine::Topic::Source, QString());
    emit watchingChanged(watchingEntry, false);

    ui->recordButton->setEnabled(false);
    ui->captureButton->setEnabled(false);
    recordVideoAction->setEnabled(false);
    ui->rotateLeftButton->setEnabled(false);
    ui->rotateRightButton->setEnabled(false);

    setStartLook();
    shrinkToControls();

    stopAnalysisWorkers();
    closePresentVisits();
}

void MainWindow::drawTimeOverlay(cv::Mat &frame)
{
    velmora::StageTimer timer(velmora::Stage::TimeStamp);
    FrameOverlay::drawTimeStamp(frame, QDateTime::currentDateTime());
}

void MainWindow::captureFrame()
{
    const auto nothingSaved = [this](const QString &why) {
        qCWarning(lcApp).noquote() << "No snapshot saved:" << why;
        setStatus(StatusLine::Topic::Saved, QStringLiteral("No snapshot saved: %1").arg(why));
    };
    // A camera that is being reconnected still has its last frame on screen.
    const bool hasSource = sourceKind == SourceKind::Screen ? currentScreen != nullptr
                                                            : sourceIsOpen() || sourceKind == SourceKind::Camera;
    if (!hasSource) {
        nothingSaved(QStringLiteral("no video source is open."));
        return;
    }
    if (currentFrame.empty()) {
        nothingSaved(QStringLiteral("no frame has been shown yet."));
        return;
    }

    // After a completed tick the frame is in display (RGB) order; after an abandoned
    // one it is still BGR.
    const Snapshot::Saved saved =
        Snapshot::save(currentFrame, currentFrameIsRgb, outputFolder, imageFormat, QDateTime::currentDateTime());
    if (saved.written)
        setStatus(StatusLine::Topic::Saved,
                  QStringLiteral("Snapshot saved: %1").arg(QDir::toNativeSeparators(saved.path)));
    else
        nothingSaved(QStringLiteral("%1 could not be written.").arg(QDir::toNativeSeparators(saved.path)));
}

void MainWindow::toggleRecording()
{
    if (!isRunning)
        return;

    recordedFrameCount = 0;
    if (isRecording)
        stopRecording();
    else
        startRecording(cv::Size());
}

void MainWindow::stopRecording()
{
    syncManualRecorder();
    showRecordingOutcome(manualRecorder.stop());
}

bool MainWindow::startRecording(const cv::Size &frameSize)
{
    syncManualRecorder();
    showRecordingOutcome(manualRecorder.start(frameSize));
    return isRecording;
}

bool MainWindow::grabScreen(cv::Mat &bgr) const
{
    if (!currentScreen)
        return false;
    const QPixmap picture = currentScreen->grabWindow(0, 0, 0, -1, -1);
    if (picture.isNull())
        return false;
    const QImage rgb = picture.toImage().convertToFormat(QImage::Format_RGB888);
    if (rgb.isNull())
        return false;
    const cv::Mat wrapped(rgb.height(), rgb.width(), CV_8UC3, const_cast<uchar *>(rgb.constBits()),
                          static_cast<size_t>(rgb.bytesPerLine()));
    velmora::swapRedBlueInto(wrapped, bgr); // on this thread: the passes may be in OpenCV's loop
    return true;
}
