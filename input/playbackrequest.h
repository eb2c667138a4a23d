#pragma once

#include <QtGlobal>

#include <atomic>

// What the owner asks of a decoder's playback, and where its workers stand
// against it. The GUI thread raises the requests (FFmpegVideoDecoder's
// public operations), the control thread resets them for a new source, and
// the worker threads read them at every turn and lower the seek and flush
// requests once they have acted. Each field is read or exchanged on its
// own: no two are read as a pair.
struct PlaybackRequest {
    // The workers end at their next turn; blocked FFmpeg calls are
    // interrupted (see SourceSession's interrupt callback).
    std::atomic<bool> stopRequested{true};
    std::atomic<qint64> positionMs{0};
    std::atomic<bool> playing{false};
    std::atomic<bool> seekRequested{false};
    std::atomic<bool> looping{false};
    std::atomic<bool> endedOnce{false};
    std::atomic<bool> flushAudioRequested{false};
    // The paused position shown last; -1 while playing.
    std::atomic<qint64> lastShownMs{-1};
    std::atomic<qint64> lastRequestedMs{-1};
    // Media time of the picture handed out last; -1 since a seek.
    std::atomic<qint64> shownMs{-1};
    // The open file's length; -1 when unknown.
    std::atomic<qint64> durationMs{-1};

    // Decode thread: the source ended while playing and does not start
    // again. Playing stops; true the first time, when the end is told.
    bool endOnce()
    {
        bool expected = false;
        if (!endedOnce.compare_exchange_strong(expected, true))
            return false;
        playing = false;
        return true;
    }
};
