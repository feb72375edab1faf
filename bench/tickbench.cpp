// The tick as the program runs it: MainWindow::processFrame on real video, with the
// stage clock switched on, next to the models' own forward passes on the same frames.
#include "bench/tickbench.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTextStream>
#include <QThread>
#include <QElapsedTimer>

#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>
#include <opencv2/videoio.hpp>

#include <algorithm>
#include <cstdio>

#include "bench/benchprobe.h"
#include "video/threadedvideowriter.h"
#include "faces/feranalyzer.h"
#include "faces/yunetdecoder.h"
#include "settings/configstore.h"
#include "tests/common/testvideo.h"

using P = MainWindowProbe;

namespace velmora::bench {

namespace {

QString namesFile(const QString &detector)
{
    return (detector == QLatin1String("standin") ? standinDir() : realsizeDir()) + "/coco.names";
}

// 1280 x 720 frames made from vtest.avi, for the figures quoted per 720p frame.
QString video720p(int frames)
{
    // The file name carries no frame count, so a video already on disk is reused whatever `frames`
    // says. Remove the file to have it made again with another length or source.
    const QString path = benchHome() + "/media/vtest-720p.avi";
    if (QFileInfo::exists(path))
        return path;
    QDir().mkpath(QFileInfo(path).path());
    velmora::test::writeTestVideo(path, frames, 10.0, cv::Size(1280, 720),
                                  velmora::test::framesOf(sharedMedia("vtest.avi"), cv::Size(1280, 720)));
    return path;
}

// How many frames the warm-up and the timed part of a configuration take, for the
// videos made to fit them.
int plannedWarmup = 10;
// runTickBench overwrites both counts from the options before it measures anything; the initial
// values apply until then. generatedVideo puts them in its file name and uses them to place the
// first tint and the first rectangle.
int plannedTimed = 150;

// Video made at run time so that the timed ticks, not the warm-up, meet new people and
// new objects. The warm-up frames are Megamind as it is; after them the picture is tinted
// red, blue and green in turn, a third of the timed frames each: to the stand-in
// recogniser three people distinct from the plain faces and from each other, so each
// tint brings enrolments. With `shapes` the picture sits on the left of a grey 1280 x 720
// canvas and, from the first timed frame on, solid rectangles of the stand-in detector's
// six colours appear one after another on the right and hop between two places, so new
// objects keep asking the trigger gate.
QString generatedVideo(bool shapes)
{
    // Both counts are part of the name because the picture changes at frame plannedWarmup. A run
    // with other counts thus makes its own video instead of reusing one whose new faces would
    // start inside the warm-up or too late.
    const QString path = QStringLiteral("%1/media/%2-%3-%4.avi")
                             .arg(benchHome(), shapes ? "shapes-720p" : "megamind-new-faces")
                             .arg(plannedWarmup)
                             .arg(plannedTimed);
    if (QFileInfo::exists(path))
        return path;
    QDir().mkpath(QFileInfo(path).path());
    const std::string source = sharedMedia("Megamind.avi").toStdString();
    cv::VideoCapture capture(source, cv::CAP_FFMPEG);
    cv::Mat picture;
    // The first frame is read here because its size decides the size of the plain video; the
    // lambda below then uses it as frame 0. If nothing can be read, the path comes back without a
    // file behind it, and openSource fails on it, which turns into the "cannot open" problem.
    if (!capture.read(picture))
        return path;
    const cv::Size size = shapes ? cv::Size(1280, 720) : picture.size();
    // Channels are in OpenCV's blue, green, red order, so {0, 0, 255} is red.
    const cv::Scalar tints[] = {{0, 0, 255}, {255, 0, 0}, {0, 255, 0}};
    // person, bicycle, car, motorbike, bus, truck
    const cv::Scalar colours[] = {{0, 0, 255}, {0, 255, 0}, {255, 0, 0}, {0, 255, 255}, {255, 255, 0}, {255, 0, 255}};
    // Rounded up so that the three tints cover the timed part without a fourth turn: 151 frames
    // give 51 per tint, and the last index, 150 / 51, is still 2. The lower bound of 1 keeps the
    // division in the lambda valid for a run without timed frames.
    const int tintFrames = std::max(1, (plannedTimed + 2) / 3);
    // Frames between the first showings of two neighbouring rectangles. With 150 timed frames it
    // is 8, so the six come in at timed frames 0, 8, 16, 24, 32 and 40, all within the first
    // third.
    const int stagger = std::max(1, plannedTimed / 18);
    // Longer than a tracked object lives unseen (10 frames), so every hop is a new object.
    constexpr int kHopFrames = 12;
    cv::Mat canvas;
    velmora::test::writeTestVideo(path, plannedWarmup + plannedTimed, 25.0, size, [&](int i) -> cv::Mat {
        // Frame 0 was read above. For later frames a fresh picture must be read, because the tint
        // is blended into `picture` itself and would otherwise build up. When the source runs out
        // it is opened again, so the video may be longer than the film it is made from.
        if (i > 0 && !capture.read(picture)) {
            capture.open(source, cv::CAP_FFMPEG);
            capture.read(picture);
        }
        // Negative during the warm-up, which leaves the picture untinted and, further down, keeps
        // the rectangles away.
        const int timed = i - plannedWarmup;
        if (timed >= 0) {
            // The blend takes half of the picture and half of the solid colour: a grey pixel (100,
            // 100, 100) under the red tint becomes (50, 50, about 178). The face stays visible to
            // the detector while its colours shift strongly.
            const cv::Mat solid(picture.size(), picture.type(), tints[(timed / tintFrames) % 3]);
            cv::addWeighted(picture, 0.5, solid, 0.5, 0.0, picture);
        }
        if (!shapes)
            return picture;
        canvas.create(size, CV_8UC3);
        // The canvas is reused between frames, so it has to be wiped; otherwise a rectangle that
        // hopped would remain at its old place too.
        canvas.setTo(cv::Scalar::all(128));
        // Centres a lower picture vertically and gives 0 for one taller than the canvas. The copy
        // below crops to 720 columns and to the canvas height, so the picture ends before x = 780,
        // where the rectangles begin, and both regions stay inside their images.
        const int top = std::max(0, (size.height - picture.rows) / 2);
        picture(cv::Rect(0, 0, std::min(picture.cols, 720), std::min(picture.rows, size.height)))
            .copyTo(canvas(cv::Rect(0, top, std::min(picture.cols, 720), std::min(picture.rows, size.height))));
        // One row per colour: rectangle k starts at y = 10 + 118 * k and is 100 high, so the last
        // one ends at 700 and neighbours are 18 pixels apart.
        for (int k = 0; timed >= 0 && k < 6; ++k) {
            if (timed < k * stagger)
                continue;
            // The place changes every 12 frames, counted from the rectangle's own first frame.
            // With a stagger of 8, rectangle 1 at timed frame 20 has been there for 12 frames, 12
            // / 12 is odd, and it stands at 1000. The left place ends at 950, so the two do not
            // overlap.
            const int x = ((timed - k * stagger) / kHopFrames) % 2 == 0 ? 780 : 1000;
            cv::rectangle(canvas, cv::Rect(x, 10 + 118 * k, 170, 100), colours[k], cv::FILLED);
        }
        return canvas;
    });
    return path;
}
} // namespace

// Tells whether the model files this configuration depends on exist, before a window is built for
// it. `why` must point to a string; it is written only when the answer is false, and measure puts
// it in the table as the reason for skipping.
bool TickConfig::available(QString *why) const
{
    // An empty detector name means object detection is off, and then no detector file is needed.
    if (!detector.isEmpty()) {
        for (const QString &file : {detectorFile(detector, ".cfg"), detectorFile(detector, ".weights")}) {
            if (!QFileInfo::exists(file)) {
                *why = file + " missing (build target velmora_realsize_weights)";
                return false;
            }
        }
    }
    if (faces && !QFileInfo::exists(standinSetDir() + "/" + kSFace)) {
        *why = "stand-in models missing (build targets velmora_standins, velmora_standins_realistic)";
        return false;
    }
    return true;
}

// ---- the models' own forward passes ----

struct ReferenceModels
{
    // Only the networks the configuration uses are loaded; the others stay empty and run() does
    // not touch them.
    cv::dnn::Net yunet;
    cv::dnn::Net sface;
    cv::dnn::Net fer;
    cv::dnn::Net yolo;
    // The names of the network's unconnected layers, looked up once at loading. Passing them to
    // forward makes it compute all of YOLO's output scales instead of the last layer alone.
    std::vector<cv::String> yoloOutputs;
    // Used for alignCrop alone. The recogniser pass that is timed goes through `sface`, so that
    // setInput and forward can be measured without the work around them.
    cv::Ptr<cv::FaceRecognizerSF> aligner;
};

// Loads instances separate from the window's, but from the same files that BenchWindow links into
// its model folder. The two sides therefore run the same weights, and the times can be set against
// each other.
ReferenceForwards::ReferenceForwards(const TickConfig &config)
    : models(std::make_unique<ReferenceModels>())
    , faces(config.faces)
    , detect(!config.detector.isEmpty())
{
    if (faces) {
        models->yunet = cv::dnn::readNet(sharedModel(kYuNet).toStdString());
        const QString standins = config.standinSetDir();
        models->sface = cv::dnn::readNet((standins + "/" + kSFace).toStdString());
        models->fer = cv::dnn::readNet((standins + "/" + kFer).toStdString());
        models->aligner = cv::FaceRecognizerSF::create((standins + "/" + kSFace).toStdString(), "");
    }
    if (detect) {
        models->yolo = cv::dnn::readNetFromDarknet(detectorFile(config.detector, ".cfg").toStdString(),
                                                   detectorFile(config.detector, ".weights").toStdString());
        // Fixes the pass to OpenCV's own implementation on the CPU.
        models->yolo.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
        models->yolo.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
        models->yoloOutputs = models->yolo.getUnconnectedOutLayersNames();
    }
}

// Defined here, where ReferenceModels is a complete type: the unique_ptr has to be able to delete
// it.
ReferenceForwards::~ReferenceForwards() = default;

// Times the bare forward passes for one frame: the face detector once, then the recogniser and the
// expression network for each face found, then YOLO once. Making the blobs, decoding and aligning
// lie outside the timed stretches. What the configuration does not use stays at the Frame's
// initial values.
ReferenceForwards::Frame ReferenceForwards::run(const cv::Mat &frame)
{
    Frame result;
    if (faces) {
        // The border is added on the right and at the bottom only, so a position in the padded
        // image is the same position in the frame. That is why the decoded rows can be used below
        // with the unpadded `frame`.
        const cv::Size padded = velmora::yunet::paddedSize(frame.size());
        cv::Mat paddedImage;
        cv::copyMakeBorder(frame, paddedImage, 0, padded.height - frame.rows, 0, padded.width - frame.cols,
                           cv::BORDER_CONSTANT, cv::Scalar::all(0));
        // The input is handed over inside the timing: OpenCV's setInput copies the blob
        // into the network, a cost no caller can avoid.
        const cv::Mat yunetBlob = cv::dnn::blobFromImage(paddedImage);
        std::vector<cv::Mat> outputs;
        double t0 = nowMs();
        models->yunet.setInput(yunetBlob);
        models->yunet.forward(outputs, velmora::yunet::outputNames());
        result.faceDetectMs = nowMs() - t0;
        const cv::Mat rows = velmora::yunet::decodeOutputs(outputs, padded, 0.8f, 0.3f, 100);
        for (int i = 0; i < rows.rows; ++i) {
            const cv::Mat row = rows.row(i);
            // Column 14 is the face's score. A row under 0.6 gets neither a recogniser nor an
            // expression pass and is not counted.
            if (row.at<float>(0, 14) < 0.6f)
                continue;
            cv::Mat aligned;
            models->aligner->alignCrop(frame, row, aligned);
            // The crop goes in at 112 x 112 with red and blue swapped, unscaled and with no mean
            // subtracted.
            const cv::Mat faceBlob =
                cv::dnn::blobFromImage(aligned, 1.0, cv::Size(112, 112), cv::Scalar(), true, false);
            t0 = nowMs();
            models->sface.setInput(faceBlob);
            models->sface.forward();
            // Added up over the faces of the frame; measure divides by the count to get the cost
            // of one pass.
            result.recogniseMs += nowMs() - t0;
            ++result.recogniseCount;

            // Columns 4 to 13 are five x, y pairs. The ten floats become a 5 x 1 matrix with two
            // channels, one point per row, and the clone gives it memory of its own, apart from
            // `rows`.
            const cv::Mat landmarks = row.colRange(4, 14).clone().reshape(2, 5);
            try {
                // This may throw, and so it stands before the timer and the counter: a face that
                // cannot be aligned adds neither time nor a count, and the mean per expression
                // pass stays correct.
                const cv::Mat ferBlob = FerAnalyzer::preprocess(frame, landmarks);
                t0 = nowMs();
                models->fer.setInput(ferBlob, "data");
                models->fer.forward("label");
                result.expressionMs += nowMs() - t0;
                ++result.expressionCount;
            } catch (const cv::Exception &) {
                // no alignment for these landmarks: the tick skips the face too
            }
        }
    }
    if (detect) {
        // Pixels are scaled from 0..255 to 0..1 and red and blue are swapped. Without cropping,
        // the whole frame is squeezed into 416 x 416, so a 1280 x 720 picture loses its
        // proportions.
        const cv::Mat yoloBlob =
            cv::dnn::blobFromImage(frame, 1.0 / 255.0, cv::Size(416, 416), cv::Scalar(), true, false, CV_32F);
        std::vector<cv::Mat> outputs;
        const double t0 = nowMs();
        models->yolo.setInput(yoloBlob);
        models->yolo.forward(outputs, models->yoloOutputs);
        result.objectDetectMs = nowMs() - t0;
    }
    return result;
}

// ---- one configuration through the window ----

BenchWindow::BenchWindow(const TickConfig &config)
    : config(config)
{
    // Pairs of an existing file and the name it gets in the model folder. The constructor prepares
    // folder, settings and database first, then builds the window, opens the video and starts it.
    // If a step fails, `problem` is set; callers must check that it is empty before they call
    // tick().
    QList<QPair<QString, QString>> links;
    if (config.faces) {
        links << qMakePair(sharedModel(kYuNet), QString(kYuNet))
              << qMakePair(config.standinSetDir() + "/" + kSFace, QString(kSFace))
              << qMakePair(config.standinSetDir() + "/" + kFer, QString(kFer));
    }
    if (!config.detector.isEmpty()) {
        // Whichever detector is configured, its files get the same three names, so the window
        // loads the chosen one without having to know which it is.
        links << qMakePair(detectorFile(config.detector, ".cfg"), QStringLiteral("yolov4.cfg"))
              << qMakePair(detectorFile(config.detector, ".weights"), QStringLiteral("yolov4.weights"))
              << qMakePair(namesFile(config.detector), QStringLiteral("coco.names"));
    }
    const QString models = modelFolder(config.key(), links);
    // The settings below send recordings, faces, clips and images into this folder. It is kept in
    // outFolder because Tally::take counts the files in its subfolders.
    const QString out = scratchDir("out-" + config.key());
    outFolder = out;

    {
        const auto settings = velmora::openSettings();
        // Drops what the configuration before this one has set, so that the values below are the
        // whole difference from the defaults.
        settings->clear();
        settings->setValue("Process/recognizeFace", config.faces);
        settings->setValue("YOLO/enable", !config.detector.isEmpty());
        settings->setValue("YOLO/selected_classes", QStringList{"person", "car", "bicycle"});
        settings->setValue("Process/AddDateTimeToFrame", config.stamp);
        settings->setValue("Save/OutputFolder", out + "/recordings");
        settings->setValue("Save/ImageFolder", out + "/faces");
        settings->setValue("YOLO/detectionVideoFolder", out + "/clips");
        settings->setValue("YOLO/detectionImageFolder", out + "/images");
        // Clips and saved images belong to both kinds of configuration: `clip` holds one clip open
        // for the whole run, `triggers` lets detections start their own.
        settings->setValue("YOLO/recordOnDetection", config.clip || config.triggers);
        settings->setValue("YOLO/preDetectionSeconds", config.preDetectionSeconds);
        settings->setValue("YOLO/enableSaveOnDetection", config.clip || config.triggers);
        // Replaces the three classes set above with the six that generatedVideo draws, so that
        // none of its rectangles is left out by the class selection.
        if (config.triggers) {
            settings->setValue("YOLO/selected_classes",
                               QStringList{"person", "bicycle", "car", "motorbike", "bus", "truck"});
            settings->setValue("YOLO/enableBeepOnDetection", true);
            // The shortest interval the settings allow, so that most triggers get their reaction.
            settings->setValue("YOLO/beepIntervalMs", 100);
        }
        settings->setValue("Save/VideoFormat", config.videoFormat);
    }
    // A fresh face store for every configuration.
    const QString databaseFile = velmora::configDirectory() + "/faces.db";
    // SQLite keeps its write-ahead log and shared memory in files beside the database. They have
    // to go with it, since a log left behind belongs to the deleted store. This happens before the
    // window is made, while this bench has no window with the store open.
    for (const char *suffix : {"", "-wal", "-shm"})
        QFile::remove(databaseFile + suffix);

    // The current directory belongs to the whole process. It points to the linked model folder
    // only while MainWindow is constructed and is put back at once, so that relative paths used
    // later keep their meaning.
    const QString previous = QDir::currentPath();
    QDir::setCurrent(models);
    window = std::make_unique<MainWindow>();
    QDir::setCurrent(previous);
    window->resize(1280, 800);
    window->show();
    // Lets the show and resize events be handled now, so that this first layout does not fall into
    // a measured paint.
    QApplication::processEvents();

    // Without these checks a window whose models failed to load would still tick, only faster, and
    // its figures would look like a good result.
    if (config.faces && !P::hasFaceModels(*window)) {
        problem = "face models not loaded";
        return;
    }
    if (!config.detector.isEmpty() && !P::hasObjectDetector(*window)) {
        problem = "detector not loaded";
        return;
    }
    if (!openSource()) {
        problem = "cannot open " + videoPath();
        return;
    }
    // In milliseconds this is almost 28 hours. It is set before the start so that playback begins
    // with it already in place.
    P::delayMs(*window) = 100000000; // the benchmark drives every tick
    window->onStartPauseClicked();
    if (!P::isRunning(*window)) {
        problem = "video did not start";
        return;
    }
    if (config.record) {
        // A failure here does not return, but a non-empty `problem` is enough for measure to skip
        // the configuration.
        window->toggleRecording();
        if (!P::isRecording(*window))
            problem = "recording did not start";
    }
    if (config.clip) {
        // Natural video makes no trigger with these models, so the clip is held open the
        // way a running detection episode holds it.
        P::postDetectionBufferFrames(*window) = 1 << 30;
        // The writer is opened first, and the recording state is set only when that worked, so the
        // window does not believe in a clip that has no file.
        if (window->openDetectionVideoWriter()) {
            P::detectionRecording(*window) = true;
            // 1 << 30 is more than a thousand million, far above the number of ticks in a run, so
            // the countdown does not end the clip early.
            P::postDetectionCountdown(*window) = 1 << 30;
        } else {
            problem = "detection clip did not open";
        }
    }
    QApplication::processEvents();
}

BenchWindow::~BenchWindow()
{
    // Capture is stopped while the window still exists, then the window is destroyed, and at last
    // the events still queued are handled, so that they do not run into the window of the next
    // configuration.
    if (window)
        window->stopCapture();
    window.reset();
    QApplication::processEvents();
}

// Turns the configuration's video name into a file: two kinds are made on demand and reused from
// disk, an absolute path is taken as it is, and any other name is looked up in the shared media.
// The first call can take long because it may write a whole video.
QString BenchWindow::videoPath() const
{
    if (config.video == QLatin1String("720p"))
        return video720p(400);
    if (config.video == QLatin1String("720p-shapes") || config.video == QLatin1String("megamind-new-faces"))
        return generatedVideo(config.video == QLatin1String("720p-shapes"));
    if (QFileInfo(config.video).isAbsolute())
        return config.video;
    return sharedMedia(config.video);
}

// Opens the same file twice, once as the window's own capture and once as `lockstep`. tick() reads
// one frame from each per round, which is how the reference passes get the very picture the window
// processes. Both must open, or there is nothing to compare.
bool BenchWindow::openSource()
{
    const std::string path = videoPath().toStdString();
    P::capture(*window).release();
    if (!P::capture(*window).open(path, cv::CAP_FFMPEG))
        return false;
    // The capture was put in place directly and not through the window, so the state that goes
    // with a file source is set by hand here.
    P::sourceKind(*window) = QStringLiteral("file");
    P::fastFilePlayback(*window) = true;
    lockstep.release();
    return lockstep.open(path, cv::CAP_FFMPEG);
}

// Runs one tick and fills `sample` with its frame, stage times, tick time and paint time.
// `beforeTick`, if given, gets the frame before any clock runs. Returns false when two rounds in a
// row yield no frame.
bool BenchWindow::tick(TickSample &sample, const std::function<void(const cv::Mat &)> &beforeTick)
{
    // Two rounds are enough: the first may hit the end of the file and rewind, and the second then
    // starts at frame 0. If that fails too, the video has no readable frame.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // The same frame as the tick is about to read, from a capture of its own.
        lockstep.read(sample.frame);
        // At the end of the file it is `lockstep` that comes up empty first, so processFrame is
        // not called for a frame that does not exist and the window is not led to end its
        // playback.
        if (!sample.frame.empty()) {
            if (beforeTick)
                beforeTick(sample.frame);
            clock.activate();
            // The result is thrown away: whatever the clock has gathered before this moment must
            // not count towards this tick.
            clock.take();
            const double t0 = nowMs();
            window->processFrame();
            const double t1 = nowMs();
            sample.stages = clock.take();
            clock.deactivate();
            sample.tickMs = t1 - t0;
            // If the window holds no frame after the tick, the sample is not used. Control falls
            // through to the rewind and the second round overwrites it.
            if (!P::currentFrame(*window).empty()) {
                // The paint the user waits for: the label repainted now (the event loop
                // alone may leave it to a later update request), then the events after it.
                const double t2 = nowMs();
                P::videoLabel(*window)->repaint();
                QApplication::processEvents();
                sample.eventLoopMs = nowMs() - t2;
                return true;
            }
        }
        // End of the file: play it again from the start.
        const double position = 0.0;
        // Both captures go back together. Rewinding one alone would leave the reference passes
        // working on other frames than the tick.
        P::capture(*window).set(cv::CAP_PROP_POS_FRAMES, position);
        lockstep.set(cv::CAP_PROP_POS_FRAMES, position);
        ++loops;
    }
    return false;
}

// ---- the table ----

namespace {

struct ConfigResult
{
    TickConfig config;
    // Empty after a full run. With `ticks` at 0 the tables show the configuration as skipped; if
    // the run broke off later, the ticks measured up to then are still reported.
    QString problem;
    std::vector<double> tickMs;
    std::vector<double> forwardMs;     // the separate reference passes
    std::vector<double> tickForwardMs; // the tick's own passes, timed inside it
    // The repaint of the video label and the events handled after the tick.
    std::vector<double> eventLoopMs;
    // Sums over the timed ticks; stageMs turns them into means.
    StageClock::Sample stageTotals;
    double refFaceDetect = 0, refRecognise = 0, refExpression = 0, refObject = 0;
    // These count the calls the tick made, taken from its stage clock, while faceCount adds up the
    // faces the reference passes ran on. The two may differ.
    int refRecogniseCount = 0, refExpressionCount = 0;
    int faceCount = 0;
    int ticks = 0;
    int galleryVectors = 0;
    double writerThreadMs = 0;       // encoding done by the writers' own threads while timed
    std::vector<double> withPaintMs; // the tick and the paint after it
    // What the timed ticks did, and the ticks in which it happened.
    int enrolments = 0, triggers = 0, rows = 0, faceRows = 0, images = 0, faceImages = 0, clips = 0;
    // Every timed tick goes into exactly one of the three: a tick with a reaction counts as that
    // even if it also enrolled a face.
    std::vector<double> reactionTickMs, enrolmentTickMs, otherTickMs;
};

// Gives 0 for a folder that does not exist, as an output folder may not before its first file is
// saved.
int filesIn(const QString &folder)
{
    return int(QDir(folder).entryList(QDir::Files).size());
}

// Reads through the default connection. The table name goes into the statement as it stands, so
// pass a fixed name. A query that fails counts as 0 rows.
int rowsIn(const char *table)
{
    QSqlQuery query(QSqlDatabase::database());
    if (query.exec(QStringLiteral("SELECT COUNT(*) FROM ") + QLatin1String(table)) && query.next())
        return query.value(0).toInt();
    return 0;
}

// Files, rows and log lines at one moment, to tell what the timed ticks added.
struct Tally
{
    MessageCounts messages;
    int rows = 0, faceRows = 0, images = 0, faceImages = 0, clips = 0;

    // Takes totals, not changes: measure takes one before the first timed tick and one after the
    // last, and subtracts. What earlier configurations added to the message counts drops out that
    // way.
    static Tally take(const QString &out)
    {
        Tally t;
        t.messages = messageCounts();
        t.rows = rowsIn("yolodets");
        t.faceRows = rowsIn("faces");
        t.images = filesIn(out + "/images");
        t.faceImages = filesIn(out + "/faces");
        t.clips = filesIn(out + "/clips");
        return t;
    }
};

// Runs one configuration from start to end: check the files, build the window, load the reference
// networks, tick through warm-up and timed part, then read the totals. Returning early leaves
// `ticks` at 0 and the reason in `problem`. The window closes when the function ends, so
// configurations do not overlap.
ConfigResult measure(const TickConfig &config, const Options &options)
{
    ConfigResult result;
    result.config = config;
    QString why;
    if (!config.available(&why)) {
        result.problem = why;
        return result;
    }
    std::fprintf(stderr, "tick: %s ...\n", qPrintable(config.label));
    BenchWindow bench(config);
    if (!bench.problem.isEmpty()) {
        result.problem = bench.problem;
        return result;
    }
    ReferenceForwards reference(config);
    // Running means of the per-face passes, for ticks whose own frame gave no sample.
    double meanRecognise = 0.0;
    // A frame with faces replaces the value by its own mean per pass, and a frame without any
    // leaves it as it is. Until the first face is seen it is 0. Warm-up frames set it too, so the
    // first timed ticks can already have a value.
    double meanExpression = 0.0;
    int total = options.warmupFrames + options.framesPerConfig;
    double encodedBefore = 0.0;
    int enrolled = 0;
    // Each emission of the signal counts as one enrolment. With the window as context object the
    // connection ends together with it.
    QObject::connect(bench.window.get(), &MainWindow::faceTableUpdate, bench.window.get(), [&enrolled] { ++enrolled; });
    Tally before;
    QElapsedTimer pace;
    pace.start();
    for (int i = 0; i < total; ++i) {
        // The starting point of the timed part, taken before its first tick. Video encoding,
        // files, rows and enrolments from the warm-up lie before it and drop out of the
        // differences.
        if (i == options.warmupFrames) {
            encodedBefore = ThreadedVideoWriter::totalEncodeMs();
            before = Tally::take(bench.outFolder);
            enrolled = 0;
        }
        const int enrolledBefore = enrolled;
        // Kept so that the tick can be sorted after it has run: a higher count afterwards means a
        // reaction happened in it.
        const int rowsBefore = messageCounts().detectionRows;
        if (config.frameIntervalMs > 0.0) {
            // Only the rest of the interval is slept. At 30 fps the interval is 33.3 ms; if the
            // round before took 20 ms, reference passes included, 13.3 ms remain. A round that
            // took longer gets no sleep, and since the clock restarts each time, the delay is not
            // caught up later.
            const double wait = config.frameIntervalMs - double(pace.nsecsElapsed()) / 1e6;
            if (wait > 0.0)
                QThread::usleep(static_cast<unsigned long>(wait * 1000.0));
            pace.restart();
        }
        // Whichever runs second finds the networks' weights warm in the caches: the
        // reference passes go before the tick on every other frame, so neither side
        // gains in the means.
        TickSample sample;
        ReferenceForwards::Frame ref;
        const bool referenceFirst = i % 2 == 1;
        const auto runReference = [&](const cv::Mat &frame) { ref = reference.run(frame); };
        // On odd ticks the reference passes are handed in as a callback, because the frame is
        // known only once tick() has read it.
        if (!bench.tick(sample, referenceFirst ? std::function<void(const cv::Mat &)>(runReference) : nullptr)) {
            result.problem = "no frames";
            break;
        }
        if (!referenceFirst)
            ref = reference.run(sample.frame);
        // The mean per pass is refreshed before the warm-up check below, so the warm-up serves
        // these values although its ticks are not recorded.
        if (ref.recogniseCount > 0)
            meanRecognise = ref.recogniseMs / ref.recogniseCount;
        if (ref.expressionCount > 0)
            meanExpression = ref.expressionMs / ref.expressionCount;
        if (i < options.warmupFrames)
            continue;

        // The tick's own call counts are used, not the number of faces the reference found: the
        // tick may run a network for fewer faces. With 5 ms for YuNet, two recogniser calls at 8
        // ms, two expression calls at 3 ms and no YOLO, the forward cost is 5 + 16 + 6 + 0 = 27
        // ms.
        const int recogniseCalls = sample.stages.calls[int(Stage::Recognise)];
        const int expressionCalls = sample.stages.calls[int(Stage::Expression)];
        const double forward =
            ref.faceDetectMs + recogniseCalls * meanRecognise + expressionCalls * meanExpression + ref.objectDetectMs;
        result.tickMs.push_back(sample.tickMs);
        result.withPaintMs.push_back(sample.tickMs + sample.eventLoopMs);
        // The reaction is tested first, so it wins over an enrolment in the same tick.
        if (messageCounts().detectionRows > rowsBefore)
            result.reactionTickMs.push_back(sample.tickMs);
        else if (enrolled > enrolledBefore)
            result.enrolmentTickMs.push_back(sample.tickMs);
        else
            result.otherTickMs.push_back(sample.tickMs);
        result.forwardMs.push_back(forward);
        result.tickForwardMs.push_back(double(sample.stages.ns[size_t(Stage::Forward)]) / 1e6);
        result.eventLoopMs.push_back(sample.eventLoopMs);
        for (int s = 0; s < StageClock::kStageCount; ++s) {
            result.stageTotals.ns[size_t(s)] += sample.stages.ns[size_t(s)];
            result.stageTotals.calls[size_t(s)] += sample.stages.calls[size_t(s)];
        }
        result.refFaceDetect += ref.faceDetectMs;
        // The same products as in `forward`, so the rows per network in the stage table add up to
        // the mean of forwardMs.
        result.refRecognise += recogniseCalls * meanRecognise;
        result.refExpression += expressionCalls * meanExpression;
        result.refObject += ref.objectDetectMs;
        result.refRecogniseCount += recogniseCalls;
        result.refExpressionCount += expressionCalls;
        result.faceCount += ref.recogniseCount;
        ++result.ticks;
    }
    result.galleryVectors = P::knownFaces(*bench.window).vectorCount();
    // Without a timed tick, `before` may not have been taken, and the differences would count the
    // warm-up or things left over from earlier.
    if (result.ticks > 0) {
        const Tally after = Tally::take(bench.outFolder);
        result.enrolments = enrolled;
        result.triggers = after.messages.triggers - before.messages.triggers;
        result.rows = after.rows - before.rows;
        result.faceRows = after.faceRows - before.faceRows;
        result.images = after.images - before.images;
        result.faceImages = after.faceImages - before.faceImages;
        result.clips = after.clips - before.clips;
    }
    // The encoding total is shared by all writers and grows while the program runs, hence the
    // difference. It is read while the window is still open, so what the writers encode as they
    // are closed is not included.
    result.writerThreadMs = ThreadedVideoWriter::totalEncodeMs() - encodedBefore;
    return result;
}

double perTick(double total, int ticks)
{
    return ticks > 0 ? total / ticks : 0.0;
}

// The mean over all timed ticks, including those in which the stage did not run. A stage of 10 ms
// that ran in every fifth tick shows as 2 ms.
double stageMs(const ConfigResult &r, Stage stage)
{
    return perTick(double(r.stageTotals.ns[size_t(stage)]) / 1e6, r.ticks);
}

// The stages are timed exclusively, so a nested stage is not counted twice and the sum can be
// subtracted from the tick to get the untimed rest.
double stagesSumMs(const ConfigResult &r)
{
    double sum = 0.0;
    for (int s = 0; s < StageClock::kStageCount; ++s)
        sum += stageMs(r, Stage(s));
    return sum;
}

} // namespace

// Builds the list in the order of the tables. A label is more than a title: key() derives the
// output folder and the figure names from it, so labels must still differ once their punctuation
// is gone.
QList<TickConfig> tickConfigs(const Options &options)
{
    QList<TickConfig> configs;
    // Takes the fields that nearly every configuration sets; the rarer ones are set on
    // configs.last() straight after the call, before another one is added.
    auto add = [&configs](QString label, QString video, bool faces, QString detector, bool stamp, bool record,
                          bool clip) {
        TickConfig c;
        c.label = std::move(label);
        c.video = std::move(video);
        c.faces = faces;
        c.detector = std::move(detector);
        c.stamp = stamp;
        c.record = record;
        c.clip = clip;
        configs << c;
    };
    add("off, 720p", "720p", false, "", false, false, false);
    add("off, 720p, stamp + recording", "720p", false, "", true, true, false);
    add("off, 720p, stamp + recording (.avi)", "720p", false, "", true, true, false);
    configs.last().videoFormat = QStringLiteral(".avi");
    // A camera's pace: the writer threads keep up, and the tick pays for the copy only.
    add("off, 720p, stamp + recording, 30 fps", "720p", false, "", true, true, false);
    configs.last().frameIntervalMs = 1000.0 / 30.0;
    add("off, 720p, stamp + recording (.avi), 30 fps", "720p", false, "", true, true, false);
    configs.last().videoFormat = QStringLiteral(".avi");
    configs.last().frameIntervalMs = 1000.0 / 30.0;
    // The frame timer's own default interval (10 ms): the fastest a file plays in the program.
    add("off, 720p, stamp + recording, 10 ms timer", "720p", false, "", true, true, false);
    configs.last().frameIntervalMs = 10.0;
    add("off, 720p, stamp + recording (.avi), 10 ms timer", "720p", false, "", true, true, false);
    configs.last().videoFormat = QStringLiteral(".avi");
    configs.last().frameIntervalMs = 10.0;
    add("faces (Megamind)", "Megamind.avi", true, "", false, false, false);
    add("detection, stand-in (vtest)", "vtest.avi", false, "standin", false, false, false);
    // The same with clips, and with 5 s kept before each trigger: what keeping them costs.
    add("detection, stand-in (vtest) + clip", "vtest.avi", false, "standin", false, false, true);
    add("detection, stand-in (vtest) + clip, 5 s before", "vtest.avi", false, "standin", false, false, true);
    configs.last().preDetectionSeconds = 5;
    if (!options.smoke) {
        add("detection, YOLOv4-tiny (vtest)", "vtest.avi", false, "yolov4-tiny", false, false, false);
        add("detection, YOLOv4 (vtest)", "vtest.avi", false, "yolov4", false, false, false);
        add("faces + YOLOv4-tiny (Megamind)", "Megamind.avi", true, "yolov4-tiny", false, false, false);
        add("faces + YOLOv4 (Megamind)", "Megamind.avi", true, "yolov4", false, false, false);
        add("everything, YOLOv4 + stamp + recording + clip", "Megamind.avi", true, "yolov4", true, true, true);
    }
    add("everything, stand-in + stamp + recording + clip", "Megamind.avi", true, "standin", true, true, true);
    // Natural video gives these detectors nothing to detect: on the shapes video the
    // stand-in detects, the gate lets triggers through and the reactions run, paced as a
    // camera delivers frames.
    add("detection, stand-in, triggers + reactions (720p shapes, 30 fps)", "720p-shapes", false, "standin", false,
        false, false);
    // `clip` stays off here: clips are to be opened by the detections themselves and not held open
    // by the constructor.
    configs.last().triggers = true;
    configs.last().frameIntervalMs = 1000.0 / 30.0;
    add("everything, stand-in + triggers + reactions + stamp + recording (720p shapes, 30 fps)", "720p-shapes", true,
        "standin", true, true, false);
    configs.last().triggers = true;
    configs.last().frameIntervalMs = 1000.0 / 30.0;
    // New faces come after the warm-up, so enrolments fall inside the timed ticks.
    for (TickConfig &c : configs) {
        // Only the video changes. The label keeps its name, and with it the key under which the
        // figures are reported.
        if (c.faces && c.video == QLatin1String("Megamind.avi"))
            c.video = QStringLiteral("megamind-new-faces");
    }

    // Every face configuration once more with the cost-realistic recogniser and expression network.
    QList<TickConfig> withBothSets;
    for (const TickConfig &c : configs) {
        withBothSets << c;
        if (c.faces) {
            TickConfig realistic = c;
            realistic.standins = QStringLiteral("realistic");
            realistic.label += QStringLiteral(", cost-realistic stand-ins");
            withBothSets << realistic;
            // Added only when the networks are there, so a machine without them shows no skipped
            // rows; the report's first paragraph gives the reason instead.
            if (!realNetworkDir().isEmpty()) {
                TickConfig real = c;
                real.standins = QStringLiteral("real");
                real.label += QStringLiteral(", published networks");
                withBothSets << real;
            }
        }
    }
    return withBothSets;
}

void runTickBench(const Options &options, Report &report)
{
    // Must come before the first measure, because generatedVideo reads both counts when a window
    // asks for its video.
    plannedWarmup = options.warmupFrames;
    plannedTimed = options.framesPerConfig;
    QList<ConfigResult> results;
    const QList<TickConfig> configs = tickConfigs(options);
    // A label given in full picks that configuration alone, even where it begins others' labels.
    const bool exact = std::any_of(configs.begin(), configs.end(),
                                   [&options](const TickConfig &c) { return c.label == options.configFilter; });
    for (const TickConfig &config : configs) {
        // The filter "faces (Megamind)" equals a label and runs that one alone, without its
        // cost-realistic variant. "vtest" equals none and runs all whose label contains it, and an
        // empty filter lets every configuration through.
        if (exact ? config.label == options.configFilter : config.label.contains(options.configFilter))
            results << measure(config, options);
    }

    report.heading("Tick per configuration");
    report.paragraph(QStringLiteral("%1 timed ticks per configuration after %2 warm-up ticks; times in ms. "
                                    "\"forward\" is the models' own forward passes on the same frames "
                                    "(YuNet once, the recogniser and the expression network once per face the "
                                    "tick ran them for, YOLO once), measured in the same run with separate "
                                    "network instances. \"forward in the tick\" is the tick's own passes "
                                    "(setInput and forward), timed inside it; \"not forward\" is the rest of "
                                    "the tick. The tick (`processFrame`) reads the frame from the file itself "
                                    "(stage \"acquire\" below). \"paint\" is the window showing it: the video "
                                    "label repainted at once and the events after the tick; \"tick + paint\" is "
                                    "what each frame costs in all, and its fps what the window can show. Face "
                                    "configurations run with the light stand-ins for the recogniser and the "
                                    "expression network, and again with the cost-realistic ones where the label "
                                    "says so (tools/STANDINS.md), and with the published networks where they "
                                    "were fetched. %3")
                         .arg(options.framesPerConfig)
                         .arg(options.warmupFrames)
                         .arg([] {
                             // realNetworkDir fills in why it found nothing; with the networks
                             // present the placeholder becomes empty.
                             QString why;
                             return realNetworkDir(&why).isEmpty()
                                        ? QStringLiteral("The published networks were not run: ") + why
                                        : QString();
                         }()));
    Table summary({"configuration", "fps", "tick median", "tick p95", "forward (mean)", "tick ÷ forward",
                   "forward in the tick", "not forward (mean)", "paint (mean)", "tick + paint median",
                   "tick + paint p95", "fps with paint"});
    for (const ConfigResult &r : results) {
        // Only a configuration without a single timed tick is shown as skipped. The cells are
        // padded to the twelve columns of the header.
        if (!r.problem.isEmpty() && r.ticks == 0) {
            summary.add({r.config.label, "skipped: " + r.problem, "", "", "", "", "", "", "", "", "", ""});
            continue;
        }
        const Summary tick = summarise(r.tickMs);
        const Summary forward = summarise(r.forwardMs);
        const Summary paint = summarise(r.eventLoopMs);
        const Summary withPaint = summarise(r.withPaintMs);
        const double inTick = summarise(r.tickForwardMs).mean;
        // A ratio of the two means, not a mean of ratios, so single slow ticks weigh by their
        // length. Without forward passes it is 0 and shown as a dash.
        const double ratio = forward.mean > 0 ? tick.mean / forward.mean : 0.0;
        // Frames per second come from the mean: a mean tick of 25 ms gives 1000 / 25 = 40.
        summary.add({r.config.label, fmt(tick.mean > 0 ? 1000.0 / tick.mean : 0.0, 1), fmt(tick.median), fmt(tick.p95),
                     forward.mean > 0 ? fmt(forward.mean) : "–", forward.mean > 0 ? fmt(ratio, 3) : "–",
                     inTick > 0 ? fmt(inTick) : "–", fmt(tick.mean - inTick), fmt(paint.mean), fmt(withPaint.median),
                     fmt(withPaint.p95), fmt(withPaint.mean > 0 ? 1000.0 / withPaint.mean : 0.0, 1)});
        if (forward.mean > 0)
            report.figure("tick_over_forward/" + r.config.key(), ratio);
        report.figure("tick_ms/" + r.config.key(), tick.mean);
        report.figure("tick_with_paint_ms/" + r.config.key(), withPaint.mean);
    }
    report.table(summary);

    report.heading("What the timed ticks did");
    report.paragraph(QStringLiteral(
        "Counted over the timed ticks only (the warm-up's are left out). Enrolments are new rows in `faces` "
        "(each with its face image); triggers are objects the gate let through; a reaction beeps, saves the "
        "frame and writes a `yolodets` row; clips are detection clips opened. The shapes video keeps its "
        "rectangles out of the warm-up, the face videos bring new people (tints) after it. "
        "The reaction interval is 100 ms in the trigger configurations (default 3000 ms)."));
    Table happened({"configuration", "enrolments (face images)", "triggers", "reactions: rows (images)", "clips",
                    "tick median with a reaction (n)", "with an enrolment (n)", "other ticks (n)"});
    // The number in brackets is how many ticks the median rests on; a median over a handful
    // deserves less weight.
    const auto medianOf = [](const std::vector<double> &v) {
        return v.empty() ? QStringLiteral("–") : QStringLiteral("%1 (%2)").arg(fmt(summarise(v).median)).arg(v.size());
    };
    for (const ConfigResult &r : results) {
        // With neither faces nor a detector there is nothing to enrol or to trigger, so such
        // configurations get no row here.
        if (r.ticks == 0 || (!r.config.faces && r.config.detector.isEmpty()))
            continue;
        happened.add({r.config.label, QStringLiteral("%1 (%2)").arg(r.faceRows).arg(r.faceImages),
                      QString::number(r.triggers), QStringLiteral("%1 (%2)").arg(r.rows).arg(r.images),
                      QString::number(r.clips), medianOf(r.reactionTickMs), medianOf(r.enrolmentTickMs),
                      medianOf(r.otherTickMs)});
    }
    report.table(happened);

    report.heading("Stages per configuration (mean ms per tick, exclusive)");
    // The header leaves out configurations without ticks. Every loop that fills a row must skip
    // the same ones, or the cells slide under the wrong configuration.
    QStringList header{"stage"};
    for (const ConfigResult &r : results) {
        if (r.ticks > 0)
            header << r.config.label;
    }
    Table stages(header);
    for (int s = 0; s < StageClock::kStageCount; ++s) {
        QStringList row{StageClock::name(Stage(s))};
        bool any = false;
        for (const ConfigResult &r : results) {
            if (r.ticks == 0)
                continue;
            const double ms = stageMs(r, Stage(s));
            // A dash means the stage was not called at all, while 0.000 means it ran too briefly
            // to show. A stage that no configuration called gets no row.
            any = any || r.stageTotals.calls[size_t(s)] > 0;
            row << (r.stageTotals.calls[size_t(s)] > 0 ? fmt(ms, 3) : "–");
        }
        if (any)
            stages.add(row);
    }
    QStringList rest{"rest of the tick (untimed)"};
    QStringList tickRow{"**tick (mean)**"};
    QStringList fwdFace{"forward: YuNet"};
    QStringList fwdRec{"forward: recogniser (all faces)"};
    QStringList fwdExp{"forward: expression (all faces)"};
    QStringList fwdObj{"forward: YOLO"};
    QStringList faces{"faces recognised per tick"};
    QStringList gallery{"gallery vectors at the end"};
    QStringList encoding{"encoding on the writer threads (beside the tick)"};
    QStringList paintRow{"paint after the tick (repaint and events)"};
    QStringList withPaintRow{"**tick + paint (mean)**"};
    for (const ConfigResult &r : results) {
        if (r.ticks == 0)
            continue;
        const double tick = summarise(r.tickMs).mean;
        // What no stage claims: a tick of 12.0 ms whose stages add up to 11.4 ms leaves 0.6 ms.
        rest << fmt(tick - stagesSumMs(r), 3);
        tickRow << fmt(tick, 3);
        fwdFace << fmt(perTick(r.refFaceDetect, r.ticks), 3);
        fwdRec << fmt(perTick(r.refRecognise, r.ticks), 3);
        fwdExp << fmt(perTick(r.refExpression, r.ticks), 3);
        fwdObj << fmt(perTick(r.refObject, r.ticks), 3);
        faces << fmt(perTick(r.refRecogniseCount, r.ticks), 2);
        gallery << QString::number(r.galleryVectors);
        // Shown where a recording or a clip may be written. This time passes on other threads, so
        // it is not part of the tick and must not be added to it.
        encoding << (r.config.record || r.config.clip || r.config.triggers ? fmt(perTick(r.writerThreadMs, r.ticks), 3)
                                                                           : "–");
        paintRow << fmt(summarise(r.eventLoopMs).mean, 3);
        withPaintRow << fmt(summarise(r.withPaintMs).mean, 3);
    }
    for (const QStringList &row :
         {rest, tickRow, paintRow, withPaintRow, fwdFace, fwdRec, fwdExp, fwdObj, faces, gallery, encoding})
        stages.add(row);
    report.table(stages);

    // The goals, as ratios of this run.
    report.heading("Goals in this run");
    // Not-forward work is the tick less its own passes: a pass slowed by the machine's
    // other work then stays a pass. The difference to the separate passes is shown beside it.
    Table goals({"goal", "measured", "held", "against the separate passes"});
    for (const ConfigResult &r : results) {
        if (r.ticks == 0)
            continue;
        const double tick = summarise(r.tickMs).mean;
        const double forward = summarise(r.forwardMs).mean;
        const double inTick = summarise(r.tickForwardMs).mean;
        if (r.config.faces && !r.config.detector.isEmpty() && r.config.detector != QLatin1String("standin")
            && forward > 0 && inTick > 0) {
            // For example, a tick of 210 ms with 200 ms of its own passes has 10 / 200 = 5.0 %
            // extra and just holds. Against separate passes of 205 ms the same tick shows 2.4 %,
            // which is for information and does not decide the goal.
            const double extra = (tick - inTick) / inTick * 100.0;
            const double separate = (tick - forward) / forward * 100.0;
            goals.add({"not-forward work ≤ 5 % of the forward passes: " + r.config.label, fmt(extra, 1) + " %",
                       extra <= 5.0 ? "yes" : "**no**", fmt(separate, 1) + " %"});
            report.figure("not_forward_percent/" + r.config.key(), extra);
        }
        if (r.config.video == QLatin1String("720p")) {
            // Reading the frame is taken off because it depends on the video file: a tick of 6.5
            // ms with 5.0 ms in the acquire stage counts as 1.5 ms and holds.
            const double extra = tick - stageMs(r, Stage::Acquire);
            goals.add({"≤ 2 ms per 720p frame besides reading it: " + r.config.label, fmt(extra, 2) + " ms",
                       extra <= 2.0 ? "yes" : "**no**", "–"});
            report.figure("off_720p_ms/" + r.config.key(), extra);
        }
    }
    report.table(goals);
}

QString TickConfig::standinSetDir() const
{
    if (standins == QLatin1String("real"))
        return realNetworkDir();
    return standins == QLatin1String("realistic") ? realisticStandinDir() : standinDir();
}

// Turns the label into a name fit for folders and figures: each run of other characters becomes
// one hyphen, so "off, 720p, stamp + recording (.avi)" gives "off-720p-stamp-recording-avi-", with
// the closing bracket as the last hyphen. Changing a label therefore also renames its figures.
QString TickConfig::key() const
{
    QString k = label.toLower();
    k.replace(QRegularExpression("[^a-z0-9]+"), "-");
    return k;
}

} // namespace velmora::bench
