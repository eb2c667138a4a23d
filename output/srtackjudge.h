#pragma once

#include <cstdint>

// Whether an SRT connection's receiver still hears the stream, judged from
// the socket's packet counters: a receiver that hears it acknowledges every
// 10 ms, so packets sent while nothing was acknowledged for kSilenceNs mean
// nobody hears it. The wait starts at the first sample that finds packets
// sent since the last acknowledgement (an idle sender waits for nothing),
// and any acknowledgement ends it.
//
// Pure: the owner reads the counters and the time (from its Clock) and
// hands both in. One thread at a time.
class SrtAckJudge {
public:
    static constexpr std::int64_t kSilenceNs = 1200000000;

    // Starts again from a fresh connection's counters.
    void reset(std::int64_t ackedPackets, std::int64_t sentPackets)
    {
        acked = ackedPackets;
        sent = sentPackets;
        unackedSinceNs = -1;
    }

    // True once packets have gone unacknowledged for kSilenceNs.
    bool silent(std::int64_t nowNs, std::int64_t ackedPackets, std::int64_t sentPackets)
    {
        if (ackedPackets != acked) {
            acked = ackedPackets;
            sent = sentPackets;
            unackedSinceNs = -1;
            return false;
        }
        if (sentPackets != sent) {
            sent = sentPackets;
            if (unackedSinceNs < 0)
                unackedSinceNs = nowNs;
        }
        return unackedSinceNs >= 0 && nowNs - unackedSinceNs >= kSilenceNs;
    }

private:
    std::int64_t acked = 0;
    std::int64_t sent = 0;
    std::int64_t unackedSinceNs = -1; // -1: everything sent has been acknowledged since
};
