#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>
#include <vector>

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
    QStringList sections{"standins", "tick",  "faces",     "live",    "modes",       "writer", "pretrigger",
                         "gallery",  "store", "retention", "startup", "recognition", "soak"};
    QString configFilter; // only tick configurations whose label contains this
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
void runRecognitionBench(const Options &options, Report &report);
void runStartupBench(const Options &options, Report &report, const QString &program);
int startupChild(bool withModels);

} // namespace velmora::bench
