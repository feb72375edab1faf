/*
 * Tests the camera scan: which indices pass the device filter, which are probed, which names are
 * reported and how the scan ends. The scan tests give the worker a fake probe, and some a fake
 * filter, that record what they are asked; they then run detect() and compare the records and
 * signals with what is expected. detect() runs directly on the test's thread except in the
 * interruption test, which uses a QThread. The default probe is shared state that a worker takes
 * over when it is constructed, so the order of setDefaultProbe() and construction matters.
 */
#include <QtTest>

#include <QMutex>
#include <QSignalSpy>
#include <QThread>

#include "testenv.h"
#include "video/cameradetectionworker.h"
#include "video/v4l2devices.h"

#ifdef Q_OS_LINUX
#include <linux/videodev2.h>
#endif

namespace {
// Records which indices were probed, from whichever thread probes.
struct ProbeLog
{
    QMutex mutex;
    QList<int> indices;
    QStringList backends;

    // The returned function keeps a pointer to this log, so the log must outlive every call of the
    // probe; the set of present indices is copied into it.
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

// Device nodes as a filter sees them: the indices that are capture devices; the
// filter records what it was asked.
struct NodeTable
{
    QMutex mutex;
    QList<int> asked;

    CameraDetectionWorker::DeviceFilter capturing(QSet<int> captureNodes)
    {
        // Holds a pointer to this table in the same way, so the table must outlive the scan.
        return [this, captureNodes](int index) {
            QMutexLocker locker(&mutex);
            asked << index;
            return captureNodes.contains(index);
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
    // A default probe set by a test points to a log local to that test, so it is cleared after
    // each one, before the next can construct a worker with it.
    void cleanup() { CameraDetectionWorker::setDefaultProbe({}); }

    void detect_data()
    {
        QTest::addColumn<QString>("backend");
        QTest::addColumn<int>("maxCameras");
        QTest::addColumn<QList<int>>("present");
        QTest::addColumn<QStringList>("found");
        QTest::addColumn<QList<int>>("probed");
        // No filter is given in these rows, so the count is a number of indices: with 5, indices 0
        // to 4 are probed although only 0 and 2 open.
        QTest::newRow("cameras at 0 and 2")
            << "CAP_MSMF" << 5 << QList<int>{0, 2} << QStringList{"Camera 0", "Camera 2"} << QList<int>{0, 1, 2, 3, 4};
        QTest::newRow("no camera") << "mfvideosrc" << 3 << QList<int>{} << QStringList{} << QList<int>{0, 1, 2};
        // Camera 4 would open, but a count of 2 ends the scan after index 1.
        QTest::newRow("camera beyond the count")
            << "dshowvideosrc" << 2 << QList<int>{0, 4} << QStringList{"Camera 0"} << QList<int>{0, 1};
        QTest::newRow("count of 0 probes nothing")
            << "CAP_DSHOW" << 0 << QList<int>{0} << QStringList{} << QList<int>{};
        QTest::newRow("negative count probes nothing")
            << "CAP_FFMPEG" << -3 << QList<int>{0} << QStringList{} << QList<int>{};
        // All five indices would open, so the empty probe list shows that the back end is turned
        // down before any probe.
        QTest::newRow("unknown back end finds nothing")
            << "CAP_V4L2" << 5 << QList<int>{0, 1, 2, 3, 4} << QStringList{} << QList<int>{};
    }

    void detect()
    {
        QFETCH(QString, backend);
        QFETCH(int, maxCameras);
        QFETCH(QList<int>, present);
        QFETCH(QStringList, found);
        QFETCH(QList<int>, probed);
        ProbeLog log;
        CameraDetectionWorker worker(backend, maxCameras, log.opening(QSet<int>(present.begin(), present.end())));
        QSignalSpy foundSpy(&worker, &CameraDetectionWorker::cameraFound);
        QSignalSpy finishedSpy(&worker, &CameraDetectionWorker::finished);
        // The signals are emitted on this thread, so both spies are complete when the call returns
        // and no event loop is needed.
        worker.detect();
        QCOMPARE(names(foundSpy), found);
        // Expected in every row, even when nothing is probed: a thread that quits on this signal
        // would otherwise keep running.
        QCOMPARE(finishedSpy.count(), 1);
        QCOMPARE(log.indices, probed);
        for (const QString &probedBackend : std::as_const(log.backends))
            QCOMPARE(probedBackend, backend);
    }

    // Only capture nodes are probed, and only they count toward the camera count.
    void detectCaptureNodes_data()
    {
        // captureNodes are the indices the filter accepts, present those the probe opens.
        // lastAsked is the last index put to the filter, or -1 if it was not asked at all.
        QTest::addColumn<int>("maxCameras");
        QTest::addColumn<QList<int>>("captureNodes");
        QTest::addColumn<QList<int>>("present");
        QTest::addColumn<QList<int>>("probed");
        QTest::addColumn<QStringList>("listed");
        QTest::addColumn<int>("lastAsked");
        // Node 0 is the first capture node, node 1 is asked about and passed over, and node 2
        // fills the count of 2, so node 3 is not asked about.
        QTest::newRow("webcams with metadata nodes, count 2")
            << 2 << QList<int>{0, 2} << QList<int>{0, 2} << QList<int>{0, 2} << QStringList{"Camera 2", "Camera 0"}
            << 2;
        QTest::newRow("count 1 stops at the first capture node")
            << 1 << QList<int>{0, 2} << QList<int>{0, 2} << QList<int>{0} << QStringList{"Camera 0"} << 0;
        QTest::newRow("count 0 probes nothing")
            << 0 << QList<int>{0, 2} << QList<int>{0, 2} << QList<int>{} << QStringList{} << -1;
        // Node 0 passes the filter but does not open. It still uses up the count of 1, so node 2,
        // which would open, is not tried.
        QTest::newRow("a capture node that does not open still counts")
            << 1 << QList<int>{0, 2} << QList<int>{2} << QList<int>{0} << QStringList{} << 0;
        QTest::newRow("missing nodes before the cameras")
            << 2 << QList<int>{3, 5} << QList<int>{3, 5} << QList<int>{3, 5} << QStringList{"Camera 5", "Camera 3"}
            << 5;
        // One capture node cannot fill a count of 4, so the filter is asked about every index up
        // to the limit.
        QTest::newRow("fewer capture nodes than the count")
            << 4 << QList<int>{1} << QList<int>{1} << QList<int>{1} << QStringList{"Camera 1"}
            << CameraDetectionWorker::kMaxDeviceIndex - 1;
        // Indices 0 and 1 would open, so the empty probe list shows that the filter is consulted
        // before the probe.
        QTest::newRow("no capture node") << 3 << QList<int>{} << QList<int>{0, 1} << QList<int>{} << QStringList{}
                                         << CameraDetectionWorker::kMaxDeviceIndex - 1;
    }

    void detectCaptureNodes()
    {
        QFETCH(int, maxCameras);
        QFETCH(QList<int>, captureNodes);
        QFETCH(QList<int>, present);
        QFETCH(QList<int>, probed);
        QFETCH(QStringList, listed);
        QFETCH(int, lastAsked);
        ProbeLog log;
        NodeTable nodes;
        CameraDetectionWorker worker(QStringLiteral("CAP_FFMPEG"), maxCameras,
                                     log.opening(QSet<int>(present.begin(), present.end())),
                                     nodes.capturing(QSet<int>(captureNodes.begin(), captureNodes.end())));
        QSignalSpy foundSpy(&worker, &CameraDetectionWorker::cameraFound);
        QSignalSpy finishedSpy(&worker, &CameraDetectionWorker::finished);
        worker.detect();
        QCOMPARE(log.indices, probed);
        // Entries go in at the top of the source box, so the last found stands first.
        QStringList box;
        for (const QString &name : names(foundSpy))
            box.prepend(name);
        QCOMPARE(box, listed);
        QCOMPARE(finishedSpy.count(), 1);
        QCOMPARE(nodes.asked.isEmpty() ? -1 : nodes.asked.last(), lastAsked);
    }

    // Without a filter every index is a device: the count is the number of indices.
    void detectEveryIndex()
    {
        ProbeLog log;
        CameraDetectionWorker worker(QStringLiteral("CAP_DSHOW"), 3, log.opening({1}),
                                     &CameraDetectionWorker::everyIndex);
        QSignalSpy foundSpy(&worker, &CameraDetectionWorker::cameraFound);
        worker.detect();
        QCOMPARE(log.indices, (QList<int>{0, 1, 2}));
        QCOMPARE(names(foundSpy), QStringList{"Camera 1"});
        // A count beyond the index limit is honoured where every index is a device.
        ProbeLog many;
        // The count has to stay above kMaxDeviceIndex for this case to prove anything.
        CameraDetectionWorker large(QStringLiteral("CAP_MSMF"), 70, many.opening({}));
        large.detect();
        QCOMPARE(many.indices.size(), 70);
    }

    // A default probe set with a filter uses both; one set alone looks at every index.
    void defaultFilter()
    {
        ProbeLog log;
        NodeTable nodes;
        // The probe would open 0, 1 and 2, but the filter accepts only 1. With a count of 1 the
        // result is "Camera 1"; if the filter were not used it would be "Camera 0".
        CameraDetectionWorker::setDefaultProbe(log.opening({0, 1, 2}), nodes.capturing({1}));
        CameraDetectionWorker filtered(QStringLiteral("mfvideosrc"), 1);
        QSignalSpy foundSpy(&filtered, &CameraDetectionWorker::cameraFound);
        filtered.detect();
        QCOMPARE(names(foundSpy), QStringList{"Camera 1"});
        ProbeLog plain;
        // Setting a probe alone must also drop the earlier filter. If that one stayed, only index
        // 1 would be probed instead of 0 and 1.
        CameraDetectionWorker::setDefaultProbe(plain.opening({0}));
        CameraDetectionWorker unfiltered(QStringLiteral("mfvideosrc"), 2);
        unfiltered.detect();
        QCOMPARE(plain.indices, (QList<int>{0, 1}));
    }

    void captureCapabilities_data()
    {
#ifndef Q_OS_LINUX
        // A skip in the data function skips the whole test, so the test body does not run without
        // its columns.
        QSKIP("V4L2 capabilities exist on Linux only");
#else
        QTest::addColumn<quint32>("capabilities");
        QTest::addColumn<quint32>("deviceCaps");
        QTest::addColumn<bool>("capture");
        // The capabilities field describes the whole device, here both its capture and its
        // metadata node. V4L2_CAP_DEVICE_CAPS says that the second field is valid and describes
        // the opened node alone, so only that field tells the two nodes apart.
        const quint32 webcam = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING
                               | V4L2_CAP_DEVICE_CAPS;
        QTest::newRow("capture node of a webcam")
            << webcam << quint32(V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING) << true;
        QTest::newRow("metadata node of a webcam")
            << webcam << quint32(V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING) << false;
        QTest::newRow("multi-planar capture node") << quint32(V4L2_CAP_VIDEO_CAPTURE_MPLANE | V4L2_CAP_DEVICE_CAPS)
                                                   << quint32(V4L2_CAP_VIDEO_CAPTURE_MPLANE) << true;
        // Without the flag the first field decides, so the node counts as capture although its
        // deviceCaps are 0.
        QTest::newRow("driver without node capabilities") << quint32(V4L2_CAP_VIDEO_CAPTURE) << quint32(0) << true;
        QTest::newRow("output node") << quint32(V4L2_CAP_VIDEO_OUTPUT | V4L2_CAP_DEVICE_CAPS)
                                     << quint32(V4L2_CAP_VIDEO_OUTPUT) << false;
        // The reverse case: deviceCaps name capture, but without the flag they must not be read,
        // and the first field has metadata only.
        QTest::newRow("device caps ignored without the flag")
            << quint32(V4L2_CAP_META_CAPTURE) << quint32(V4L2_CAP_VIDEO_CAPTURE) << false;
#endif
    }

    void captureCapabilities()
    {
        QFETCH(quint32, capabilities);
        QFETCH(quint32, deviceCaps);
        QFETCH(bool, capture);
        QCOMPARE(V4l2Devices::describesCapture(capabilities, deviceCaps), capture);
    }

    // Missing and impossible nodes are not capture devices.
    void missingNodes()
    {
        QCOMPARE(V4l2Devices::devicePath(3), QStringLiteral("/dev/video3"));
#ifdef Q_OS_LINUX
        QVERIFY(!V4l2Devices::isCaptureDevice(-1));
        // Finds the first index without a device node, so the test also works with cameras
        // attached: with nodes 0 and 1 present, it uses 2.
        int missing = 0;
        while (QFile::exists(V4l2Devices::devicePath(missing)))
            ++missing;
        QVERIFY(!V4l2Devices::isCaptureDevice(missing));
        QVERIFY(!CameraDetectionWorker::hostDeviceFilter(missing));
#else
        QVERIFY(V4l2Devices::isCaptureDevice(0));
#endif
    }

    // The default probe is taken when the worker is made; later changes do not reach it.
    void defaultProbeIsCopied()
    {
        ProbeLog first;
        CameraDetectionWorker::setDefaultProbe(first.opening({1}));
        // Constructed between the two setDefaultProbe() calls, so all three probes must reach the
        // first log and none the second.
        CameraDetectionWorker worker(QStringLiteral("CAP_MSMF"), 3);
        ProbeLog second;
        CameraDetectionWorker::setDefaultProbe(second.opening({0}));
        QSignalSpy foundSpy(&worker, &CameraDetectionWorker::cameraFound);
        worker.detect();
        QCOMPARE(names(foundSpy), QStringList{"Camera 1"});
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
        // Created without a parent, because an object with a parent cannot be moved to another
        // thread. The probe captures locals by reference, which the wait() below keeps valid until
        // the thread has ended.
        auto *worker = new CameraDetectionWorker(QStringLiteral("CAP_DSHOW"), 10, [&](const QString &, int index) {
            QMutexLocker locker(&mutex);
            probed << index;
            // The request comes during the probe of index 1, which still returns true. Camera 1 is
            // therefore reported, and the scan stops before index 2.
            if (index == 1)
                QThread::currentThread()->requestInterruption();
            return true;
        });
        worker->moveToThread(&thread);
        QStringList found;
        // With this object as context, the slot is queued to the test's thread, so found needs no
        // lock.
        connect(worker, &CameraDetectionWorker::cameraFound, this, [&](const QString &name) {
            QCOMPARE(QThread::currentThread(), this->thread());
            found << name;
        });
        bool finished = false;
        // Queued to the same thread after the cameraFound calls and delivered in order, so both
        // names have arrived once this flag is set.
        connect(worker, &CameraDetectionWorker::finished, this, [&] { finished = true; });
        // The QThread object itself belongs to the test's thread, so quit() is delivered there
        // while the test processes events.
        connect(worker, &CameraDetectionWorker::finished, &thread, &QThread::quit);
        connect(&thread, &QThread::started, worker, &CameraDetectionWorker::detect);
        // Deferred deletions are still carried out as a thread ends, so the worker is destroyed in
        // the thread it lives in.
        connect(&thread, &QThread::finished, worker, &QObject::deleteLater);
        thread.start();
        QTRY_VERIFY(finished);
        // Once the thread has ended nothing else writes to probed, so it can be read below without
        // the mutex.
        QVERIFY(thread.wait(10000));
        QCOMPARE(probed, (QList<int>{0, 1}));
        QCOMPARE(found, (QStringList{"Camera 0", "Camera 1"}));
    }

    // The real probe opens nothing for an identifier outside the table.
    void realProbeRefusesUnknownBackEnd()
    {
        QVERIFY(!CameraDetectionWorker::openProbe(QStringLiteral("nonsense"), 0));
        // A known back end with a negative index is refused as well, so neither call depends on a
        // camera being attached.
        QVERIFY(!CameraDetectionWorker::openProbe(QStringLiteral("CAP_MSMF"), -1));
    }
};

QTEST_GUILESS_MAIN(TestCameraDetectionWorker)
#include "tst_cameradetectionworker.moc"
