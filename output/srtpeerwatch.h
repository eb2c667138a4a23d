#pragma once

#include "output/srtackjudge.h"

#include <cstdint>

struct AVIOContext;

// Tells an SRT destination whose receiver went silent (killed, stopped, cut
// off) within a second and a quarter. libsrt itself gives such a peer up only
// after its idle timeout of 5 s, which FFmpeg 5.1 cannot shorten, and a
// live-mode sender's writes go on succeeding until then. The socket's
// packet counters tell it (see SrtAckJudge).
//
// Threads: the destination's worker only.
class SrtPeerWatch {
public:
    // Watches the SRT connection under an open output's I/O; false (and
    // nothing watched) when it is no SRT connection.
    bool attach(AVIOContext* io);
    void detach() { socket = -1; }
    bool attached() const { return socket >= 0; }
    // True once data has waited unacknowledged for SrtAckJudge::kSilenceNs,
    // or the connection broke. Cheap enough for every packet.
    bool peerLost(std::int64_t nowNs);
    // A receiver that is gone acknowledges nothing: the close that follows
    // must not linger for it (the destination lingers so that a receiver
    // that is there gets the stream's last second).
    void forgetUnsent();

private:
    int socket = -1;
    SrtAckJudge judge;
};
