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
