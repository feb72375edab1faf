/*
 * Checks how the camera worker walks camera indices, with a fake probe in place of real devices. A
 * fake probe notes which index and back end it was asked for and answers from a fixed set, so the
 * tests can compare both the names signalled and the indices tried. Most tests call detect()
 * directly on the test thread; one runs it on a QThread, where signals arrive through the event
 * loop and an interruption has to stop the walk. The default probe is static state shared by the
 * tests, so it is reset after each one.
 */
#include <QtTest>

#include <QMutex>
#include <QSignalSpy>
#include <QThread>

#include "testenv.h"
#include "video/cameradetectionworker.h"

namespace {
// Records which indices were probed, from whichever thread probes.
struct ProbeLog
{
    QMutex mutex;
    QList<int> indices;
    QStringList backends;

    // The returned probe keeps a pointer to this log, so the log must outlive whatever holds the
    // probe; the set of present cameras is copied into it.
    CameraDetectionWorker::Probe opening(QSet<int> present)
    {
        return [this, present](const QString &backend, int index) {
            QMutexLocker locker(&mutex);
            indices << index;
            backends << backend;
            return present.contains(index);
        };
    }
};

QStringList names(const QSignalSpy &spy)
{
    QStringList result;
    for (const QList<QVariant> &arguments : spy)
        result << arguments.at(0).toString();
    return result;
}
} // namespace

class TestCameraDetectionWorker : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { velmora::test::resetTestHome(); }
    // Drops the probe set by defaultProbeIsCopied(), which points at a log local to that test and
    // gone once it returns.
    void cleanup() { CameraDetectionWorker::setDefaultProbe({}); }

    void detect_data()
    {
        QTest::addColumn<QString>("backend");
        QTest::addColumn<int>("maxCameras");
        QTest::addColumn<QList<int>>("present");
        QTest::addColumn<QStringList>("found");
        QTest::addColumn<QList<int>>("probed");
        // The gap at index 1 must not end the walk: with a count of 5, indices 0 to 4 are tried
        // and 0 and 2 are reported.
        QTest::newRow("cameras at 0 and 2") << "CAP_MSMF" << 5 << QList<int>{0, 2}
                                            << QStringList{"Camera 0", "Camera 2"} << QList<int>{0, 1, 2, 3, 4};
        QTest::newRow("no camera") << "mfvideosrc" << 3 << QList<int>{} << QStringList{} << QList<int>{0, 1, 2};
        // Camera 4 is present, but a count of 2 limits the walk to 0 and 1.
        QTest::newRow("camera beyond the count") << "dshowvideosrc" << 2 << QList<int>{0, 4}
                                                 << QStringList{"Camera 0"} << QList<int>{0, 1};
        QTest::newRow("count of 0 probes nothing") << "CAP_DSHOW" << 0 << QList<int>{0} << QStringList{}
                                                   << QList<int>{};
        QTest::newRow("negative count probes nothing") << "CAP_FFMPEG" << -3 << QList<int>{0} << QStringList{}
                                                       << QList<int>{};
        // Cameras are present at all five indices, yet the probed list is empty: the back end has
        // to be turned down before the probe is called.
        QTest::newRow("unknown back end finds nothing") << "CAP_V4L2" << 5 << QList<int>{0, 1, 2, 3, 4}
                                                        << QStringList{} << QList<int>{};
    }

    void detect()
    {
        QFETCH(QString, backend);
        QFETCH(int, maxCameras);
        QFETCH(QList<int>, present);
        QFETCH(QStringList, found);
        QFETCH(QList<int>, probed);
        ProbeLog log;
        CameraDetectionWorker worker(backend, maxCameras,
                                     log.opening(QSet<int>(present.begin(), present.end())));
        QSignalSpy foundSpy(&worker, &CameraDetectionWorker::cameraFound);
        QSignalSpy finishedSpy(&worker, &CameraDetectionWorker::finished);
        // A direct call on this thread, so both spies are complete when it returns and no event
        // loop is needed.
        worker.detect();
        QCOMPARE(names(foundSpy), found);
        // Holds for the rows that probe nothing as well, so a listener waiting for the end is
        // released there too.
        QCOMPARE(finishedSpy.count(), 1);
        QCOMPARE(log.indices, probed);
        for (const QString &probedBackend : std::as_const(log.backends))
            QCOMPARE(probedBackend, backend);
    }

    // The default probe is taken when the worker is made; later changes do not reach it.
    void defaultProbeIsCopied()
    {
        ProbeLog first;
        CameraDetectionWorker::setDefaultProbe(first.opening({1}));
        CameraDetectionWorker worker(QStringLiteral("CAP_MSMF"), 3);
        ProbeLog second;
        CameraDetectionWorker::setDefaultProbe(second.opening({0}));
        QSignalSpy foundSpy(&worker, &CameraDetectionWorker::cameraFound);
        worker.detect();
        QCOMPARE(names(foundSpy), QStringList{"Camera 1"});
        // A count of 3 gives three calls, for 0, 1 and 2, all to the probe that was the default at
        // construction.
        QCOMPARE(first.indices.size(), 3);
        QVERIFY(second.indices.isEmpty());
        QCOMPARE(worker.backend(), QStringLiteral("CAP_MSMF"));
        QCOMPARE(worker.maxCameras(), 3);
    }

    // On its own thread the worker reports across threads and honours an
    // interruption before the next probe.
    void interruptedBetweenProbes()
    {
        QThread thread;
        QList<int> probed;
        QMutex mutex;
        // The interruption is requested from inside probe 1, which still returns true. Camera 1 is
        // therefore reported, and the check before index 2 ends the walk with eight indices
        // untried.
        auto *worker = new CameraDetectionWorker(QStringLiteral("CAP_DSHOW"), 10, [&](const QString &, int index) {
            QMutexLocker locker(&mutex);
            probed << index;
            if (index == 1)
                QThread::currentThread()->requestInterruption();
            return true;
        });
        worker->moveToThread(&thread);
        QStringList found;
        // With this as the context object the call is queued to the test thread, so found needs no
        // lock.
        connect(worker, &CameraDetectionWorker::cameraFound, this, [&](const QString &name) {
            QCOMPARE(QThread::currentThread(), this->thread());
            found << name;
        });
        bool finished = false;
        connect(worker, &CameraDetectionWorker::finished, this, [&] { finished = true; });
        connect(worker, &CameraDetectionWorker::finished, &thread, &QThread::quit);
        connect(&thread, &QThread::started, worker, &CameraDetectionWorker::detect);
        connect(&thread, &QThread::finished, worker, &QObject::deleteLater);
        thread.start();
        // Spins the event loop while it waits; a plain blocking wait would leave the queued
        // signals undelivered.
        QTRY_VERIFY(finished);
        QVERIFY(thread.wait(10000));
        // The thread has ended by now, so probed can be read without the mutex.
        QCOMPARE(probed, (QList<int>{0, 1}));
        QCOMPARE(found, (QStringList{"Camera 0", "Camera 1"}));
    }

    // The real probe opens nothing for an identifier outside the table.
    void realProbeRefusesUnknownBackEnd()
    {
        QVERIFY(!CameraDetectionWorker::openProbe(QStringLiteral("nonsense"), 0));
        // This back end is one that detect() accepts above, so here the negative index alone has
        // to cause the refusal.
        QVERIFY(!CameraDetectionWorker::openProbe(QStringLiteral("CAP_MSMF"), -1));
    }
};

QTEST_GUILESS_MAIN(TestCameraDetectionWorker)
#include "tst_cameradetectionworker.moc"
