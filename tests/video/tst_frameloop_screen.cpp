/*
 * Drives a real MainWindow through screen capture, file playback and recording, then checks the
 * video label, the status line and the clips written to disk. The tests set the window's state
 * through P, start it with onStartPauseClicked and, where frames matter, call processFrame by hand
 * for each tick. A delay of 10,000,000 ms, close to 2.8 hours, keeps timed ticks out, so frame
 * counts are exact. The source and delay have to be set before the start, and stopCapture has to
 * come before the clips are read back.
 */
#include <QtTest>

#include <QMessageBox>

#include <QApplication>
#include <QComboBox>
#include <QSignalBlocker>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QScreen>

#include <opencv2/videoio.hpp>

#include "framesupport.h"
#include "mainwindowprobe.h"
#include "testenv.h"

using P = MainWindowProbe;
using namespace framesupport;

namespace {
// Finds a child label by its object name. Where Q_ASSERT is active, a renamed widget stops the run
// here instead of as a null dereference in some later check.
QLabel *label(MainWindow &w, const char *name)
{
    auto *l = w.findChild<QLabel *>(QLatin1String(name));
    Q_ASSERT(l);
    return l;
}

// Screenshots for a human look go to VELMORA_SHOT_DIR when it is set.
void saveShot(QWidget &window, const QString &name)
{
    const QString dir = qEnvironmentVariable("VELMORA_SHOT_DIR");
    if (dir.isEmpty())
        return;
    // mkpath also creates missing parent folders. The result of save is not checked, so a
    // screenshot that cannot be written does not fail a test.
    QDir().mkpath(dir);
    window.grab().save(QDir(dir).filePath(name));
}

// Compares sizes only, not pixels. For example, a 720 x 528 source in a 1000 x 600 label fills the
// height and is 818 wide: 818 / 600 is 1.3633 against 1.3636, well inside the 0.02 that absorbs
// rounding to whole pixels. The empty check comes first because the height is a divisor further
// down.
bool pixmapFitsLabel(QLabel *video, const QSize &source)
{
    const QSize shown = video->pixmap().size();
    const QSize area = video->size();
    if (shown.isEmpty() || shown.width() > area.width() || shown.height() > area.height())
        return false;
    // One side fills the label and the aspect ratio is the source's.
    const bool fills = shown.width() == area.width() || shown.height() == area.height();
    const double aspect = double(shown.width()) / shown.height();
    const double expected = double(source.width()) / source.height();
    return fills && std::abs(aspect - expected) < 0.02;
}
} // namespace

// Each test builds its own MainWindow on the stack, so source, size and recording state do not
// carry over. The application object, the display and the test home are shared.
class TestFrameLoopScreen : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { velmora::test::resetTestHome(); }

    // Starting on the screen source without a screen takes the primary one; the tick
    // grabs the whole display in BGR and records at 30 frames per second.
    void screenSourceGrabsTheDisplay()
    {
        QScreen *screen = QGuiApplication::primaryScreen();
        QVERIFY(screen);
        // QScreen geometry is in device-independent pixels; multiplying by the ratio gives the
        // physical pixels that the grabbed frame is compared with.
        const QSize screenSize = screen->geometry().size() * screen->devicePixelRatio();

        // A red patch at a known place on the display.
        QWidget patch;
        patch.setWindowFlags(Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
        patch.setStyleSheet(QStringLiteral("background: #ff0000;"));
        patch.setAutoFillBackground(true);
        QPalette palette = patch.palette();
        palette.setColor(QPalette::Window, Qt::red);
        patch.setPalette(palette);
        // The patch starts 300 pixels in from the right and bottom edges and is 200 wide and high,
        // so its centre is 200 in from both. On a 1920 x 1080 screen with ratio 1 it starts at
        // (1620, 780) and its centre is (1720, 880).
        patch.setGeometry(screenSize.width() - 300, screenSize.height() - 300, 200, 200);
        patch.show();
        QVERIFY(QTest::qWaitForWindowExposed(&patch));

        MainWindow w;
        w.move(0, 0);
        const QString out = velmora::test::makeScratchDir(QStringLiteral("screen"));
        P::outputFolder(w) = out;
        P::videoFormat(w) = QStringLiteral(".avi");
        P::delayMs(w) = 10000000;
        P::sourceKind(w) = QStringLiteral("screen");
        // A null screen makes the start choose one itself, which the comparison with the primary
        // screen then checks.
        P::currentScreen(w) = nullptr;
        w.onStartPauseClicked();
        QVERIFY(P::isRunning(w));
        QCOMPARE(P::currentScreen(w), screen);
        QTest::qWait(100);
        patch.raise();

        w.processFrame();
        QCOMPARE(P::frameWidth(w), screenSize.width());
        QCOMPARE(P::frameHeight(w), screenSize.height());
        const cv::Mat &frame = P::currentFrame(w); // RGB once shown
        // cv::Mat::at takes the row first, then the column, so the height comes before the width
        // here.
        const cv::Vec3b centre = frame.at<cv::Vec3b>(screenSize.height() - 200, screenSize.width() - 200);
        QVERIFY2(centre[0] > 200 && centre[1] < 50 && centre[2] < 50,
                 qPrintable(QStringLiteral("%1 %2 %3").arg(centre[0]).arg(centre[1]).arg(centre[2])));

        // The tick above ran before recording began, so it must not show up in the clip: only the
        // three ticks that follow count towards the first file.
        w.toggleRecording();
        QVERIFY(P::isRecording(w));
        for (int i = 0; i < 3; ++i)
            w.processFrame();
        // A quarter turn swaps width and height, and the recording has to go on in a second file
        // of the new size. That is why two clips are expected, one with three frames and one with
        // a single frame.
        P::rotationAngle(w) = 90; // takes effect on the next tick
        w.processFrame();
        QCOMPARE(P::frameWidth(w), screenSize.height());
        QCOMPARE(P::frameHeight(w), screenSize.width());
        w.stopCapture();

        QStringList files = filesIn(out, QStringLiteral(".avi"));
        QCOMPARE(files.size(), 2);
        QList<ClipInfo> infos;
        for (const QString &file : files)
            infos.append(readClip(file, false));
        // Sorting by frame count, longest first, puts the upright clip at index 0 whatever order
        // the files were listed in.
        std::sort(infos.begin(), infos.end(), [](const ClipInfo &a, const ClipInfo &b) { return a.frames > b.frames; });
        QCOMPARE(infos[0].frames, 3);
        QCOMPARE(qRound(infos[0].fps), 30);
        QCOMPARE(infos[0].size, cv::Size(screenSize.width(), screenSize.height()));
        QCOMPARE(infos[1].frames, 1);
        QCOMPARE(infos[1].size, cv::Size(screenSize.height(), screenSize.width()));

        // The next start resumes grabbing the same screen.
        w.onStartPauseClicked();
        QCOMPARE(P::currentScreen(w), screen);
        QVERIFY(P::isRunning(w));
        w.stopCapture();
    }

    // With one screen, the third screen's entry shows no screen: starting it says
    // that it is missing and nothing runs.
    void missingScreenIsNotReplaced()
    {
        // The expected message below contains the number of screens, so the test holds only on a
        // machine with exactly one.
        QCOMPARE(QGuiApplication::screens().size(), 1);
        MainWindow w;
        P::delayMs(w) = 10000000;
        auto *combo = w.findChild<QComboBox *>(QStringLiteral("sourceComboBox"));
        {
            // Blocked signals keep the selection from running any handler, so only the start
            // reacts to it. The inner scope ends the block before the start is called.
            const QSignalBlocker blocker(combo);
            combo->setCurrentText(QStringLiteral("Screen 2"));
        }
        // In a combo box that is not editable, setCurrentText changes nothing when no entry
        // matches, so this also proves that the entry exists.
        QCOMPARE(combo->currentText(), QStringLiteral("Screen 2"));
        // Has to be registered before the warning is issued. Qt Test also fails the test if the
        // message never arrives.
        QTest::ignoreMessage(QtWarningMsg, "Screen 2 is not available: this machine has 1 screen");
        // Queued before the start because a modal message box would hold up that call. The timer
        // fires inside the box's own event loop and accepts it; with no box open, the cast gives
        // null and nothing happens.
        QTimer::singleShot(0, [] {
            if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget()))
                box->accept();
        });
        w.onStartPauseClicked();
        QVERIFY(!P::isRunning(w));
        QCOMPARE(P::sourceKind(w), QStringLiteral("none"));
        QCOMPARE(P::currentScreen(w), static_cast<QScreen *>(nullptr));
        QCOMPARE(P::statusText(w, StatusLine::Topic::Source),
                 QStringLiteral("Screen 2 is not available: this machine has 1 screen"));
    }

    // A played file fills the video area with its aspect kept, running and paused,
    // and the controls stay reachable.
    void playedFileFillsTheVideoArea()
    {
        MainWindow w;
        const QString out = velmora::test::makeScratchDir(QStringLiteral("look"));
        P::outputFolder(w) = out;
        P::delayMs(w) = 10000000;
        P::addDateTimeToFrame(w) = true;
        QVERIFY(P::capture(w).open(velmora::test::sharedMedia(QStringLiteral("Megamind.avi")).toStdString(),
                                   cv::CAP_FFMPEG));
        P::sourceKind(w) = QStringLiteral("file");
        // Taken before the start, since stopCapture at the end has to bring back exactly this
        // size.
        const QSize compact = w.size();
        w.onStartPauseClicked();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QTest::qWait(50);
        // Many ticks rather than one, so that a layout which grows a little with every new pixmap
        // would show up.
        for (int i = 0; i < 30; ++i)
            w.processFrame();
        QApplication::processEvents();
        QVERIFY2(pixmapFitsLabel(label(w, "videoLabel"), QSize(720, 528)),
                 qPrintable(QStringLiteral("label %1x%2, pixmap %3x%4")
                                .arg(label(w, "videoLabel")->width())
                                .arg(label(w, "videoLabel")->height())
                                .arg(label(w, "videoLabel")->pixmap().width())
                                .arg(label(w, "videoLabel")->pixmap().height())));
        saveShot(w, QStringLiteral("running-default.png"));

        // The user enlarges the window while it runs; ticks follow the new size and
        // the window does not grow by itself.
        w.resize(1280, 900);
        QTest::qWait(100);
        for (int i = 0; i < 30; ++i)
            w.processFrame();
        QApplication::processEvents();
        QCOMPARE(w.size(), QSize(1280, 900));
        QVERIFY(pixmapFitsLabel(label(w, "videoLabel"), QSize(720, 528)));
        // Once a second has passed the frame rate is shown, inside the window.
        QTest::qWait(1100);
        w.processFrame();
        QApplication::processEvents();
        QLabel *fps = label(w, "fpsLabel");
        // Only the start and the end are compared, because the measured rate between them depends
        // on how fast the machine runs.
        QVERIFY(fps->text().startsWith(QStringLiteral("FPS: ")));
        QVERIFY(fps->text().endsWith(QStringLiteral(" @ (720, 528)")));
        QVERIFY(fps->isVisible() && fps->height() > 0);
        // mapTo turns the label's top left corner into window coordinates, so a label pushed past
        // the window's edge fails even though it counts as visible.
        QVERIFY(w.rect().contains(QRect(fps->mapTo(&w, QPoint(0, 0)), fps->size())));
        saveShot(w, QStringLiteral("running-enlarged.png"));

        w.onStartPauseClicked(); // pause
        QApplication::processEvents();
        QCOMPARE(w.size(), QSize(1280, 900));
        saveShot(w, QStringLiteral("paused.png"));
        auto *start = w.findChild<QPushButton *>(QStringLiteral("startPauseButton"));
        QVERIFY(start->isVisible());
        QVERIFY(start->width() > 0 && start->height() > 0);

        w.stopCapture();
        QApplication::processEvents();
        QVERIFY2(w.size() == compact, qPrintable(QStringLiteral("%1 x %2 after stop, %3 x %4 before start")
                                                     .arg(w.width())
                                                     .arg(w.height())
                                                     .arg(compact.width())
                                                     .arg(compact.height())));
        saveShot(w, QStringLiteral("stopped.png"));

        // Starting again brings the enlarged size back.
        QVERIFY(P::capture(w).open(velmora::test::sharedMedia(QStringLiteral("Megamind.avi")).toStdString(),
                                   cv::CAP_FFMPEG));
        // Only the capture was opened again; the source kind is still the one set before the first
        // start.
        w.onStartPauseClicked();
        QApplication::processEvents();
        QCOMPARE(w.size(), QSize(1280, 900));
        w.stopCapture();
    }

    // An unplugged monitor's QScreen is deleted: the tick must not grab it any more.
    // The picture keeps its colours while the writers hold the frames (they take them
    // without a copy, and the colour step then converts into a buffer of its own).
    void coloursWithAndWithoutRecording()
    {
        const QString media = velmora::test::makeScratchDir(QStringLiteral("colours"));
        const QString clip = media + QStringLiteral("/orange.avi");
        // The three channels differ, so swapped red and blue cannot pass: the picture would then
        // have red near 0 instead of 255. Forty frames are enough for the two rounds of ten ticks
        // below.
        QVERIFY(writeSolidClip(clip, 40, cv::Size(320, 240), cv::Scalar(0, 128, 255))); // BGR orange
        MainWindow w;
        P::outputFolder(w) = velmora::test::makeScratchDir(QStringLiteral("colours-out"));
        P::delayMs(w) = 10000000;
        QVERIFY(P::capture(w).open(clip.toStdString(), cv::CAP_FFMPEG));
        P::sourceKind(w) = QStringLiteral("file");
        w.onStartPauseClicked();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        const auto centreColour = [&w] {
            const QImage shown = label(w, "videoLabel")->pixmap().toImage();
            return QColor(shown.pixel(shown.width() / 2, shown.height() / 2));
        };
        // The round without recording comes first; the second turns recording on in the same
        // running window, so both rounds use the same clip and label.
        for (const bool recording : {false, true}) {
            if (recording)
                w.toggleRecording();
            QCOMPARE(P::isRecording(w), recording);
            for (int i = 0; i < 10; ++i)
                w.processFrame();
            QApplication::processEvents();
            const QColor colour = centreColour();
            // The margins leave room for small shifts from encoding, decoding and scaling.
            QVERIFY2(colour.red() > 230 && std::abs(colour.green() - 128) < 20 && colour.blue() < 30,
                     qPrintable(QStringLiteral("recording %1: %2").arg(recording).arg(colour.name())));
        }
        w.stopCapture();
    }

    // The removal is simulated by emitting the application's signal by hand while the QScreen
    // still exists. The window has to drop its pointer during the emit, as it is checked straight
    // after, and the next tick must leave the frame counter where it was.
    void removedScreenIsNotGrabbed()
    {
        MainWindow w;
        P::delayMs(w) = 10000000;
        P::sourceKind(w) = QStringLiteral("screen");
        w.onStartPauseClicked();
        QScreen *screen = P::currentScreen(w);
        QVERIFY(screen);
        w.processFrame();
        QVERIFY(!P::currentFrame(w).empty());
        const int counted = P::fpsFrameCount(w);

        emit qApp->screenRemoved(screen);
        QCOMPARE(P::currentScreen(w), nullptr);
        w.processFrame();
        QCOMPARE(P::fpsFrameCount(w), counted);
        w.stopCapture();
    }
};

// Widgets need a QApplication, which QTEST_MAIN creates here. The moc file is included because the
// Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(TestFrameLoopScreen)
#include "tst_frameloop_screen.moc"
