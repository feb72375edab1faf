// Opening the detection log (stub until the dialog lands).
#include "app/mainwindow.h"

void MainWindow::showYoloLogDialog() {}
