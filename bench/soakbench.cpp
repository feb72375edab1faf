// Memory over a long run with everything on: the resident set must level off.
#include <QApplication>
#include <QFileInfo>

#include <cstdio>

#include "bench/benchcommon.h"
#include "bench/tickbench.h"

namespace velmora::bench {

void runSoak(const Options &options, Report &report)
{
    TickConfig config;
    config.faces = true;
    config.detector = QFileInfo::exists(realsizeDir() + "/yolov4-tiny.weights") ? "yolov4-tiny" : "standin";
    config.label = "soak, faces + " + config.detector + " + stamp + recording + clip";
    config.video = "Megamind.avi";
    config.stamp = true;
    config.record = true;
    config.clip = true;
    std::fprintf(stderr, "soak: %.1f minutes ...\n", options.soakMinutes);

    report.heading("Memory over a long run");
    BenchWindow bench(config);
    if (!bench.problem.isEmpty()) {
        report.paragraph("Skipped: " + bench.problem);
        return;
    }
    const double durationMs = options.soakMinutes * 60000.0;
    const double sampleEveryMs = std::max(1000.0, durationMs / 20.0);
    const double start = nowMs();
    double nextSample = start;
    int ticks = 0;
    QList<QPair<double, double>> samples; // (minutes, MiB)
    while (nowMs() - start < durationMs) {
        TickSample sample;
        if (!bench.tick(sample))
            break;
        ++ticks;
        if (nowMs() >= nextSample) {
            samples.append({(nowMs() - start) / 60000.0, residentMiB()});
            nextSample += sampleEveryMs;
        }
    }
    samples.append({(nowMs() - start) / 60000.0, residentMiB()});

    // Growth over the second half, after caches and the gallery have filled.
    const QPair<double, double> middle = samples.value(samples.size() / 2);
    const QPair<double, double> last = samples.last();
    const double growthPerMinute =
        last.first > middle.first ? (last.second - middle.second) / (last.first - middle.first) : 0.0;

    report.paragraph(QStringLiteral("%1: %2 ticks in %3 min (Megamind.avi played %4 times).")
                         .arg(config.label)
                         .arg(ticks)
                         .arg(fmt(last.first, 1))
                         .arg(bench.loops + 1));
    Table table({"figure", "MiB"});
    table.add({"resident at the first sample", fmt(samples.first().second, 1)});
    table.add({"resident half-way", fmt(middle.second, 1)});
    table.add({"resident at the end", fmt(last.second, 1)});
    table.add({"peak resident (VmHWM, whole benchmark process)", fmt(peakResidentMiB(), 1)});
    table.add({"growth over the second half, per minute", fmt(growthPerMinute, 2)});
    report.table(table);
    QStringList trace;
    for (const auto &s : samples)
        trace << fmt(s.first, 1) + " min: " + fmt(s.second, 0);
    report.paragraph("Resident MiB over time: " + trace.join(", ") + ".");
    report.figure("soak_growth_mib_per_min", growthPerMinute);
    report.figure("soak_final_mib", last.second);
}

} // namespace velmora::bench
