// Applying config.ini to the window, the CUDA switch, and the settings dialog.

#include "app/mainwindow.h"

#include <QDebug>
#include <QMessageBox>
#include <QStandardPaths>

#include <opencv2/core/cuda.hpp>

#include "app/mainwindow_ui.h"
#include "detection/yolodetector.h"
#include "faces/feranalyzer.h"
#include "faces/sfacerecognizer.h"
#include "faces/yunetdetector.h"
#include "settings/configstore.h"
#include "settings/modelproblem.h"
#include "settings/settingsdialog.h"

void MainWindow::reportModelProblems(const QString &analysis, const QList<velmora::ModelProblem> &problems)
{
    const QString message = velmora::modelProblemsMessage(analysis, problems);
    const QString status = velmora::modelProblemsStatus(analysis, problems);
    const bool changed = message != modelNotices.value(analysis);
    if (message.isEmpty()) {
        modelNotices.remove(analysis);
        modelStatusTexts.remove(analysis);
    } else {
        modelNotices.insert(analysis, message);
        modelStatusTexts.insert(analysis, status);
    }
    QStringList line;
    for (const QString &text : std::as_const(modelStatusTexts))
        line << text;
    setStatus(StatusLine::Topic::Analysis, line.join(QLatin1Char(' ')));
    // The same causes found again (the CUDA switch reloads, the settings applied again)
    // stay with the notice already given.
    if (!changed || message.isEmpty())
        return;
    qWarning().noquote() << status;
    QMessageBox::warning(this, QStringLiteral("Initialization Failed"), message, QMessageBox::Ok);
}

void MainWindow::refreshSettings()
{
    // The analysis threads start again at the next tick with the new classes and models.
    stopAnalysisWorkers();
    const auto settings = velmora::openSettings();
    const QString downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);

    const QString defaultOutputFolder = downloads;
    const QString defaultImageFolder = documents + "/faces";
    const QString defaultDetectionVideoFolder = downloads + "/detectionVideos";
    const QString defaultDetectionImageFolder = downloads + "/detectionImages";

    outputFolder = settings->value("Save/OutputFolder", defaultOutputFolder).toString();
    imageFolder = settings->value("Save/ImageFolder", defaultImageFolder).toString();
    detectionVideoFolder = settings->value("YOLO/detectionVideoFolder", defaultDetectionVideoFolder).toString();
    detectionImageFolder = settings->value("YOLO/detectionImageFolder", defaultDetectionImageFolder).toString();
    imageFormat = settings->value("Save/ImageFormat", ".jpg").toString();
    videoFormat = settings->value("Save/VideoFormat", ".mp4").toString();
    detectionImageFormat = settings->value("YOLO/detectionImageFormat", ".jpg").toString();
    videoSrc = settings->value("Process/VideoSrc", "mfvideosrc").toString();

    // Numbers go through the reader: clamped to the ranges the dialog offers, text that
    // is no number read as the default, each replacement logged once.
    const int oldDelayMs = delayMs;
    delayMs = int(settingsReader.readInteger(*settings, "Process/DelayMS"));
    if (delayMs != oldDelayMs && frameTimer.isActive()) {
        frameTimer.stop();
        frameTimer.start(delayMs);
    }

    maxCamerasToCheck = int(settingsReader.readInteger(*settings, "Input/maxCamerasToCheck"));
    addDateTimeToFrame = settings->value("Process/AddDateTimeToFrame", false).toBool();

    const QString oldUrl = currentIPCameraUrl;
    // Trimmed as the settings dialog shows and stores it.
    currentIPCameraUrl = settings->value("Input/CurrentIPCameraUrl", QString()).toString().trimmed();
    if (currentIPCameraUrl != oldUrl && ui->sourceComboBox->currentText() == QLatin1String("IP Camera"))
        stopCapture();

    exitTimeOutSeconds = int(settingsReader.readInteger(*settings, "Process/exitTimeOutSeconds"));
    // Both are read by the next face stage.
    recognitionThreshold = float(settingsReader.readReal(*settings, "Process/recognitionThreshold"));
    pendingMatchThreshold = float(settingsReader.readReal(*settings, "Process/pendingMatchThreshold"));
    minPendingSamples = int(settingsReader.readInteger(*settings, "Process/enrolmentFrames"));
    recordMaxFrames = static_cast<unsigned int>(settingsReader.readInteger(*settings, "Save/recordMaxFrames"));

    const bool oldUseCuda = useCuda;
    useCuda = settings->value("Process/useCuda", false).toBool();
    if (useCuda != oldUseCuda)
        onCudaCheckboxToggled(useCuda);

    const bool oldRecognizeFace = recognizeFace;
    recognizeFace = settings->value("Process/recognizeFace", false).toBool();
    const bool faceModelsMissing = !face_detector || !face_recognizer || !facial_analyzer;
    if (modelSetupDeferred) {
        // The constructor sets the models up after opening faces.db.
    } else if (recognizeFace != oldRecognizeFace) {
        if (recognizeFace) {
            initFaceModels();
        } else {
            releaseFaceModels();
            reportModelProblems(QStringLiteral("Face analysis"), {});
        }
    } else if (recognizeFace && faceModelsMissing) {
        // Applied again while a model was missing: the file may be there now.
        initFaceModels();
    }

    const bool oldYoloEnabled = yoloEnabled;
    yoloEnabled = settings->value("YOLO/enable", false).toBool();
    if (modelSetupDeferred) {
        // Likewise the detector, with the face models.
    } else if (yoloEnabled != oldYoloEnabled) {
        if (yoloEnabled) {
            initYoloDetector(useCuda);
        } else {
            releaseYoloDetector();
            reportModelProblems(QStringLiteral("Object detection"), {});
        }
    } else if (yoloEnabled && !yoloDetector) {
        initYoloDetector(useCuda);
    }

    const bool oldRecordOnDetection = recordOnDetection;
    recordOnDetection = settings->value("YOLO/recordOnDetection", false).toBool();
    if (oldRecordOnDetection && !recordOnDetection && detectionWriter.isOpened()) {
        detectionWriter.release();
        qDebug() << "Detection video writer released.";
        detectionRecording = false;
        postDetectionCountdown = 0;
    }

    selectedClasses = settings->value("YOLO/selected_classes", QString()).toStringList();
    enableBeepOnDetection = settings->value("YOLO/enableBeepOnDetection", false).toBool();
    beepIntervalMs = int(settingsReader.readInteger(*settings, "YOLO/beepIntervalMs"));
    drawYoloBBox = settings->value("YOLO/drawYoloBBox", true).toBool();
    drawFaceBBox = settings->value("Process/drawFaceBBox", true).toBool();
    liveAnalysis = settings->value("Process/liveAnalysis", false).toBool();
    fastFilePlayback = settings->value("Process/fastFilePlayback", false).toBool();
    enableSaveOnDetection = settings->value("YOLO/enableSaveOnDetection", false).toBool();
    postDetectionBufferFrames = int(settingsReader.readInteger(*settings, "YOLO/postDetectionBufferFrames"));
    preDetectionSeconds = int(settingsReader.readInteger(*settings, "YOLO/preDetectionSeconds"));
    fewerFiles = settings->value("YOLO/fewerFiles", false).toBool();

    // Created here, with all missing parents; one that cannot be (empty, a file, no
    // permission) is replaced by its default rather than the working directory, and a
    // relative one goes below the home folder. Pictures of faces are the user's alone.
    imageFolder = settingsReader.usableFolder("Save/ImageFolder", imageFolder, defaultImageFolder,
                                              velmora::SettingsReader::FolderAccess::Private);
    outputFolder = settingsReader.usableFolder("Save/OutputFolder", outputFolder, defaultOutputFolder);
    detectionVideoFolder =
        settingsReader.usableFolder("YOLO/detectionVideoFolder", detectionVideoFolder, defaultDetectionVideoFolder);
    detectionImageFolder =
        settingsReader.usableFolder("YOLO/detectionImageFolder", detectionImageFolder, defaultDetectionImageFolder);

    // Old visits and detections go once the database is open (at start) and then daily.
    storeRetention.setFolders({detectionImageFolder, detectionVideoFolder});
    storeRetention.setClipFolder(detectionVideoFolder);
    storeRetention.setKeepDays(int(settingsReader.readInteger(*settings, "Save/keepDays")));

    isAlwaysOnTop = settings->value("MainWindow/isAlwaysOnTop", false).toBool();
    setWindowHint(Qt::WindowStaysOnTopHint, isAlwaysOnTop);
    show();

    qDebug() << "Settings refreshed.";
}

void MainWindow::onSettingsSaved()
{
    refreshSettings();
}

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
    if (settingsDialog && settingsDialog->isVisible()) {
        settingsDialog->raise();
        settingsDialog->activateWindow();
        return;
    }
    auto *dialog = new SettingsDialog(this);
    settingsDialog = dialog;
    dialog->setWindowTitle(QStringLiteral("Settings"));
    connect(dialog, &SettingsDialog::settingsSaved, this, &MainWindow::onSettingsSaved);
    connect(dialog, &QDialog::finished, this, [this, dialog] {
        if (settingsDialog == dialog) {
            dialog->deleteLater();
            settingsDialog = nullptr;
        }
    });
    dialog->resize(800, 600);
    dialog->show();
}
