#pragma once

#include <QString>
#include <QStringList>

#include <opencv2/core.hpp>

#include <cstdint>
#include <memory>
#include <vector>

class YoloDetector;
class YuNetDetector;
class SFaceRecognizer;
class FerAnalyzer;

// Shared pieces of the benchmark program: options, figures, tables, paths.
namespace velmora::bench {

// The face models' file names, as the window looks them up.
inline constexpr char kYuNet[] = "face_detection_yunet_2023mar.onnx";
inline constexpr char kSFace[] = "face_recognition_sface_2021dec.onnx";
inline constexpr char kFer[] = "facial_expression_recognition_mobilefacenet_2022july.onnx";

struct Options
{
    bool smoke = false;
    bool full = false;
    QStringList sections{"standins", "tick",  "faces",     "live",    "modes",       "writer",  "pretrigger",
                         "gallery",  "store", "retention", "startup", "recognition", "cameras", "soak"};
    QString configFilter; // only tick configurations (cameras rows) whose label (key) contains this
    int framesPerConfig = 150;
    int warmupFrames = 10;
    QList<int> gallerySizes{1000, 10000, 100000};
    int galleryQueries = 40;
    int storeVisits = 1000000;
    int storeDetections = 1000000;
    int storeFaces = 10000;
    double soakMinutes = 0.0;
    // The face engine's numbers for the recognition section, to try others.
    float recognitionThreshold = 0.7f;
    float pendingThreshold = 0.95f;
    int enrolmentFrames = 5;
    QString markdownPath; // results also written here
    QString jsonPath;     // headline ratios for comparing two runs
};

// Median, 95th percentile and mean of a set of figures.
struct Summary
{
    double median = 0.0;
    double p95 = 0.0;
    double mean = 0.0;
    double max = 0.0;
    int count = 0;
};
Summary summarise(std::vector<double> values);

double nowMs();

// Resident set and its peak (VmRSS, VmHWM) in MiB.
double residentMiB();
double peakResidentMiB();

QString sharedModel(const QString &fileName);
QString sharedMedia(const QString &fileName);
QString standinDir();
QString realisticStandinDir(); // the cost-realistic recogniser and expression network
// The folder with the published recogniser and expression network, fetched by
// scripts/get-models.sh; empty, with the reason in `why`, when either is missing.
QString realNetworkDir(QString *why = nullptr);
QString realsizeDir();
QString benchHome();
// A fresh empty folder below the benchmark's home.
QString scratchDir(const QString &name);

// A folder holding links (source file, link name) to model files, for the window's
// working-directory-first model lookup.
QString modelFolder(const QString &name, const QList<QPair<QString, QString>> &links);

QString fmt(double value, int decimals = 2);

// The rate the analysis benchmarks play their 720p file at.
inline constexpr double kFileFps = 25.0;
// Megamind.avi (faces) scaled to 1280 x 720 at 25 fps; with `minimumSeconds`, played over
// again until it lasts that long.
QString megamind720p25(double minimumSeconds = 0.0);
// The first `count` frames of a video file.
std::vector<cv::Mat> firstFrames(const QString &path, int count);
// A detector's file: `detector` ("yolov4", "yolov4-tiny" with real-size weights, or the
// light "standin") and ".cfg" or ".weights".
QString detectorFile(const QString &detector, const QString &suffix);
// The links of modelFolder() for the face models (YuNet and the light stand-ins) and a
// real-size detector under the names the window looks for; either may be left out.
QList<QPair<QString, QString>> analysisModelLinks(const QString &detector, bool faces);

// The passes on their own, one after another on this thread, on the same frames.
struct BarePasses
{
    double objectPassesPerS = 0.0;
    double facePassesPerS = 0.0;
    double bothInSequencePerS = 0.0;
};

// The networks of the bare passes, loaded at the first call and kept for the next.
struct BareModels
{
    BareModels();
    ~BareModels();
    std::unique_ptr<YoloDetector> yolo;
    std::unique_ptr<YuNetDetector> yunet;
    std::unique_ptr<SFaceRecognizer> sface;
    std::unique_ptr<FerAnalyzer> fer;
};

// Each pass wanted (the detector when `detector` names one, the face passes with `faces`,
// and both in sequence when both) run back to back on `frames` for `seconds`.
BarePasses barePasses(const QString &detector, bool faces, const std::vector<cv::Mat> &frames, double seconds,
                      BareModels &models);

// Lines of the window's debug output the benchmark counts: triggers let through the gate
// and detection rows the store has written.
struct MessageCounts
{
    int triggers = 0;
    int detectionRows = 0;
};
void countMessage(const QString &message);
MessageCounts messageCounts();

// Markdown table collected row by row.
class Table
{
public:
    explicit Table(QStringList header)
        : header(std::move(header))
    {}
    void add(QStringList row) { rows.append(std::move(row)); }
    QString text() const;

private:
    QStringList header;
    QList<QStringList> rows;
};

// What the sections report: markdown for people, key figures for the comparison script.
struct Report
{
    QString markdown;
    QList<QPair<QString, double>> figures;

    void heading(const QString &title) { markdown += "\n### " + title + "\n\n"; }
    void paragraph(const QString &text) { markdown += text + "\n\n"; }
    void table(const Table &table) { markdown += table.text() + "\n"; }
    void figure(const QString &key, double value) { figures.append({key, value}); }
};

void runTickBench(const Options &options, Report &report);
void runSoak(const Options &options, Report &report);
void runWriterBench(const Options &options, Report &report);
void runPreTriggerBench(const Options &options, Report &report);
void runGalleryBench(const Options &options, Report &report);
void runStoreBench(const Options &options, Report &report);
void runRetentionBench(const Options &options, Report &report);
void runLiveBench(const Options &options, Report &report);
void runModesBench(const Options &options, Report &report);
void runStandinsBench(const Options &options, Report &report);
void runFacesBench(const Options &options, Report &report);
void runCamerasBench(const Options &options, Report &report);
// The measured process of one row of the cameras section (the arguments after the flag).
bool isCamerasChild(int argc, char *argv[]);
int camerasChild(const QStringList &arguments);
void runRecognitionBench(const Options &options, Report &report);
void runStartupBench(const Options &options, Report &report, const QString &program);
int startupChild(bool withModels);

// Passes counted from the first one a round ends to its last, so the passes cut off at
// a round's ends (and the round's start, while the windows resume) are not charged to the rate.
struct PassEnds
{
    std::int64_t last = -1, count = 0;
    double first = -1.0, latest = -1.0;
    void sample(std::int64_t done, double now)
    {
        if (last >= 0 && done != last) {
            if (first < 0.0)
                first = now;
            else
                count += done - last;
            latest = now;
        }
        last = done;
    }
    double seconds() const { return count > 0 ? (latest - first) / 1000.0 : 0.0; }
};

} // namespace velmora::bench
