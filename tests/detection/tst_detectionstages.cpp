// The window's detection stages driven one call at a time: the detector's set-up,
// tracking, the reactions (image and log row) and recording on detection, with real
// clips written and read back.
#include <QtTest>

#include <QApplication>
#include <QDir>
#include <QMessageBox>
#include <QTimer>
#include <QSqlError>
#include <QSqlQuery>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include "app/mainwindow.h"
#include "app/station.h"
#include "sourcekindtext.h"
#include "detection/triggergate.h"
#include "detection/yolodetector.h"
#include "testenv.h"
#include "tinydarknet.h"
#include "mainwindowprobe.h"
#include "testvideo.h"

using P = MainWindowProbe;

namespace {

// Not square, so that swapped width and height show up in the rotation tests.
const cv::Size kSourceSize(160, 120);

bool writeClip(const QString &path, int count, const cv::Size &size, double fps)
{
    return velmora::test::writeTestVideo(
        path, count, fps, size, [&size](int i) { return cv::Mat(size, CV_8UC3, cv::Scalar(20 * i % 255, 90, 200)); });
}

struct Clip
{
    int frames = 0;
    double fps = 0.0;
    cv::Size size;
};

// Decodes the whole file, because a count taken from the container's header need not match the
// frames that can be read. A file that does not open gives 0 frames.
Clip readClip(const QString &path)
{
    Clip clip;
    cv::VideoCapture capture(path.toStdString(), cv::CAP_FFMPEG);
    clip.fps = capture.get(cv::CAP_PROP_FPS);
    cv::Mat frame;
    while (capture.read(frame)) {
        clip.size = frame.size();
        ++clip.frames;
    }
    return clip;
}

// Sorted by name and absolute, so that a path can be compared with the one stored in a log row.
QStringList filesIn(const QString &folder)
{
    QStringList paths;
    for (const QFileInfo &info : QDir(folder).entryInfoList(QDir::Files, QDir::Name))
        paths << info.absoluteFilePath();
    return paths;
}

// In id order, so last() is the newest row. A query that fails gives a warning and an empty list,
// which then shows up as a wrong row count in the caller.
QList<QStringList> detectionRows()
{
    QList<QStringList> rows;
    QSqlQuery query(QSqlDatabase::database());
    if (!query.exec("SELECT object_names, captured_image, detection_time FROM yolodets ORDER BY id"))
        qWarning() << query.lastError().text();
    while (query.next())
        rows << QStringList{query.value(0).toString(), query.value(1).toString(), query.value(2).toString()};
    return rows;
}

} // namespace

// Each test builds a window, sets its state through the probe and calls single stages, with no
// capture loop running. What is recorded or saved comes from currentFrame, which stays the same
// until a test replaces it. The database table outlives the windows, so tests either compare row
// counts before and after or empty the table first.
class TestDetectionStages : public QObject
{
    Q_OBJECT

private:
    QString media;
    QString modelDir;
    QString originalDir;

    // A window as a source of kind `kind` on `clip`, detection on, clips into a fresh folder.
    void prepare(MainWindow &w, const QString &clip, const QString &clipFolder)
    {
        // The open capture supplies the clip's frame rate; the pictures come from currentFrame
        // below. That is why a source of 5 frames can serve for clips of over a hundred.
        QVERIFY(P::capture(w).open(clip.toStdString(), cv::CAP_FFMPEG));
        P::sourceKind(w) = QStringLiteral("file");
        P::currentFrame(w) = cv::Mat(kSourceSize, CV_8UC3, cv::Scalar(10, 100, 200));
        P::yoloEnabled(w) = true;
        P::recordOnDetection(w) = true;
        P::videoFormat(w) = QStringLiteral(".avi");
        P::detectionVideoFolder(w) = velmora::test::makeScratchDir(clipFolder);
    }

    // Feeds the recording stage: a trigger on the listed frames, none on the others.
    void runFrames(MainWindow &w, int count, const QList<int> &triggerFrames)
    {
        // One call is one tick. The frame number doubles as the object id, with no tracked object
        // behind it, which is enough for the recording stage on its own; tests that also call
        // reactToTriggers set up trackedObjects and pass matching ids.
        for (int frame = 0; frame < count; ++frame)
            w.recordOnDetectionStage(triggerFrames.contains(frame) ? QList<int>{frame} : QList<int>{});
    }

    // The window's detector from the tiny model, so class names resolve.
    void giveDetector(MainWindow &w)
    {
        // The model files are looked up in the working directory, so it is switched for the load
        // and put back straight after.
        QDir::setCurrent(modelDir);
        w.initYoloDetector(false);
        QDir::setCurrent(originalDir);
        QVERIFY(P::yoloDetector(w));
    }

private slots:
    void initTestCase()
    {
        velmora::test::resetTestHome();
        originalDir = QDir::currentPath();
        media = velmora::test::makeScratchDir("media");
        // 25 fps is the rate the clips are expected to take over; it differs from the 30 used when
        // a source reports none.
        QVERIFY(writeClip(media + "/source.avi", 5, kSourceSize, 25.0));
        modelDir = velmora::test::makeScratchDir("model");
        // The class count has to match the three names written below. Class ids follow their
        // order: 0 is person, 1 is car, 2 is dog, and the tests rely on it when they check the
        // logged names.
        tinydarknet::writeModel(modelDir, 3);
        tinydarknet::writeText(modelDir + "/coco.names", "person\ncar\ndog\n");
    }

    // Runs after each test function and data row, also after a failed one, so a test that stopped
    // while in another directory does not pass it on to the next.
    void cleanup() { QDir::setCurrent(originalDir); }

    // One window goes through all the states in turn: no detector, loaded, released, CPU fallback,
    // rebuilt by the switch, and load failed. Each step starts from what the one before left
    // behind, so the order matters.
    void detectorLifecycle()
    {
        MainWindow w;
        QVERIFY(!P::yoloDetector(w));
        giveDetector(w);
        QVERIFY(P::yoloDetector(w)->isNetworkLoaded());
        QCOMPARE(P::yoloDetector(w)->names().size(), std::size_t(3));
        w.releaseYoloDetector();
        QVERIFY(!P::yoloDetector(w));

        // CUDA asked for without a device: a working detector on the CPU.
        QDir::setCurrent(modelDir);
        // Expects a machine without a CUDA device: where one is found the warning does not come,
        // and the missing message fails the test.
        QTest::ignoreMessage(QtWarningMsg, "No CUDA devices found. Falling back to CPU.");
        w.initYoloDetector(true);
        QVERIFY(P::yoloDetector(w));
        // Runs the network once, so more than loading is checked. The frame is stored in the
        // window and passed on in the same expression. The result is empty because the all-zero
        // model detects nothing.
        QVERIFY(P::yoloDetector(w)
                    ->detect(P::currentFrame(w) = cv::Mat(kSourceSize, CV_8UC3, cv::Scalar(1, 2, 3)), {"person"})
                    .empty());

        // The CUDA switch with detection on rebuilds the detector, which falls back to the CPU.
        P::yoloEnabled(w) = true;
        QTest::ignoreMessage(QtDebugMsg, "CUDA toggled: true");
        QTest::ignoreMessage(QtWarningMsg, "No CUDA devices found. Falling back to CPU.");
        w.onCudaCheckboxToggled(true);
        QVERIFY(P::yoloDetector(w));
        QVERIFY(P::yoloDetector(w)->isNetworkLoaded());
        // Switching off asks for the CPU directly, so no fallback warning is expected this time.
        QTest::ignoreMessage(QtDebugMsg, "CUDA toggled: false");
        w.onCudaCheckboxToggled(false);
        QVERIFY(P::yoloDetector(w));
        QVERIFY(P::yoloDetector(w)->isNetworkLoaded());

        // Without model files: one box and one warning naming the file, and no detector
        // (a held one is not kept either).
        QDir::setCurrent(velmora::test::makeScratchDir("empty"));
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression("^Object detection off: Model file \"yolov4.cfg\" not found"));
        QStringList titles;
        // initYoloDetector does not return until its modal box is closed. The timer fires inside
        // the box's own event loop, notes the title and dismisses it; without it the test would
        // hang. titles is declared first and so outlives the timer whose slot refers to it.
        QTimer closer;
        closer.setInterval(10);
        connect(&closer, &QTimer::timeout, [&titles] {
            if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
                titles << box->windowTitle();
                box->done(QMessageBox::Ok);
            }
        });
        closer.start();
        w.initYoloDetector(false);
        closer.stop();
        // One entry means one box: a second would have been closed and noted in the same way.
        QCOMPARE(titles, QStringList{"Initialization Failed"});
        QVERIFY(!P::yoloDetector(w));
    }

    // Tracking and gate together: a new person triggers once, the same box in the next frame does
    // not trigger again, and frames without detections make the tracker forget the object.
    void trackingAgesWithoutDetections()
    {
        MainWindow w;
        giveDetector(w);
        // A clock that stands still, so the gate's decisions cannot depend on how fast the test
        // runs.
        P::triggerGate(w) = TriggerGate::makeDefault([] { return qint64(0); });
        const std::vector<YoloDetection> person{YoloDetection{cv::Rect(10, 10, 40, 80), 0, 0.9f}};
        QTest::ignoreMessage(QtDebugMsg, "✅ Trigger allowed for \"person\"");
        QCOMPARE(w.trackDetections(person), QList<int>{0});
        QCOMPARE(w.trackDetections(person), QList<int>{});
        // The empty frames have to be passed in as well: objects age by calls to trackDetections,
        // and nine without a match are enough to drop this one.
        for (int i = 0; i < 9; ++i)
            w.trackDetections({});
        QVERIFY(P::trackedObjects(w).empty());
        // Just id 0 was handed out, so the second call matched the existing object instead of
        // making a new one.
        QCOMPARE(P::nextObjectId(w), 1);
    }

    // Two people new in one frame reach the reaction together only past the gate; the
    // reaction joins whatever ids it is handed, duplicates kept.
    void twoPeopleGiveOneImageAndOneRow()
    {
        MainWindow w;
        giveDetector(w);
        const QString images = velmora::test::makeScratchDir("images_two");
        P::yoloEnabled(w) = true;
        P::enableSaveOnDetection(w) = true;
        P::enableBeepOnDetection(w) = true;
        // A reaction needs more elapsed time than the interval. Even 0 ms is more than -1, so the
        // reaction comes at once, however new the timer is.
        P::beepIntervalMs(w) = -1;
        P::detectionImageFolder(w) = images;
        // PNG is lossless, which makes the exact pixel comparison below possible.
        P::detectionImageFormat(w) = QStringLiteral(".png");
        cv::Mat frame(kSourceSize, CV_8UC3, cv::Scalar(0, 0, 0));
        frame(cv::Rect(0, 0, 40, 120)).setTo(cv::Scalar(255, 0, 0)); // blue band on the left
        P::currentFrame(w) = frame;
        // Both are class 0, person, with the ids 5 and 6 that are handed to the reaction.
        P::trackedObjects(w) = {TrackedObject{cv::Rect(0, 0, 10, 10), 0, 5, 9},
                                TrackedObject{cv::Rect(90, 0, 10, 10), 0, 6, 9}};
        // Rows of earlier tests are still in the table, so the check is on the difference.
        const int rowsBefore = detectionRows().size();

        QTest::ignoreMessage(QtDebugMsg, QRegularExpression("^✅ Logged detection: \"person,person\" -> \".*\\.png\"$"));
        w.reactToTriggers({5, 6});

        const QStringList saved = filesIn(images);
        QCOMPARE(saved.size(), 1);
        QVERIFY(QFileInfo(saved.first()).fileName().contains(QRegularExpression("^\\d{8}_\\d{6}_\\d{3}\\.png$")));
        // Saved as it is at that point of the tick: BGR.
        const cv::Mat read = cv::imread(saved.first().toStdString());
        // Row 60, column 10 lies inside the band, which covers columns 0 to 39. With red and blue
        // swapped it would read 0, 0, 255.
        QCOMPARE(read.at<cv::Vec3b>(60, 10), cv::Vec3b(255, 0, 0));
        const QList<QStringList> rows = detectionRows();
        QCOMPARE(rows.size(), rowsBefore + 1);
        QCOMPARE(rows.last().at(0), QStringLiteral("person,person"));
        QCOMPARE(rows.last().at(1), saved.first());
        QVERIFY(!rows.last().at(2).isEmpty());
    }

    void reactionConditions_data()
    {
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<bool>("save");
        QTest::addColumn<bool>("withinInterval");
        QTest::addColumn<bool>("triggered");
        // Serves as the expected number of images and of new rows, as each reaction that saves
        // gives one of both.
        QTest::addColumn<int>("images");
        QTest::addColumn<bool>("timerRestarted");
        QTest::newRow("saving on") << true << true << false << true << 1 << true;
        QTest::newRow("saving off: no image, no row, timer restarted") << true << false << false << true << 0 << true;
        QTest::newRow("inside the reaction interval: nothing") << true << true << true << true << 0 << false;
        QTest::newRow("detection off: nothing") << false << true << false << true << 0 << false;
        QTest::newRow("no trigger: nothing") << true << true << false << false << 0 << false;
    }

    void reactionConditions()
    {
        QFETCH(bool, enabled);
        QFETCH(bool, save);
        QFETCH(bool, withinInterval);
        QFETCH(bool, triggered);
        QFETCH(int, images);
        QFETCH(bool, timerRestarted);
        MainWindow w;
        giveDetector(w);
        const QString folder = velmora::test::makeScratchDir("images_conditions");
        P::yoloEnabled(w) = enabled;
        P::enableSaveOnDetection(w) = save;
        P::detectionImageFolder(w) = folder;
        P::detectionImageFormat(w) = QStringLiteral(".jpg");
        P::currentFrame(w) = cv::Mat(kSourceSize, CV_8UC3, cv::Scalar(9, 9, 9));
        P::trackedObjects(w) = {TrackedObject{cv::Rect(0, 0, 10, 10), 1, 3, 9}};
        // An hour cannot pass during the test, while 50 ms are safely over after the wait of 60 ms
        // below.
        P::beepIntervalMs(w) = withinInterval ? 3600 * 1000 : 50;
        QTest::qWait(withinInterval ? 0 : 60);
        // The timer's starting point, which changes when it is restarted. Read after the wait, so
        // that a restart in the reaction gives a value at least 60 ms later and cannot be mistaken
        // for no restart.
        const qint64 started = P::beepTimer(w).msecsSinceReference();
        const int rowsBefore = detectionRows().size();

        w.reactToTriggers(triggered ? QList<int>{3} : QList<int>{});

        QCOMPARE(filesIn(folder).size(), images);
        QCOMPARE(detectionRows().size(), rowsBefore + images);
        if (images)
            QCOMPARE(detectionRows().last().at(0), QStringLiteral("car"));
        QCOMPARE(P::beepTimer(w).msecsSinceReference() != started, timerRestarted);
    }

    // The reaction needs more time than the interval since the last one: exactly the
    // interval is not enough, one millisecond more is.
    void reactionIntervalBoundary_data()
    {
        // Subtracted from the elapsed time to get the interval. With 37 ms elapsed, 0 gives an
        // interval of 37, and 37 > 37 is false; 1 gives 36, and 37 > 36 is true.
        QTest::addColumn<int>("intervalBelowElapsedMs");
        QTest::addColumn<bool>("reacts");
        QTest::newRow("elapsed equals the interval: no reaction") << 0 << false;
        QTest::newRow("elapsed one millisecond over: reaction") << 1 << true;
    }

    void reactionIntervalBoundary()
    {
        QFETCH(int, intervalBelowElapsedMs);
        QFETCH(bool, reacts);
        MainWindow w;
        giveDetector(w);
        const QString folder = velmora::test::makeScratchDir("images_interval");
        P::yoloEnabled(w) = true;
        P::enableSaveOnDetection(w) = true;
        P::detectionImageFolder(w) = folder;
        P::detectionImageFormat(w) = QStringLiteral(".jpg");
        P::currentFrame(w) = cv::Mat(kSourceSize, CV_8UC3, cv::Scalar(9, 9, 9));
        P::trackedObjects(w) = {TrackedObject{cv::Rect(0, 0, 10, 10), 1, 3, 9}};
        QTest::qWait(20);
        // The interval is set from the timer itself, right after its millisecond count
        // moved on, so the comparison a few microseconds later sees the same count. A
        // thread preempted at that moment could see one more; so five tries, of which
        // at most one may go the other way.
        const int tries = 5;
        int reactions = 0;
        for (int attempt = 0; attempt < tries; ++attempt) {
            const int images = filesIn(folder).size();
            const qint64 started = P::beepTimer(w).msecsSinceReference();
            const qint64 tick = P::beepTimer(w).elapsed();
            qint64 now = tick;
            // A busy wait of about a millisecond at most; sleeping here could wake up late in a
            // millisecond and miss the fresh count.
            while (now == tick)
                now = P::beepTimer(w).elapsed();
            P::beepIntervalMs(w) = int(now) - intervalBelowElapsedMs;
            w.reactToTriggers(QList<int>{3});
            const bool restarted = P::beepTimer(w).msecsSinceReference() != started;
            // Image and restart go together in each try. The image names carry milliseconds, so
            // the pause after a reaction also keeps the next image from taking the same name.
            QCOMPARE(filesIn(folder).size(), images + (restarted ? 1 : 0));
            reactions += restarted;
            if (restarted)
                QTest::qWait(5); // the new interval needs a few milliseconds to count from
        }
        // A delay can only make the elapsed time longer. That cannot stop a reaction that is due,
        // so all five must come; it can let one through that is not, hence the tolerance in the
        // other row.
        if (reacts)
            QCOMPARE(reactions, tries);
        else
            QVERIFY2(reactions <= 1, qPrintable(QString::number(reactions)));
    }

    // Two ways to lose the image, a path that cannot be written and a format OpenCV has no encoder
    // for. In both the detection itself must still be logged.
    void imageWriteFailuresStillLogTheRow_data()
    {
        QTest::addColumn<QString>("format");
        QTest::addColumn<bool>("folderExists");
        QTest::newRow("folder missing") << ".jpg" << false;
        QTest::newRow("extension without an encoder") << ".xyz" << true;
    }

    void imageWriteFailuresStillLogTheRow()
    {
        QFETCH(QString, format);
        QFETCH(bool, folderExists);
        MainWindow w;
        giveDetector(w);
        QString folder = velmora::test::makeScratchDir("images_fail");
        if (!folderExists)
            folder += "/missing";
        P::yoloEnabled(w) = true;
        P::enableSaveOnDetection(w) = true;
        P::beepIntervalMs(w) = -1;
        P::detectionImageFolder(w) = folder;
        P::detectionImageFormat(w) = format;
        P::currentFrame(w) = cv::Mat(kSourceSize, CV_8UC3, cv::Scalar(9, 9, 9));
        P::trackedObjects(w) = {TrackedObject{cv::Rect(0, 0, 10, 10), 2, 4, 9}};
        const int rowsBefore = detectionRows().size();
        // The warning is expected for the unknown extension alone; an expectation set for the
        // other row would fail it if the message did not come.
        if (format == ".xyz")
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Failed to write detection image: "));
        w.reactToTriggers({4});
        QCOMPARE(detectionRows().size(), rowsBefore + 1);
        QCOMPARE(detectionRows().last().at(0), QStringLiteral("dog"));
        // The row holds the path the image was meant to get, although there is no such file.
        QVERIFY(detectionRows().last().at(1).endsWith(format));
    }

    // A camera window's rows name its camera; the main window's keep the empty name. The
    // camera uses the detector the main window loaded.
    void rowsNameTheirCamera()
    {
        // Declared before the two windows that share it, so it is destroyed after them.
        velmora::Station station;
        MainWindow main(station, QString());
        MainWindow lobby(station, QStringLiteral("Lobby"));
        giveDetector(main);
        // The same object, not an equal one: giveDetector was called for the main window alone.
        QCOMPARE(P::yoloDetector(lobby).get(), P::yoloDetector(main).get());
        // Empties the table, so that the query below returns just the two rows written here.
        QSqlQuery(QSqlDatabase::database()).exec("DELETE FROM yolodets");
        for (MainWindow *w : {&main, &lobby}) {
            P::yoloEnabled(*w) = true;
            P::enableSaveOnDetection(*w) = true;
            P::beepIntervalMs(*w) = -1;
            P::detectionImageFolder(*w) = velmora::test::makeScratchDir("images_cameras");
            P::detectionImageFormat(*w) = QStringLiteral(".jpg");
            P::currentFrame(*w) = cv::Mat(kSourceSize, CV_8UC3, cv::Scalar(9, 9, 9));
            P::trackedObjects(*w) = {TrackedObject{cv::Rect(0, 0, 10, 10), 0, 1, 9}};
            w->reactToTriggers({1});
        }
        QSqlQuery query(QSqlDatabase::database());
        // COALESCE turns NULL into an empty text, so the main window's row passes whichever of the
        // two is stored.
        QVERIFY(query.exec("SELECT COALESCE(camera, '') FROM yolodets ORDER BY id"));
        QStringList cameras;
        while (query.next())
            cameras << query.value(0).toString();
        QCOMPARE(cameras, (QStringList{QString(), QStringLiteral("Lobby")}));
    }

    void failedInsertIsReported()
    {
        MainWindow w;
        giveDetector(w);
        P::yoloEnabled(w) = true;
        P::enableSaveOnDetection(w) = true;
        P::beepIntervalMs(w) = -1;
        P::detectionImageFolder(w) = velmora::test::makeScratchDir("images_insert");
        P::detectionImageFormat(w) = QStringLiteral(".jpg");
        P::currentFrame(w) = cv::Mat(kSourceSize, CV_8UC3, cv::Scalar(9, 9, 9));
        P::trackedObjects(w) = {TrackedObject{cv::Rect(0, 0, 10, 10), 0, 1, 9}};
        // Renaming the table makes the insert fail while the connection and the image folder stay
        // in order.
        QSqlQuery(QSqlDatabase::database()).exec("ALTER TABLE yolodets RENAME TO yolodets_away");
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^❌ Failed to insert detection log: \"no such table"));
        w.reactToTriggers({1});
        // Renamed back before the check, so a failure there does not leave the later tests without
        // their table.
        QSqlQuery(QSqlDatabase::database()).exec("ALTER TABLE yolodets_away RENAME TO yolodets");
        // The image is kept even though its row could not be written.
        QCOMPARE(filesIn(P::detectionImageFolder(w)).size(), 1);
    }

    void oneTriggerGivesTheTriggerFrameAndTheBuffer_data()
    {
        QTest::addColumn<QString>("format");
        QTest::addColumn<int>("buffer");
        // The trigger frame plus the buffer, so 30 gives 31.
        QTest::addColumn<int>("frames");
        QTest::newRow("30 buffer frames, avi") << ".avi" << 30 << 31;
        QTest::newRow("30 buffer frames, mp4") << ".mp4" << 30 << 31;
        QTest::newRow("1 buffer frame") << ".avi" << 1 << 2;
        // The count does not go below one buffer frame: 0 gives the same 2 frames as 1 does.
        QTest::newRow("0 buffer frames still writes one more") << ".avi" << 0 << 2;
    }

    void oneTriggerGivesTheTriggerFrameAndTheBuffer()
    {
        QFETCH(QString, format);
        QFETCH(int, buffer);
        QFETCH(int, frames);
        MainWindow w;
        prepare(w, media + "/source.avi", "clips_one");
        P::videoFormat(w) = format;
        P::postDetectionBufferFrames(w) = buffer;
        // Expected once, so the file is opened once. The pattern also fixes the name: date, time
        // and the chosen extension, which is escaped because of its dot.
        QTest::ignoreMessage(
            QtDebugMsg, QRegularExpression("^Detection VideoWriter opened: true , file: \".*/Detection_\\d{8}_\\d{6}"
                                           + QRegularExpression::escape(format) + "\"$"));
        // 31 ticks fill the longest clip of the rows; the 9 after it must add nothing and leave
        // the file closed.
        runFrames(w, 40, {0});
        QVERIFY(!P::detectionWriter(w).isOpened());
        QVERIFY(!P::detectionRecording(w));
        const QStringList files = filesIn(P::detectionVideoFolder(w));
        QCOMPARE(files.size(), 1);
        const Clip clip = readClip(files.first());
        QCOMPARE(clip.frames, frames);
        QCOMPARE(clip.size, kSourceSize);
        // Rounded, since a container may store the rate as a fraction close to 25.
        QCOMPARE(qRound(clip.fps), 25);
    }

    // The rows of the triggers an open clip takes name that clip; a trigger with no clip
    // open names none.
    void rowsNameTheClipTheirTriggerWentInto()
    {
        MainWindow w;
        giveDetector(w);
        prepare(w, media + "/source.avi", "clips_named");
        P::enableSaveOnDetection(w) = true;
        P::detectionImageFolder(w) = velmora::test::makeScratchDir("images_named");
        P::detectionImageFormat(w) = QStringLiteral(".jpg");
        P::beepIntervalMs(w) = -1;
        P::trackedObjects(w) = {TrackedObject{cv::Rect(0, 0, 10, 10), 0, 0, 9}};
        QSqlQuery(QSqlDatabase::database()).exec("DELETE FROM yolodets");
        for (int frame = 0; frame < 50; ++frame) {
            // The second trigger extends the clip to frame 40, so the episode is over before the
            // loop ends at 49.
            const QList<int> ids = frame == 0 || frame == 10 ? QList<int>{0} : QList<int>{};
            // Recording comes before the reaction: the clip has to be open when the row is
            // written, or the row of the trigger that opens it could not name it.
            w.recordOnDetectionStage(ids);
            w.reactToTriggers(ids);
        }
        QVERIFY(!P::detectionRecording(w));
        // With recording off, the third trigger still writes its row but opens no clip.
        P::recordOnDetection(w) = false;
        w.recordOnDetectionStage({0});
        w.reactToTriggers({0});

        const QStringList clips = filesIn(P::detectionVideoFolder(w));
        QCOMPARE(clips.size(), 1);
        QSqlQuery query(QSqlDatabase::database());
        QVERIFY(query.exec("SELECT clip_path FROM yolodets ORDER BY id"));
        QStringList named;
        // NULL gets a visible mark, so a row without a clip cannot be confused with one that holds
        // an empty path.
        while (query.next())
            named << (query.value(0).isNull() ? QStringLiteral("(none)") : query.value(0).toString());
        QCOMPARE(named, (QStringList{clips.first(), clips.first(), QStringLiteral("(none)")}));
    }

    // A trigger during the reaction interval reacts with nothing but still extends the clip.
    void triggersInsideTheReactionIntervalExtendTheClip()
    {
        MainWindow w;
        giveDetector(w);
        prepare(w, media + "/source.avi", "clips_extend");
        const QString images = velmora::test::makeScratchDir("images_extend");
        P::enableSaveOnDetection(w) = true;
        P::detectionImageFolder(w) = images;
        P::detectionImageFormat(w) = QStringLiteral(".jpg");
        P::beepIntervalMs(w) = 3600 * 1000;
        // The hour counts from here, so both triggers fall inside the interval.
        P::beepTimer(w).restart();
        P::trackedObjects(w) = {TrackedObject{cv::Rect(0, 0, 10, 10), 0, 0, 9},
                                TrackedObject{cv::Rect(50, 0, 10, 10), 1, 20, 9}};
        const int rowsBefore = detectionRows().size();
        for (int frame = 0; frame < 70; ++frame) {
            // Two different objects trigger, at frames 0 and 20; the second comes while the first
            // one's 30 buffer frames are still running.
            const QList<int> ids = frame == 0 ? QList<int>{0} : frame == 20 ? QList<int>{20} : QList<int>{};
            w.recordOnDetectionStage(ids);
            w.reactToTriggers(ids);
        }
        QVERIFY(filesIn(images).isEmpty());
        QCOMPARE(detectionRows().size(), rowsBefore);
        const QStringList clips = filesIn(P::detectionVideoFolder(w));
        QCOMPARE(clips.size(), 1);
        // Trigger frame, 19 frames, the second trigger frame, 30 frames.
        QCOMPARE(readClip(clips.first()).frames, 51);
    }

    void fewerFilesCollectsEpisodesUpToTheLimit()
    {
        MainWindow w;
        prepare(w, media + "/source.avi", "clips_fewer");
        P::fewerFiles(w) = true;
        P::recordMaxFrames(w) = 100;
        for (int episode = 0; episode < 4; ++episode) {
            // 31 ticks belong to the episode; the 14 idle ones after it are not written, although
            // the file may still be open.
            runFrames(w, 45, {0});
            QVERIFY(!P::detectionRecording(w));
            // The count belongs to the file, not the episode: 31, 62, 93, 124. At 93 the file is
            // not over 100 and stays open; the fourth episode is written in full and then closes
            // it at 124.
            QCOMPARE(P::detectionFramesWritten(w), 31 * (episode + 1));
            // Parked open while the file holds no more than 100 frames.
            QCOMPARE(P::detectionWriter(w).isOpened(), episode < 3);
        }
        const QStringList files = filesIn(P::detectionVideoFolder(w));
        QCOMPARE(files.size(), 1);
        QCOMPARE(readClip(files.first()).frames, 124);

        // The next trigger opens a new file.
        runFrames(w, 45, {0});
        QCOMPARE(filesIn(P::detectionVideoFolder(w)).size(), 2);
    }

    // A file that holds exactly the frame limit stays open for the next episode; one
    // frame more closes it.
    void fewerFilesLimitBoundary_data()
    {
        QTest::addColumn<unsigned int>("maxFrames");
        QTest::addColumn<bool>("parked");
        QTest::newRow("31 frames, limit 31: parked open") << 31u << true;
        QTest::newRow("31 frames, limit 30: closed") << 30u << false;
    }

    void fewerFilesLimitBoundary()
    {
        QFETCH(unsigned int, maxFrames);
        QFETCH(bool, parked);
        MainWindow w;
        prepare(w, media + "/source.avi", "clips_limit");
        P::fewerFiles(w) = true;
        P::recordMaxFrames(w) = maxFrames;
        runFrames(w, 40, {0});
        QVERIFY(!P::detectionRecording(w));
        QCOMPARE(P::detectionFramesWritten(w), 31);
        QCOMPARE(P::detectionWriter(w).isOpened(), parked);
        runFrames(w, 40, {0});
        // The second episode goes into the parked file, or opens another one if the first was
        // closed.
        QCOMPARE(filesIn(P::detectionVideoFolder(w)).size(), parked ? 1 : 2);
    }

    void episodesWithoutFewerFilesGetTheirOwnFiles()
    {
        MainWindow w;
        prepare(w, media + "/source.avi", "clips_each");
        runFrames(w, 35, {0});
        runFrames(w, 35, {0});
        const QStringList files = filesIn(P::detectionVideoFolder(w));
        // Both opened within a second or two: the second never replaces the first.
        QCOMPARE(files.size(), 2);
        // If both files open in the same second, the later one gets the suffix _1; across a change
        // of second neither has it. The pattern allows both, so the test does not depend on the
        // time it runs.
        for (const QString &file : files) {
            QVERIFY(QFileInfo(file).fileName().contains(QRegularExpression("^Detection_\\d{8}_\\d{6}(_1)?\\.avi$")));
            QCOMPARE(readClip(file).frames, 31);
        }
    }

    void rotatedSourceSwapsTheClipSize()
    {
        MainWindow w;
        prepare(w, media + "/source.avi", "clips_rotated");
        P::rotationAngle(w) = 90;
        // cv::Mat takes rows first, so this is a frame 120 wide and 160 high, as a rotation by 90
        // degrees would leave it.
        P::currentFrame(w) = cv::Mat(kSourceSize.width, kSourceSize.height, CV_8UC3, cv::Scalar(1, 50, 100));
        runFrames(w, 5, {0});
        // The episode still has buffer frames to go, so the clip is finished by stopping; it can
        // be read back after that.
        w.stopCapture();
        const QStringList files = filesIn(P::detectionVideoFolder(w));
        QCOMPARE(files.size(), 1);
        const Clip clip = readClip(files.first());
        QCOMPARE(clip.size, cv::Size(kSourceSize.height, kSourceSize.width));
        QCOMPARE(clip.frames, 5);
    }

    // Frames of another size than the clip (a rotation during an episode) are fitted, not dropped.
    void framesOfAnotherSizeAreKept()
    {
        MainWindow w;
        prepare(w, media + "/source.avi", "clips_resized");
        runFrames(w, 3, {0});
        // Just the picture changes shape here; the clip is already open and keeps the size it
        // started with.
        P::currentFrame(w) = cv::Mat(kSourceSize.width, kSourceSize.height, CV_8UC3, cv::Scalar(1, 50, 100));
        runFrames(w, 3, {});
        w.stopCapture();
        const Clip clip = readClip(filesIn(P::detectionVideoFolder(w)).first());
        // 3 frames of the clip's own size and 3 of the other.
        QCOMPARE(clip.frames, 6);
        QCOMPARE(clip.size, kSourceSize);
    }

    void unknownFrameRateGives30Fps()
    {
        // A multipart JPEG stream carries no frame rate; GStreamer reports 0.
        const QString stream = media + "/norate.mjpg";
        QVERIFY(velmora::test::writeTestVideo(
            "appsrc ! videoconvert ! jpegenc ! multipartmux ! filesink location=\"" + stream + "\"", 3, 10.0,
            kSourceSize, [](int i) { return cv::Mat(kSourceSize, CV_8UC3, cv::Scalar(i * 40, 0, 0)); }, 0,
            cv::CAP_GSTREAMER));
        MainWindow w;
        prepare(w, media + "/source.avi", "clips_norate");
        // prepare() opened the ordinary 25 fps source; it is replaced by the stream without a
        // rate.
        P::capture(w).release();
        QVERIFY(
            P::capture(w).open("filesrc location=\"" + stream.toStdString()
                                   + "\" ! multipartdemux ! jpegdec ! videoconvert ! video/x-raw,format=BGR ! appsink",
                               cv::CAP_GSTREAMER));
        // Checks the precondition: if the stream reported a rate, the test would pass by the
        // fallback without touching it.
        QCOMPARE(P::capture(w).get(cv::CAP_PROP_FPS), 0.0);
        runFrames(w, 5, {0});
        w.stopCapture();
        const Clip clip = readClip(filesIn(P::detectionVideoFolder(w)).first());
        QCOMPARE(qRound(clip.fps), 30);
        QCOMPARE(clip.frames, 5);
    }

    void stoppingMidEpisodeClosesTheClip()
    {
        MainWindow w;
        prepare(w, media + "/source.avi", "clips_stop");
        // 10 of 31 frames, so the stop comes in the middle of the episode.
        runFrames(w, 10, {0});
        QVERIFY(P::detectionWriter(w).isOpened());
        QTest::ignoreMessage(QtDebugMsg, "Detection video writer released.");
        w.stopCapture();
        QVERIFY(!P::detectionWriter(w).isOpened());
        QVERIFY(!P::detectionRecording(w));
        QCOMPARE(readClip(filesIn(P::detectionVideoFolder(w)).first()).frames, 10);
        // Nothing more is written after the stop.
        runFrames(w, 5, {});
        // These ticks would have been buffer frames of the old episode, so an unchanged count
        // shows that stopping ended it.
        QCOMPARE(P::detectionFramesWritten(w), 10);
    }

    void noRecordingWhenSwitchedOff_data()
    {
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<bool>("record");
        QTest::newRow("recording on detection off") << true << false;
        QTest::newRow("detection off") << false << true;
    }

    void noRecordingWhenSwitchedOff()
    {
        QFETCH(bool, enabled);
        QFETCH(bool, record);
        MainWindow w;
        prepare(w, media + "/source.avi", "clips_off");
        P::yoloEnabled(w) = enabled;
        P::recordOnDetection(w) = record;
        // Two triggers, and still not even an empty file may appear: with either switch off, no
        // writer is opened.
        runFrames(w, 10, {0, 5});
        QVERIFY(filesIn(P::detectionVideoFolder(w)).isEmpty());
    }

    // Detection switched off during an episode: no more triggers, the episode runs out.
    void episodeRunsOutAfterDetectionIsSwitchedOff()
    {
        MainWindow w;
        prepare(w, media + "/source.avi", "clips_runout");
        runFrames(w, 5, {0});
        P::yoloEnabled(w) = false;
        // 26 of these 40 ticks complete the episode, 5 + 26 = 31. Switching detection off stops
        // new episodes, not the running one.
        runFrames(w, 40, {});
        QVERIFY(!P::detectionWriter(w).isOpened());
        QCOMPARE(readClip(filesIn(P::detectionVideoFolder(w)).first()).frames, 31);
    }

    void writerThatFailsToOpenStartsNoEpisode()
    {
        MainWindow w;
        prepare(w, media + "/source.avi", "clips_fail");
        // The scratch folder exists but the two levels below it do not, and the writer does not
        // create them.
        P::detectionVideoFolder(w) += "/missing/deeper";
        QTest::ignoreMessage(QtDebugMsg, QRegularExpression("^Detection VideoWriter opened: false , file: "));
        // The trigger is on the first frame alone and one message is expected, so the frames
        // without a trigger make no further attempt to open the file.
        runFrames(w, 3, {0});
        QVERIFY(!P::detectionRecording(w));
        QCOMPARE(P::detectionFramesWritten(w), 0);
    }
};

// The full QApplication is needed here, as the tests build windows and message boxes.
QTEST_MAIN(TestDetectionStages)
#include "tst_detectionstages.moc"
