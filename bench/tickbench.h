#pragma once

#include <functional>

#include <QString>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include <memory>

#include "app/mainwindow.h"
#include "bench/benchcommon.h"
#include "core/stageclock.h"

namespace velmora::bench {

// One way of running the tick: which source, which stages are on.
struct TickConfig
{
    QString label;
    QString video; // a file of the shared test data, or "720p" for the generated one
    bool faces = false;
    QString detector; // "", "standin", "yolov4" or "yolov4-tiny"
    bool stamp = false;
    bool record = false;
    bool clip = false;
    QString videoFormat = QStringLiteral(".mp4"); // of the manual recording and the clip
    // Ticks at most this often, as a camera delivers frames; 0 runs them back to back.
    // Only the tick itself is timed.
    double frameIntervalMs = 0.0;
    // The stand-ins for the recogniser and the expression network: "light" (cheap,
    // content-driven) or "realistic" (random networks costing what the real ones do).
    QString standins = QStringLiteral("light");
    int preDetectionSeconds = 0; // frames kept before a trigger, with the clip
    // The reactions as a user has them on: beep, saved image and row, clip on detection,
    // on video the stand-in detector really detects in (the "720p-shapes" video).
    bool triggers = false;

    QString standinSetDir() const;
    QString key() const;
    bool available(QString *why) const;
};

QList<TickConfig> tickConfigs(const Options &options);

struct ReferenceModels;

// The configuration's networks loaded a second time, run on the tick's frames with
// nothing around them but the input blob.
class ReferenceForwards
{
public:
    explicit ReferenceForwards(const TickConfig &config);
    ~ReferenceForwards();

    struct Frame
    {
        double faceDetectMs = 0.0;
        double recogniseMs = 0.0;
        int recogniseCount = 0;
        double expressionMs = 0.0;
        int expressionCount = 0;
        double objectDetectMs = 0.0;
    };
    Frame run(const cv::Mat &frame);

private:
    std::unique_ptr<ReferenceModels> models;
    bool faces = false;
    bool detect = false;
};

struct TickSample
{
    double tickMs = 0.0;
    double eventLoopMs = 0.0; // the video label repainted and the events after the tick
    StageClock::Sample stages;
    cv::Mat frame; // the same frame read by a second capture, untouched
};

// A main window set up for a configuration, its source open and its video running,
// the frame timer parked so that the benchmark calls every tick.
class BenchWindow
{
public:
    explicit BenchWindow(const TickConfig &config);
    ~BenchWindow();

    // One tick; at the end of the file the source starts again. False when no frame comes.
    // One tick; `beforeTick` gets the frame the tick will read, before it runs.
    bool tick(TickSample &sample, const std::function<void(const cv::Mat &)> &beforeTick = nullptr);

    TickConfig config;
    std::unique_ptr<MainWindow> window;
    QString problem;   // empty when the window is ready
    QString outFolder; // recordings, face images, detection images and clips go below it
    int loops = 0;

private:
    QString videoPath() const;
    bool openSource();

    StageClock clock;
    cv::VideoCapture lockstep;
};

} // namespace velmora::bench
