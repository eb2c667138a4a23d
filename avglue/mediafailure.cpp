#include "avglue/mediafailure.h"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
}

#include <cerrno>

FailureReason failureReasonFor(int ffmpegError)
{
    switch (ffmpegError) {
    case AVERROR(ECONNREFUSED):
        return FailureReason::ConnectionRefused;
    case AVERROR(ETIMEDOUT):
        return FailureReason::TimedOut;
    case AVERROR(ENOENT):
    case AVERROR(ENOTDIR):
    case AVERROR(ESTALE):
    case AVERROR(ENODEV):
        return FailureReason::NotFound;
    case AVERROR(EACCES):
    case AVERROR(EPERM):
    case AVERROR(EROFS):
        return FailureReason::NoPermission;
    case AVERROR(ENOSPC):
    case AVERROR(EDQUOT):
        return FailureReason::DiskFull;
    case AVERROR_INVALIDDATA:
    case AVERROR_DEMUXER_NOT_FOUND:
    case AVERROR_DECODER_NOT_FOUND:
    case AVERROR_STREAM_NOT_FOUND:
    case AVERROR_PATCHWELCOME:
        return FailureReason::Unsupported;
    case AVERROR_PROTOCOL_NOT_FOUND:
        return FailureReason::UnknownProtocol;
    case AVERROR_HTTP_NOT_FOUND:
        return FailureReason::NotFoundOnServer;
    case AVERROR_HTTP_UNAUTHORIZED:
    case AVERROR_HTTP_FORBIDDEN:
        return FailureReason::KeyRefused;
    case AVERROR_HTTP_BAD_REQUEST:
    case AVERROR_HTTP_OTHER_4XX:
    case AVERROR_HTTP_SERVER_ERROR:
        return FailureReason::ServerError;
    case AVERROR(ECONNRESET):
    case AVERROR(EPIPE):
    case AVERROR(ECONNABORTED):
        return FailureReason::ConnectionClosed;
    case AVERROR(EIO):
        return FailureReason::InputOutputError;
    case AVERROR(EINVAL):
        return FailureReason::InvalidArgument;
    case AVERROR(ENETUNREACH):
    case AVERROR(EHOSTUNREACH):
    case AVERROR(ENETDOWN):
        return FailureReason::NetworkUnreachable;
    case AVERROR(EADDRINUSE):
        return FailureReason::AddressInUse;
    case AVERROR_EOF:
        return FailureReason::EndedEarly;
    case AVERROR(ENOMEM):
        return FailureReason::OutOfMemory;
    default:
        return FailureReason::Other;
    }
}

FailureReason failureReasonFromLog(const std::vector<av::LoggedLine>& lines, int ffmpegError)
{
    bool tls = false;
    for (const av::LoggedLine& line : lines) {
        // The TLS layer's progress lines come with every connection over it.
        if (line.context != "tls" || line.level > AV_LOG_WARNING)
            continue;
        // FFmpeg's TLS layer names the certificate in every verification
        // failure: not trusted, not valid, not for this host.
        if (line.text.toLower().contains("certificate"))
            return FailureReason::CertificateNotVerified;
        tls = true;
    }
    if (tls)
        return FailureReason::TlsHandshakeFailed;
    return rtmpRefusalFromLog(lines, ffmpegError);
}

namespace {

// What FFmpeg's RTMP client (libavformat/rtmpproto.c) logs, as far as the
// reason goes: the server's words at the error level, and at its debug
// level the requests it sends.
constexpr char kServerError[] = "Server error:";
constexpr char kConnectSent[] = "Proto = ";                  // after the handshake, with the connect request
constexpr char kConnectAccepted[] = "Creating stream...";    // the connect request's answer came
constexpr char kPublishSent[] = "Sending publish command";   // the stream key goes to the server

bool isRtmpContext(const QByteArray& context)
{
    // rtmp, rtmps, rtmpt, rtmpe, rtmpte, rtmpts
    return context.startsWith("rtmp");
}

// The words servers give when the stream name is taken: nginx-rtmp's
// "Already publishing", and NetStream.Publish.BadName where a server gives
// its status code alone.
bool saysNameInUse(const QByteArray& words)
{
    const QByteArray lower = words.toLower();
    return lower.contains("already publishing") || lower.contains("badname") || lower.contains("already in use");
}

} // namespace

FailureReason rtmpRefusalFromLog(const std::vector<av::LoggedLine>& lines, int ffmpegError)
{
    const void* connection = nullptr;
    for (auto line = lines.rbegin(); line != lines.rend() && !connection; ++line) {
        if (isRtmpContext(line->context))
            connection = line->object;
    }
    bool connectSent = false;
    bool connectAccepted = false;
    bool publishSent = false;
    bool serverSaid = false;
    bool nameInUse = false;
    for (const av::LoggedLine& line : lines) {
        if (!isRtmpContext(line.context) || line.object != connection)
            continue;
        if (line.level <= AV_LOG_ERROR && line.text.startsWith(kServerError)) {
            serverSaid = true;
            nameInUse = nameInUse || saysNameInUse(line.text.mid(int(sizeof kServerError) - 1));
        } else {
            connectSent = connectSent || line.text.startsWith(kConnectSent);
            connectAccepted = connectAccepted || line.text.startsWith(kConnectAccepted);
            publishSent = publishSent || line.text.startsWith(kPublishSent);
        }
    }
    if (nameInUse)
        return FailureReason::StreamNameInUse;
    if (serverSaid)
        return connectSent && !connectAccepted ? FailureReason::ServerRefusedConnection : FailureReason::StreamRefused;
    // Without a word: a server that lets nobody in, or not with this key,
    // ends the connection at the request it refuses.
    const bool closed = ffmpegError == AVERROR(EIO) || ffmpegError == AVERROR_EOF
                        || ffmpegError == AVERROR(ECONNRESET) || ffmpegError == AVERROR(EPIPE);
    if (!closed)
        return FailureReason::Other;
    if (publishSent)
        return FailureReason::KeyRefused;
    if (connectSent && !connectAccepted)
        return FailureReason::ServerRefusedConnection;
    return FailureReason::Other;
}
