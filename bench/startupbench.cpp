// Start-up: the program itself started until its window is shown, and beside it the
// program's steps replayed in a fresh process of this benchmark; without models and with
// the three face models and YOLOv4 in the working directory.
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QIcon>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QWindow>

#include <algorithm>
#include <cstdio>
#include <iostream>

#include "app/mainwindow.h"
#include "app/processenvironment.h"
#include "bench/benchcommon.h"
#include "bench/benchprobe.h"
#include "settings/configstore.h"

namespace velmora::bench {

namespace {
// Started as the first statement of startupChild, so its reading leaves out the loading of the
// process, which the parent's clock does count.
QElapsedTimer childClock;
} // namespace

// Runs in the process that replay() starts. It reports through one line on standard output,
// "shown", the milliseconds and "loaded" or "none", and returns 1 when models were asked for but
// are not all there.
int startupChild(bool withModels)
{
    childClock.start();
    // The steps of the program's main(), then the window shown and painted once.
    velmora::applyEnvironment(velmora::gstreamerEnvironment(
        velmora::kHostEnvPlatform, qgetenv("PATH"), QDir::currentPath(), QDir(QStringLiteral("gstreamer")).exists()));
    // QApplication keeps a reference to argc and uses argv for as long as it lives, so these
    // locals are declared before it. The name is an array because argv needs writable characters.
    int argc = 1;
    char name[] = "velmora_bench";
    char *argv[] = {name, nullptr};
    QApplication app(argc, argv);
    QApplication::setApplicationVersion(QStringLiteral("1.0.0"));
    // Must come before the configuration directory is asked for: Qt builds AppConfigLocation from
    // the application's name.
    QApplication::setApplicationName(QStringLiteral("Velmora Video Analyzer"));
    const QString configDir = QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation);
    QDir().mkpath(configDir);
    velmora::applyEnvironment({velmora::gstreamerRegistry(configDir)});
    // Drops Qt's own messages. The result line goes through std::cout and is not affected.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});

    MainWindow window;
    window.show();
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/resources/app_icon.ico")));
    // windowHandle() is null until the native window exists, hence the double test. The 30 s limit
    // keeps a window that is never exposed from holding the process here.
    while (!(window.windowHandle() && window.windowHandle()->isExposed()) && childClock.elapsed() < 30000)
        QApplication::processEvents(QEventLoop::AllEvents, 5);
    // One more round handles events still queued after the exposure, so that the first paint falls
    // inside the measured time.
    QApplication::processEvents();
    const bool loaded = MainWindowProbe::hasFaceModels(window) && MainWindowProbe::hasObjectDetector(window);
    // std::endl matters twice: it flushes, so the parent sees the line while this process still
    // runs, and its newline tells the parent that the number is complete.
    std::cout << "shown " << childClock.nsecsElapsed() / 1e6 << " " << (loaded ? "loaded" : "none") << std::endl;
    if (withModels && !loaded)
        return 1;
    return 0;
}

namespace {

// The outcome of one start. The times count only when ok is true; a failed launch may carry an
// outsideMs, which the caller leaves out.
struct Launch
{
    bool ok = false;
    double outsideMs = 0.0; // from starting the process until it said so
    double insideMs = 0.0;  // the process's own figure
};

// The measured process is this program replaying the steps of main(); its last line
// says when the window was shown.
Launch replay(const QString &program, const QString &folder, bool models)
{
    Launch launch;
    QProcess child;
    // The working directory decides which models the started process finds, so the same program
    // serves both cases.
    child.setWorkingDirectory(folder);
    // Standard error is kept out of the text searched below and thrown away, so it can neither
    // split the result line nor fill a pipe nobody reads.
    child.setProcessChannelMode(QProcess::SeparateChannels);
    child.setStandardErrorFile(QProcess::nullDevice());
    QElapsedTimer clock;
    // Started before the process, so that creating it is part of the outside figure.
    clock.start();
    child.start(program, {"--startup-child", models ? "models" : "none"});
    QByteArray out;
    // The second condition matters when the child has already ended: output it left behind is
    // still read before the loop stops.
    while (child.state() != QProcess::NotRunning || child.bytesAvailable() > 0) {
        // Returns as soon as data arrives. The 50 ms limit just lets the loop look at the clock
        // again when the child is silent.
        child.waitForReadyRead(50);
        out += child.readAllStandardOutput();
        // The window's own lines come first; the child's last line says when it was shown.
        const int at = out.indexOf("shown ");
        // A read can end in the middle of the line, say after "shown 41" of "shown 412.5 loaded",
        // so the marker alone is not enough; the newline after it must have come too.
        if (at >= 0 && out.indexOf('\n', at) > at)
            break;
        if (clock.elapsed() > 120000)
            break;
    }
    // Taken before waiting for the end, so the child's shutdown is not counted.
    launch.outsideMs = clock.nsecsElapsed() / 1e6;
    child.waitForFinished(30000);
    out += child.readAllStandardOutput();
    const int at = out.indexOf("shown ");
    // The child's exit code is not looked at; the word "loaded" in its output is what shows that
    // the models were there.
    if (at < 0 || (models && !out.contains("loaded")))
        return launch;
    // Skips the six characters of "shown " and takes the text up to the next space: "shown 412.5
    // loaded" gives 412.5.
    launch.insideMs = out.mid(at + 6).split(' ').value(0).toDouble();
    launch.ok = true;
    return launch;
}

// The program itself, started as a user starts it, until it reports its window shown;
// then asked to end as a logout would.
Launch realProgram(const QString &folder, bool models)
{
    Launch launch;
    const QString program = QStringLiteral(VELMORA_BINARY_DIR "/app/velmora-video-analyzer");
    QProcess child;
    child.setWorkingDirectory(folder);
    // The child gets this process's environment with the one variable added; a fresh, empty
    // environment would lack what a graphical program needs, such as the display.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("VELMORA_REPORT_SHOWN"), QStringLiteral("1"));
    child.setProcessEnvironment(environment);
    // Both streams are read as one, so the marker and the messages about the models are found
    // whichever stream they are written to.
    child.setProcessChannelMode(QProcess::MergedChannels);
    const QByteArray marker = "velmora: window shown after ";
    QElapsedTimer clock;
    clock.start();
    child.start(program, {});
    QByteArray out;
    // Declared outside the loop because it is used after it. The offset stays valid, as later
    // output is only appended to out.
    int at = -1;
    while (child.state() != QProcess::NotRunning || child.bytesAvailable() > 0) {
        child.waitForReadyRead(20);
        out += child.readAll();
        at = out.indexOf(marker);
        if (at >= 0 && out.indexOf('\n', at) > at)
            break;
        if (clock.elapsed() > 120000)
            break;
    }
    // The clock is read before the program is asked to end, so shutting down adds nothing to the
    // figure.
    launch.outsideMs = clock.nsecsElapsed() / 1e6;
    child.terminate();
    // A program that does not follow the request within 15 s is killed, so that it cannot run on
    // beside the next measurement.
    if (!child.waitForFinished(15000)) {
        child.kill();
        child.waitForFinished(5000);
    }
    out += child.readAll();
    if (at < 0) {
        // The last 400 bytes of output are shown, where the reason for an early end is most likely
        // to stand.
        std::fprintf(stderr, "startup: the program did not report its window: %s\n", out.right(400).constData());
        return launch;
    }
    // With models on, they are loaded before the window is built, and each says so.
    if (models && (!out.contains("YOLO model and class names loaded!") || out.contains("Failed to initialize"))) {
        std::fprintf(stderr, "startup: the program started without its models\n");
        return launch;
    }
    launch.insideMs = out.mid(at + marker.size()).split(' ').value(0).toDouble();
    launch.ok = true;
    return launch;
}

} // namespace

// For both cases, without and with models, starts the program and the replay in turn and reports
// medians. The program argument is the executable that replay() runs with --startup-child; the
// real program's path is fixed at build time.
void runStartupBench(const Options &options, Report &report, const QString &program)
{
    report.heading("Start-up to the window shown");
    const int runs = options.smoke ? 1 : 7;
    report.paragraph(
        QStringLiteral("Medians of %1 starts each. \"the program\" is the built `velmora-video-analyzer` started "
                       "as a user starts it (working directory holding the models, the benchmark's own home "
                       "and settings), until it writes that its main window has been exposed and painted "
                       "(`VELMORA_REPORT_SHOWN=1`); \"inside\" is its own figure from the start of `main`. "
                       "\"replay\" is the earlier figure: this benchmark program run again, repeating the "
                       "steps of `main` and waiting for the window to be exposed.")
            .arg(runs));
    Table table({"case", "the program: start to shown (ms, median)", "inside (ms)", "min–max (ms)",
                 "replay: start to shown (ms)", "replay inside (ms)", "goal", "held"});

    // One row of the table. The detector is the folder that the three YOLOv4 files come from, and
    // stays empty without models.
    struct Case
    {
        QString label;
        bool models;
        QString detector;
    };
    QList<Case> cases{{"no models", false, ""}};
    const bool realYolo = QFileInfo::exists(realsizeDir() + "/yolov4.weights");
    cases << Case{realYolo ? "YuNet, recogniser, expressions, YOLOv4 (real size)"
                           : "YuNet, recogniser, expressions, YOLOv4 stand-in (real size not built)",
                  true, realYolo ? realsizeDir() : standinDir()};

    for (const Case &c : cases) {
        std::fprintf(stderr, "startup: %s ...\n", qPrintable(c.label));
        // Pairs of a source file and the name it has in the run's folder. Without models the list
        // stays empty.
        QList<QPair<QString, QString>> links;
        if (c.models) {
            links << qMakePair(sharedModel("face_detection_yunet_2023mar.onnx"),
                               QStringLiteral("face_detection_yunet_2023mar.onnx"))
                  << qMakePair(standinDir() + "/face_recognition_sface_2021dec.onnx",
                               QStringLiteral("face_recognition_sface_2021dec.onnx"))
                  << qMakePair(standinDir() + "/facial_expression_recognition_mobilefacenet_2022july.onnx",
                               QStringLiteral("facial_expression_recognition_mobilefacenet_2022july.onnx"))
                  << qMakePair(c.detector + "/yolov4.cfg", QStringLiteral("yolov4.cfg"))
                  << qMakePair(c.detector + "/yolov4.weights", QStringLiteral("yolov4.weights"))
                  << qMakePair(c.detector + "/coco.names", QStringLiteral("coco.names"));
        }
        const QString folder = modelFolder(c.models ? "startup-models" : "startup-none", links);
        std::vector<double> realOutside, realInside, replayOutside, replayInside;
        // Alternated, so that a busy stretch of the host falls on both.
        for (int run = 0; run < runs; ++run) {
            {
                // Both starts of a run read these settings, so they are reset each time, whatever
                // the previous run left behind. The block ends the handle's life before the
                // processes start.
                const auto settings = velmora::openSettings();
                settings->clear();
                settings->setValue("Process/recognizeFace", c.models);
                settings->setValue("YOLO/enable", c.models);
            }
            const Launch real = realProgram(folder, c.models);
            // A failed start adds no sample, so the medians rest on the successful ones; the cell
            // reads "failed" when there are none.
            if (real.ok) {
                realOutside.push_back(real.outsideMs);
                realInside.push_back(real.insideMs);
            }
            const Launch again = replay(program, folder, c.models);
            if (again.ok) {
                replayOutside.push_back(again.outsideMs);
                replayInside.push_back(again.insideMs);
            }
        }
        const Summary o = summarise(realOutside);
        const Summary i = summarise(realInside);
        const Summary ro = summarise(replayOutside);
        const Summary ri = summarise(replayInside);
        // Takes the vector by value, so sorting it leaves the caller's samples in their order.
        const auto range = [](std::vector<double> v) {
            if (v.empty())
                return QStringLiteral("–");
            std::sort(v.begin(), v.end());
            return fmt(v.front(), 0) + "–" + fmt(v.back(), 0);
        };
        // The 1000 ms goal applies without models alone. A median of 999 ms holds it and 1000 ms
        // does not; the case with models is just reported.
        const bool goal = !c.models;
        table.add({c.label, o.count ? fmt(o.median, 0) : "failed", i.count ? fmt(i.median, 0) : "–", range(realOutside),
                   ro.count ? fmt(ro.median, 0) : "failed", ri.count ? fmt(ri.median, 0) : "–",
                   goal ? "< 1000 ms" : "reported", goal ? (o.count && o.median < 1000 ? "yes" : "**no**") : "–"});
        report.figure(c.models ? "startup_ms/models" : "startup_ms/none", o.median);
        report.figure(c.models ? "startup_replay_ms/models" : "startup_replay_ms/none", ro.median);
    }
    report.table(table);
}

} // namespace velmora::bench
