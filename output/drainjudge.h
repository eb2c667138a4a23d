#pragma once

#include <algorithm>
#include <cstdint>

// Whether a connection's receiver still takes what it is sent, judged from
// what the sending socket reports: the bytes the receiver has acknowledged,
// the right edge of the window it offers (acknowledged bytes plus its
// advertised window: how far its application has made room), and whether
// data waits (sent and not yet acknowledged, or not yet sent).
//
// A receiver whose application reads moves the window's edge on with every
// read. One that stopped reading (frozen, hung) still has its kernel
// acknowledge what fits into its receive buffer, for seconds at a stream's
// rate, but the edge stands still from the moment it stopped. Data carried
// for kStillNs while the edge stood still is the loss: it is told as soon
// after the freeze as after a receiver that is killed, not when the buffers
// are full. The edge moves in steps of the window's scale, so it counts as
// moved only by a step of at least `slack` bytes (the scale's unit).
//
// Pure: the owner reads the socket and the time (from its Clock) and hands
// both in. One thread at a time.
class DrainJudge {
public:
    static constexpr std::int64_t kStillNs = 1500000000;

    // Starts again from a fresh connection's figures.
    void reset(std::uint64_t ackedBytes, std::uint64_t edgeBytes)
    {
        acked = ackedBytes;
        edge = edgeBytes;
        stillSinceNs = -1;
        lost = false;
    }

    // True once data has been carried for kStillNs while the window's edge
    // stood still; stays true until the next reset.
    bool stalled(std::int64_t nowNs, std::uint64_t ackedBytes, std::uint64_t edgeBytes, std::uint64_t slack,
                 bool dataWaiting)
    {
        if (lost)
            return true;
        // Data sent since the last look, or waiting now.
        const bool carried = dataWaiting || ackedBytes != acked;
        acked = ackedBytes;
        if (edgeBytes >= edge + std::max<std::uint64_t>(slack, 1)) {
            edge = edgeBytes;
            stillSinceNs = -1;
        }
        if (!carried)
            stillSinceNs = -1;
        else if (stillSinceNs < 0)
            stillSinceNs = nowNs;
        lost = stillSinceNs >= 0 && nowNs - stillSinceNs >= kStillNs;
        return lost;
    }

private:
    std::uint64_t acked = 0;
    std::uint64_t edge = 0;
    std::int64_t stillSinceNs = -1; // -1: the edge moved, or nothing was carried, at the last look
    bool lost = false;
};
