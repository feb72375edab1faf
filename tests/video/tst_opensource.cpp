/*
 * Opens screens, cameras, IP cameras and video files through a real MainWindow and checks what the
 * user and the program are left with: the source kind, the capture, the running state, the status
 * line, the log and the message boxes. MainWindowProbe reaches into the window, DialogResponder
 * answers and records dialogs, and LogCapture counts log lines. Settings are written before a
 * window is built, and a responder has to exist before the action that opens a dialog. Failures of
 * live sources can arrive later from another thread, so those tests wait for the box.
 */
#include <QtTest>

#include <QAction>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>

#include <opencv2/imgcodecs.hpp>

#include "settings/configstore.h"
#include "sourcesupport.h"
#include "testenv.h"
#include "video/cameradetectionworker.h"

using P = MainWindowProbe;
using namespace sources;

namespace {
// verifyBox compares whole strings, so these texts must match the window's messages to the letter,
// line breaks included.
const QString kCameraFailure =
    QStringLiteral("Failed to open the selected camera.\nPlease try a different video backend in the settings.");
const QString kIpCameraFailure = QStringLiteral(
    "Failed to open the IP Camera.\nPlease double check the URL in settings and make sure the camera is online.");
// Compared as the only entry in the dialog's filter list, so the order of the patterns and the
// spaces between them count.
const QString kFilter = QStringLiteral(
    "Videos (*.mp4 *.avi *.mov *.mkv *.flv *.wmv *.webm *.mpeg *.mpg *.m4v *.3gp *.3g2 *.mts *.m2ts *.ts *.vob *.ogv)");

// The width the open capture reports, used to tell which of the two test clips is playing.
int frameWidth(MainWindow &w)
{
    return int(P::capture(w).get(cv::CAP_PROP_FRAME_WIDTH));
}

// A failed QCOMPARE returns from this function only. The test is marked as failed, but the caller
// goes on with its next line.
void verifyBox(const DialogResponder::Box &box, MainWindow &w, const QString &title, const QString &text)
{
    QCOMPARE(box.title, title);
    QCOMPARE(box.text, text);
    // The cast gives both sides the same pointer type, which QCOMPARE needs.
    QCOMPARE(box.parent, static_cast<QWidget *>(&w));
    QCOMPARE(box.icon, QMessageBox::Warning);
    QCOMPARE(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
}
} // namespace

// Each test builds its own MainWindow on its stack, so the source kind, the capture and the timers
// of one test do not carry over into the next.
class TestOpenSource : public QObject
{
    Q_OBJECT

private slots:
    // Runs once before the first test. The probe set here is a default shared by the whole
    // process, so it applies to each window built later.
    void initTestCase()
    {
        velmora::test::resetTestHome();
        LogCapture::install();
        // Nothing is probed: these tests open entries by name.
        CameraDetectionWorker::setDefaultProbe([](const QString &, int) { return false; });
    }

    // Runs before each test and before each data row. Tests that need other values call
    // writeSettings again before they build their window. Clearing the log here lets a test count
    // lines without those of the test before.
    void init()
    {
        writeSettings({{"Process/VideoSrc", "CAP_FFMPEG"}, {"Input/maxCamerasToCheck", 0}, {"Process/DelayMS", 40}});
        LogCapture::clear();
    }

    void screens_data()
    {
        QTest::addColumn<QString>("entry");
        QTest::addColumn<QString>("line");
        // The message level travels as an int and is cast back to QtMsgType where the log is
        // searched.
        QTest::addColumn<int>("type");
        QTest::newRow("screen 0 is the primary") << "Screen 0"
                                                 << "primary screen source is chosen" << int(QtDebugMsg);
    }

    void screens()
    {
        QFETCH(QString, entry);
        QFETCH(QString, line);
        QFETCH(int, type);
        // The tables assume one screen. Checked first, so that a machine with more fails here with
        // a clear number and not later with a confusing one.
        QCOMPARE(QGuiApplication::screens().size(), 1);
        MainWindow w;
        // Opens a file behind the window's back and sets the kind by hand, as if a file had been
        // chosen. Only with something open can the test show that switching to a screen closes it.
        QVERIFY(P::capture(w).open(velmora::test::sharedMedia("vtest.avi").toStdString(), cv::CAP_FFMPEG));
        P::sourceKind(w) = QStringLiteral("file");
        // Drops what building the window logged, so the count of one below belongs to openSource
        // alone.
        LogCapture::clear();
        w.openSource(entry, false);
        QCOMPARE(P::sourceKind(w), QStringLiteral("screen"));
        QCOMPARE(P::currentScreen(w), QGuiApplication::primaryScreen());
        QVERIFY(!P::capture(w).isOpened());
        QCOMPARE(LogCapture::count(QtMsgType(type), line), 1);
        QVERIFY(!LogCapture::contains(QStringLiteral("Failed to open source!")));
        // Opening an entry while nothing runs only selects it; playback does not start by itself.
        // entryChangedWhileRunning shows the other case.
        QVERIFY(!P::isRunning(w));
    }

    // A screen the machine does not have is said on the status line and in a box; no
    // other screen is shown in its place, and what played before is closed.
    void missingScreen_data()
    {
        QTest::addColumn<QString>("entry");
        QTest::addColumn<QString>("status");
        // Screens are counted from 0, so with one screen number 1 is already the first that is
        // missing.
        QTest::newRow("screen 1 with one screen") << "Screen 1"
                                                  << "Screen 1 is not available: this machine has 1 screen";
        QTest::newRow("screen 2 with one screen") << "Screen 2"
                                                  << "Screen 2 is not available: this machine has 1 screen";
        QTest::newRow("screen 3 with one screen") << "Screen 3"
                                                  << "Screen 3 is not available: this machine has 1 screen";
    }

    void missingScreen()
    {
        QFETCH(QString, entry);
        QFETCH(QString, status);
        QCOMPARE(QGuiApplication::screens().size(), 1);
        MainWindow w;
        // An open file and the kind "file" are the state before the failure; the checks below
        // would prove little if the window started out empty.
        QVERIFY(P::capture(w).open(velmora::test::sharedMedia("vtest.avi").toStdString(), cv::CAP_FFMPEG));
        P::sourceKind(w) = QStringLiteral("file");
        // Has to be in place before openSource, which shows the box before it returns; the number
        // of boxes is checked straight afterwards, without waiting.
        DialogResponder responder;
        LogCapture::clear();
        w.openSource(entry, true);
        QCOMPARE(responder.boxes.size(), 1);
        // The box repeats the status line and adds a full stop and a hint, so the table needs just
        // one text per row.
        verifyBox(responder.boxes.first(), w, QStringLiteral("Screen Not Available"),
                  status + QStringLiteral(".\nScreens are counted from 0; please choose one that exists."));
        QCOMPARE(P::statusText(w, StatusLine::Topic::Source), status);
        QCOMPARE(P::sourceKind(w), QStringLiteral("none"));
        QCOMPARE(P::currentScreen(w), static_cast<QScreen *>(nullptr));
        QVERIFY(!P::capture(w).isOpened());
        QVERIFY(!P::isRunning(w));
        // The status text is also logged, as a warning and only once.
        QCOMPARE(LogCapture::count(QtWarningMsg, status), 1);
    }

    // "IP Camera" without a URL says that none is set, and tries nothing.
    void ipCameraWithoutUrl_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("backend");
        QTest::newRow("empty url, OpenCV") << ""
                                           << "CAP_FFMPEG";
        QTest::newRow("empty url, GStreamer") << ""
                                              << "mfvideosrc";
        // A URL of nothing but blanks has to count as not set, with the same message as an empty
        // one.
        QTest::newRow("url of blanks") << "   "
                                       << "CAP_FFMPEG";
    }

    void ipCameraWithoutUrl()
    {
        QFETCH(QString, url);
        QFETCH(QString, backend);
        MainWindow w;
        // Set on the finished window, so these values replace what it read from the settings.
        P::videoSrc(w) = backend;
        P::currentIPCameraUrl(w) = url;
        DialogResponder responder;
        LogCapture::clear();
        w.openSource(QStringLiteral("IP Camera"), true);
        QCOMPARE(responder.boxes.size(), 1);
        verifyBox(responder.boxes.first(), w, QStringLiteral("No Camera URL"),
                  QStringLiteral("No IP camera URL is set.\nPlease add the camera's URL in the settings and choose "
                                 "\"IP Camera\" again."));
        QCOMPARE(P::statusText(w, StatusLine::Topic::Source), QStringLiteral("No IP camera URL is set"));
        QCOMPARE(P::sourceKind(w), QStringLiteral("none"));
        QVERIFY(!P::isRunning(w));
        // With no opening pending in the background, no late failure can add a second box after
        // the test has looked.
        QVERIFY(!P::liveCapture(w).isPending());
        // These two prefixes begin the log lines of an attempt to connect; ipCameraRefused counts
        // them in the same way. A sum of 0 shows that neither kind was logged.
        QCOMPARE(LogCapture::count(QStringLiteral("Opening ")) + LogCapture::count(QStringLiteral("Trying ")), 0);
        QVERIFY(!LogCapture::contains(QStringLiteral("Failed to open camera stream from:")));
    }

    void cameraEntryFails_data()
    {
        QTest::addColumn<QString>("backend");
        QTest::addColumn<QString>("entry");
        QTest::newRow("CAP_DSHOW, a V4L2 device here") << "CAP_DSHOW"
                                                       << "Camera 63";
        QTest::newRow("CAP_MSMF, a V4L2 device here") << "CAP_MSMF"
                                                      << "Camera 63";
        QTest::newRow("mfvideosrc, a v4l2src pipeline here") << "mfvideosrc"
                                                             << "Camera 63";
        // Here the back end's name is the reason for the failure, so the camera number need not be
        // one that is missing.
        QTest::newRow("identifier outside the table") << "CAP_ANY"
                                                      << "Camera 0";
    }

    void cameraEntryFails()
    {
        QFETCH(QString, backend);
        QFETCH(QString, entry);
        // On Linux "Camera 63" stands for this device node. If it existed, the rows that expect a
        // failure could open a real camera.
        QVERIFY(!QFile::exists(QStringLiteral("/dev/video63")));
        MainWindow w;
        P::videoSrc(w) = backend;
        // Starts from a kind other than "none", so that "none" at the end shows the failure has
        // reset it.
        P::sourceKind(w) = QStringLiteral("screen");
        DialogResponder responder;
        w.openSource(entry, true);
        // The camera answers on its reader's thread.
        QTRY_COMPARE(responder.boxes.size(), 1);
        verifyBox(responder.boxes.first(), w, QStringLiteral("Camera Open Failed"), kCameraFailure);
        QCOMPARE(P::sourceKind(w), QStringLiteral("none"));
        QVERIFY(!P::capture(w).isOpened());
        QVERIFY(!P::isRunning(w));
        QCOMPARE(LogCapture::count(QStringLiteral("Failed to open source!")), 1);
    }

    // The file button stops what runs, picks "Video File" and plays the chosen file.
    void videoFilePlays()
    {
        // Despite its name the variable holds the path of vtest.avi. Megamind.avi is the second
        // file, chosen further down.
        const QString megamind = velmora::test::sharedMedia("vtest.avi");
        MainWindow w;
        DialogResponder responder;
        // Queued before the click, because the dialog opens and closes within click(); without a
        // queued answer it counts as cancelled.
        responder.answerFileDialog(megamind);
        button(w, "selectFileButton")->click();
        QCOMPARE(responder.fileDialogs.size(), 1);
        // Points into the responder's list, so it may be used only until the next dialog is
        // recorded, which can move the entries. The second dialog is therefore read through
        // last().
        const DialogResponder::FileDialog &dialog = responder.fileDialogs.first();
        QCOMPARE(dialog.caption, QStringLiteral("Open Video"));
        // No folder has been remembered yet, so the dialog starts in the home folder.
        QCOMPARE(dialog.directory, QDir(QDir::homePath()).absolutePath());
        QCOMPARE(dialog.nameFilters, QStringList{kFilter});
        QCOMPARE(dialog.parent, static_cast<QWidget *>(&w));

        QCOMPARE(P::sourceKind(w), QStringLiteral("file"));
        QVERIFY(P::capture(w).isOpened());
        QVERIFY(P::isRunning(w));
        QCOMPARE(sourceBox(w)->currentText(), QStringLiteral("Video File"));
        // The folder is saved as soon as a file is chosen; the second dialog below starts from it.
        QCOMPARE(velmora::openSettings()->value("lastVideoFolder").toString(), QFileInfo(megamind).absolutePath());
        QVERIFY(responder.boxes.isEmpty());

        // A new file while one plays: the old one stops, the new one plays; the
        // dialog now opens in the folder of the last file.
        responder.answerFileDialog(velmora::test::sharedMedia("Megamind.avi"));
        button(w, "selectFileButton")->click();
        QCOMPARE(responder.fileDialogs.size(), 2);
        QCOMPARE(responder.fileDialogs.last().directory, QFileInfo(megamind).absolutePath());
        QVERIFY(P::isRunning(w));
        // Megamind.avi is 720 pixels wide, so this shows that the capture holds the new file and
        // not the old one.
        QCOMPARE(frameWidth(w), 720);
    }

    // Cancelling closes the open file, keeps the kind, and the next start asks again.
    void cancelWhileFileOpen()
    {
        MainWindow w;
        DialogResponder responder;
        responder.answerFileDialog(velmora::test::sharedMedia("Megamind.avi"));
        button(w, "selectFileButton")->click();
        QVERIFY(P::isRunning(w));
        // Cleared after the first file has opened, so the one failure line counted below comes
        // from the cancelled dialog.
        LogCapture::clear();
        button(w, "selectFileButton")->click(); // no answer queued: cancel
        QCOMPARE(responder.fileDialogs.size(), 2);
        QVERIFY(!P::capture(w).isOpened());
        // Because the kind stays "file", Start knows that it has to ask for a file again; the
        // third dialog below depends on it.
        QCOMPARE(P::sourceKind(w), QStringLiteral("file"));
        QVERIFY(!P::isRunning(w));
        QCOMPARE(LogCapture::count(QStringLiteral("Failed to open source!")), 1);

        // Cancelled again from Start: stopped with nothing to play, not running on the
        // old frame.
        w.onStartPauseClicked();
        // Two clicks on the file button and one Start make three dialogs.
        QCOMPARE(responder.fileDialogs.size(), 3);
        QVERIFY(responder.boxes.isEmpty());
        // The first cancel kept "file", but a cancel from Start ends with "none". No box appears
        // either time, since cancelling is not an error.
        QCOMPARE(P::sourceKind(w), QStringLiteral("none"));
        QVERIFY(!P::isRunning(w));
        QVERIFY(!P::frameTimer(w).isActive());
        QCOMPARE(button(w, "startPauseButton")->toolTip(), QStringLiteral("Start Video"));
    }

    // After the end of a file the last frame shown is still saved; a snapshot that saves
    // nothing says so on the status line and in the log. The line goes with the video.
    void snapshotAfterTheEndOfAFile()
    {
        // A fresh folder for this test, so its file list can be used to count snapshots.
        const QString out = velmora::test::makeScratchDir(QStringLiteral("snapshots"));
        // Through the file quickly: one frame per 5 ms tick.
        writeSettings({{"Process/VideoSrc", "CAP_FFMPEG"},
                       {"Input/maxCamerasToCheck", 0},
                       {"Process/DelayMS", 5},
                       {"Save/OutputFolder", out},
                       {"Save/ImageFormat", ".png"},
                       {"Process/fastFilePlayback", true}});
        // Built only after the settings above are written, so that it starts with the output
        // folder and the short delay.
        MainWindow w;
        DialogResponder responder;
        auto *status = w.findChild<QLabel *>(QStringLiteral("statusLabel"));
        QVERIFY(status);
        LogCapture::clear();
        // No source has been opened yet. The request must leave the folder empty and say why, both
        // in the log and on the status line.
        w.captureFrame();
        QCOMPARE(LogCapture::count(QStringLiteral("No snapshot saved:")), 1);
        QVERIFY(P::statusText(w).contains(QStringLiteral("No snapshot saved: no video source is open.")));
        QVERIFY(QDir(out).entryList(QDir::Files).isEmpty());

        responder.answerFileDialog(velmora::test::sharedMedia("Megamind.avi"));
        button(w, "selectFileButton")->click();
        QVERIFY(P::isRunning(w));
        QTRY_VERIFY(status->isVisible());
        QVERIFY(status->text().contains(QStringLiteral("Playing")));
        // The label must not take the keyboard focus from the window's controls when it appears.
        QVERIFY(status->focusPolicy() == Qt::NoFocus);
        // The clip has to play to its end, which may take longer than the 5 seconds QTRY_VERIFY
        // waits by default.
        QTRY_VERIFY_WITH_TIMEOUT(P::statusText(w).contains(QStringLiteral("End of file")), 10000);
        w.captureFrame();
        const QStringList saved = QDir(out).entryList(QDir::Files);
        // The folder was empty before, so the single entry is the snapshot taken after the end of
        // the file.
        QCOMPARE(saved.size(), 1);
        const cv::Mat image = cv::imread(QDir(out).filePath(saved.first()).toStdString());
        // 720 x 528 is the size of the video's own frames; a picture scaled to the window would
        // differ.
        QCOMPARE(image.cols, 720);
        QCOMPARE(image.rows, 528);
        QVERIFY(P::statusText(w).contains(QStringLiteral("Snapshot saved:")));
        QVERIFY(responder.boxes.isEmpty());

        // Stopping takes the status line away, so the snapshot message does not outlive the video.
        w.stopCapture();
        QVERIFY(!status->isVisible());
    }

    // Another source while recording: the recording ends first as one playable file.
    void sourceChangedWhileRecording()
    {
        // Sends the recording to a scratch folder as .avi, with a tick of 10 ms so that frames
        // come quickly.
        writeSettings({{"Process/VideoSrc", "CAP_FFMPEG"},
                       {"Input/maxCamerasToCheck", 0},
                       {"Process/DelayMS", 10},
                       {"Save/OutputFolder", velmora::test::makeScratchDir(QStringLiteral("recordings"))},
                       {"Save/VideoFormat", ".avi"}});
        MainWindow w;
        DialogResponder responder;
        responder.answerFileDialog(velmora::test::sharedMedia("Megamind.avi"));
        button(w, "selectFileButton")->click();
        QVERIFY(P::isRunning(w));
        button(w, "recordButton")->click();
        QVERIFY(P::isRecording(w));
        // Noted while the recording runs, since the file is opened by this path after it has
        // ended.
        const QString path = P::recordPath(w);
        // Waits until one of the two counters has reached 5, so that frames have passed through
        // before the source changes.
        QTRY_VERIFY(P::fpsFrameCount(w) >= 5 || P::recordedFrameCount(w) >= 5);

        // Setting the text fires the same change signal as a choice by the user, so the switch
        // runs within this call.
        sourceBox(w)->setCurrentText(QStringLiteral("Screen 0"));
        // Checked without waiting: the recording has to be ended by the time the switch returns,
        // or the file opened below might be incomplete.
        QVERIFY(!P::isRecording(w));
        QCOMPARE(button(w, "recordButton")->toolTip(), QStringLiteral("Record Video"));
        QVERIFY(P::isRunning(w));
        cv::VideoCapture file(path.toStdString(), cv::CAP_FFMPEG);
        QVERIFY(file.isOpened());
        cv::Mat frame;
        // A frame that decodes shows that the file was finished properly, and its width of 720
        // that it comes from the clip and not from the screen.
        QVERIFY(file.read(frame));
        QCOMPARE(frame.cols, 720);
    }

    void unreadableFile()
    {
        const QString broken = velmora::test::makeScratchDir(QStringLiteral("broken")) + QStringLiteral("/broken.mp4");
        QFile file(broken);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The name ends in .mp4 and passes the dialog's filter, but the content is plain text, so
        // the failure comes from opening the file.
        file.write("this is not a video\n");
        // Closing flushes the text to disk before the window tries to read it.
        file.close();

        MainWindow w;
        DialogResponder responder;
        responder.answerFileDialog(broken);
        button(w, "selectFileButton")->click();
        // A file is opened within the click, so the box is there at once; the camera tests have to
        // wait for theirs.
        QCOMPARE(responder.boxes.size(), 1);
        verifyBox(responder.boxes.first(), w, QStringLiteral("Video Open Failed"),
                  QStringLiteral("Failed to open the selected video file.\n"
                                 "Please check that the file exists and is a supported video format."));
        // A file that fails keeps the kind "file", unlike a missing screen or a failed camera,
        // which leave "none".
        QCOMPARE(P::sourceKind(w), QStringLiteral("file"));
        QVERIFY(!P::capture(w).isOpened());
        QVERIFY(!P::isRunning(w));
        QCOMPARE(LogCapture::count(QStringLiteral("Failed to open source!")), 1);
    }

    // Choosing another entry while video runs plays it when it opens and leaves the
    // video stopped when it does not.
    void entryChangedWhileRunning()
    {
        MainWindow w;
        DialogResponder responder;
        responder.answerFileDialog(velmora::test::sharedMedia("Megamind.avi"));
        button(w, "selectFileButton")->click();
        QVERIFY(P::isRunning(w));

        // Video was running, so the new source has to go on running without another press of
        // Start.
        sourceBox(w)->setCurrentText(QStringLiteral("Screen 0"));
        QVERIFY(P::isRunning(w));
        QCOMPARE(P::sourceKind(w), QStringLiteral("screen"));
        QVERIFY(!P::capture(w).isOpened());

        sourceBox(w)->setCurrentText(QStringLiteral("IP Camera")); // no URL: fails
        QTRY_COMPARE(responder.boxes.size(), 1);
        QCOMPARE(responder.boxes.first().title, QStringLiteral("No Camera URL"));
        QVERIFY(!P::isRunning(w));
        // The timer is checked as well as the running state: left active, it would go on asking
        // for frames of a source that is gone.
        QVERIFY(!P::frameTimer(w).isActive());
        QCOMPARE(P::sourceKind(w), QStringLiteral("none"));
        QCOMPARE(button(w, "startPauseButton")->toolTip(), QStringLiteral("Start Video"));
    }

    // Back end and URL kind that do not fit fail at once with the IP camera box.
    void ipCameraRefused_data()
    {
        // The addresses use port 1 of the local machine, where normally nothing listens, so a
        // connection is refused quickly and no network is needed. An empty attemptLine means that
        // no attempt to connect may be logged.
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("backend");
        QTest::addColumn<QString>("attemptLine");
        QTest::addColumn<QString>("text");
        // The one case where the back end, not the URL, is the reason: the box says which
        // back end can play it.
        QTest::newRow("http url with a GStreamer back end")
            << "http://127.0.0.1:1/video.avi"
            << "mfvideosrc"
            << ""
            << "Failed to open the IP Camera.\nThe GStreamer back ends play RTSP streams only. To play this URL, "
               "choose \"OpenCV (FFmpeg)\" as the video backend in the settings.";
        QTest::newRow("rtsp url with an unknown back end") << "rtsp://127.0.0.1:1/test"
                                                           << "CAP_V4L2"
                                                           << "" << kIpCameraFailure;
        // The stray quote is part of the URL. The row expects the general camera message and no
        // attempt.
        QTest::newRow("rtsp url starting with a quote") << "\"rtsp://127.0.0.1:1/test"
                                                        << "dshowvideosrc"
                                                        << "" << kIpCameraFailure;
        // The only row where back end and URL fit together, so one attempt is logged before the
        // connection fails.
        QTest::newRow("rtsp url that is refused by nobody")
            << "rtsp://127.0.0.1:1/test"
            << "CAP_MSMF"
            << "Opening RTSP stream using CAP_MSMF with TCP." << kIpCameraFailure;
        // The line break at the end makes the URL unfit even though the rest is a normal RTSP
        // address; it has to be turned down before an attempt is made.
        QTest::newRow("newline in the url") << "rtsp://127.0.0.1:1/test\n"
                                            << "CAP_FFMPEG"
                                            << "" << kIpCameraFailure;
    }

    void ipCameraRefused()
    {
        QFETCH(QString, url);
        QFETCH(QString, backend);
        QFETCH(QString, attemptLine);
        QFETCH(QString, text);
        MainWindow w;
        P::videoSrc(w) = backend;
        P::currentIPCameraUrl(w) = url;
        DialogResponder responder;
        LogCapture::clear();
        w.openSource(QStringLiteral("IP Camera"), true);
        // Waits because the row that does connect may get its answer later; the refused rows pass
        // through the same check.
        QTRY_COMPARE(responder.boxes.size(), 1);
        verifyBox(responder.boxes.first(), w, QStringLiteral("Camera Open Failed"), text);
        QCOMPARE(P::sourceKind(w), QStringLiteral("none"));
        QVERIFY(!P::isRunning(w));
        QCOMPARE(LogCapture::count(QtWarningMsg, QStringLiteral("❌ Failed to open camera stream from:")), 1);
        // Both prefixes are added up, so a second try under the other wording would be noticed:
        // the total has to be 0 or exactly 1.
        const int attempts =
            LogCapture::count(QStringLiteral("Opening ")) + LogCapture::count(QStringLiteral("Trying "));
        if (attemptLine.isEmpty()) {
            QCOMPARE(attempts, 0);
        } else {
            QCOMPARE(attempts, 1);
            QCOMPARE(LogCapture::count(attemptLine), 1);
        }
        QCOMPARE(LogCapture::count(QStringLiteral("Failed to open source!")), 1);
    }
};

// Written out because QTEST_MAIN would create the application itself, and the attribute has to be
// set before that. The result of qExec is the exit code, 0 when all tests pass.
int main(int argc, char **argv)
{
    // Qt's own file dialog, which the test can answer.
    QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
    // A full QApplication, since the tests build widgets.
    QApplication app(argc, argv);
    TestOpenSource test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_opensource.moc"
