// The stage clock: silent unless active, exclusive times for nested stages.
#include <QtTest>

#include <thread>

#include "video/stageclock.h"

using velmora::Stage;
using velmora::StageClock;
using velmora::StageTimer;

namespace {
// Sleeps rather than spins; sleep_for blocks for at least the given time, so the tests can set
// firm lower bounds and leave slack in the upper ones.
void busyMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}
double ms(const StageClock::Sample &s, Stage stage)
{
    return double(s.ns[size_t(stage)]) / 1e6;
}
} // namespace

class TestStageClock : public QObject
{
    Q_OBJECT

private slots:
    // The clock exists but is not activated, so a timer that starts and ends must leave both the
    // call count and the time at zero.
    void inactiveTimersRecordNothing()
    {
        QVERIFY(!StageClock::active());
        StageClock clock;
        {
            StageTimer timer(Stage::Acquire);
            busyMs(2);
        }
        const StageClock::Sample s = clock.take();
        QCOMPARE(s.calls[size_t(Stage::Acquire)], 0);
        QCOMPARE(s.ns[size_t(Stage::Acquire)], std::int64_t(0));
    }

    // The outer stage sleeps 20 + 20 ms around an inner 30. Charging it the inner time as well
    // would give at least 70 ms, over the 65 ms limit.
    void nestedStagesAreExclusive()
    {
        StageClock clock;
        clock.activate();
        {
            StageTimer outer(Stage::Recognise);
            busyMs(20);
            {
                StageTimer inner(Stage::GalleryMatch);
                busyMs(30);
            }
            busyMs(20);
        }
        const StageClock::Sample s = clock.take();
        clock.deactivate();
        QCOMPARE(s.calls[size_t(Stage::Recognise)], 1);
        QCOMPARE(s.calls[size_t(Stage::GalleryMatch)], 1);
        QVERIFY2(ms(s, Stage::GalleryMatch) >= 29.0 && ms(s, Stage::GalleryMatch) < 60.0,
                 qPrintable(QString::number(ms(s, Stage::GalleryMatch))));
        // The outer stage is charged only its own 40 ms, not the inner 30.
        QVERIFY2(ms(s, Stage::Recognise) >= 39.0 && ms(s, Stage::Recognise) < 65.0,
                 qPrintable(QString::number(ms(s, Stage::Recognise))));
    }

    void stopEndsAStageEarly()
    {
        StageClock clock;
        clock.activate();
        StageTimer timer(Stage::Rotate);
        busyMs(5);
        timer.stop();
        busyMs(30);
        timer.stop(); // a second stop does nothing
        // The timer is still in scope here, so the count and time come from stop(), not from its
        // destructor. Including the later sleep would give at least 35 ms, over the limit of 25.
        const StageClock::Sample s = clock.take();
        QCOMPARE(s.calls[size_t(Stage::Rotate)], 1);
        QVERIFY(ms(s, Stage::Rotate) < 25.0);
    }

    void takeStartsANewSample()
    {
        StageClock clock;
        clock.activate();
        {
            StageTimer timer(Stage::Display);
        }
        QCOMPARE(clock.take().calls[size_t(Stage::Display)], 1);
        // The first take() emptied the counts, and no timer ran in between.
        QCOMPARE(clock.take().calls[size_t(Stage::Display)], 0);
    }

    void everyStageHasAName()
    {
        for (int s = 0; s < StageClock::kStageCount; ++s)
            QVERIFY(QByteArray(StageClock::name(Stage(s))) != "?");
    }
};

QTEST_APPLESS_MAIN(TestStageClock)
#include "tst_stageclock.moc"
