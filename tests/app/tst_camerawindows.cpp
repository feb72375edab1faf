// The added cameras' windows: opened by name, raised when asked again, listed in
// config.ini, followed by the overview, closed one at a time, reopened where they were.
#include <QtTest>

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QPushButton>
#include <QDir>
#include <QSettings>
#include <QSystemTrayIcon>

#include "app/cameraoverview.h"
#include "app/camerawindows.h"
#include "app/mainwindow.h"
#include "app/station.h"
#include "settings/settingsdialog.h"
#include "mainwindowprobe.h"
#include "settings/cameraconfig.h"
#include "settings/configstore.h"
#include "testenv.h"
#include "testvideo.h"

namespace {
// Reads the names back from the stored settings, so that tests can compare them with what
// CameraWindows holds in memory.
QStringList listed()
{
    const auto settings = velmora::openSettings();
    return velmora::CameraConfig::names(*settings);
}

// The clip is written the first time it is asked for and reused while the file exists. OpenCV
// orders colours blue, green, red: each frame has green 80 and red 160 while blue changes with the
// frame number. overviewShowsThePictures relies on those two values. A Mat takes rows first, a
// Size width first, so 240, 320 and 320, 240 are the same shape.
QString shortVideo()
{
    const QString path = velmora::test::makeScratchDir(QStringLiteral("media")) + QStringLiteral("/clip.avi");
    if (!QFileInfo::exists(path))
        velmora::test::writeTestVideo(path, 400, 25, cv::Size(320, 240),
                                      [](int i) { return cv::Mat(240, 320, CV_8UC3, cv::Scalar(i % 255, 80, 160)); });
    return path;
}
} // namespace

// Each test builds a Station, then the main window, then CameraWindows, because the later ones are
// given references to the earlier. Leaving the scope destroys them in the opposite order, so the
// references stay valid to the end. The tests act through CameraWindows and the windows it
// returns, and then compare the overview, the names in memory and the stored settings.
class TestCameraWindows : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // The application name is set before any window exists; openByName expects it at the end
        // of the window title.
        QApplication::setApplicationVersion("1.0.0");
        QApplication::setApplicationName("Velmora Video Analyzer");
    }

    // Runs before each test and before each row of a table, so cameras listed by one row are gone
    // in the next. The settings must be written here, before a test builds its windows.
    void init()
    {
        velmora::test::resetTestHome();
        const auto settings = velmora::openSettings();
        settings->setValue("Process/recognizeFace", false);
        settings->setValue("YOLO/enable", false);
        settings->setValue("Input/maxCamerasToCheck", 0);
    }

    void openByName_data()
    {
        QTest::addColumn<QString>("asked");
        QTest::addColumn<QString>("opens"); // "" the main window, "-" nothing
        QTest::newRow("a new camera") << "Lobby"
                                      << "Lobby";
        QTest::newRow("the same in another case") << "lobby"
                                                  << "Lobby";
        QTest::newRow("with blanks around it") << "  Lobby "
                                               << "Lobby";
        QTest::newRow("Main is the main window") << "Main"
                                                 << "";
        QTest::newRow("a second camera") << "Eingang Süd"
                                         << "Eingang Süd";
        QTest::newRow("no name") << "   "
                                 << "-";
        QTest::newRow("a control character") << "Lo\tbby"
                                             << "-";
    }
    void openByName()
    {
        QFETCH(QString, asked);
        QFETCH(QString, opens);
        velmora::Station station;
        MainWindow main(station, QString());
        CameraWindows cameras(station, main);
        // Lobby is open before the row's own request, so a row that means Lobby in another
        // spelling has to get this same window back.
        MainWindow *lobby = cameras.open(QStringLiteral("Lobby"));
        QVERIFY(lobby && lobby->isCameraWindow());
        QString problem;
        MainWindow *got = cameras.open(asked, &problem);
        // Three outcomes: nothing opened and a reason given, the main window, or a camera window
        // under its cleaned name.
        if (opens == "-") {
            QVERIFY(!got);
            QVERIFY(!problem.isEmpty());
        } else if (opens.isEmpty()) {
            QCOMPARE(got, &main);
        } else {
            QVERIFY(got);
            QCOMPARE(got->camera(), opens);
            QVERIFY(got->isVisible());
            QCOMPARE(got->windowTitle(), opens + QStringLiteral(" — Velmora Video Analyzer"));
            if (opens == "Lobby")
                QCOMPARE(got, lobby); // raised, not opened twice
        }
        // Lobby is there from the first call, so just a further camera lengthens the list:
        // "Eingang Süd" gives two names, while "  Lobby ", "Main" and the refused names leave one.
        QStringList expected{QStringLiteral("Lobby")};
        if (!opens.isEmpty() && opens != "-" && opens != "Lobby")
            expected << opens;
        QCOMPARE(cameras.names(), expected);
        QCOMPARE(listed(), expected);
    }

    // The overview lists Main and every camera, follows cameras added and closed, and
    // brings a camera's window up on a click.
    void overviewFollowsTheCameras()
    {
        velmora::Station station;
        MainWindow main(station, QString());
        CameraWindows cameras(station, main);
        cameras.open(QStringLiteral("Lobby"));
        CameraOverview *overview = cameras.showOverview();
        QVERIFY(overview->isVisible());
        QVERIFY(station.picturesWanted());
        // The overview puts Main first, although cameras.names() leaves it out.
        QCOMPARE(overview->cameras(), (QStringList{"Main", "Lobby"}));
        QPointer<MainWindow> door = cameras.open(QStringLiteral("Door"));
        QCOMPARE(overview->cameras(), (QStringList{"Main", "Lobby", "Door"}));

        cameras.window(QStringLiteral("Lobby"))->close();
        // Checked without waiting: the tile, the name and the stored entry must all be gone when
        // close() returns.
        QCOMPARE(overview->cameras(), (QStringList{"Main", "Door"}));
        QCOMPARE(cameras.names(), QStringList{"Door"});
        QCOMPARE(listed(), QStringList{"Door"});

        // Hiding a window is not closing it. The camera stays, and activating its tile has to
        // bring the same window back.
        door->hide();
        // The signal is emitted directly, which tests the connection to CameraWindows without a
        // mouse click on the tile.
        emit overview->cameraActivated(QStringLiteral("Door"));
        QVERIFY(door->isVisible());

        // A picture shown by a camera reaches its tile.
        QImage red(64, 36, QImage::Format_RGB32);
        red.fill(Qt::red);
        station.showPicture(QStringLiteral("Door"), red);
        overview->close();
        QTRY_VERIFY(!station.picturesWanted());
    }

    // Every playing camera's picture reaches its tile, the hidden ones' too.
    void overviewShowsThePictures()
    {
        velmora::Station station;
        MainWindow main(station, QString());
        CameraWindows cameras(station, main);
        MainWindow *lobby = cameras.open(QStringLiteral("Lobby"));
        MainWindow *door = cameras.open(QStringLiteral("Door"));
        CameraOverview *overview = cameras.showOverview();
        overview->resize(900, 600);
        const QString video = shortVideo();
        lobby->watch(video);
        door->watch(video);
        door->hide();
        QTRY_VERIFY(lobby->isWatching() && door->isWatching());
        // isWatching() can be true before a frame has reached the overview, so the clip gets some
        // time to play.
        QTest::qWait(600);
        for (const QString name : {QStringLiteral("Lobby"), QStringLiteral("Door")}) {
            const QImage tile = overview->tile(name)->grab().toImage();
            // The sample lies a third of the way down. The frames have red 160 and green 80; the
            // limits leave room for changes by video compression, and the dark ground of an empty
            // tile fails the one for red.
            const QColor middle = tile.pixelColor(tile.width() / 2, tile.height() / 3);
            // The clip's frames are red with some green; "No picture" is a dark tile.
            QVERIFY2(middle.red() > 120 && middle.green() > 50 && middle.green() < 110,
                     qPrintable(name + QLatin1Char(' ') + middle.name()));
        }
        // Screenshots are written when this variable names a directory; otherwise the test leaves
        // no pictures behind.
        const QString shots = qEnvironmentVariable("VELMORA_SHOT_DIR");
        if (!shots.isEmpty()) {
            QDir().mkpath(shots);
            overview->grab().save(shots + QStringLiteral("/overview.png"));
            lobby->grab().save(shots + QStringLiteral("/lobby.png"));
        }
    }

    // A camera closed by the user stops; the others and the main window go on.
    void closingOneCameraStopsOnlyIt()
    {
        velmora::Station station;
        MainWindow main(station, QString());
        CameraWindows cameras(station, main);
        MainWindow *lobby = cameras.open(QStringLiteral("Lobby"));
        MainWindow *door = cameras.open(QStringLiteral("Door"));
        const QString video = shortVideo();
        lobby->watch(video);
        door->watch(video);
        QTRY_VERIFY(lobby->isWatching() && door->isWatching());
        // The window is deleted after closing, so the plain lobby pointer must not be used past
        // that point. The QPointer turns null instead.
        QPointer<MainWindow> gone = lobby;
        lobby->close();
        QTRY_VERIFY(!gone); // deleted
        QVERIFY(door->isWatching());
        // Besides the watching state, the timer shows that the other camera is still being driven.
        QVERIFY(MainWindowProbe::frameTimer(*door).isActive());
        QCOMPARE(cameras.names(), QStringList{"Door"});
    }

    // Quit keeps the cameras open then; the next start opens them again, each on what it watched.
    void reopenedWhereTheyWere()
    {
        const QString video = shortVideo();
        {
            velmora::Station station;
            MainWindow main(station, QString());
            CameraWindows cameras(station, main);
            cameras.open(QStringLiteral("Lobby"))->watch(video);
            cameras.open(QStringLiteral("Door"));
            QTRY_VERIFY(cameras.window(QStringLiteral("Lobby"))->isWatching());
            // Has to come while the windows still exist. Both names must then outlast the
            // destruction of the windows, unlike in closingOneCameraStopsOnlyIt, where a closed
            // camera leaves the list.
            station.announceQuitting(); // what Quit does before the program ends
        }
        QCOMPARE(listed(), (QStringList{"Lobby", "Door"}));
        velmora::Station station;
        MainWindow main(station, QString());
        CameraWindows cameras(station, main);
        cameras.reopenSaved();
        QCOMPARE(cameras.names(), (QStringList{"Lobby", "Door"}));
        MainWindow *lobby = cameras.window(QStringLiteral("Lobby"));
        QTRY_VERIFY(lobby->isWatching());
        QCOMPARE(lobby->watchedEntry(), video);
        // Door was opened without a video, so it comes back as a window that watches nothing.
        QVERIFY(!cameras.window(QStringLiteral("Door"))->isWatching());
    }

    // OK in a camera's settings dialog: its camera keys go to its own file, the rest to
    // config.ini, and every window applies what concerns it.
    void aCamerasDialogSavesToBothFiles()
    {
        velmora::Station station;
        MainWindow main(station, QString());
        CameraWindows cameras(station, main);
        MainWindow *lobby = cameras.open(QStringLiteral("Lobby"));
        MainWindowProbe::openSettings(*lobby);
        // The dialog may be deleted once it is accepted. The wait after the click therefore takes
        // either a null pointer or a hidden dialog as closed.
        QPointer<SettingsDialog> dialog = MainWindowProbe::settingsDialog(*lobby);
        QVERIFY(dialog);
        QCOMPARE(dialog->windowTitle(), SettingsDialog::titleFor(QStringLiteral("Lobby")));
        auto *format = dialog->findChild<QComboBox *>("comboBoxVideoFormat");
        const QString before = MainWindowProbe::videoFormat(main);
        // Picks an entry that differs from the main window's format: index 1 if that format is at
        // 0, otherwise index 0. The combo box needs at least two entries.
        const int other = format->findText(before) == 0 ? 1 : 0;
        format->setCurrentIndex(other);
        const QString chosen = format->currentText();
        QVERIFY(chosen != before);
        dialog->findChild<QCheckBox *>("checkBoxOverlayTime")->setChecked(true);
        QTest::mouseClick(dialog->findChild<QDialogButtonBox *>("buttonBox")->button(QDialogButtonBox::Ok),
                          Qt::LeftButton);
        QTRY_VERIFY(!dialog || !dialog->isVisible());

        // The format belongs to the camera, so it changes in Lobby alone; the time overlay is
        // shared, so both windows must take it up.
        QCOMPARE(MainWindowProbe::videoFormat(*lobby), chosen);
        QCOMPARE(MainWindowProbe::videoFormat(main), before);
        QVERIFY(MainWindowProbe::addDateTimeToFrame(*lobby));
        QVERIFY(MainWindowProbe::addDateTimeToFrame(main));
        QSettings own(velmora::CameraConfig::filePath(QStringLiteral("Lobby")), QSettings::IniFormat);
        QCOMPARE(own.value("Save/VideoFormat").toString(), chosen);
        const auto settings = velmora::openSettings();
        QVERIFY(settings->value("Process/AddDateTimeToFrame").toBool());
        QVERIFY(settings->value("Save/VideoFormat").toString() != chosen);
    }

    // Without a tray, closing the main window ends the program as Quit does: the cameras
    // close too, and stay listed for the next start.
    void closingTheMainWindowWithoutATrayEndsTheCameras()
    {
        if (QSystemTrayIcon::isSystemTrayAvailable())
            QSKIP("a tray is available: the main window hides into it");
        velmora::Station station;
        MainWindow main(station, QString());
        CameraWindows cameras(station, main);
        // Closing the main window may delete the camera window or just hide it. Both count as
        // closed, and the timer is looked at only if the window still exists.
        QPointer<MainWindow> lobby = cameras.open(QStringLiteral("Lobby"));
        lobby->watch(shortVideo());
        QTRY_VERIFY(lobby->isWatching());
        QVERIFY(main.close());
        QTRY_VERIFY(!lobby || !lobby->isVisible());
        if (lobby)
            QVERIFY(!MainWindowProbe::frameTimer(*lobby).isActive());
        // The name stays listed here, whereas closing the camera's own window takes it off the
        // list.
        QCOMPARE(listed(), QStringList{"Lobby"});
    }

    // A camera's own keys stay its own: its classes and its source are not the main window's.
    void eachCameraKeepsItsOwnKeys()
    {
        velmora::Station station;
        MainWindow main(station, QString());
        CameraWindows cameras(station, main);
        MainWindow *lobby = cameras.open(QStringLiteral("Lobby"));
        {
            // The braces matter: QSettings writes its changes out at the latest when it is
            // destroyed, so both files are up to date before the announcement makes the windows
            // read them.
            QSettings own(velmora::CameraConfig::filePath(QStringLiteral("Lobby")), QSettings::IniFormat);
            own.setValue("YOLO/selected_classes", QStringList{"dog"});
        }
        {
            const auto settings = velmora::openSettings();
            settings->setValue("YOLO/selected_classes", QStringList{"person"});
            settings->setValue("Process/AddDateTimeToFrame", true);
        }
        station.announceSettingsSaved();
        // The same key is in both files with different values. Lobby must take "dog" from its own
        // file and the main window "person" from config.ini.
        QCOMPARE(MainWindowProbe::selectedClasses(*lobby), QStringList{"dog"});
        QCOMPARE(MainWindowProbe::selectedClasses(main), QStringList{"person"});
        // A shared key reaches every camera.
        QVERIFY(MainWindowProbe::addDateTimeToFrame(*lobby));
        QVERIFY(MainWindowProbe::addDateTimeToFrame(main));
    }
};

QTEST_MAIN(TestCameraWindows)
#include "tst_camerawindows.moc"
