#include "output/srtpeerwatch.h"

#include <srt/srt.h>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/opt.h>
}

#include <cstring>

namespace {

// FFmpeg keeps the SRT socket in its protocol's private data, which the
// options API reaches (the I/O context's child is the URL context, whose
// child is the protocol's data); FFmpeg's libsrt data begins with its class
// and the socket. The class name and the socket's state are checked before
// the socket is used.
struct LibsrtDataHead {
    const AVClass* cls;
    int fd;
};

int srtSocketOf(AVIOContext* io)
{
    if (!io)
        return -1;
    void* url = av_opt_child_next(io, nullptr);
    void* data = url ? av_opt_child_next(url, nullptr) : nullptr;
    if (!data)
        return -1;
    const auto* head = static_cast<const LibsrtDataHead*>(data);
    if (!head->cls || !head->cls->class_name || std::strcmp(head->cls->class_name, "libsrt") != 0)
        return -1;
    return srt_getsockstate(head->fd) == SRTS_CONNECTED ? head->fd : -1;
}

} // namespace

bool SrtPeerWatch::attach(AVIOContext* io)
{
    socket = srtSocketOf(io);
    if (socket < 0)
        return false;
    SRT_TRACEBSTATS stats{};
    if (srt_bstats(socket, &stats, 0) != 0) {
        socket = -1;
        return false;
    }
    judge.reset(stats.pktRecvACKTotal, stats.pktSentTotal);
    return true;
}

bool SrtPeerWatch::peerLost(std::int64_t nowNs)
{
    if (socket < 0)
        return false;
    SRT_TRACEBSTATS stats{};
    if (srt_bstats(socket, &stats, 0) != 0 || srt_getsockstate(socket) != SRTS_CONNECTED)
        return true;
    return judge.silent(nowNs, stats.pktRecvACKTotal, stats.pktSentTotal);
}

void SrtPeerWatch::forgetUnsent()
{
    if (socket < 0)
        return;
    linger off{0, 0};
    srt_setsockflag(socket, SRTO_LINGER, &off, sizeof off);
}
