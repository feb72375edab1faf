// The frame loop, start/pause/stop, snapshots and recording (stubs until the video work lands).
#include "app/mainwindow.h"
#include "app/mainwindow_ui.h"

void MainWindow::processFrame() {}
void MainWindow::onStartPauseClicked() {}
void MainWindow::stopCapture() {}
void MainWindow::drawTimeOverlay(cv::Mat &) {}
void MainWindow::captureFrame() {}
void MainWindow::toggleRecording() {}
bool MainWindow::grabScreen(cv::Mat &) const { return false; }
