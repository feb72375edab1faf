#pragma once

#include <QElapsedTimer>
#include <QHash>
#include <QIcon>
#include <QList>
#include <QMainWindow>
#include <QMap>
#include <QPointer>
#include <QSize>
#include <QSoundEffect>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QVariantMap>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "detection/detectioncliprecorder.h"
#include "detection/yolotypes.h"
#include "video/analysisworker.h"
#include "video/liveanalysis.h"
#include "video/framepacer.h"
#include "video/framesource.h"
#include "video/livecapture.h"
#include "video/manualrecorder.h"
#include "video/pretriggerbuffer.h"
#include "video/pipelinewatchdog.h"
#include "video/threadedvideowriter.h"
#include "faces/faceframeanalysis.h"
#include "faces/facesession.h"
#include "faces/facetypes.h"
#include "faces/pendingdeletion.h"
#include "faces/storeretention.h"
#include "faces/storewriter.h"
#include "faces/visittracker.h"
#include "app/station.h"
#include "app/statusline.h"
#include "app/trayalertlimiter.h"
#include "settings/appsettings.h"
#include "settings/modelnotices.h"
#include "settings/settingsreader.h"

class QAction;
class QMenu;
class QScreen;
class QCloseEvent;
class QResizeEvent;

class YuNetDetector;
class SFaceRecognizer;
class FerAnalyzer;
class YoloDetector;
class TriggerGate;
namespace velmora {
class ModelProblem;
}
class Equirect360Viewer;
class DatabaseManagerDialog;
class SettingsDialog;
class WindowShortcuts;
class NoticeBar;
class LabelElider;
class QThread;

namespace Ui {
class MainWindow;
}

// The hub: owns the open source, the frame loop, the writers, the models and the
// database connection, and wires the subsystems' classes to the widgets. Its operations
// are split by subject into app/mainwindow_*.cpp.
class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    // The program's main window, with a station of its own (the single-camera program).
    explicit MainWindow(QWidget *parent = nullptr);
    // A window on `station`: the main window with an empty `cameraName`, otherwise the
    // window of that added camera, which borrows the main window's networks and store.
    MainWindow(velmora::Station &station, const QString &cameraName, QWidget *parent = nullptr);
    ~MainWindow() override;

    // Empty for the main window.
    const QString &camera() const { return cameraName; }
    bool isCameraWindow() const { return !cameraName.isEmpty(); }
    // The name shown for this window's camera ("Main" for the main window).
    QString cameraTitle() const;
    // Opens and starts `entry`: "Camera N", "Screen N", "IP Camera" or a video file's path.
    void watch(const QString &entry);
    // What the window watches: the entry it opened last ("" before any), and whether it plays.
    QString watchedEntry() const { return watchingEntry; }
    bool isWatching() const { return isRunning; }

    // Loads a Feather icon, recolours its strokes and renders it at `size`.
    static QIcon loadSvgIcon(const QString &path, const QSize &size, const QColor &color);

    // Settings (app/mainwindow_settings.cpp).
    void refreshSettings();
    void openSettingsDialog();

    // Sources (app/mainwindow_sources.cpp).
    void refreshSourceList();
    void openSource(const QString &sourceName, bool autoStart);
    void reconnectIpCamera(int attempt);

    // Frame loop helpers (app/mainwindow_frameloop.cpp).
    void drawTimeOverlay(cv::Mat &frame);

    // Faces (app/mainwindow_faces.cpp).
    void openDatabase();
    void initFaceModels();
    void releaseFaceModels();
    FaceGallery loadKnownFaces();
    void loadFaceNames();
    FaceAnalysisResult analyzeFaces(const cv::Mat &frame);
    // The bookkeeping half of the face stage: identities, enrolment, visits, expressions.
    FaceAnalysisResult applyFaceAnalysis(const cv::Mat &frame, const FaceFrameAnalysis &analysis);
    // With liveAnalysis: offers the frame to the analysis threads and applies what they found.
    void analyseBeside(FaceAnalysisResult &faces, std::vector<YoloDetection> &detections, QList<int> &triggeredIds);
    void stopAnalysisWorkers();
    // Applies finished passes: identities, visits, tracking; false when none had finished.
    bool takeAnalysisResults();
    void onAnalysisFinished();
    void drawAnalysisOverlays(cv::Mat &frame, const FaceAnalysisResult &faces,
                              const std::vector<YoloDetection> &detections);
    void paintVideo(const cv::Mat &rgbFrame);
    FaceIdentity identifyFace(const cv::Mat &feature, const cv::Mat &faceImage, int width, int height);
    MatchResult findBestMatch(const cv::Mat &feature, const FaceGallery &gallery, float threshold);
    int enrollFace(const cv::Mat &feature, const cv::Mat &faceImage);
    cv::Mat drawFaceAnnotations(const cv::Mat &frame, const cv::Mat &faces,
                                const QVector<std::optional<FaceTexts>> &texts);
    void logEntrance(int faceId);
    void logExit(int faceId);
    void checkFaceExits();
    void processRecognitionUpdateQueue();
    void showFaceLogDialog();
    void showFaceLogDialogFromTray();

    // Detection (app/mainwindow_detection.cpp).
    void initYoloDetector(bool useCuda);
    void releaseYoloDetector();
    bool openDetectionVideoWriter();
    QList<int> trackDetections(const std::vector<YoloDetection> &detections);
    void recordOnDetectionStage(const QList<int> &triggeredIds);
    void reactToTriggers(const QList<int> &triggeredIds);

    // Shell (app/).
    void showHelpDialog();
    // The status line under the controls (an empty text clears the topic).
    void setStatus(StatusLine::Topic topic, const QString &text);

signals:
    void logTableUpdated();
    void faceTableUpdate();
    // A detection row was written: open detection logs bring it in.
    void yoloTableUpdated();
    // A camera window was closed by the user: that camera stopped.
    void cameraClosed(const QString &camera);
    // The source was started, paused or stopped: a camera window is reopened this way.
    void watchingChanged(const QString &entry, bool running);

public slots:
    void processFrame();
    void onStartPauseClicked();
    void stopCapture();
    void onSourceChanged(int index);
    void onSelectFileClicked();
    void onCudaCheckboxToggled(bool checked);
    void onSettingsSaved();
    void captureFrame();
    void toggleRecording();
    void handleExit();
    // Shows the window wherever it is (hidden in the tray, minimised, behind others),
    // raises and activates it: the tray's double click, and a second start of the program.
    void bringToFront();
    void showYoloLogDialog();
    void toggle360Viewer();
    void handleCaptureRequested();

protected:
    void resizeEvent(QResizeEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    // Tests read and steer the window's state through this peer.
    friend struct MainWindowProbe;

    void setupTray();
    void onTrayIconActivated(QSystemTrayIcon::ActivationReason reason);
    void showMainFromTray();
    void shrinkToControls();
    void setWindowHint(Qt::WindowType hint, bool on);
    void enlargeForVideo();
    void setStartLook();
    void setPauseLook();
    void onCameraFound(const QString &cameraName, int index);
    void onCameraDiscoveryFinished();
    void stopCameraDiscovery();
    bool grabScreen(cv::Mat &bgr) const;
    void openFaceLogDialog(bool fromTray);

    // The stages of a tick, in their order (app/mainwindow_frameloop.cpp).
    // The source's next frame into currentFrame; false when the tick ends here.
    bool acquireFrame();
    void rotateFrame();
    // Faces, objects and triggers, in the tick or from the analysis threads; false when
    // the tick is abandoned.
    bool analyseFrame(FaceAnalysisResult &faces, std::vector<YoloDetection> &detections, QList<int> &triggeredIds);
    void drawAnnotations(const FaceAnalysisResult &faces, const std::vector<YoloDetection> &detections);
    void countFrameRate();
    // To RGB in place, then onto the video label.
    void showFrame();
    // After the tick: the encoders take its frame.
    void startDeferredWrites();

    MainWindow(std::unique_ptr<velmora::Station> own, velmora::Station *shared, const QString &cameraName,
               QWidget *parent);

    // What all cameras share; first, so that the names below can refer to it.
    std::unique_ptr<velmora::Station> ownStation;
    velmora::Station &station;
    const QString cameraName;
    // The main window loads the networks and opens the store; a camera window borrows them.
    bool ownsStation() const { return cameraName.isEmpty(); }
    // The networks changed under this camera window: take them and read the gallery again.
    void takeStationModels();

    // What config.ini says, as last applied; first, so that the names below can refer to it.
    velmora::AppSettings appSettings;

    // Members in the order of their meaning table; the destructor relies on it.
    Ui::MainWindow *ui = nullptr;
    QSystemTrayIcon *trayIcon = nullptr;
    QMenu *trayMenu = nullptr;
    QAction *showMainAction = nullptr;
    QAction *showLogsAction = nullptr;
    QAction *exitAction = nullptr;
    QAction *startVideoAction = nullptr;
    QAction *recordVideoAction = nullptr;
    QAction *stopVideoAction = nullptr;
    QAction *settingsAction = nullptr;
    QAction *newCameraAction = nullptr;
    QAction *showCamerasAction = nullptr;

    // The open source; the names below are the window's views of it.
    FrameSource frameSource;
    cv::VideoCapture &capture = frameSource.capture();
    cv::Mat currentFrame;
    bool currentFrameIsRgb = false; // channel order of currentFrame between ticks
    cv::Mat displayFrame;           // currentFrame scaled for the video label, reused
    int frameWidth = 0;
    int frameHeight = 0;
    QString &videoSrc = appSettings.process.videoSrc;
    int &maxCamerasToCheck = appSettings.input.maxCamerasToCheck;
    bool &addDateTimeToFrame = appSettings.process.addDateTimeToFrame;
    QString &currentIPCameraUrl = appSettings.input.currentIPCameraUrl;
    QTimer frameTimer;
    bool isRunning = false;

    // The station's networks, shared by every camera.
    std::unique_ptr<YuNetDetector> &face_detector = station.faceDetector;
    std::unique_ptr<FerAnalyzer> &facial_analyzer = station.faceAnalyzer;
    std::unique_ptr<SFaceRecognizer> &face_recognizer = station.faceRecognizer;
    std::unique_ptr<YoloDetector> &yoloDetector = station.objectDetector;
    // Destroyed before the station's models, each pass waiting for the pass that uses them.
    // Where a finished pass reports: this window, or nobody once its passes were handed
    // to the station (a closed camera), which may outlive the window.
    struct PassReports
    {
        std::mutex mutex;
        MainWindow *window = nullptr;
    };
    std::shared_ptr<PassReports> passReports = std::make_shared<PassReports>();
    LiveAnalysis<FaceFrameAnalysis, std::vector<YoloDetection>> livePasses{[reports = passReports] {
        const std::lock_guard<std::mutex> lock(reports->mutex);
        if (reports->window)
            QMetaObject::invokeMethod(reports->window, &MainWindow::onAnalysisFinished, Qt::QueuedConnection);
    }};
    // A closed camera's passes go to the station: the other cameras' pictures do not wait
    // for the pass running.
    void retirePasses();
    FaceAnalysisResult liveFaces;              // the newest face result, drawn on every frame
    std::vector<YoloDetection> liveDetections; // the newest objects, drawn on every frame
    qint64 liveFacesFrame = -1;                // the frames they were found on (framesAcquired)
    qint64 liveDetectionsFrame = -1;
    double liveFacesBusyMs = 0.0; // how long those passes took, with their turns
    double liveDetectionsBusyMs = 0.0;
    QList<int> liveTriggeredIds; // triggers found since the last frame
    cv::Mat liveCleanFrame;      // the last frame before drawing
    cv::Mat liveShownFrame;      // it again, with a result found since
    qint64 liveReshows = 0;
    QPointer<Equirect360Viewer> viewer360;
    int inferenceTarget = 0;
    // What was said about missing or broken models of each analysis: a repeated load (the
    // CUDA switch, another apply) does not show the same box again, and the loads of one
    // apply or of the start-up share one box.
    velmora::ModelNotices modelNotices;
    bool faceStageSkipLogged = false;
    void reportModelProblems(const QString &analysis, const QList<velmora::ModelProblem> &problems);
    // The status line and the one box for what modelNotices holds.
    void showModelNotices();

    bool &useCuda = appSettings.process.useCuda;
    bool &recognizeFace = appSettings.process.recognizeFace;
    bool &yoloEnabled = appSettings.yolo.enable;
    bool &enableBeepOnDetection = appSettings.yolo.enableBeepOnDetection;
    bool &drawYoloBBox = appSettings.yolo.drawYoloBBox;
    bool &drawFaceBBox = appSettings.process.drawFaceBBox;
    bool &liveAnalysis = appSettings.process.liveAnalysis;
    bool &fastFilePlayback = appSettings.process.fastFilePlayback;
    bool &enableSaveOnDetection = appSettings.yolo.enableSaveOnDetection;
    bool &recordOnDetection = appSettings.yolo.recordOnDetection;

    // Recording on detection's clip; the names below reach its state.
    DetectionClipRecorder clipRecorder;
    bool &detectionRecording = clipRecorder.recording();
    int &postDetectionCountdown = clipRecorder.countdown();
    int &postDetectionBufferFrames = appSettings.yolo.postDetectionBufferFrames;
    QString &detectionVideoFolder = appSettings.yolo.detectionVideoFolder;
    QString &detectionImageFolder = appSettings.yolo.detectionImageFolder;
    bool &fewerFiles = appSettings.yolo.fewerFiles;
    int &detectionFramesWritten = clipRecorder.framesWritten();
    bool &ipCameraReconnecting = frameSource.ipCameraReconnecting();
    bool &isAlwaysOnTop = appSettings.window.isAlwaysOnTop;

    std::vector<TrackedObject> trackedObjects;
    int nextObjectId = 0;
    int &trackTtlFrames = appSettings.tracking.ttlFrames;
    float &trackIouThreshold = appSettings.tracking.iouThreshold;
    std::unique_ptr<TriggerGate> triggerGate;
    QSoundEffect beepSound;
    QElapsedTimer beepTimer;
    int &beepIntervalMs = appSettings.yolo.beepIntervalMs;
    QStringList &selectedClasses = appSettings.yolo.selectedClasses;

    int fpsFrameCount = 0;
    QElapsedTimer fpsTimer;
    // The manual recording; the names below reach its state.
    ManualRecorder manualRecorder;
    bool &isRecording = manualRecorder.recording();
    ThreadedVideoWriter &recordWriter = manualRecorder.writer();
    ThreadedVideoWriter &detectionWriter = clipRecorder.writer();

    QString &outputFolder = appSettings.save.outputFolder;
    QString &imageFormat = appSettings.save.imageFormat;
    QString &videoFormat = appSettings.save.videoFormat;
    QString &detectionImageFormat = appSettings.yolo.detectionImageFormat;
    const SourceKind &sourceKind = frameSource.kind();
    QScreen *currentScreen = nullptr;
    int &delayMs = appSettings.process.delayMs;
    int rotationAngle = 0;
    int &recordedFrameCount = manualRecorder.frameCount();
    unsigned int &recordMaxFrames = appSettings.save.recordMaxFrames;
    bool sizeRemembered = false;
    QSize rememberedSize;
    QPointer<DatabaseManagerDialog> faceLogDialog;
    QPointer<SettingsDialog> settingsDialog;
    QList<QThread *> discoveryThreads;

    // The face engine's state and logic; the names below are the window's views of it.
    velmora::FaceSession faceSession{&station.storeWriter()};
    float &recognitionThreshold = faceSession.settings().recognitionThreshold;
    float &pendingMatchThreshold = faceSession.settings().pendingMatchThreshold;
    int &minPendingSamples = faceSession.settings().enrolmentFrames;
    int &maxPendingMisses = faceSession.settings().maxPendingMisses;
    int &exitTimeOutSeconds = faceSession.settings().exitTimeOutSeconds;
    QString &imageFolder = faceSession.settings().imageFolder;
    FaceGallery &knownFaces = faceSession.knownFaces();
    QHash<int, QString> &faceNames = faceSession.faceNames();
    QMap<int, PendingFace> &pendingFaces = faceSession.pendingFaces();
    // Presence and visits live in the session's tracker, which decides their times on its clock.
    QHash<int, qint64> &lastSeen = faceSession.lastSeen();
    QHash<int, int> &openVisits = faceSession.openVisits();
    QHash<int, QMap<QString, int>> &expressionCounts = faceSession.expressionCounts();
    std::deque<QVariantMap> &changeQueue = faceSession.changeQueue();

    QSqlDatabase database;
    QString databasePath;

    StatusLine statusLine;

    // ---- sources additions ----
    // An IP camera is the source: kind "camera" while the box shows "IP Camera".
    bool isIpCameraSource() const;
    void startCameraDiscovery();
    void onDiscoveryThreadFinished(QThread *thread);
    // Starts the open on the reader's thread; false when no attempt could be made.
    bool openIpCamera();
    void openCameraEntry(const QString &sourceName);
    // The entry a source-box row opens: "Camera N" for a camera row, whatever its text.
    QString sourceEntry(int comboIndex) const;
    // The position slider: shown with its length for an open file, hidden otherwise.
    void updatePositionSlider();
    void seekFile(qint64 ms);
    // The end of openSource once the source has answered: start it, or say it failed.
    void finishOpenSource(bool autoStart);
    void onLiveOpenFinished(bool opened, bool ipCamera);
    // The frame source's own view of the window: the screen, the box, the settings.
    void connectFrameSource();
    // A file, or a live source whose reader has it open.
    bool sourceIsOpen() const { return frameSource.isOpen(); }
    // Cameras and IP cameras: read by the reader thread, not by capture.
    bool isLiveSource() const { return frameSource.isLive(); }
    void releaseSource();
    // The open source's frame rate and size as it reports them (the measured rate for a
    // live source that reports none).
    double sourceFps() const { return frameSource.fps(); }
    cv::Size sourceFrameSize() const { return frameSource.frameSize(); }
    void openVideoFile();
    void openScreen(int screenNumber);

    QString watchingEntry;
    bool startWhenOpened = false;                            // a start that waits for the live source to answer
    qint64 &currentFrameCaptureMs = frameSource.captureMs(); // when currentFrame was captured (LiveCapture::steadyMs)
    const QObject *activeDiscoveryWorker = nullptr;          // the only worker that fills the box
    bool cameraDiscoveryQueued = false;                      // a refresh waits for an older discovery to end
    // (end sources)

    // ---- frameloop additions ----
    void writeRecordingFrame();
    bool startRecording(const cv::Size &frameSize); // empty size: worked out from the source
    void stopRecording();
    QString &recordPath = manualRecorder.path();
    bool tickInProgress = false;
    FramePacer &recordPacer = manualRecorder.pacer(); // a live source's recording, in real time
    // While a live source delivers nothing, the recording's slots up to now get the last
    // picture marked "No signal", so the file keeps the wall clock through an outage.
    void fillRecordingOutage();
    // The window's settings and source as the manual recorder takes them.
    void syncManualRecorder();
    ManualRecorder::Format recordingFormat(bool withSize);
    // The record button and tray entry, the status line and the "Recording Failed" box.
    void showRecordingOutcome(const ManualRecorder::Outcome &outcome);
    long long framesAcquired = 0; // new frames the ticks have taken from the source
    // (end frameloop)

    // ---- faces additions ----
    // Closes the visit of every face in lastSeen, then empties it (stop, quit, close).
    void closePresentVisits();
    // Every write to faces.db: kept and retried while the store is busy or read-only,
    // so the tick never waits on another process's lock.
    velmora::StoreWriter &storeWriter = station.storeWriter();
    // Removes visits and detections older than "Save/keepDays" (0 keeps everything).
    velmora::StoreRetention &storeRetention = station.storeRetention();
    // Deletions from both log dialogs, undoable for a while from them and from the status line.
    velmora::PendingDeletion pendingDeletion;
    void updateUndoOffer();
    bool statusLineShownForUndo = false; // the line was hidden (no video) and shows only for the offer
    // (end faces)

    // ---- detection additions ----
    cv::Size &detectionFrameSize = clipRecorder.frameSize(); // the size detectionWriter was opened with
    QString &detectionClipPath = clipRecorder.clipPath();    // the file detectionWriter was last opened on
    FramePacer &detectionPacer = clipRecorder.pacer();       // a live source's clip, in real time
    // The seconds before a trigger ("YOLO/preDetectionSeconds"), kept compressed while
    // recording on detection could start a clip.
    int &preDetectionSeconds = appSettings.yolo.preDetectionSeconds;
    PreTriggerBuffer &preTriggerBuffer = clipRecorder.preTrigger();
    // The window's settings and source as the clip recorder takes them.
    void syncClipRecorder();
    DetectionClipRecorder::Format clipFormat();
    // Shows what the recorder could not do; true when it opened a clip.
    bool reportClipOutcome(const DetectionClipRecorder::Outcome &outcome);
    // A clip's episode through an outage of its live source: its slots get the last
    // picture marked "No signal", counted as buffer frames, so the clip keeps the wall
    // clock and ends after its buffer frames even while the camera is away.
    void fillClipOutage();
    // (end detection)

    // ---- viewer360 additions ----
    // The viewer is a window without a parent: this closes it with the main window.
    struct Viewer360Closer
    {
        QPointer<Equirect360Viewer> &viewer;
        ~Viewer360Closer();
    };
    Viewer360Closer viewer360Closer{viewer360};
    // Where a new viewer opens: inside the screen the window is on.
    QRect viewer360Placement() const;
    // (end viewer360)

    // ---- settings additions ----
    // Clamps what config.ini says and remembers which bad values it already reported.
    velmora::SettingsReader settingsReader;
    // Set while the constructor applies the settings before faces.db is open: the models
    // are then set up once, after the database, where the gallery and names come from.
    bool modelSetupDeferred = false;
    // The CUDA switch, reloading the face models and the detector where they were on.
    void switchInferenceTarget(bool checked, bool faceModelsOn, bool detectorOn);
    // The settings' parts to the face session, the clip recorder and the retention pass.
    void handSettingsToStages();
    // (end settings)

    // ---- shell additions ----
    WindowShortcuts *windowShortcuts = nullptr; // the keys of the buttons, a child of the window
    // A trigger while the window is hidden in the tray: a tray message, one every 10 s.
    TrayAlertLimiter trayAlerts;
    void alertWhileHidden(const QList<int> &triggeredIds);
    // (end shell)
    // ---- first run additions ----
    // Before any setting was chosen: the offer to switch analysis on, or the missing
    // model files on the status line (app/mainwindow_firstrun.cpp).
    void offerFirstRun();
    void closeFirstRunOffer();
    QPointer<NoticeBar> firstRunBar;
    // Stopped: the window's size for the control bar and what shows under it.
    void fitStoppedWindow();
    LabelElider *statusElider = nullptr; // the status line's text at its width, a child of the label
    // (end first run)

    // ---- dialogs additions ----
    // (end dialogs)
};
