#include <QtTest>

#include <QGuiApplication>
#include <QScreen>

#include <atomic>
#include <memory>

#include "sourcesupport.h"
#include "testenv.h"
#include "video/cameradetectionworker.h"

using P = MainWindowProbe;
using namespace sources;

namespace {
const QStringList kFixed = {"IP Camera", "Video File", "Screen 0", "Screen 1", "Screen 2", "Screen 3"};

CameraDetectionWorker::Probe camerasAt(QSet<int> present)
{
    return [present](const QString &, int index) { return present.contains(index); };
}

bool discoveryDone(MainWindow &w)
{
    return !sourceBox(w)->signalsBlocked() && P::discoveryThreadCount(w) == 0;
}
} // namespace

class TestSourceList : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        velmora::test::resetTestHome();
        LogCapture::install();
    }

    void init() { writeSettings({{"Process/VideoSrc", "CAP_MSMF"}, {"Input/maxCamerasToCheck", 5}}); }

    void cleanup() { CameraDetectionWorker::setDefaultProbe({}); }

    void camerasListedHighestFirst_data()
    {
        QTest::addColumn<QString>("backend");
        QTest::addColumn<int>("maxCameras");
        QTest::addColumn<QList<int>>("present");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("cameras at 0 and 2")
            << "CAP_MSMF" << 5 << QList<int>{0, 2} << QStringList{"Camera 2", "Camera 0"} + kFixed;
        QTest::newRow("cameras at 0 and 1")
            << "dshowvideosrc" << 5 << QList<int>{0, 1} << QStringList{"Camera 1", "Camera 0"} + kFixed;
        QTest::newRow("no camera") << "mfvideosrc" << 5 << QList<int>{} << kFixed;
        QTest::newRow("count of 0") << "CAP_DSHOW" << 0 << QList<int>{0, 1} << kFixed;
        QTest::newRow("unknown back end") << "GStreamer" << 5 << QList<int>{0, 1, 2} << kFixed;
    }

    void camerasListedHighestFirst()
    {
        QFETCH(QString, backend);
        QFETCH(int, maxCameras);
        QFETCH(QList<int>, present);
        QFETCH(QStringList, expected);
        writeSettings({{"Process/VideoSrc", backend}, {"Input/maxCamerasToCheck", maxCameras}});
        CameraDetectionWorker::setDefaultProbe(camerasAt(QSet<int>(present.begin(), present.end())));
        MainWindow w;
        QTRY_VERIFY(discoveryDone(w));
        QCOMPARE(entries(w), expected);
        QCOMPARE(sourceBox(w)->currentText(), QStringLiteral("IP Camera"));
        // Discovery opens nothing.
        QCOMPARE(P::sourceKind(w), QStringLiteral("none"));
        QVERIFY(!P::capture(w).isOpened());
        for (int i = 0; i < sourceBox(w)->count(); ++i) {
            QVERIFY(sourceBox(w)->itemIcon(i).isNull());
            // A camera row carries the index it opens; the fixed rows carry nothing.
            const QString text = sourceBox(w)->itemText(i);
            if (kFixed.contains(text))
                QVERIFY(!sourceBox(w)->itemData(i).isValid());
            else
                QCOMPARE(QStringLiteral("Camera %1").arg(sourceBox(w)->itemData(i).toInt()), text);
        }
    }

    // Cameras are listed by the names their devices give, "Camera N" where none is
    // read, a repeated name numbered; each row still opens its own device.
    void camerasListedByName_data()
    {
        QTest::addColumn<QList<int>>("present");
        QTest::addColumn<QStringList>("deviceNames"); // by index; empty: none read
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("two named cameras") << QList<int>{0, 2} << QStringList{"HD Webcam C920", "", "Integrated Camera"}
                                           << QStringList{"Integrated Camera", "HD Webcam C920"};
        QTest::newRow("one without a name")
            << QList<int>{0, 1} << QStringList{"", "USB Camera"} << QStringList{"USB Camera", "Camera 0"};
        QTest::newRow("two of the same model")
            << QList<int>{0, 1, 3} << QStringList{"USB Camera", "USB Camera", "", "USB Camera"}
            << QStringList{"USB Camera (3)", "USB Camera (2)", "USB Camera"};
        QTest::newRow("a name of blanks") << QList<int>{1} << QStringList{"", "   "} << QStringList{"Camera 1"};
    }

    void camerasListedByName()
    {
        QFETCH(QList<int>, present);
        QFETCH(QStringList, deviceNames);
        QFETCH(QStringList, expected);
        CameraDetectionWorker::setDefaultProbe(camerasAt(QSet<int>(present.begin(), present.end())));
        CameraDetectionWorker::setDefaultNameLookup(
            [deviceNames](int index) { return index < deviceNames.size() ? deviceNames.at(index) : QString(); });
        MainWindow w;
        QTRY_VERIFY(discoveryDone(w));
        CameraDetectionWorker::setDefaultNameLookup({});
        QCOMPARE(entries(w), expected + kFixed);

        // Choosing a row opens the device of its index, whatever the row's text.
        P::videoSrc(w) = QStringLiteral("CAP_FFMPEG");
        const QString first = sourceBox(w)->itemText(0);
        const int index = sourceBox(w)->itemData(0).toInt();
        QCOMPARE(index, present.last());
        DialogResponder responder;
        sourceBox(w)->setCurrentIndex(1);
        QTRY_VERIFY(!P::liveCapture(w).isPending());
        QSignalSpy opening(&P::frameSource(w), &FrameSource::statusChanged);
        sourceBox(w)->setCurrentIndex(0);
        QVERIFY(!opening.isEmpty());
        QCOMPARE(opening.first().at(0).toString(), QStringLiteral("Opening Camera %1…").arg(index));
        QTRY_VERIFY(!P::liveCapture(w).isPending());
        QCOMPARE(sourceBox(w)->currentText(), first);
    }

    // While cameras are probed the box opens nothing; afterwards a choice opens.
    void choiceDuringDiscoveryOpensNothing()
    {
        auto release = std::make_shared<std::atomic<bool>>(false);
        CameraDetectionWorker::setDefaultProbe([release](const QString &, int index) {
            while (!*release)
                QThread::msleep(5);
            return index == 0;
        });
        MainWindow w;
        QVERIFY(sourceBox(w)->signalsBlocked());
        sourceBox(w)->setCurrentText(QStringLiteral("Screen 0"));
        QCOMPARE(P::sourceKind(w), QStringLiteral("none"));
        *release = true;
        QTRY_VERIFY(discoveryDone(w));
        QCOMPARE(entries(w).first(), QStringLiteral("Camera 0"));
        LogCapture::clear();
        // One screen here: the second is answered as missing, then the first opens.
        DialogResponder responder;
        sourceBox(w)->setCurrentText(QStringLiteral("Screen 1"));
        QCOMPARE(responder.boxes.size(), 1);
        QCOMPARE(responder.boxes.first().title, QStringLiteral("Screen Not Available"));
        QCOMPARE(P::sourceKind(w), QStringLiteral("none"));
        sourceBox(w)->setCurrentText(QStringLiteral("Screen 0"));
        QCOMPARE(P::sourceKind(w), QStringLiteral("screen"));
        QVERIFY(P::currentScreen(w));
    }

    // Refreshing rebuilds the box only; the running source keeps playing. The next
    // start after a stop opens the entry the box shows.
    void refreshWhileRunningKeepsVideo()
    {
        CameraDetectionWorker::setDefaultProbe(camerasAt({1}));
        writeSettings({{"Process/VideoSrc", "CAP_FFMPEG"}, {"Process/DelayMS", 40}});
        MainWindow w;
        QTRY_VERIFY(discoveryDone(w));
        QVERIFY(P::capture(w).open(velmora::test::sharedMedia("vtest.avi").toStdString(), cv::CAP_FFMPEG));
        P::sourceKind(w) = QStringLiteral("file");
        w.onStartPauseClicked();
        QVERIFY(P::isRunning(w));

        button(w, "refreshButton")->click();
        QTRY_VERIFY(discoveryDone(w));
        QVERIFY(P::isRunning(w));
        QVERIFY(P::frameTimer(w).isActive());
        QVERIFY(P::capture(w).isOpened());
        QCOMPARE(P::sourceKind(w), QStringLiteral("file"));
        QCOMPARE(entries(w), QStringList{"Camera 1"} + kFixed);
        QCOMPARE(sourceBox(w)->currentText(), QStringLiteral("IP Camera"));

        w.stopCapture();
        DialogResponder responder;
        w.onStartPauseClicked();
        // "IP Camera" with no URL: the IP camera is what is opened (and said to have
        // no URL), not the file.
        QTRY_COMPARE(responder.boxes.size(), 1);
        QCOMPARE(responder.boxes.first().title, QStringLiteral("No Camera URL"));
        QVERIFY(responder.boxes.first().text.startsWith(QLatin1String("No IP camera URL is set.")));
        QCOMPARE(P::sourceKind(w), QStringLiteral("none"));
        QVERIFY(!P::isRunning(w));
    }

    // A refresh during a running discovery lets the older one end first: the box
    // holds each camera once.
    void refreshDuringDiscovery()
    {
        auto release = std::make_shared<std::atomic<bool>>(false);
        auto probes = std::make_shared<std::atomic<int>>(0);
        CameraDetectionWorker::setDefaultProbe([release, probes](const QString &, int index) {
            ++*probes;
            while (!*release)
                QThread::msleep(5);
            return index == 0 || index == 3;
        });
        MainWindow w;
        QTRY_VERIFY(*probes >= 1);
        button(w, "refreshButton")->click();
        button(w, "refreshButton")->click();
        QVERIFY(sourceBox(w)->signalsBlocked());
        *release = true;
        QTRY_VERIFY(discoveryDone(w));
        QCOMPARE(entries(w), QStringList({"Camera 3", "Camera 0"}) + kFixed);
    }

    // Closing the window while a slow probe runs waits for that probe only.
    void destroyDuringSlowProbe()
    {
        auto probes = std::make_shared<std::atomic<int>>(0);
        CameraDetectionWorker::setDefaultProbe([probes](const QString &, int) {
            ++*probes;
            QThread::msleep(300);
            return true;
        });
        writeSettings({{"Input/maxCamerasToCheck", 1000}});
        auto *w = new MainWindow;
        QTRY_VERIFY(*probes >= 1);
        delete w;
        QVERIFY(*probes < 1000);
        const int probed = *probes;
        QTest::qWait(400);
        QCOMPARE(int(*probes), probed);
    }
};

QTEST_MAIN(TestSourceList)
#include "tst_sourcelist.moc"
