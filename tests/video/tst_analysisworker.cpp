// The analysis thread: it always starts on the newest frame offered, never queues, hands
// each result over once with the frame it ran on, and can be drained and destroyed while
// a pass is running.
#include <QtTest>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "video/analysisworker.h"

namespace {

cv::Mat frameOf(int value)
{
    return cv::Mat(4, 4, CV_8UC1, cv::Scalar(value));
}

// A job that waits until it is let go, so the test decides when a pass ends.
struct Gate
{
    std::mutex mutex;
    std::condition_variable changed;
    int released = 0;
    std::vector<int> seen;
    std::atomic<int> started{0};

    int pass(const cv::Mat &frame)
    {
        std::unique_lock<std::mutex> lock(mutex);
        const int value = frame.at<uchar>(0, 0);
        seen.push_back(value);
        ++started;
        const int mine = int(seen.size());
        changed.wait(lock, [&] { return released >= mine; });
        return value * 10;
    }
    void releaseOne()
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++released;
        changed.notify_all();
    }
};

template <typename Worker, typename Out>
bool takeWithin(Worker &worker, Out &out, int ms = 5000)
{
    return QTest::qWaitFor([&] { return worker.take(out); }, ms);
}

} // namespace

class TestAnalysisWorker : public QObject
{
    Q_OBJECT

private slots:
    void aSlowPassStartsOnTheNewestFrame()
    {
        Gate gate;
        AnalysisWorker<int> worker([&gate](const cv::Mat &frame) { return gate.pass(frame); });
        worker.offer(frameOf(1), 1);
        QVERIFY(QTest::qWaitFor([&] { return gate.started == 1; }, 5000));
        // Frames 2..5 arrive while frame 1 is analysed: only 5 is analysed next.
        for (int i = 2; i <= 5; ++i)
            worker.offer(frameOf(i), i);
        gate.releaseOne();
        AnalysisWorker<int>::Finished done;
        QVERIFY(takeWithin(worker, done));
        QCOMPARE(done.result, 10);
        QCOMPARE(done.frameIndex, 1);
        QCOMPARE(int(done.frame.at<uchar>(0, 0)), 1);
        QVERIFY(QTest::qWaitFor([&] { return gate.started == 2; }, 5000));
        gate.releaseOne();
        QVERIFY(takeWithin(worker, done));
        QCOMPARE(done.frameIndex, 5);
        QCOMPARE(done.result, 50);
        {
            std::lock_guard<std::mutex> lock(gate.mutex);
            QCOMPARE(gate.seen, (std::vector<int>{1, 5}));
        }
        // Taken once: nothing more until another pass finishes.
        QVERIFY(!worker.take(done));
        QVERIFY(!worker.isBusy());
        QCOMPARE(worker.jobsDone(), 2);
    }

    void aSecondAnalysisFollowsFrameForFrame()
    {
        Gate gate;
        AnalysisWorker<int> follower([](const cv::Mat &frame) { return int(frame.at<uchar>(0, 0)); });
        AnalysisWorker<int> leader([&gate](const cv::Mat &frame) { return gate.pass(frame); });
        leader.setOnPassStart([&follower](const cv::Mat &frame, std::int64_t index) { follower.offer(frame, index); });
        leader.offer(frameOf(1), 1);
        QVERIFY(QTest::qWaitFor([&] { return gate.started == 1; }, 5000));
        AnalysisWorker<int>::Finished done;
        // The follower has frame 1 while the leader is still on it.
        QVERIFY(takeWithin(follower, done));
        QCOMPARE(done.frameIndex, 1);
        for (int i = 2; i <= 4; ++i)
            leader.offer(frameOf(i), i);
        // Frames the leader skips are not analysed by the follower either.
        QTest::qWait(50);
        QVERIFY(!follower.take(done));
        gate.releaseOne();
        QVERIFY(takeWithin(follower, done));
        QCOMPARE(done.frameIndex, 4);
        QCOMPARE(done.result, 4);
        gate.releaseOne();
        QVERIFY(QTest::qWaitFor([&] { return leader.jobsDone() == 2; }, 5000));
        QCOMPARE(follower.jobsDone(), 2);
    }

    // Given the same turns, the two never run at once, and the follower's pass on a frame
    // goes before the leader's on the same frame.
    void passesTakeTurnsTheFollowerFirst()
    {
        velmora::PassTurns turns;
        std::mutex mutex;
        std::vector<std::pair<char, int>> events; // 'f' or 'l' at the end of a pass, frame
        std::atomic<int> inside{0};
        std::atomic<int> mostInside{0};
        const auto pass = [&](char who, const cv::Mat &frame, int ms) {
            const int now = ++inside;
            mostInside = std::max(mostInside.load(), now);
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            --inside;
            std::lock_guard<std::mutex> lock(mutex);
            events.emplace_back(who, int(frame.at<uchar>(0, 0)));
            return 0;
        };
        AnalysisWorker<int> follower([&](const cv::Mat &frame) { return pass('f', frame, 5); });
        AnalysisWorker<int> leader([&](const cv::Mat &frame) { return pass('l', frame, 25); });
        follower.takeTurns(&turns, true);
        leader.takeTurns(&turns, false);
        leader.setOnPassStart([&follower](const cv::Mat &frame, std::int64_t index) { follower.offer(frame, index); });
        for (int i = 1; i <= 30; ++i) {
            leader.offer(frameOf(i), i);
            QTest::qWait(10);
        }
        QVERIFY(QTest::qWaitFor([&] { return !leader.isBusy() && !follower.isBusy(); }, 5000));
        QCOMPARE(mostInside.load(), 1);
        std::lock_guard<std::mutex> lock(mutex);
        QVERIFY(events.size() >= 6);
        // f1 l1 f5 l5 ...: each leader pass right after the follower's on its frame.
        for (size_t i = 0; i + 1 < events.size(); i += 2) {
            QCOMPARE(events[i].first, 'f');
            QCOMPARE(events[i + 1].first, 'l');
            QCOMPARE(events[i + 1].second, events[i].second);
        }
        QCOMPARE(events.size() % 2, size_t(0));
    }

    void anAnnouncedPassGoesBeforeOnesAskingEarlier()
    {
        velmora::PassTurns turns;
        std::mutex mutex;
        std::vector<int> order;
        turns.take(false); // a pass running
        const auto asking = [&](int who, bool announced) {
            return std::thread([&, who, announced] {
                turns.take(announced);
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    order.push_back(who);
                }
                turns.give();
            });
        };
        std::thread second = asking(2, false);
        QTest::qWait(30);
        std::thread third = asking(3, false);
        QTest::qWait(30);
        turns.announceFirst();
        std::thread first = asking(1, true);
        QTest::qWait(30);
        turns.give();
        first.join();
        second.join();
        third.join();
        QCOMPARE(order, (std::vector<int>{1, 2, 3}));
    }

    // An announced pass that never comes (its worker drained or gone) holds nobody up.
    void aWithdrawnAnnouncementHoldsNobody()
    {
        velmora::PassTurns turns;
        turns.announceFirst();
        std::atomic<bool> ran{false};
        std::thread later([&] {
            turns.take(false);
            ran = true;
            turns.give();
        });
        QTest::qWait(50);
        QVERIFY(!ran);
        turns.withdrawFirst();
        later.join();
        QVERIFY(ran);

        // Through a worker: a follower with a frame waiting is destroyed.
        velmora::PassTurns workerTurns;
        Gate gate;
        auto follower =
            std::make_unique<AnalysisWorker<int>>([&gate](const cv::Mat &frame) { return gate.pass(frame); });
        follower->takeTurns(&workerTurns, true);
        follower->offer(frameOf(1), 1);
        QVERIFY(QTest::qWaitFor([&] { return gate.started == 1; }, 5000));
        follower->offer(frameOf(2), 2); // announced, waiting behind the running pass
        AnalysisWorker<int> leader([](const cv::Mat &frame) { return int(frame.at<uchar>(0, 0)); });
        leader.takeTurns(&workerTurns, false);
        leader.offer(frameOf(3), 3);
        std::thread releaser([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            gate.releaseOne();
            gate.releaseOne();
        });
        follower.reset();
        releaser.join();
        QVERIFY(QTest::qWaitFor([&] { return leader.jobsDone() == 1; }, 5000));
    }

    void theOfferedFrameIsCopied()
    {
        std::atomic<int> seen{-1};
        AnalysisWorker<int> worker([&seen](const cv::Mat &frame) {
            seen = frame.at<uchar>(0, 0);
            return 0;
        });
        cv::Mat frame = frameOf(7);
        worker.offer(frame, 0);
        // The window draws on its frame right after offering it.
        frame.setTo(cv::Scalar(99));
        AnalysisWorker<int>::Finished done;
        QVERIFY(takeWithin(worker, done));
        QCOMPARE(seen.load(), 7);
        QCOMPARE(int(done.frame.at<uchar>(0, 0)), 7);
        QVERIFY(done.frame.data != frame.data);
    }

    // A leader's frame goes to its follower as it is; a frame offered after it is copied
    // into a buffer of the worker's own, never into the leader's.
    void aSharedFrameIsKeptWithoutACopy()
    {
        Gate gate;
        AnalysisWorker<int> worker([&gate](const cv::Mat &frame) { return gate.pass(frame); });
        const cv::Mat leaders = frameOf(3);
        worker.offerShared(leaders, 1);
        QVERIFY(QTest::qWaitFor([&] { return gate.started == 1; }, 5000));
        gate.releaseOne();
        AnalysisWorker<int>::Finished done;
        QVERIFY(takeWithin(worker, done));
        QCOMPARE(done.result, 30);
        QVERIFY(done.frame.data == leaders.data);

        worker.offer(frameOf(1), 2);
        QVERIFY(QTest::qWaitFor([&] { return gate.started == 2; }, 5000));
        const cv::Mat nextLeaders = frameOf(5);
        worker.offerShared(nextLeaders, 3);
        worker.offer(frameOf(6), 4); // replaces the shared frame before a pass starts on it
        gate.releaseOne();
        QVERIFY(QTest::qWaitFor([&] { return gate.started == 3; }, 5000));
        gate.releaseOne();
        QVERIFY(QTest::qWaitFor([&] { return worker.jobsDone() == 3; }, 5000));
        QVERIFY(takeWithin(worker, done));
        QCOMPARE(done.frameIndex, 4);
        QCOMPARE(done.result, 60);
        QCOMPARE(int(nextLeaders.at<uchar>(0, 0)), 5);
        QVERIFY(done.frame.data != nextLeaders.data);
    }

    void drainWaitsForThePassAndForgetsEverything()
    {
        Gate gate;
        AnalysisWorker<int> worker([&gate](const cv::Mat &frame) { return gate.pass(frame); });
        worker.offer(frameOf(1), 1);
        QVERIFY(QTest::qWaitFor([&] { return gate.started == 1; }, 5000));
        worker.offer(frameOf(2), 2);
        std::thread releaser([&gate] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            gate.releaseOne();
        });
        worker.drain();
        releaser.join();
        // The pass had ended, and neither its result nor the waiting frame survive.
        AnalysisWorker<int>::Finished done;
        QVERIFY(!worker.take(done));
        QTest::qWait(50);
        QCOMPARE(gate.started.load(), 1);
        QVERIFY(!worker.isBusy());
    }

    void aFailingPassGivesNoResultAndTheWorkerGoesOn()
    {
        AnalysisWorker<int> worker([](const cv::Mat &frame) {
            if (frame.at<uchar>(0, 0) == 1)
                throw std::runtime_error("model failed");
            return 2;
        });
        worker.offer(frameOf(1), 1);
        QVERIFY(QTest::qWaitFor([&] { return worker.jobsDone() == 1; }, 5000));
        AnalysisWorker<int>::Finished done;
        QVERIFY(!worker.take(done));
        worker.offer(frameOf(2), 2);
        QVERIFY(takeWithin(worker, done));
        QCOMPARE(done.result, 2);
    }

    void destroyedDuringAPassWaitsForIt()
    {
        std::atomic<bool> started{false};
        std::atomic<bool> finished{false};
        {
            AnalysisWorker<int> worker([&started, &finished](const cv::Mat &) {
                started = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(150));
                finished = true;
                return 0;
            });
            worker.offer(frameOf(1), 1);
            QVERIFY(QTest::qWaitFor([&] { return started.load(); }, 5000));
            worker.offer(frameOf(2), 2); // waiting, dropped on destruction
        }
        // The models a pass uses may go right after the worker: it must be done with them.
        QVERIFY(finished);
    }
};

QTEST_GUILESS_MAIN(TestAnalysisWorker)
#include "tst_analysisworker.moc"
