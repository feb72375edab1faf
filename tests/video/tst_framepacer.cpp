#include <QtTest>

#include <QRandomGenerator>

#include "testenv.h"
#include "video/framepacer.h"

#include <cmath>

namespace {
// What a pacer made of a run of frames.
struct Run
{
    int written = 0;
    int dropped = 0;
    int repeats = 0;
    QList<int> repeatsPerWrite; // repeats before each written frame after the first
};

Run feed(FramePacer &pacer, const QList<qint64> &captureMs)
{
    Run run;
    for (const qint64 ms : captureMs) {
        const FramePacer::Placement placement = pacer.place(ms);
        run.repeats += placement.repeats;
        if (!placement.write) {
            run.dropped += 1;
            continue;
        }
        if (run.written > 0)
            run.repeatsPerWrite << placement.repeats;
        run.written += 1;
    }
    return run;
}

// `count` frames of a camera at `cameraFps` from `startMs`, each moved by the jitter
// pattern in turn.
QList<qint64> steady(double cameraFps, int count, qint64 startMs = 1000, const QList<int> &jitterMs = {0})
{
    QList<qint64> times;
    for (int n = 0; n < count; ++n)
        times << startMs + qint64(std::floor(n * 1000.0 / cameraFps)) + jitterMs.at(n % jitterMs.size());
    return times;
}
} // namespace

class TestFramePacer : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { velmora::test::resetTestHome(); }

    void place_data()
    {
        QTest::addColumn<double>("fileFps");
        QTest::addColumn<QList<qint64>>("captureMs");
        QTest::addColumn<int>("written");
        QTest::addColumn<int>("dropped");
        QTest::addColumn<int>("repeats");
        QTest::addColumn<int>("filled");
        QTest::newRow("15 fps camera into a 15 fps file") << 15.0 << steady(15.0, 150) << 150 << 0 << 0 << 150;
        QTest::newRow("15 fps camera with 20 ms of jitter")
            << 15.0 << steady(15.0, 150, 1000, {0, 20, -20, 7, -13, 19, -19}) << 150 << 0 << 0 << 150;
        QTest::newRow("30 fps camera into a 15 fps file, every other dropped")
            << 15.0 << steady(30.0, 300) << 150 << 150 << 0 << 150;
        QTest::newRow("capture times going backwards are dropped")
            << 15.0 << QList<qint64>{1000, 1067, 1030, 900, 1133} << 3 << 2 << 0 << 3;
        QTest::newRow("a clock near its limit") << 25.0 << steady(25.0, 50, 9'000'000'000'000LL) << 50 << 0 << 0 << 50;
    }

    void place()
    {
        QFETCH(double, fileFps);
        QFETCH(QList<qint64>, captureMs);
        QFETCH(int, written);
        QFETCH(int, dropped);
        QFETCH(int, repeats);
        QFETCH(int, filled);
        FramePacer pacer(fileFps);
        const Run run = feed(pacer, captureMs);
        QCOMPARE(run.written, written);
        QCOMPARE(run.dropped, dropped);
        QCOMPARE(run.repeats, repeats);
        QCOMPARE(pacer.slotsFilled(), (long long)(filled));
        QCOMPARE(pacer.fps(), fileFps);
    }

    // A 5 Hz tick that takes the newest frame of a 15 fps camera: each frame written
    // stands for three slots, so the file keeps the camera's time.
    void slowTickKeepsRealTime()
    {
        FramePacer pacer(15.0);
        QList<qint64> newest;
        for (int tick = 0; tick <= 100; ++tick)
            newest << 5000 + qint64(std::floor(tick * 3 * 1000.0 / 15.0));
        const Run run = feed(pacer, newest);
        QCOMPARE(run.written, 101);
        QCOMPARE(run.dropped, 0);
        for (const int before : run.repeatsPerWrite)
            QCOMPARE(before, 2);
        QVERIFY2(std::llabs(pacer.slotsFilled() - 300) <= 1, qPrintable(QString::number(pacer.slotsFilled())));
    }

    // A camera gone for 3 s with a 1 s cap: one second of still picture, then the
    // stream goes on from where it resumed.
    void gapIsCapped()
    {
        FramePacer pacer(15.0, 1);
        const Run before = feed(pacer, steady(15.0, 16, 0)); // 0 .. 1000 ms, slots 0 .. 15
        QCOMPARE(before.repeats, 0);
        QCOMPARE(pacer.slotsFilled(), 16LL);
        const FramePacer::Placement resumed = pacer.place(4000);
        QCOMPARE(resumed.repeats, 15);
        QVERIFY(resumed.write);
        QCOMPARE(pacer.slotsFilled(), 32LL);
        // Placed relative to the resumed stream: the next frames are neither dropped nor
        // preceded by a catch-up.
        const Run after = feed(pacer, steady(15.0, 30, 4067));
        QCOMPARE(after.written, 30);
        QCOMPARE(after.repeats, 0);
        QCOMPARE(pacer.slotsFilled(), 62LL);
        // A short gap within the cap is filled completely: the last frame, at 6000 ms,
        // took slot 61; one eight slots later is preceded by seven repeats.
        const FramePacer::Placement shortGap = pacer.place(6000 + 8 * 1000 / 15);
        QCOMPARE(shortGap.repeats, 7);
        QCOMPARE(pacer.slotsFilled(), 70LL);
    }

    // A camera away while the tick keeps asking: nothing is filled for the first second
    // (a late frame is no outage), then every slot up to the tick's time, and the frames
    // after it take their slots by capture time. The file holds the wall clock.
    void outageIsFilledUpToTheClock_data()
    {
        QTest::addColumn<double>("fps");
        QTest::addColumn<int>("outageMs");
        QTest::addColumn<int>("tickMs");
        QTest::newRow("3 s away, 10 ms ticks") << 15.0 << 3000 << 10;
        QTest::newRow("a minute away, 30 ms ticks") << 25.0 << 60000 << 30;
        QTest::newRow("10 s away, ticks slower than a second") << 15.0 << 10000 << 1300;
        QTest::newRow("30 fps file, 5 s away") << 30.0 << 5000 << 10;
    }

    void outageIsFilledUpToTheClock()
    {
        QFETCH(double, fps);
        QFETCH(int, outageMs);
        QFETCH(int, tickMs);
        FramePacer pacer(fps);
        const QList<qint64> before = steady(fps, int(2 * fps) + 1, 0); // 0 .. 2000 ms
        feed(pacer, before);
        const qint64 lost = before.last();
        long long filled = 0;
        qint64 firstFillMs = -1;
        for (qint64 now = lost + tickMs; now < lost + outageMs; now += tickMs) {
            const int count = pacer.fillUntil(now);
            QVERIFY(count >= 0);
            if (count > 0 && firstFillMs < 0)
                firstFillMs = now;
            filled += count;
            QCOMPARE(pacer.inOutage(), firstFillMs >= 0);
        }
        QVERIFY2(firstFillMs >= lost + FramePacer::kNoSignalAfterMs
                     && firstFillMs <= lost + FramePacer::kNoSignalAfterMs + tickMs,
                 qPrintable(QString::number(firstFillMs - lost)));
        const QList<qint64> after = steady(fps, int(2 * fps), lost + outageMs);
        const Run resumed = feed(pacer, after);
        QVERIFY(!pacer.inOutage());
        QVERIFY(resumed.written >= after.size() - 1);
        // Every slot from the first frame to the last is in the file, once.
        const double expected = double(after.last()) * fps / 1000.0 + 1.0;
        QVERIFY2(std::abs(double(pacer.slotsFilled()) - expected) <= 1.0,
                 qPrintable(
                     QStringLiteral("%1 slots for %2, %3 filled").arg(pacer.slotsFilled()).arg(expected).arg(filled)));
        // Half a second behind the clock while it lasts.
        QVERIFY(filled >= (outageMs - tickMs - FramePacer::kNoSignalAfterMs / 2) * fps / 1000.0 - 1.0);
    }

    // Up to a second without frames is a hiccup: nothing filled, the next frame repeats
    // the one before for the slots between.
    void shortGapIsNoOutage()
    {
        FramePacer pacer(15.0);
        feed(pacer, steady(15.0, 16, 0)); // slots 0 .. 15, the last at 1000 ms
        for (qint64 now = 1010; now < 1000 + FramePacer::kNoSignalAfterMs; now += 10)
            QCOMPARE(pacer.fillUntil(now), 0);
        QVERIFY(!pacer.inOutage());
        const FramePacer::Placement next = pacer.place(1000 + 14 * 1000 / 15);
        QCOMPARE(next.repeats, 13);
        QCOMPARE(pacer.slotsFilled(), 30LL);
    }

    // Frames captured before the slots an outage filled are too late; the first one after
    // them ends the outage.
    void lateFramesAfterAnOutageAreDropped()
    {
        FramePacer pacer(10.0);
        pacer.place(0);
        QCOMPARE(pacer.fillUntil(999), 0);
        QCOMPARE(pacer.fillUntil(1500), 10); // slots 1 .. 10, up to half a second ago
        QVERIFY(!pacer.place(900).write);
        QVERIFY(pacer.inOutage());
        const FramePacer::Placement back = pacer.place(1720);
        QVERIFY(back.write);
        QCOMPARE(back.repeats, 6);
        QVERIFY(!pacer.inOutage());
        QCOMPARE(pacer.slotsFilled(), 18LL);
        // Nothing is filled before the first frame.
        FramePacer fresh(10.0);
        QCOMPARE(fresh.fillUntil(50000), 0);
        QVERIFY(!fresh.inOutage());
    }

    // The camera back at 15 fps while the tick asks every 30 ms, most ticks without a new
    // frame: every frame gets its slot, and the outage ends with the first.
    void framesBetweenFillsEndTheOutage()
    {
        FramePacer pacer(15.0);
        pacer.place(0);
        int filled = 0;
        for (qint64 now = 30; now < 4000; now += 30)
            filled += pacer.fillUntil(now);
        QVERIFY(pacer.inOutage());
        QVERIFY(filled > 0);
        Run back;
        for (qint64 now = 4000; now < 6000; now += 30) {
            const qint64 frameMs = (now / 67) * 67; // the newest frame, taken at the next tick
            if (frameMs > now - 30) {
                const FramePacer::Placement placement = pacer.place(frameMs);
                back.written += placement.write ? 1 : 0;
                back.dropped += placement.write ? 0 : 1;
            } else {
                QCOMPARE(pacer.fillUntil(now), 0);
            }
        }
        QVERIFY(!pacer.inOutage());
        QCOMPARE(back.dropped, 0);
        QVERIFY(back.written >= 29);
    }

    // A pause is left out, during an outage too: the next slot is at the resume.
    void pauseIsLeftOut()
    {
        FramePacer pacer(15.0);
        feed(pacer, steady(15.0, 16, 0));
        QCOMPARE(pacer.fillUntil(2500), 15); // away since 1000 ms: slots 16 .. 30
        pacer.skipTo(60000);
        QVERIFY(!pacer.inOutage());
        QCOMPARE(pacer.fillUntil(60000 + FramePacer::kNoSignalAfterMs / 2), 0);
        const FramePacer::Placement resumed = pacer.place(60000);
        QVERIFY(resumed.write);
        QCOMPARE(resumed.repeats, 0);
        QCOMPARE(pacer.slotsFilled(), 32LL);
        QCOMPARE(pacer.fillUntil(60000 + FramePacer::kNoSignalAfterMs + 10), 8); // slots 32 .. 39
    }

    void gapWithoutRepeats()
    {
        FramePacer pacer(10.0, 0);
        pacer.place(0);
        const FramePacer::Placement placement = pacer.place(5000);
        QCOMPARE(placement.repeats, 0);
        QVERIFY(placement.write);
        QCOMPARE(pacer.place(5100).repeats, 0);
        QCOMPARE(pacer.slotsFilled(), 3LL);
    }

    void resetStartsOver()
    {
        FramePacer pacer(15.0);
        feed(pacer, steady(15.0, 45, 0));
        QCOMPARE(pacer.slotsFilled(), 45LL);
        pacer.reset(25.0);
        QCOMPARE(pacer.slotsFilled(), 0LL);
        QCOMPARE(pacer.fps(), 25.0);
        // The first frame after a reset is slot 0 whatever time it carries, earlier ones too.
        const FramePacer::Placement first = pacer.place(100);
        QCOMPARE(first.repeats, 0);
        QVERIFY(first.write);
        QVERIFY(!pacer.place(100).write);
        QCOMPARE(pacer.place(140).repeats, 0);
        QCOMPARE(pacer.slotsFilled(), 2LL);
        pacer.reset(0.0);
        QCOMPARE(pacer.fps(), FramePacer::kFallbackFps);
    }

    // However the frames arrive, N seconds of them fill N * fps slots.
    void slotsFollowTheClock_data()
    {
        QTest::addColumn<double>("fileFps");
        QTest::addColumn<double>("cameraFps");
        QTest::addColumn<int>("jitterMs");
        QTest::addColumn<double>("lossRate");
        QTest::addColumn<int>("seconds");
        QTest::newRow("25 fps irregular camera, 25 fps file") << 25.0 << 25.0 << 15 << 0.0 << 60;
        QTest::newRow("camera slower than the file") << 30.0 << 12.0 << 20 << 0.0 << 60;
        QTest::newRow("camera faster than the file") << 15.0 << 29.97 << 10 << 0.0 << 60;
        QTest::newRow("a fifth of the frames lost") << 20.0 << 20.0 << 10 << 0.2 << 60;
        QTest::newRow("NTSC file rate") << 29.97 << 30.0 << 5 << 0.05 << 120;
    }

    void slotsFollowTheClock()
    {
        QFETCH(double, fileFps);
        QFETCH(double, cameraFps);
        QFETCH(int, jitterMs);
        QFETCH(double, lossRate);
        QFETCH(int, seconds);
        QRandomGenerator random(20240521);
        FramePacer pacer(fileFps);
        const int frames = int(seconds * cameraFps) + 1;
        for (int n = 0; n < frames; ++n) {
            const bool last = n == frames - 1;
            if (!last && n > 0 && random.generateDouble() < lossRate)
                continue;
            const int jitter = last || n == 0 ? 0 : random.bounded(-jitterMs, jitterMs + 1);
            pacer.place(qint64(std::llround(n * 1000.0 / cameraFps)) + jitter);
        }
        const double expected = seconds * fileFps;
        QVERIFY2(std::abs(double(pacer.slotsFilled()) - expected) <= expected * 0.02,
                 qPrintable(QStringLiteral("%1 slots for %2").arg(pacer.slotsFilled()).arg(expected)));
    }

    void rateFor_data()
    {
        QTest::addColumn<double>("reported");
        QTest::addColumn<double>("measured");
        QTest::addColumn<double>("rate");
        QTest::newRow("reported rate") << 25.0 << 14.0 << 25.0;
        QTest::newRow("reported at the limit") << 240.0 << 14.0 << 240.0;
        QTest::newRow("reported zero, measured used") << 0.0 << 14.5 << 14.5;
        QTest::newRow("reported negative, measured used") << -1.0 << 9.0 << 9.0;
        QTest::newRow("reported absurd, measured used") << 90000.0 << 12.0 << 12.0;
        QTest::newRow("reported not a number") << std::nan("") << 10.0 << 10.0;
        QTest::newRow("neither usable") << 0.0 << 0.0 << 30.0;
        QTest::newRow("measured beyond the limit") << 1000.0 << 241.0 << 30.0;
        QTest::newRow("measured not a number") << 0.0 << std::nan("") << 30.0;
    }

    void rateFor()
    {
        QFETCH(double, reported);
        QFETCH(double, measured);
        QFETCH(double, rate);
        QCOMPARE(FramePacer::rateFor(reported, measured), rate);
    }
};

QTEST_GUILESS_MAIN(TestFramePacer)
#include "tst_framepacer.moc"
