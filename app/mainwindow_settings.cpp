// Applying config.ini to the window, the CUDA switch, and the settings dialog.

#include "app/mainwindow.h"

#include <QDebug>
#include <QMessageBox>

#include <opencv2/core/cuda.hpp>

#include "app/mainwindow_ui.h"
#include "core/logging.h"
#include "detection/yolodetector.h"
#include "faces/feranalyzer.h"
#include "faces/sfacerecognizer.h"
#include "faces/yunetdetector.h"
#include "settings/cameraconfig.h"
#include "settings/configstore.h"
#include "settings/modelproblem.h"
#include "settings/settingsdialog.h"

void MainWindow::reportModelProblems(const QString &analysis, const QList<velmora::ModelProblem> &problems)
{
    modelNotices.report(analysis, problems);
    if (!modelNotices.collecting())
        showModelNotices();
}

void MainWindow::showModelNotices()
{
    setStatus(StatusLine::Topic::Analysis, modelNotices.statusText());
    const velmora::ModelNotices::Box box = modelNotices.takeBox(isRunning);
    for (const QString &line : box.logLines)
        qCWarning(lcApp).noquote() << line;
    if (!box.text.isEmpty())
        QMessageBox::warning(this, QStringLiteral("Initialization Failed"), box.text, QMessageBox::Ok);
}

void MainWindow::refreshSettings()
{
    // The analysis threads start again at the next tick with the new classes and models.
    stopAnalysisWorkers();
    // Both analyses switched on with their models missing make one box, at the end.
    modelNotices.beginRound();
    const velmora::AppSettings old = appSettings;
    // A camera window runs with config.ini's settings and its own camera keys.
    appSettings =
        velmora::CameraConfig::read(cameraName, settingsReader, velmora::AppSettings::DefaultFolders::standard());
    const velmora::AppSettings &now = appSettings;

    // A stopped timer takes the new interval when it is next started.
    if (now.process.delayMs != old.process.delayMs && frameTimer.isActive()) {
        frameTimer.stop();
        frameTimer.start(delayMs);
    }

    // The new URL is opened next time; the stream of the old one ends now.
    if (now.input.currentIPCameraUrl != old.input.currentIPCameraUrl
        && ui->sourceComboBox->currentText() == QLatin1String("IP Camera"))
        stopCapture();

    // Reloads what was on before this read; the two switches below then load or release
    // only what changed, so nothing is set up twice.
    if (now.process.useCuda != old.process.useCuda)
        switchInferenceTarget(now.process.useCuda, old.process.recognizeFace, old.yolo.enable);

    const bool faceModelsMissing = !face_detector || !face_recognizer || !facial_analyzer;
    if (modelSetupDeferred) {
        // The constructor sets the models up after opening faces.db.
    } else if (now.process.recognizeFace != old.process.recognizeFace) {
        if (now.process.recognizeFace) {
            initFaceModels();
        } else {
            releaseFaceModels();
            reportModelProblems(QStringLiteral("Face analysis"), {});
        }
    } else if (now.process.recognizeFace && faceModelsMissing) {
        // Applied again while a model was missing: the file may be there now.
        initFaceModels();
    }

    if (modelSetupDeferred) {
        // Likewise the detector, with the face models.
    } else if (now.yolo.enable != old.yolo.enable) {
        if (now.yolo.enable) {
            initYoloDetector(useCuda);
        } else {
            releaseYoloDetector();
            reportModelProblems(QStringLiteral("Object detection"), {});
        }
    } else if (now.yolo.enable && !yoloDetector) {
        initYoloDetector(useCuda);
    }

    // The clip being written ends at once, as stopping the video ends it.
    if (old.yolo.recordOnDetection && !now.yolo.recordOnDetection && clipRecorder.isOpen()) {
        clipRecorder.close();
        qCDebug(lcApp) << "Detection video writer released.";
    }

    handSettingsToStages();

    // A window hidden in the tray stays there (the flag takes effect when it is shown);
    // a shown one is shown again in case the flag change hid it. Before the first show
    // there is no native window yet: start-up shows it here.
    const bool wasShown = isVisible() || !windowHandle();
    setWindowHint(Qt::WindowStaysOnTopHint, isAlwaysOnTop);
    if (wasShown)
        show();

    if (modelNotices.endRound())
        showModelNotices();
    qCDebug(lcApp) << "Settings refreshed.";
}

void MainWindow::handSettingsToStages()
{
    velmora::FaceSession::Settings &faces = faceSession.settings();
    faces.recognitionThreshold = appSettings.process.recognitionThreshold;
    faces.pendingMatchThreshold = appSettings.process.pendingMatchThreshold;
    faces.enrolmentFrames = appSettings.process.enrolmentFrames;
    faces.exitTimeOutSeconds = appSettings.process.exitTimeOutSeconds;
    faces.imageFolder = appSettings.save.imageFolder;
    faces.camera = cameraName; // the visits' camera: empty for the main window

    syncClipRecorder();

    // Old visits and detections go once the database is open (at start) and then daily.
    storeRetention.setFolders({detectionImageFolder, detectionVideoFolder});
    storeRetention.setClipFolder(detectionVideoFolder);
    storeRetention.setKeepDays(appSettings.save.keepDays);
}

void MainWindow::onSettingsSaved()
{
    // Saved settings are the user's choice: the first start's offer has had its say.
    closeFirstRunOffer();
    refreshSettings();
}

void MainWindow::onCudaCheckboxToggled(bool checked)
{
    switchInferenceTarget(checked, recognizeFace, yoloEnabled);
}

void MainWindow::switchInferenceTarget(bool checked, bool faceModelsOn, bool detectorOn)
{
    // The main window loads the networks for every camera.
    if (isCameraWindow())
        return;
    qCDebug(lcApp) << "CUDA toggled:" << checked;
    if (checked) {
        if (inferenceTarget != 0)
            return;
        inferenceTarget = 1;
    } else {
        if (inferenceTarget != 1)
            return;
        inferenceTarget = 0;
    }
    modelNotices.beginRound();
    if (faceModelsOn) {
        releaseFaceModels();
        initFaceModels();
    }
    if (detectorOn) {
        releaseYoloDetector();
        initYoloDetector(checked);
    }
    if (modelNotices.endRound())
        showModelNotices();
}

void MainWindow::openSettingsDialog()
{
    if (settingsDialog && settingsDialog->isVisible()) {
        settingsDialog->raise();
        settingsDialog->activateWindow();
        return;
    }
    // A camera's dialog edits a scratch file: its camera keys go to its own file, the
    // rest to config.ini.
    auto *dialog = new SettingsDialog(velmora::CameraConfig::dialogFile(cameraName), this);
    settingsDialog = dialog;
    dialog->setCameraName(cameraName);
    // Every window applies what was saved: most settings are the program's.
    connect(dialog, &SettingsDialog::settingsSaved, this, [this] {
        velmora::CameraConfig::applyDialogFile(cameraName);
        station.announceSettingsSaved();
    });
    connect(dialog, &QDialog::finished, this, [this, dialog] {
        velmora::CameraConfig::discardDialogFile(cameraName);
        if (settingsDialog == dialog) {
            dialog->deleteLater();
            settingsDialog = nullptr;
        }
    });
    dialog->resize(800, 600);
    dialog->show();
}
