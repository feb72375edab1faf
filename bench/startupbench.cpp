// Start-up: the program's own steps up to a shown window, in a fresh process, without
// models and with the three face models and YOLOv4 in the working directory.
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QIcon>
#include <QProcess>
#include <QStandardPaths>
#include <QWindow>

#include <cstdio>
#include <iostream>

#include "app/mainwindow.h"
#include "app/processenvironment.h"
#include "bench/benchcommon.h"
#include "bench/benchprobe.h"
#include "settings/configstore.h"

namespace velmora::bench {

namespace {
QElapsedTimer childClock;
} // namespace

int startupChild(bool withModels)
{
    childClock.start();
    // The steps of the program's main(), then the window shown and painted once.
    velmora::applyEnvironment(velmora::gstreamerEnvironment(velmora::kHostEnvPlatform, qgetenv("PATH"),
                                                            QDir::currentPath(),
                                                            QDir(QStringLiteral("gstreamer")).exists()));
    int argc = 1;
    char name[] = "velmora_bench";
    char *argv[] = {name, nullptr};
    QApplication app(argc, argv);
    QApplication::setApplicationVersion(QStringLiteral("1.0.0"));
    QApplication::setApplicationName(QStringLiteral("Velmora Video Analyzer"));
    const QString configDir = QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation);
    QDir().mkpath(configDir);
    velmora::applyEnvironment({velmora::gstreamerRegistry(configDir)});
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});

    MainWindow window;
    window.show();
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/resources/app_icon.ico")));
    while (!(window.windowHandle() && window.windowHandle()->isExposed()) && childClock.elapsed() < 30000)
        QApplication::processEvents(QEventLoop::AllEvents, 5);
    QApplication::processEvents();
    const bool loaded = MainWindowProbe::hasFaceModels(window) && MainWindowProbe::hasDetector(window);
    std::cout << "shown " << childClock.nsecsElapsed() / 1e6 << " " << (loaded ? "loaded" : "none") << std::endl;
    if (withModels && !loaded)
        return 1;
    return 0;
}

void runStartupBench(const Options &options, Report &report, const QString &program)
{
    report.heading("Start-up to the window shown");
    Table table({"case", "process start to shown (ms, median)", "inside the process (ms)", "goal", "held"});
    const int runs = options.smoke ? 1 : 5;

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
        {
            const auto settings = velmora::openSettings();
            settings->clear();
            settings->setValue("Process/recognizeFace", c.models);
            settings->setValue("YOLO/enable", c.models);
        }
        std::vector<double> outside;
        std::vector<double> inside;
        for (int run = 0; run < runs; ++run) {
            QProcess child;
            child.setWorkingDirectory(folder);
            child.setProcessChannelMode(QProcess::SeparateChannels);
            QElapsedTimer clock;
            clock.start();
            child.start(program, {"--startup-child", c.models ? "models" : "none"});
            QByteArray out;
            while (child.state() != QProcess::NotRunning || child.bytesAvailable() > 0) {
                child.waitForReadyRead(50);
                out += child.readAllStandardOutput();
                // The window's own lines come first; the child's last line says when it was shown.
                const int at = out.indexOf("shown ");
                if (at >= 0 && out.indexOf('\n', at) > at)
                    break;
                if (clock.elapsed() > 120000)
                    break;
            }
            const double shownMs = clock.nsecsElapsed() / 1e6;
            child.waitForFinished(30000);
            out += child.readAllStandardOutput();
            const int at = out.indexOf("shown ");
            if (at < 0)
                continue;
            if (c.models && !out.contains("loaded"))
                continue;
            outside.push_back(shownMs);
            inside.push_back(out.mid(at + 6).split(' ').value(0).toDouble());
        }
        const Summary o = summarise(outside);
        const Summary i = summarise(inside);
        const bool goal = !c.models;
        table.add({c.label, o.count ? fmt(o.median, 0) : "failed", i.count ? fmt(i.median, 0) : "–",
                   goal ? "< 1000 ms" : "reported", goal ? (o.count && o.median < 1000 ? "yes" : "**no**") : "–"});
        report.figure(c.models ? "startup_ms/models" : "startup_ms/none", o.median);
    }
    report.table(table);
}

} // namespace velmora::bench
