// The two passes beside the picture without a window: who feeds whom, turns, stopping.
#include <QtTest>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>
#include <memory>
#include <cmath>

#include "video/liveanalysis.h"

namespace {
using Passes = LiveAnalysis<int, int>;

cv::Mat frameNumbered(int n)
{
    return cv::Mat(8, 8, CV_8UC3, cv::Scalar(n, 0, 0));
}

// A pass that takes a while and notes how many passes ran at once.
struct Probe
{
    std::atomic<int> running{0};
    std::atomic<int> mostAtOnce{0};
    std::atomic<int> finishedPasses{0};

    std::function<int(const cv::Mat &)> pass(int sleepMs)
    {
        return [this, sleepMs](const cv::Mat &frame) {
            const int now = ++running;
            int most = mostAtOnce.load();
            while (now > most && !mostAtOnce.compare_exchange_weak(most, now)) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(sleepMs));
            --running;
            ++finishedPasses;
            return int(frame.at<cv::Vec3b>(0, 0)[0]);
        };
    }
};
} // namespace

class TestLiveAnalysisPasses : public QObject
{
    Q_OBJECT

private slots:
    void facesAloneTakeEveryOffer()
    {
        Probe probe;
        Passes passes;
        passes.ensure(
            true, [&] { return probe.pass(1); }, false, [&] { return probe.pass(1); });
        QVERIFY(passes.faceWorker() && !passes.objectWorker());
        passes.offer(frameNumbered(7), 7);
        Passes::FaceWorker::Finished done;
        QVERIFY(QTest::qWaitFor([&] { return passes.takeFaces(done); }, 5000));
        QCOMPARE(done.result, 7);
        QCOMPARE(done.frameIndex, std::int64_t(7));
    }

    void bothFollowTheObjectPassAndTakeTurns()
    {
        // One probe for both: it sees whether their passes ever overlap.
        Probe probe;
        Passes passes;
        passes.ensure(
            true, [&] { return probe.pass(5); }, true, [&] { return probe.pass(15); });
        std::set<std::int64_t> objectFrames;
        std::set<std::int64_t> faceFrames;
        for (int n = 1; n <= 40; ++n) {
            passes.offer(frameNumbered(n), n);
            Passes::ObjectWorker::Finished objectDone;
            if (passes.takeObjects(objectDone))
                objectFrames.insert(objectDone.frameIndex);
            Passes::FaceWorker::Finished faceDone;
            if (passes.takeFaces(faceDone)) {
                faceFrames.insert(faceDone.frameIndex);
                QCOMPARE(std::int64_t(faceDone.result), faceDone.frameIndex);
            }
            QTest::qWait(4);
        }
        passes.stop();
        QVERIFY(!faceFrames.empty());
        QVERIFY(!objectFrames.empty());
        // The face pass runs on frames the object pass started on, never on others.
        for (const std::int64_t frame : faceFrames)
            QVERIFY2(objectFrames.count(frame) || frame > *objectFrames.rbegin(), qPrintable(QString::number(frame)));
        // One pass at a time on OpenCV's threads.
        QCOMPARE(probe.mostAtOnce.load(), 1);
        QCOMPARE(probe.running.load(), 0);
    }

    void aPassNoLongerWantedStopsBoth_data()
    {
        QTest::addColumn<bool>("wantFaces");
        QTest::addColumn<bool>("wantObjects");
        QTest::newRow("faces off") << false << true;
        QTest::newRow("objects off") << true << false;
    }
    void aPassNoLongerWantedStopsBoth()
    {
        QFETCH(bool, wantFaces);
        QFETCH(bool, wantObjects);
        Probe probe;
        Passes passes;
        passes.ensure(
            true, [&] { return probe.pass(1); }, true, [&] { return probe.pass(1); });
        passes.ensure(
            wantFaces, [&] { return probe.pass(1); }, wantObjects, [&] { return probe.pass(1); });
        // What is still wanted starts again, fresh.
        QCOMPARE(bool(passes.faceWorker()), wantFaces);
        QCOMPARE(bool(passes.objectWorker()), wantObjects);
        // ... and runs on its own, not waiting for turns with a pass that is gone.
        passes.offer(frameNumbered(3), 3);
        if (wantFaces) {
            Passes::FaceWorker::Finished done;
            QVERIFY(QTest::qWaitFor([&] { return passes.takeFaces(done); }, 5000));
            QCOMPARE(done.result, 3);
        } else {
            Passes::ObjectWorker::Finished done;
            QVERIFY(QTest::qWaitFor([&] { return passes.takeObjects(done); }, 5000));
            QCOMPARE(done.result, 3);
        }
    }

    void stopWaitsForTheRunningPass()
    {
        Probe probe;
        Passes passes;
        passes.ensure(
            false, [&] { return probe.pass(1); }, true, [&] { return probe.pass(200); });
        passes.offer(frameNumbered(1), 1);
        QVERIFY(QTest::qWaitFor([&] { return probe.running.load() == 1; }, 5000));
        passes.stop();
        QCOMPARE(probe.running.load(), 0);
        QCOMPARE(probe.finishedPasses.load(), 1);
        QVERIFY(!passes.running());
    }

    // Handed over, a running pass is not waited for; the job the owner hands on waits for it.
    void detachLeavesTheRunningPassToTheJob()
    {
        Probe probe;
        velmora::PassTurns turns;
        std::function<void()> letGo;
        {
            Passes passes;
            passes.shareTurns(&turns);
            passes.ensure(
                true, [&] { return probe.pass(1); }, true, [&] { return probe.pass(300); });
            passes.offer(frameNumbered(1), 1);
            QVERIFY(QTest::qWaitFor([&] { return probe.running.load() == 1; }, 5000));
            letGo = passes.detach();
            QVERIFY(!passes.running());
        } // the owner goes while the pass still runs
        QCOMPARE(probe.running.load(), 1);
        letGo();
        QCOMPARE(probe.running.load(), 0);
        QVERIFY(probe.finishedPasses.load() >= 1);
    }

    // Several cameras' passes on shared turns: one at a time over all of them, each busy
    // camera about an equal share, and an idle camera's share goes to the busy ones.
    void camerasShareTheTurnsFairly_data()
    {
        QTest::addColumn<int>("cameras");
        QTest::addColumn<int>("idle"); // cameras offered no frames
        QTest::addColumn<bool>("withFaces");
        QTest::newRow("2 cameras, objects") << 2 << 0 << false;
        QTest::newRow("4 cameras, faces and objects") << 4 << 0 << true;
        QTest::newRow("4 cameras, one idle") << 4 << 1 << false;
    }
    void camerasShareTheTurnsFairly()
    {
        QFETCH(int, cameras);
        QFETCH(int, idle);
        QFETCH(bool, withFaces);
        velmora::PassTurns turns;
        Probe probe; // one for every pass of every camera: nothing may overlap
        std::vector<std::unique_ptr<Passes>> passes;
        std::vector<int> objectPasses(cameras, 0);
        for (int c = 0; c < cameras; ++c) {
            passes.push_back(std::make_unique<Passes>());
            passes.back()->shareTurns(&turns);
            passes.back()->ensure(
                withFaces, [&] { return probe.pass(1); }, true, [&] { return probe.pass(6); });
        }
        QElapsedTimer clock;
        clock.start();
        std::int64_t index = 0;
        while (clock.elapsed() < 1500) {
            ++index;
            for (int c = idle; c < cameras; ++c) {
                passes[c]->offer(frameNumbered(int(index % 200)), index);
                Passes::ObjectWorker::Finished done;
                if (passes[c]->takeObjects(done))
                    ++objectPasses[c];
                Passes::FaceWorker::Finished faces;
                passes[c]->takeFaces(faces);
            }
            QTest::qWait(1);
        }
        for (auto &p : passes)
            p->stop();
        QCOMPARE(probe.mostAtOnce.load(), 1);
        for (int c = 0; c < idle; ++c)
            QCOMPARE(objectPasses[c], 0);
        const int busy = cameras - idle;
        int total = 0;
        for (int c = idle; c < cameras; ++c)
            total += objectPasses[c];
        const double mean = double(total) / busy;
        QVERIFY2(mean > 10, qPrintable(QString::number(mean)));
        for (int c = idle; c < cameras; ++c)
            QVERIFY2(std::abs(objectPasses[c] - mean) <= 0.25 * mean + 2,
                     qPrintable(QStringLiteral("camera %1: %2 passes, mean %3").arg(c).arg(objectPasses[c]).arg(mean)));
    }
};

QTEST_GUILESS_MAIN(TestLiveAnalysisPasses)
#include "tst_liveanalysispasses.moc"
