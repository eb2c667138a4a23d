#include "avglue/mediafailure.h"

extern "C" {
#include <libavutil/error.h>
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

FailureReason failureReasonFromLog(const std::vector<av::LoggedLine>& lines)
{
    bool tls = false;
    for (const av::LoggedLine& line : lines) {
        if (line.context != "tls")
            continue;
        // FFmpeg's TLS layer names the certificate in every verification
        // failure: not trusted, not valid, not for this host.
        if (line.text.toLower().contains("certificate"))
            return FailureReason::CertificateNotVerified;
        tls = true;
    }
    return tls ? FailureReason::TlsHandshakeFailed : FailureReason::Other;
}
