#include <QtTest>

#include <QElapsedTimer>
#include <QThread>

#include <numeric>

#include <opencv2/videoio.hpp>

#include "framesupport.h"
#include "mainwindowprobe.h"
#include "settings/configstore.h"
#include "testenv.h"

using P = MainWindowProbe;
using namespace framesupport;

namespace {

// What the running timer showed: the index painted on each new frame and when.
struct Shown
{
    QVector<int> indices;
    QVector<qint64> atMs;
    long long seen = -1; // framesAcquired at the last frame recorded
};

// Starts `path` like the start button, with the real timer at `delayMs`, and records
// every new frame a tick takes. `tickCostMs` makes each tick that long, as a slow
// analysis would.
void playFile(MainWindow &w, const QString &path, int delayMs, int tickCostMs, Shown &shown, QElapsedTimer &clock)
{
    P::delayMs(w) = delayMs;
    QVERIFY(P::capture(w).open(path.toStdString(), cv::CAP_FFMPEG));
    P::sourceKind(w) = QStringLiteral("file");
    // Connected after the window's own slot: runs right after each tick.
    QObject::connect(&P::frameTimer(w), &QTimer::timeout, &w, [&w, &shown, &clock, tickCostMs] {
        if (P::framesAcquired(w) == shown.seen)
            return;
        shown.seen = P::framesAcquired(w);
        shown.indices << decodeIndex(P::currentFrame(w)); // black and white: RGB reads as BGR
        shown.atMs << clock.elapsed();
        if (tickCostMs > 0)
            QThread::msleep(tickCostMs);
    });
    clock.start();
    w.onStartPauseClicked();
    QVERIFY(P::isRunning(w));
}

QVector<int> upTo(int count)
{
    QVector<int> all(count);
    std::iota(all.begin(), all.end(), 0);
    return all;
}

} // namespace

class TestFilePlayback : public QObject
{
    Q_OBJECT

private:
    QString clips;

private slots:
    void initTestCase()
    {
        velmora::test::resetTestHome();
        clips = velmora::test::makeScratchDir(QStringLiteral("playback"));
        QVERIFY(writeIndexedClip(clips + "/ten_fps.avi", 20, cv::Size(320, 240), 10.0));
        QVERIFY(writeIndexedClip(clips + "/twentyfive_fps.avi", 12, cv::Size(320, 240), 25.0));
    }

    // Each row: every frame appears once, in order, and the file takes at least its own
    // length (a 10 fps file of 20 frames: 1.9 s from the first frame to the last), unless
    // it is analysed as fast as possible.
    void fileRate_data()
    {
        QTest::addColumn<QString>("clip");
        QTest::addColumn<int>("frames");
        QTest::addColumn<bool>("fast");
        QTest::addColumn<int>("tickCostMs");
        QTest::addColumn<int>("minMs");
        QTest::addColumn<int>("maxMs");

        QTest::newRow("10 fps file at its own rate") << "ten_fps.avi" << 20 << false << 0 << 1800 << 6000;
        QTest::newRow("25 fps file at its own rate") << "twentyfive_fps.avi" << 12 << false << 0 << 400 << 4000;
        QTest::newRow("as fast as possible") << "ten_fps.avi" << 20 << true << 0 << 0 << 1200;
        // Analysis slower than the frame interval: the file falls behind, skips nothing.
        QTest::newRow("slow tick shows every frame") << "twentyfive_fps.avi" << 12 << false << 90 << 11 * 90 << 10000;
    }

    void fileRate()
    {
        QFETCH(QString, clip);
        QFETCH(int, frames);
        QFETCH(bool, fast);
        QFETCH(int, tickCostMs);
        QFETCH(int, minMs);
        QFETCH(int, maxMs);

        MainWindow w;
        P::fastFilePlayback(w) = fast;
        Shown shown;
        QElapsedTimer clock;
        playFile(w, clips + "/" + clip, 5, tickCostMs, shown, clock);
        QTRY_VERIFY_WITH_TIMEOUT(shown.indices.size() >= frames, 20000);
        QTest::qWait(150); // ticks past the end take nothing
        w.stopCapture();

        QCOMPARE(shown.indices, upTo(frames));
        const qint64 span = shown.atMs.last() - shown.atMs.first();
        QVERIFY2(span >= minMs && span <= maxMs,
                 qPrintable(QStringLiteral("first to last frame took %1 ms").arg(span)));
    }

    // The clock stops with Pause: after resuming, the file goes on at its rate from the
    // paused frame, without catching up on the time it was paused.
    void pauseHoldsTheClock()
    {
        MainWindow w;
        Shown shown;
        QElapsedTimer clock;
        playFile(w, clips + "/ten_fps.avi", 5, 0, shown, clock);
        QTRY_VERIFY_WITH_TIMEOUT(shown.indices.size() >= 5, 10000);
        w.onStartPauseClicked();
        QVERIFY(!P::isRunning(w));
        const int beforePause = int(shown.indices.size());
        QTest::qWait(350);
        QCOMPARE(int(shown.indices.size()), beforePause);
        w.onStartPauseClicked();
        QTRY_VERIFY_WITH_TIMEOUT(shown.indices.size() >= beforePause + 4, 10000);
        w.stopCapture();
        // Four frames after resuming span three periods, not one burst.
        const qint64 span = shown.atMs.at(beforePause + 3) - shown.atMs.at(beforePause);
        QVERIFY2(span >= 250, qPrintable(QStringLiteral("%1 ms for three frames after resuming").arg(span)));
        QCOMPARE(shown.indices.mid(0, beforePause + 4), upTo(beforePause + 4));
    }

    // The setting is read with the others; it is off unless asked for.
    void settingIsRead()
    {
        {
            MainWindow w;
            QVERIFY(!P::fastFilePlayback(w));
        }
        velmora::openSettings()->setValue(QStringLiteral("Process/fastFilePlayback"), true);
        {
            MainWindow w;
            QVERIFY(P::fastFilePlayback(w));
        }
        velmora::openSettings()->remove(QStringLiteral("Process/fastFilePlayback"));
    }
};

QTEST_MAIN(TestFilePlayback)
#include "tst_fileplayback.moc"
