/*
 * Checks the function that places the viewer window by running it over a table of screens and
 * comparing each rectangle with one worked out by hand. The data method fills the rows, and Qt
 * Test then calls the test method of the same name once for each. Besides the exact match, every
 * row must keep the framed window inside the free area and no larger than asked.
 */
#include <QtTest>

#include "viewer360/viewerplacement.h"

// Where the 360 viewer opens, for screens of every size.
class TestViewerPlacement : public QObject
{
    Q_OBJECT

private slots:
    void fitsInsideTheFreeArea_data()
    {
        QTest::addColumn<QSize>("wanted");
        QTest::addColumn<QRect>("available");
        QTest::addColumn<QMargins>("frame");
        QTest::addColumn<QRect>("expected");
        const QSize wanted(800, 600);
        QTest::newRow("room to spare: as asked, centred")
            << wanted << QRect(0, 0, 1920, 1080) << QMargins() << QRect(560, 240, 800, 600);
        QTest::newRow("exactly the size of the screen")
            << wanted << QRect(0, 0, 800, 600) << QMargins() << QRect(0, 0, 800, 600);
        QTest::newRow("small screen: shrunk, shape kept")
            << wanted << QRect(0, 0, 640, 480) << QMargins() << QRect(0, 0, 640, 480);
        // A 30 pixel title bar leaves 470 of 500 in height, so the width becomes 470 * 800 / 600 =
        // 626, rounded down, and x = (1024 - 626) / 2 = 199.
        QTest::newRow("low screen with a title bar: height decides")
            << wanted << QRect(0, 0, 1024, 500) << QMargins(0, 30, 0, 0) << QRect(199, 30, 626, 470);
        QTest::newRow("narrow screen with borders: width decides")
            << wanted << QRect(0, 0, 500, 900) << QMargins(10, 30, 10, 10) << QRect(10, 280, 480, 360);
        // The screen's own offset counts: x = 1920 + 4 + (1358 - 800) / 2 = 2203.
        QTest::newRow("second screen to the right, panel on top")
            << wanted << QRect(1920, 40, 1366, 728) << QMargins(4, 28, 4, 4) << QRect(2203, 116, 800, 600);
        QTest::newRow("screen to the left of the first")
            << wanted << QRect(-1280, 0, 1280, 720) << QMargins(0, 32, 0, 0) << QRect(-1040, 76, 800, 600);
    }

    void fitsInsideTheFreeArea()
    {
        QFETCH(QSize, wanted);
        QFETCH(QRect, available);
        QFETCH(QMargins, frame);
        QFETCH(QRect, expected);
        const QRect placed = velmora::fitWindowOnScreen(wanted, available, frame);
        QCOMPARE(placed, expected);
        // With its frame, wholly inside the free area.
        QVERIFY(available.contains(placed.marginsAdded(frame)));
        // Never larger than asked for.
        QVERIFY(placed.width() <= wanted.width() && placed.height() <= wanted.height());
    }
};

QTEST_APPLESS_MAIN(TestViewerPlacement)
#include "tst_viewerplacement.moc"
