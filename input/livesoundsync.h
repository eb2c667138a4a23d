#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

// Whether a live picture is dropped to keep it with its sound: behind the
// newest sound of a camera whose sound comes in the same stream, or behind
// the mixer's clock of a separate microphone by more than the microphone
// lags.
//
// Threads: the control thread sets the kind of sound for a source (and
// resets the origin while no worker runs); the audio clock is set by the GUI
// thread, guarded by clockMutex; the decode thread decides and resets the
// origin (drop, restart); the decode or packet-reader thread tells the
// newest sound. The flags and the newest sound are atomics; the origin is
// the decode thread's.
class LiveSoundSync {
public:
    static constexpr std::int64_t kNoTime = INT64_MIN;
    // A camera's picture later than its newest sound by more than this is
    // dropped: its sound has not caught up yet.
    static constexpr std::int64_t kDeviceSoundLeadUs = 10000;
    // A picture further behind a separate microphone than this is dropped.
    static constexpr std::int64_t kMicrophoneLagUs = 32000;

    // GUI thread: the mixer's position in 48 kHz frames (a separate
    // microphone's sound is heard by it); null for none.
    void setAudioClock(std::shared_ptr<std::function<long long()>> clock);

    // A source whose sound is a separate microphone.
    void setSeparateSound(bool on) { separateSound = on; }
    // A camera whose sound comes in its own stream: its newest sound leads.
    void setDeviceSoundLeads(bool on) { deviceSoundLeads = on; }
    bool deviceSoundLeadsNow() const { return deviceSoundLeads; }
    // The camera's sound decoded up to mediaUs.
    void soundDecoded(std::int64_t mediaUs);
    // A jump or a new source: the next picture is the origin again, and no
    // sound is known.
    void restart();

    // Decode thread: whether the picture at ptsUs (source µs) is dropped.
    bool dropsPicture(std::int64_t ptsUs);

private:
    friend struct FFmpegVideoDecoderProbe; // white-box access for tests

    // The mixer's clock in frames; kNoTime when none is set.
    std::int64_t readAudioClock();

    std::atomic<bool> separateSound{false};
    std::atomic<bool> deviceSoundLeads{false};
    std::atomic<std::int64_t> newestSoundUs{kNoTime};
    // Decode thread; reset by restart() while no worker runs, or on the
    // decode thread itself.
    std::int64_t videoOriginUs = kNoTime;
    std::int64_t clockOriginFrames = kNoTime;

    // Called under the lock so that clearing the clock waits for a read in
    // progress: the clock's owner may be destroyed right after.
    std::mutex clockMutex;
    std::shared_ptr<std::function<long long()>> audioClock;
};
