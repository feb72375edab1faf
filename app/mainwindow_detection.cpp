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

#include "core/logging.h"
#include "detection/objecttracking.h"
#include "detection/triggergate.h"
#include "detection/yolodetector.h"
#include "detection/yololoader.h"
#include "settings/modelproblem.h"
#include "core/outputnames.h"
#include "core/stageclock.h"
#include "core/outputspace.h"

void MainWindow::initYoloDetector(bool useCuda)
{
    // A camera window uses the detector the main window loaded.
    if (isCameraWindow()) {
        stopAnalysisWorkers();
        return;
    }
    // The held detector goes once no analysis thread of any camera is using it.
    station.stopPasses();
    yoloDetector.reset();
    velmora::LoadedDetector loaded = velmora::loadYoloDetector(useCuda);
    yoloDetector = std::move(loaded.detector);
    reportModelProblems(QStringLiteral("Object detection"), loaded.problems);
    station.modelsReplaced();
}

void MainWindow::releaseYoloDetector()
{
    if (isCameraWindow()) {
        stopAnalysisWorkers();
        return;
    }
    station.stopPasses();
    yoloDetector.reset();
    station.modelsReplaced();
}

QList<int> MainWindow::trackDetections(const std::vector<YoloDetection> &detections)
{
    velmora::StageTimer timer(velmora::Stage::TrackGate);
    if (!triggerGate)
        triggerGate = TriggerGate::makeDefault();
    const auto classNameOf = [this](int classId) {
        return yoloDetector ? yoloDetector->className(classId) : std::string();
    };
    return velmora::trackObjects(trackedObjects, nextObjectId, detections, trackTtlFrames, trackIouThreshold,
                                 *triggerGate, classNameOf);
}

void MainWindow::syncClipRecorder()
{
    DetectionClipRecorder::Settings settings;
    settings.armed = yoloEnabled && recordOnDetection;
    settings.preSeconds = preDetectionSeconds;
    settings.bufferFrames = postDetectionBufferFrames;
    settings.fewerFiles = fewerFiles;
    settings.maxFrames = recordMaxFrames;
    settings.folder = detectionVideoFolder;
    settings.videoFormat = videoFormat;
    settings.live = isLiveSource();
    // A file's frames before a trigger are counted at its rate; asked only then.
    if (settings.armed && settings.preSeconds > 0 && !settings.live)
        settings.sourceFps = sourceKind == SourceKind::Screen ? 0.0 : sourceFps();
    clipRecorder.setSettings(settings);
}

DetectionClipRecorder::Format MainWindow::clipFormat()
{
    DetectionClipRecorder::Format format;
    format.fps = sourceKind == SourceKind::Screen ? 0.0 : sourceFps();
    int width = 0;
    int height = 0;
    if (sourceKind == SourceKind::Camera || sourceKind == SourceKind::File) {
        const cv::Size size = sourceFrameSize();
        width = size.width;
        height = size.height;
    } else if (sourceKind == SourceKind::Screen) {
        if (!currentScreen) {
            format.error = QStringLiteral("No screen available for capture.");
            return format;
        }
        const QPixmap grab = currentScreen->grabWindow(0);
        if (grab.isNull()) {
            format.error = QStringLiteral("Failed to grab screen.");
            return format;
        }
        const QImage image = grab.toImage().convertToFormat(QImage::Format_RGB888);
        width = image.width();
        height = image.height();
    }
    if (rotationAngle == 90 || rotationAngle == 270)
        std::swap(width, height);
    format.size = cv::Size(width, height);
    return format;
}

bool MainWindow::reportClipOutcome(const DetectionClipRecorder::Outcome &outcome)
{
    // A file that cannot be created stays quiet, as before; a source that cannot say
    // what to record is shown.
    if (outcome.event == DetectionClipRecorder::Event::OpenFailed && !outcome.message.isEmpty())
        QMessageBox::warning(this, QStringLiteral("Recording Failed"), outcome.message);
    return outcome.event == DetectionClipRecorder::Event::Opened;
}

bool MainWindow::openDetectionVideoWriter()
{
    syncClipRecorder();
    return reportClipOutcome(clipRecorder.open());
}

void MainWindow::recordOnDetectionStage(const QList<int> &triggeredIds)
{
    velmora::StageTimer timer(velmora::Stage::ClipWrite);
    syncClipRecorder();
    reportClipOutcome(clipRecorder.onFrame(currentFrame, currentFrameCaptureMs, !triggeredIds.isEmpty()));
}

void MainWindow::fillClipOutage()
{
    velmora::StageTimer timer(velmora::Stage::ClipWrite);
    syncClipRecorder();
    clipRecorder.fillOutage(LiveCapture::steadyMs());
}

void MainWindow::reactToTriggers(const QList<int> &triggeredIds)
{
    velmora::StageTimer timer(velmora::Stage::Reactions);
    if (!yoloEnabled || triggeredIds.isEmpty())
        return;
    alertWhileHidden(triggeredIds);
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
            qCWarning(lcApp) << "Failed to write detection image:" << path << e.what();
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
            storeWriter.write(velmora::StoreWrite::detection(objectNames, path, clip, cameraName));
        if (attempt.outcome == velmora::StoreWriter::Outcome::Failed)
            qCWarning(lcApp) << "❌ Failed to insert detection log:" << attempt.error;
    }

    beepTimer.restart();
}
