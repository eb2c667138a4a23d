#pragma once

#include "base/clock.h"
#include "input/filepacer.h"

#include <cstdint>
#include <deque>
#include <mutex>

// The decoder's sound as the mixer pulls it: 48 kHz stereo float frames,
// faded in after a jump, and for a file heard by its pictures' clock.
//
// Threads: the decode and microphone threads push; the decode thread ends a
// loop's pass and sets the pictures' clock; the control and worker threads
// clear; the mixer thread reads. Every field below the clock is guarded by
// mutex.
class SoundQueue {
public:
    static constexpr std::int64_t kNoTime = INT64_MIN;
    static constexpr int kOutputSampleRate = 48000;
    static constexpr int kCapFloats = 768000; // 8 s of 48 kHz stereo
    static constexpr int kFadeInStart = 12288;
    static constexpr int kFadeInStep = 2;

    // The clock outlives the queue; set before any worker runs.
    void setClock(const Clock& time) { clock = &time; }

    // Drops what is queued; what comes next waits for the picture that
    // anchors the clock again, and is faded in when `fadeIn`.
    void clear(bool fadeIn);
    // mediaUs: the media time of the first frame, kNoTime when unknown.
    void push(const float* samples, int frames, std::int64_t mediaUs = kNoTime);
    // Mixer thread: writes exactly 2 x frames floats (silence where the
    // queue runs dry or the sound is not due yet) and returns frames.
    int read(float* out, int frames);
    // A loop's seam: the queued sound ends at media time endUs, where the
    // next pass's begins (cut there, or silent up to it when the file's
    // sound ends before its pictures).
    void endPassAt(std::int64_t endUs);
    std::int64_t queuedFrames() const;

    // A file's sound is heard by its pictures' clock, not as fast as the
    // mixer empties the queue: its queue depth would otherwise set how far
    // the sound lags the pictures (and every dry read would add to it).
    // While no picture has anchored the clock, the sound waits.
    void followPictures(bool on);
    // The decode thread's pacer, once a picture anchored it anew.
    void setPictureClock(const FilePacer& timeline);
    // The next picture anchors the clock anew; the sound waits for it.
    void resetPictureClock();

private:
    friend struct FFmpegVideoDecoderProbe; // white-box access for tests

    // Caller holds mutex: the sound moved onto the pictures' clock before a
    // read at nowUs; returns the frames of silence that go first.
    int alignLocked(std::int64_t nowUs, int frames);
    // Caller holds mutex: drops up to `frames` from the head.
    void dropLocked(std::int64_t frames);

    const Clock* clock = &Clock::steady(); // not owned; outlives the queue

    mutable std::mutex mutex;
    std::deque<float> queue;
    int fadeInRemaining = 0;
    bool soundFollowsPictures = false;
    FilePacer pictureClock; // a copy of the decode thread's pacer once anchored
    // Media time of the queue's first frame, in 48 kHz samples; kNoTime
    // when unknown.
    std::int64_t queueHeadSamples = kNoTime;
    // Some of the queue's stretch has been read: from here on it plays at
    // its rate and never waits for its pictures (late ones wait or are
    // passed over instead). A new stretch (a seek, a queue that ran dry)
    // may wait for its time once.
    bool soundHeard = false;
};
