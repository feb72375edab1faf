// Applying config.ini to the window, the CUDA switch, and the settings dialog.

#include "app/mainwindow.h"

#include <QDebug>
#include <QDir>
#include <QStandardPaths>

#include <opencv2/core/cuda.hpp>

#include <algorithm>

#include "app/mainwindow_ui.h"
#include "detection/yolodetector.h"
#include "faces/feranalyzer.h"
#include "faces/sfacerecognizer.h"
#include "faces/yunetdetector.h"
#include "settings/configstore.h"
#include "settings/settingsdialog.h"

// Rereads every setting the window uses and acts only on differences: each switch with a side
// effect is compared with the member's former value before models are loaded, a timer restarted or
// a writer closed. Calling it again with an unchanged file therefore reloads no model.
void MainWindow::refreshSettings()
{
    const auto settings = velmora::openSettings();
    const QString downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);

    outputFolder = settings->value("Save/OutputFolder", downloads).toString();
    imageFolder = settings->value("Save/ImageFolder", documents + "/faces").toString();
    detectionVideoFolder = settings->value("YOLO/detectionVideoFolder", downloads + "/detectionVideos").toString();
    detectionImageFolder = settings->value("YOLO/detectionImageFolder", downloads + "/detectionImages").toString();
    imageFormat = settings->value("Save/ImageFormat", ".jpg").toString();
    videoFormat = settings->value("Save/VideoFormat", ".mp4").toString();
    detectionImageFormat = settings->value("YOLO/detectionImageFormat", ".jpg").toString();
    videoSrc = settings->value("Process/VideoSrc", "mfvideosrc").toString();

    const int oldDelayMs = delayMs;
    // A negative interval would keep the timer from starting at all: 0 runs as fast as it can.
    delayMs = std::max(0, settings->value("Process/DelayMS", 10).toInt());
    // A running timer is restarted to take the new interval at once; a stopped one stays stopped,
    // because reading settings must not start playback.
    if (delayMs != oldDelayMs && frameTimer.isActive()) {
        frameTimer.stop();
        frameTimer.start(delayMs);
    }

    maxCamerasToCheck = settings->value("Input/maxCamerasToCheck", 5).toInt();
    addDateTimeToFrame = settings->value("Process/AddDateTimeToFrame", false).toBool();

    const QString oldUrl = currentIPCameraUrl;
    currentIPCameraUrl = settings->value("Input/CurrentIPCameraUrl", QString()).toString();
    // The running capture still uses the old URL, so it is stopped, but only while the IP camera
    // is the chosen source; a file or local camera plays on.
    if (currentIPCameraUrl != oldUrl && ui->sourceComboBox->currentText() == QLatin1String("IP Camera"))
        stopCapture();

    // Below 0 a face seen this very frame would count as gone: a new visit every frame.
    exitTimeOutSeconds = std::max(0, settings->value("Process/exitTimeOutSeconds", 10).toInt());
    recordMaxFrames = settings->value("Save/recordMaxFrames", 20000).toUInt();

    const bool oldUseCuda = useCuda;
    useCuda = settings->value("Process/useCuda", false).toBool();
    // This runs before the two analysis switches are reread, so it reloads only what was already
    // on. If CUDA and YOLO are switched on together, the toggle sets the target to 1 and skips
    // YOLO, and initYoloDetector(true) below then loads it once.
    if (useCuda != oldUseCuda)
        onCudaCheckboxToggled(useCuda);

    const bool oldRecognizeFace = recognizeFace;
    recognizeFace = settings->value("Process/recognizeFace", false).toBool();
    if (recognizeFace != oldRecognizeFace) {
        if (recognizeFace)
            initFaceModels();
        else
            releaseFaceModels();
    }

    const bool oldYoloEnabled = yoloEnabled;
    yoloEnabled = settings->value("YOLO/enable", false).toBool();
    if (yoloEnabled != oldYoloEnabled) {
        if (yoloEnabled)
            initYoloDetector(useCuda);
        else
            releaseYoloDetector();
    }

    const bool oldRecordOnDetection = recordOnDetection;
    recordOnDetection = settings->value("YOLO/recordOnDetection", false).toBool();
    // Only going from on to off needs work here: the open clip is closed, and the flag and
    // countdown are reset with it so that no frames are counted for a clip that has ended.
    if (oldRecordOnDetection && !recordOnDetection && detectionWriter.isOpened()) {
        detectionWriter.release();
        qDebug() << "Detection video writer released.";
        detectionRecording = false;
        postDetectionCountdown = 0;
    }

    selectedClasses = settings->value("YOLO/selected_classes", QString()).toStringList();
    enableBeepOnDetection = settings->value("YOLO/enableBeepOnDetection", false).toBool();
    beepIntervalMs = settings->value("YOLO/beepIntervalMs", 3000).toInt();
    drawYoloBBox = settings->value("YOLO/drawYoloBBox", true).toBool();
    drawFaceBBox = settings->value("Process/drawFaceBBox", true).toBool();
    enableSaveOnDetection = settings->value("YOLO/enableSaveOnDetection", false).toBool();
    postDetectionBufferFrames = settings->value("YOLO/postDetectionBufferFrames", 30).toInt();
    fewerFiles = settings->value("YOLO/fewerFiles", false).toBool();

    // Done after all four folders are read. mkpath also creates missing parents, and an empty
    // setting is skipped.
    for (const QString &folder : {imageFolder, outputFolder, detectionVideoFolder, detectionImageFolder}) {
        if (!folder.isEmpty() && !QDir(folder).exists())
            QDir().mkpath(folder);
    }

    isAlwaysOnTop = settings->value("MainWindow/isAlwaysOnTop", false).toBool();
    setWindowFlags(isAlwaysOnTop ? (windowFlags() | Qt::WindowStaysOnTopHint)
                                 : (windowFlags() & ~Qt::WindowStaysOnTopHint));
    // Qt hides a window when its flags are set, so without this call the window would vanish after
    // every refresh.
    show();

    qDebug() << "Settings refreshed.";
}

// The dialog emits its signal after writing the file, so a full reread picks up the new values.
void MainWindow::onSettingsSaved()
{
    refreshSettings();
}

// Moves inferenceTarget between 0 and 1 and returns early when it is not at the opposite value, so
// a repeated toggle reloads nothing. Models are tied to the target they were loaded for, hence the
// release before each init.
void MainWindow::onCudaCheckboxToggled(bool checked)
{
    qDebug() << "CUDA toggled:" << checked;
    if (checked) {
        if (inferenceTarget != 0)
            return;
        inferenceTarget = 1;
    } else {
        if (inferenceTarget != 1)
            return;
        inferenceTarget = 0;
    }
    if (recognizeFace) {
        releaseFaceModels();
        initFaceModels();
    }
    if (yoloEnabled) {
        releaseYoloDetector();
        initYoloDetector(checked);
    }
}

void MainWindow::openSettingsDialog()
{
    // A visible dialog is brought to the front instead of opening a second one, which would hold
    // its own copy of the values.
    if (settingsDialog && settingsDialog->isVisible()) {
        settingsDialog->raise();
        settingsDialog->activateWindow();
        return;
    }
    auto *dialog = new SettingsDialog(this);
    settingsDialog = dialog;
    dialog->setWindowTitle(QStringLiteral("Settings"));
    connect(dialog, &SettingsDialog::settingsSaved, this, &MainWindow::onSettingsSaved);
    // Both OK and Cancel end in finished(). The dialog is still emitting at that point, so it is
    // deleted later from the event loop, and the pointer is cleared so that the next call builds a
    // new one.
    connect(dialog, &QDialog::finished, this, [this, dialog] {
        if (settingsDialog == dialog) {
            dialog->deleteLater();
            settingsDialog = nullptr;
        }
    });
    dialog->resize(800, 600);
    dialog->show();
}
