/*
 * Chooses between OpenCV's parallel loop and a plain call by two counts: a process-wide one of
 * analysis threads, and a per-thread depth that exempts those threads themselves.
 */
#include "core/parallelbands.h"

#include <atomic>

namespace velmora {
namespace {
std::atomic<int> analysisThreads{0};
// A depth and not a flag, so with nested OnThisThread objects the mark lasts until the outermost
// one ends.
thread_local int analysisThreadDepth = 0;
} // namespace

AnalysisThreads::Presence::Presence()
{
    analysisThreads.fetch_add(1);
}

AnalysisThreads::Presence::~Presence()
{
    analysisThreads.fetch_sub(1);
}

AnalysisThreads::OnThisThread::OnThisThread()
{
    ++analysisThreadDepth;
}

AnalysisThreads::OnThisThread::~OnThisThread()
{
    --analysisThreadDepth;
}

bool AnalysisThreads::besideThisThread()
{
    return analysisThreadDepth == 0 && analysisThreads.load(std::memory_order_relaxed) > 0;
}

bool AnalysisThreads::onThisThread()
{
    return analysisThreadDepth > 0;
}

void forEachBand(const cv::Range &rows, const std::function<void(const cv::Range &)> &body, double stripes)
{
    if (rows.empty())
        return;
    if (AnalysisThreads::besideThisThread())
        body(rows);
    else
        cv::parallel_for_(rows, body, frameLoopStripes(stripes));
}

} // namespace velmora
