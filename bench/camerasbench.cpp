// Several cameras in one process: the main window and camera windows on one station,
// each on a 720p 25 fps source of its own, faces and YOLOv4-tiny on, in both modes.
// Each row runs in a process of its own (this program again, with kChildFlag), so its
// resident memory is its own and no row inherits another's threads or heap.
#include <QApplication>
#include <QComboBox>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QEvent>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QProcess>
#include <QTimer>
#include <QtTest/QTest>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <memory>
#include <set>

#include "app/station.h"
#include "bench/benchcommon.h"
#include "bench/benchprobe.h"
#include "settings/configstore.h"
#include "tests/common/clockstamp.h"
#include "testserverprocess.h"
#include "video/livecapture.h"

using P = MainWindowProbe;

namespace velmora::bench {
namespace {

// Has to be the program's first argument for isCamerasChild() to see it; runRow() puts it there.
constexpr char kChildFlag[] = "--cameras-child";
// Marks the one line of the child's standard output that carries the figures, among whatever else
// is printed there. The trailing space belongs to the tag: runRow() cuts off the tag's whole
// length before parsing.
constexpr char kResultTag[] = "CAMERAS-RESULT ";
// 40 ms at 25 frames a second. endRound() turns spans of clock stamps into frame counts with it,
// so the test servers must run at kFileFps too.
constexpr double kFramePeriodMs = 1000.0 / kFileFps;

// One name for the windows' model links and for the bare passes, so that the rate measured and its
// reference come from the same network.
QString detectorName()
{
    return QStringLiteral("yolov4-tiny");
}

// One row: the mode, the sources' kind and how many cameras.
struct Row
{
    // Rows are brace-initialised as {live, rtsp, cameras}, so the order of these three fields must
    // stay.
    bool live = true;
    bool rtsp = false;
    int cameras = 1;

    QString mode() const { return live ? QStringLiteral("live") : QStringLiteral("tick"); }
    QString kind() const { return rtsp ? QStringLiteral("rtsp") : QStringLiteral("file"); }
    // For example "cameras_live_rtsp_4". It identifies the row in the map of results, begins the
    // names of its reported figures and is what the configuration filter is matched against.
    QString key() const { return QStringLiteral("cameras_%1_%2_%3").arg(mode(), kind()).arg(cameras); }
};

struct Timing
{
    double warmupSeconds = 2.0;
    double roundSeconds = 2.0;
    double bareRoundSeconds = 1.0; // before each round
    int rounds = 4;
};

// The live rows measure each camera's share of the passes: with more cameras each has
// fewer, so they run more rounds, keeping about the same number of passes per camera.
Timing timingFor(const Row &row, Timing timing)
{
    // With 4 rounds to start from, 1 and 2 cameras keep 4, 4 cameras get 8 and 8 cameras get 16.
    // The max() is for a single camera, where the integer division gives 0. Tick rows keep their
    // rounds.
    if (row.live)
        timing.rounds *= std::max(1, row.cameras / 2);
    return timing;
}

// What one camera's ticks and passes did while measured, read off its window.
class CameraWatch : public QObject
{
public:
    CameraWatch(MainWindow &window, bool stamped)
        : window(window)
        , stamped(stamped)
    {
        // The timer's event comes before the window's tick, the second slot after it.
        P::frameTimer(window).installEventFilter(this);
        // Slots run in the order they were connected, so a watch has to be made after its window
        // has connected its own tick. With `this` as context the connection ends with the watch.
        connect(&P::frameTimer(window), &QTimer::timeout, this, [this] { afterTick(); });
        lastFrames = P::framesAcquired(window);
    }

    void beginRound()
    {
        // The totals read here are starting points that endRound() subtracts. Stamps and pass ends
        // start afresh each round, or the pause between two rounds would count as time in which
        // the source's frames were missed and no pass ended.
        measuring = true;
        roundStamps.clear();
        lastFrames = P::framesAcquired(window);
        objectsAtStart = P::objectPasses(window);
        facesAtStart = P::facePasses(window);
        ends = PassEnds();
    }

    // Every millisecond of a round.
    std::int64_t samplePasses(double now)
    {
        // Hands back the window's running total, not the round's share, so that the caller can add
        // up the cameras and feed the sum to a PassEnds of its own.
        const std::int64_t done = P::objectPasses(window);
        ends.sample(done, now);
        return done;
    }

    void endRound()
    {
        measuring = false;
        // Each pass finished in the round is in this difference, while the steady figures below
        // leave out the first one.
        objectPasses += P::objectPasses(window) - objectsAtStart;
        facePasses += P::facePasses(window) - facesAtStart;
        // If the total goes 7, 8, 9, 10 with the changes seen at 100, 180 and 260 ms, the pass at
        // 100 ms only starts the clock; two passes in 0.16 s remain, or 12.5 a second. Fewer than
        // two changes add neither passes nor time.
        steadyPasses += double(ends.count);
        steadySeconds += ends.seconds();
        if (!roundStamps.empty()) {
            // The server stamps each frame as it makes it, one a frame period apart.
            const double span = double(*roundStamps.rbegin() - *roundStamps.begin());
            // The set is sorted, so its ends are the oldest and the newest stamp. Stamps from 1000
            // to 2960 ms span 1960 ms, which is 49 periods and so 50 frames made; 45 distinct
            // stamps among them mean 90 % were shown.
            sourceFrames += std::llround(span / kFramePeriodMs) + 1;
            distinctStamps += qint64(roundStamps.size());
        }
    }

    QJsonObject figures(double bufferMiB) const
    {
        const Summary tick = summarise(ticks);
        const Summary age = summarise(ages);
        // figuresOf() reads these names in the parent process, so a key changed here must change
        // there too. A name it does not find reads as zero, without an error. The mean times the
        // count gives back the sum of the tick times.
        return QJsonObject{{"frames", double(frames)},
                           {"sourceFrames", double(sourceFrames)},
                           {"distinctStamps", double(distinctStamps)},
                           {"unreadable", double(unreadable)},
                           {"tickMedian", tick.median},
                           {"tickTotalMs", tick.mean * tick.count},
                           {"tickP95", tick.p95},
                           {"ageMedian", age.median},
                           {"ageP95", age.p95},
                           {"objectPasses", double(objectPasses)},
                           {"steadyPasses", steadyPasses},
                           {"steadySeconds", steadySeconds},
                           {"facePasses", double(facePasses)},
                           {"bufferMiB", bufferMiB}};
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // Only notes the time. The event goes on to the timer, since a filter that returned true
        // here would stop the ticks.
        if (event->type() == QEvent::Timer)
            tickStartMs = nowMs();
        return QObject::eventFilter(watched, event);
    }

private:
    void afterTick()
    {
        const double endMs = nowMs();
        const long long taken = P::framesAcquired(window);
        // A tick that found no new frame is left out altogether; its short time would pull the
        // tick median down.
        if (taken == lastFrames)
            return;
        // Kept up to date between rounds as well, so that a frame taken then is not mistaken for a
        // new one later.
        lastFrames = taken;
        if (!measuring)
            return;
        ++frames;
        // Negative until the filter has seen its first timer event.
        if (tickStartMs >= 0.0)
            ticks.push_back(endMs - tickStartMs);
        if (!stamped)
            return;
        const qint64 stamp = velmora::test::readClockStamp(P::currentFrame(window), P::currentFrameIsRgb(window));
        if (stamp < 0) {
            ++unreadable;
        } else if (roundStamps.insert(stamp).second) {
            // Only a stamp's first showing in the round gives an age; a repeated picture would add
            // a second, older one. The stamp is wall-clock time, so it is compared with the wall
            // clock and not with nowMs().
            ages.push_back(double(QDateTime::currentMSecsSinceEpoch() - stamp));
        }
    }

    // Only a reference: the watches have to be destroyed before the windows.
    MainWindow &window;
    const bool stamped;
    bool measuring = false;
    double tickStartMs = -1.0;
    long long lastFrames = 0;
    std::int64_t objectsAtStart = 0, facesAtStart = 0;
    std::set<qint64> roundStamps;
    long long frames = 0, sourceFrames = 0, distinctStamps = 0, unreadable = 0;
    std::int64_t objectPasses = 0, facePasses = 0;
    PassEnds ends;
    double steadyPasses = 0.0, steadySeconds = 0.0;
    std::vector<double> ticks, ages;
};

double matMiB(const cv::Mat &m)
{
    // elemSize() covers all channels of a pixel: a 1280 × 720 frame with three 8-bit channels is
    // 2,764,800 bytes, or 2.64 MiB.
    return m.empty() ? 0.0 : double(m.total() * m.elemSize()) / (1024.0 * 1024.0);
}

// The frames a camera's window holds itself: its current frame, the label's scaled copy,
// the live mode's clean and shown frames, the compressed seconds before a trigger, and,
// with the passes beside the picture, three frames of its size for them (the detector
// pass's waiting slot, the frame it runs on, and the frame its result keeps; the face
// pass shares the detector's). The decoders' own buffers are not counted.
double frameBuffersMiB(MainWindow &w, bool live)
{
    double mib = matMiB(P::currentFrame(w)) + matMiB(P::displayFrame(w)) + matMiB(P::liveCleanFrame(w))
                 + matMiB(P::liveShownFrame(w)) + double(P::preTriggerBuffer(w).compressedBytes()) / (1024.0 * 1024.0);
    // Reckoned from the current frame's size, not read from the passes: about 7.9 MiB for a 720p
    // frame of three 8-bit channels.
    if (live)
        mib += 3.0 * matMiB(P::currentFrame(w));
    return mib;
}

void waitUntil(const std::function<bool()> &ready, int ms)
{
    // Waits through qWait() so that this thread's event loop keeps running, without which the
    // windows could not get ready. Nothing tells the caller that the time ran out; where it
    // matters, the condition has to be checked again afterwards.
    QElapsedTimer clock;
    clock.start();
    while (!ready() && clock.elapsed() < ms)
        QTest::qWait(20);
}

int printResult(const QJsonObject &result)
{
    // The compact form has no line breaks, which the parent relies on when it splits the output
    // into lines; endl flushes it at once. The exit code is 0 even for a "problem", which travels
    // inside the JSON instead.
    std::cout << kResultTag << QJsonDocument(result).toJson(QJsonDocument::Compact).toStdString() << std::endl;
    return 0;
}

// The measured process: the row's windows, servers and rounds.
int runChild(const Row &row, const Timing &timing)
{
    // Goes through settings, servers, windows, warm-up and rounds in that order, and each way out
    // prints one result line. Where something cannot start, the line holds only "problem". Once
    // windows exist, closeWindows() comes before the return.
    QJsonObject result;
    const QString detector = detectorName();
    if (!QFileInfo::exists(detectorFile(detector, ".weights"))) {
        result["problem"] = "real-size weights missing (build target velmora_realsize_weights)";
        return printResult(result);
    }
    const QString out = scratchDir("cameras-out");
    {
        const auto settings = velmora::openSettings();
        // Drops what an earlier row stored, so the row runs on the values below and the program's
        // defaults.
        settings->clear();
        settings->setValue("Process/liveAnalysis", row.live);
        // Every source at its own rate, in both modes.
        settings->setValue("Process/fastFilePlayback", false);
        settings->setValue("Process/recognizeFace", true);
        settings->setValue("YOLO/enable", true);
        settings->setValue("YOLO/selected_classes", QStringList{"person", "car", "bicycle"});
        settings->setValue("Input/maxCamerasToCheck", 0);
        settings->setValue("Save/OutputFolder", out + "/recordings");
        settings->setValue("Save/ImageFolder", out + "/faces");
        settings->setValue("YOLO/detectionVideoFolder", out + "/clips");
        settings->setValue("YOLO/detectionImageFolder", out + "/images");
    }
    // SQLite keeps its write-ahead log and shared memory in files beside the database, and they
    // must go with it. This has to happen before the main window opens the store.
    const QString databaseFile = velmora::configDirectory() + "/faces.db";
    for (const char *suffix : {"", "-wal", "-shm"})
        QFile::remove(databaseFile + suffix);

    // The servers first: each takes a moment to listen.
    std::vector<std::unique_ptr<TestServerProcess>> servers;
    // The servers are declared ahead of the station and the windows, so they are destroyed after
    // them and the streams outlast their readers.
    if (row.rtsp) {
        for (int i = 0; i < row.cameras; ++i) {
            auto server = std::make_unique<TestServerProcess>();
            if (!server->startRtsp(0, QStringLiteral("/test"),
                                   {"--stamp", "--codec", "h264", "--width", "1280", "--height", "720", "--fps",
                                    QString::number(int(kFileFps))})) {
                result["problem"] = "the RTSP test server did not start: " + server->errorOutput().left(200);
                return printResult(result);
            }
            servers.push_back(std::move(server));
        }
    }
    // The parent has this file written before its first row, so the child normally finds it and
    // spends no time encoding.
    const QString file = megamind720p25(30.0);

    // The windows are built on this station, so it is declared before them and outlives them.
    velmora::Station station;
    std::vector<std::unique_ptr<MainWindow>> windows;
    // The camera windows before the main one, which opened the store they write to.
    const auto closeWindows = [&windows] {
        // All captures are told to stop before the first window goes, so that none is still
        // feeding the shared station while others are being destroyed.
        for (auto it = windows.rbegin(); it != windows.rend(); ++it)
            (*it)->stopCapture();
        while (!windows.empty())
            windows.pop_back();
        LiveCapture::waitForReaders(10000);
    };
    {
        // The main window loads the networks from its working directory; the others borrow them.
        const QString models = modelFolder("cameras", analysisModelLinks(detector, true));
        // The working directory belongs to the whole process, so it is changed just for this one
        // constructor and put back at once.
        const QString previous = QDir::currentPath();
        QDir::setCurrent(models);
        windows.push_back(std::make_unique<MainWindow>(station, QString()));
        QDir::setCurrent(previous);
    }
    for (int i = 1; i < row.cameras; ++i)
        windows.push_back(std::make_unique<MainWindow>(station, QStringLiteral("Bench %1").arg(i + 1)));
    QApplication::processEvents();
    // Asking the main window is enough, as the others use its networks. Without this check a row
    // lacking models would go on to report pass rates of zero.
    if (!P::hasFaceModels(*windows.front()) || !P::hasObjectDetector(*windows.front())) {
        result["problem"] = "models not loaded";
        closeWindows();
        return printResult(result);
    }
    for (size_t i = 0; i < windows.size(); ++i) {
        MainWindow &w = *windows[i];
        if (row.rtsp) {
            auto *box = w.findChild<QComboBox *>(QStringLiteral("sourceComboBox"));
            // The wait ends early once the entry is in the box. If it never appears the camera is
            // started all the same, and the failure shows in the isWatching() check further down.
            waitUntil([box] { return box && box->findText(QStringLiteral("IP Camera")) >= 0; }, 10000);
            // The address has to be set before watch(), which is given only the entry's name.
            P::currentIPCameraUrl(w) = servers[i]->rtspUrl();
            w.watch(QStringLiteral("IP Camera"));
        } else {
            w.watch(file);
        }
    }
    // Each camera was told to start before the first is waited for, so their start-ups overlap.
    // The first one that is not running after 20 s ends the row, because the figures would be for
    // fewer cameras than the row claims.
    QString notStarted;
    for (const auto &w : windows) {
        waitUntil([&w] { return w->isWatching(); }, 20000);
        if (!w->isWatching()) {
            notStarted = w->cameraTitle();
            break;
        }
        // Four such windows fit a 1920 x 1200 screen.
        w->resize(960, 600);
    }
    if (!notStarted.isEmpty()) {
        result["problem"] = "camera " + notStarted + " did not start";
        closeWindows();
        return printResult(result);
    }

    // Warm-up: the networks' first passes set up their buffers; the bare passes get the
    // frames the main camera showed.
    std::vector<cv::Mat> bareFrames;
    {
        QElapsedTimer clock;
        clock.start();
        // One frame at most each 40 ms: the 2 s of a full run can fill the 30 wanted, the 0.6 s of
        // a smoke run gives 15 at best. With enough frames the loop still goes on, since the
        // windows need the rest of the warm-up.
        while (clock.elapsed() < timing.warmupSeconds * 1000.0) {
            QTest::qWait(int(kFramePeriodMs));
            const cv::Mat &shown = P::currentFrame(*windows.front());
            if (shown.empty() || bareFrames.size() >= 30)
                continue;
            cv::Mat bgr;
            // The bare passes take their frames in BGR order. Both branches yield pixels of their
            // own, which the window's next frame cannot overwrite.
            if (P::currentFrameIsRgb(*windows.front()))
                cv::cvtColor(shown, bgr, cv::COLOR_RGB2BGR);
            else
                bgr = shown.clone();
            bareFrames.push_back(bgr);
        }
    }
    // Has to stay ahead of the first barePasses() call, which loads a second set of networks into
    // this process. The buffers are sized at the same moment, so that subtracting them from this
    // figure later is meaningful.
    const double residentAfterWarmup = residentMiB();
    std::vector<double> buffers;
    for (const auto &w : windows)
        buffers.push_back(frameBuffersMiB(*w, row.live));

    std::vector<std::unique_ptr<CameraWatch>> watches;
    for (const auto &w : windows)
        watches.push_back(std::make_unique<CameraWatch>(*w, row.rtsp));

    // Every camera's detector passes together, counted as each camera's are.
    double steadyPasses = 0.0, steadySeconds = 0.0, measuredSeconds = 0.0;
    // Lives outside the loop so that the networks are loaded in the first round and reused in the
    // others.
    BareModels bareModels;
    double residentWithSecondNetworks = 0.0; // after the bare passes loaded theirs
    BarePasses bare;
    // onStartPauseClicked() is a toggle, so each round must call it exactly twice for every
    // window: once to pause for the bare passes and once to resume. Bare and shared passes
    // alternate so that a drift in the machine's speed touches both.
    for (int round = 0; round < timing.rounds; ++round) {
        // Paused: the windows' passes end and their threads wait; the bare passes run
        // beside the same sources, which keep arriving.
        for (const auto &w : windows)
            w->onStartPauseClicked();
        // Time for passes already under way to end, as they would slow the bare ones. runRow()
        // allows for the same 400 ms per round in its time budget.
        QTest::qWait(400);
        const BarePasses b = barePasses(detector, true, bareFrames, timing.bareRoundSeconds, bareModels);
        if (round == 0)
            residentWithSecondNetworks = residentMiB();
        // Each round adds its part of the mean: four rounds at 10, 12, 11 and 11 passes a second
        // come to 11.
        bare.objectPassesPerS += b.objectPassesPerS / timing.rounds;
        bare.facePassesPerS += b.facePassesPerS / timing.rounds;
        bare.bothInSequencePerS += b.bothInSequencePerS / timing.rounds;
        for (const auto &w : windows)
            w->onStartPauseClicked();
        for (const auto &watch : watches)
            watch->beginRound();

        PassEnds ends;
        QTimer sampler;
        sampler.setTimerType(Qt::PreciseTimer);
        sampler.setInterval(1);
        // Runs on the same thread as the ticks, so a long tick delays the sample and a pass's end
        // is noticed that much later. One reading per camera serves both the camera's own PassEnds
        // and the sum over the cameras.
        QObject::connect(&sampler, &QTimer::timeout, [&] {
            const double now = nowMs();
            std::int64_t done = 0;
            for (const auto &watch : watches)
                done += watch->samplePasses(now);
            ends.sample(done, now);
        });
        QEventLoop loop;
        QTimer::singleShot(int(timing.roundSeconds * 1000.0), &loop, &QEventLoop::quit);
        const double t0 = nowMs();
        sampler.start();
        loop.exec();
        sampler.stop();
        // Taken from the clock and not from roundSeconds, because a busy thread leaves the loop
        // late.
        measuredSeconds += (nowMs() - t0) / 1000.0;
        for (const auto &watch : watches)
            watch->endRound();
        // Passes and seconds are summed apart and divided at the end, so longer rounds weigh more
        // than short ones. A round in which fewer than two passes ended adds nothing.
        if (ends.count > 0) {
            steadyPasses += double(ends.count);
            steadySeconds += ends.seconds();
        }
    }

    QJsonArray cameras;
    for (size_t i = 0; i < watches.size(); ++i)
        cameras.append(watches[i]->figures(buffers[i]));
    result["cameras"] = cameras;
    result["seconds"] = measuredSeconds;
    result["steadyPasses"] = steadyPasses;
    result["steadySeconds"] = steadySeconds;
    result["bareObject"] = bare.objectPassesPerS;
    result["bareFace"] = bare.facePassesPerS;
    result["bareBoth"] = bare.bothInSequencePerS;
    result["residentMiB"] = residentAfterWarmup;
    // What the first bare round added to resident memory, an estimate of a second set of networks.
    // It includes whatever else grew in the meantime.
    result["networksMiB"] = residentWithSecondNetworks - residentAfterWarmup;
    result["bareFrames"] = double(bareFrames.size());

    // The watches hold references to the windows and filter their timers, so they go first.
    watches.clear();
    closeWindows();
    return printResult(result);
}

// One row run as a child process; its figures, or a "problem" saying why there are none.
QJsonObject runRow(const Row &row, const Timing &timing)
{
    QProcess child;
    // The child's error output appears directly in this program's; only standard output is
    // collected, to be searched for the result.
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // camerasChild() reads these by position, so the two lists have to change together.
    child.start(QCoreApplication::applicationFilePath(),
                {kChildFlag, row.mode(), row.kind(), QString::number(row.cameras),
                 QString::number(timing.warmupSeconds), QString::number(timing.roundSeconds),
                 QString::number(timing.bareRoundSeconds), QString::number(timing.rounds)});
    // With the default timing, four rounds give 2 s + 4 × 3.4 s + 90 s = 105.6 s. The 90 s are for
    // what comes outside the rounds, such as loading models, starting cameras and closing down.
    const double budgetMs = 1000.0 * timing.warmupSeconds
                            + (1000.0 * (timing.roundSeconds + timing.bareRoundSeconds) + 400.0) * timing.rounds
                            + 90000.0;
    if (!child.waitForFinished(int(budgetMs))) {
        child.kill();
        // Waits for the killed process to be gone before the QProcess is destroyed and the next
        // row starts.
        child.waitForFinished(5000);
        return QJsonObject{{"problem", "the row's process did not finish in time"}};
    }
    for (const QByteArray &line : child.readAllStandardOutput().split('\n')) {
        // Other lines, such as a library's messages, are passed over.
        if (line.startsWith(kResultTag))
            return QJsonDocument::fromJson(line.mid(int(qstrlen(kResultTag)))).object();
    }
    // Reached when the child crashed or was refused by camerasChild(), whose exit code 2 then
    // shows in the text.
    return QJsonObject{
        {"problem", QStringLiteral("the row's process ended (%1) without figures").arg(child.exitCode())}};
}

// The figures a row's table lines are made of.
struct RowFigures
{
    // When this is set the other fields keep their zeros and must not be read as measurements.
    QString problem;
    int cameras = 0;
    double lowestShown = 0.0, meanShown = 0.0;
    double ageMedian = 0.0, ageP95 = 0.0;
    double tickMedian = 0.0, tickP95 = 0.0;
    double passesPerS = 0.0, facePassesPerS = 0.0, bareBoth = 0.0;
    double shareMin = 0.0, shareMax = 0.0; // a camera's pass rate over the cameras' mean
    double perCameraPassesPerS = 0.0;
    double framesPerS = 0.0; // every camera's frames taken, a second
    double residentMiB = 0.0, buffersMiB = 0.0;
    double networksMiB = 0.0; // what a second set of the networks took
    double guiBusy = 0.0;     // the ticks that took a frame, every camera's, over the time
    int unreadable = 0;

    // The most passes (or analysed frames) the cameras could have had: the bare rate, or
    // every source's frames when there are fewer (one pass a frame).
    double attainable() const { return std::min(bareBoth, cameras * kFileFps); }
};

// Turns the child's JSON into one line's worth of figures: rates and busy time are added up over
// the cameras, while shown frames, ages and tick times are given for the worst camera. Each
// division is guarded, so a camera without samples counts as zero.
RowFigures figuresOf(const Row &row, const QJsonObject &json)
{
    RowFigures f;
    f.problem = json.value("problem").toString();
    if (!f.problem.isEmpty())
        return f;
    const QJsonArray cameras = json.value("cameras").toArray();
    const double seconds = json.value("seconds").toDouble();
    f.cameras = int(cameras.size());
    f.bareBoth = json.value("bareBoth").toDouble();
    f.residentMiB = json.value("residentMiB").toDouble();
    f.networksMiB = json.value("networksMiB").toDouble();
    const double steadySeconds = json.value("steadySeconds").toDouble();
    f.passesPerS = steadySeconds > 0 ? json.value("steadyPasses").toDouble() / steadySeconds : 0.0;
    std::vector<double> shown, passes, ticksMedian, ticksP95, agesMedian, agesP95;
    double facePasses = 0.0, frames = 0.0;
    for (const QJsonValue &value : cameras) {
        const QJsonObject c = value.toObject();
        double share = 0.0;
        if (row.rtsp) {
            const double source = c.value("sourceFrames").toDouble();
            // A stream is judged by its stamps, since the same picture taken twice must not count
            // as two frames shown.
            share = source > 0 ? c.value("distinctStamps").toDouble() / source : 0.0;
            agesMedian.push_back(c.value("ageMedian").toDouble());
            agesP95.push_back(c.value("ageP95").toDouble());
            f.unreadable += c.value("unreadable").toInt();
        } else {
            // A file's frames carry no stamp, so the expected number comes from rate and time: 190
            // frames in 8 s are 190 / 200 = 0.95.
            share = seconds > 0 ? c.value("frames").toDouble() / (kFileFps * seconds) : 0.0;
        }
        shown.push_back(share);
        const double steady = c.value("steadySeconds").toDouble();
        passes.push_back(steady > 0 ? c.value("steadyPasses").toDouble() / steady : 0.0);
        ticksMedian.push_back(c.value("tickMedian").toDouble());
        ticksP95.push_back(c.value("tickP95").toDouble());
        facePasses += c.value("facePasses").toDouble();
        frames += c.value("frames").toDouble();
        // The ticks of all windows run on the one GUI thread, so their shares add up: two cameras
        // with 1200 ms of ticks each in 8 s make 0.15 + 0.15 = 0.30.
        f.guiBusy += seconds > 0 ? c.value("tickTotalMs").toDouble() / (1000.0 * seconds) : 0.0;
        f.buffersMiB += c.value("bufferMiB").toDouble();
    }
    if (shown.empty())
        return f;
    f.lowestShown = *std::min_element(shown.begin(), shown.end());
    f.meanShown = summarise(shown).mean;
    const double meanPasses = summarise(passes).mean;
    if (meanPasses > 0) {
        // For cameras at 9, 10 and 11 passes a second the mean is 10 and the shares run from 0.9
        // to 1.1. Without any passes both stay 0.
        f.shareMin = *std::min_element(passes.begin(), passes.end()) / meanPasses;
        f.shareMax = *std::max_element(passes.begin(), passes.end()) / meanPasses;
    }
    f.perCameraPassesPerS = meanPasses;
    f.facePassesPerS = seconds > 0 ? facePasses / seconds : 0.0;
    f.framesPerS = seconds > 0 ? frames / seconds : 0.0;
    // The camera whose ticks were slowest, by its median.
    f.tickMedian = *std::max_element(ticksMedian.begin(), ticksMedian.end());
    // The highest p95 is looked for on its own, so it may belong to another camera than the median
    // above.
    f.tickP95 = *std::max_element(ticksP95.begin(), ticksP95.end());
    // Only stream rows fill these; max_element() of an empty vector must not be dereferenced.
    if (!agesMedian.empty()) {
        f.ageMedian = *std::max_element(agesMedian.begin(), agesMedian.end());
        f.ageP95 = *std::max_element(agesP95.begin(), agesP95.end());
    }
    return f;
}

QString percent(double ratio, int decimals = 0)
{
    return fmt(100.0 * ratio, decimals) + " %";
}

QString yesNo(bool met)
{
    return met ? QStringLiteral("yes") : QStringLiteral("no");
}

} // namespace

int camerasChild(const QStringList &arguments)
{
    // mode kind cameras warm-up measure bare rounds
    const int at = int(arguments.indexOf(QString::fromLatin1(kChildFlag)));
    // The flag and the seven values after it have to be there.
    if (at < 0 || arguments.size() < at + 8)
        return 2;
    Row row;
    row.live = arguments[at + 1] == QLatin1String("live");
    row.rtsp = arguments[at + 2] == QLatin1String("rtsp");
    // toInt() gives 0 for text that is no number; at least one camera is needed for a main window
    // to exist, and at least one round because the bare rates are divided by the number of rounds.
    row.cameras = std::max(1, arguments[at + 3].toInt());
    Timing timing;
    timing.warmupSeconds = arguments[at + 4].toDouble();
    timing.roundSeconds = arguments[at + 5].toDouble();
    timing.bareRoundSeconds = arguments[at + 6].toDouble();
    timing.rounds = std::max(1, arguments[at + 7].toInt());
    return runChild(row, timing);
}

bool isCamerasChild(int argc, char *argv[])
{
    return argc >= 2 && QByteArray(argv[1]) == kChildFlag;
}

// Measures all the chosen rows first and builds the tables afterwards, because many cells compare
// a row with the one-camera row of the same mode and source, and the 8-camera row with the
// 4-camera one. The rows run one after another, so they do not compete for the machine.
void runCamerasBench(const Options &options, Report &report)
{
    report.heading(QStringLiteral("Several cameras"));
    Timing timing;
    if (options.smoke) {
        timing.warmupSeconds = 0.6;
        timing.roundSeconds = 1.0;
        timing.bareRoundSeconds = 0.3;
        timing.rounds = 1;
    }
    // Each arg() fills the lowest-numbered marker left, at all its places, so the one value for %3
    // serves each mention of the rounds. The order of the four calls must follow the numbers.
    report.paragraph(
        QStringLiteral(
            "The main window and N − 1 camera windows on one station (one set of networks, one store, one set of "
            "turns for the passes), each 960 × 600 on its own source: a 1280 × 720 25 fps MJPG file of Megamind.avi "
            "played at its own rate, or a clock-stamping RTSP test server of its own (videotestsrc, H.264, 1280 × 720 "
            "at 25 fps, read through the program's default back end). Faces (YuNet and the light stand-ins) and "
            "YOLOv4-tiny with real-size weights are on. Each row runs in a process of its own: %1 s of warm-up, then "
            "rounds of %2 s (%3 in the default mode; in the live mode %3 for one or two cameras and %3 × N / 2 "
            "beyond, so each camera has about as many passes to share); before each round every window is paused "
            "and the bare passes (the face pass then the detector pass on the main camera's frames, back to back on "
            "one thread) run for %4 s beside the same sources, which keep arriving. "
            "Shown frames: a file's frames taken ÷ its rate × the time; a stream's distinct clock stamps shown ÷ the "
            "frames the server made over the stamps' span. Picture age: the wall clock when the tick showed a frame "
            "less the server's stamp in it, the oldest camera's. Ticks: those that took a frame; their share of the "
            "GUI thread is every camera's tick time over the time. Detector passes count from the first pass a round "
            "ends to its last, each camera's and every camera's together. Each is preceded by the face pass on its "
            "frame, so the "
            "reference is the bare face-then-detector rate; attainable is that rate, or N × 25 when the sources "
            "bring fewer frames (one pass a frame at most). Resident memory (VmRSS) is read after the warm-up, "
            "before the bare passes load their own networks (what they add is the last column). A camera's frame "
            "buffers: its current frame, the label's scaled copy, the live mode's clean and shown frames, the "
            "compressed seconds before a trigger and, in the live mode, three frames for the passes (the "
            "detector's waiting slot, the frame it runs on, the frame its result keeps); the decoders' own buffers "
            "are not counted.")
            .arg(timing.warmupSeconds)
            .arg(timing.roundSeconds)
            .arg(timing.rounds)
            .arg(timing.bareRoundSeconds));

    // The smoke run has no one-camera row, so its memory ratios show as dashes and are not
    // reported as figures.
    const QList<int> counts = options.smoke ? QList<int>{2} : QList<int>{1, 2, 4, 8};
    QList<Row> rows;
    for (const bool live : {true, false}) {
        for (const bool rtsp : {false, true}) {
            for (const int n : counts) {
                // The smoke run proves each kind once: both sources live, a file in the tick.
                if (options.smoke && !live && rtsp)
                    continue;
                const Row row{live, rtsp, n};
                // --config picks rows by their figures' key, e.g. "cameras_live_rtsp_4".
                if (!options.configFilter.isEmpty() && !row.key().contains(options.configFilter))
                    continue;
                rows.append(row);
            }
        }
    }

    // Written once, before the rows: long enough for a row's warm-up and rounds at the file's rate.
    megamind720p25(30.0);
    QMap<QString, RowFigures> measured;
    for (const Row &row : rows) {
        std::fprintf(stderr, "cameras: %s, %s, %d camera(s)\n", qPrintable(row.mode()), qPrintable(row.kind()),
                     row.cameras);
        std::fflush(stderr);
        measured.insert(row.key(), figuresOf(row, runRow(row, timingFor(row, timing))));
    }
    // A row that was filtered out comes back as default figures: no problem text, but a resident
    // memory of 0. That is why haveSingle tests both.
    const auto one = [&](const Row &row) { return measured.value(Row{row.live, row.rtsp, 1}.key()); };

    Table live({"source", "cameras", "lowest camera's shown frames ÷ source's", "picture age median / p95 ms",
                "slowest camera's tick median / p95 ms", "ticks' share of the GUI thread",
                "detector passes /s, all cameras", "bare face + detector /s", "÷ attainable",
                "a camera's passes ÷ mean, min / max", "face passes /s"});
    Table tick({"source", "cameras", "lowest camera's shown frames ÷ source's", "mean camera's",
                "slowest camera's tick median / p95 ms", "ticks' share of the GUI thread",
                "frames analysed /s, all cameras", "bare face + detector /s", "÷ attainable"});
    Table memory({"mode", "source", "cameras", "RSS MiB", "÷ one camera's", "more per added camera MiB",
                  "frame buffers a camera MiB", "RSS less buffers ÷ one camera's", "a second set of networks MiB"});
    Table goals({"goal", "source", "cameras", "measured", "met"});
    for (const Row &row : rows) {
        const RowFigures f = measured.value(row.key());
        const QString source = row.rtsp ? QStringLiteral("RTSP") : QStringLiteral("file");
        const QString mode = row.live ? QStringLiteral("live") : QStringLiteral("default");
        // A failed row gets one short line in its mode's table and is left out of the memory and
        // goals tables and of the figures, so a comparison of runs does not take it for a result
        // of zero.
        if (!f.problem.isEmpty()) {
            (row.live ? live : tick).add({source, QString::number(row.cameras), "not run: " + f.problem});
            continue;
        }
        const RowFigures single = one(row);
        const bool haveSingle = single.problem.isEmpty() && single.residentMiB > 0;
        const double memoryRatio = haveSingle ? f.residentMiB / single.residentMiB : 0.0;
        const double perCameraBuffers = f.cameras > 0 ? f.buffersMiB / f.cameras : 0.0;
        // If one camera takes 900 MiB with 20 of buffers and four take 1100 with 80, this is 1020
        // / 880 = 1.16, against a plain ratio of 1.22; each added camera costs 200 / 3 = 66.7 MiB.
        const double lessBuffers = haveSingle && single.residentMiB > single.buffersMiB
                                       ? (f.residentMiB - f.buffersMiB) / (single.residentMiB - single.buffersMiB)
                                       : 0.0;
        const double perAdded = haveSingle && f.cameras > 1 ? (f.residentMiB - single.residentMiB) / (f.cameras - 1)
                                                            : 0.0;
        memory.add({mode, source, QString::number(row.cameras), fmt(f.residentMiB, 0),
                    haveSingle ? fmt(memoryRatio, 2) : "–", f.cameras > 1 && haveSingle ? fmt(perAdded, 1) : "–",
                    fmt(perCameraBuffers, 1), haveSingle ? fmt(lessBuffers, 2) : "–", fmt(f.networksMiB, 0)});
        const QString ages = row.rtsp ? fmt(f.ageMedian, 0) + " / " + fmt(f.ageP95, 0) : QStringLiteral("–");
        const QString shown = percent(f.lowestShown, 1)
                              + (f.unreadable > 0 ? QStringLiteral(" (%1 unreadable)").arg(f.unreadable) : QString());
        const QString ticks = fmt(f.tickMedian, 1) + " / " + fmt(f.tickP95, 1);
        const QString key = row.key();
        // Turned over so that, like this section's other figures, it falls as the result improves:
        // 80 % shown gives 1.25. Zero stands for no frame shown at all.
        report.figure(key + "_lowest_shown_inverse", f.lowestShown > 0 ? 1.0 / f.lowestShown : 0.0);
        if (haveSingle)
            report.figure(key + "_memory_ratio", memoryRatio);
        if (row.live) {
            // Attainable is the smaller of two limits. At a bare rate of 40 a second, one camera
            // can have 25, as its source brings no more, and two cameras can have 40.
            const double ofBare = f.attainable() > 0 ? f.passesPerS / f.attainable() : 0.0;
            live.add({source, QString::number(row.cameras), shown, ages, ticks, percent(f.guiBusy, 0),
                      fmt(f.passesPerS, 1), fmt(f.bareBoth, 1), percent(ofBare, 1),
                      fmt(f.shareMin, 2) + " / " + fmt(f.shareMax, 2), fmt(f.facePassesPerS, 1)});
            report.figure(key + "_bare_over_passes", ofBare > 0 ? 1.0 / ofBare : 0.0);
            // The larger distance from the mean on either side: shares from 0.94 to 1.08 give
            // 0.08.
            report.figure(key + "_share_spread", std::max(1.0 - f.shareMin, f.shareMax - 1.0));
            goals.add({"every camera shows ≥ 90 % of its source's frames", source, QString::number(row.cameras),
                       percent(f.lowestShown, 1), yesNo(f.lowestShown >= 0.9)});
            goals.add({"detector passes ≥ 95 % of the bare rate (of the sources' frames when fewer)", source,
                       QString::number(row.cameras), percent(ofBare, 1), yesNo(ofBare >= 0.95)});
            // A single camera is its own mean, so the goal would say nothing.
            if (row.cameras > 1)
                goals.add({"each camera's passes within ±10 % of the mean", source, QString::number(row.cameras),
                           fmt(f.shareMin, 2) + " – " + fmt(f.shareMax, 2),
                           yesNo(f.shareMin >= 0.9 && f.shareMax <= 1.1)});
            if (row.cameras == 8) {
                const RowFigures four = measured.value(Row{row.live, row.rtsp, 4}.key());
                // The 4-camera row may have been filtered out or have failed; the rates are tested
                // as well because an absent row has an empty problem text and would mean dividing
                // by zero.
                if (four.problem.isEmpty() && four.perCameraPassesPerS > 0 && four.bareBoth > 0 && f.bareBoth > 0) {
                    // With 5 passes a second at a bare rate of 20 for four cameras, and 2.2 at 18
                    // for eight, the raw ratio is 0.44 but the scaled one is 0.122 / 0.25 = 0.489,
                    // which is within 0.05 of a half.
                    const double raw = f.perCameraPassesPerS / four.perCameraPassesPerS;
                    // Scaled by the two rows' bare rates: the machine's speed drifts between rows.
                    const double scaled =
                        (f.perCameraPassesPerS / f.bareBoth) / (four.perCameraPassesPerS / four.bareBoth);
                    goals.add({"a camera's passes at 8 cameras ≈ half of those at 4", source, "8 vs 4",
                               fmt(f.perCameraPassesPerS, 2) + " vs " + fmt(four.perCameraPassesPerS, 2)
                                   + " /s = " + fmt(raw, 3) + "; scaled to the same bare rate " + fmt(scaled, 3),
                               yesNo(std::abs(scaled - 0.5) <= 0.05)});
                    report.figure(key + "_half_of_four_error", std::abs(scaled - 0.5));
                }
            }
        } else {
            // In this mode the analysis is part of the tick, so the frames taken stand in for the
            // passes.
            const double ofBare = f.attainable() > 0 ? f.framesPerS / f.attainable() : 0.0;
            tick.add({source, QString::number(row.cameras), shown, percent(f.meanShown, 1), ticks,
                      percent(f.guiBusy, 0), fmt(f.framesPerS, 1), fmt(f.bareBoth, 1), percent(ofBare, 1)});
            report.figure(key + "_tick_median_ms", f.tickMedian);
        }
    }
    report.markdown += "#### Keep the picture live while analysing\n\n";
    report.table(live);
    report.markdown += "\n#### The default mode (analysis inside each tick)\n\n";
    report.table(tick);
    report.markdown += "\n#### Resident memory after the warm-up\n\n";
    report.table(memory);
    report.markdown += "\n#### Goals with several cameras\n\n";
    report.table(goals);
}

} // namespace velmora::bench
