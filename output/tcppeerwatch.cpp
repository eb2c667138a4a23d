#include "output/tcppeerwatch.h"

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/opt.h>
}

#include <linux/tcp.h> // the kernel's tcp_info, with the byte counts glibc's lacks
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstring>
#include <initializer_list>

namespace {

// FFmpeg keeps a connection's state in its protocols' private data, which
// the options API reaches (an I/O context's child is its URL context, whose
// child is the protocol's data). FFmpeg's TCP data begins with its class and
// the socket; its HTTP and RTMP data begin with their class and the URL
// context they run over. The class names are checked at every step, and the
// socket's kind before it is used.
struct ProtocolDataHead {
    const AVClass* cls;
};
struct TcpDataHead {
    const AVClass* cls;
    int fd;
};
struct LayeredDataHead {
    const AVClass* cls;
    void* inner; // the URL context below
};

bool named(const AVClass* cls, std::initializer_list<const char*> names)
{
    if (!cls || !cls->class_name)
        return false;
    for (const char* name : names) {
        if (std::strcmp(cls->class_name, name) == 0)
            return true;
    }
    return false;
}

int tcpSocketUnder(void* urlContext)
{
    // tcp; http over tcp; rtmp over tcp: no deeper than that.
    for (int depth = 0; urlContext && depth < 3; ++depth) {
        void* data = av_opt_child_next(urlContext, nullptr);
        if (!data)
            return -1;
        const AVClass* cls = static_cast<const ProtocolDataHead*>(data)->cls;
        if (named(cls, {"tcp"}))
            return static_cast<const TcpDataHead*>(data)->fd;
        if (!named(cls, {"http", "rtmp"}))
            return -1;
        urlContext = static_cast<const LayeredDataHead*>(data)->inner;
    }
    return -1;
}

// The kernel's number for an established connection.
constexpr std::uint8_t kTcpEstablished = 1;

struct TcpFigures {
    std::uint64_t acked = 0;
    bool waiting = false;
    std::uint64_t windowEdge = DrainJudge::kNoWindow;
};

bool readFigures(int fd, TcpFigures& out)
{
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 || info.tcpi_state != kTcpEstablished)
        return false;
    out.acked = info.tcpi_bytes_acked;
    // Packets sent and not acknowledged, or bytes not sent yet (the
    // receiver's window is closed).
    out.waiting = info.tcpi_unacked > 0 || info.tcpi_notsent_bytes > 0;
    // Older kernels do not report the window the receiver offers.
    if (length >= offsetof(tcp_info, tcpi_snd_wnd) + sizeof info.tcpi_snd_wnd)
        out.windowEdge = info.tcpi_bytes_acked + info.tcpi_snd_wnd;
    return true;
}

} // namespace

bool TcpPeerWatch::attach(AVIOContext* io)
{
    socket = -1;
    const int fd = io ? tcpSocketUnder(av_opt_child_next(io, nullptr)) : -1;
    int type = 0;
    socklen_t length = sizeof type;
    if (fd < 0 || ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM)
        return false;
    TcpFigures figures;
    if (!readFigures(fd, figures))
        return false;
    socket = fd;
    judge.reset(figures.acked);
    return true;
}

bool TcpPeerWatch::peerLost(std::int64_t nowNs)
{
    if (socket < 0)
        return false;
    TcpFigures figures;
    // A connection that left the established state was closed or reset:
    // the write tells that with its own error.
    if (!readFigures(socket, figures))
        return false;
    return judge.stalled(nowNs, figures.acked, figures.waiting, figures.windowEdge);
}
