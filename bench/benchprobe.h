#pragma once

#include "app/mainwindow.h"
#include "tests/common/sourcekindtext.h"
#include "app/mainwindow_ui.h"
#include "detection/yolodetector.h"
#include "faces/facegallery.h"

// Window state the benchmarks steer and read.
struct MainWindowProbe
{
    static cv::VideoCapture &capture(MainWindow &w) { return w.capture; }
    static cv::Mat &currentFrame(MainWindow &w) { return w.currentFrame; }
    static SourceKindText sourceKind(MainWindow &w) { return SourceKindText(w.frameSource); }
    // One frame per tick: the benches time the tick, not the file's own rate.
    static bool &fastFilePlayback(MainWindow &w) { return w.fastFilePlayback; }
    static int &delayMs(MainWindow &w) { return w.delayMs; }
    static bool isRunning(const MainWindow &w) { return w.isRunning; }
    static bool isRecording(const MainWindow &w) { return w.isRecording; }
    static bool recognizeFace(const MainWindow &w) { return w.recognizeFace; }
    static bool hasFaceModels(const MainWindow &w)
    {
        return w.face_detector && w.face_recognizer && w.facial_analyzer;
    }
    static bool hasDetector(const MainWindow &w) { return w.yoloDetector && w.yoloDetector->isNetworkLoaded(); }
    static bool &detectionRecording(MainWindow &w) { return w.detectionRecording; }
    static int &postDetectionCountdown(MainWindow &w) { return w.postDetectionCountdown; }
    static int &postDetectionBufferFrames(MainWindow &w) { return w.postDetectionBufferFrames; }
    static ThreadedVideoWriter &detectionWriter(MainWindow &w) { return w.detectionWriter; }
    static const FaceGallery &knownFaces(const MainWindow &w) { return w.knownFaces; }
    static QHash<int, int> &openVisits(MainWindow &w) { return w.openVisits; }
    static QHash<int, qint64> &lastSeen(MainWindow &w) { return w.lastSeen; }
    static QString databasePath(const MainWindow &w) { return w.databasePath; }
    static LiveCapture &liveCapture(MainWindow &w) { return w.frameSource.liveCapture(); }
    static QTimer &frameTimer(MainWindow &w) { return w.frameTimer; }
    static long long framesAcquired(const MainWindow &w) { return w.framesAcquired; }
    static bool liveAnalysis(const MainWindow &w) { return w.liveAnalysis; }
    static qint64 liveFacesFrame(const MainWindow &w) { return w.liveFacesFrame; }
    static qint64 liveDetectionsFrame(const MainWindow &w) { return w.liveDetectionsFrame; }
    static double liveFacesBusyMs(const MainWindow &w) { return w.liveFacesBusyMs; }
    static double liveDetectionsBusyMs(const MainWindow &w) { return w.liveDetectionsBusyMs; }
    static qint64 liveReshows(const MainWindow &w) { return w.liveReshows; }
    static std::int64_t facePasses(const MainWindow &w) { return w.faceWorker ? w.faceWorker->jobsDone() : 0; }
    static std::int64_t objectPasses(const MainWindow &w) { return w.objectWorker ? w.objectWorker->jobsDone() : 0; }
    static QLabel *videoLabel(MainWindow &w) { return w.ui->videoLabel; }
    static float &recognitionThreshold(MainWindow &w) { return w.recognitionThreshold; }
    static float &pendingMatchThreshold(MainWindow &w) { return w.pendingMatchThreshold; }
    static int &minPendingSamples(MainWindow &w) { return w.minPendingSamples; }
};
