#pragma once

#include <algorithm>

namespace velmora {

// Stripes for the per-frame loops over a few megabytes (colour, network inputs, display):
// they are bound by memory, so more than four threads gain little, and on a busy
// machine every extra thread is one more the tick may wait for while it is descheduled.
inline double frameLoopStripes(double wanted)
{
    return std::clamp(wanted, 1.0, 4.0);
}

} // namespace velmora
