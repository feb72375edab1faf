#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace velmora {

// Analysis passes on threads of their own take turns on OpenCV's threads: a network
// layer run while another thread is inside an OpenCV parallel loop runs on one core, so
// two passes side by side are slower than the same passes one after the other.
// A pass announced as coming first (the quick face pass on the frame the detector is
// about to start on) goes before passes asking later; the others go in the order asked.
class PassTurns
{
public:
    // A first pass will ask for a turn: later passes wait for it.
    void announceFirst();
    // An announced pass will not come after all.
    void withdrawFirst();

    // Waits for the turn. `announced`: this is a pass announced with announceFirst().
    void take(bool announced);
    void give();

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool busy = false;
    int firstAnnounced = 0;
    int firstWaiting = 0;
    std::uint64_t nextTicket = 0;
    std::uint64_t serving = 0;
};

// Holds a turn for its scope.
class PassTurn
{
public:
    PassTurn(PassTurns *turns, bool announced)
        : turns(turns)
    {
        if (turns)
            turns->take(announced);
    }
    ~PassTurn()
    {
        if (turns)
            turns->give();
    }
    PassTurn(const PassTurn &) = delete;
    PassTurn &operator=(const PassTurn &) = delete;

private:
    PassTurns *turns;
};

} // namespace velmora
