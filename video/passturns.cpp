/*
 * Admits one holder at a time through the busy flag; two counters let announced passes overtake a
 * queue of numbered tickets, and take() must be paired with give().
 */
#include "video/passturns.h"

namespace velmora {

void PassTurns::announceFirst()
{
    std::lock_guard<std::mutex> lock(mutex);
    ++firstAnnounced;
}

void PassTurns::withdrawFirst()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (firstAnnounced > 0)
            --firstAnnounced;
    }
    changed.notify_all();
}

void PassTurns::take(bool announced)
{
    std::unique_lock<std::mutex> lock(mutex);
    if (announced) {
        ++firstWaiting;
        changed.wait(lock, [this] { return !busy; });
        --firstWaiting;
        // Spent only after the wait, so ticket holders stay behind this pass until it has its
        // turn.
        if (firstAnnounced > 0)
            --firstAnnounced;
    } else {
        // In the order asked, behind every announced pass.
        const std::uint64_t ticket = nextTicket++;
        changed.wait(lock, [&] { return !busy && firstAnnounced == 0 && firstWaiting == 0 && serving == ticket; });
        // Moves on at entry; busy holds the next ticket back until give().
        ++serving;
    }
    busy = true;
}

void PassTurns::give()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        busy = false;
    }
    changed.notify_all();
}

} // namespace velmora
