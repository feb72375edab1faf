/*
 * Opens MainWindow's private state to tests and benchmarks through static functions that take the
 * window, so the probe itself holds no data. The member accessors return references into the
 * window: an assignment lands directly in the member, with no dialog, action or other window
 * method in between. The helpers around them either call one of the window's own private methods
 * or set several members together, such as an open file, a tracked object or a clip held open.
 * Whatever reference or pointer a test receives still belongs to the window and must not be used
 * after the window is gone.
 */
#pragma once

#include <QAction>
#include <QDir>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QSqlDatabase>
#include <QSystemTrayIcon>

#include <cstdint>

#include "app/mainwindow.h"
#include "app/mainwindow_ui.h"
#include "detection/objecttracking.h"
#include "detection/triggergate.h"
#include "detection/yolodetector.h"
#include "faces/dialog/databasemanagerdialog.h"
#include "faces/facegallery.h"
#include "faces/feranalyzer.h"
#include "faces/sfacerecognizer.h"
#include "faces/yunetdetector.h"
#include "settings/settingsdialog.h"
#include "viewer360/equirect360viewer.h"

#include "sourcekindtext.h"

// A window member by its own name: a reference to steer it, a const one to read it.
// When a member is renamed, the one line naming it here changes, not the tests.
#define VELMORA_PROBE_MEMBER(name, member)                                                                             \
    static auto &name(MainWindow &w)                                                                                   \
    {                                                                                                                  \
        return w.member;                                                                                               \
    }                                                                                                                  \
    static const auto &name(const MainWindow &w)                                                                       \
    {                                                                                                                  \
        return w.member;                                                                                               \
    }

// The window's private state as the tests and benchmarks read and steer it (a friend of
// MainWindow).
struct MainWindowProbe
{
    // The source and the frame loop.
    VELMORA_PROBE_MEMBER(capture, capture)
    VELMORA_PROBE_MEMBER(currentFrame, currentFrame)
    VELMORA_PROBE_MEMBER(currentFrameIsRgb, currentFrameIsRgb)
    VELMORA_PROBE_MEMBER(currentFrameCaptureMs, currentFrameCaptureMs)
    VELMORA_PROBE_MEMBER(displayFrame, displayFrame)
    // The kind by its name ("none", "file", "screen", "camera"): read, compared and set.
    static SourceKindText sourceKind(MainWindow &w) { return SourceKindText(w.frameSource); }
    // The const overload lets checks that hold only a const window compare the kind by name as
    // well.
    static SourceKindText sourceKind(const MainWindow &w)
    {
        // SourceKindText is built from a non-const frameSource in both overloads, so constness is
        // cast away here. Through a const window the result is meant for reading and comparing;
        // setting the kind belongs to the overload above or to setSourceKind().
        return SourceKindText(const_cast<MainWindow &>(w).frameSource);
    }
    VELMORA_PROBE_MEMBER(currentScreen, currentScreen)
    VELMORA_PROBE_MEMBER(frameSource, frameSource)
    VELMORA_PROBE_MEMBER(videoSrc, videoSrc)
    VELMORA_PROBE_MEMBER(currentIPCameraUrl, currentIPCameraUrl)
    static int &ipCameraApi(MainWindow &w) { return w.frameSource.ipCameraApi(); }
    VELMORA_PROBE_MEMBER(ipCameraReconnecting, ipCameraReconnecting)
    VELMORA_PROBE_MEMBER(maxCamerasToCheck, maxCamerasToCheck)
    static LiveCapture &liveCapture(MainWindow &w) { return w.frameSource.liveCapture(); }
    VELMORA_PROBE_MEMBER(isRunning, isRunning)
    // One frame per tick for a file: the tests drive the ticks themselves.
    VELMORA_PROBE_MEMBER(fastFilePlayback, fastFilePlayback)
    VELMORA_PROBE_MEMBER(frameTimer, frameTimer)
    VELMORA_PROBE_MEMBER(delayMs, delayMs)
    VELMORA_PROBE_MEMBER(fpsFrameCount, fpsFrameCount)
    VELMORA_PROBE_MEMBER(framesAcquired, framesAcquired)
    VELMORA_PROBE_MEMBER(frameWidth, frameWidth)
    VELMORA_PROBE_MEMBER(frameHeight, frameHeight)
    VELMORA_PROBE_MEMBER(rotationAngle, rotationAngle)
    VELMORA_PROBE_MEMBER(addDateTimeToFrame, addDateTimeToFrame)
    VELMORA_PROBE_MEMBER(inferenceTarget, inferenceTarget)
    static void setSourceKind(MainWindow &w, const QString &kind) { w.frameSource.setKind(sourceKindFromName(kind)); }
    // A file, or a live source whose reader has it open.
    static bool sourceIsOpen(const MainWindow &w) { return w.sourceIsOpen(); }
    // Counts the entries in discoveryThreads; it does not ask whether each of them is still at
    // work.
    static int discoveryThreadCount(const MainWindow &w) { return int(w.discoveryThreads.size()); }
    // Unlike openFile(), this reports nothing, leaves fastFilePlayback as it was and sets the kind
    // whatever open() returned. A test that depends on the file having opened uses openFile().
    static void playFile(MainWindow &w, const QString &path)
    {
        // Naming the FFmpeg back end keeps OpenCV from picking another installed one, so that
        // decoding and frame seeks do not depend on which back ends a machine has.
        w.capture.open(path.toStdString(), cv::CAP_FFMPEG);
        // The capture alone does not tell the window what it reads from; the kind has to be set
        // beside it.
        w.frameSource.setKind(SourceKind::File);
    }
    // A file opened without the source box, one frame per tick; false when it does not open.
    static bool openFile(MainWindow &w, const QString &path)
    {
        // VideoCapture::open() closes whatever was open before it tries the new path. After a
        // failure the previous file is therefore gone, while the source kind and fastFilePlayback
        // keep their old values.
        if (!w.capture.open(path.toStdString(), cv::CAP_FFMPEG))
            return false;
        w.frameSource.setKind(SourceKind::File);
        // Set only after a successful open, so a failed call does not change how a later source
        // plays.
        w.fastFilePlayback = true;
        return true;
    }
    // The index counts from 0 and names the frame the next read returns, so seekFrame(w, 0)
    // rewinds. Only the capture moves: currentFrame and counters such as framesAcquired keep their
    // values until the window reads again.
    static void seekFrame(MainWindow &w, int frame) { w.capture.set(cv::CAP_PROP_POS_FRAMES, frame); }

    // Snapshots and the manual recording.
    VELMORA_PROBE_MEMBER(outputFolder, outputFolder)
    VELMORA_PROBE_MEMBER(imageFolder, imageFolder)
    VELMORA_PROBE_MEMBER(imageFormat, imageFormat)
    VELMORA_PROBE_MEMBER(videoFormat, videoFormat)
    VELMORA_PROBE_MEMBER(recordMaxFrames, recordMaxFrames)
    VELMORA_PROBE_MEMBER(isRecording, isRecording)
    VELMORA_PROBE_MEMBER(recordPath, recordPath)
    VELMORA_PROBE_MEMBER(recordedFrameCount, recordedFrameCount)
    VELMORA_PROBE_MEMBER(recordWriter, recordWriter)
    static bool startRecording(MainWindow &w, const cv::Size &size) { return w.startRecording(size); }
    static void takeSnapshot(MainWindow &w) { w.captureFrame(); }

    // Detection, its clips and its alarms.
    VELMORA_PROBE_MEMBER(yoloEnabled, yoloEnabled)
    VELMORA_PROBE_MEMBER(yoloDetector, yoloDetector)
    VELMORA_PROBE_MEMBER(triggerGate, triggerGate)
    VELMORA_PROBE_MEMBER(selectedClasses, selectedClasses)
    VELMORA_PROBE_MEMBER(trackedObjects, trackedObjects)
    VELMORA_PROBE_MEMBER(nextObjectId, nextObjectId)
    VELMORA_PROBE_MEMBER(recordOnDetection, recordOnDetection)
    VELMORA_PROBE_MEMBER(fewerFiles, fewerFiles)
    VELMORA_PROBE_MEMBER(detectionVideoFolder, detectionVideoFolder)
    VELMORA_PROBE_MEMBER(detectionImageFolder, detectionImageFolder)
    VELMORA_PROBE_MEMBER(detectionImageFormat, detectionImageFormat)
    VELMORA_PROBE_MEMBER(detectionWriter, detectionWriter)
    VELMORA_PROBE_MEMBER(detectionRecording, detectionRecording)
    VELMORA_PROBE_MEMBER(detectionFramesWritten, detectionFramesWritten)
    VELMORA_PROBE_MEMBER(postDetectionCountdown, postDetectionCountdown)
    VELMORA_PROBE_MEMBER(postDetectionBufferFrames, postDetectionBufferFrames)
    VELMORA_PROBE_MEMBER(preDetectionSeconds, preDetectionSeconds)
    VELMORA_PROBE_MEMBER(preTriggerBuffer, preTriggerBuffer)
    VELMORA_PROBE_MEMBER(enableSaveOnDetection, enableSaveOnDetection)
    VELMORA_PROBE_MEMBER(enableBeepOnDetection, enableBeepOnDetection)
    VELMORA_PROBE_MEMBER(beepIntervalMs, beepIntervalMs)
    VELMORA_PROBE_MEMBER(beepTimer, beepTimer)
    static bool detectionWriterOpen(const MainWindow &w) { return w.detectionWriter.isOpened(); }
    // The rate comes from the pacer of the detection clips, not from the capture or the open
    // writer.
    static double clipFps(const MainWindow &w) { return w.detectionPacer.fps(); }
    // A detector object exists, loaded or not.
    static bool hasYoloDetector(const MainWindow &w) { return bool(w.yoloDetector); }
    // A detector whose network loaded.
    static bool hasObjectDetector(const MainWindow &w) { return w.yoloDetector && w.yoloDetector->isNetworkLoaded(); }
    static void initYoloDetector(MainWindow &w) { w.initYoloDetector(false); }
    static void releaseYoloDetector(MainWindow &w) { w.releaseYoloDetector(); }
    // A detector that knows the names in `modelDir`, and one tracked object of a class.
    static void track(MainWindow &w, const QString &modelDir, int objectId, int classId)
    {
        // Switched on together with the detector, so that the window is in the state in which
        // tracked objects matter. This only places the object; trigger() with the same id then
        // plays the part of the gate.
        w.yoloEnabled = true;
        // An existing detector is kept, so modelDir counts only for a window that has none yet. A
        // second call with another folder adds an object but does not change the class names.
        if (!w.yoloDetector)
            w.yoloDetector = std::make_unique<YoloDetector>(QDir(modelDir).filePath("yolov4.cfg"),
                                                            QDir(modelDir).filePath("yolov4.weights"),
                                                            QDir(modelDir).filePath("coco.names"));
        TrackedObject object;
        // Every object gets the same box, 40 wide and 80 high at (10, 10). It covers x 10 to 49
        // and y 10 to 89, so a frame must be at least 50 x 90 to contain it whole.
        object.box = cv::Rect(10, 10, 40, 80);
        object.classId = classId;
        // The id is the caller's and nextObjectId is not advanced, so the test has to choose ids
        // that do not clash with those the window hands out itself.
        object.id = objectId;
        object.ttl = 10;
        // Appended without looking for the id: two calls with the same id leave two entries.
        // Objects that were already tracked stay.
        w.trackedObjects.push_back(object);
    }
    // The value counts frames, not milliseconds.
    static void setPostDetectionCountdown(MainWindow &w, int frames) { w.postDetectionCountdown = frames; }
    // One tick's trigger, as the trigger gate would report it.
    static void trigger(MainWindow &w, int objectId) { w.recordOnDetectionStage({objectId}); }
    // A clip held open as a detection episode would hold it (for as long as the test runs).
    static QString holdClipOpen(MainWindow &w)
    {
        // When the writer does not open, the empty path is returned before any recording state is
        // touched, so the window does not believe it has a clip.
        if (!w.openDetectionVideoWriter())
            return {};
        // Opening the writer by itself does not mark an episode as running; the flag is set here
        // by hand, since no trigger started this clip.
        w.detectionRecording = true;
        // 1 << 30 is 1,073,741,824 frames, more than a year at 30 frames per second, so the
        // countdown cannot run out during a test. It is also the largest power of two that fits a
        // 32-bit int; one shift more would overflow.
        w.postDetectionCountdown = 1 << 30;
        // QDir::Time sorts the most recently modified file first, so the clip just opened comes
        // before older clips in the folder. The list holds bare file names, hence the filePath()
        // below.
        const QStringList clips = QDir(w.detectionVideoFolder).entryList(QDir::Files, QDir::Time);
        // An empty result can also mean that the writer opened but the folder lists no file, so
        // callers check the path before using it.
        return clips.isEmpty() ? QString() : QDir(w.detectionVideoFolder).filePath(clips.first());
    }

    // Faces, visits and the store.
    VELMORA_PROBE_MEMBER(recognizeFace, recognizeFace)
    VELMORA_PROBE_MEMBER(drawFaceBBox, drawFaceBBox)
    VELMORA_PROBE_MEMBER(knownFaces, knownFaces)
    VELMORA_PROBE_MEMBER(faceNames, faceNames)
    VELMORA_PROBE_MEMBER(pendingFaces, pendingFaces)
    VELMORA_PROBE_MEMBER(lastSeen, lastSeen)
    VELMORA_PROBE_MEMBER(openVisits, openVisits)
    VELMORA_PROBE_MEMBER(expressionCounts, expressionCounts)
    VELMORA_PROBE_MEMBER(changeQueue, changeQueue)
    VELMORA_PROBE_MEMBER(databasePath, databasePath)
    VELMORA_PROBE_MEMBER(database, database)
    VELMORA_PROBE_MEMBER(storeWriter, storeWriter)
    VELMORA_PROBE_MEMBER(pendingDeletion, pendingDeletion)
    VELMORA_PROBE_MEMBER(exitTimeOutSeconds, exitTimeOutSeconds)
    VELMORA_PROBE_MEMBER(recognitionThreshold, recognitionThreshold)
    VELMORA_PROBE_MEMBER(pendingMatchThreshold, pendingMatchThreshold)
    VELMORA_PROBE_MEMBER(minPendingSamples, minPendingSamples)
    // The window as if no face had been seen or stored yet (the tables are the test's).
    static void forgetFaces(MainWindow &w)
    {
        // Only what the window keeps in memory goes. The thresholds, databasePath and
        // pendingDeletion stay as the test set them.
        w.knownFaces.clear();
        w.faceNames.clear();
        w.pendingFaces.clear();
        w.lastSeen.clear();
        w.openVisits.clear();
        w.expressionCounts.clear();
        // Changes still waiting in the queue are dropped, not carried out. A test that wants them
        // stored has to let them through before it calls this.
        w.changeQueue.clear();
    }
    // The three pointers here are borrowed: the window keeps ownership, and they are null while it
    // has no such network. Fetch them again after anything that may release or reload the models.
    static YuNetDetector *faceDetector(const MainWindow &w) { return w.face_detector.get(); }
    static SFaceRecognizer *faceRecognizer(const MainWindow &w) { return w.face_recognizer.get(); }
    static FerAnalyzer *facialAnalyzer(const MainWindow &w) { return w.facial_analyzer.get(); }
    // These three ask only whether the object exists, unlike hasObjectDetector(), which also asks
    // whether the network loaded.
    static bool hasFaceDetector(const MainWindow &w) { return w.face_detector != nullptr; }
    static bool hasFaceRecognizer(const MainWindow &w) { return w.face_recognizer != nullptr; }
    static bool hasFacialAnalyzer(const MainWindow &w) { return w.facial_analyzer != nullptr; }
    // All three face networks loaded; none of them loaded.
    static bool hasFaceModels(const MainWindow &w) { return w.face_detector && w.face_recognizer && w.facial_analyzer; }
    // Not the opposite of hasFaceModels(): with only the detector present, both return false. A
    // test that waits for a complete load or a complete release needs the matching one of the two.
    static bool noFaceModels(const MainWindow &w)
    {
        return !w.face_detector && !w.facial_analyzer && !w.face_recognizer;
    }

    // The passes beside the picture.
    VELMORA_PROBE_MEMBER(liveAnalysis, liveAnalysis)
    VELMORA_PROBE_MEMBER(liveDetectionsFrame, liveDetectionsFrame)
    VELMORA_PROBE_MEMBER(liveFacesFrame, liveFacesFrame)
    VELMORA_PROBE_MEMBER(liveDetectionsBusyMs, liveDetectionsBusyMs)
    VELMORA_PROBE_MEMBER(liveFacesBusyMs, liveFacesBusyMs)
    VELMORA_PROBE_MEMBER(liveReshows, liveReshows)
    VELMORA_PROBE_MEMBER(liveCleanFrame, liveCleanFrame)
    VELMORA_PROBE_MEMBER(liveShownFrame, liveShownFrame)
    VELMORA_PROBE_MEMBER(objectWorker, livePasses.objectWorker())
    VELMORA_PROBE_MEMBER(faceWorker, livePasses.faceWorker())
    static std::int64_t objectPasses(const MainWindow &w)
    {
        // Without a worker the answer is 0, so a test may poll before the passes have started. The
        // count is kept by the worker object, so two readings compare only while the same worker
        // is behind both.
        return w.livePasses.objectWorker() ? w.livePasses.objectWorker()->jobsDone() : 0;
    }
    static std::int64_t facePasses(const MainWindow &w)
    {
        // Counted apart from the object passes, with the same 0 while there is no worker.
        return w.livePasses.faceWorker() ? w.livePasses.faceWorker()->jobsDone() : 0;
    }

    // The window's widgets, dialogs and status line.
    static QAction *startVideoAction(const MainWindow &w) { return w.startVideoAction; }
    // A const window still hands out pointers to non-const objects, because its constness covers
    // the pointer member and not what it points to. Tests can therefore trigger the actions and
    // inspect the menus through a const reference.
    static QAction *recordVideoAction(const MainWindow &w) { return w.recordVideoAction; }
    static QMenu *trayMenu(const MainWindow &w) { return w.trayMenu; }
    static QSystemTrayIcon *trayIcon(const MainWindow &w) { return w.trayIcon; }
    static QAction *settingsAction(const MainWindow &w) { return w.settingsAction; }
    static QAction *showMainAction(const MainWindow &w) { return w.showMainAction; }
    VELMORA_PROBE_MEMBER(trayAlerts, trayAlerts)
    static void openSettings(MainWindow &w) { w.openSettingsDialog(); }
    static void openFaceLog(MainWindow &w) { w.showFaceLogDialog(); }
    static QLabel *videoLabel(const MainWindow &w) { return w.ui->videoLabel; }
    // Returned as a QPointer, which turns null when the viewer is destroyed. A test can keep it
    // across closing the viewer and check that it went away.
    static QPointer<Equirect360Viewer> viewer(const MainWindow &w) { return w.viewer360; }
    static SettingsDialog *settingsDialog(const MainWindow &w) { return w.settingsDialog; }
    // This is a plain pointer, so a stored copy does not turn null when the dialog is deleted. Ask
    // again each time instead of keeping it.
    static DatabaseManagerDialog *faceLogDialog(const MainWindow &w) { return w.faceLogDialog.data(); }
    // The whole line, and one topic's part of it.
    static QString statusText(const MainWindow &w) { return w.statusLine.text(); }
    static QString statusText(const MainWindow &w, StatusLine::Topic topic) { return w.statusLine.text(topic); }

    // The stages' share of the settings.
    static velmora::FaceSession::Settings &faceSettings(MainWindow &w) { return w.faceSession.settings(); }
    static int keepDays(const MainWindow &w) { return w.storeRetention.keepDays(); }
    static bool clipArmed(const MainWindow &w) { return w.clipRecorder.settings().armed; }
    // A reference into the recorder, so a test can set the closing flag as well as read it;
    // clipArmed() above gives only a copy.
    static bool &clipClosing(MainWindow &w) { return w.clipRecorder.closing(); }
};

#undef VELMORA_PROBE_MEMBER
