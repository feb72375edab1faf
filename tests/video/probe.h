/*
 * Lets the frame loop tests reach into a MainWindow through static functions, so no probe object
 * is ever created. The return type sets what a test may do: a non-const reference is the window's
 * live member and can be written, while a value or const reference is for reading only. Writes go
 * straight to the member and run no MainWindow code by themselves.
 */
#pragma once

#include <QAction>
#include <QTimer>

#include "app/mainwindow.h"

// Window state the frame loop tests read and steer.
struct MainWindowProbe
{
    static cv::VideoCapture &capture(MainWindow &w) { return w.capture; }
    // Assigning here replaces the window's frame, but a plain cv::Mat copy taken from it shares
    // the same pixels; clone it to keep a frame for later comparison.
    static cv::Mat &currentFrame(MainWindow &w) { return w.currentFrame; }
    static bool currentFrameIsRgb(const MainWindow &w) { return w.currentFrameIsRgb; }
    static QString &sourceKind(MainWindow &w) { return w.sourceKind; }
    // A reference to the pointer itself, so a test can make the window hold another screen.
    static QScreen *&currentScreen(MainWindow &w) { return w.currentScreen; }
    static int &rotationAngle(MainWindow &w) { return w.rotationAngle; }
    static QString &outputFolder(MainWindow &w) { return w.outputFolder; }
    static QString &imageFormat(MainWindow &w) { return w.imageFormat; }
    static QString &videoFormat(MainWindow &w) { return w.videoFormat; }
    static unsigned int &recordMaxFrames(MainWindow &w) { return w.recordMaxFrames; }
    static bool &addDateTimeToFrame(MainWindow &w) { return w.addDateTimeToFrame; }
    static bool &recognizeFace(MainWindow &w) { return w.recognizeFace; }
    static bool &yoloEnabled(MainWindow &w) { return w.yoloEnabled; }
    static bool &recordOnDetection(MainWindow &w) { return w.recordOnDetection; }
    static int &delayMs(MainWindow &w) { return w.delayMs; }
    // A snapshot taken at the call; ask again after the event loop has run.
    static bool isRunning(const MainWindow &w) { return w.isRunning; }
    static bool isRecording(const MainWindow &w) { return w.isRecording; }
    static QString recordPath(const MainWindow &w) { return w.recordPath; }
    static int frameWidth(const MainWindow &w) { return w.frameWidth; }
    static int frameHeight(const MainWindow &w) { return w.frameHeight; }
    static int fpsFrameCount(const MainWindow &w) { return w.fpsFrameCount; }
    static bool ipCameraReconnecting(const MainWindow &w) { return w.ipCameraReconnecting; }
    // The writer still belongs to the window, so the reference must not outlive it.
    static ThreadedVideoWriter &detectionWriter(MainWindow &w) { return w.detectionWriter; }
    static bool &detectionRecording(MainWindow &w) { return w.detectionRecording; }
    static int &postDetectionCountdown(MainWindow &w) { return w.postDetectionCountdown; }
    static QHash<int, qint64> &lastSeen(MainWindow &w) { return w.lastSeen; }
    static QAction *startVideoAction(const MainWindow &w) { return w.startVideoAction; }
    static QAction *recordVideoAction(const MainWindow &w) { return w.recordVideoAction; }
    // Same timer as runningFrameTimer(), but const: enough to check whether it is active or its
    // interval, not to start or stop it.
    static const QTimer &frameTimer(const MainWindow &w) { return w.frameTimer; }
    static QTimer &runningFrameTimer(MainWindow &w) { return w.frameTimer; }
    static bool &fastFilePlayback(MainWindow &w) { return w.fastFilePlayback; }
    static long long framesAcquired(const MainWindow &w) { return w.framesAcquired; }
};
