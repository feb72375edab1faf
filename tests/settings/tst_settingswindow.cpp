/*
 * Drives the settings dialog the way a user does, with mouse clicks on the window's button and on
 * the dialog's OK and Cancel, and checks what the running window takes over. Each test removes
 * config.ini, builds a window, opens the dialog from it and then compares the window's values
 * through MainWindowProbe. The dialog is not modal and deletes itself after closing, so the tests
 * hold it in a QPointer and wait for that pointer to become null before relying on it being gone.
 */
#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QPointer>
#include <QPushButton>
#include <QSpinBox>
#include <QtTest>

#include "app/mainwindow.h"
#include "settings/configstore.h"
#include "settings/settingsdialog.h"
#include "testenv.h"
#include "mainwindowprobe.h"

class TestSettingsWindow : public QObject
{
    Q_OBJECT

private:
    // Clicks the real button, so the dialog's own save and the window's response both run before
    // this returns. The checks that follow can therefore read the new values without waiting.
    static void pressOk(SettingsDialog *dialog)
    {
        QTest::mouseClick(dialog->findChild<QDialogButtonBox *>("buttonBox")->button(QDialogButtonBox::Ok),
                          Qt::LeftButton);
    }

private slots:
    void initTestCase()
    {
        // Done once for the whole class and not before each test, which is why each test removes
        // the settings file itself.
        velmora::test::resetTestHome();
        const QString work = velmora::test::makeScratchDir("settingswindow");
        QVERIFY(QFile::copy(velmora::test::sharedModel("coco.names"), work + "/coco.names"));
        // The working directory holds the class names but no models, which is enough here as no
        // test switches an analysis on.
        QVERIFY(QDir::setCurrent(work));
    }

    void buttonOpensOneDialogAndASaveIsApplied()
    {
        QFile::remove(velmora::settingsFilePath());
        MainWindow window;
        // The test never calls show, so this also checks that the window shows itself when built.
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // Without a config.ini the window runs on its own defaults.
        QCOMPARE(MainWindowProbe::delayMs(window), 10);
        QCOMPARE(MainWindowProbe::maxCamerasToCheck(window), 5);
        QCOMPARE(MainWindowProbe::addDateTimeToFrame(window), false);
        QCOMPARE(MainWindowProbe::recordMaxFrames(window), 20000u);

        auto *button = window.findChild<QPushButton *>("settingsButton");
        QVERIFY(button);
        QTest::mouseClick(button, Qt::LeftButton);
        // Becomes null by itself when the dialog is deleted, so the later checks never touch a
        // dead object.
        QPointer<SettingsDialog> dialog = MainWindowProbe::settingsDialog(window);
        QVERIFY(dialog);
        QVERIFY(dialog->isVisible());
        QVERIFY(!dialog->isModal());
        QCOMPARE(dialog->windowTitle(), QString("Settings"));
        // 800 x 600, or as close as the form's minimum allows with this style and font.
        QCOMPARE(dialog->size(), QSize(800, 600).expandedTo(dialog->minimumSizeHint()));

        // A second press brings the open dialog forward instead of making another.
        QTest::mouseClick(button, Qt::LeftButton);
        QCOMPARE(window.findChildren<SettingsDialog *>().size(), 1);
        QCOMPARE(MainWindowProbe::settingsDialog(window), dialog.data());

        // An untouched OK leaves the window running as it was.
        pressOk(dialog);
        QCOMPARE(MainWindowProbe::delayMs(window), 10);
        QCOMPARE(MainWindowProbe::maxCamerasToCheck(window), 5);
        QCOMPARE(MainWindowProbe::addDateTimeToFrame(window), false);
        QCOMPARE(MainWindowProbe::recordMaxFrames(window), 20000u);
        // The dialog is deleted from the event loop and not inside the click, so this keeps
        // processing events until it has gone.
        QTRY_VERIFY(dialog.isNull());
        // The window must forget the closed dialog as well, or the next press would try to raise
        // one that no longer exists.
        QVERIFY(!MainWindowProbe::settingsDialog(window));

        // With the frame timer running, a new delay paces it at once.
        MainWindowProbe::frameTimer(window).start(30);
        QTest::mouseClick(button, Qt::LeftButton);
        dialog = MainWindowProbe::settingsDialog(window);
        QVERIFY(dialog);
        dialog->findChild<QSpinBox *>("spinBoxDelayMs")->setValue(250);
        pressOk(dialog);
        QCOMPARE(MainWindowProbe::delayMs(window), 250);
        QVERIFY(MainWindowProbe::frameTimer(window).isActive());
        QCOMPARE(MainWindowProbe::frameTimer(window).interval(), 250);
        // Stopped so that no frame ticks arrive during the Cancel part.
        MainWindowProbe::frameTimer(window).stop();

        // Cancel leaves the window as it was.
        QTest::mouseClick(button, Qt::LeftButton);
        dialog = MainWindowProbe::settingsDialog(window);
        // Differs from the 250 in force, so a Cancel that saved anyway would be noticed.
        dialog->findChild<QSpinBox *>("spinBoxDelayMs")->setValue(900);
        QTest::mouseClick(dialog->findChild<QDialogButtonBox *>("buttonBox")->button(QDialogButtonBox::Cancel),
                          Qt::LeftButton);
        QTRY_VERIFY(dialog.isNull());
        QCOMPARE(MainWindowProbe::delayMs(window), 250);
    }

    // The dialog shows as current the URL the window opens, and an untouched OK keeps it.
    void dialogShowsTheUrlTheWindowUses_data()
    {
        QTest::addColumn<QVariant>("storedCurrent"); // invalid: no such key
        QTest::addColumn<QString>("used");
        QTest::newRow("a list but no current url") << QVariant() << "";
        QTest::newRow("an empty current url") << QVariant("") << "";
        QTest::newRow("a current url from the list") << QVariant("rtsp://127.0.0.1/b") << "rtsp://127.0.0.1/b";
        // This URL is not in the stored list and has blanks around it. The window has to trim it,
        // and the dialog has to show it although the list lacks it.
        QTest::newRow("a current url with blanks around it")
            << QVariant("  rtsp://127.0.0.1/c ") << "rtsp://127.0.0.1/c";
    }

    void dialogShowsTheUrlTheWindowUses()
    {
        QFETCH(QVariant, storedCurrent);
        QFETCH(QString, used);
        QFile::remove(velmora::settingsFilePath());
        {
            // The block lets go of the settings before the window reads the file.
            auto settings = velmora::openSettings();
            settings->setValue("Input/IPCameraUrls", QStringList{"rtsp://127.0.0.1/a", "rtsp://127.0.0.1/b"});
            // Leaves the key out altogether in the first row, which is a different case from a key
            // stored with an empty text.
            if (storedCurrent.isValid())
                settings->setValue("Input/CurrentIPCameraUrl", storedCurrent);
        }
        MainWindow window;
        QCOMPARE(MainWindowProbe::currentIPCameraUrl(window), used);
        QTest::mouseClick(window.findChild<QPushButton *>("settingsButton"), Qt::LeftButton);
        QPointer<SettingsDialog> dialog = MainWindowProbe::settingsDialog(window);
        QVERIFY(dialog);
        QCOMPARE(dialog->findChild<QComboBox *>("comboBoxIPCameraUrls")->currentText(), used);
        pressOk(dialog);
        QCOMPARE(MainWindowProbe::currentIPCameraUrl(window), used);
    }
};

// Written out by hand so that the application name is set before the test object exists. qExec
// returns the number of failed tests, so any failure gives a nonzero exit code.
int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName("Velmora Video Analyzer");
    TestSettingsWindow test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_settingswindow.moc"
