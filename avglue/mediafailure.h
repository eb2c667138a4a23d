#pragma once

// A failure of FFmpeg or of the system while opening or reading a source or
// preparing a recording, kept as plain values so the code that tells the
// operator words it in the UI language and the log keeps the technical
// text. Pure values and functions; any thread.

#include <QMetaType>
#include <QString>

// Why it failed, in the terms the operator is told.
enum class FailureReason {
    ConnectionRefused,
    HostNotFound,
    TimedOut,
    NotFound,
    NoPermission,
    Unsupported, // not a media format FFmpeg knows, no picture in it, or no decoder for it
    DiskFull,
    Other, // told in FFmpeg's own words
};

// What was being done when it failed.
enum class MediaTask { OpenSource, ReadSource, PrepareRecordingFolder };

struct MediaFailure {
    MediaTask task = MediaTask::OpenSource;
    QString target; // the source or folder as given: its secrets are still in it
    int error = 0;  // FFmpeg's code: AVERROR(errno) or one of its own
    FailureReason reason = FailureReason::Other;
    QString step; // for the log: which call failed
};
Q_DECLARE_METATYPE(MediaFailure)

// The reason an FFmpeg error code stands for. A name that cannot be resolved
// comes back from FFmpeg as a plain input/output error, so HostNotFound is
// never returned here: the caller that can look the name up decides that.
FailureReason failureReasonFor(int ffmpegError);
