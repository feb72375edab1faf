#pragma once

#include <functional>

namespace velmora {

// Runs `onSignal` on the GUI thread when the process is asked to end (SIGTERM, SIGINT,
// SIGHUP), so that recordings and clips are finished instead of cut off: a killed MP4
// has no index and cannot be played. A second signal ends the process at once.
// Does nothing on platforms without POSIX signals.
void handleTerminationSignals(std::function<void()> onSignal);

} // namespace velmora
