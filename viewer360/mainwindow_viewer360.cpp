// Opening the 360 viewer and saving its snapshots (stubs until the viewer lands).
#include "app/mainwindow.h"

void MainWindow::toggle360Viewer() {}
void MainWindow::handleCaptureRequested() {}
