// The stand-in networks' forward passes next to YuNet's on a 160 x 120 input, the size the
// published timings use: the ratios the cost-realistic stand-ins are calibrated to.
#include <QFileInfo>

#include <opencv2/core/utility.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdio>
#include <functional>

#include "bench/benchcommon.h"
#include "faces/feranalyzer.h"
#include "faces/yunetdecoder.h"

namespace velmora::bench {

namespace {

// Published CPU timings (ms) of the real models, YuNet at 160 x 120.
constexpr double kPublishedYuNetMs = 0.69;
constexpr double kPublishedSFaceMs = 5.09;
constexpr double kPublishedFerMs = 1.79;

// One network's row in the measurement. Its place in the vector also ties it to its one-thread
// samples, which are kept apart in oneThreadMs; ms takes those of the default thread count.
struct Pass
{
    QString model;
    QString set;
    // The table code knows YuNet by this 0: it prints 1 in the ratio columns and writes no figure
    // for that row.
    double publishedRatio = 0.0; // 0 for YuNet itself
    std::function<void()> run;
    std::vector<double> ms;
};

// Pins the network to OpenCV's own CPU implementation, so that a build with another default back
// end does not change what the ratios compare.
cv::dnn::Net cpuNet(const QString &path)
{
    cv::dnn::Net net = cv::dnn::readNet(path.toStdString());
    net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
    return net;
}

} // namespace

// Prepares the inputs and networks, times the passes in turn and divides their medians by YuNet's.
// If one of the listed files is missing, the report keeps the heading and a line naming that file,
// without a table or figures.
void runStandinsBench(const Options &options, Report &report)
{
    report.heading("Stand-in networks against YuNet (160 × 120)");
    const QString realistic = realisticStandinDir();
    for (const QString &file : {standinDir() + "/" + kSFace, realistic + "/" + kSFace, realistic + "/" + kFer}) {
        if (!QFileInfo::exists(file)) {
            report.paragraph("skipped: " + file
                             + " missing (build targets velmora_standins, velmora_standins_realistic)");
            return;
        }
    }
    std::fprintf(stderr, "standins ...\n");

    // A face as the recogniser and the expression network get it: astronaut.png's face
    // scaled to 112 x 112; the whole picture at 160 x 120 for YuNet.
    const cv::Mat picture = cv::imread(sharedMedia("astronaut.png").toStdString(), cv::IMREAD_COLOR);
    cv::Mat small;
    cv::resize(picture, small, cv::Size(160, 120));
    cv::Mat face;
    cv::resize(picture(cv::Rect(161, 49, 128, 128)), face, cv::Size(112, 112));
    // The padding goes to the bottom and right alone, so the picture keeps its origin at the top
    // left.
    const cv::Size padded = velmora::yunet::paddedSize(small.size());
    cv::Mat paddedSmall;
    cv::copyMakeBorder(small, paddedSmall, 0, padded.height - small.rows, 0, padded.width - small.cols,
                       cv::BORDER_CONSTANT, cv::Scalar::all(0));
    // The three blobs are built once, ahead of the timing, so the samples hold setInput and
    // forward but no image preparation.
    const cv::Mat yunetBlob = cv::dnn::blobFromImage(paddedSmall);
    // The fifth argument swaps blue and red, so this network gets RGB, while YuNet's blob above
    // keeps imread's BGR order.
    const cv::Mat sfaceBlob = cv::dnn::blobFromImage(face, 1.0, cv::Size(112, 112), cv::Scalar(), true, false);
    const cv::Mat ferBlob = FerAnalyzer::normalisedBlob(face);

    cv::dnn::Net yunet = cpuNet(sharedModel(kYuNet));
    cv::dnn::Net sfaceLight = cpuNet(standinDir() + "/" + kSFace);
    cv::dnn::Net ferLight = cpuNet(standinDir() + "/" + kFer);
    cv::dnn::Net sfaceCostly = cpuNet(realistic + "/" + kSFace);
    cv::dnn::Net ferCostly = cpuNet(realistic + "/" + kFer);
    const std::vector<cv::String> yunetOutputs = velmora::yunet::outputNames();

    // The returned closure holds references to the network and the blob, not copies. Both must
    // outlive it, which holds here because they are locals declared before passes.
    const auto forwardOf = [](cv::dnn::Net &net, const cv::Mat &blob) {
        return [&net, &blob]() {
            net.setInput(blob);
            net.forward();
        };
    };
    // 5.09 / 0.69 gives about 7.38 for the recogniser, and 1.79 / 0.69 about 2.59 for the
    // expression network.
    const double sfaceRatio = kPublishedSFaceMs / kPublishedYuNetMs;
    const double ferRatio = kPublishedFerMs / kPublishedYuNetMs;
    std::vector<Pass> passes;
    // YuNet has to stay first: the medians that the other rows are divided by are read from index
    // 0. It asks for its outputs by name, since a plain forward() returns just one.
    passes.push_back({"YuNet",
                      "real",
                      0.0,
                      [&]() {
                          std::vector<cv::Mat> outputs;
                          yunet.setInput(yunetBlob);
                          yunet.forward(outputs, yunetOutputs);
                      },
                      {}});
    passes.push_back({"recogniser", "light", sfaceRatio, forwardOf(sfaceLight, sfaceBlob), {}});
    passes.push_back({"recogniser", "cost-realistic", sfaceRatio, forwardOf(sfaceCostly, sfaceBlob), {}});
    passes.push_back({"expression", "light", ferRatio, forwardOf(ferLight, ferBlob), {}});
    passes.push_back({"expression", "cost-realistic", ferRatio, forwardOf(ferCostly, ferBlob), {}});

    // Interleaved rounds, the order turned every round, so a busy stretch of the machine
    // falls on every network alike; then the same on one thread, where the ratios follow
    // the networks' arithmetic and not how well each spreads over the cores.
    const int rounds = options.smoke ? 5 : 400;
    // Warm-up rounds run but are not recorded, because a network's first forward also sets up its
    // layers and buffers. They are repeated after the thread count changes.
    const int warmup = options.smoke ? 1 : 30;
    const size_t n = passes.size();
    const int threads = cv::getNumThreads();
    std::vector<std::vector<double>> oneThreadMs(n);
    for (int pool : {threads, 1}) {
        cv::setNumThreads(pool);
        for (int r = 0; r < warmup + rounds; ++r) {
            for (size_t k = 0; k < n; ++k) {
                // With five passes, round 0 runs 0 1 2 3 4 and round 1 runs 1 2 3 4 0. Over 400
                // recorded rounds each pass takes each position 80 times.
                const size_t index = (k + size_t(r)) % n;
                const double t0 = nowMs();
                passes[index].run();
                const double ms = nowMs() - t0;
                if (r >= warmup)
                    (pool == 1 && threads != 1 ? oneThreadMs[index] : passes[index].ms).push_back(ms);
            }
        }
    }
    // The thread count is global to OpenCV, so the value found at the start is put back for
    // whatever runs next in this process.
    cv::setNumThreads(threads);

    const double yunetMedian = summarise(passes[0].ms).median;
    const double yunetOneThread = summarise(oneThreadMs[0]).median;
    // arg() fills the lowest number still open, so the calls must follow the numbering and not the
    // text: %8 stands early in the sentence but is filled last.
    report.paragraph(
        QStringLiteral(
            "%1 interleaved rounds after %2 warm-up rounds; setInput and forward of "
            "each network on OpenCV's CPU back end with its default threads (%8), then on one thread; times in "
            "ms. Published timings of the "
            "real models: YuNet %3, SFace %4, expression %5 ms, i.e. %6 × and %7 × YuNet.")
            .arg(rounds)
            .arg(warmup)
            .arg(kPublishedYuNetMs)
            .arg(kPublishedSFaceMs)
            .arg(kPublishedFerMs)
            .arg(fmt(sfaceRatio, 2), fmt(ferRatio, 2))
            .arg(threads));
    Table table({"network", "stand-in set", "median", "p95", "÷ YuNet (medians)", "real model ÷ YuNet",
                 "median, one thread", "÷ YuNet, one thread"});
    for (size_t k = 0; k < n; ++k) {
        const Pass &pass = passes[k];
        const Summary s = summarise(pass.ms);
        const double ratio = yunetMedian > 0 ? s.median / yunetMedian : 0.0;
        const double single = summarise(oneThreadMs[k]).median;
        const double singleRatio = yunetOneThread > 0 ? single / yunetOneThread : 0.0;
        const bool yunet = pass.publishedRatio <= 0;
        table.add({pass.model, pass.set, fmt(s.median, 3), fmt(s.p95, 3), yunet ? "1" : fmt(ratio, 2),
                   yunet ? "1" : fmt(pass.publishedRatio, 2), fmt(single, 3), yunet ? "1" : fmt(singleRatio, 2)});
        // Spaces in the set name would end up in the key, hence the replacement. A key reads, for
        // example, forward_over_yunet/recogniser-cost-realistic.
        if (!yunet)
            report.figure("forward_over_yunet/" + pass.model + "-" + QString(pass.set).replace(' ', '-'), ratio);
    }
    report.table(table);
}

} // namespace velmora::bench
