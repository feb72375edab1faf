// A live 720p camera through the real tick: what taking the newest frame from the
// reader costs the tick, beside reading the same frames from a file in the tick.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <chrono>
#include <cstdio>
#include <thread>

#include "bench/benchcommon.h"
#include "bench/benchprobe.h"
#include "settings/configstore.h"
#include "video/framereader.h"
#include "video/livecapture.h"
#include "core/stageclock.h"
#include "tests/common/testvideo.h"

namespace velmora::bench {
namespace {

// A camera of our own: frames of a file, scaled to 720p, handed over at 30 fps.
class PacedFileReader : public FrameReader
{
public:
    // The list is moved in, but copied cv::Mat headers still share pixels with the caller's
    // frames. read() therefore only copies out of them.
    explicit PacedFileReader(std::vector<cv::Mat> frames)
        : frames(std::move(frames))
    {
        next = std::chrono::steady_clock::now();
    }
    bool read(cv::Mat &frame) override
    {
        // The deadline moves on by a fixed step from the previous deadline, not from now, so small
        // delays do not add up. After a long delay the sleeps return at once until the schedule is
        // caught up.
        next += std::chrono::microseconds(33333);
        std::this_thread::sleep_until(next);
        // The index wraps, so 60 frames repeat from the 61st read on and the source has no end.
        // The list must not be empty, or the remainder would divide by zero. The deep copy lets
        // the receiver change its frame.
        frames[index++ % frames.size()].copyTo(frame);
        return true;
    }
    bool isOpened() const override { return true; }
    double fps() const override { return 30.0; }
    // Must agree with the size framesAt720p() scales to, as must the height.
    int frameWidth() const override { return 1280; }
    int frameHeight() const override { return 720; }
    int api() const override { return cv::CAP_V4L2; }
    void release() override {}

private:
    std::vector<cv::Mat> frames;
    size_t index = 0;
    std::chrono::steady_clock::time_point next;
};

// Returns fewer frames than asked when the file is short, and none when it cannot be opened, which
// the caller has to check.
std::vector<cv::Mat> framesAt720p(int count)
{
    std::vector<cv::Mat> frames;
    cv::VideoCapture file(sharedMedia(QStringLiteral("vtest.avi")).toStdString(), cv::CAP_FFMPEG);
    cv::Mat frame;
    while (int(frames.size()) < count && file.read(frame)) {
        // A new matrix for each frame. One declared outside the loop would be reused by resize(),
        // and since push_back() shares pixels, every entry would show the last frame.
        cv::Mat scaled;
        cv::resize(frame, scaled, cv::Size(1280, 720));
        frames.push_back(scaled);
    }
    return frames;
}

// Keeps the event loop turning for the given time, where a plain sleep would hold back timers and
// queued calls. It does not sleep when no events wait, and a slow handler can make it run over.
void pump(int ms)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}
} // namespace

void runLiveBench(const Options &options, Report &report)
{
    report.heading(QStringLiteral("Live source: taking the newest frame"));
    const int ticks = options.smoke ? 10 : 300;
    std::vector<cv::Mat> frames = framesAt720p(options.smoke ? 5 : 60);
    // Also protects what follows: the paced reader needs at least one frame to cycle through.
    if (frames.empty()) {
        report.paragraph(QStringLiteral("Skipped: vtest.avi could not be read."));
        return;
    }

    {
        // Nothing but the frame: no models to look for, no boxes to answer.
        const auto settings = velmora::openSettings();
        // Starts from empty settings so that nothing an earlier section stored changes this run.
        // The block ends before the window is built.
        settings->clear();
        settings->setValue("Process/recognizeFace", false);
        settings->setValue("YOLO/enable", false);
        settings->setValue("Input/maxCamerasToCheck", 0);
        settings->setValue("Save/OutputFolder", scratchDir(QStringLiteral("live-out")));
    }
    MainWindow w;
    LiveCapture &live = MainWindowProbe::liveCapture(w);
    bool answered = false;
    // The factory holds its own list of frames and hands a copy to each reader it makes. The
    // callback writes to a local variable, and its argument is not used.
    live.open([frames] { return std::make_unique<PacedFileReader>(frames); }, [&](bool) { answered = true; });
    QElapsedTimer wait;
    wait.start();
    // Events are handled while waiting, so an answer that arrives through the event loop can get
    // in. After five seconds the run goes on regardless.
    while (!answered && wait.elapsed() < 5000)
        pump(5);
    MainWindowProbe::sourceKind(w) = QStringLiteral("camera");
    w.onStartPauseClicked();
    // With the timer running, ticks would also fire inside pump() and take frames outside the
    // measured calls.
    MainWindowProbe::frameTimer(w).stop(); // the benchmark drives the ticks

    StageClock clock;
    clock.activate();
    std::vector<double> take, acquire;
    for (int i = 0; i < ticks; ++i) {
        pump(34); // a camera's frame interval, so every tick finds a new frame
        // This result is dropped. The sample used is the one taken after processFrame(), so what
        // was timed during pump() stays out of it.
        clock.take();
        w.processFrame();
        const StageClock::Sample s = clock.take();
        // A tick that found no new frame is left out and does not pull the median down, so the
        // table's tick count can be below the number of ticks run.
        if (s.calls[size_t(Stage::TakeFrame)] > 0) {
            // Nanoseconds to milliseconds: 50 000 ns is 0.05 ms.
            take.push_back(s.ns[size_t(Stage::TakeFrame)] / 1e6);
            acquire.push_back((s.ns[size_t(Stage::Acquire)] + s.ns[size_t(Stage::TakeFrame)]) / 1e6);
        }
    }
    // Deactivated before the capture stops, so that shutting down is not timed, and before the
    // second clock is activated for the file run.
    clock.deactivate();
    w.stopCapture();

    // The same frames read in the tick, as a file is.
    std::vector<double> fileRead;
    {
        const QString path = scratchDir(QStringLiteral("live")) + QStringLiteral("/720p.avi");
        // The file holds the very frames the live reader cycled through, so both runs handle the
        // same pictures at the same size.
        velmora::test::writeTestVideo(path, int(frames.size()), 30, cv::Size(1280, 720),
                                      [&frames](int i) { return frames[size_t(i)]; });
        MainWindow fileWindow;
        MainWindowProbe::capture(fileWindow).open(path.toStdString(), cv::CAP_FFMPEG);
        MainWindowProbe::sourceKind(fileWindow) = QStringLiteral("file");
        MainWindowProbe::fastFilePlayback(fileWindow) = true;
        fileWindow.onStartPauseClicked();
        MainWindowProbe::frameTimer(fileWindow).stop();
        StageClock fileClock;
        fileClock.activate();
        // One tick fewer than there are frames, 59 for 60, so the loop stops short of the file's
        // end.
        for (int i = 0; i < int(frames.size()) - 1; ++i) {
            fileClock.take();
            fileWindow.processFrame();
            fileRead.push_back(fileClock.take().ns[size_t(Stage::Acquire)] / 1e6);
        }
        fileClock.deactivate();
        fileWindow.stopCapture();
    }

    const Summary t = summarise(take);
    const Summary a = summarise(acquire);
    const Summary f = summarise(fileRead);
    Table table({"720p frame into the tick", "median ms", "p95 ms", "mean ms", "ticks"});
    table.add({"taken from the live reader (stage \"take frame\")", fmt(t.median, 4), fmt(t.p95, 4), fmt(t.mean, 4),
               QString::number(t.count)});
    table.add({"the whole acquire step of a live tick", fmt(a.median, 4), fmt(a.p95, 4), fmt(a.mean, 4),
               QString::number(a.count)});
    table.add({"read from an MJPG file in the tick", fmt(f.median, 3), fmt(f.p95, 3), fmt(f.mean, 3),
               QString::number(f.count)});
    report.table(table);
    // The figures are fractions of the goal: a median of 0.05 ms prints 0.500 and meets it, 0.2 ms
    // prints 2.000 and does not.
    report.paragraph(QStringLiteral("Goal: taking a frame costs the tick under 0.1 ms. Median ÷ 0.1 ms: %1 "
                                    "(under 1 meets it); 95th percentile ÷ 0.1 ms: %2.")
                         .arg(fmt(t.median / 0.1, 3), fmt(t.p95 / 0.1, 3)));
    report.figure(QStringLiteral("live_take_frame_ms"), t.median);
    report.figure(QStringLiteral("live_take_frame_p95_ms"), t.p95);
    std::fprintf(stderr, "live: take frame median %.4f ms\n", t.median);
}

} // namespace velmora::bench
