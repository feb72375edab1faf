/*
 * Opens the viewer through the main window on a small display and checks that the window fits,
 * keeps its shape and shows a complete usage hint. The steps build on each other: the window must
 * be exposed before its frame is measured, and the hint's place is then used to look at the
 * picture beneath it. The picture part runs for one of the two rows, the one with the main window
 * shown.
 */
#include <QtTest>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>

#include <opencv2/core.hpp>

#include "app/mainwindow.h"
#include "mainwindowprobe.h"
#include "testenv.h"
#include "viewer360/equirect360viewer.h"

// The viewer on a screen smaller than the size it would like (the test's display is
// 640 x 480): it opens whole, with the line that says how to use it.
class TestViewer360Fit : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        velmora::test::resetTestHome();
        QApplication::setApplicationName("Velmora Video Analyzer");
    }

    void opensInsideTheScreenWithItsHint_data()
    {
        QTest::addColumn<bool>("windowShown");
        QTest::newRow("from the shown window") << true;
        QTest::newRow("while the window is hidden") << false;
    }

    void opensInsideTheScreenWithItsHint()
    {
        QFETCH(bool, windowShown);
        const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
        // Fails on a larger display instead of passing without having tested any shrinking.
        QVERIFY2(available.width() < 800 || available.height() < 600, "the display is meant to be small");

        MainWindow w;
        if (!windowShown)
            w.hide();
        w.toggle360Viewer();
        // A QPointer turns null when the viewer is deleted, so it does not dangle after the close.
        QPointer<Equirect360Viewer> viewer = MainWindowProbe::viewer(w);
        QVERIFY(viewer);
        QVERIFY(QTest::qWaitForWindowExposed(viewer.data()));
        // frameGeometry includes the title bar and borders, which are dependable once the window
        // is exposed; the client area alone could fit while the frame sticks out.
        QVERIFY2(available.contains(viewer->frameGeometry()), qPrintable(QStringLiteral("%1,%2 %3x%4")
                                                                             .arg(viewer->frameGeometry().x())
                                                                             .arg(viewer->frameGeometry().y())
                                                                             .arg(viewer->frameGeometry().width())
                                                                             .arg(viewer->frameGeometry().height())));
        // Shrunk as a whole: the panorama keeps its 4:3 window.
        QVERIFY(qAbs(viewer->width() * 3 - viewer->height() * 4) <= 4);

        auto *hint = viewer->findChild<QLabel *>(QStringLiteral("hintLabel"));
        QVERIFY(hint);
        QVERIFY(hint->isVisible());
        for (const char *word : {"Drag", "W A S D", "Wheel", "Esc"})
            QVERIFY2(hint->text().contains(QLatin1String(word)), word);
        // The label's geometry is relative to its parent, so this comparison relies on the label
        // sitting directly in the viewer.
        QVERIFY(viewer->rect().contains(hint->geometry()));
        // Its text is whole: as high as the lines it needs.
        QVERIFY(hint->height() >= hint->heightForWidth(hint->width()));
        // Lets a drag or wheel turn that starts over the hint reach the viewer beneath.
        QVERIFY(hint->testAttribute(Qt::WA_TransparentForMouseEvents));

        if (windowShown) {
            cv::Mat panorama(240, 480, CV_8UC3, cv::Scalar(160, 110, 40));
            panorama(cv::Rect(0, 0, 480, 120)).setTo(cv::Scalar(230, 200, 150));
            viewer->setFrame(panorama);
            // Runs the event loop for a moment so that the new frame is painted.
            QTest::qWait(200);
            // grab() draws the widget with its children, so the hint is in this picture. Saving
            // creates no folder; the target directory has to exist.
            QVERIFY(viewer->grab().save(QStringLiteral("/tmp/controls-shots/viewer360-hint.png")));
            // The snapshot is the view only, without the hint.
            const QImage view = viewer->grabFramebuffer();
            // Widget coordinates are used as pixel coordinates, which is exact at a device pixel
            // ratio of 1.
            const QPoint inHint = hint->geometry().center();
            const QRgb under = view.pixel(inHint);
            // Both halves of the panorama pass, the darker one with blue 160 and green 110, so it
            // does not matter which of them lies under the hint.
            QVERIFY2(qBlue(under) > 130 && qGreen(under) > 80,
                     "the view under the hint is the panorama, not the dark band");
        }
        viewer->close();
    }
};

QTEST_MAIN(TestViewer360Fit)
#include "tst_viewer360fit.moc"
