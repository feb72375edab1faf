/*
 * Plays a generated clip in an endless loop through a real main window and checks that a long run
 * neither leaks nor stalls. The clip and settings are prepared first, because the window is built
 * from them. Timers then drive the window while the test waits in the event loop and samples
 * memory, descriptors and threads against a baseline taken after a warm-up. Once capture has
 * stopped, the database rows, recorded clips and saved images are checked against each other.
 */
#include <QtTest>

#include <QDir>
#include <QSqlQuery>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "reliabilitysupport.h"
#include "testenv.h"
#include "video/cameradetectionworker.h"
#include "testvideo.h"

using P = MainWindowProbe;
using namespace reliability;

namespace {
// Shared by the clip writer and the rewind check, which must agree on the length; 100 frames at 25
// fps are 4 seconds of video.
constexpr int kLoopFrames = 100;

// A loop in which a face is seen for 60 frames and then gone for 40, and a red square
// (the stand-in detector's person) walks in twice, in two places.
bool writeLoop(const QString &path)
{
    const cv::Mat astronaut = velmora::test::sharedPicture(QStringLiteral("astronaut.png"), 1.5);
    if (astronaut.empty())
        return false;
    return velmora::test::writeTestVideo(path, kLoopFrames, 25, astronaut.size(), [&astronaut](int i) {
        // The clone matters: cv::Mat copies share pixels, so drawing on the picture itself would
        // leave the squares of earlier frames in later ones.
        cv::Mat frame = i < 60 ? astronaut.clone() : cv::Mat(astronaut.size(), CV_8UC3, cv::Scalar(128, 128, 128));
        // The square moves one pixel right per frame, from x = 570 at frame 10 to x = 599 at frame
        // 39, while the face is shown.
        if (i >= 10 && i < 40)
            cv::rectangle(frame, cv::Rect(560 + i, 600, 96, 96), cv::Scalar(0, 0, 255), cv::FILLED);
        // This second walk falls in the grey part, so the person appears without a face; 25 frames
        // without a square separate it from the first.
        if (i >= 65 && i < 95)
            cv::rectangle(frame, cv::Rect(40 + i, 80, 96, 96), cv::Scalar(0, 0, 255), cv::FILLED);
        return frame;
    });
}

// An unset, non-numeric, zero or negative value gives the default of 120.
int envSeconds()
{
    bool ok = false;
    const int value = qEnvironmentVariableIntValue("VELMORA_SOAK_SECONDS", &ok);
    return ok && value > 0 ? value : 120;
}

// A failed query or an empty result gives -1, so neither a "== 0" nor a ">= 1" check can pass by
// mistake.
int scalar(const QString &sql)
{
    QSqlQuery q(QSqlDatabase::database());
    return q.exec(sql) && q.next() ? q.value(0).toInt() : -1;
}
} // namespace

// The real tick with faces, detection, reactions and recording on detection over a
// looping file, for VELMORA_SOAK_SECONDS (120 by default).
class TestSoak : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        initTestApp();
        CameraDetectionWorker::setDefaultProbe([](const QString &, int) { return false; });
        QVERIFY(installModels());
    }

    void loopingFile()
    {
        const int seconds = envSeconds();
        const QString video = velmora::test::makeScratchDir(QStringLiteral("media")) + QStringLiteral("/loop.avi");
        QVERIFY(writeLoop(video));
        const QString clips = velmora::test::makeScratchDir(QStringLiteral("clips"));
        const QString images = velmora::test::makeScratchDir(QStringLiteral("images"));
        writeSettings({{"Input/maxCamerasToCheck", 0},
                       {"Process/DelayMS", 10},
                       {"Process/recognizeFace", true},
                       {"Process/exitTimeOutSeconds", 1},
                       {"Process/AddDateTimeToFrame", true},
                       {"YOLO/enable", true},
                       {"YOLO/selected_classes", QStringList{"person"}},
                       {"YOLO/recordOnDetection", true},
                       {"YOLO/enableSaveOnDetection", true},
                       {"YOLO/beepIntervalMs", 500},
                       {"YOLO/postDetectionBufferFrames", 10},
                       {"YOLO/detectionVideoFolder", clips},
                       {"YOLO/detectionImageFolder", images},
                       {"Save/VideoFormat", ".avi"}});
        // Declared before the window, so it exists during the window's construction and outlives
        // it.
        BoxResponder responder;
        MainWindow w;
        QVERIFY(P::hasFaceModels(w));
        QVERIFY(P::hasYoloDetector(w));
        QVERIFY(P::capture(w).open(video.toStdString(), cv::CAP_FFMPEG));
        P::sourceKind(w) = QStringLiteral("file");
        P::fastFilePlayback(w) = true; // as many frames as the ticks can take: a stress run
        w.onStartPauseClicked();
        QVERIFY(P::isRunning(w));

        // The file loops: back to its start just before its end.
        QTimer rewind;
        int loops = 0;
        connect(&rewind, &QTimer::timeout, this, [&w, &loops] {
            // The position is the index of the next frame, so the rewind comes from 98 on; the
            // margin of two lets this 5 ms poll act before the file runs out.
            if (P::capture(w).get(cv::CAP_PROP_POS_FRAMES) >= kLoopFrames - 2) {
                P::capture(w).set(cv::CAP_PROP_POS_FRAMES, 0);
                ++loops;
            }
        });
        rewind.start(5);

        StallMeter stalls;
        QElapsedTimer clock;
        clock.start();
        // A fifth of the run, at most 30 seconds: 120 s gives 24000 ms, and 150 s or more gives
        // 30000 ms.
        const qint64 warmUpMs = qMin<qint64>(30000, seconds * 200LL);
        qint64 rssStart = 0;
        int fdsStart = 0;
        int threadsStart = 0;
        qint64 rssPeak = 0;
        while (clock.elapsed() < seconds * 1000LL) {
            // Waiting this way keeps the event loop running, which the rewind timer needs to fire.
            QTest::qWait(500);
            // Zero in rssStart means that no baseline has been taken yet, so this block runs once.
            if (rssStart == 0 && clock.elapsed() >= warmUpMs) {
                rssStart = residentKb();
                fdsStart = openFileDescriptors();
                threadsStart = threadCount();
                // Drops the gaps measured during start-up and warm-up, so the limit below applies
                // to the steady run.
                stalls.reset();
            }
            if (rssStart > 0)
                rssPeak = std::max(rssPeak, residentKb());
        }
        // Read before stopCapture(), so that both ends of the comparison describe a running
        // window.
        const qint64 rssEnd = residentKb();
        const int fdsEnd = openFileDescriptors();
        const int threadsEnd = threadCount();
        const qint64 longestStall = stalls.longestGapMs();
        w.stopCapture();
        rewind.stop();

        const int faces = scalar(QStringLiteral("SELECT COUNT(*) FROM faces"));
        const int visits = scalar(QStringLiteral("SELECT COUNT(*) FROM logs"));
        const int openVisits = scalar(QStringLiteral("SELECT COUNT(*) FROM logs WHERE exit_time IS NULL"));
        const int events = scalar(QStringLiteral("SELECT COUNT(*) FROM yolodets"));
        const QStringList clipFiles = QDir(clips).entryList(QDir::Files);
        int clipFrames = 0;
        for (const QString &clip : clipFiles) {
            const int frames = countReadableFrames(clips + QLatin1Char('/') + clip);
            // A clip without a readable frame fails the test, even if other clips are good.
            QVERIFY2(frames > 0, qPrintable(clip));
            clipFrames += frames;
        }
        qInfo().noquote() << QStringLiteral(
                                 "soak %1 s: %2 loops; RSS %3 -> %4 kB (peak %5); fds %6 -> %7; threads %8 -> %9; "
                                 "longest GUI stall %10 ms; %11 faces, %12 visits (%13 open), %14 detection events, "
                                 "%15 clips with %16 frames; boxes %17")
                                 .arg(seconds)
                                 .arg(loops)
                                 .arg(rssStart)
                                 .arg(rssEnd)
                                 .arg(rssPeak)
                                 .arg(fdsStart)
                                 .arg(fdsEnd)
                                 .arg(threadsStart)
                                 .arg(threadsEnd)
                                 .arg(longestStall)
                                 .arg(faces)
                                 .arg(visits)
                                 .arg(openVisits)
                                 .arg(events)
                                 .arg(clipFiles.size())
                                 .arg(clipFrames)
                                 .arg(responder.boxes.size());

        QVERIFY(loops >= 2);
        QVERIFY(responder.boxes.isEmpty());
        // Bounded, not flat: allocator pools and caches settle in the warm-up.
        QVERIFY2(rssEnd - rssStart < 60 * 1024 + rssStart / 5, "resident memory grew");
        QVERIFY2(fdsEnd <= fdsStart + 4, "file descriptors grew");
        QVERIFY2(threadsEnd <= threadsStart + 4, "threads grew");
        QVERIFY2(longestStall < 5000, qPrintable(QString::number(longestStall)));
        QVERIFY(faces >= 1);
        // No face may be stored without its embedding.
        QCOMPARE(scalar(QStringLiteral("SELECT COUNT(*) FROM faces WHERE id NOT IN (SELECT face_id FROM embeddings)")),
                 0);
        QVERIFY(visits >= 1);
        // Stopping the capture must have closed the visit of a face still in view.
        QCOMPARE(openVisits, 0);
        QVERIFY(events >= 1);
        QVERIFY(!clipFiles.isEmpty());
        QSqlQuery q(QSqlDatabase::database());
        QVERIFY(q.exec(QStringLiteral("SELECT captured_image FROM yolodets")));
        // Each detection row must point to an image that is really on disk.
        while (q.next())
            QVERIFY2(QFile::exists(q.value(0).toString()), qPrintable(q.value(0).toString()));
    }
};

QTEST_MAIN(TestSoak)
#include "tst_soak.moc"
