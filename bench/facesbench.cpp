// The face stage's own work against the number of faces in view: synthetic 1280 x 720
// video with 1, 2, 5 and 10 real faces pasted in, through the real tick, with both sets of
// stand-ins. Own work is the tick less its own network passes, as the tick section has it.
#include <QDir>
#include <QFileInfo>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <algorithm>
#include <cstdio>
#include <map>

#include "bench/benchcommon.h"
#include "bench/tickbench.h"
#include "faces/yunetdetector.h"
#include "tests/common/testvideo.h"

namespace velmora::bench {

namespace {

const cv::Size kFrameSize(1280, 720);
constexpr int kTileSide = 240;
constexpr int kColumns = 5;
constexpr int kVideoFrames = 40;
const QList<int> kFaceCounts{1, 2, 5, 10};

// Rows of the detector for `image` (15 columns), at the image's own size.
cv::Mat detectFaces(YuNetDetector &detector, const cv::Mat &image)
{
    detector.setInputSize(image.size());
    cv::Mat faces;
    detector.detect(image, faces);
    return faces;
}

// A square tile around the best face of `image`, scaled so that the face's shorter side
// is about 140 px: above the 112 px the pending-face rule asks for once pasted.
bool faceTile(YuNetDetector &detector, const cv::Mat &image, cv::Mat &tile)
{
    const cv::Mat faces = detectFaces(detector, image);
    int best = -1;
    for (int i = 0; i < faces.rows; ++i) {
        const float *row = faces.ptr<float>(i);
        if (row[14] >= 0.9f && std::min(row[2], row[3]) >= 40.0f && (best < 0 || row[14] > faces.at<float>(best, 14)))
            best = i;
    }
    if (best < 0)
        return false;
    const float *row = faces.ptr<float>(best);
    const double side = std::min(row[2], row[3]) * 1.7;
    const double cx = row[0] + row[2] / 2.0, cy = row[1] + row[3] / 2.0;
    const double s = kTileSide / side;
    const cv::Mat m = (cv::Mat_<double>(2, 3) << s, 0, kTileSide / 2.0 - cx * s, 0, s, kTileSide / 2.0 - cy * s);
    cv::warpAffine(image, tile, m, cv::Size(kTileSide, kTileSide), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    return true;
}

// Tiles of the same pictures where the detector finds no face (the table's "recognised
// per tick" shows it), for the cells without a face: a frame costs the decoder about the
// same whatever the number of faces in it.
std::vector<cv::Mat> blankTiles(YuNetDetector &detector, const std::vector<cv::Mat> &pictures)
{
    std::vector<cv::Mat> blanks;
    for (const cv::Mat &picture : pictures) {
        for (int y = 0; y + kTileSide <= picture.rows && blanks.size() < 10; y += kTileSide / 2) {
            for (int x = 0; x + kTileSide <= picture.cols && blanks.size() < 10; x += kTileSide / 2) {
                const cv::Mat tile = picture(cv::Rect(x, y, kTileSide, kTileSide));
                cv::Mat canvas(kTileSide + 80, kTileSide + 80, CV_8UC3, cv::Scalar(96, 96, 96));
                tile.copyTo(canvas(cv::Rect(40, 40, kTileSide, kTileSide)));
                const cv::Mat faces = detectFaces(detector, canvas);
                bool any = false;
                for (int i = 0; i < faces.rows; ++i)
                    any = any || faces.at<float>(i, 14) >= 0.5f;
                if (!any)
                    blanks.push_back(tile.clone());
            }
        }
    }
    return blanks;
}

struct Tiles
{
    std::vector<cv::Mat> faces;
    std::vector<cv::Mat> blanks;
};

// Ten faces: astronaut.png, messi5.jpg and frames of Megamind.avi far enough apart.
Tiles faceTiles()
{
    YuNetDetector detector(sharedModel(kYuNet).toStdString(), cv::Size(320, 320), 0.8f, 0.3f, 100, 3, 0);
    std::vector<cv::Mat> tiles;
    std::vector<cv::Mat> pictures;
    cv::Mat tile;
    for (const char *name : {"astronaut.png", "messi5.jpg"}) {
        pictures.push_back(cv::imread(sharedMedia(name).toStdString(), cv::IMREAD_COLOR));
        if (faceTile(detector, pictures.back(), tile))
            tiles.push_back(tile.clone());
    }
    cv::VideoCapture video(sharedMedia("Megamind.avi").toStdString(), cv::CAP_FFMPEG);
    cv::Mat frame;
    int lastUsed = -1000;
    for (int i = 0; tiles.size() < 10 && video.read(frame); ++i) {
        if (i - lastUsed >= 25 && faceTile(detector, frame, tile)) {
            tiles.push_back(tile.clone());
            if (pictures.size() < 4)
                pictures.push_back(frame.clone());
            lastUsed = i;
        }
    }
    // Too few sources: tinted copies, which the light recogniser tells apart.
    const cv::Scalar tints[] = {cv::Scalar(0, 0, 255), cv::Scalar(255, 0, 0), cv::Scalar(0, 255, 0)};
    for (size_t k = 0; !tiles.empty() && tiles.size() < 10; ++k) {
        cv::Mat tinted;
        cv::addWeighted(tiles[k % 2], 0.5, cv::Mat(tiles[0].size(), CV_8UC3, tints[k % 3]), 0.5, 0, tinted);
        tiles.push_back(tinted);
    }
    return {tiles, blankTiles(detector, pictures)};
}

// kVideoFrames frames with `count` face tiles in a 5 x 2 grid, the other cells holding
// tiles of the same pictures without a face so that every video costs the decoder about the same; each tile moves
// by a pixel or two from frame to frame. Made once per run below the benchmark's home.
QString facesVideo(int count, const Tiles &all)
{
    const std::vector<cv::Mat> &tiles = all.faces;
    const std::vector<cv::Mat> &blanks = all.blanks.empty() ? all.faces : all.blanks;
    const QString path = benchHome() + QStringLiteral("/media/faces-%1.avi").arg(count);
    if (QFileInfo::exists(path))
        return path;
    QDir().mkpath(QFileInfo(path).path());
    const int cellWidth = kFrameSize.width / kColumns;
    const int cellHeight = kFrameSize.height / 2;
    velmora::test::writeTestVideo(path, kVideoFrames, 25.0, kFrameSize, [&](int f) {
        cv::Mat frame(kFrameSize, CV_8UC3, cv::Scalar(96, 96, 96));
        for (int k = 0; k < 2 * kColumns; ++k) {
            const int dx = (f + 2 * k) % 5 - 2;
            const int dy = (f + 3 * k) % 3 - 1;
            const int x = (k % kColumns) * cellWidth + (cellWidth - kTileSide) / 2 + dx;
            const int y = (k / kColumns) * cellHeight + (cellHeight - kTileSide) / 2 + dy;
            const cv::Mat &tile = tiles[size_t(k) % tiles.size()];
            (k < count ? tile : blanks[size_t(k) % blanks.size()]).copyTo(frame(cv::Rect(x, y, kTileSide, kTileSide)));
        }
        return frame;
    });
    return path;
}

// Faces the detector finds in the video's first frame that the stage identifies (score
// 0.6 and up, both sides at least 112 px). The tick's own count is "recognised per tick".
int usableFaces(const QString &path)
{
    cv::VideoCapture video(path.toStdString(), cv::CAP_FFMPEG);
    cv::Mat frame;
    if (!video.read(frame))
        return 0;
    YuNetDetector detector(sharedModel(kYuNet).toStdString(), frame.size(), 0.8f, 0.3f, 100, 3, 0);
    const cv::Mat faces = detectFaces(detector, frame);
    int usable = 0;
    for (int i = 0; i < faces.rows; ++i) {
        const float *row = faces.ptr<float>(i);
        usable += row[14] >= 0.6f && row[2] >= 112.0f && row[3] >= 112.0f;
    }
    return usable;
}

// The stages that grow with the faces. Reading the frame grows too: a frame with more
// faces has more detail for the decoder.
const Stage kFaceStages[] = {Stage::Acquire,  Stage::FaceDetect, Stage::Recognise, Stage::GalleryMatch,
                             Stage::Identify, Stage::Expression, Stage::Drawing};

struct Run
{
    int faces = 0;
    QString set;
    int usable = 0;
    std::vector<double> tickMs;
    std::vector<double> forwardMs;
    std::vector<double> ownMs;
    std::map<Stage, std::vector<double>> stageMs;
    double recognised = 0.0; // per tick
    double expressions = 0.0;
    int ticks = 0;
    QString problem;
};

double median(const std::vector<double> &values)
{
    return summarise(values).median;
}

// Least-squares slope of y over x.
double slope(const std::vector<double> &x, const std::vector<double> &y)
{
    const size_t n = x.size();
    if (n < 2)
        return 0.0;
    double mx = 0, my = 0;
    for (size_t i = 0; i < n; ++i) {
        mx += x[i];
        my += y[i];
    }
    mx /= double(n);
    my /= double(n);
    double sxy = 0, sxx = 0;
    for (size_t i = 0; i < n; ++i) {
        sxy += (x[i] - mx) * (y[i] - my);
        sxx += (x[i] - mx) * (x[i] - mx);
    }
    return sxx > 0 ? sxy / sxx : 0.0;
}

void measureChunk(Run &run, const QString &video, int warmup, int ticks)
{
    TickConfig config;
    config.label = QStringLiteral("%1 faces, %2").arg(run.faces).arg(run.set);
    config.video = video;
    config.faces = true;
    config.standins = run.set;
    QString why;
    if (!config.available(&why)) {
        run.problem = why;
        return;
    }
    BenchWindow bench(config);
    if (!bench.problem.isEmpty()) {
        run.problem = bench.problem;
        return;
    }
    for (int i = 0; i < warmup + ticks; ++i) {
        TickSample sample;
        if (!bench.tick(sample)) {
            run.problem = "no frames";
            return;
        }
        if (i < warmup)
            continue;
        const double forward = double(sample.stages.ns[size_t(Stage::Forward)]) / 1e6;
        run.tickMs.push_back(sample.tickMs);
        run.forwardMs.push_back(forward);
        run.ownMs.push_back(sample.tickMs - forward);
        for (Stage stage : kFaceStages)
            run.stageMs[stage].push_back(double(sample.stages.ns[size_t(stage)]) / 1e6);
        run.recognised += sample.stages.calls[size_t(Stage::Recognise)];
        run.expressions += sample.stages.calls[size_t(Stage::Expression)];
        ++run.ticks;
    }
}

} // namespace

void runFacesBench(const Options &options, Report &report)
{
    report.heading("Own work per face (1280 × 720, 1 to 10 faces)");
    const Tiles tiles = faceTiles();
    if (tiles.faces.empty()) {
        report.paragraph("skipped: no face found in the test pictures");
        return;
    }
    QStringList sets{"light", "realistic"};
    // The published networks where they were fetched: what the stand-ins stand for.
    QString realMissing;
    if (!realNetworkDir(&realMissing).isEmpty())
        sets << QStringLiteral("real");
    // Chunks of ticks, every count and set in turn, so a busy stretch of the machine
    // falls on all of them; each chunk opens a fresh window and face store, and its
    // warm-up ticks enrol the faces.
    const int chunks = options.smoke ? 1 : 3;
    const int warmup = options.smoke ? 2 : 15;
    const int ticksPerChunk = std::max(1, options.framesPerConfig / chunks);
    std::map<std::pair<int, QString>, Run> runs;
    std::map<int, QString> videos;
    for (int count : kFaceCounts)
        videos[count] = facesVideo(count, tiles);
    for (int chunk = 0; chunk < chunks; ++chunk) {
        for (int count : kFaceCounts) {
            for (const QString &set : sets) {
                Run &run = runs[{count, set}];
                run.faces = count;
                run.set = set;
                if (!run.problem.isEmpty())
                    continue;
                std::fprintf(stderr, "faces: %d, %s stand-ins, chunk %d ...\n", count, qPrintable(set), chunk + 1);
                measureChunk(run, videos[count], warmup, ticksPerChunk);
            }
        }
    }
    for (auto &entry : runs)
        entry.second.usable = usableFaces(videos[entry.first.first]);

    report.paragraph(
        QStringLiteral(
            "%1 synthetic frames of 1280 × 720 with 1, 2, 5 or 10 faces (tiles of "
            "astronaut.png, messi5.jpg and Megamind.avi, each face about 140 px; the other cells of the 5 × 2 "
            "grid hold tiles of the same pictures without a face, so that reading a frame "
            "costs about the same for every count), looped; "
            "%2 chunks of %3 timed ticks per row after %4 warm-up ticks each (the warm-up "
            "enrols the faces), rows taken in turn. \"own work\" is the tick less its own "
            "network passes (\"forward in the tick\"); medians over the ticks, stage "
            "times are means, in ms. \"light\" and \"realistic\" are the two stand-in "
            "sets for the recogniser and the expression network (tools/STANDINS.md); "
            "\"real\" rows run the published networks. %5")
            .arg(kVideoFrames)
            .arg(chunks)
            .arg(ticksPerChunk)
            .arg(warmup)
            .arg(realMissing.isEmpty() ? QString()
                                       : QStringLiteral("The published networks were not run: ") + realMissing));
    Table table({"stand-ins", "faces in view", "found ≥ 112 px", "recognised per tick", "expressions per tick", "tick",
                 "forward in the tick", "own work", "reading the frame", "face detect", "recognise", "identify + match",
                 "expression", "drawing"});
    std::map<QString, std::vector<double>> xs, owns;
    std::map<QString, std::map<Stage, std::vector<double>>> stageMeans;
    for (const QString &set : sets) {
        for (int count : kFaceCounts) {
            const Run &run = runs[{count, set}];
            if (run.ticks == 0) {
                table.add({set, QString::number(count), "skipped: " + run.problem});
                continue;
            }
            std::map<Stage, double> mean;
            for (Stage stage : kFaceStages)
                mean[stage] = summarise(run.stageMs.at(stage)).mean;
            table.add({set, QString::number(count), QString::number(run.usable), fmt(run.recognised / run.ticks, 2),
                       fmt(run.expressions / run.ticks, 2), fmt(median(run.tickMs)), fmt(median(run.forwardMs)),
                       fmt(median(run.ownMs), 3), fmt(mean[Stage::Acquire], 3), fmt(mean[Stage::FaceDetect], 3),
                       fmt(mean[Stage::Recognise], 3), fmt(mean[Stage::Identify] + mean[Stage::GalleryMatch], 3),
                       fmt(mean[Stage::Expression], 3), fmt(mean[Stage::Drawing], 3)});
            xs[set].push_back(run.recognised / run.ticks);
            owns[set].push_back(median(run.ownMs));
            for (Stage stage : kFaceStages)
                stageMeans[set][stage].push_back(mean[stage]);
            report.figure(QStringLiteral("faces_own_ms/%1-%2").arg(set).arg(count), median(run.ownMs));
        }
    }
    report.table(table);

    report.paragraph(
        QStringLiteral("Growth per extra face: least-squares slope over the faces recognised per tick (own work "
                       "from the medians, stages from the means), in ms per face. Goal: own work per "
                       "extra face ≤ 0.5 ms with the cost-realistic stand-ins and the published networks."));
    Table growth({"stand-ins", "own work", "own work besides reading the frame", "reading the frame", "face detect",
                  "recognise", "identify + match", "expression", "drawing", "goal held"});
    for (const QString &set : sets) {
        if (xs[set].size() < 2)
            continue;
        const double own = slope(xs[set], owns[set]);
        auto stageSlope = [&](Stage stage) { return slope(xs[set], stageMeans[set][stage]); };
        std::vector<double> identify;
        for (size_t i = 0; i < xs[set].size(); ++i)
            identify.push_back(stageMeans[set][Stage::Identify][i] + stageMeans[set][Stage::GalleryMatch][i]);
        const double reading = stageSlope(Stage::Acquire);
        growth.add({set, fmt(own, 3), fmt(own - reading, 3), fmt(reading, 3), fmt(stageSlope(Stage::FaceDetect), 3),
                    fmt(stageSlope(Stage::Recognise), 3), fmt(slope(xs[set], identify), 3),
                    fmt(stageSlope(Stage::Expression), 3), fmt(stageSlope(Stage::Drawing), 3),
                    set != QLatin1String("light") ? (own <= 0.5 ? "yes" : "**no**") : "–"});
        report.figure("faces_own_ms_per_face/" + set, own);
    }
    report.table(growth);
}

} // namespace velmora::bench
