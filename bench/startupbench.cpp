#include "bench/benchcommon.h"
namespace velmora::bench {
void runStartupBench(const Options &, Report &, const QString &) {}
int startupChild(bool) { return 0; }
}
