// The seconds kept before a trigger: how much memory the compressed ring takes at 720p
// 25 fps, what handing a frame to it costs the tick (compressed on its thread or in the
// call), and how long a clip's open takes to decode and write the ring.
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <QThread>

#include <malloc.h>

#include "bench/benchcommon.h"
#include "video/framepacer.h"
#include "video/pretriggerbuffer.h"
#include "video/threadedvideowriter.h"

namespace velmora::bench {

namespace {

// Turns frame counts into seconds, spaces the capture times 40 ms apart and is the rate the clips
// are opened with. The pace at which frames are really pushed is separate, the spacingMs given to
// measure().
constexpr double kFps = 25.0;
// The film frames are scaled to this size, the noise is generated in it and the clip writers are
// opened with it, so the three have to stay the same.
const cv::Size k720p(1280, 720);

struct RingResult
{
    int frames = 0;
    // Time from the first held frame to the last, so one less than the frame count over the rate:
    // 126 frames at 25 fps are 125 gaps, 5.0 s.
    double heldSeconds = 0.0;
    int quality = 0; // where the memory budget left it
    double compressedMiB = 0.0;
    double rssGrowthMiB = 0.0;
    Summary push;          // time inside push(), per frame
    double encodeMs = 0.0; // compression per frame, wherever it ran
    // A clip's open: the tick hands the ring over, the writer then catches up.
    struct Open
    {
        // Both times stay at -1 when no clip was replayed or the writer did not open, which keeps
        // that apart from a measured 0 ms.
        double tickMs = -1.0;
        double catchUpMs = -1.0;
    };
    Open avi;
    Open mp4;
};

// Pushes a second more than the ring holds, a frame every `spacingMs` (the tick's
// pace; the capture times say 25 fps whatever the spacing).
RingResult measure(const std::vector<cv::Mat> &frames, int seconds, bool onThread, double spacingMs, bool replay,
                   const QString &clipPath)
{
    RingResult result;
    // The extra second makes the ring reach its time bound and start dropping: for 5 s, 6 × 25 =
    // 150 frames are pushed.
    const int pushes = int((seconds + 1) * kFps);
    // Gives free heap pages back to the system before the baseline is read. Otherwise the ring
    // could fill pages left resident by an earlier case, and the growth would come out too small.
    malloc_trim(0);
    const double rssBefore = residentMiB();
    // The encode totals belong to the class, not to one buffer, and go on counting from case to
    // case. The values noted here are subtracted at the end, leaving this case's share.
    const double encodedMsBefore = PreTriggerBuffer::totalEncodeMs();
    const long long encodedBefore = PreTriggerBuffer::totalEncodedFrames();
    std::vector<double> pushMs;
    {
        // The ring lives in this inner block, so it is destroyed before the encode totals are read
        // again below.
        PreTriggerBuffer buffer(PreTriggerBuffer::kJpegQuality, onThread);
        // Two bounds, one in milliseconds and one in frames. For 5 s the first is 5000; the second
        // is sized for kMaxFps rather than for the 25 fps of the capture times.
        buffer.setBounds(qint64(seconds) * 1000, int(seconds * FramePacer::kMaxFps));
        const double start = nowMs();
        for (int i = 0; i < pushes; ++i) {
            // Each frame is due at a multiple of the spacing from the common start, not from the
            // previous push, so delays do not add up. At 10 ms, frame 30 is due at 300 ms; if that
            // has already passed it goes in at once.
            while (nowMs() - start < i * spacingMs)
                QThread::usleep(200);
            const double before = nowMs();
            // The pictures are reused in turn: with 50 of them, push 50 takes picture 0 again. The
            // capture time still rises by 40 ms a push, so the ring sees one continuous stream. An
            // empty list would make the remainder divide by zero; the caller rules that out.
            buffer.push(frames[std::size_t(i) % frames.size()], qint64(std::llround(i * 1000.0 / kFps)));
            pushMs.push_back(nowMs() - before);
        }
        result.frames = buffer.frameCount();
        result.heldSeconds = (result.frames - 1) / kFps;
        result.quality = buffer.quality();
        result.compressedMiB = double(buffer.compressedBytes()) / (1024.0 * 1024.0);
        // Read while the ring is still alive and before the clips are opened, so that the writers'
        // own memory is not counted as the ring's.
        result.rssGrowthMiB = residentMiB() - rssBefore;
        if (replay) {
            const auto openClip = [&](const QString &path, int fourcc) {
                RingResult::Open open;
                ThreadedVideoWriter writer;
                if (!writer.open(path.toStdString(), fourcc, kFps, k720p, true))
                    return open;
                // The clock starts once the writer is open, so creating the file and its encoder
                // is in neither figure.
                const double start = nowMs();
                for (const PreTriggerBuffer::Held &held : buffer.held())
                    writer.writeCompressed(held.frame);
                open.tickMs = nowMs() - start;
                // The second time is taken after release() and from the same start, so it includes
                // the tick's share: 3 ms for handing over and 200 ms until release returns give 3
                // and 203.
                writer.release();
                open.catchUpMs = nowMs() - start;
                return open;
            };
            // Both clips are written from the same ring, one after the other, so their times
            // compare the two codecs on the same frames.
            result.avi = openClip(clipPath + ".avi", cv::VideoWriter::fourcc('M', 'J', 'P', 'G'));
            result.mp4 = openClip(clipPath + ".mp4", cv::VideoWriter::fourcc('H', '2', '6', '4'));
        }
    }
    result.push = summarise(pushMs);
    // With nothing compressed during this case the mean is reported as 0 instead of dividing by
    // zero.
    const long long encoded = PreTriggerBuffer::totalEncodedFrames() - encodedBefore;
    result.encodeMs = encoded > 0 ? (PreTriggerBuffer::totalEncodeMs() - encodedMsBefore) / double(encoded) : 0.0;
    return result;
}

// Reads up to `count` frames from the start of a shared video and scales them. A shorter video
// gives fewer frames, and one that cannot be opened gives an empty list, which the caller has to
// check.
std::vector<cv::Mat> framesOf(const QString &file, int count)
{
    std::vector<cv::Mat> frames;
    cv::VideoCapture capture(sharedMedia(file).toStdString(), cv::CAP_FFMPEG);
    cv::Mat frame;
    while (int(frames.size()) < count && capture.read(frame)) {
        // Has to be a new Mat on each pass. Copying a Mat into the vector shares its pixels, and
        // resize() writes into a buffer that already fits, so one reused Mat would leave the whole
        // list showing the last frame.
        cv::Mat scaled;
        cv::resize(frame, scaled, k720p);
        frames.push_back(scaled);
    }
    return frames;
}

// 720p frames of uniform random noise: what a camera's sensor noise tends to at its
// worst, and the worst case for JPEG (nothing to predict, nothing to drop).
std::vector<cv::Mat> noiseFrames(int count)
{
    std::vector<cv::Mat> frames;
    // The fixed seed gives the same noise in each run, so that figures from different runs can be
    // compared.
    cv::RNG random(20270104);
    for (int i = 0; i < count; ++i) {
        cv::Mat frame(k720p, CV_8UC3);
        // The upper limit is exclusive, so the bytes cover 0 to 255.
        random.fill(frame, cv::RNG::UNIFORM, 0, 256);
        frames.push_back(frame);
    }
    return frames;
}

// Mean JPEG bytes of the frames at `quality`, as the ring compresses them.
double meanJpegBytes(const std::vector<cv::Mat> &frames, int quality)
{
    double total = 0.0;
    std::vector<unsigned char> bytes;
    for (const cv::Mat &frame : frames) {
        cv::imencode(".jpg", frame, bytes, {cv::IMWRITE_JPEG_QUALITY, quality});
        total += double(bytes.size());
    }
    return frames.empty() ? 0.0 : total / double(frames.size());
}

} // namespace

void runPreTriggerBench(const Options &options, Report &report)
{
    report.heading("Frames before the trigger, 720p at 25 fps");
    const int wanted = options.smoke ? 4 : 50;
    // Detailed, noisy surveillance footage (the hard case for JPEG) and film footage.
    const std::vector<cv::Mat> detailed = framesOf(QStringLiteral("vtest.avi"), wanted);
    const std::vector<cv::Mat> film = framesOf(QStringLiteral("Megamind.avi"), wanted);
    const std::vector<cv::Mat> noise = noiseFrames(options.smoke ? 4 : 25);
    // Either video missing ends the whole bench, the noise case included, before measure() could
    // be given an empty list.
    if (detailed.empty() || film.empty()) {
        report.paragraph("Skipped: vtest.avi or Megamind.avi could not be read.");
        return;
    }

    struct Case
    {
        QString label;
        QString key;
        // Points at the lists above, which outlive the cases; the film frames are not copied for
        // each case.
        const std::vector<cv::Mat> *frames;
        int seconds;
        bool onThread;
        bool replay;
    };
    const QList<Case> cases =
        options.smoke
            ? QList<Case>{{"vtest, 1 s", "pretrigger_1s", &detailed, 1, true, true}}
            : QList<Case>{{"vtest, 5 s", "pretrigger_5s", &detailed, 5, true, true},
                          {"vtest, 30 s", "pretrigger_30s", &detailed, 30, true, true},
                          {"Megamind, 5 s", "pretrigger_film_5s", &film, 5, true, true},
                          {"Megamind, 30 s", "pretrigger_film_30s", &film, 30, true, true},
                          {"vtest, 5 s, compressed in the tick", "pretrigger_5s_inline", &detailed, 5, false, false},
                          {"camera noise, 30 s", "pretrigger_noise_30s", &noise, 30, true, false}};
    Table table({"ring", "frames held", "seconds held", "last quality", "JPEG MiB", "RSS growth MiB", "push median ms",
                 "push p95 ms", "compress ms/frame", "open: tick ms", "avi written after ms", "mp4 written after ms"});
    const QString folder = scratchDir(QStringLiteral("pretrigger"));
    // Faster than real time: at 10 ms the 775 pushes of a 30 s case take about 8 s instead of 31
    // s.
    const double spacingMs = options.smoke ? 1.0 : 10.0;
    for (const Case &c : cases) {
        const RingResult r = measure(*c.frames, c.seconds, c.onThread, spacingMs, c.replay, folder + "/" + c.key);
        // The cells follow the order of the twelve headings above. A case without replay shows
        // dashes where its open times would otherwise appear as -1.
        table.add({c.label, QString::number(r.frames), fmt(r.heldSeconds, 1), QString::number(r.quality),
                   fmt(r.compressedMiB, 1), fmt(r.rssGrowthMiB, 1), fmt(r.push.median, 3), fmt(r.push.p95, 3),
                   fmt(r.encodeMs), c.replay ? fmt(std::max(r.avi.tickMs, r.mp4.tickMs), 1) : "-",
                   c.replay ? fmt(r.avi.catchUpMs, 0) : "-", c.replay ? fmt(r.mp4.catchUpMs, 0) : "-"});
        report.figure(c.key + "_rss_mib", r.rssGrowthMiB);
        report.figure(c.key + "_push_median_ms", r.push.median);
        if (c.replay) {
            report.figure(c.key + "_open_tick_ms", std::max(r.avi.tickMs, r.mp4.tickMs));
            report.figure(c.key + "_open_mp4_catchup_ms", r.mp4.catchUpMs);
        }
    }
    report.table(table);
    // The budget caps the bytes by construction; what it costs is time held. Noise is
    // the bound: any picture compresses at least as well.
    const double fullBytes = meanJpegBytes(noise, PreTriggerBuffer::kJpegQuality);
    const double minBytes = meanJpegBytes(noise, PreTriggerBuffer::kMinJpegQuality);
    const double budget = double(PreTriggerBuffer::kMemoryBudgetBytes);
    // Frames that fit the budget, divided by the rate. For instance, 1 MiB frames in a 64 MiB
    // budget would be 64 frames, or 2.56 s.
    const double fullSeconds = fullBytes > 0.0 ? budget / fullBytes / kFps : 0.0;
    const double minSeconds = minBytes > 0.0 ? budget / minBytes / kFps : 0.0;
    // Reported as one over the seconds so that a smaller figure is the better one: 2 s held gives
    // 0.5, 4 s gives 0.25.
    report.figure(QStringLiteral("pretrigger_noise_full_quality_seconds_inverse"),
                  fullSeconds > 0.0 ? 1.0 / fullSeconds : 0.0);
    // Each arg() fills the lowest marker still left, so the order of the calls has to follow the
    // numbers in the text. The shift by 20 turns bytes into MiB.
    report.paragraph(QStringLiteral("720p camera noise (uniform random frames, the worst case for JPEG): %1 KiB a "
                                    "frame at quality %2, so the %3 MiB budget holds %4 s at full quality at 25 fps; "
                                    "at quality %5, %6 KiB a frame, %7 s. Every other picture holds at least as long.")
                         .arg(fmt(fullBytes / 1024.0, 0))
                         .arg(PreTriggerBuffer::kJpegQuality)
                         .arg(PreTriggerBuffer::kMemoryBudgetBytes >> 20)
                         .arg(fmt(fullSeconds, 2))
                         .arg(PreTriggerBuffer::kMinJpegQuality)
                         .arg(fmt(minBytes / 1024.0, 0))
                         .arg(fmt(minSeconds, 2)));
    report.paragraph(
        QStringLiteral("Frames scaled to 1280 × 720, compressed at quality %1 until a full ring "
                       "would pass the %2 MiB budget (then down to %3, then the oldest go). A frame "
                       "is pushed every %4 ms; RSS growth is measured with the ring full, against "
                       "the process before it; the push figures are the tick's share. When a clip opens, the tick "
                       "hands the ring to the clip's writer still compressed (open: tick ms, the "
                       "longer of the two files); the writer decodes and writes it on its own "
                       "threads, the whole ring written after the time given, while the tick goes "
                       "on (MJPG takes the JPEG as it is, H.264 decodes and encodes).")
            .arg(PreTriggerBuffer::kJpegQuality)
            .arg(PreTriggerBuffer::kMemoryBudgetBytes >> 20)
            .arg(PreTriggerBuffer::kMinJpegQuality)
            .arg(spacingMs));
}

} // namespace velmora::bench
