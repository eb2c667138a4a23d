#include "avglue/recordingfailure.h"

#include "avglue/mediafailure.h"

RecordingProblem recordingProblemFor(int ffmpegError)
{
    // A recording's file is missing only when its folder went away.
    switch (failureReasonFor(ffmpegError)) {
    case FailureReason::DiskFull:
        return RecordingProblem::DiskFull;
    case FailureReason::NotFound:
        return RecordingProblem::FolderGone;
    case FailureReason::NoPermission:
        return RecordingProblem::NoPermission;
    default:
        return RecordingProblem::WriteFailed;
    }
}
