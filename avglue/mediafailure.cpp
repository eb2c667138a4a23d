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
    case AVERROR_PROTOCOL_NOT_FOUND:
    case AVERROR_PATCHWELCOME:
        return FailureReason::Unsupported;
    default:
        return FailureReason::Other;
    }
}
