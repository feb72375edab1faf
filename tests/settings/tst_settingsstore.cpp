/*
 * Runs a real MainWindow against settings written to disk and checks what the window made of them.
 * Most tests write keys with writeSettings, then either build a window, which reads them as it
 * starts, or call refreshSettings or onSettingsSaved on one that is already running. The results
 * are read from inside the window through MainWindowProbe, and from log messages and message boxes
 * caught by two helpers. The tests share the process's working directory, where the models are
 * found, and the default database connection, so a test that changes either has to allow for the
 * others.
 */
#include <QtTest>

#include <QComboBox>
#include <QDir>

#include <QMessageBox>
#include <QScopeGuard>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QWindow>

#include <opencv2/videoio.hpp>

#include "app/mainwindow.h"
#include "detection/yolodetector.h"
#include "faces/analysisdatabase.h"
#include "faces/feranalyzer.h"
#include "faces/sfacerecognizer.h"
#include "faces/yunetdetector.h"
#include "settings/configstore.h"
#include "testenv.h"
#include "mainwindowprobe.h"
#include "testvideo.h"
#include "storefixture.h"

namespace {
// Sets just the keys given, so a second call in the same test changes those and leaves the rest as
// the first call wrote them.
void writeSettings(const QVariantMap &values)
{
    auto settings = velmora::openSettings();
    for (auto it = values.begin(); it != values.end(); ++it)
        settings->setValue(it.key(), it.value());
    // The window reads the settings for itself, so the values have to be in the file before it is
    // built or refreshed.
    settings->sync();
}

// A short real video, so the capture can be open without a camera.
QString makeClip()
{
    const QString path = velmora::test::makeScratchDir("clip") + "/clip.avi";
    // cv::Size takes width then height while cv::Mat takes rows then columns, so 64, 48 and 48, 64
    // describe the same frame. The two must agree for the writer to get frames of the size it was
    // opened with.
    velmora::test::writeTestVideo(path, 5, 10, cv::Size(64, 48),
                                  [](int i) { return cv::Mat(48, 64, CV_8UC3, cv::Scalar(i * 40, 0, 0)); });
    return path;
}

// A stored face with one feature vector, straight into faces.db.
int storeFace(const QString &name)
{
    // This is the default connection, which is there once a MainWindow has opened its database.
    // Callers therefore build the window first and store the face afterwards.
    const QSqlDatabase db = QSqlDatabase::database();
    const int id = velmora::test::insertFace(db, name, QStringLiteral(""));
    if (id < 0)
        return -1;
    // A failed embedding gives -1 just like a failed face, so one check of the id covers both
    // inserts. The single row of 128 floats is what later makes vectors(id).size() equal 1.
    return velmora::test::insertEmbedding(db, id, cv::Mat(1, 128, CV_32F, cv::Scalar(0.25f))) ? id : -1;
}

// Every message while alive; they still reach the test's log.
struct MessageLog
{
    // Static, because Qt takes a plain function as message handler and that function has no object
    // to write to. The list is therefore shared by every MessageLog in the process.
    static QStringList &lines()
    {
        static QStringList all;
        return all;
    }
    static QtMessageHandler &previous()
    {
        static QtMessageHandler handler = nullptr;
        return handler;
    }
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        // Recorded before it is passed on, so a message counts even when the test's own handler is
        // told to ignore it.
        lines().append(message);
        if (previous())
            previous()(type, context, message);
    }
    // Starts from an empty list, so counts cover only what is logged from here on. Where the
    // object is declared decides what is counted: before the window to include its start, after it
    // to leave the start out. Only one may live at a time, as the list and the previous handler
    // are shared.
    MessageLog()
    {
        lines().clear();
        previous() = qInstallMessageHandler(&MessageLog::handle);
    }
    // Puts the test's handler back, also when a failed QVERIFY returns early, so later tests log
    // as usual.
    ~MessageLog() { qInstallMessageHandler(previous()); }
    // Counts the messages that contain both texts, by filtering the list twice. With the default
    // second text the second filter lets everything through, so one argument is enough for a plain
    // search.
    int count(const QString &part, const QString &also = QString()) const
    {
        return int(lines().filter(part).filter(also).size());
    }
};

// Accepts every message box that opens while the object lives, counting them.
struct BoxCloser
{
    // Tests that expect no error compare this with 0 at the end. Without the closer, an unexpected
    // box would wait for a click and hang the run instead of failing it.
    int boxes = 0;
    QTimer timer;
    BoxCloser()
    {
        // A modal box runs an event loop of its own inside the call that opened it, and timers
        // still fire there. That is how the box can be closed while the code under test is waiting
        // for it. The timer is a member, so the captured pointer cannot outlive the object.
        QObject::connect(&timer, &QTimer::timeout, [this] {
            // The cast gives null for no modal widget and for a modal widget of another kind, so
            // both are left alone.
            if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
                ++boxes;
                box->done(QMessageBox::Ok);
            }
        });
        timer.start(10);
    }
};
} // namespace

// QtTest calls the private slots by name: initTestCase once at the start, init before every test
// function and every data row, and a slot ending in _data to supply the rows for the test of the
// same name.
class TestSettingsStore : public QObject
{
    Q_OBJECT

private:
    // The working directory, outside the test's HOME (which each test empties), holding
    // the real face detector and the stand-in recogniser and expression network.
    QTemporaryDir modelDir;

private slots:
    void initTestCase()
    {
        // Qt builds per-application paths from the name, so it is set before any window or
        // settings file is opened.
        QApplication::setApplicationVersion("1.0.0");
        QApplication::setApplicationName("Velmora Video Analyzer");
        QVERIFY(modelDir.isValid());
        QVERIFY(QFile::link(velmora::test::sharedModel("face_detection_yunet_2023mar.onnx"),
                            modelDir.filePath("face_detection_yunet_2023mar.onnx")));
        for (const char *name :
             {"face_recognition_sface_2021dec.onnx", "facial_expression_recognition_mobilefacenet_2022july.onnx"}) {
            // Checked before linking because a symbolic link can be made to a file that is not
            // there. The missing model would then show up only later, as a puzzling load failure.
            QVERIFY2(QFileInfo::exists(velmora::test::standinDir() + "/" + name), "stand-ins not built");
            QVERIFY(QFile::link(velmora::test::standinDir() + "/" + name, modelDir.filePath(name)));
        }
        // The windows find their models through the working directory, so this has to come after
        // the links are in place.
        QVERIFY(QDir::setCurrent(modelDir.path()));
    }

    // Runs before each data row too, so no row sees the settings or the stored faces of the row
    // before it.
    void init() { velmora::test::resetTestHome(); }

    void defaultsWithoutConfigFile()
    {
        // The defaults below mean something only if there is no file to read, so that is checked
        // before the window exists.
        QVERIFY(!QFile::exists(velmora::settingsFilePath()));
        MainWindow w;
        QCOMPARE(MainWindowProbe::delayMs(w), 10);
        QCOMPARE(MainWindowProbe::maxCamerasToCheck(w), 5);
        QCOMPARE(MainWindowProbe::addDateTimeToFrame(w), false);
        QCOMPARE(MainWindowProbe::recordMaxFrames(w), 20000u);
        QCOMPARE(MainWindowProbe::videoSrc(w), QString("mfvideosrc"));
        // An empty text converts to a list whose only name is empty: nothing matches.
        QCOMPARE(MainWindowProbe::selectedClasses(w), QStringList{QString()});
        // Worked out at run time in the same home as the window, since the download folder differs
        // between systems.
        const QString downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
        QCOMPARE(MainWindowProbe::outputFolder(w), downloads);
        // Nothing in the test makes these two folders, so building the window must have done it.
        QVERIFY(QDir(downloads + "/detectionVideos").exists());
        QVERIFY(QDir(downloads + "/detectionImages").exists());
    }

    void nonNumericValues_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<unsigned>("frames");
        QTest::newRow("letters") << "abc" << 20000u;
        QTest::newRow("number") << "150" << 150u;
        QTest::newRow("empty") << "" << 20000u;
    }

    // Text that is no number must give the default rather than the 0 a failed conversion returns:
    // "abc" gives 20000, while "150", also stored as text, gives 150. The delay is "fast" in every
    // row and has to come out as 10 whatever the other key holds.
    void nonNumericValues()
    {
        QFETCH(QString, text);
        QFETCH(unsigned, frames);
        writeSettings({{"Save/recordMaxFrames", text}, {"Process/DelayMS", "fast"}});
        MainWindow w;
        QCOMPARE(MainWindowProbe::recordMaxFrames(w), frames);
        QCOMPARE(MainWindowProbe::delayMs(w), 10);
    }

    void changedDelayRestartsRunningTimer()
    {
        MainWindow w;
        QTimer &timer = MainWindowProbe::frameTimer(w);
        // Starts at the default delay of 10, so the 40 written next is a real change and the
        // interval shows whether it reached the running timer.
        timer.start(10);
        writeSettings({{"Process/DelayMS", 40}});
        w.refreshSettings();
        QVERIFY(timer.isActive());
        QCOMPARE(timer.interval(), 40);

        // The other half of the rule: with the timer stopped, a new delay is remembered but must
        // not start it, or frames would be processed with no source running.
        timer.stop();
        writeSettings({{"Process/DelayMS", 55}});
        w.refreshSettings();
        QVERIFY(!timer.isActive());
        QCOMPARE(MainWindowProbe::delayMs(w), 55);
    }

    void changedUrlStopsOnlyTheIpCamera_data()
    {
        QTest::addColumn<QString>("entry");
        QTest::addColumn<bool>("stays");
        QTest::newRow("IP Camera current") << "IP Camera" << false;
        QTest::newRow("Video File current") << "Video File" << true;
    }

    void changedUrlStopsOnlyTheIpCamera()
    {
        QFETCH(QString, entry);
        QFETCH(bool, stays);
        const QString clip = makeClip();
        MainWindow w;
        auto *box = w.findChild<QComboBox *>("sourceComboBox");
        {
            // Keeps the window from reacting to the new selection, so the only thing that can
            // close the capture later is the refresh.
            const QSignalBlocker blocker(box);
            box->setCurrentText(entry);
        }
        // Opened after the source is chosen and before the URL changes, so the refresh meets a
        // running capture in both rows. Only the selected entry differs.
        QVERIFY(MainWindowProbe::capture(w).open(clip.toStdString(), cv::CAP_FFMPEG));
        // The home starts empty, so any URL here differs from the one the window holds.
        writeSettings({{"Input/CurrentIPCameraUrl", "rtsp://127.0.0.1:8554/test"}});
        w.refreshSettings();
        QCOMPARE(MainWindowProbe::capture(w).isOpened(), stays);
    }

    void cudaSwitchWithoutDevice()
    {
        MainWindow w;
        QCOMPARE(MainWindowProbe::inferenceTarget(w), 0);
        writeSettings({{"Process/useCuda", true}});
        // ignoreMessage also fails the test when the message never arrives, so this checks that
        // the refresh really ran the toggle. It must stand before the call that logs.
        QTest::ignoreMessage(QtDebugMsg, "CUDA toggled: true");
        w.refreshSettings();
        QCOMPARE(MainWindowProbe::inferenceTarget(w), 1);
        // Toggling to the value already in force changes nothing.
        w.onCudaCheckboxToggled(true);
        QCOMPARE(MainWindowProbe::inferenceTarget(w), 1);
        writeSettings({{"Process/useCuda", false}});
        QTest::ignoreMessage(QtDebugMsg, "CUDA toggled: false");
        w.refreshSettings();
        QCOMPARE(MainWindowProbe::inferenceTarget(w), 0);
    }

    // Face analysis switched on in the dialog: the save loads the three models and the
    // stored faces; switched off, they go again.
    void recognizeFaceSwitchedOnLoadsModels()
    {
        // Declared before the window so that it also closes boxes opened while the window is being
        // built.
        BoxCloser closer;
        MainWindow w;
        QVERIFY(MainWindowProbe::noFaceModels(w));
        // Stored while the models are off, so the gallery can only get this face from the load
        // that the save below starts.
        const int id = storeFace("Stored");
        QVERIFY(id > 0);

        writeSettings({{"Process/recognizeFace", true}});
        w.onSettingsSaved();
        QVERIFY(MainWindowProbe::hasFaceModels(w));
        // The value with CUDA off. The CUDA tests below expect 5 once the switch is on.
        QCOMPARE(MainWindowProbe::faceDetector(w)->backend, 3);
        QCOMPARE(MainWindowProbe::knownFaces(w).vectors(id).size(), 1);
        QCOMPARE(MainWindowProbe::faceNames(w).value(id), QString("Stored"));

        writeSettings({{"Process/recognizeFace", false}});
        w.onSettingsSaved();
        QVERIFY(MainWindowProbe::noFaceModels(w));
        // The gallery has to go with the models. Left filled, it would hold vectors with no
        // recogniser loaded to compare them.
        QVERIFY(MainWindowProbe::knownFaces(w).isEmpty());
        QCOMPARE(closer.boxes, 0);
    }

    // The CUDA switch with face analysis on sets the models up again for the other
    // back end: new back end and target in every model, and the gallery read afresh.
    void cudaSwitchReloadsFaceModels()
    {
        BoxCloser closer;
        // Written before the window is built, so the models are loaded by its start and not by a
        // save.
        writeSettings({{"Process/recognizeFace", true}});
        MainWindow w;
        QVERIFY(MainWindowProbe::hasFaceModels(w));
        QCOMPARE(MainWindowProbe::faceDetector(w)->backend, 3);
        QCOMPARE(MainWindowProbe::facialAnalyzer(w)->backend, 3);
        // Stored after the models were set up: only a new set-up puts it in the gallery.
        const int id = storeFace("Later");
        QVERIFY(id > 0);
        // Shows that the gallery does not follow the database by itself. Without this check,
        // finding the face after the switch would prove nothing.
        QVERIFY(!MainWindowProbe::knownFaces(w).contains(id));

        QTest::ignoreMessage(QtDebugMsg, "CUDA toggled: true");
        // Calls the slot directly, with no save, so the reload has to come from the switch alone.
        w.onCudaCheckboxToggled(true);
        QCOMPARE(MainWindowProbe::inferenceTarget(w), 1);
        QVERIFY(MainWindowProbe::hasFaceModels(w));
        // Back end and target move as a pair: 3 with 0 when CUDA is off, 5 with 6 when it is on. A
        // model left with the old pair would show that it was not set up again.
        QCOMPARE(MainWindowProbe::faceDetector(w)->backend, 5);
        QCOMPARE(MainWindowProbe::faceDetector(w)->target, 6);
        QCOMPARE(MainWindowProbe::facialAnalyzer(w)->backend, 5);
        QCOMPARE(MainWindowProbe::facialAnalyzer(w)->target, 6);
        QCOMPARE(MainWindowProbe::knownFaces(w).vectors(id).size(), 1);
        QCOMPARE(MainWindowProbe::faceNames(w).value(id), QString("Later"));

        QTest::ignoreMessage(QtDebugMsg, "CUDA toggled: false");
        w.onCudaCheckboxToggled(false);
        QCOMPARE(MainWindowProbe::faceDetector(w)->backend, 3);
        QCOMPARE(MainWindowProbe::faceDetector(w)->target, 0);
        QCOMPARE(MainWindowProbe::facialAnalyzer(w)->backend, 3);
        QCOMPARE(closer.boxes, 0);
    }

    void foldersCreatedWithParents()
    {
        const QString base = velmora::test::makeScratchDir("folders");
        // Several levels below the scratch folder are missing, so creating only the last one would
        // fail here.
        const QString deep = base + "/a/b/c/faces";
        writeSettings({{"Save/ImageFolder", deep}, {"Save/OutputFolder", base + "/out/x"}});
        MainWindow w;
        QVERIFY(QDir(deep).exists());
        QVERIFY(QDir(base + "/out/x").exists());
        QCOMPARE(MainWindowProbe::imageFolder(w), deep);
    }

    void stayOnTopOnEveryRefresh()
    {
        writeSettings({{"MainWindow/isAlwaysOnTop", true}});
        MainWindow w;
        QVERIFY(w.windowFlags() & Qt::WindowStaysOnTopHint);
        w.hide();
        QTest::ignoreMessage(QtDebugMsg, "Settings refreshed.");
        w.refreshSettings();
        // A hidden window (in the tray) stays hidden; it has the hint when shown again.
        QVERIFY(!w.isVisible());
        QVERIFY(w.windowFlags() & Qt::WindowStaysOnTopHint);
        // The widget's flags and those of its native window are separate copies, so both are
        // checked. A change that reached only the widget would not alter how the window is stacked
        // on screen.
        QVERIFY(w.windowHandle()->flags() & Qt::WindowStaysOnTopHint);
        w.show();
        QVERIFY(w.isVisible());
        QVERIFY(w.windowHandle()->flags() & Qt::WindowStaysOnTopHint);
        // Kept for comparison after the change. Setting flags through QWidget hides the window and
        // may give it a new native one, which the user would see as a flicker.
        QWindow *const native = w.windowHandle();
        writeSettings({{"MainWindow/isAlwaysOnTop", false}});
        w.refreshSettings();
        QVERIFY(!(w.windowFlags() & Qt::WindowStaysOnTopHint));
        // The open window takes the hint as it is: no new native window, no blink.
        QCOMPARE(w.windowHandle(), native);
        QVERIFY(!(native->flags() & Qt::WindowStaysOnTopHint));
    }

    // Started with face analysis and detection on: every model is created once, after
    // faces.db is open, so the gallery and the names come from it without a false error.
    void startWithAnalysisOnSetsEachModelUpOnce()
    {
        const QString models = velmora::test::standinModelFolder("startup-models");
        QVERIFY(!models.isEmpty());
        const QString previousDir = QDir::currentPath();
        QVERIFY(QDir::setCurrent(models));
        // The working directory belongs to the whole process. The guard restores it even when a
        // QVERIFY returns early, so the remaining tests still find their models.
        const auto restoreDir = qScopeGuard([&] { QDir::setCurrent(previousDir); });
        int id = -1;
        {
            // A face stored by an earlier run.
            QVERIFY(velmora::test::openTestStore(velmora::configDirectory() + "/faces.db", "seed"));
            {
                const QSqlDatabase seed = QSqlDatabase::database("seed");
                id = velmora::test::insertFace(seed, QStringLiteral("Earlier"), QStringLiteral(""));
                QVERIFY(id >= 0);
                QVERIFY(velmora::test::insertEmbedding(seed, id, cv::Mat(1, 128, CV_32F, cv::Scalar(0.5f))));
            }
            QSqlDatabase::removeDatabase("seed");
        }
        writeSettings({{"Process/recognizeFace", true}, {"YOLO/enable", true}});

        // As in a fresh process: no connection left by the windows of earlier tests.
        QSqlDatabase::removeDatabase(QLatin1String(QSqlDatabase::defaultConnection));

        BoxCloser closer;
        // Before the window, because the messages of its start are the ones counted below.
        const MessageLog log;
        MainWindow w;
        QVERIFY(MainWindowProbe::hasFaceModels(w));
        QVERIFY(MainWindowProbe::hasObjectDetector(w));
        // The slash before the name and the quote after it tie the match to the whole file name at
        // the end of a path. A count of 2 would mean that the model was set up twice during the
        // start.
        for (const char *file : {"face_detection_yunet_2023mar.onnx", "face_recognition_sface_2021dec.onnx",
                                 "facial_expression_recognition_mobilefacenet_2022july.onnx"})
            QCOMPARE(log.count("Loading model from", QString("/%1\"").arg(file)), 1);
        QCOMPARE(log.count("YOLO model and class names loaded!"), 1);
        QCOMPARE(log.count("Loading \"yolov4.weights\" from"), 1);
        // These three must be absent: each would mean that the database was used before it was
        // open or that a query failed.
        QCOMPARE(log.count("database not open"), 0);
        QCOMPARE(log.count("Driver not loaded"), 0);
        QCOMPARE(log.count("Database query failed"), 0);
        QCOMPARE(MainWindowProbe::knownFaces(w).vectors(id).size(), 1);
        QCOMPARE(MainWindowProbe::faceNames(w).value(id), QString("Earlier"));
        QCOMPARE(closer.boxes, 0);
    }

    // The CUDA switch sees the analyses as they were before the save; the switches after
    // it load or release only what changed, so no model is set up twice.
    void cudaTogetherWithRecognition_data()
    {
        QTest::addColumn<bool>("facesBefore");
        QTest::addColumn<bool>("facesAfter");
        QTest::addColumn<int>("loads");   // of each face model by the save
        QTest::addColumn<int>("backend"); // of the face detector afterwards; 0: none loaded
        // No models are loaded when the CUDA switch runs, so it reloads nothing, and switching
        // recognition on then loads them once for back end 5.
        QTest::newRow("both switched on") << false << true << 1 << 5;
        QTest::newRow("cuda on, faces stay on") << true << true << 1 << 5;
        // Recognition still counts as on when the CUDA switch runs, so the models are loaded once
        // for the new back end and then released. That gives 1 load and no detector left.
        QTest::newRow("cuda on, faces switched off") << true << false << 1 << 0;
    }

    void cudaTogetherWithRecognition()
    {
        QFETCH(bool, facesBefore);
        QFETCH(bool, facesAfter);
        QFETCH(int, loads);
        QFETCH(int, backend);
        BoxCloser closer;
        writeSettings({{"Process/recognizeFace", facesBefore}, {"Process/useCuda", false}});
        MainWindow w;
        QCOMPARE(MainWindowProbe::hasFaceModels(w), facesBefore);

        // Begun after the window is built, so in the rows that start with faces on, the load at
        // the start is not counted as one made by the save.
        const MessageLog log;
        writeSettings({{"Process/recognizeFace", facesAfter}, {"Process/useCuda", true}});
        w.onSettingsSaved();
        QCOMPARE(MainWindowProbe::inferenceTarget(w), 1);
        QCOMPARE(log.count("CUDA toggled: true"), 1);
        QCOMPARE(log.count("Loading model from", "/face_detection_yunet_2023mar.onnx\""), loads);
        QCOMPARE(MainWindowProbe::hasFaceModels(w), facesAfter);
        QCOMPARE(MainWindowProbe::noFaceModels(w), !facesAfter);
        // In the last row there is no detector to look into, so the back end is compared only when
        // one is expected.
        if (backend)
            QCOMPARE(MainWindowProbe::faceDetector(w)->backend, backend);
        QCOMPARE(closer.boxes, 0);
    }

    // The stages that keep settings of their own get them from each save.
    void stagesTakeTheirSettings()
    {
        BoxCloser closer; // no detector files here: detection on tells so
        const QString faces = velmora::test::makeScratchDir("stage-faces");
        writeSettings({{"Process/recognitionThreshold", 0.8},
                       {"Process/pendingMatchThreshold", 0.9},
                       {"Process/enrolmentFrames", 7},
                       {"Process/exitTimeOutSeconds", 25},
                       {"Save/ImageFolder", faces},
                       {"Save/keepDays", 12}});
        MainWindow w;
        // A reference to the live settings, not a copy, so the checks after the save read the new
        // values through the same name.
        velmora::FaceSession::Settings &session = MainWindowProbe::faceSettings(w);
        QCOMPARE(session.recognitionThreshold, 0.8f);
        QCOMPARE(session.pendingMatchThreshold, 0.9f);
        QCOMPARE(session.enrolmentFrames, 7);
        QCOMPARE(session.exitTimeOutSeconds, 25);
        QCOMPARE(session.imageFolder, faces);
        QCOMPARE(MainWindowProbe::keepDays(w), 12);
        QVERIFY(!MainWindowProbe::clipArmed(w));

        // The threshold of 5 is out of range on purpose and has to come out as 0.99, the upper
        // limit. The other values are taken as they are, including 0 for keepDays, which must not
        // be replaced by a default.
        writeSettings({{"Process/recognitionThreshold", 5},
                       {"Process/exitTimeOutSeconds", 40},
                       {"Save/keepDays", 0},
                       {"YOLO/enable", true},
                       {"YOLO/recordOnDetection", true}});
        w.onSettingsSaved();
        QCOMPARE(session.recognitionThreshold, 0.99f);
        QCOMPARE(session.exitTimeOutSeconds, 40);
        QCOMPARE(MainWindowProbe::keepDays(w), 0);
        // Both the detection switch and recordOnDetection are on now. Before the save neither was
        // set, and the clip was not armed.
        QVERIFY(MainWindowProbe::clipArmed(w));
    }

    void recordOnDetectionOffClosesClip()
    {
        writeSettings({{"YOLO/recordOnDetection", true}});
        MainWindow w;
        const QString path = velmora::test::makeScratchDir("clip-release") + "/clip.avi";
        ThreadedVideoWriter &writer = MainWindowProbe::detectionWriter(w);
        QVERIFY(writer.open(path.toStdString(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 30, cv::Size(64, 48)));
        writer.write(cv::Mat(48, 64, CV_8UC3, cv::Scalar::all(90)));
        // Puts the window by hand into the middle of a recording, so no detector and no camera are
        // needed. All three values have to be cleared by the refresh, or the next episode would
        // start from a stale state.
        MainWindowProbe::detectionRecording(w) = true;
        MainWindowProbe::postDetectionCountdown(w) = 12;
        // An episode ended, its writer still catching up: the clip ends all the same.
        MainWindowProbe::clipClosing(w) = true;
        writeSettings({{"YOLO/recordOnDetection", false}});
        QTest::ignoreMessage(QtDebugMsg, "Detection video writer released.");
        w.refreshSettings();
        QVERIFY(!writer.isOpened());
        QVERIFY(!MainWindowProbe::detectionRecording(w));
        QCOMPARE(MainWindowProbe::postDetectionCountdown(w), 0);
        QVERIFY(!MainWindowProbe::clipClosing(w));
        // Reading the file back shows that the frame handed to the writer's thread was written
        // before the file was closed. One frame went in, so one must come out.
        cv::VideoCapture readBack(path.toStdString(), cv::CAP_FFMPEG);
        QCOMPARE(int(readBack.get(cv::CAP_PROP_FRAME_COUNT)), 1);
    }
};

QTEST_MAIN(TestSettingsStore)
#include "tst_settingsstore.moc"
