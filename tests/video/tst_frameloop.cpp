/*
 * Tests the main window's per-frame work: reading, rotating, stamping, showing, recording and
 * taking snapshots. Most tests open a source straight on the window's capture, start it through
 * the start button's slot and then call the tick by hand, so the number of frames read is known
 * exactly. Private state is set and read through the probe, and results are also checked by
 * reading back the files written. Settings have to be in place before the step that uses them: the
 * timer interval before a start, the format and folder before a recording begins. A recording is
 * closed, by stopping it or the capture, before its file is read.
 */
#include <QtTest>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QSet>
#include <QSignalBlocker>
#include <QWindow>

#include <numeric>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include "framesupport.h"
#include "mainwindowprobe.h"
#include "testenv.h"

using P = MainWindowProbe;
using namespace framesupport;

namespace {
// Looks a button up by its object name, at any depth below the window. The window keeps ownership,
// so the pointer is good only as long as `w` lives. A name that doesn't exist trips the assert
// here instead of failing later in a test.
QPushButton *button(MainWindow &w, const char *name)
{
    auto *b = w.findChild<QPushButton *>(QLatin1String(name));
    Q_ASSERT(b);
    return b;
}

QLabel *label(MainWindow &w, const char *name)
{
    auto *l = w.findChild<QLabel *>(QLatin1String(name));
    Q_ASSERT(l);
    return l;
}

// Points the window at a file and starts it the way the start button does. The
// interval is so long that the timer never fires: the test drives every tick.
bool startFile(MainWindow &w, const QString &path, const QString &outFolder)
{
    // The folder and the interval are set before the start slot runs. The interval is applied on
    // starting, so a test that changes it later has to pause and resume.
    P::outputFolder(w) = outFolder;
    P::delayMs(w) = 10000000;
    // The file is opened directly on the capture, without the source selection of the window,
    // which is why the source kind has to be set by hand as well.
    if (!P::capture(w).open(path.toStdString(), cv::CAP_FFMPEG))
        return false;
    P::sourceKind(w) = QStringLiteral("file");
    // Without this a file is paced at its own frame rate, and ticks called back to back would
    // mostly find no frame due. With it each tick takes the next frame, so `ticks(w, 250)` reads
    // 250 frames.
    P::fastFilePlayback(w) = true;
    // The slot toggles between start and pause, so the window must not be running yet; otherwise
    // this would pause it and the function would return false.
    w.onStartPauseClicked();
    return P::isRunning(w);
}

// Calls the tick directly, without returning to the event loop between calls: the window's own
// timer and other queued events get no turn in between.
void ticks(MainWindow &w, int count)
{
    for (int i = 0; i < count; ++i)
        w.processFrame();
}

// Answers the next message box and reports its text.
void answerNextMessageBox(QString *text)
{
    // Has to be armed before the call that opens the box. That call blocks in the box's own event
    // loop, and this timer fires inside that loop. `text` must stay valid until a box has been
    // answered.
    auto *poll = new QTimer;
    QObject::connect(poll, &QTimer::timeout, poll, [poll, text] {
        for (QWidget *widget : QApplication::topLevelWidgets()) {
            // Hidden boxes are passed over, so only one really on screen is answered. Title and
            // text are joined with a bar, as in "Recording Failed|Failed to open video file for
            // recording.".
            if (auto *box = qobject_cast<QMessageBox *>(widget); box && box->isVisible()) {
                *text = box->windowTitle() + QLatin1Char('|') + box->text();
                box->accept();
                // Deleted later and not at once, because the timer's own signal is still being
                // delivered. The return ends the walk over the widgets after one box.
                poll->deleteLater();
                return;
            }
        }
    });
    poll->start(10);
}

// Warnings of a recording that had to start a file of another frame size.
int sizeWarnings = 0;
// Qt takes a plain function as message handler, which can't capture anything, hence the counter
// outside the tests. Messages aren't passed on to the previous handler, so nothing is printed
// while this one is installed.
void countSizeWarnings(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type == QtWarningMsg && message.startsWith(QLatin1String("Frame size changed")))
        ++sizeWarnings;
}

// Compares channel by channel, with the limit itself still allowed: at 14, a 186 passes for a
// wanted 200 and a 185 does not. Both colours must have the same channel order, since nothing is
// converted here.
bool near(const cv::Vec3b &p, const cv::Vec3b &expected, int tolerance = 14)
{
    for (int c = 0; c < 3; ++c)
        if (std::abs(int(p[c]) - int(expected[c])) > tolerance)
            return false;
    return true;
}
} // namespace

// Every test builds its own window, so state set through the probe doesn't carry over to the next
// one. What they share is the set of source clips.
class TestFrameLoop : public QObject
{
    Q_OBJECT

private:
    // Folder of the source clips, filled once before the first test. Tests only read from it and
    // write their results to scratch folders of their own.
    QString clips;

private slots:
    // Runs before all tests; if a clip can't be written, QtTest skips the rest. The test home is
    // reset first because a window reads its settings when it is built.
    void initTestCase()
    {
        velmora::test::resetTestHome();
        clips = velmora::test::makeScratchDir(QStringLiteral("clips"));
        // Each frame carries its index in the picture, so a recording can be checked for lost,
        // doubled or swapped frames and not just for their number.
        QVERIFY(writeIndexedClip(clips + "/indexed_250.avi", 250, cv::Size(320, 240)));
        // Unequal sides make a swap of width and height visible. With four frames, a test that
        // ticks four times reads the clip completely.
        QVERIFY(writeIndexedClip(clips + "/wide_1280x720.avi", 4, cv::Size(1280, 720)));
        // The three channels differ clearly, so a mix-up of red and blue shows in a saved picture.
        QVERIFY(writeSolidClip(clips + "/solid.avi", 3, cv::Size(640, 480), cv::Scalar(200, 40, 10)));
    }

    void noneSourceDoesNothing()
    {
        MainWindow w;
        QCOMPARE(P::sourceKind(w), QStringLiteral("none"));
        // With no source chosen a tick must return early: no frame is stored and none is counted
        // for the frame rate.
        ticks(w, 3);
        QVERIFY(P::currentFrame(w).empty());
        QCOMPARE(P::fpsFrameCount(w), 0);
    }

    void startAndPauseLooks()
    {
        MainWindow w;
        const QString out = velmora::test::makeScratchDir(QStringLiteral("looks"));
        QVERIFY(startFile(w, clips + "/indexed_250.avi", out));
        QCOMPARE(button(w, "startPauseButton")->toolTip(), QStringLiteral("Pause Video"));
        QCOMPARE(P::startVideoAction(w)->text(), QStringLiteral("Pause Video"));
        for (const char *name : {"recordButton", "captureButton", "rotateLeftButton", "rotateRightButton"})
            QVERIFY2(button(w, name)->isEnabled(), name);
        QVERIFY(P::recordVideoAction(w)->isEnabled());
        // A widget counts as visible only if its parents are shown too, so this also checks that
        // the window itself is on screen.
        QVERIFY(label(w, "videoLabel")->isVisible());
        QVERIFY(label(w, "fpsLabel")->isVisible());
        QVERIFY(P::frameTimer(w).isActive());
        QCOMPARE(P::frameTimer(w).interval(), 10000000);
        QVERIFY(w.windowFlags() & Qt::WindowMaximizeButtonHint);
        // The widget and its native window each hold their own flags. Both are checked, so a
        // change that reached only one of them would fail.
        QVERIFY(w.windowHandle()->flags() & Qt::WindowMaximizeButtonHint);

        w.onStartPauseClicked(); // pause
        QVERIFY(!P::isRunning(w));
        QVERIFY(!P::frameTimer(w).isActive());
        QCOMPARE(button(w, "startPauseButton")->toolTip(), QStringLiteral("Start Video"));
        QCOMPARE(P::startVideoAction(w)->text(), QStringLiteral("Start Video"));
        // The snapshot button is left out on purpose: the paused frame can still be saved, as the
        // check after the loop shows.
        for (const char *name : {"recordButton", "rotateLeftButton", "rotateRightButton"})
            QVERIFY2(!button(w, name)->isEnabled(), name);
        QVERIFY(button(w, "captureButton")->isEnabled());
        // Pausing leaves the source open, so that resuming goes on from the same place instead of
        // starting over.
        QVERIFY(P::capture(w).isOpened());
        QVERIFY(label(w, "videoLabel")->isVisible());
    }

    void rollOver_data()
    {
        QTest::addColumn<QString>("extension");
        QTest::addColumn<QStringList>("fourccs");
        QTest::newRow("avi as MJPG") << ".avi" << QStringList{"MJPG"};
        // The same codec may be reported under different codes, so any of the three passes. The
        // capitals in the extension check that the format is recognised whatever its case.
        QTest::newRow("upper case MP4 as H264") << ".MP4" << QStringList{"avc1", "h264", "H264"};
    }

    // 250 frames with 100 frames per file: 100, 100 and 50, none lost or doubled.
    void rollOver()
    {
        QFETCH(QString, extension);
        QFETCH(QStringList, fourccs);
        MainWindow w;
        const QString out = velmora::test::makeScratchDir(QStringLiteral("rollover"));
        P::videoFormat(w) = extension;
        P::recordMaxFrames(w) = 100;
        QVERIFY(startFile(w, clips + "/indexed_250.avi", out));
        w.toggleRecording();
        QVERIFY(P::isRecording(w));
        QCOMPARE(button(w, "recordButton")->toolTip(), QStringLiteral("Stop Recording"));
        QCOMPARE(P::recordVideoAction(w)->text(), QStringLiteral("Stop Recording"));

        ticks(w, 250);
        // The end of the file: nothing is read, so nothing is written.
        ticks(w, 5);
        // Closes the third file, which never reached its limit; only then can its 50 frames be
        // read back.
        w.stopCapture();
        QVERIFY(!P::isRecording(w));
        QCOMPARE(button(w, "recordButton")->toolTip(), QStringLiteral("Record Video"));

        const QStringList files = filesIn(out, extension);
        QCOMPARE(files.size(), 3);
        QCOMPARE(QSet<QString>(files.begin(), files.end()).size(), 3);

        QList<ClipInfo> infos;
        for (const QString &file : files)
            infos.append(readClip(file));
        // Names have a resolution of one second, so their order needn't be the order of recording.
        // The first index in each file gives that order: 0, 100, 200. `value(0)` also copes with a
        // file from which no index was read.
        std::sort(infos.begin(), infos.end(),
                  [](const ClipInfo &a, const ClipInfo &b) { return a.indices.value(0) < b.indices.value(0); });
        QVector<int> counts;
        QVector<int> all;
        for (const ClipInfo &info : infos) {
            counts.append(info.frames);
            all += info.indices;
            QVERIFY2(fourccs.contains(info.fourcc), qPrintable(info.fourcc));
            QCOMPARE(info.size, cv::Size(320, 240));
            QCOMPARE(qRound(info.fps), 25);
        }
        QCOMPARE(counts, (QVector<int>{100, 100, 50}));
        // The indices of all files joined must be exactly 0 to 249. A frame lost at a change of
        // file would leave a gap, and one written to both files would appear twice, which the
        // counts alone might not show.
        QVector<int> expected(250);
        std::iota(expected.begin(), expected.end(), 0);
        QCOMPARE(all, expected);
    }

    // A frame limit of 0 (an unreadable setting) keeps one file, not a file per frame.
    void zeroFrameLimitKeepsOneFile()
    {
        MainWindow w;
        const QString out = velmora::test::makeScratchDir(QStringLiteral("nolimit"));
        P::videoFormat(w) = QStringLiteral(".avi");
        // Taken literally, every frame would already have reached a limit of 0 and the 12 ticks
        // would spread over many files.
        P::recordMaxFrames(w) = 0;
        QVERIFY(startFile(w, clips + "/indexed_250.avi", out));
        w.toggleRecording();
        ticks(w, 12);
        w.stopCapture();
        const QStringList files = filesIn(out, QStringLiteral(".avi"));
        QCOMPARE(files.size(), 1);
        QCOMPARE(readClip(files.first()).frames, 12);
    }

    void rotation_data()
    {
        QTest::addColumn<int>("angle");
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::newRow("0") << 0 << 1280 << 720;
        QTest::newRow("90 swaps sides") << 90 << 720 << 1280;
        QTest::newRow("180") << 180 << 1280 << 720;
        QTest::newRow("270 swaps sides") << 270 << 720 << 1280;
    }

    void rotation()
    {
        QFETCH(int, angle);
        QFETCH(int, width);
        QFETCH(int, height);
        MainWindow w;
        const QString out = velmora::test::makeScratchDir(QStringLiteral("rotation"));
        P::videoFormat(w) = QStringLiteral(".avi");
        P::rotationAngle(w) = angle;
        QVERIFY(startFile(w, clips + "/wide_1280x720.avi", out));
        w.toggleRecording();
        QVERIFY(P::isRecording(w));
        ticks(w, 3);
        // The frame-rate text is rewritten once a second has passed.
        QTest::qWait(1100);
        // Takes the fourth and last frame of the clip, more than a second after the first three,
        // so this tick rewrites the text and sets the frame count back to 0.
        ticks(w, 1);
        QCOMPARE(P::frameWidth(w), width);
        QCOMPARE(P::frameHeight(w), height);
        const QString fps = label(w, "fpsLabel")->text();
        // The sizes go into the pattern, the rate may be any whole number. At 90 degrees "FPS: 4 @
        // (720, 1280)" would match. The brackets of the text are escaped because they'd otherwise
        // form a group.
        QVERIFY2(QRegularExpression(QStringLiteral("^FPS: \\d+ @ \\(%1, %2\\)$").arg(width).arg(height))
                     .match(fps)
                     .hasMatch(),
                 qPrintable(fps));
        QCOMPARE(P::fpsFrameCount(w), 0);
        w.stopCapture();

        const QStringList files = filesIn(out, QStringLiteral(".avi"));
        QCOMPARE(files.size(), 1);
        const ClipInfo info = readClip(files.first(), false);
        QCOMPARE(info.frames, 4);
        QCOMPARE(info.size, cv::Size(width, height));
    }

    // Started while rotated, the recording is opened with the sides exchanged: the
    // file the record button opened is the one that holds every frame, and no file
    // had to be started anew when the first rotated frame came.
    void recordingStartedRotated_data()
    {
        QTest::addColumn<int>("angle");
        QTest::newRow("90") << 90;
        QTest::newRow("270") << 270;
    }

    void recordingStartedRotated()
    {
        QFETCH(int, angle);
        MainWindow w;
        const QString out = velmora::test::makeScratchDir(QStringLiteral("startedrotated"));
        P::videoFormat(w) = QStringLiteral(".avi");
        P::rotationAngle(w) = angle;
        QVERIFY(startFile(w, clips + "/wide_1280x720.avi", out));
        w.toggleRecording();
        QVERIFY(P::isRecording(w));
        // Kept for comparison: the path would change if the window had to go on in another file.
        const QString opened = P::recordPath(w);
        QVERIFY(!opened.isEmpty());
        sizeWarnings = 0;
        // Only the ticks run while the counting handler is installed. A failing check returns from
        // the test at once, so one placed before the handler is restored would leave it installed
        // for later tests.
        const QtMessageHandler previous = qInstallMessageHandler(countSizeWarnings);
        ticks(w, 4);
        qInstallMessageHandler(previous);
        QCOMPARE(sizeWarnings, 0);
        QCOMPARE(P::recordPath(w), opened);
        w.stopCapture();

        // One file, and the very one opened by the record button. Comparing the lists would also
        // reveal an empty file left beside it.
        QCOMPARE(filesIn(out, QStringLiteral(".avi")), QStringList{opened});
        const ClipInfo info = readClip(opened, false);
        QCOMPARE(info.frames, 4);
        QCOMPARE(info.size, cv::Size(720, 1280));
    }

    // A rotation while recording changes the frame size: the frames go on into a new
    // file of the new size instead of being dropped by the writer.
    void sizeChangeStartsNewFile()
    {
        MainWindow w;
        const QString out = velmora::test::makeScratchDir(QStringLiteral("sizechange"));
        P::videoFormat(w) = QStringLiteral(".avi");
        QVERIFY(startFile(w, clips + "/indexed_250.avi", out));
        w.toggleRecording();
        ticks(w, 10);
        // Set directly between two ticks, so frame 11 is the first to arrive as 240 x 320 while
        // the open file is still 320 x 240.
        P::rotationAngle(w) = 90;
        ticks(w, 7);
        QVERIFY(P::isRecording(w));
        w.stopCapture();

        QList<ClipInfo> infos;
        for (const QString &file : filesIn(out, QStringLiteral(".avi")))
            infos.append(readClip(file, false));
        QCOMPARE(infos.size(), 2);
        // The file names don't tell which came first, but the lengths do: 10 frames before the
        // rotation and 7 after. The two numbers must stay different for this to work.
        std::sort(infos.begin(), infos.end(), [](const ClipInfo &a, const ClipInfo &b) { return a.frames > b.frames; });
        QCOMPARE(infos[0].frames, 10);
        QCOMPARE(infos[0].size, cv::Size(320, 240));
        QCOMPARE(infos[1].frames, 7);
        QCOMPARE(infos[1].size, cv::Size(240, 320));
    }

    // Names have one-second resolution; a second start must not replace the first file.
    void quickRestartsKeepEveryFile()
    {
        MainWindow w;
        const QString out = velmora::test::makeScratchDir(QStringLiteral("restart"));
        P::videoFormat(w) = QStringLiteral(".avi");
        P::imageFormat(w) = QStringLiteral(".png");
        QVERIFY(startFile(w, clips + "/indexed_250.avi", out));
        // Each round starts a recording, writes two frames, takes a snapshot and stops again, with
        // no waiting. Rounds therefore easily fall within the same second, where the names would
        // be equal.
        for (int i = 0; i < 3; ++i) {
            w.toggleRecording();
            ticks(w, 2);
            w.captureFrame();
            w.toggleRecording();
        }
        w.stopCapture();
        const QStringList videos = filesIn(out, QStringLiteral(".avi"));
        QCOMPARE(videos.size(), 3);
        QVector<int> firsts;
        for (const QString &file : videos) {
            const ClipInfo info = readClip(file);
            QCOMPARE(info.frames, 2);
            firsts.append(info.indices.first());
        }
        std::sort(firsts.begin(), firsts.end());
        // Round one holds frames 0 and 1, round two 2 and 3, round three 4 and 5. If a later
        // recording had replaced an earlier one, its first index would be missing here.
        QCOMPARE(firsts, (QVector<int>{0, 2, 4}));
        QCOMPARE(filesIn(out, QStringLiteral(".png")).size(), 3);
    }

    void pauseKeepsRecording()
    {
        MainWindow w;
        const QString out = velmora::test::makeScratchDir(QStringLiteral("pause"));
        P::videoFormat(w) = QStringLiteral(".avi");
        QVERIFY(startFile(w, clips + "/indexed_250.avi", out));
        w.toggleRecording();
        ticks(w, 5);
        w.onStartPauseClicked(); // pause
        QVERIFY(P::isRecording(w));
        // Neither the button slot nor the tray entry does anything while paused.
        w.toggleRecording();
        // Triggering a disabled action does nothing, so this holds whether the entry is disabled
        // or its slot refuses. Either way the recording must not be toggled off.
        P::recordVideoAction(w)->trigger();
        QVERIFY(P::isRecording(w));
        QCOMPARE(P::recordVideoAction(w)->text(), QStringLiteral("Stop Recording"));
        w.onStartPauseClicked(); // resume
        ticks(w, 5);
        w.stopCapture();

        const QStringList files = filesIn(out, QStringLiteral(".avi"));
        QCOMPARE(files.size(), 1);
        const ClipInfo info = readClip(files.first());
        // Frames from before and after the pause stand in one file without a gap: pausing neither
        // closed the recording nor moved the source.
        QCOMPARE(info.indices, (QVector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    }

    void recordingWhileStoppedDoesNothing()
    {
        MainWindow w;
        const QString out = velmora::test::makeScratchDir(QStringLiteral("stopped"));
        // The folder is set by hand since nothing is started here. A recording begun by mistake
        // would leave its file in it.
        P::outputFolder(w) = out;
        w.toggleRecording();
        QVERIFY(!P::isRecording(w));
        QVERIFY(QDir(out).isEmpty());
    }

    void recordingFailureIsReported()
    {
        MainWindow w;
        const QString out = velmora::test::makeScratchDir(QStringLiteral("failure"));
        QVERIFY(startFile(w, clips + "/indexed_250.avi", out));
        // The folder is made invalid only after the start, so the source runs normally and opening
        // the recording is the one thing that fails.
        P::outputFolder(w) = out + QStringLiteral("/missing/folder");
        P::videoFormat(w) = QStringLiteral(".avi");
        QString shown;
        // Armed first, because the next call returns only when the box has been answered. By then
        // `shown` is filled.
        answerNextMessageBox(&shown);
        w.toggleRecording();
        QCOMPARE(shown, QStringLiteral("Recording Failed|Failed to open video file for recording."));
        QVERIFY(!P::isRecording(w));
        QCOMPARE(button(w, "recordButton")->toolTip(), QStringLiteral("Record Video"));
    }

    void snapshotColours_data()
    {
        QTest::addColumn<bool>("faceModelsMissing");
        QTest::newRow("completed tick carries the stamp") << false;
        QTest::newRow("face analysis without models still completes the tick") << true;
    }

    void snapshotColours()
    {
        QFETCH(bool, faceModelsMissing);
        MainWindow w;
        const QString out = velmora::test::makeScratchDir(QStringLiteral("snapshot"));
        P::imageFormat(w) = QStringLiteral(".png");
        P::addDateTimeToFrame(w) = true;
        QVERIFY(startFile(w, clips + "/solid.avi", out));
        w.processFrame();
        // The window now holds the frame as RGB for display, while the picture file is written
        // from BGR. The colour checks below therefore fail if the snapshot isn't converted back.
        QVERIFY(P::currentFrameIsRgb(w));
        if (faceModelsMissing) {
            // Only the face stage is skipped: the frame is stamped and shown as always.
            P::recognizeFace(w) = true;
            // The test fails if this warning never comes, which proves that the face stage was
            // really reached and skipped.
            QTest::ignoreMessage(QtWarningMsg, "face_detector is null!");
            w.processFrame();
            w.processFrame();
            QVERIFY(P::currentFrameIsRgb(w));
        }
        w.captureFrame();

        const QStringList files = filesIn(out, QStringLiteral(".png"));
        QCOMPARE(files.size(), 1);
        const cv::Mat saved = cv::imread(files.first().toStdString());
        QCOMPARE(saved.size(), cv::Size(640, 480));
        const cv::Vec3b colour(200, 40, 10);
        // Read back as BGR, the order in which the clip was written. The three points lie near the
        // top left, in the middle and near the bottom right, all outside the stamp.
        QVERIFY(near(saved.at<cv::Vec3b>(20, 20), colour));
        QVERIFY(near(saved.at<cv::Vec3b>(240, 320), colour));
        QVERIFY(near(saved.at<cv::Vec3b>(470, 630), colour));

        // The stamp: a black box with white text, 10 pixels from the bottom-left corner.
        const cv::Mat box = saved(cv::Rect(10, 480 - 10 - 12, 150, 12));
        int black = 0;
        int white = 0;
        for (int y = 0; y < box.rows; ++y) {
            for (int x = 0; x < box.cols; ++x) {
                const cv::Vec3b p = box.at<cv::Vec3b>(y, x);
                // A comparison counts as 0 or 1 here. Black can be asked for exactly because PNG
                // is lossless and the stamp is drawn after the clip has been decoded.
                black += p == cv::Vec3b(0, 0, 0);
                white += p[0] > 200 && p[1] > 200 && p[2] > 200;
            }
        }
        // The region is 150 x 12, or 1800 pixels, so more than 600 must be black. The text needs
        // only a few bright pixels, as the edges of its letters may be grey.
        QVERIFY2(black > int(box.total() / 3), qPrintable(QString::number(black)));
        QVERIFY2(white > 40, qPrintable(QString::number(white)));
        QVERIFY(near(saved.at<cv::Vec3b>(480 - 30, 5), colour)); // left of the box
    }

    void snapshotWithoutSourceDoesNothing()
    {
        MainWindow w;
        const QString out = velmora::test::makeScratchDir(QStringLiteral("nosource"));
        P::outputFolder(w) = out;
        P::imageFormat(w) = QStringLiteral(".png");
        // A frame is put in place so that the snapshot can't be refused merely for lack of a
        // picture; it must be refused because no source is open.
        P::currentFrame(w) = cv::Mat(10, 10, CV_8UC3, cv::Scalar::all(9));
        w.captureFrame();
        QVERIFY(QDir(out).isEmpty());
    }

    void endOfFileKeepsLastFrame()
    {
        MainWindow w;
        const QString out = velmora::test::makeScratchDir(QStringLiteral("eof"));
        QVERIFY(startFile(w, clips + "/solid.avi", out));
        ticks(w, 3);
        QLabel *video = label(w, "videoLabel");
        // The key changes when the label is given a new pixmap, so an equal key later means the
        // picture wasn't even redrawn with the same content.
        const qint64 shown = video->pixmap().cacheKey();
        QVERIFY(!video->pixmap().isNull());
        const int counted = P::fpsFrameCount(w);
        // The clip has three frames and all are read, so these ticks find the end of the file.
        // They must neither clear the picture nor count a frame, and the window stays running.
        ticks(w, 3);
        QCOMPARE(video->pixmap().cacheKey(), shown);
        QCOMPARE(P::fpsFrameCount(w), counted);
        QVERIFY(P::frameTimer(w).isActive());
        QVERIFY(P::isRunning(w));
    }

    void stopClosesEverything()
    {
        MainWindow w;
        const QString out = velmora::test::makeScratchDir(QStringLiteral("stop"));
        P::videoFormat(w) = QStringLiteral(".avi");
        QVERIFY(startFile(w, clips + "/indexed_250.avi", out));
        w.toggleRecording();
        ticks(w, 2);
        // Opened by hand to put the window in the middle of a detection recording without any
        // detection. The values set next are the state that stopping has to clear along with it.
        QVERIFY(P::detectionWriter(w).open((out + "/detection.avi").toStdString(), cv::CAP_FFMPEG,
                                           cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 25, cv::Size(320, 240)));
        P::detectionRecording(w) = true;
        P::postDetectionCountdown(w) = 12;
        P::lastSeen(w).insert(987654, 0);

        // Also an expectation: the test fails if stopping doesn't release the detection writer and
        // say so.
        QTest::ignoreMessage(QtDebugMsg, "Detection video writer released.");
        w.stopCapture();
        QVERIFY(!P::isRunning(w));
        QVERIFY(!P::frameTimer(w).isActive());
        QVERIFY(!P::isRecording(w));
        QVERIFY(!P::capture(w).isOpened());
        QVERIFY(!P::detectionWriter(w).isOpened());
        QVERIFY(!P::detectionRecording(w));
        QCOMPARE(P::postDetectionCountdown(w), 0);
        QVERIFY(P::lastSeen(w).isEmpty());
        for (const char *name : {"recordButton", "captureButton", "rotateLeftButton", "rotateRightButton"})
            QVERIFY2(!button(w, name)->isEnabled(), name);
        QVERIFY(!P::recordVideoAction(w)->isEnabled());
        QCOMPARE(button(w, "startPauseButton")->toolTip(), QStringLiteral("Start Video"));
        QCOMPARE(P::startVideoAction(w)->text(), QStringLiteral("Start Video"));
        QCOMPARE(P::recordVideoAction(w)->text(), QStringLiteral("Record Video"));
        QVERIFY(label(w, "videoLabel")->isHidden());
        QVERIFY(label(w, "fpsLabel")->isHidden());
        QVERIFY(!(w.windowFlags() & Qt::WindowMaximizeButtonHint));
        QVERIFY(!(w.windowHandle()->flags() & Qt::WindowMaximizeButtonHint));
        // Stopping keeps what the next start needs.
        QCOMPARE(P::sourceKind(w), QStringLiteral("file"));
        QStringList recordings = filesIn(out, QStringLiteral(".avi"));
        // The detection file lies in the same folder with the same extension, so it is taken out
        // before the ordinary recordings are counted.
        recordings.removeAll(out + QStringLiteral("/detection.avi"));
        QCOMPARE(recordings.size(), 1);
        QCOMPARE(readClip(recordings.first()).frames, 2);
    }

    void lostIpCameraSchedulesOneReconnection()
    {
        MainWindow w;
        auto *combo = w.findChild<QComboBox *>(QStringLiteral("sourceComboBox"));
        {
            // Keeps the change of selection from reaching the window's slots, so only the text of
            // the box changes and the source stays as the test sets it up.
            const QSignalBlocker blocker(combo);
            combo->setCurrentIndex(combo->findText(QStringLiteral("IP Camera")));
        }
        QCOMPARE(combo->currentText(), QStringLiteral("IP Camera"));
        P::sourceKind(w) = QStringLiteral("camera");
        // The kind says camera but the capture was never opened, which the tick takes for a lost
        // camera. The second tick then finds the reconnection already pending.
        w.processFrame();
        QVERIFY(P::ipCameraReconnecting(w));
        w.processFrame();
        QVERIFY(P::currentFrame(w).empty());
        w.stopCapture();
        QVERIFY(!P::ipCameraReconnecting(w));
    }

    // The running timer plays the whole file through the tick into one recording.
    void timerPlaysWholeFile()
    {
        MainWindow w;
        const QString out = velmora::test::makeScratchDir(QStringLiteral("timer"));
        P::videoFormat(w) = QStringLiteral(".avi");
        P::addDateTimeToFrame(w) = true;
        QVERIFY(startFile(w, velmora::test::sharedMedia(QStringLiteral("Megamind.avi")), out));
        // The interval is applied on starting, so it takes a pause and a resume to replace the
        // long one.
        w.onStartPauseClicked(); // pause, to restart with a short interval
        P::delayMs(w) = 1;
        w.onStartPauseClicked();
        QVERIFY(P::frameTimer(w).isActive());
        // No event loop has run since the start, so the timer hasn't fired yet. Recording is on
        // before the first tick, which is why the file can hold all 270 frames.
        w.toggleRecording();
        const auto position = [&] { return P::capture(w).get(cv::CAP_PROP_POS_FRAMES); };
        // Waiting here runs the event loop, and with it the timer. The position counts the frames
        // read from the source, so the wait ends after the last one.
        QTRY_VERIFY_WITH_TIMEOUT(position() >= 270, 120000);
        QTest::qWait(20); // a few ticks past the end read nothing
        QVERIFY(P::isRunning(w));
        w.stopCapture();
        const QStringList files = filesIn(out, QStringLiteral(".avi"));
        QCOMPARE(files.size(), 1);
        const ClipInfo info = readClip(files.first(), false);
        QCOMPARE(info.frames, 270);
        QCOMPARE(info.size, cv::Size(720, 528));
        QCOMPARE(qRound(info.fps), 24);
    }

    // A back end handing over grey frames still gets through every stage.
    void greyFramesAreShownAndRecorded()
    {
        MainWindow w;
        const QString out = velmora::test::makeScratchDir(QStringLiteral("grey"));
        P::outputFolder(w) = out;
        P::videoFormat(w) = QStringLiteral(".avi");
        P::addDateTimeToFrame(w) = true;
        P::delayMs(w) = 10000000;
        // The pipeline is opened here and not through `startFile`, which opens files with FFmpeg.
        // It yields five frames, more than the three ticks need.
        QVERIFY(P::capture(w).open(
            "videotestsrc num-buffers=5 ! videoconvert ! video/x-raw,format=GRAY8,width=320,height=240 ! appsink",
            cv::CAP_GSTREAMER));
        P::sourceKind(w) = QStringLiteral("camera");
        w.onStartPauseClicked();
        w.toggleRecording();
        // Also shows that the start worked, since a recording can't be begun while the window is
        // stopped.
        QVERIFY(P::isRecording(w));
        ticks(w, 3);
        // The single grey channel has been widened to three by the end of the tick, so the later
        // stages deal with one kind of frame.
        QCOMPARE(P::currentFrame(w).type(), CV_8UC3);
        QCOMPARE(P::frameWidth(w), 320);
        w.stopCapture();
        const QStringList files = filesIn(out, QStringLiteral(".avi"));
        QCOMPARE(files.size(), 1);
        const ClipInfo info = readClip(files.first(), false);
        QCOMPARE(info.frames, 3);
        QCOMPARE(info.size, cv::Size(320, 240));
    }

    // While a failed roll-over shows its message box, the running timer must not
    // start more ticks on the frame being processed.
    void messageBoxInsideTickDoesNotReenter()
    {
        MainWindow w;
        const QString out = velmora::test::makeScratchDir(QStringLiteral("reenter"));
        P::videoFormat(w) = QStringLiteral(".avi");
        // With two frames per file, the second tick already has to change files. That is the
        // moment the test makes fail.
        P::recordMaxFrames(w) = 2;
        QVERIFY(startFile(w, clips + "/indexed_250.avi", out));
        P::delayMs(w) = 5;
        w.onStartPauseClicked(); // pause
        w.onStartPauseClicked(); // resume with the short interval
        QCOMPARE(P::frameTimer(w).interval(), 5);
        w.toggleRecording();
        w.processFrame();
        QVERIFY(QDir(out).removeRecursively()); // the next file cannot be opened

        QString shown;
        double positionWhileShown = -1;
        auto *poll = new QTimer;
        QElapsedTimer open;
        // Captures local variables by reference, which works because the tick below doesn't return
        // before the box is answered and the poll has finished with them.
        connect(poll, &QTimer::timeout, poll, [&, poll] {
            for (QWidget *widget : QApplication::topLevelWidgets()) {
                auto *box = qobject_cast<QMessageBox *>(widget);
                if (!box || !box->isVisible())
                    continue;
                // Time counts from the first sight of the box, not from arming the poll.
                if (!open.isValid())
                    open.start();
                // At an interval of 5 ms, 200 ms leave room for up to 40 timer shots. A tick that
                // could be re-entered would certainly have read on by then.
                if (open.elapsed() < 200)
                    return; // let the frame timer fire a few times
                positionWhileShown = P::capture(w).get(cv::CAP_PROP_POS_FRAMES);
                shown = box->text();
                box->accept();
                poll->deleteLater();
                return;
            }
        });
        poll->start(10);
        w.processFrame(); // reaches the limit; the new file fails
        QCOMPARE(shown, QStringLiteral("Failed to open video file for recording."));
        // One frame from the first tick and one from the tick still in progress. Any higher
        // position means that a tick ran while the box was open.
        QCOMPARE(positionWhileShown, 2.0);
        QVERIFY(!P::isRecording(w));
        w.stopCapture();
    }

    // The GStreamer back end hands the tick 8-bit BGR frames; the tick shows them as RGB.
    void gstreamerPipelineDeliversBgr()
    {
        MainWindow w;
        const QString out = velmora::test::makeScratchDir(QStringLiteral("gstreamer"));
        P::imageFormat(w) = QStringLiteral(".png");
        P::outputFolder(w) = out;
        P::delayMs(w) = 10000000;
        QVERIFY(P::capture(w).open(
            "videotestsrc num-buffers=30 ! videoconvert ! video/x-raw,format=BGR ! appsink drop=true",
            cv::CAP_GSTREAMER));
        P::sourceKind(w) = QStringLiteral("camera");
        w.onStartPauseClicked();
        w.processFrame();
        // A reference to the window's own frame and not a copy, so the bars are checked before the
        // snapshot is taken.
        const cv::Mat &frame = P::currentFrame(w);
        QCOMPARE(frame.type(), CV_8UC3);
        QCOMPARE(frame.size(), cv::Size(320, 240));
        // SMPTE bars from the left: white, yellow, cyan, green, magenta, red, blue.
        const auto bar = [&](int n) { return frame.at<cv::Vec3b>(40, frame.cols * (2 * n + 1) / 14); };
        // Each of the seven bars is 320 / 7, about 46 pixels wide, and is read at its middle: bar
        // 1 at 320 * 3 / 14 = column 68, bar 5 at column 251.
        QVERIFY(near(bar(1), cv::Vec3b(255, 255, 0), 30)); // yellow, RGB order
        QVERIFY(near(bar(5), cv::Vec3b(255, 0, 0), 30));   // red
        QVERIFY(near(bar(6), cv::Vec3b(0, 0, 255), 30));   // blue

        w.captureFrame();
        // Without a saved file `value(0)` gives an empty path and `imread` an empty picture, so
        // the next check fails instead of the test crashing.
        const cv::Mat saved = cv::imread(filesIn(out, QStringLiteral(".png")).value(0).toStdString());
        QVERIFY(!saved.empty());
        // Column 251 again, the middle of the red bar. The same red is now last in the pixel,
        // because the picture is read back as BGR.
        QVERIFY(near(saved.at<cv::Vec3b>(40, 320 * 11 / 14), cv::Vec3b(0, 0, 255), 30)); // red, BGR order
    }
};

// Creates a full QApplication, which the windows, labels and message boxes of these tests need.
QTEST_MAIN(TestFrameLoop)
#include "tst_frameloop.moc"
