#pragma once

#include <cstdint>
#include <climits>

// The program audio an output reads while it encodes. The router sees only
// this, so output does not depend on how or where the program bus is mixed.
//
// Threads: the tap switch is called from the GUI thread or the output stop
// task; readProgramAudio runs on the encode worker. Implementations guard
// their state for that.
class ProgramAudioTap {
public:
    static constexpr int kBytesPerFrame = 4; // stereo signed 16-bit

    // Switching the tap on must drop older audio, so the encoder never
    // receives sound from before its start.
    virtual void setProgramTapEnabled(bool on) = 0;
    virtual void clearProgramTap() = 0;
    // Exactly frames x 2 samples into dst, silence where no audio is queued.
    virtual void readProgramAudio(std::int16_t* dst, int frames) = 0;
    // The program sound as it comes, for the encoder: up to `frames`
    // frames into dst, oldest first, and how many there were. Sound is
    // never made up: what is not mixed yet is left for a later read, so
    // the encoder's sound has no holes however late the mixer runs.
    // fromNs (nanoseconds of std::chrono::steady_clock) is when the first
    // frame asked for was mixed, by the time of the pictures it goes with:
    // the first read after the tap is switched on starts the sound there,
    // and a later read passes over what is older only when the sound has
    // fallen far behind its pictures (a stall of the encoder), so ordinary
    // jitter never cuts the sound. kNoTime takes the sound as it comes.
    static constexpr std::int64_t kNoTime = INT64_MIN;
    virtual int readProgramAudioFrom(std::int16_t* dst, int frames, std::int64_t fromNs) = 0;

protected:
    ~ProgramAudioTap() = default;
};
