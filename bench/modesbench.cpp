// The two ways of running the analysis side by side on the same 25 fps 720p file: every
// tick doing everything (the default), and "Keep the picture live while analysing",
// where the picture keeps the file's rate and the passes run on threads of their own.
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTimer>
#include <QtTest/QTest>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>

#include "bench/benchcommon.h"
#include "bench/benchprobe.h"
#include "settings/configstore.h"

using P = MainWindowProbe;

namespace velmora::bench {
namespace {

// One row of the comparison. The label does more than name it: folder names and figure names are
// built from it, and --config searches in it.
struct ModeConfig
{
    QString label;
    QString detector; // "yolov4", "yolov4-tiny" (real-size weights) or empty
    bool faces = false;
    bool everything = false; // time stamp, recording and an open detection clip
};

// The window for one configuration and mode, on a fresh store.
std::unique_ptr<MainWindow> openWindow(const ModeConfig &config, bool live, QString *problem)
{
    const QList<QPair<QString, QString>> links = analysisModelLinks(config.detector, config.faces);
    const QString key = QString(config.label).replace(QRegularExpression("[^A-Za-z0-9]+"), "-");
    const QString models = modelFolder("modes-" + key, links);
    const QString out = scratchDir("modes-out-" + key + (live ? "-live" : "-tick"));
    {
        const auto settings = velmora::openSettings();
        settings->clear();
        settings->setValue("Process/liveAnalysis", live);
        // The tick mode as fast as its analysis allows; the live mode at the file's rate.
        settings->setValue("Process/fastFilePlayback", !live);
        settings->setValue("Process/recognizeFace", config.faces);
        settings->setValue("YOLO/enable", !config.detector.isEmpty());
        settings->setValue("YOLO/selected_classes", QStringList{"person", "car", "bicycle"});
        settings->setValue("Process/AddDateTimeToFrame", config.everything);
        settings->setValue("Save/OutputFolder", out + "/recordings");
        settings->setValue("Save/ImageFolder", out + "/faces");
        settings->setValue("YOLO/detectionVideoFolder", out + "/clips");
        settings->setValue("YOLO/detectionImageFolder", out + "/images");
        settings->setValue("YOLO/recordOnDetection", config.everything);
        settings->setValue("YOLO/enableSaveOnDetection", config.everything);
        settings->setValue("Save/VideoFormat", ".mp4");
    }
    const QString databaseFile = velmora::configDirectory() + "/faces.db";
    for (const char *suffix : {"", "-wal", "-shm"})
        QFile::remove(databaseFile + suffix);

    const QString previous = QDir::currentPath();
    QDir::setCurrent(models);
    auto window = std::make_unique<MainWindow>();
    QDir::setCurrent(previous);
    window->resize(1280, 800);
    window->show();
    QApplication::processEvents();
    if (config.faces && !P::hasFaceModels(*window))
        *problem = "face models not loaded";
    else if (!config.detector.isEmpty() && !P::hasObjectDetector(*window))
        *problem = "detector not loaded";
    else if (!P::capture(*window).open(megamind720p25().toStdString(), cv::CAP_FFMPEG))
        *problem = "cannot open the video";
    if (!problem->isEmpty())
        return window;
    P::sourceKind(*window) = QStringLiteral("file");
    P::delayMs(*window) = 10; // the program's default tick
    window->onStartPauseClicked();
    if (config.everything) {
        window->toggleRecording();
        // Natural video makes no trigger with these weights: the clip is held open the
        // way a running detection episode holds it.
        P::postDetectionBufferFrames(*window) = 1 << 30;
        if (window->openDetectionVideoWriter()) {
            P::detectionRecording(*window) = true;
            P::postDetectionCountdown(*window) = 1 << 30;
        }
    }
    return window;
}

struct ModeRun
{
    // Gathered over the rounds, then summed up by finish().
    std::vector<double> gaps, late, passes;
    double frames = 0.0, facePasses = 0.0, objectPasses = 0.0;
    double seconds = 0.0;
    // Passes ended after a round's first one, and the time from that one to its last: the
    // rate while the threads run, without the pass cut off at each round's end.
    double steadyFacePasses = 0.0, steadyFaceSeconds = 0.0;
    double steadyObjectPasses = 0.0, steadyObjectSeconds = 0.0;
    double steadyFrames = 0.0, steadyFrameSeconds = 0.0;
    double shownFps = 0.0;   // frames shown a second
    double shownShare = 0.0; // of the frames the file's rate asks for
    Summary frameGapMs;      // between frames shown
    double facePassesPerS = 0.0;
    double objectPassesPerS = 0.0;
    double steadyFacePassesPerS = 0.0;
    double steadyObjectPassesPerS = 0.0;
    double steadyShownFps = 0.0;
    Summary lateMs; // a result's first showing after the frame it analysed was shown, minus its pass
    Summary passMs;
    int reshows = 0;
    // The longest the sampling timer was kept waiting in any round, which shows how long the
    // window's thread was busy without a break.
    double guiLateMsMax = 0.0;
};

// Runs the window's own timer for `seconds`, sampling every millisecond what is shown.
void runFor(MainWindow &window, double seconds, bool live, ModeRun &run)
{
    std::map<qint64, double> frameShownAt; // frame index -> when it was first on screen
    std::vector<double> gaps;
    std::vector<double> late;
    std::vector<double> passes;
    long long lastFrames = P::framesAcquired(window);
    double lastFrameAt = -1.0;
    qint64 lastObjects = -1;
    qint64 lastFaces = -1;
    const long long startFrames = lastFrames;
    const std::int64_t startFacePasses = P::facePasses(window);
    const std::int64_t startObjectPasses = P::objectPasses(window);
    const qint64 startReshows = P::liveReshows(window);
    PassEnds faceEnds, objectEnds, frameEnds;

    const auto noteResult = [&](qint64 frame, double busyMs, double now) {
        const auto found = frameShownAt.find(frame);
        if (found == frameShownAt.end())
            return;
        late.push_back(now - found->second - busyMs);
        passes.push_back(busyMs);
    };
    QTimer sampler;
    sampler.setTimerType(Qt::PreciseTimer);
    sampler.setInterval(1);
    double expected = nowMs() + 1.0;
    QObject::connect(&sampler, &QTimer::timeout, [&] {
        const double now = nowMs();
        run.guiLateMsMax = std::max(run.guiLateMsMax, now - expected);
        expected = now + 1.0;
        const long long frames = P::framesAcquired(window);
        frameEnds.sample(frames, now);
        if (frames != lastFrames) {
            // The tick that took frame n (framesAcquired n, the index its passes carry)
            // has shown it by now.
            frameShownAt[frames] = now;
            if (lastFrameAt >= 0.0)
                gaps.push_back(now - lastFrameAt);
            lastFrameAt = now;
            lastFrames = frames;
        }
        if (live) {
            faceEnds.sample(P::facePasses(window), now);
            objectEnds.sample(P::objectPasses(window), now);
            const qint64 objects = P::liveDetectionsFrame(window);
            if (objects != lastObjects && objects >= 0)
                noteResult(objects, P::liveDetectionsBusyMs(window), now);
            lastObjects = objects;
            const qint64 faces = P::liveFacesFrame(window);
            if (faces != lastFaces && faces >= 0)
                noteResult(faces, P::liveFacesBusyMs(window), now);
            lastFaces = faces;
        }
    });
    QEventLoop loop;
    QTimer::singleShot(int(seconds * 1000.0), &loop, &QEventLoop::quit);
    const double t0 = nowMs();
    sampler.start();
    loop.exec();
    sampler.stop();
    run.seconds += (nowMs() - t0) / 1000.0;
    run.frames += double(P::framesAcquired(window) - startFrames);
    run.facePasses += double(P::facePasses(window) - startFacePasses);
    run.objectPasses += double(P::objectPasses(window) - startObjectPasses);
    run.reshows += int(P::liveReshows(window) - startReshows);
    if (faceEnds.count > 0) {
        run.steadyFacePasses += double(faceEnds.count);
        run.steadyFaceSeconds += (faceEnds.latest - faceEnds.first) / 1000.0;
    }
    if (frameEnds.count > 0) {
        run.steadyFrames += double(frameEnds.count);
        run.steadyFrameSeconds += (frameEnds.latest - frameEnds.first) / 1000.0;
    }
    if (objectEnds.count > 0) {
        run.steadyObjectPasses += double(objectEnds.count);
        run.steadyObjectSeconds += (objectEnds.latest - objectEnds.first) / 1000.0;
    }
    run.gaps.insert(run.gaps.end(), gaps.begin(), gaps.end());
    run.late.insert(run.late.end(), late.begin(), late.end());
    run.passes.insert(run.passes.end(), passes.begin(), passes.end());
}

// Meant to be called once, after the last round. For example, 196 frames in 8 s give 24.5 a second
// and a share of 0.98. The steady rates are passes over their own, shorter spans, and stay at zero
// when no round had such a span.
void finish(ModeRun &run)
{
    if (run.seconds <= 0.0)
        return;
    run.shownFps = run.frames / run.seconds;
    run.shownShare = run.shownFps / kFileFps;
    run.frameGapMs = summarise(run.gaps);
    run.facePassesPerS = run.facePasses / run.seconds;
    run.objectPassesPerS = run.objectPasses / run.seconds;
    if (run.steadyFaceSeconds > 0.0)
        run.steadyFacePassesPerS = run.steadyFacePasses / run.steadyFaceSeconds;
    if (run.steadyObjectSeconds > 0.0)
        run.steadyObjectPassesPerS = run.steadyObjectPasses / run.steadyObjectSeconds;
    if (run.steadyFrameSeconds > 0.0)
        run.steadyShownFps = run.steadyFrames / run.steadyFrameSeconds;
    run.lateMs = summarise(run.late);
    run.passMs = summarise(run.passes);
}

} // namespace

void runModesBench(const Options &options, Report &report)
{
    report.heading(QStringLiteral("The two modes side by side"));
    const double seconds = options.smoke ? 1.0 : 8.0; // the file holds 10.8 s
    const double bareSeconds = options.smoke ? 0.5 : 5.0;
    report.paragraph(
        QStringLiteral(
            "Megamind.avi scaled to 1280 × 720 at 25 fps, played by the window's own 10 ms timer for %1 s per mode in "
            "eight rounds. "
            "\"every tick\" is the default mode (each tick reads, analyses, draws, records and shows one frame); "
            "\"live\" is \"Keep the picture live while analysing\". YOLOv4 with real-size random weights, faces "
            "with the light stand-ins. \"all on\" adds the time stamp, a recording and an open detection clip. "
            "Bare passes: the same passes alone on one thread, one after another, on the same frames. "
            "Passes /s (and every-tick ticks /s) count from the first pass a round ends to its last, so the pass "
            "cut off when a round stops is not charged to the rate. With \"all on\", the live mode stamps, "
            "records and encodes every frame of the file, five times as many as the every-tick mode, which "
            "is why only the configuration without them is held to the stages' goal.")
            .arg(seconds));

    const QList<ModeConfig> configs = {
        {QStringLiteral("YOLOv4 + faces, all on"), QStringLiteral("yolov4"), true, true},
        {QStringLiteral("YOLOv4 + faces"), QStringLiteral("yolov4"), true, false},
        {QStringLiteral("YOLOv4 alone"), QStringLiteral("yolov4"), false, false},
        {QStringLiteral("YOLOv4-tiny + faces, all on"), QStringLiteral("yolov4-tiny"), true, true},
        {QStringLiteral("faces alone"), QString(), true, false},
    };
    Table table({"configuration", "mode", "frames shown /s", "of 25 fps", "frame gap median / p95 / max ms",
                 "face passes /s", "object passes /s",
                 "result shown after the frame it analysed − its analysis (turn + pass), median / p95 / max ms",
                 "re-shown", "timer lateness max ms", "bare object passes /s", "bare both in sequence /s"});
    Table goals({"configuration", "goal", "measured", "met"});
    const std::vector<cv::Mat> frames = firstFrames(megamind720p25(), 30);
    for (const ModeConfig &config : configs) {
        if (!options.configFilter.isEmpty() && !config.label.contains(options.configFilter))
            continue;
        if (!config.detector.isEmpty() && !QFileInfo::exists(detectorFile(config.detector, ".weights"))) {
            table.add(
                {config.label, "–", "not run: real-size weights missing (build target velmora_realsize_weights)"});
            continue;
        }
        // Each mode runs in rounds, each round after the bare passes on this thread, so
        // every ratio compares figures a few seconds apart on a machine whose speed drifts.
        const int rounds = options.smoke ? 1 : 8;
        BareModels bareModels;
        BarePasses bareSums[2];
        ModeRun runs[2];
        for (int live = 0; live < 2; ++live) {
            QString problem;
            std::unique_ptr<MainWindow> window = openWindow(config, live == 1, &problem);
            if (!problem.isEmpty()) {
                table.add({config.label, live ? "live" : "every tick", "not run: " + problem});
                continue;
            }
            // A window's first passes set up the networks' buffers (the first detector
            // pass takes twice as long): they run before the rounds, in both modes.
            QTest::qWait(options.smoke ? 200 : 800);
            for (int round = 0; round < rounds; ++round) {
                // Paused: the window's passes end and its threads wait.
                window->onStartPauseClicked();
                QTest::qWait(400);
                const BarePasses b =
                    barePasses(config.detector, config.faces, frames, bareSeconds / rounds, bareModels);
                bareSums[live].objectPassesPerS += b.objectPassesPerS / rounds;
                bareSums[live].facePassesPerS += b.facePassesPerS / rounds;
                bareSums[live].bothInSequencePerS += b.bothInSequencePerS / rounds;
                window->onStartPauseClicked();
                runFor(*window, seconds / rounds, live == 1, runs[live]);
            }
            finish(runs[live]);
            window->stopCapture();
            window.reset();
            QApplication::processEvents();
            const ModeRun &r = runs[live];
            table.add(
                {config.label, live ? "live" : "every tick", fmt(r.shownFps, 1), fmt(100.0 * r.shownShare, 0) + " %",
                 fmt(r.frameGapMs.median, 1) + " / " + fmt(r.frameGapMs.p95, 1) + " / " + fmt(r.frameGapMs.max, 1),
                 live ? fmt(r.steadyFacePassesPerS, 1) : (config.faces ? fmt(r.steadyShownFps, 1) : "–"),
                 live ? fmt(r.steadyObjectPassesPerS, 1) : (config.detector.isEmpty() ? "–" : fmt(r.steadyShownFps, 1)),
                 live ? fmt(r.lateMs.median, 1) + " / " + fmt(r.lateMs.p95, 1) + " / " + fmt(r.lateMs.max, 1) : "–",
                 live ? QString::number(r.reshows) : "–", fmt(r.guiLateMsMax, 1),
                 config.detector.isEmpty() ? "–" : fmt(bareSums[live].objectPassesPerS, 2),
                 config.faces && !config.detector.isEmpty() ? fmt(bareSums[live].bothInSequencePerS, 2) : "–"});
        }
        // Both modes' rates against the bare passes timed beside them.
        BarePasses bare;
        bare.objectPassesPerS = (bareSums[0].objectPassesPerS + bareSums[1].objectPassesPerS) / 2.0;
        bare.facePassesPerS = (bareSums[0].facePassesPerS + bareSums[1].facePassesPerS) / 2.0;
        bare.bothInSequencePerS = (bareSums[0].bothInSequencePerS + bareSums[1].bothInSequencePerS) / 2.0;
        const double tickScale = bareSums[0].objectPassesPerS > 0 ? bare.objectPassesPerS / bareSums[0].objectPassesPerS
                                                                  : 1.0;
        const double liveScale = bareSums[1].objectPassesPerS > 0 ? bare.objectPassesPerS / bareSums[1].objectPassesPerS
                                                                  : 1.0;
        const ModeRun &tick = runs[0];
        const ModeRun &live = runs[1];
        const QString key = QString(config.label).replace(QRegularExpression("[^A-Za-z0-9]+"), "_");
        if (config.everything && config.detector == QLatin1String("yolov4")) {
            goals.add({config.label, "live picture shows ≥ 90 % of the file's frames at its rate",
                       fmt(100.0 * live.shownShare, 1) + " %", live.shownShare >= 0.9 ? "yes" : "no"});
            report.figure("modes_" + key + "_shown_share_inverse", live.shownShare > 0 ? 1.0 / live.shownShare : 0.0);
        }
        if (!config.detector.isEmpty() && !config.faces) {
            const double ratio =
                bareSums[1].objectPassesPerS > 0 ? live.steadyObjectPassesPerS / bareSums[1].objectPassesPerS : 0.0;
            goals.add({config.label, "live detector runs at ≥ 95 % of its bare pass rate",
                       fmt(live.steadyObjectPassesPerS, 2) + " /s of " + fmt(bareSums[1].objectPassesPerS, 2)
                           + " /s = " + fmt(100.0 * ratio, 1) + " %",
                       ratio >= 0.95 ? "yes" : "no"});
        }
        if (!config.detector.isEmpty() && config.faces) {
            // Each mode's rate scaled by its own rounds' bare passes to their mean.
            const double slower = std::min(live.steadyFacePassesPerS, live.steadyObjectPassesPerS) * liveScale;
            const double ticks = tick.steadyShownFps * tickScale;
            goals.add({config.label, "live: both stages analyse ≥ as many frames /s as every-tick ticks",
                       "faces " + fmt(live.steadyFacePassesPerS, 2) + ", objects " + fmt(live.steadyObjectPassesPerS, 2)
                           + " vs " + fmt(tick.steadyShownFps, 2) + " ticks /s; scaled to the same bare rate: "
                           + fmt(slower, 2) + " vs " + fmt(ticks, 2) + " = " + fmt(ticks > 0 ? slower / ticks : 0.0, 3),
                       config.everything ? QStringLiteral("not held (records every frame)")
                                         : QString(slower >= ticks ? "yes" : "no")});
        }
        if (live.lateMs.count > 0) {
            // From the showing of the frame the pass analysed: a pass that ends between
            // frames is shown at once, one that ends in a tick with the next frame, so
            // one frame period at most; both times are sampled to the millisecond.
            const double frameMs = 1000.0 / kFileFps;
            const double samplingMs = 2.0;
            goals.add({config.label,
                       "live: a result is on screen ≤ its analysis (turn + pass) + one frame after the frame it "
                       "analysed (+ 2 ms of sampling)",
                       "max " + fmt(live.lateMs.max, 1) + " ms over the pass = " + fmt(live.lateMs.max / frameMs, 2)
                           + " frames of " + fmt(frameMs, 0) + " ms",
                       live.lateMs.max <= frameMs + samplingMs ? "yes" : "no"});
        }
    }
    report.table(table);
    report.heading(QStringLiteral("Goals of the live mode"));
    report.table(goals);
}

} // namespace velmora::bench
