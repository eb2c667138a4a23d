#pragma once

#include "output/drainjudge.h"

#include <cstdint>

struct AVIOContext;

// Tells a destination over TCP (plain TCP, HTTP, RTMP) whose receiver stopped
// taking the stream. A killed receiver is told by the write that fails; one
// that is frozen (stopped, hung, or cut off without a reset) keeps the
// connection open, and writes go on succeeding until its receive buffer and
// our send buffer are full, which at a stream's rate takes many seconds. The
// socket's acknowledgements and the window the receiver offers tell it much
// sooner (see DrainJudge).
//
// Threads: the destination's worker, FFmpeg's interrupt callback on that
// thread included.
class TcpPeerWatch {
public:
    // Watches the TCP socket under an open output's I/O; false (and nothing
    // watched) when there is none this can reach (TLS hides it).
    bool attach(AVIOContext* io);
    void detach() { socket = -1; }
    bool attached() const { return socket >= 0; }
    // True once the receiver has taken nothing for DrainJudge::kStillNs.
    // Cheap: one getsockopt.
    bool peerLost(std::int64_t nowNs);

private:
    int socket = -1; // owned by FFmpeg's connection
    DrainJudge judge;
};
