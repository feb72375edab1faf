// Memory over a long run with everything on: the resident set must level off.
#include <QApplication>
#include <QFileInfo>

#include <algorithm>
#include <cstdio>

#include "bench/benchcommon.h"
#include "bench/tickbench.h"

namespace velmora::bench {

// Ticks one BenchWindow with everything switched on for the requested minutes, samples the
// resident set along the way and then judges whether it still grows. Samples from the warm-up
// appear in the printed trace but not in the judgement. Growth is worked out twice, as a fitted
// slope and as a plain difference between two samples, and both must meet the goal: the slope is
// less swayed by one odd sample, the difference shows the net change. A run cut short by a failing
// tick is still reported, over the time it reached.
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
    // The networks' buffers, the encoders and the gallery fill during the first minute;
    // everything after it counts.
    const double warmupMinutes = std::min(1.0, options.soakMinutes * 0.2);
    // About 40 samples a run, but planned no closer than a second: 10 minutes gives 600000 / 40 =
    // 15000 ms, while 20 seconds would give 500 and is raised to 1000.
    const double sampleEveryMs = std::max(1000.0, durationMs / 40.0);
    const double start = nowMs();
    // The first sample is due at once, so it is taken right after the first tick.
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
            // Steps on from the planned time and not from now, so the schedule does not drift.
            // After a very long tick, the samples that were missed follow on the next ticks.
            nextSample += sampleEveryMs;
        }
    }
    // Taken even if no tick succeeded, so samples.first() and samples.last() below have an element
    // to return.
    samples.append({(nowMs() - start) / 60000.0, residentMiB()});

    // Growth over the whole run after the warm-up: the least-squares slope through every
    // sample, and the plain difference from the end of the warm-up to the end.
    QList<QPair<double, double>> judged;
    for (const auto &s : samples) {
        // A 2-minute run has a warm-up of 2 * 0.2 = 0.4 minutes, so its samples count from 24 s
        // on.
        if (s.first >= warmupMinutes)
            judged.append(s);
    }
    double slope = 0.0;
    double maxAfter = 0.0;
    if (judged.size() >= 2) {
        // Slope of the best line, from distances to the means. Samples of 100, 101 and 102 MiB at
        // minutes 1, 2 and 3 have means 2 and 101, so num = 2, den = 2 and the slope is 1 MiB a
        // minute.
        double meanT = 0.0, meanM = 0.0;
        for (const auto &s : judged) {
            meanT += s.first;
            meanM += s.second;
            maxAfter = std::max(maxAfter, s.second);
        }
        meanT /= judged.size();
        meanM /= judged.size();
        double num = 0.0, den = 0.0;
        for (const auto &s : judged) {
            num += (s.first - meanT) * (s.second - meanM);
            den += (s.first - meanT) * (s.first - meanT);
        }
        slope = den > 0.0 ? num / den : 0.0;
    }
    // Uses the very first sample when none was taken after the warm-up.
    const QPair<double, double> first = judged.value(0, samples.first());
    const QPair<double, double> last = samples.last();
    const double span = last.first - first.first;
    // When the first judged sample is also the last, the span is 0 and the growth is given as 0
    // instead of dividing by it.
    const double endToEnd = span > 0.0 ? (last.second - first.second) / span : 0.0;
    constexpr double kGoalMiBPerMinute = 0.2; // 12 MiB an hour

    report.paragraph(QStringLiteral("%1: %2 ticks in %3 min (Megamind.avi played %4 times). The first %5 min "
                                    "are warm-up; growth is judged on every sample after it (%6 samples over "
                                    "%7 min).")
                         .arg(config.label)
                         .arg(ticks)
                         .arg(fmt(last.first, 1))
                         .arg(bench.loops + 1)
                         .arg(fmt(warmupMinutes, 2))
                         .arg(judged.size())
                         .arg(fmt(span, 1)));
    Table table({"figure", "MiB"});
    table.add({"resident at the first sample", fmt(samples.first().second, 1)});
    table.add({"resident at the end of the warm-up", fmt(first.second, 1)});
    table.add({"highest after the warm-up", fmt(maxAfter, 1)});
    table.add({"resident at the end", fmt(last.second, 1)});
    table.add({"peak resident (VmHWM, whole benchmark process)", fmt(peakResidentMiB(), 1)});
    table.add({"growth per minute after the warm-up (least squares over all samples)", fmt(slope, 3)});
    table.add({"growth per minute after the warm-up (end − end of warm-up)", fmt(endToEnd, 3)});
    table.add({QStringLiteral("levels off: growth ≤ %1 MiB a minute").arg(fmt(kGoalMiBPerMinute, 1)),
               slope <= kGoalMiBPerMinute && endToEnd <= kGoalMiBPerMinute ? "yes" : "**no**"});
    report.table(table);
    QStringList trace;
    for (const auto &s : samples)
        trace << fmt(s.first, 2) + " min: " + fmt(s.second, 0);
    report.paragraph("Resident MiB over time: " + trace.join(", ") + ".");
    report.figure("soak_growth_mib_per_min", slope);
    report.figure("soak_final_mib", last.second);
}

} // namespace velmora::bench
