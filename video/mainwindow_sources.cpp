// Camera discovery, opening sources and IP camera reconnection (stubs until the video work lands).
#include "app/mainwindow.h"
#include "app/mainwindow_ui.h"

void MainWindow::refreshSourceList()
{
    const QSignalBlocker blocker(ui->sourceComboBox);
    ui->sourceComboBox->clear();
    ui->sourceComboBox->addItems({"IP Camera", "Video File", "Screen 0", "Screen 1", "Screen 2", "Screen 3"});
}
void MainWindow::openSource(const QString &, bool) {}
void MainWindow::onSourceChanged(int) {}
void MainWindow::onSelectFileClicked() {}
void MainWindow::reconnectIpCamera(int) {}
void MainWindow::onCameraFound(const QString &) {}
void MainWindow::onCameraDiscoveryFinished() {}
void MainWindow::stopCameraDiscovery() {}
