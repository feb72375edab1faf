// A detection clip of a live IP camera that begins two seconds before its trigger:
// the RTSP test server stamps its clock into every frame, the window plays it through
// the real frame loop, and the clip read back must hold the frames the window took in
// the two seconds before the trigger frame, placed in real time.
#include <QtTest>

#include <QComboBox>
#include <QDir>

#include <opencv2/videoio.hpp>

#include "app/mainwindow.h"
#include "sourcekindtext.h"
#include "clockstamp.h"
#include "settings/configstore.h"
#include "testenv.h"
#include "testserverprocess.h"
#include "video/cameradetectionworker.h"
#include "video/livecapture.h"
#include "mainwindowprobe.h"

using P = MainWindowProbe;

class TestPreTriggerLive : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        velmora::test::resetTestHome();
        CameraDetectionWorker::setDefaultProbe([](const QString &, int) { return false; });
    }

    void liveClipHoldsTheSecondsBeforeTheTrigger()
    {
        TestServerProcess server;
        QVERIFY2(server.startRtsp(0, QStringLiteral("/test"),
                                  {QStringLiteral("--stamp"), QStringLiteral("--fps"), QStringLiteral("25")}),
                 qPrintable(server.errorOutput()));
        {
            const auto settings = velmora::openSettings();
            settings->setValue("Input/maxCamerasToCheck", 0);
            settings->setValue("Process/DelayMS", 20);
            settings->setValue("Process/VideoSrc", "CAP_FFMPEG");
            settings->setValue("Input/CurrentIPCameraUrl", server.rtspUrl());
        }
        {
            MainWindow w;
            auto *box = w.findChild<QComboBox *>(QStringLiteral("sourceComboBox"));
            QVERIFY(box);
            QVERIFY(QTest::qWaitFor([&] { return !box->signalsBlocked(); }));
            P::currentIPCameraUrl(w) = server.rtspUrl();
            w.onStartPauseClicked();
            QVERIFY(
                QTest::qWaitFor([&] { return P::isRunning(w) && P::sourceKind(w) == QLatin1String("camera"); }, 15000));

            const QString clips = velmora::test::makeScratchDir(QStringLiteral("clips_live"));
            P::detectionVideoFolder(w) = clips;
            P::videoFormat(w) = QStringLiteral(".avi");
            P::yoloEnabled(w) = true;
            P::recordOnDetection(w) = true;
            P::postDetectionBufferFrames(w) = 25;
            P::preDetectionSeconds(w) = 2;

            // What each tick took: the camera's stamp and the window's capture time.
            QList<QPair<qint64, qint64>> taken; // capture ms, stamp
            long long seen = P::framesAcquired(w);
            const QMetaObject::Connection after = connect(&P::frameTimer(w), &QTimer::timeout, this, [&] {
                if (P::framesAcquired(w) == seen)
                    return;
                seen = P::framesAcquired(w);
                taken.append({P::currentFrameCaptureMs(w), velmora::test::readClockStamp(P::currentFrame(w), true)});
            });
            QTest::qWait(3500);
            // Right after a tick, as the trigger gate would report it for that frame.
            QSignalSpy ticks(&P::frameTimer(w), &QTimer::timeout);
            QVERIFY(ticks.wait(2000));
            const qint64 triggerMs = P::currentFrameCaptureMs(w);
            const qint64 triggerStamp = velmora::test::readClockStamp(P::currentFrame(w), true);
            QVERIFY(triggerStamp > 0);
            w.recordOnDetectionStage({1});
            QVERIFY(P::detectionRecording(w));
            QVERIFY(QTest::qWaitFor([&] { return !P::detectionWriterOpen(w); }, 15000));
            disconnect(after);
            const double fps = P::clipFps(w);

            // The frames the window took in the two seconds before the trigger frame.
            QList<qint64> before;
            qint64 firstMs = -1;
            for (const auto &[captureMs, stamp] : std::as_const(taken)) {
                if (captureMs >= triggerMs - 2000 && captureMs < triggerMs) {
                    before << stamp;
                    if (firstMs < 0)
                        firstMs = captureMs;
                }
            }
            QVERIFY2(before.size() >= 30, qPrintable(QString::number(before.size())));

            const QStringList files = QDir(clips).entryList(QDir::Files);
            QCOMPARE(files.size(), 1);
            QList<qint64> stamps;
            cv::VideoCapture clip(QDir(clips).filePath(files.first()).toStdString(), cv::CAP_FFMPEG);
            cv::Mat frame;
            while (clip.read(frame))
                stamps << velmora::test::readClockStamp(frame);
            QVERIFY(!stamps.isEmpty());
            QCOMPARE(stamps.first(), before.first());
            QVERIFY(std::is_sorted(stamps.begin(), stamps.end()));
            const int triggerAt = int(stamps.indexOf(triggerStamp));
            QVERIFY2(triggerAt > 0, qPrintable(QString::number(triggerAt)));
            // Every frame before the trigger frame is one the window took then.
            for (int i = 0; i < triggerAt; ++i)
                QVERIFY2(before.contains(stamps.at(i)), qPrintable(QString::number(stamps.at(i))));
            // In real time: as many slots as the time from the first of them to the trigger.
            const int slotCount = int(std::lround(double(triggerMs - firstMs) * fps / 1000.0));
            qInfo().noquote() << QStringLiteral("live clip at %1 fps: %2 frames before the trigger for %3 ms, "
                                                "%4 frames in all")
                                     .arg(fps)
                                     .arg(triggerAt)
                                     .arg(triggerMs - firstMs)
                                     .arg(stamps.size());
            QVERIFY2(std::abs(triggerAt - slotCount) <= 2,
                     qPrintable(QStringLiteral("%1 of %2").arg(triggerAt).arg(slotCount)));
        }
        server.stop();
        QVERIFY(LiveCapture::waitForReaders(10000));
    }
};

QTEST_MAIN(TestPreTriggerLive)
#include "tst_pretriggerlive.moc"
