// The stage clock: silent unless active, exclusive times for nested stages.
#include <QtTest>

#include <QElapsedTimer>

#include <thread>

#include "core/stageclock.h"

using velmora::Stage;
using velmora::StageClock;
using velmora::StageTimer;

namespace {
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

    // Bounds from sleeps and the wall clock only, so a loaded machine cannot fail them.
    void nestedStagesAreExclusive()
    {
        StageClock clock;
        clock.activate();
        QElapsedTimer wall;
        wall.start();
        {
            StageTimer outer(Stage::Recognise);
            busyMs(20);
            {
                StageTimer inner(Stage::GalleryMatch);
                busyMs(30);
            }
            busyMs(20);
        }
        const double wallMs = double(wall.nsecsElapsed()) / 1e6;
        const StageClock::Sample s = clock.take();
        clock.deactivate();
        QCOMPARE(s.calls[size_t(Stage::Recognise)], 1);
        QCOMPARE(s.calls[size_t(Stage::GalleryMatch)], 1);
        QVERIFY2(ms(s, Stage::GalleryMatch) >= 29.9, qPrintable(QString::number(ms(s, Stage::GalleryMatch))));
        QVERIFY2(ms(s, Stage::Recognise) >= 39.9, qPrintable(QString::number(ms(s, Stage::Recognise))));
        // The outer stage is charged only its own time: never the inner 30 ms.
        QVERIFY2(ms(s, Stage::Recognise) <= wallMs - 29.9,
                 qPrintable(QStringLiteral("%1 of %2").arg(ms(s, Stage::Recognise)).arg(wallMs)));
        QVERIFY2(ms(s, Stage::Recognise) + ms(s, Stage::GalleryMatch) <= wallMs + 0.1,
                 qPrintable(QStringLiteral("%1 of %2").arg(ms(s, Stage::Recognise)).arg(wallMs)));
    }

    void stopEndsAStageEarly()
    {
        StageClock clock;
        clock.activate();
        QElapsedTimer wall;
        wall.start();
        StageTimer timer(Stage::Rotate);
        busyMs(5);
        timer.stop();
        busyMs(30);
        timer.stop(); // a second stop does nothing
        const double wallMs = double(wall.nsecsElapsed()) / 1e6;
        const StageClock::Sample s = clock.take();
        QCOMPARE(s.calls[size_t(Stage::Rotate)], 1);
        QVERIFY2(ms(s, Stage::Rotate) >= 4.9, qPrintable(QString::number(ms(s, Stage::Rotate))));
        QVERIFY2(ms(s, Stage::Rotate) <= wallMs - 29.9,
                 qPrintable(QStringLiteral("%1 of %2").arg(ms(s, Stage::Rotate)).arg(wallMs)));
    }

    void takeStartsANewSample()
    {
        StageClock clock;
        clock.activate();
        {
            StageTimer timer(Stage::Display);
        }
        QCOMPARE(clock.take().calls[size_t(Stage::Display)], 1);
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
