// Opening the detection log.
#include "app/mainwindow.h"

#include "detection/yologdialog.h"

void MainWindow::showYoloLogDialog()
{
    // Every press opens a further log; each one goes away when closed.
    auto *dialog = new YoloLogDialog(this, database);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(QStringLiteral("Object Detections Logs"));
    dialog->resize(800, 600);
    connect(&storeRetention, &velmora::StoreRetention::detectionsRemoved, dialog, &YoloLogDialog::reload);
    connect(this, &MainWindow::yoloTableUpdated, dialog, &YoloLogDialog::detectionsLogged);
    dialog->setPendingDeletion(&pendingDeletion);
    dialog->show();
}
