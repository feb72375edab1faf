/*
 * Gives the benchmark sections their common ground: statistics over samples, readings of time and
 * memory, paths to models and media, and the rate of the networks run without a window. Generated
 * material lives below benchHome(); the scaled video there is reused once it exists, while
 * scratchDir() empties its folder at every call, and modelFolder() builds on that. barePasses()
 * leaves the loaded networks with the caller, so loading is paid for once. The message counts
 * belong to the whole process and only grow.
 */
#include "bench/benchcommon.h"

#include "detection/yolodetector.h"
#include "faces/faceframeanalysis.h"
#include "faces/feranalyzer.h"
#include "faces/sfacerecognizer.h"
#include "faces/yunetdetector.h"
#include "realmodels.h"
#include "tests/common/testvideo.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTextStream>

#include <opencv2/videoio.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>

namespace velmora::bench {

// Percentiles are interpolated between the two nearest sorted values. For 10, 20, 30, 40 the
// median sits at position 1.5 and gives 25; p95 sits at 0.95 × 3 = 2.85 and gives 30 × 0.15 + 40 ×
// 0.85 = 38.5. The values come by copy, so sorting leaves the caller's order alone.
Summary summarise(std::vector<double> values)
{
    Summary s;
    s.count = static_cast<int>(values.size());
    // Without values the summary stays at zeros; size() - 1 is unsigned and would wrap round
    // below.
    if (values.empty())
        return s;
    std::sort(values.begin(), values.end());
    const auto at = [&values](double q) {
        const double position = q * static_cast<double>(values.size() - 1);
        const size_t low = static_cast<size_t>(std::floor(position));
        const size_t high = std::min(values.size() - 1, low + 1);
        const double fraction = position - static_cast<double>(low);
        return values[low] * (1.0 - fraction) + values[high] * fraction;
    };
    s.median = at(0.5);
    s.p95 = at(0.95);
    s.max = values.back();
    s.mean = std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(values.size());
    return s;
}

// From the steady clock, which has no calendar meaning: only the difference of two readings says
// anything.
double nowMs()
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

namespace {
// Takes the first line that starts with the key, colon included. The kernel counts in kB, so
// "VmRSS: 204800 kB" becomes 200 MiB. Zero means the file or the line was not there.
double statusMiB(const char *key)
{
    QFile file(QStringLiteral("/proc/self/status"));
    if (!file.open(QIODevice::ReadOnly))
        return 0.0;
    // Read in one go: files under /proc report a size of zero, so a loop on atEnd() would stop
    // before the first line.
    const QList<QByteArray> lines = file.readAll().split('\n');
    for (const QByteArray &line : lines) {
        if (line.startsWith(key)) {
            const QList<QByteArray> parts = line.simplified().split(' ');
            if (parts.size() >= 2)
                return parts[1].toDouble() / 1024.0;
        }
    }
    return 0.0;
}
} // namespace

double residentMiB()
{
    return statusMiB("VmRSS:");
}
double peakResidentMiB()
{
    return statusMiB("VmHWM:");
}

QString sharedModel(const QString &fileName)
{
    return QDir::cleanPath(QStringLiteral(VELMORA_SHARED_DIR "/models/") + fileName);
}
QString sharedMedia(const QString &fileName)
{
    return QDir::cleanPath(QStringLiteral(VELMORA_SHARED_DIR "/testdata/") + fileName);
}
QString standinDir()
{
    return QStringLiteral(VELMORA_STANDIN_DIR);
}
QString realisticStandinDir()
{
    return QStringLiteral(VELMORA_REALISTIC_STANDIN_DIR);
}
// Both files are checked even when the first is missing, so the reason names each one that is. On
// success `why` is left untouched.
QString realNetworkDir(QString *why)
{
    QStringList missing;
    QString dir;
    for (const char *name :
         {"face_recognition_sface_2021dec.onnx", "facial_expression_recognition_mobilefacenet_2022july.onnx"}) {
        const velmora::test::RealModel model = velmora::test::realModel(QString::fromLatin1(name));
        if (model.state == velmora::test::RealModel::State::Present)
            dir = QFileInfo(model.path).absolutePath();
        else
            missing << QStringLiteral("%1 (%2)").arg(QString::fromLatin1(name), model.detail);
    }
    if (!missing.isEmpty()) {
        if (why)
            *why = missing.join(QStringLiteral("; "));
        return QString();
    }
    return dir;
}
QString realsizeDir()
{
    return QStringLiteral(VELMORA_BINARY_DIR "/realsize");
}
QString benchHome()
{
    // Two runs at once (a soak beside the rest) need homes of their own.
    const QString chosen = qEnvironmentVariable("VELMORA_BENCH_HOME");
    return chosen.isEmpty() ? QStringLiteral(VELMORA_BINARY_DIR "/benchhome") : chosen;
}

// Whatever an earlier call with the same name left is deleted, so a path handed out before loses
// its contents.
QString scratchDir(const QString &name)
{
    const QString path = benchHome() + "/scratch/" + name;
    QDir(path).removeRecursively();
    QDir().mkpath(path);
    return path;
}

// The folder has to be empty first, because QFile::link() does not replace a name that already
// exists.
QString modelFolder(const QString &name, const QList<QPair<QString, QString>> &links)
{
    const QString folder = scratchDir("models-" + name);
    for (const auto &link : links)
        QFile::link(link.first, folder + "/" + link.second);
    return folder;
}

QString fmt(double value, int decimals)
{
    return QString::number(value, 'f', decimals);
}

// The frame count is part of the file's name, so each length is kept apart: 30 s gives ceil(30 ×
// 25) = 750 frames and "megamind-720p-25-750.avi". A file already there is returned unread; delete
// it after changing how it is made.
QString megamind720p25(double minimumSeconds)
{
    const int frames = minimumSeconds > 0.0 ? int(std::ceil(minimumSeconds * kFileFps)) : 0;
    const QString path = benchHome()
                         + (frames > 0 ? QStringLiteral("/media/megamind-720p-25-%1.avi").arg(frames)
                                       : QStringLiteral("/media/megamind-720p-25.avi"));
    if (QFileInfo::exists(path))
        return path;
    QDir().mkpath(QFileInfo(path).path());
    const QString source = sharedMedia("Megamind.avi");
    const cv::Size size(1280, 720);
    if (frames == 0) {
        velmora::test::writeTestVideo(path, std::numeric_limits<int>::max(), kFileFps, size,
                                      velmora::test::framesOf(source, size));
        return path;
    }
    // From its start again after its last frame.
    velmora::test::FramePainter pass = velmora::test::framesOf(source, size);
    // The index keeps counting up over the restart; a new painter has to begin at the source's
    // first frame whatever index it is asked for.
    velmora::test::writeTestVideo(path, frames, kFileFps, size, [&](int index) {
        cv::Mat frame = pass(index);
        if (frame.empty()) {
            pass = velmora::test::framesOf(source, size);
            frame = pass(index);
        }
        return frame;
    });
    return path;
}

std::vector<cv::Mat> firstFrames(const QString &path, int count)
{
    std::vector<cv::Mat> frames;
    cv::VideoCapture video(path.toStdString(), cv::CAP_FFMPEG);
    cv::Mat frame;
    // Cloned because read() may reuse the matrix's pixels for the next frame.
    while (int(frames.size()) < count && video.read(frame))
        frames.push_back(frame.clone());
    return frames;
}

QString detectorFile(const QString &detector, const QString &suffix)
{
    if (detector == QLatin1String("standin"))
        return standinDir() + "/yolov4" + suffix;
    return realsizeDir() + "/" + detector + suffix;
}

QList<QPair<QString, QString>> analysisModelLinks(const QString &detector, bool faces)
{
    QList<QPair<QString, QString>> links;
    if (faces) {
        links << qMakePair(sharedModel(kYuNet), QString(kYuNet))
              << qMakePair(standinDir() + "/" + kSFace, QString(kSFace))
              << qMakePair(standinDir() + "/" + kFer, QString(kFer));
    }
    if (!detector.isEmpty()) {
        links << qMakePair(detectorFile(detector, ".cfg"), QStringLiteral("yolov4.cfg"))
              << qMakePair(detectorFile(detector, ".weights"), QStringLiteral("yolov4.weights"))
              << qMakePair(realsizeDir() + "/coco.names", QStringLiteral("coco.names"));
    }
    return links;
}

// Defined here, where the four network classes are complete; the header only declares them, and
// unique_ptr needs the full type to delete one.
BareModels::BareModels() = default;
BareModels::~BareModels() = default;

// What runs depends on which networks `m` holds, not on the arguments alone, and the detector's
// name counts only when none is loaded yet. Keep one BareModels to one choice of detector and
// faces.
BarePasses barePasses(const QString &detector, bool faces, const std::vector<cv::Mat> &frames, double seconds,
                      BareModels &m)
{
    BarePasses bare;
    if (frames.empty())
        return bare;
    std::unique_ptr<YoloDetector> &yolo = m.yolo;
    if (!detector.isEmpty() && !yolo) {
        yolo = std::make_unique<YoloDetector>(detectorFile(detector, ".cfg"), detectorFile(detector, ".weights"),
                                              realsizeDir() + "/coco.names");
        yolo->configureBackend(false);
    }
    std::unique_ptr<YuNetDetector> &yunet = m.yunet;
    std::unique_ptr<SFaceRecognizer> &sface = m.sface;
    std::unique_ptr<FerAnalyzer> &fer = m.fer;
    if (faces && !yunet) {
        yunet = std::make_unique<YuNetDetector>(sharedModel(kYuNet).toStdString(), cv::Size(320, 320), 0.8f, 0.3f, 100,
                                                3, 0);
        sface = std::make_unique<SFaceRecognizer>((standinDir() + "/" + kSFace).toStdString(), 3, 0, 0);
        fer = std::make_unique<FerAnalyzer>((standinDir() + "/" + kFer).toStdString(), 3, 0);
    }
    const QStringList classes{"person", "car", "bicycle"};
    const auto rate = [&](const std::function<void(const cv::Mat &)> &pass) {
        pass(frames[0]); // warm-up
        int count = 0;
        const double t0 = nowMs();
        while (nowMs() - t0 < seconds * 1000.0)
            pass(frames[size_t(count++) % frames.size()]);
        // The last pass runs over the limit, so the count is divided by the time really spent:
        // with 1 s and passes of 110 ms, ten passes end at 1.1 s and give 9.1 a second.
        return count / ((nowMs() - t0) / 1000.0);
    };
    if (yolo)
        bare.objectPassesPerS = rate([&](const cv::Mat &f) { yolo->detect(f, classes); });
    if (yunet) {
        bare.facePassesPerS = rate([&](const cv::Mat &f) {
            FaceFrameAnalysis::run(f, *yunet, *sface, fer.get(), FaceFrameAnalysis::Expressions::Now);
        });
    }
    if (yolo && yunet) {
        bare.bothInSequencePerS = rate([&](const cv::Mat &f) {
            FaceFrameAnalysis::run(f, *yunet, *sface, fer.get(), FaceFrameAnalysis::Expressions::Now);
            yolo->detect(f, classes);
        });
    }
    return bare;
}

namespace {
MessageCounts counted;
} // namespace

// Matches the exact start of the debug lines, so rewording those messages stops the counting
// without an error.
void countMessage(const QString &message)
{
    if (message.startsWith(QStringLiteral("✅ Trigger allowed for")))
        ++counted.triggers;
    else if (message.startsWith(QStringLiteral("✅ Logged detection:")))
        ++counted.detectionRows;
}

MessageCounts messageCounts()
{
    return counted;
}

QString Table::text() const
{
    QString out;
    QTextStream stream(&out);
    stream << "| " << header.join(" | ") << " |\n|";
    for (int i = 0; i < header.size(); ++i)
        stream << (i == 0 ? "---|" : "---:|");
    stream << "\n";
    for (const QStringList &row : rows)
        stream << "| " << row.join(" | ") << " |\n";
    return out;
}

} // namespace velmora::bench
