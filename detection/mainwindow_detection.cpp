// The window's detection operations (stubs until the detection work lands).
#include "app/mainwindow.h"

void MainWindow::initYoloDetector(bool) {}
void MainWindow::releaseYoloDetector() {}
bool MainWindow::openDetectionVideoWriter() { return false; }
QList<int> MainWindow::trackDetections(const std::vector<YoloDetection> &) { return {}; }
void MainWindow::recordOnDetectionStage(const QList<int> &) {}
void MainWindow::reactToTriggers(const QList<int> &) {}
