#pragma once

#include <cstdint>

// Whether a connection's receiver still takes what it is sent, judged from
// what the sending socket reports: the bytes the receiver has acknowledged
// so far, and whether data waits (sent and not yet acknowledged, or not yet
// sent). A receiver that reads acknowledges within a round trip, and a slow
// one still acknowledges some; one that stopped reading lets its window
// close, after which nothing more is acknowledged while the data waits.
// Data that waited kStillNs with nothing acknowledged is the loss.
//
// Pure: the owner reads the socket and the time (from its Clock) and hands
// both in. One thread at a time.
class DrainJudge {
public:
    static constexpr std::int64_t kStillNs = 1500000000;

    // Starts again from a fresh connection's figures.
    void reset(std::uint64_t ackedBytes)
    {
        acked = ackedBytes;
        waitingSinceNs = -1;
        lost = false;
    }

    // True once data has waited kStillNs with nothing acknowledged; stays
    // true until the next reset.
    bool stalled(std::int64_t nowNs, std::uint64_t ackedBytes, bool dataWaiting)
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
        return lost;
    }

private:
    std::uint64_t acked = 0;
    std::int64_t waitingSinceNs = -1; // -1: nothing waits unacknowledged since the last progress
    bool lost = false;
};
