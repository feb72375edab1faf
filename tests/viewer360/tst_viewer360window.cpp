/*
 * Tests the viewer as a part of the main window: how it is opened, closed and deleted, how video
 * frames reach it, and how a key press saves its view to disk. The tests click the window's toggle
 * button and fetch the viewer through MainWindowProbe; those that save first write the settings,
 * then build the window. Colours are compared in blue-first order, so pictures grabbed from the
 * viewer are swapped before or during the comparison. Closing is followed by flushDeletions or an
 * event loop where deletion is deferred.
 */
#include <QtTest>

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QPushButton>
#include <QSettings>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include "app/mainwindow.h"
#include "settings/configstore.h"
#include "testenv.h"
#include "viewer360/equirect360viewer.h"
#include "mainwindowprobe.h"
#include "testvideo.h"

namespace {
// The northern half of the panorama in one colour, the southern in another, so a saved
// view tells both its channel order and which way up it is.
const cv::Vec3b kNorthBgr(30, 120, 220);
// Blue and red differ by 190 in both halves, far beyond any tolerance used here, so swapped
// channels cannot pass.
const cv::Vec3b kSouthBgr(200, 60, 10);

cv::Mat hemispheres()
{
    cv::Mat frame(400, 800, CV_8UC3, cv::Scalar(kSouthBgr[0], kSouthBgr[1], kSouthBgr[2]));
    frame(cv::Rect(0, 0, 800, 200)).setTo(cv::Scalar(kNorthBgr[0], kNorthBgr[1], kNorthBgr[2]));
    return frame;
}

// The limit is inclusive and applies to each channel by itself, not to their sum.
bool near(const cv::Vec3b &a, const cv::Vec3b &b, int tolerance)
{
    for (int i = 0; i < 3; ++i)
        if (qAbs(int(a[i]) - int(b[i])) > tolerance)
            return false;
    return true;
}

QString describe(const cv::Vec3b &bgr)
{
    return QStringLiteral("B %1 G %2 R %3").arg(bgr[0]).arg(bgr[1]).arg(bgr[2]);
}

// A short real file of one colour, so the viewer's picture tells its channel order.
QString writeSolidClip(const QString &folder, const cv::Vec3b &bgr, int frames)
{
    const QString path = QDir(folder).filePath(QStringLiteral("solid.avi"));
    velmora::test::writeTestVideo(path, frames, 10, cv::Size(320, 160),
                                  velmora::test::solidFrames(cv::Size(320, 160), cv::Scalar(bgr[0], bgr[1], bgr[2])));
    return path;
}

// Averages the 10 x 10 pixels in the middle of the view and returns them blue first, so the result
// compares directly with the constants above.
cv::Vec3b viewCentre(Equirect360Viewer *viewer)
{
    const QImage view = viewer->grabFramebuffer().convertToFormat(QImage::Format_RGB888);
    // The matrix borrows the image's memory and is valid just as long as view lives. The row
    // length has to be passed because QImage pads rows to four bytes: 801 pixels take 2403 bytes
    // but occupy 2404. The const_cast satisfies the constructor; nothing is written.
    const cv::Mat rgb(view.height(), view.width(), CV_8UC3, const_cast<uchar *>(view.constBits()),
                      size_t(view.bytesPerLine()));
    const cv::Scalar mean = cv::mean(rgb(cv::Rect(rgb.cols / 2 - 5, rgb.rows / 2 - 5, 10, 10)));
    // The image is red first, so channel 2 of the mean is blue and comes first here.
    return cv::Vec3b(uchar(mean[2]), uchar(mean[1]), uchar(mean[0]));
}

QPushButton *toggleButton(MainWindow &w)
{
    return w.findChild<QPushButton *>(QStringLiteral("toggle360Button"));
}

// Has to run before the MainWindow is built, as the callers do, so that the window finds the
// values at start. The format includes its dot.
void writeSaveSettings(const QString &folder, const QString &format)
{
    QSettings settings(velmora::settingsFilePath(), QSettings::IniFormat);
    settings.setValue("Save/OutputFolder", folder);
    settings.setValue("Save/ImageFormat", format);
    // Writes the values to the file now, so another QSettings object can read them.
    settings.sync();
}

// deleteLater() posts an event that processEvents() alone does not deliver when no event loop is
// running, so the deletions are sent by name first. The second call handles whatever else is
// queued.
void flushDeletions()
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
}
} // namespace

class TestViewer360Window : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        velmora::test::resetTestHome();
        QApplication::setApplicationVersion("1.0.0");
        QApplication::setApplicationName("Velmora Video Analyzer");
    }

    void buttonOpensAndClosesTheViewer()
    {
        MainWindow w;
        QVERIFY(MainWindowProbe::viewer(w).isNull());

        toggleButton(w)->click();
        QPointer<Equirect360Viewer> viewer = MainWindowProbe::viewer(w);
        QVERIFY(viewer);
        QVERIFY(viewer->isVisible());
        QVERIFY(viewer->isWindow());
        // With no parent, the viewer is not deleted along with the main window's children; its end
        // has to be arranged by closing it.
        QVERIFY(!viewer->parent());
        QCOMPARE(viewer->windowTitle(), QString("360 Viewer"));
        // Needs a display with room for 800 x 600, because the viewer opens smaller where that
        // does not fit.
        QCOMPARE(viewer->size(), QSize(800, 600));

        toggleButton(w)->click();
        // The main window lets go of the viewer during the click, before the object itself is
        // gone; the deletion follows in flushDeletions.
        QVERIFY(MainWindowProbe::viewer(w).isNull());
        flushDeletions();
        QVERIFY2(viewer.isNull(), "a closed viewer deletes itself");
    }

    void closeButtonClearsThePointer()
    {
        MainWindow w;
        toggleButton(w)->click();
        QPointer<Equirect360Viewer> first = MainWindowProbe::viewer(w);
        QVERIFY(first);
        QVERIFY(QTest::qWaitForWindowExposed(first.data()));

        first->close(); // what the title bar's close button does
        flushDeletions();
        QVERIFY(first.isNull());
        QVERIFY(MainWindowProbe::viewer(w).isNull());

        // After a close from outside, one click must open a new viewer. If the window still
        // believed the old one to be open, this click would close instead.
        toggleButton(w)->click();
        QPointer<Equirect360Viewer> second = MainWindowProbe::viewer(w);
        QVERIFY(second);
        QVERIFY(second->isVisible());
        QCOMPARE(second->viewFov(), 90.0f);
    }

    void keyCSavesTheViewWithItsColours_data()
    {
        QTest::addColumn<QString>("format");
        QTest::addColumn<int>("tolerance");
        // PNG and BMP store pixels without loss, so 2 covers rendering alone; JPEG is lossy and
        // gets 12.
        QTest::newRow("png") << ".png" << 2;
        QTest::newRow("bmp") << ".bmp" << 2;
        QTest::newRow("jpg") << ".jpg" << 12;
    }

    void keyCSavesTheViewWithItsColours()
    {
        QFETCH(QString, format);
        QFETCH(int, tolerance);

        const QString folder = velmora::test::makeScratchDir("snapshots360");
        writeSaveSettings(folder, format);
        MainWindow w;
        // Confirms that the settings were picked up; otherwise the snapshot would land in another
        // folder and the listing below would mislead.
        QCOMPARE(MainWindowProbe::outputFolder(w), folder);

        toggleButton(w)->click();
        Equirect360Viewer *viewer = MainWindowProbe::viewer(w);
        QVERIFY(viewer);
        QVERIFY(QTest::qWaitForWindowExposed(viewer));
        viewer->setFrame(hemispheres());

        const QDateTime before = QDateTime::currentDateTime();
        QTest::keyClick(viewer, Qt::Key_C);
        const QDateTime after = QDateTime::currentDateTime();

        // Listed straight after the key press with no wait, so the save has to finish within the
        // key handling.
        const QStringList files = QDir(folder).entryList(QDir::Files);
        QCOMPARE(files.size(), 1);
        const QString name = files.first();
        // The format is escaped because its dot would otherwise match any character, and the group
        // captures the time alone.
        const QRegularExpression pattern(QStringLiteral("^(\\d{4}-\\d{2}-\\d{2}_\\d{2}-\\d{2}-\\d{2})")
                                         + QRegularExpression::escape(format) + "$");
        const QRegularExpressionMatch match = pattern.match(name);
        QVERIFY2(match.hasMatch(), qPrintable(name));
        const QDateTime stamped = QDateTime::fromString(match.captured(1), "yyyy-MM-dd_hh-mm-ss");
        // The name holds whole seconds, so the lower bound is cut to the second too: a save at
        // 12:00:05.700 is stamped 12:00:05, which is earlier than the moment in before.
        QVERIFY(stamped >= before.addMSecs(-before.time().msec()) && stamped <= after);

        const cv::Mat saved = cv::imread(QDir(folder).filePath(name).toStdString(), cv::IMREAD_COLOR);
        QVERIFY(!saved.empty());
        // The snapshot is in device pixels: a viewer 800 wide at ratio 1.25 saves 1000 columns.
        QCOMPARE(saved.cols, qRound(viewer->width() * viewer->devicePixelRatio()));
        // At pitch 0 the horizon is the middle row, so the quarter points lie well inside the two
        // halves.
        const cv::Vec3b upper = saved.at<cv::Vec3b>(saved.rows / 4, saved.cols / 2);
        const cv::Vec3b lower = saved.at<cv::Vec3b>(saved.rows * 3 / 4, saved.cols / 2);
        QVERIFY2(near(upper, kNorthBgr, tolerance), qPrintable("upper half " + describe(upper)));
        QVERIFY2(near(lower, kSouthBgr, tolerance), qPrintable("lower half " + describe(lower)));
    }

    // A 360 snapshot takes the snapshots' unique-name rule: within one second the
    // second file gets "_1" instead of replacing the first.
    void captureNeverReplacesAFile_data()
    {
        QTest::addColumn<bool>("manualFirst");
        QTest::newRow("two 360 captures") << false;
        QTest::newRow("manual snapshot, then 360 capture") << true;
    }

    void captureNeverReplacesAFile()
    {
        QFETCH(bool, manualFirst);
        const QString folder = velmora::test::makeScratchDir("snapshots360-twice");
        writeSaveSettings(folder, ".png");
        const QString clip = writeSolidClip(velmora::test::makeScratchDir("clip360-twice"), kSouthBgr, 3);
        MainWindow w;
        MainWindowProbe::playFile(w, clip);
        // Reads one frame, so that the manual snapshot has something to save.
        w.processFrame();
        toggleButton(w)->click();
        Equirect360Viewer *viewer = MainWindowProbe::viewer(w);
        QVERIFY(QTest::qWaitForWindowExposed(viewer));

        // Start just after a second turns, so both files fall into the same second.
        QTRY_VERIFY_WITH_TIMEOUT(QTime::currentTime().msec() < 300, 2000);
        // Taken in the first 300 ms of a second, which leaves about 700 ms for both saves. The
        // file names are predicted from it.
        const QString second = QDateTime::currentDateTime().toString("yyyy-MM-dd_hh-mm-ss");
        if (manualFirst)
            MainWindowProbe::takeSnapshot(w);
        else
            QTest::keyClick(viewer, Qt::Key_C);
        QTest::keyClick(viewer, Qt::Key_C);
        // If the clock has moved on, the second name would carry another time and no "_1"; the row
        // is then skipped, as the outcome says nothing about the rule.
        if (QDateTime::currentDateTime().toString("yyyy-MM-dd_hh-mm-ss") != second)
            QSKIP("the two files straddled a second");
        // Comparing the whole list also rules out a third file.
        QCOMPARE(QDir(folder).entryList(QDir::Files), QStringList({second + ".png", second + "_1.png"}));

        // The first file is still the first one: a manual snapshot has the frame's size.
        const cv::Mat first = cv::imread(QDir(folder).filePath(second + ".png").toStdString());
        const cv::Mat last = cv::imread(QDir(folder).filePath(second + "_1.png").toStdString());
        QVERIFY(!first.empty() && !last.empty());
        // The clip is 320 wide and the view is wider, so the width tells which kind of picture
        // kept the plain name. With two captures both widths are equal.
        QCOMPARE(first.cols, manualFirst ? 320 : last.cols);
        QCOMPARE(last.cols, qRound(viewer->width() * viewer->devicePixelRatio()));
    }

    // Opened on a paused video, or one that has reached its end, the viewer shows the
    // frame on screen at once instead of waiting for a frame that does not come.
    void openedWithoutNewFramesShowsTheCurrentOne_data()
    {
        QTest::addColumn<bool>("atEnd");
        QTest::newRow("paused after a frame") << false;
        QTest::newRow("at the end of the file") << true;
    }

    void openedWithoutNewFramesShowsTheCurrentOne()
    {
        QFETCH(bool, atEnd);
        const QString clip = writeSolidClip(velmora::test::makeScratchDir("clip360-paused"), kNorthBgr, 3);
        MainWindow w;
        MainWindowProbe::playFile(w, clip);
        if (atEnd)
            MainWindowProbe::seekFrame(w, 2);
        w.processFrame();
        if (atEnd) {
            w.processFrame(); // reads nothing: the end of the file
            w.processFrame();
        }

        // No frame is processed after this click, so the colour can come just from the frame that
        // was already on screen.
        toggleButton(w)->click();
        Equirect360Viewer *viewer = MainWindowProbe::viewer(w);
        QVERIFY(QTest::qWaitForWindowExposed(viewer));
        const cv::Vec3b shown = viewCentre(viewer);
        QVERIFY2(near(shown, kNorthBgr, 12), qPrintable(describe(shown)));
    }

    void unusableImageFormatIsNotFatal()
    {
        const QString folder = velmora::test::makeScratchDir("snapshots360-bad");
        writeSaveSettings(folder, ".nosuchformat");
        MainWindow w;
        toggleButton(w)->click();
        Equirect360Viewer *viewer = MainWindowProbe::viewer(w);
        QVERIFY(QTest::qWaitForWindowExposed(viewer));
        viewer->setFrame(hemispheres());
        // Has to be set before the key press. It also makes the test fail if the warning does not
        // appear.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Failed to save 360 snapshot:"));
        QTest::keyClick(viewer, Qt::Key_C);
        QVERIFY(QDir(folder).entryList(QDir::Files).isEmpty());
        QVERIFY(MainWindowProbe::viewer(w));
    }

    void framesOfTheLoopReachTheViewer()
    {
        const QString video = velmora::test::sharedMedia("vtest.avi");
        // A second reader decodes the first frame independently of the main window, as the
        // reference for what the viewer should show.
        cv::VideoCapture reference(video.toStdString(), cv::CAP_FFMPEG);
        cv::Mat first;
        QVERIFY(reference.read(first));

        MainWindow w;
        toggleButton(w)->click();
        Equirect360Viewer *viewer = MainWindowProbe::viewer(w);
        QVERIFY(QTest::qWaitForWindowExposed(viewer));
        // The viewer is open before the video starts, so its picture has to arrive through
        // processFrame rather than from the frame handed over on opening.
        MainWindowProbe::playFile(w, video);
        w.processFrame();

        // Straight ahead the viewer looks at u = 0.75, v = 0.5 of the frame.
        const cv::Scalar expected = cv::mean(first(cv::Rect(first.cols * 3 / 4 - 1, first.rows / 2 - 1, 3, 3)));
        const QImage view = viewer->grabFramebuffer().convertToFormat(QImage::Format_RGB888);
        const cv::Mat rgb(view.height(), view.width(), CV_8UC3, const_cast<uchar *>(view.constBits()),
                          size_t(view.bytesPerLine()));
        const cv::Scalar shown = cv::mean(rgb(cv::Rect(rgb.cols / 2 - 5, rgb.rows / 2 - 5, 10, 10)));
        // The view is red first and the frame blue first, so channel c of the frame meets 2 - c of
        // the view: c = 0 compares blue with blue.
        for (int c = 0; c < 3; ++c)
            QVERIFY2(
                qAbs(shown[2 - c] - expected[c]) < 25,
                qPrintable(QStringLiteral("channel %1: shown %2, frame %3").arg(c).arg(shown[2 - c]).arg(expected[c])));
    }

    void viewerClosesWithTheMainWindow()
    {
        QPointer<Equirect360Viewer> viewer;
        {
            MainWindow w;
            toggleButton(w)->click();
            viewer = MainWindowProbe::viewer(w);
            QVERIFY(viewer);
        }
        // Checked without flushDeletions, so the viewer has to be gone by the time the main
        // window's destructor is done.
        QVERIFY(viewer.isNull());
    }

    // Last: runs the application's own event loop.
    void closingTheViewerDoesNotEndTheProgram()
    {
        MainWindow w;
        toggleButton(w)->click();
        QPointer<Equirect360Viewer> viewer = MainWindowProbe::viewer(w);
        QVERIFY(QTest::qWaitForWindowExposed(viewer.data()));
        // Leaves the viewer as the last visible window. Qt by default quits when that one closes,
        // and this is the case tested.
        w.hide(); // as when the main window sits in the tray

        bool stillRunning = false;
        // Runs once the loop below has started. The viewer is the timer's context, so the call is
        // dropped if the viewer is already gone.
        QTimer::singleShot(0, viewer.data(), [viewer] { viewer->close(); });
        // If the close ended the loop, exec() would return before these 500 ms are over and the
        // flag would stay false.
        QTimer::singleShot(500, qApp, [&stillRunning] {
            stillRunning = true;
            QCoreApplication::quit();
        });
        QApplication::exec();
        QVERIFY2(stillRunning, "closing the viewer quit the application");
        // No flush is needed here, because the loop has already delivered the deferred deletion.
        QVERIFY(viewer.isNull());
        QVERIFY(MainWindowProbe::viewer(w).isNull());
    }
};

QTEST_MAIN(TestViewer360Window)
#include "tst_viewer360window.moc"
