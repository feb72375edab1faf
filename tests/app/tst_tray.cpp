/*
 * Drives a real MainWindow through closing, hiding, restoring and quitting, and checks what
 * remains on screen, on disk and in the database. VELMORA_WITH_TRAY_HOST picks the setting:
 * initTestCase either starts a tray or insists that none exists, and tests meant for the other
 * setting skip themselves. MainWindowProbe reaches the window's inner state, so tests set up a
 * source or a present face directly. The test home is reset once, before the first window, so
 * files and rows left by one test are there for the next and the order of the tests matters.
 */
#include <QtTest>

#include <QMenu>
#include <QProcess>
#include <QSqlQuery>
#include <QSystemTrayIcon>

#include <opencv2/videoio.hpp>

#include "app/mainwindow.h"
#include "sourcekindtext.h"
#include "settings/configstore.h"
#include "testenv.h"
#include "traytest.h"
#include "mainwindowprobe.h"
#include "testvideo.h"

namespace {
QString makeClip(int frames)
{
    // The first colour channel follows the frame number, so neighbouring frames differ.
    const QString path = velmora::test::makeScratchDir("clip") + "/clip.avi";
    velmora::test::writeTestVideo(path, frames, 25, cv::Size(160, 120),
                                  [](int i) { return cv::Mat(120, 160, CV_8UC3, cv::Scalar(i % 255, 80, 160)); });
    return path;
}
} // namespace

class TestTray : public QObject
{
    Q_OBJECT

    QProcess trayer;
    QString outDir;

private slots:
    void initTestCase()
    {
        velmora::test::resetTestHome();
        QApplication::setApplicationVersion("1.0.0");
        QApplication::setApplicationName("Velmora Video Analyzer");
        QApplication::setQuitOnLastWindowClosed(true);
        if (VELMORA_WITH_TRAY_HOST) {
            if (QString(VELMORA_TRAYER).isEmpty())
                QSKIP("trayer is not installed");
            trayer.start(VELMORA_TRAYER, {"--edge", "top", "--align", "right", "--widthtype", "request", "--height",
                                          "32", "--SetDockType", "true"});
            QVERIFY(trayer.waitForStarted());
            // A started process is not yet a tray: the icon area exists only once the tray has
            // registered with the display, so this polls for it.
            QTRY_VERIFY_WITH_TIMEOUT(QSystemTrayIcon::isSystemTrayAvailable(), 10000);
        } else {
            // Without a host the close tests expect a real close, so a desktop with its own tray
            // must fail here.
            QVERIFY(!QSystemTrayIcon::isSystemTrayAvailable());
        }
        auto settings = velmora::openSettings();
        outDir = velmora::test::makeScratchDir("out");
        // quitWhileRecordingLeavesCompleteFile looks in this folder for files of this format.
        settings->setValue("Save/OutputFolder", outDir);
        settings->setValue("Save/VideoFormat", ".avi");
        settings->sync();
    }

    void cleanupTestCase()
    {
        if (trayer.state() != QProcess::NotRunning) {
            trayer.kill();
            trayer.waitForFinished();
        }
    }

    void closeWithoutSourceHidesWithoutBalloon()
    {
        if (!VELMORA_WITH_TRAY_HOST)
            QSKIP("needs a tray host");
        MainWindow w;
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QVERIFY(MainWindowProbe::trayIcon(w)->isVisible());
        // close() returns false when the window refuses the close event; here it hides instead.
        QVERIFY(!w.close());
        QVERIFY(!w.isVisible());
        // A balloon may come late, so a count of 0 means something only after a pause.
        QTest::qWait(300);
        QCOMPARE(visibleBalloons(), 0);
    }

    void closeWithSourceShowsBalloonOncePerClose()
    {
        if (!VELMORA_WITH_TRAY_HOST)
            QSKIP("needs a tray host");
        MainWindow w;
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        // An open capture and a source kind are enough for the message; playback is never started.
        QVERIFY(MainWindowProbe::capture(w).open(makeClip(10).toStdString(), cv::CAP_FFMPEG));
        MainWindowProbe::sourceKind(w) = "file";
        MainWindowProbe::fastFilePlayback(w) = true;
        QVERIFY(!w.close());
        QTRY_COMPARE(visibleBalloons(), 1);
        const QString dir = QDir::tempPath() + "/velmora-shots";
        QDir().mkpath(dir);
        // QBalloonTip is private to Qt, so it can be recognised only by its class name.
        for (QWidget *tip : QApplication::topLevelWidgets())
            if (tip->isVisible() && QLatin1String(tip->metaObject()->className()) == QLatin1String("QBalloonTip"))
                tip->grab().save(dir + "/tray-balloon.png");
        // Each further close shows one more message, not a pile.
        w.show();
        QVERIFY(!w.close());
        // A fixed wait, because a retrying compare would pass on the first balloon before a second
        // could appear.
        QTest::qWait(200);
        QCOMPARE(visibleBalloons(), 1);
    }

    void trayMenuScreenshot()
    {
        if (!VELMORA_WITH_TRAY_HOST)
            QSKIP("needs a tray host");
        MainWindow w;
        QMenu *menu = MainWindowProbe::trayIcon(w)->contextMenu();
        QVERIFY(menu);
        // popup() returns at once, where exec() would block the test until the menu closed.
        menu->popup(QPoint(200, 200));
        QTRY_VERIFY(menu->isVisible());
        const QString dir = QDir::tempPath() + "/velmora-shots";
        QDir().mkpath(dir);
        QVERIFY(menu->grab().save(dir + "/tray-menu.png"));
        menu->hide();
    }

    void doubleClickRestoresSingleClickDoesNot()
    {
        if (!VELMORA_WITH_TRAY_HOST)
            QSKIP("needs a tray host");
        MainWindow w;
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        // Minimised and then hidden, so the double click has two states to undo.
        w.showMinimized();
        w.close();
        QVERIFY(!w.isVisible());
        emit MainWindowProbe::trayIcon(w)->activated(QSystemTrayIcon::Trigger);
        QTest::qWait(100);
        QVERIFY(!w.isVisible());
        emit MainWindowProbe::trayIcon(w)->activated(QSystemTrayIcon::DoubleClick);
        QTRY_VERIFY(w.isVisible());
        QVERIFY(!(w.windowState() & Qt::WindowMinimized));
        QTRY_VERIFY(w.isActiveWindow());
    }

    // What a second start of the program asks for: a minimised window comes back too.
    void bringToFrontUnminimises()
    {
        MainWindow w;
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        w.showMinimized();
        // Without this check the test would also pass if the window had never been minimised.
        QVERIFY(w.windowState() & Qt::WindowMinimized);
        w.bringToFront();
        QTRY_VERIFY(w.isVisible());
        QVERIFY(!(w.windowState() & Qt::WindowMinimized));
        QTRY_VERIFY(w.isActiveWindow());
    }

    void quitWhileRecordingLeavesCompleteFile()
    {
        MainWindow w;
        QVERIFY(MainWindowProbe::capture(w).open(makeClip(40).toStdString(), cv::CAP_FFMPEG));
        MainWindowProbe::sourceKind(w) = "file";
        MainWindowProbe::fastFilePlayback(w) = true;
        w.onStartPauseClicked();
        w.toggleRecording();
        QVERIFY(MainWindowProbe::isRecording(w));
        // 25 of the clip's 40 frames, so the source does not run out. The calls are direct and no
        // event loop runs between them, which keeps the count exact.
        for (int i = 0; i < 25; ++i)
            w.processFrame();
        w.handleExit();
        QVERIFY(!MainWindowProbe::isRecording(w));
        QVERIFY(!MainWindowProbe::trayIcon(w)->isVisible());

        const QStringList files = QDir(outDir).entryList({"*.avi"}, QDir::Files);
        QCOMPARE(files.size(), 1);
        // Reading the file back to the end shows that quitting finished it: all 25 frames must
        // decode.
        cv::VideoCapture back((outDir + "/" + files.first()).toStdString(), cv::CAP_FFMPEG);
        QVERIFY(back.isOpened());
        int frames = 0;
        cv::Mat f;
        while (back.read(f))
            ++frames;
        QCOMPARE(frames, 25);
    }

    void quitClosesOneVisitPerPresentFace()
    {
        MainWindow w;
        // The query uses the default connection, which this test does not open itself, so the
        // window is built first.
        QSqlQuery q;
        for (const char *name : {"Ann", "Bob"})
            QVERIFY(q.exec(QStringLiteral("INSERT INTO faces (name) VALUES ('%1')").arg(name)));
        // Ids 1 and 2 are Ann and Bob only while no earlier test has added a face.
        w.logEntrance(1);
        w.logEntrance(2);
        MainWindowProbe::lastSeen(w) = {{1, 100}, {2, 100}};
        QCOMPARE(MainWindowProbe::openVisits(w).size(), 2);
        w.handleExit();
        QVERIFY(MainWindowProbe::lastSeen(w).isEmpty());
        QVERIFY(q.exec("SELECT COUNT(*) FROM logs WHERE exit_time IS NOT NULL"));
        QVERIFY(q.next());
        QCOMPARE(q.value(0).toInt(), 2);
        // Two closed and two in total: no visit is left open and none is written twice.
        QVERIFY(q.exec("SELECT COUNT(*) FROM logs"));
        QVERIFY(q.next());
        QCOMPARE(q.value(0).toInt(), 2);
    }

    void closeWithoutTrayHostClosesVisits()
    {
        if (VELMORA_WITH_TRAY_HOST)
            QSKIP("runs without a tray host");
        MainWindow w;
        QSqlQuery q;
        // Clears the visits of earlier tests, so that the total below can be 1.
        QVERIFY(q.exec("DELETE FROM logs"));
        QVERIFY(q.exec("INSERT INTO faces (name) VALUES ('Cy')"));
        const int faceId = q.lastInsertId().toInt();
        w.logEntrance(faceId);
        MainWindowProbe::lastSeen(w) = {{faceId, 100}};
        QVERIFY(w.close());
        QVERIFY(MainWindowProbe::lastSeen(w).isEmpty());
        QVERIFY(q.exec("SELECT COUNT(*) FROM logs WHERE exit_time IS NULL"));
        QVERIFY(q.next());
        QCOMPARE(q.value(0).toInt(), 0);
        // No open visits would also be true of an empty table; the total proves the visit was
        // kept.
        QVERIFY(q.exec("SELECT COUNT(*) FROM logs"));
        QVERIFY(q.next());
        QCOMPARE(q.value(0).toInt(), 1);
    }

    void closeWithoutTrayHostQuits()
    {
        if (VELMORA_WITH_TRAY_HOST)
            QSKIP("runs without a tray host");
        MainWindow w;
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QSignalSpy quitting(qApp, &QCoreApplication::aboutToQuit);
        // Runs once exec() has started, since a quit asked for before the loop runs has no effect.
        QTimer::singleShot(0, &w, [&w] { QVERIFY(w.close()); });
        // If closing does not end the loop, this ends it with status 1 and the compare fails
        // instead of hanging.
        QTimer::singleShot(5000, qApp, [] { QCoreApplication::exit(1); });
        QCOMPARE(QApplication::exec(), 0);
        QVERIFY(!w.isVisible());
    }
};

QTEST_MAIN(TestTray)
#include "tst_tray.moc"
