/*
 * Sorts an FFmpeg error code into the recording problem it is reported as, by the system error it
 * wraps; any other code is a plain failed write.
 */
#include "output/recordingfailure.h"

extern "C" {
#include <libavutil/error.h>
}

#include <cerrno>

RecordingProblem recordingProblemFor(int ffmpegError)
{
    // AVUNERROR turns FFmpeg's negative AVERROR value back into the positive errno it was made
    // from.
    switch (AVUNERROR(ffmpegError)) {
    case ENOSPC:
    case EDQUOT:
        return RecordingProblem::DiskFull;
    case ENOENT:
    case ENOTDIR:
    case ESTALE:
    case ENODEV:
        return RecordingProblem::FolderGone;
    case EACCES:
    case EPERM:
    case EROFS:
        return RecordingProblem::NoPermission;
    default:
        return RecordingProblem::WriteFailed;
    }
}
