/*
 * Checks how SideTask runs jobs on a second thread: start() hands one over, wait() returns when it
 * is done and rethrows what it threw, settle() drops the exception, and the destructor waits for a
 * running job. The jobs write to plain locals of the test, so these may be read only after wait().
 */
#include <QtTest>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "video/sidetask.h"

using velmora::SideTask;

class TestSideTask : public QObject
{
    Q_OBJECT

private slots:
    void runsOnAnotherThreadAndWaitSeesItsWrites()
    {
        SideTask task;
        std::thread::id ranOn;
        int value = 0;
        task.start([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ranOn = std::this_thread::get_id();
            value = 42;
        });
        task.wait();
        QCOMPARE(value, 42);
        QVERIFY(ranOn != std::this_thread::get_id());
        QVERIFY(!task.busy());
        // The job sleeps for 20 ms; the lower limit leaves room for timer differences.
        QVERIFY(task.lastJobMs() >= 15.0);
        // Waiting again, or with nothing started, returns at once.
        task.wait();
        SideTask idle;
        idle.wait();
        idle.settle();
    }

    void jobsRunOneAfterTheOtherOnOneThread()
    {
        SideTask task;
        // Atomic, as it must count correctly even if jobs did overlap. fetch_add returns the value
        // before the addition, so anything but 0 means another job is still running.
        std::atomic<int> running{0};
        int overlaps = 0;
        QList<int> order;
        std::thread::id first;
        bool sameThread = true;
        for (int i = 0; i < 20; ++i) {
            // i is captured by value because the loop may move on before the job runs. There is no
            // wait() between starts, so none of the 20 jobs may be lost or overtaken.
            task.start([&, i] {
                if (running.fetch_add(1) != 0)
                    ++overlaps;
                if (i == 0)
                    first = std::this_thread::get_id();
                else if (std::this_thread::get_id() != first)
                    sameThread = false;
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                order << i;
                running.fetch_sub(1);
            });
        }
        task.wait();
        QCOMPARE(overlaps, 0);
        QVERIFY(sameThread);
        QCOMPARE(order.size(), 20);
        for (int i = 0; i < 20; ++i)
            QCOMPARE(order.at(i), i);
    }

    void waitRethrowsOnceAndSettleDrops()
    {
        SideTask task;
        task.start([] { throw std::runtime_error("broken input"); });
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, task.wait());
        task.wait(); // the exception was taken by the first wait

        task.start([] { throw std::runtime_error("dropped"); });
        task.settle();
        task.wait();

        // A thrown job leaves the thread working.
        bool ran = false;
        task.start([&] { ran = true; });
        task.wait();
        QVERIFY(ran);
    }

    void destructionWaitsForTheRunningJob()
    {
        // Declared outside the block so that it outlives the task, whose job still writes to it
        // during destruction.
        std::atomic<bool> finished{false};
        {
            SideTask task;
            task.start([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                finished = true;
            });
        }
        QVERIFY(finished);
    }
};

// The class with Q_OBJECT is defined in a .cpp file, so the moc output has to be included after
// it.
QTEST_GUILESS_MAIN(TestSideTask)
#include "tst_sidetask.moc"
