#pragma once

#include <algorithm>
#include <cstdint>

// Whether a connection's receiver still takes what it is sent, judged from
// what the sending socket reports: the bytes the receiver has acknowledged so
// far, the right edge of the window it offers (acknowledged bytes plus the
// window), and whether data waits (sent and not yet acknowledged, or not yet
// sent).
//
// A receiver that reads empties its buffer every time it runs, so the window
// it offers comes back to its full size again and again. One that stopped
// reading goes on acknowledging into its buffer for a while, but its window
// shrinks (its kernel may still widen the buffer a little) and never comes
// back, until it closes and nothing more is acknowledged. Either is the loss
// once it has lasted kStillNs:
//  - data waited with nothing acknowledged, or
//  - the receiver acknowledged at least kTakenBytes while its window stayed
//    short of its full size by more than an eighth.
// A socket that does not report its window is judged by the first alone.
//
// Pure: the owner reads the socket and the time (from its Clock) and hands
// both in. One thread at a time.
class DrainJudge {
public:
    static constexpr std::int64_t kStillNs = 1250000000;
    static constexpr std::uint64_t kNoWindow = ~std::uint64_t(0);
    // Less than this taken into a shrunken window is too little to tell a
    // stopped receiver from one whose window moves by its units (up to a few
    // kilobytes).
    static constexpr std::uint64_t kTakenBytes = 8 * 1024;

    // Starts again from a fresh connection's figures.
    void reset(std::uint64_t ackedBytes)
    {
        acked = ackedBytes;
        waitingSinceNs = -1;
        lost = false;
        fullWindow = 0;
        fullSinceNs = -1;
    }

    // True once the receiver took nothing (see above) for kStillNs; stays
    // true until the next reset. windowEdge is kNoWindow when the socket
    // does not report it.
    bool stalled(std::int64_t nowNs, std::uint64_t ackedBytes, bool dataWaiting,
                 std::uint64_t windowEdge = kNoWindow)
    {
        if (lost)
            return true;
        const bool progressed = ackedBytes != acked;
        acked = ackedBytes;
        if (!dataWaiting)
            waitingSinceNs = -1;
        else if (progressed || waitingSinceNs < 0)
            waitingSinceNs = nowNs;
        lost = waitingSinceNs >= 0 && nowNs - waitingSinceNs >= kStillNs;
        if (windowEdge == kNoWindow) {
            fullSinceNs = -1;
        } else {
            lost = neverEmptied(nowNs, ackedBytes, windowEdge) || lost;
        }
        return lost;
    }

private:
    bool neverEmptied(std::int64_t nowNs, std::uint64_t ackedBytes, std::uint64_t edge)
    {
        const std::uint64_t window = edge > ackedBytes ? edge - ackedBytes : 0;
        fullWindow = std::max(fullWindow, window);
        if (fullSinceNs < 0 || window >= fullWindow - fullWindow / 8 || ackedBytes < fullAcked) {
            fullSinceNs = nowNs;
            fullAcked = ackedBytes;
            return false;
        }
        return nowNs - fullSinceNs >= kStillNs && ackedBytes - fullAcked >= kTakenBytes;
    }

    std::uint64_t acked = 0;
    std::int64_t waitingSinceNs = -1; // -1: nothing waits unacknowledged since the last progress
    bool lost = false;
    std::uint64_t fullWindow = 0; // the largest window offered on this connection
    std::int64_t fullSinceNs = -1; // when the window was last (nearly) full; -1: not yet seen
    std::uint64_t fullAcked = 0; // the bytes acknowledged then
};
