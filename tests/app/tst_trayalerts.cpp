/*
 * Runs a real main window against a real system tray, provided by a trayer process that is started
 * once for the whole class. Tracks are planted through the probe, their ids are passed to
 * reactToTriggers(), and the resulting balloon is found among this process's own top-level widgets
 * and read through its labels. A test builds its own window, but balloons outlive single steps, so
 * they are closed between steps and after tests; a leftover one would satisfy the next wait.
 */
#include <QtTest>

#include <QAction>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QSystemTrayIcon>

#include <memory>

#include "app/mainwindow.h"
#include "mainwindowprobe.h"
#include "detection/yolodetector.h"
#include "settings/configstore.h"
#include "settings/settingsdialog.h"
#include "testenv.h"
#include "tests/detection/tinydarknet.h"
#include "traytest.h"

namespace {
// Goes by class name because QBalloonTip is private to Qt and has no public header to cast with.
// Null when no balloon is visible.
QWidget *visibleBalloon()
{
    for (QWidget *w : QApplication::topLevelWidgets())
        if (w->isVisible() && QLatin1String(w->metaObject()->className()) == QLatin1String("QBalloonTip"))
            return w;
    return nullptr;
}

// Labels without text, such as one that only holds an icon, are left out.
QStringList balloonTexts(QWidget *balloon)
{
    QStringList texts;
    for (QLabel *label : balloon->findChildren<QLabel *>())
        if (!label->text().isEmpty())
            texts << label->text();
    return texts;
}

// close() hides a balloon, so the search finds the next one or ends the loop.
void closeBalloons()
{
    while (QWidget *balloon = visibleBalloon())
        balloon->close();
}
} // namespace

// What the tray does for a window hidden in it: detections are announced there, and
// settings saved from its menu leave the window hidden.
class TestTrayAlerts : public QObject
{
    Q_OBJECT

    QProcess trayer;
    QString modelDir;

private slots:
    // A skip here skips the whole class, so no test runs without a tray.
    void initTestCase()
    {
        velmora::test::resetTestHome();
        QApplication::setApplicationName("Velmora Video Analyzer");
        if (QString(VELMORA_TRAYER).isEmpty())
            QSKIP("trayer is not installed");
        trayer.start(VELMORA_TRAYER, {"--edge", "top", "--align", "right", "--widthtype", "request", "--height", "32",
                                      "--SetDockType", "true"});
        QVERIFY(trayer.waitForStarted());
        // A started process does not yet mean a tray: the program still has to claim its role on
        // the display, so Qt is polled for up to 10 s.
        QTRY_VERIFY_WITH_TIMEOUT(QSystemTrayIcon::isSystemTrayAvailable(), 10000);
        modelDir = velmora::test::makeScratchDir("tinymodel");
        tinydarknet::writeModel(modelDir, 3);
        // The line order gives the class index: 0 is person, 1 car, 2 dog. The tests pass these
        // indexes to track().
        tinydarknet::writeText(QDir(modelDir).filePath("coco.names"), "person\ncar\ndog\n");
    }

    void cleanupTestCase()
    {
        // After a skip the process was never started, so there is nothing to kill.
        if (trayer.state() != QProcess::NotRunning) {
            trayer.kill();
            trayer.waitForFinished();
        }
    }

    void cleanup() { closeBalloons(); }

    void triggerWhileHiddenShowsOneMessageEveryTenSeconds()
    {
        MainWindow w;
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        qint64 now = 50000;
        // Puts the window's limiter on a clock the test moves, so the interval passes by adding to
        // `now`.
        MainWindowProbe::trayAlerts(w) = TrayAlertLimiter(TrayAlertLimiter::kIntervalMs, [&now] { return now; });
        MainWindowProbe::track(w, modelDir, 7, 0);
        MainWindowProbe::track(w, modelDir, 8, 2);
        // close() returns false when the window refuses the close event; here it hides instead.
        QVERIFY(!w.close()); // to the tray
        QVERIFY(!w.isVisible());
        // Lets any balloon raised by the hiding itself appear and be closed, so that the one found
        // below belongs to the trigger.
        QTest::qWait(200);
        closeBalloons();

        const QString time = QDateTime::currentDateTime().toString("HH:mm:ss");
        w.reactToTriggers({7, 8});
        QWidget *balloon = nullptr;
        QTRY_VERIFY((balloon = visibleBalloon()));
        const QStringList texts = balloonTexts(balloon);
        QVERIFY2(texts.contains("Object detected"), qPrintable(texts.join(" | ")));
        // The second may differ when the clock turned over between the two reads.
        const QString said = texts.filter(" at ").value(0);
        QVERIFY2(said.startsWith("person, dog at "), qPrintable(said));
        QVERIFY2(
            qAbs(QTime::fromString(said.section(" at ", 1), "HH:mm:ss").secsTo(QTime::fromString(time, "HH:mm:ss")))
                <= 1,
            qPrintable(said));
        // save() creates no folders, so this one must exist already or the check fails.
        QVERIFY(balloon->grab().save("/tmp/controls-shots/tray-alert.png"));
        closeBalloons();

        // 9.9 s later: nothing new; 10 s after the message: the next.
        now += 9900;
        w.reactToTriggers({7});
        // An absence cannot be waited for, so a wrong balloon gets 300 ms to turn up.
        QTest::qWait(300);
        QVERIFY(!visibleBalloon());
        // The clock now reads 60000, exactly 10000 after the message at 50000. The refusal at
        // 59900 has not restarted the interval.
        now += 100;
        w.reactToTriggers({7});
        QTRY_VERIFY(visibleBalloon());
        // Only track 7 triggered this time, so the dog of the first message must not be named
        // again.
        QVERIFY(balloonTexts(visibleBalloon()).filter(" at ").value(0).startsWith("person at "));
    }

    void triggerWhileShownShowsNoMessage()
    {
        MainWindow w;
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        MainWindowProbe::track(w, modelDir, 3, 1);
        w.reactToTriggers({3});
        QTest::qWait(300);
        QVERIFY(!visibleBalloon());
        // A shown window's triggers do not use up the hidden window's next message.
        QVERIFY(!w.close());
        QTest::qWait(200);
        closeBalloons();
        // Comes about half a second after the first trigger, so a limiter already used up by that
        // one would refuse it.
        w.reactToTriggers({3});
        QTRY_VERIFY(visibleBalloon());
    }

    void savingSettingsFromTheTrayKeepsTheWindowHidden_data()
    {
        QTest::addColumn<bool>("alwaysOnTop");
        QTest::newRow("always on top switched on") << true;
        QTest::newRow("nothing changed") << false;
    }

    void savingSettingsFromTheTrayKeepsTheWindowHidden()
    {
        QFETCH(bool, alwaysOnTop);
        {
            // Starting from false makes the first row a real change of the window's flags. The
            // block ends before the window is built, so the value is stored by then.
            auto settings = velmora::openSettings();
            settings->setValue("MainWindow/isAlwaysOnTop", false);
            settings->sync();
        }
        MainWindow w;
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QVERIFY(!w.close());
        QVERIFY(!w.isVisible());

        MainWindowProbe::settingsAction(w)->trigger();
        QPointer<SettingsDialog> dialog = MainWindowProbe::settingsDialog(w);
        QVERIFY(dialog);
        QVERIFY(QTest::qWaitForWindowExposed(dialog.data()));
        // The other row saves without touching anything, which must not show the window either.
        if (alwaysOnTop)
            dialog->findChild<QCheckBox *>("checkBoxAlwaysOnTop")->setChecked(true);
        QTest::mouseClick(dialog->findChild<QDialogButtonBox *>("buttonBox")->button(QDialogButtonBox::Ok),
                          Qt::LeftButton);
        QTest::qWait(300);
        QVERIFY2(!w.isVisible(), "the saved settings brought the hidden window back");
        // The widget's flags must already have changed while it is hidden; the native window is
        // compared after it is shown.
        QCOMPARE(bool(w.windowFlags() & Qt::WindowStaysOnTopHint), alwaysOnTop);

        // Brought back from the tray, it is as the settings say.
        MainWindowProbe::showMainAction(w)->trigger();
        QTRY_VERIFY(w.isVisible());
        QCOMPARE(bool(w.windowFlags() & Qt::WindowStaysOnTopHint), alwaysOnTop);
        QCOMPARE(bool(w.windowHandle()->flags() & Qt::WindowStaysOnTopHint), alwaysOnTop);
    }

    // A shown window keeps being shown through a save that changes its flags.
    void savingSettingsKeepsAShownWindowShown()
    {
        MainWindow w;
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        MainWindowProbe::settingsAction(w)->trigger();
        QPointer<SettingsDialog> dialog = MainWindowProbe::settingsDialog(w);
        QVERIFY(dialog);
        // Flips whatever is stored, so the flags change for certain, whatever value earlier tests
        // left. Changing the flags of a visible widget makes Qt hide it, so it has to be shown
        // again to pass.
        auto *onTop = dialog->findChild<QCheckBox *>("checkBoxAlwaysOnTop");
        onTop->setChecked(!onTop->isChecked());
        QTest::mouseClick(dialog->findChild<QDialogButtonBox *>("buttonBox")->button(QDialogButtonBox::Ok),
                          Qt::LeftButton);
        QTest::qWait(300);
        QVERIFY(w.isVisible());
    }
};

QTEST_MAIN(TestTrayAlerts)
#include "tst_trayalerts.moc"
