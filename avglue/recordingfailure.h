#pragma once

#include <QString>

// Why a recording ended before its run did, in the terms the operator is
// told: a full disk, a folder that is gone, no permission, or anything else
// (with the system's words for it).
enum class RecordingProblem { DiskFull, FolderGone, NoPermission, WriteFailed };

// The problem an FFmpeg error code stands for (AVERROR(errno) of a write or
// an open).
RecordingProblem recordingProblemFor(int ffmpegError);

// A recording that could not be written and was ended, the stream
// destinations of its run going on.
struct RecordingFailure {
    QString path; // the file (segment) that could not be written
    RecordingProblem problem = RecordingProblem::WriteFailed;
    QString detail;           // the system's text for the error, for the log
    bool outputEnded = false; // nothing else was output: the run has nothing left
    int error = 0;            // FFmpeg's code: AVERROR(errno) or one of its own
};
