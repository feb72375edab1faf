// The recording writers on their own: how fast each takes 720p frames back to back, and
// how long the tick waits in write() for it. Ratios within the run say what our MJPG
// writer gains over OpenCV's FFmpeg writer.
#include <QFileInfo>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <cstdio>

#include "bench/benchcommon.h"
#include "video/threadedvideowriter.h"

namespace velmora::bench {

namespace {

// Times ThreadedVideoWriter on four combinations of container, codec and back end, all fed the
// same frames. The frames are decoded and scaled into memory first, so that work stays out of the
// timings. measure() then takes one writer from open to release and looks at the finished file,
// and runWriterBench() turns each result into a table row and named figures. The two MJPG cases
// are also set against each other as a ratio.
struct WriterResult
{
    bool opened = false;
    double msPerFrame = 0.0; // first write to the file closed
    Summary write;           // time inside write(), per frame
    double kibPerFrame = 0.0;
    int framesRead = 0;
};

// Needs at least one frame and one round: the size comes from the first frame, and the averages
// divide by the number of writes.
WriterResult measure(const std::vector<cv::Mat> &frames, int rounds, const QString &path, int fourcc, bool ffmpeg)
{
    WriterResult result;
    ThreadedVideoWriter writer;
    const cv::Size size = frames.front().size();
    result.opened = ffmpeg ? writer.open(path.toStdString(), cv::CAP_FFMPEG, fourcc, 30.0, size, true)
                           : writer.open(path.toStdString(), fourcc, 30.0, size, true);
    if (!result.opened)
        return result;
    std::vector<double> writes;
    // Started after open(), so the cost of opening is not counted.
    const double start = nowMs();
    for (int r = 0; r < rounds; ++r) {
        for (const cv::Mat &frame : frames) {
            const double before = nowMs();
            writer.writeShared(frame); // as the tick hands its frame over
            writes.push_back(nowMs() - before);
        }
    }
    // Closing waits for the frames still queued. It has to come before the clock is read and the
    // file measured, or a writer that merely queues quickly would look fast and its file too
    // small.
    writer.release();
    const int count = int(writes.size());
    // Waiting for the queue is included here but not in the write() times: 100 frames in 3 rounds
    // taking 1500 ms make 5 ms per frame, however short each call was.
    result.msPerFrame = (nowMs() - start) / count;
    result.write = summarise(writes);
    result.kibPerFrame = double(QFileInfo(path).size()) / 1024.0 / count;
    // The same back end reads every file, whichever one wrote it.
    cv::VideoCapture check(path.toStdString(), cv::CAP_FFMPEG);
    // This is the count the container reports; the frames are not decoded to check it.
    result.framesRead = int(check.get(cv::CAP_PROP_FRAME_COUNT));
    return result;
}

} // namespace

void runWriterBench(const Options &options, Report &report)
{
    report.heading("Recording writers, 720p frames back to back");
    std::vector<cv::Mat> frames;
    cv::VideoCapture capture(sharedMedia("vtest.avi").toStdString(), cv::CAP_FFMPEG);
    const int wanted = options.smoke ? 5 : 100;
    cv::Mat frame;
    // The size is tested first, so no frame is decoded beyond those wanted; a shorter clip simply
    // gives fewer.
    while (int(frames.size()) < wanted && capture.read(frame)) {
        // A fresh matrix for each frame: the list stores headers that share pixels, so reusing one
        // would make every entry show the last frame.
        cv::Mat scaled;
        cv::resize(frame, scaled, cv::Size(1280, 720));
        frames.push_back(scaled);
    }
    if (frames.empty()) {
        report.paragraph("Skipped: vtest.avi could not be read.");
        return;
    }
    const int rounds = options.smoke ? 1 : 3;
    const int mjpg = cv::VideoWriter::fourcc('M', 'J', 'P', 'G');
    const int h264 = cv::VideoWriter::fourcc('H', '2', '6', '4');
    struct Case
    {
        QString label, key, file;
        int fourcc;
        bool ffmpeg;
    };
    const QList<Case> cases{
        {".avi, MJPG, our writer (the program's)", "mjpg_own", "own.avi", mjpg, false},
        {".avi, MJPG, OpenCV's FFmpeg writer", "mjpg_ffmpeg", "ffmpeg.avi", mjpg, true},
        {".mp4, H.264, our fragmented writer (the program's)", "h264", "h264.mp4", h264, false},
        {".mp4, H.264, OpenCV's FFmpeg writer", "h264_ffmpeg", "h264_ffmpeg.mp4", h264, true},
    };
    const QString folder = scratchDir(QStringLiteral("writers"));
    Table table({"writer", "ms per frame (throughput)", "write() median", "write() p95", "write() mean",
                 "KiB per frame", "frames in the file"});
    // Zero means not measured, and the ratio below is left out unless both values were set.
    double own = 0.0, ffmpeg = 0.0;
    for (const Case &c : cases) {
        std::fprintf(stderr, "writer: %s ...\n", qPrintable(c.label));
        const WriterResult r = measure(frames, rounds, folder + "/" + c.file, c.fourcc, c.ffmpeg);
        // A writer that cannot open keeps its row in the table but reports no figures, and the
        // remaining cases still run.
        if (!r.opened) {
            table.add({c.label, "could not open", "", "", "", "", ""});
            continue;
        }
        table.add({c.label, fmt(r.msPerFrame), fmt(r.write.median, 3), fmt(r.write.p95), fmt(r.write.mean),
                   fmt(r.kibPerFrame, 0), QString::number(r.framesRead)});
        report.figure("writer_" + c.key + "_ms_per_frame", r.msPerFrame);
        report.figure("writer_" + c.key + "_write_mean_ms", r.write.mean);
        if (c.key == "mjpg_own")
            own = r.msPerFrame;
        else if (c.key == "mjpg_ffmpeg")
            ffmpeg = r.msPerFrame;
    }
    report.paragraph(QStringLiteral("%1 frames of vtest.avi scaled to 1280 × 720, written %2 times over with "
                                    "writeShared() as the tick hands them over, at 30 fps; the time from the "
                                    "first write until the file is closed, per frame, and the time inside "
                                    "each write() (waiting for room in the queue of %3).")
                         .arg(frames.size())
                         .arg(rounds)
                         .arg(ThreadedVideoWriter::kMaxQueuedFrames));
    report.table(table);
    if (own > 0.0 && ffmpeg > 0.0) {
        // Above 1 our writer is the faster: 6 ms against 3 ms gives 2.
        report.paragraph(QStringLiteral("MJPG throughput, FFmpeg's writer ÷ ours: %1.").arg(fmt(ffmpeg / own)));
        report.figure("writer_mjpg_ffmpeg_over_own", ffmpeg / own);
    }
}

} // namespace velmora::bench
