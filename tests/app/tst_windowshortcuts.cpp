/*
 * Sends key presses to a main window and checks the outcome through click spies, the probe and the
 * files written. Shortcuts need an active window, so tests first go through activate(), and those
 * that need a video open a clip generated on the spot. Where a key opens a modal dialog, the code
 * that closes it is queued on a timer beforehand, because the key press returns only after the
 * dialog has gone. Tests share one output folder, which has to be emptied after use since a later
 * test expects it empty.
 */
#include <QtTest>

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QScrollBar>
#include <QTextBrowser>
#include <QTimer>
#include <QToolTip>

#include <opencv2/videoio.hpp>

#include <functional>

#include "app/helpdialog.h"
#include "app/mainwindow.h"
#include "mainwindowprobe.h"
#include "detection/yologdialog.h"
#include "faces/dialog/databasemanagerdialog.h"
#include "settings/configstore.h"
#include "settings/settingsdialog.h"
#include "testenv.h"
#include "viewer360/equirect360viewer.h"

namespace {
// Ends the program on an unknown name instead of returning null, so callers use the result
// unchecked.
QPushButton *button(MainWindow &w, const char *name)
{
    auto *b = w.findChild<QPushButton *>(QLatin1String(name));
    if (!b)
        qFatal("no button %s", name);
    return b;
}

// Writes a Motion JPEG clip of 160x120 at 25 frames per second, so 50 frames last 2 s. The first
// colour channel follows the frame number, which makes neighbouring frames differ. The writer is
// destroyed on return, and that completes the file before the caller opens it.
QString makeClip(int frames)
{
    const QString path = velmora::test::makeScratchDir("clip") + "/clip.avi";
    // Size takes width then height, while the Mat below takes rows then columns; both must
    // describe the same picture for the writer to accept the frames.
    cv::VideoWriter writer(path.toStdString(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 25, cv::Size(160, 120));
    for (int i = 0; i < frames; ++i)
        writer.write(cv::Mat(120, 160, CV_8UC3, cv::Scalar(i % 255, 80, 160)));
    return path;
}

// The window shown, active and with the focus on `focus` (the window itself if none).
bool activate(QWidget *window, QWidget *focus = nullptr)
{
    window->show();
    window->raise();
    window->activateWindow();
    // False when the window does not become active in time, or below when the focus does not
    // arrive within 2 s.
    if (!QTest::qWaitForWindowActive(window))
        return false;
    if (focus) {
        focus->setFocus(Qt::OtherFocusReason);
        return QTest::qWaitFor([focus] { return focus->hasFocus(); }, 2000);
    }
    return true;
}

// Sends the tooltip event straight to the button, so neither the mouse nor the hover delay plays a
// part. Empty when no tooltip came up.
QString tooltipShown(QPushButton *b)
{
    QHelpEvent help(QEvent::ToolTip, QPoint(4, 4), b->mapToGlobal(QPoint(4, 4)));
    QApplication::sendEvent(b, &help);
    return QToolTip::isVisible() ? QToolTip::text() : QString();
}
} // namespace

class TestWindowShortcuts : public QObject
{
    Q_OBJECT

    QString outDir;

private slots:
    void initTestCase()
    {
        velmora::test::resetTestHome();
        QApplication::setApplicationVersion("1.0.0");
        QApplication::setApplicationName("Velmora Video Analyzer");
        outDir = velmora::test::makeScratchDir("out");
        // Stored before any window exists, so that snapshots and recordings land in the folder the
        // tests list.
        auto settings = velmora::openSettings();
        settings->setValue("Save/OutputFolder", outDir);
        settings->setValue("Save/VideoFormat", ".avi");
        settings->sync();
    }

    void spaceStartsAndPauses()
    {
        MainWindow w;
        QVERIFY(MainWindowProbe::openFile(w, makeClip(50)));
        QVERIFY(activate(&w));
        QTest::keyClick(&w, Qt::Key_Space);
        QVERIFY(MainWindowProbe::isRunning(w));
        // With the focus on another button, Space still plays and pauses, not that button.
        QVERIFY(activate(&w, button(w, "stopButton")));
        // A focused button normally takes Space as its own click, which here would stop the video.
        // The state goes from running to paused and, with the next press, back to running.
        QTest::keyClick(button(w, "stopButton"), Qt::Key_Space);
        QVERIFY(!MainWindowProbe::isRunning(w));
        QTest::keyClick(button(w, "stopButton"), Qt::Key_Space);
        QVERIFY(MainWindowProbe::isRunning(w));
        // No further frames are processed while the window is being taken down.
        MainWindowProbe::frameTimer(w).stop();
    }

    void spaceStaysWithTheSourceBox()
    {
        MainWindow w;
        QVERIFY(MainWindowProbe::openFile(w, makeClip(20)));
        auto *box = w.findChild<QComboBox *>(QStringLiteral("sourceComboBox"));
        QVERIFY(box);
        QVERIFY(activate(&w, box));
        // A combo box opens its list on Space, so this key has to reach the box and leave the play
        // button unclicked.
        QSignalSpy clicked(button(w, "startPauseButton"), &QPushButton::clicked);
        QTest::keyClick(box, Qt::Key_Space);
        QCOMPARE(clicked.count(), 0);
        QVERIFY(!MainWindowProbe::isRunning(w));
        // Closes the list that Space may have opened before the window goes.
        box->hidePopup();
    }

    // Keys and modifiers travel as plain ints and are cast back to their Qt types where the key is
    // sent.
    void keysClickTheirButtons_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<QString>("buttonName");
        QTest::newRow("Space plays") << int(Qt::Key_Space) << int(Qt::NoModifier) << "startPauseButton";
        QTest::newRow("Ctrl+S takes a snapshot") << int(Qt::Key_S) << int(Qt::ControlModifier) << "captureButton";
        QTest::newRow("Ctrl+R records") << int(Qt::Key_R) << int(Qt::ControlModifier) << "recordButton";
        QTest::newRow("F1 opens the help") << int(Qt::Key_F1) << int(Qt::NoModifier) << "helpButton";
    }

    void keysClickTheirButtons()
    {
        QFETCH(int, key);
        QFETCH(int, modifiers);
        QFETCH(QString, buttonName);
        MainWindow w;
        QVERIFY(MainWindowProbe::openFile(w, makeClip(50)));
        QVERIFY(activate(&w));
        // The play row must start from a stopped video, since its key is expected to start it.
        if (buttonName != QLatin1String("startPauseButton")) {
            // Snapshot and recording need a running video, as their buttons do.
            w.onStartPauseClicked();
            // With the timer stopped, one frame is processed by hand: there is a picture to save,
            // and none follows to disturb the checks.
            MainWindowProbe::frameTimer(w).stop();
            w.processFrame();
        }
        QVERIFY(button(w, qPrintable(buttonName))->isEnabled());
        QSignalSpy clicked(button(w, qPrintable(buttonName)), &QPushButton::clicked);
        QString modal;
        // keyClick() below does not return while the modal help is open, so the Escape that closes
        // it must be queued first. The timer fires inside the dialog's own event loop and notes
        // which class was open.
        if (key == Qt::Key_F1) {
            QTimer::singleShot(100, [&modal] {
                if (QWidget *dialog = QApplication::activeModalWidget()) {
                    modal = QLatin1String(dialog->metaObject()->className());
                    QTest::keyClick(dialog->focusWidget() ? dialog->focusWidget() : dialog, Qt::Key_Escape);
                }
            });
        }
        QTest::keyClick(&w, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
        // Exactly one click: a key handled both by a shortcut and by the focused widget would
        // count twice.
        QCOMPARE(clicked.count(), 1);

        const QStringList saved = QDir(outDir).entryList(QDir::Files);
        if (buttonName == QLatin1String("startPauseButton"))
            QVERIFY(MainWindowProbe::isRunning(w));
        // Polled, as the picture may reach the disk only after the click has returned.
        if (buttonName == QLatin1String("captureButton"))
            QTRY_VERIFY(!QDir(outDir).entryList({"*.jpg"}, QDir::Files).isEmpty());
        if (buttonName == QLatin1String("recordButton"))
            QVERIFY(MainWindowProbe::isRecording(w));
        if (buttonName == QLatin1String("helpButton"))
            QCOMPARE(modal, QString("HelpDialog"));
        // Ends the recording first, so its file is no longer being written when the folder is
        // emptied.
        if (MainWindowProbe::isRecording(w))
            w.toggleRecording();
        MainWindowProbe::frameTimer(w).stop();
        // A leftover picture would satisfy the snapshot row without a new one, and would fail the
        // disabled-button test, which expects an empty folder.
        for (const QString &file : QDir(outDir).entryList(QDir::Files))
            QFile::remove(QDir(outDir).filePath(file));
    }

    // No video is opened here, so recording is disabled. The keys must respect that instead of
    // calling the action behind the button.
    void keyOfADisabledButtonDoesNothing()
    {
        MainWindow w;
        QVERIFY(activate(&w));
        QVERIFY(!button(w, "recordButton")->isEnabled());
        QTest::keyClick(&w, Qt::Key_R, Qt::ControlModifier);
        QTest::keyClick(&w, Qt::Key_S, Qt::ControlModifier);
        QVERIFY(!MainWindowProbe::isRecording(w));
        QVERIFY(QDir(outDir).entryList(QDir::Files).isEmpty());
    }

    void tooltipsNameTheirKeys_data()
    {
        QTest::addColumn<QString>("buttonName");
        QTest::addColumn<QString>("shown");
        QTest::newRow("start") << "startPauseButton"
                               << "Start Video (Space)";
        QTest::newRow("snapshot") << "captureButton"
                                  << "Capture Image (Ctrl+S)";
        QTest::newRow("record") << "recordButton"
                                << "Record Video (Ctrl+R)";
        QTest::newRow("help") << "helpButton"
                              << "Help (F1)";
        QTest::newRow("quit") << "exitButton"
                              << "Quit (Ctrl+Q)";
        QTest::newRow("a button without a key") << "stopButton"
                                                << "Stop Video";
    }

    // The key is added only when the tooltip is shown; the button's own toolTip() property stays
    // without it, as the last comparison checks.
    void tooltipsNameTheirKeys()
    {
        QFETCH(QString, buttonName);
        QFETCH(QString, shown);
        MainWindow w;
        QVERIFY(activate(&w));
        QPushButton *b = button(w, qPrintable(buttonName));
        // The macro evaluates its expression again on each try, so the tooltip event is sent anew
        // until the text matches or time runs out.
        QTRY_COMPARE(tooltipShown(b), shown);
        if (QTest::currentDataTag() == QLatin1String("start")) {
            // A picture of the window with the tooltip under its button.
            QWidget *tip = nullptr;
            // The tooltip widget is private to Qt, so it is found by its class name.
            for (QWidget *top : QApplication::topLevelWidgets())
                if (top->isVisible() && QLatin1String(top->metaObject()->className()) == QLatin1String("QTipLabel"))
                    tip = top;
            QVERIFY(tip);
            // The extra height keeps the tooltip in the picture. Even under a button that touches
            // the window's lower edge it starts 8 pixels further down, which leaves 32 of the 40
            // spare.
            QImage shot(w.width(), w.height() + tip->height() + 40, QImage::Format_RGB32);
            shot.fill(Qt::white);
            QPainter painter(&shot);
            painter.drawPixmap(0, 0, w.grab());
            painter.drawPixmap(b->mapTo(&w, QPoint(0, b->height())) + QPoint(4, 8), tip->grab());
            // Painting must be finished before the image is saved.
            painter.end();
            QVERIFY(shot.save("/tmp/controls-shots/tooltip-start.png"));
        }
        QToolTip::hideText();
        // The pause look names the same key.
        if (buttonName == QLatin1String("startPauseButton")) {
            // Starting a video switches the button to its pause look.
            QVERIFY(MainWindowProbe::openFile(w, makeClip(20)));
            w.onStartPauseClicked();
            MainWindowProbe::frameTimer(w).stop();
            QTRY_COMPARE(tooltipShown(b), QString("Pause Video (Space)"));
            QToolTip::hideText();
            // What the button carries stays as it was.
            QCOMPARE(b->toolTip(), QString("Pause Video"));
        }
    }

    void escapeClosesDialogs_data()
    {
        QTest::addColumn<QString>("which");
        QTest::newRow("settings") << "settings";
        QTest::newRow("face log") << "face log";
        QTest::newRow("detection log") << "detection log";
        QTest::newRow("360 viewer") << "360 viewer";
    }

    // These four are opened by calls that return while the dialog is still up, so Escape can be
    // sent directly afterwards, without a timer.
    void escapeClosesDialogs()
    {
        QFETCH(QString, which);
        MainWindow w;
        QVERIFY(activate(&w));
        // Becomes null if closing deletes the dialog, so the wait below accepts both a deleted and
        // a hidden one.
        QPointer<QWidget> opened;
        if (which == QLatin1String("settings")) {
            MainWindowProbe::openSettings(w);
            opened = MainWindowProbe::settingsDialog(w);
        } else if (which == QLatin1String("face log")) {
            MainWindowProbe::openFaceLog(w);
            opened = MainWindowProbe::faceLogDialog(w);
        } else if (which == QLatin1String("detection log")) {
            button(w, "yoloLogButton")->click();
            opened = w.findChild<YoloLogDialog *>();
        } else {
            w.toggle360Viewer();
            opened = MainWindowProbe::viewer(w);
        }
        QVERIFY(opened);
        QVERIFY(activate(opened));
        // Sends the key where typing would go: to the focused child if there is one, otherwise to
        // the dialog.
        QWidget *target = opened->focusWidget() ? opened->focusWidget() : opened.data();
        QTest::keyClick(target, Qt::Key_Escape);
        QTRY_VERIFY(!opened || !opened->isVisible());
        // Escape must close the dialog alone and not reach the main window behind it.
        QVERIFY(w.isVisible());
    }

    void escapeClosesTheHelp()
    {
        MainWindow w;
        QVERIFY(activate(&w));
        QString modal;
        QStringList keysOnPage;
        // Queued before the click, which blocks until the help closes. The results are kept in
        // locals because the dialog can no longer be asked afterwards.
        QTimer::singleShot(100, [&modal, &keysOnPage] {
            if (QWidget *dialog = QApplication::activeModalWidget()) {
                modal = QLatin1String(dialog->metaObject()->className());
                // The page lists every key, and a picture of where it does.
                if (auto *browser = dialog->findChild<QTextBrowser *>(QStringLiteral("textBrowser"))) {
                    const QString page = browser->toPlainText();
                    // Found keys are collected in this order, so a key missing on the page shows
                    // up as a gap in the final comparison.
                    for (const char *key : {"Space", "Ctrl+S", "Ctrl+R", "F1", "Ctrl+Q", "Esc"})
                        if (page.contains(QLatin1String(key)))
                            keysOnPage << QLatin1String(key);
                    // Moves the text cursor to the heading, whose position is used for scrolling.
                    browser->find(QStringLiteral("Keyboard shortcuts."));
                    browser->ensureCursorVisible();
                    QScrollBar *bar = browser->verticalScrollBar();
                    // cursorRect() is relative to the visible part. With the bar at 300 and the
                    // heading 200 below the top, the bar goes to 490 and the heading ends 10
                    // pixels from the top.
                    bar->setValue(bar->value() + browser->cursorRect().top() - 10);
                    dialog->grab().save(QStringLiteral("/tmp/controls-shots/help-keys.png"));
                }
                QTest::keyClick(dialog->focusWidget() ? dialog->focusWidget() : dialog, Qt::Key_Escape);
            }
        });
        // Returns once the modal help has closed.
        button(w, "helpButton")->click();
        QCOMPARE(modal, QString("HelpDialog"));
        // No help dialog may stay behind as a child of the window, or they would pile up with each
        // opening.
        QVERIFY(!w.findChild<HelpDialog *>());
        QCOMPARE(keysOnPage, (QStringList{"Space", "Ctrl+S", "Ctrl+R", "F1", "Ctrl+Q", "Esc"}));
    }

    // Last: quitting ends the event loop, which the test runs for this one.
    void ctrlQQuits()
    {
        MainWindow w;
        QVERIFY(activate(&w));
        // Sent from a timer so that the event loop is already running; quitting before exec()
        // would have no effect.
        QTimer::singleShot(0, &w, [&w] { QTest::keyClick(&w, Qt::Key_Q, Qt::ControlModifier); });
        // If the key does not quit, the loop ends after 5 s with code 1 and the comparison fails
        // instead of hanging.
        QTimer::singleShot(5000, [] { QCoreApplication::exit(1); });
        QCOMPARE(QCoreApplication::exec(), 0);
    }
};

QTEST_MAIN(TestWindowShortcuts)
#include "tst_windowshortcuts.moc"
