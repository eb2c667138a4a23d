#pragma once

// The operator's sentence for a media failure: what failed, on which source
// or folder, and why, in English or Chinese; and the same for the update
// check and download. Targets are shown as the log shows them (stream keys,
// passwords and proxy credentials cut). Pure functions; any thread.

#include "app/updateclient.h"
#include "avglue/mediafailure.h"

#include <QString>

// "Cannot open rtmp://host/live/***: connection refused" and its Chinese twin.
QString failureMessage(const MediaFailure& failure, bool chinese);

// The reason alone, in words; one we have no words for in FFmpeg's own
// (av_strerror of ffmpegError).
QString failureReasonText(FailureReason reason, int ffmpegError, bool chinese);

// "Cannot check for updates at updates.example: the host name cannot be
// resolved" and its Chinese twin; empty when nothing failed.
QString updateFailureMessage(const UpdateFailure& failure, bool chinese);
