#include "bench/benchcommon.h"
namespace velmora::bench {
void runSoak(const Options &, Report &) {}
}
