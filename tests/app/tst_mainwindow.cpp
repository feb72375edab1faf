/*
 * Drives MainWindow through its buttons and handlers, with MainWindowProbe giving access to its
 * timer, capture, source kind and recording state. The tests cover the idle window, rotation,
 * tinted SVG icons, a second start, a recording cut short by exit, and the compact layout. Tests
 * that need a window construct their own, but they share one test home, so the recording test
 * deletes the settings file it wrote. That test also stops the frame timer and feeds frames by
 * hand to get an exact count.
 */
#include <QtTest>

#include <QAction>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QStandardPaths>
#include <QSvgRenderer>

#include <opencv2/videoio.hpp>

#include "app/mainwindow.h"
#include "settings/configstore.h"
#include "testenv.h"
#include "mainwindowprobe.h"
#include "testvideo.h"

namespace {
// Asserts on an unknown name, so in a debug build a misspelt or renamed button stops here and not
// at a later null access.
QPushButton *button(MainWindow &w, const char *name)
{
    auto *b = w.findChild<QPushButton *>(QLatin1String(name));
    Q_ASSERT(b);
    return b;
}

// Colours of the opaque pixels of a rendered icon.
QSet<QRgb> opaqueColours(const QIcon &icon)
{
    // ARGB32 is not premultiplied, so channels read back unscaled. Antialiased edge pixels have
    // alpha below 255 and are skipped; the mask then drops the alpha byte, so 0xffff0000 is stored
    // as 0xff0000.
    const QImage image = icon.pixmap(QSize(24, 24)).toImage().convertToFormat(QImage::Format_ARGB32);
    QSet<QRgb> colours;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (qAlpha(image.pixel(x, y)) == 255)
                colours.insert(image.pixel(x, y) & 0xffffff);
    return colours;
}
} // namespace

class TestMainWindow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        velmora::test::resetTestHome();
        QApplication::setApplicationVersion("1.0.0");
        QApplication::setApplicationName("Velmora Video Analyzer");
    }

    void startupState()
    {
        MainWindow w;
        // No title of its own: the title bar shows the application's display name.
        QVERIFY(w.windowTitle().isEmpty());
        // Qt falls back to the application name when no display name is set, and initTestCase()
        // sets that name.
        QCOMPARE(QGuiApplication::applicationDisplayName(), QString("Velmora Video Analyzer"));
        for (const char *name : {"captureButton", "recordButton", "rotateLeftButton", "rotateRightButton"})
            QVERIFY2(!button(w, name)->isEnabled(), name);
        for (const char *name :
             {"refreshButton", "selectFileButton", "startPauseButton", "stopButton", "toggle360Button", "faceLogButton",
              "yoloLogButton", "settingsButton", "helpButton", "exitButton"})
            QVERIFY2(button(w, name)->isEnabled(), name);
        QVERIFY(!MainWindowProbe::recordVideoAction(w)->isEnabled());
        // isVisible() is also false when a parent is hidden. The window shows itself on
        // construction, as secondStartWithConfigDirectoryPresent() confirms without calling
        // show(), so the labels themselves must be hidden.
        QVERIFY(!w.findChild<QLabel *>("videoLabel")->isVisible());
        QVERIFY(!w.findChild<QLabel *>("fpsLabel")->isVisible());
        QVERIFY(!(w.windowFlags() & Qt::WindowMaximizeButtonHint));
        QCOMPARE(MainWindowProbe::sourceKind(w), QString("none"));

        auto *box = w.findChild<QComboBox *>("sourceComboBox");
        // The box already names a source type although the source kind is still "none": a
        // selection alone opens nothing.
        QCOMPARE(box->currentText(), QString("IP Camera"));

        QCOMPARE(button(w, "startPauseButton")->toolTip(), QString("Start Video"));
        QCOMPARE(button(w, "exitButton")->toolTip(), QString("Quit"));
        // Covers whatever push buttons the window has, so a new one must also be flat, without
        // text and with an icon.
        for (QPushButton *b : w.findChildren<QPushButton *>()) {
            QVERIFY(b->isFlat());
            QVERIFY(b->text().isEmpty());
            QVERIFY2(!b->icon().isNull(), qPrintable(b->objectName()));
        }

        // Separators are written as "-" so that their places are compared together with the
        // entries.
        QStringList entries;
        for (QAction *a : MainWindowProbe::trayMenu(w)->actions())
            entries << (a->isSeparator() ? QStringLiteral("-") : a->text());
        QCOMPARE(entries, QStringList({"Show Main", "Show Logs", "Start Video", "Stop Video", "Record Video",
                                       "Settings", "-", "New Camera Window", "Show Cameras", "-", "Exit"}));
    }

    // Right adds 90 degrees and left takes 90 away, wrapped to stay below 360 and never negative:
    // one left press gives 270, not -90, and four go 270, 180, 90, 0.
    void rotation_data()
    {
        QTest::addColumn<QStringList>("presses");
        QTest::addColumn<int>("angle");
        QTest::newRow("left once") << QStringList{"L"} << 270;
        QTest::newRow("right once") << QStringList{"R"} << 90;
        QTest::newRow("left four times") << QStringList{"L", "L", "L", "L"} << 0;
        QTest::newRow("left then right") << QStringList{"L", "R"} << 0;
    }

    void rotation()
    {
        QFETCH(QStringList, presses);
        QFETCH(int, angle);
        MainWindow w;
        // The rotate buttons are enabled only while video runs; the handlers are what is tested here.
        auto *left = button(w, "rotateLeftButton");
        auto *right = button(w, "rotateRightButton");
        // click() does nothing on a disabled button, so without this the angle would stay 0.
        left->setEnabled(true);
        right->setEnabled(true);
        for (const QString &p : presses)
            (p == "L" ? left : right)->click();
        QCOMPARE(MainWindowProbe::rotationAngle(w), angle);
    }

    void iconIsTinted()
    {
        const QIcon red = MainWindow::loadSvgIcon(":/feather/video.svg", QSize(24, 24), QColor("#FF0000"));
        QVERIFY(!red.isNull());
        const QSet<QRgb> colours = opaqueColours(red);
        // An icon that rendered nothing would give an empty set, which is worth telling apart from
        // a wrong colour.
        QVERIFY(!colours.isEmpty());
        // Comparing the whole set means a stroke left in its original colour would appear as a
        // second element and fail.
        QCOMPARE(colours, QSet<QRgb>({0xff0000}));

        const QSet<QRgb> black = opaqueColours(MainWindow::loadSvgIcon(":/feather/play.svg", QSize(24, 24), Qt::black));
        QCOMPARE(black, QSet<QRgb>({0x000000}));
    }

    void iconWithoutStrokeTextIsUnchanged()
    {
        const QString dir = velmora::test::makeScratchDir("icons");
        const QString path = dir + "/filled.svg";
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // The drawing has a fill and no stroke, so the red requested below has nothing to replace
        // and the centre pixel must stay green.
        f.write("<svg xmlns='http://www.w3.org/2000/svg' width='24' height='24' viewBox='0 0 24 24'>"
                "<rect x='0' y='0' width='24' height='24' fill='#00ff00'/></svg>");
        // Flushes the text to disk before loadSvgIcon() reads the file by its path.
        f.close();
        const QImage image = MainWindow::loadSvgIcon(path, QSize(24, 24), Qt::red).pixmap(QSize(24, 24)).toImage();
        QCOMPARE(image.pixelColor(12, 12), QColor(0, 255, 0));
    }

    void missingIconGivesNullIconAndWarning()
    {
        // Has to be registered before the call. QtTest also fails the test if the announced
        // warning never arrives, so this checks the message as well as silencing it.
        QTest::ignoreMessage(QtWarningMsg, "Failed to load SVG from \":/feather/no-such-icon.svg\"");
        QVERIFY(MainWindow::loadSvgIcon(":/feather/no-such-icon.svg", QSize(24, 24), Qt::black).isNull());
    }

    void secondStartWithConfigDirectoryPresent()
    {
        const QString configDir = QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation);
        // mkpath() also succeeds when the directory exists, so the test doesn't depend on which
        // tests ran before.
        QVERIFY(QDir().mkpath(configDir));
        {
            // The block destroys the first window before the second is built, so the two never run
            // side by side.
            MainWindow first;
        }
        MainWindow second;
        QVERIFY(second.isVisible());
        QVERIFY(QFileInfo(configDir + "/faces.db").exists());
    }

    // Quitting while recording in the default format (".mp4", H264) finishes the file:
    // an MP4 whose writer is never released has no index and cannot be read at all.
    void exitFinishesMp4Recording()
    {
        const QString folder = velmora::test::makeScratchDir("exit-recording");
        const QString clip = velmora::test::makeScratchDir("exit-clip") + "/clip.avi";
        // The colour moves with the index so that neighbouring frames differ: at i = 10 the BGR
        // value is (40, 128, 215). The clip has to outlast the 21 processFrame() calls below.
        QVERIFY(velmora::test::writeTestVideo(clip, 60, 25, cv::Size(160, 120), [](int i) {
            return cv::Mat(120, 160, CV_8UC3, cv::Scalar(i * 4, 128, 255 - i * 4));
        }));
        {
            // Stored before the window is constructed, so that the recording lands in the folder
            // searched below.
            auto settings = velmora::openSettings();
            settings->setValue("Save/OutputFolder", folder);
        }
        MainWindow w;
        QCOMPARE(MainWindowProbe::videoFormat(w), QString(".mp4"));
        // Opens the clip directly on the window's capture, so the source kind has to be set by
        // hand as well.
        QVERIFY(MainWindowProbe::capture(w).open(clip.toStdString(), cv::CAP_FFMPEG));
        MainWindowProbe::setSourceKind(w, "file");
        MainWindowProbe::fastFilePlayback(w) = true;
        w.onStartPauseClicked();
        // From here frames advance only through the explicit calls, which makes the recorded count
        // predictable.
        MainWindowProbe::frameTimer(w).stop();
        // Processed before recording starts, so this frame is not among the 20 expected in the
        // file.
        w.processFrame();
        w.toggleRecording();
        QVERIFY(MainWindowProbe::isRecording(w));
        for (int i = 0; i < 20; ++i)
            w.processFrame();
        w.handleExit();
        QVERIFY(!MainWindowProbe::isRecording(w));

        const QStringList files = QDir(folder).entryList({"*.mp4"}, QDir::Files);
        QCOMPARE(files.size(), 1);
        // Read back while the window still exists, so it is handleExit() and not the destructor
        // that must have finished the file.
        cv::VideoCapture back(QDir(folder).filePath(files.first()).toStdString(), cv::CAP_FFMPEG);
        QVERIFY(back.isOpened());
        int frames = 0;
        cv::Mat frame;
        // read() returns false at the end of the file, so the loop counts every frame that can be
        // decoded.
        while (back.read(frame)) {
            QCOMPARE(frame.cols, 160);
            QCOMPARE(frame.rows, 120);
            ++frames;
        }
        QCOMPARE(frames, 20);
        // Keeps the scratch output folder from carrying over into later tests that share this
        // home.
        QFile::remove(velmora::settingsFilePath());
    }

    void screenshot()
    {
        MainWindow w;
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QTest::qWait(200);
        const QString dir = QDir::tempPath() + "/velmora-shots";
        // save() doesn't create missing directories.
        QDir().mkpath(dir);
        QVERIFY(w.grab().save(dir + "/mainwindow-started.png"));
        // One compact row: the control bar is all there is.
        QVERIFY(w.height() < 80);
        const auto *box = w.findChild<QComboBox *>("sourceComboBox");
        // A lower limit only: the frame and arrow of the box also take part of this width.
        QVERIFY(box->width() >= box->fontMetrics().horizontalAdvance("Video File"));
        // geometry() is relative to the parent widget, so the comparison assumes the buttons and
        // the box share one.
        for (QPushButton *b : w.findChildren<QPushButton *>())
            QVERIFY2(b->geometry().left() > box->geometry().left(), qPrintable(b->objectName()));
    }
};

QTEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
