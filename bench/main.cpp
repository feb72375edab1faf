// velmora_bench: what each part of the tick costs, next to the models' own cost; the
// gallery match, the stores at scale, start-up and a memory soak. Prints markdown.
//
//   velmora_bench            every section at full size but the soak
//   velmora_bench --full     the same and the ten-minute memory soak
//   velmora_bench --smoke    a few frames and small stores, to prove it runs
//   velmora_bench --only recognition [--recognition-threshold T] [--pending-threshold T]
//                 [--enrolment-frames N]   recognition against known people
#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QSysInfo>
#include <QTextStream>
#include <QThread>

#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>

#include <algorithm>
#include <cstdio>
#include <iostream>

#include "bench/benchcommon.h"

using namespace velmora::bench;

namespace {

// Takes the text after the colon of the first "model name" line. Where the file or that line is
// absent, as on some processors, the result is "unknown".
QString cpuModel()
{
    QFile file(QStringLiteral("/proc/cpuinfo"));
    if (file.open(QIODevice::ReadOnly)) {
        // Read in one go, because files under /proc report a size of zero and cannot be walked by
        // size.
        for (const QByteArray &line : file.readAll().split('\n')) {
            if (line.startsWith("model name"))
                return QString::fromUtf8(line.mid(line.indexOf(':') + 1)).trimmed();
        }
    }
    return QStringLiteral("unknown");
}

void usage()
{
    std::cout << "usage: velmora_bench [--full | --smoke] [--only "
                 "tick,faces,standins,live,modes,writer,pretrigger,gallery,store,retention,startup,recognition,cameras,"
                 "soak] "
                 "[--config TEXT] [--frames N]\n"
                 "                     [--soak-minutes M] [--visits N] [--detections N] [--faces N]\n"
                 "                     [--recognition-threshold T] [--pending-threshold T] [--enrolment-frames N]\n"
                 "                     [--markdown FILE] [--json FILE]\n";
}

// Options apply from left to right and a later one overrides an earlier one. "--smoke --frames 20"
// measures 20 frames, while "--frames 20 --smoke" ends with 6.
bool parse(const QStringList &args, Options &o)
{
    for (int i = 1; i < args.size(); ++i) {
        const QString &a = args[i];
        // Moves i past the value so that the loop does not read it as an option. At the end of the
        // list it gives an empty string, which the number conversions turn into 0.
        const auto next = [&]() -> QString { return i + 1 < args.size() ? args[++i] : QString(); };
        if (a == "--full") {
            o.full = true;
            o.soakMinutes = 10.0;
        } else if (a == "--smoke") {
            o.smoke = true;
            o.framesPerConfig = 6;
            o.warmupFrames = 2;
            o.gallerySizes = {1000, 10000};
            o.galleryQueries = 5;
            o.storeVisits = 20000;
            o.storeDetections = 20000;
            o.storeFaces = 200;
            o.soakMinutes = 0.05;
        } else if (a == "--only") {
            // Empty parts are dropped, so "tick,,live" names two sections. The sections run in the
            // order written here.
            o.sections = next().split(',', Qt::SkipEmptyParts);
        } else if (a == "--config") {
            o.configFilter = next();
        } else if (a == "--frames") {
            o.framesPerConfig = next().toInt();
        } else if (a == "--soak-minutes") {
            o.soakMinutes = next().toDouble();
        } else if (a == "--visits") {
            o.storeVisits = next().toInt();
        } else if (a == "--detections") {
            o.storeDetections = next().toInt();
        } else if (a == "--faces") {
            o.storeFaces = next().toInt();
        } else if (a == "--recognition-threshold") {
            o.recognitionThreshold = next().toFloat();
        } else if (a == "--pending-threshold") {
            o.pendingThreshold = next().toFloat();
        } else if (a == "--enrolment-frames") {
            // Held to at least one: text that is not a number converts to 0 and becomes 1.
            o.enrolmentFrames = std::max(1, next().toInt());
        } else if (a == "--markdown") {
            o.markdownPath = next();
        } else if (a == "--json") {
            o.jsonPath = next();
        } else {
            // An unknown option ends the parsing, and main() then prints the usage and exits with
            // 2 before any section runs.
            return false;
        }
    }
    return true;
}

// The benchmark never touches the real user's configuration: it gets a home of its own.
void useOwnHome(const QString &home)
{
    QDir().mkpath(home);
    qputenv("HOME", home.toUtf8());
    qputenv("XDG_CONFIG_HOME", (home + "/.config").toUtf8());
    qputenv("XDG_DATA_HOME", (home + "/.local/share").toUtf8());
    qputenv("XDG_CACHE_HOME", (home + "/.cache").toUtf8());
    qputenv("XDG_DOCUMENTS_DIR", (home + "/Documents").toUtf8());
    qputenv("XDG_DOWNLOAD_DIR", (home + "/Downloads").toUtf8());
    // Only a default, so the benchmark runs without a display yet a platform chosen by the caller
    // is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_LOGGING_RULES", "qt.multimedia*=false");
}

} // namespace

// The order of the first steps matters. The start-up child returns before any folder is touched,
// then the home is cleared and set, and only then is the application object created. Parsing comes
// after both kinds of child have left, because parse() does not know their arguments.
int main(int argc, char *argv[])
{
    // The start-up measurement runs this program again as the measured process.
    if (argc >= 3 && QByteArray(argv[1]) == "--startup-child")
        return startupChild(QByteArray(argv[2]) == "models");

    // A row of the cameras section runs in a process of its own, in the parent's home.
    const bool camerasRow = isCamerasChild(argc, argv);
    // Only the parent clears the old home. A cameras child shares that folder with a parent still
    // at work, and removing it would delete files in use.
    if (!camerasRow)
        QDir(benchHome()).removeRecursively();
    useOwnHome(benchHome());
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Velmora Video Analyzer"));
    QApplication::setApplicationVersion(QStringLiteral("1.0.0"));

    // The progress lines of the window would drown the table; a few are counted.
    static const bool verbose = qEnvironmentVariableIsSet("VELMORA_BENCH_VERBOSE");
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &message) {
        // Counted before the filter, so messages that are not printed are still in the tally.
        countMessage(message);
        if (verbose || (type >= QtWarningMsg && !message.startsWith(QStringLiteral("Trying to open"))))
            std::fprintf(stderr, "%s\n", qPrintable(message));
    });
    // Placed after the handler is installed, so that a child's messages are counted and filtered
    // in the same way.
    if (camerasRow)
        return camerasChild(app.arguments());

    Options options;
    if (!parse(app.arguments(), options)) {
        usage();
        return 2;
    }

    Report report;
    // The report grows as one markdown string through all the sections and is printed at the end.
    // Progress goes to stderr meanwhile, so redirected output holds the report alone.
    report.markdown +=
        QStringLiteral("## Velmora benchmark, %1\n\n").arg(QDateTime::currentDateTime().toString(Qt::ISODate));
    report.paragraph(
        QStringLiteral("Machine: %1, %2 logical CPUs; %3; Qt %4, OpenCV %5, OpenCV threads %6. "
                       "Mode: %7.")
            .arg(cpuModel())
            .arg(QThread::idealThreadCount())
            .arg(QSysInfo::prettyProductName(), QString::fromLatin1(qVersion()), QString::fromLatin1(CV_VERSION))
            .arg(cv::getNumThreads())
            .arg(options.smoke ? "smoke (tiny sizes, figures meaningless)" : "full"));

    // The path of this very program, handed to the start-up section, which measures it as a
    // separate process.
    const QString program = QCoreApplication::applicationFilePath();
    // Each section adds to the same report, in list order, and a name listed twice runs twice. The
    // soak also needs a duration above zero, so "--soak-minutes 0" turns it off even when it is
    // listed.
    for (const QString &section : options.sections) {
        if (section == "tick")
            runTickBench(options, report);
        else if (section == "faces")
            runFacesBench(options, report);
        else if (section == "standins")
            runStandinsBench(options, report);
        else if (section == "live")
            runLiveBench(options, report);
        else if (section == "modes")
            runModesBench(options, report);
        else if (section == "writer")
            runWriterBench(options, report);
        else if (section == "pretrigger")
            runPreTriggerBench(options, report);
        else if (section == "gallery")
            runGalleryBench(options, report);
        else if (section == "store")
            runStoreBench(options, report);
        else if (section == "retention")
            runRetentionBench(options, report);
        else if (section == "startup")
            runStartupBench(options, report, program);
        else if (section == "recognition")
            runRecognitionBench(options, report);
        else if (section == "cameras")
            runCamerasBench(options, report);
        else if (section == "soak" && options.soakMinutes > 0)
            runSoak(options, report);
        std::fflush(stderr);
    }

    std::cout << report.markdown.toStdString() << std::flush;
    // Written in addition to the standard output, replacing an existing file.
    if (!options.markdownPath.isEmpty()) {
        QFile file(options.markdownPath);
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            file.write(report.markdown.toUtf8());
    }
    if (!options.jsonPath.isEmpty()) {
        QFile file(options.jsonPath);
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            QTextStream out(&file);
            out << "{\n";
            // The object is written by hand, one figure to a line. The comma follows every entry
            // but the last, as JSON allows none there: three figures give two commas.
            for (int i = 0; i < report.figures.size(); ++i)
                out << "  \"" << report.figures[i].first << "\": " << report.figures[i].second
                    << (i + 1 < report.figures.size() ? ",\n" : "\n");
            out << "}\n";
        }
    }
    return 0;
}
