#include "bench/benchcommon.h"
namespace velmora::bench {
void runStoreBench(const Options &, Report &) {}
}
