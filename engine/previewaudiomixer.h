#pragma once

#include "base/clock.h"
#include "base/programaudiotap.h"

#include <QByteArray>
#include <QMutex>
#include <QObject>

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

class AudioQueueIODevice;
class MixerAudioSource;
class QAudioSink;
class QTimer;

// Mixes the four channels and the four overlay videos every 10 ms into a
// monitor bus and a program bus. Both buses go, soft-clipped, to the default
// sound output; while output runs the program bus times the record gain also
// goes into the program tap that the encoder reads. The number of frames the
// sound device has taken is the audio clock of the channel decoders.
//
// Threads:
// - Created on the GUI thread (by PreviewAudio, its owner), then moved to the
//   preview-audio thread, which runs startPreview, mixTick, stopPreview and
//   stopAndReturnToMainThread and owns the timer, the sound sink and the
//   device. The destructor runs after the move back (or on the mixer thread
//   when its owner gave up waiting for it there).
// - Gains and flags are written by the GUI thread (the tap flag also by the
//   output stop task) and read once per tick: atomics only.
// - readProgramAudio runs on the encode worker; playedFrames on decoder
//   threads.
class PreviewAudioMixer : public QObject, public ProgramAudioTap {
public:
    static constexpr int kSampleRate = 48000;
    static constexpr int kChannels = 2;
    static constexpr int kBytesPerFrame = ProgramAudioTap::kBytesPerFrame;
    static constexpr int kTickMs = 10;
    static constexpr int kTickFrames = kSampleRate * kTickMs / 1000;
    static constexpr int kTickBytes = kTickFrames * kBytesPerFrame;
    // About one second of sound-device buffer.
    static constexpr int kSinkBufferBytes = 196608;
    // The newest two seconds of program audio are kept for the encoder.
    static constexpr int kTapCapBytes = 384000;
    static constexpr int kTapCompactBytes = 16384;
    static constexpr int kSources = 4;
    // Sound the timer may have missed that one timer event mixes (1 s).
    static constexpr int kMaxCatchUpFrames = kSampleRate;
    // How far (5 ms) the tap's sound may sit from the time the first timed
    // read of a run asks for before it is moved.
    static constexpr int kAlignToleranceFrames = kSampleRate / 200;
    // Once the encoder's sound runs, it is moved on only when it has fallen
    // this far (150 ms) behind its pictures: the sound of a stall is given
    // up then rather than kept as a growing delay.
    static constexpr int kResyncFrames = kSampleRate * 3 / 20;

    // audioSource is not owned; the mixer's owner calls detachSource before the
    // source goes away. The timer mixes the sound due by clock, which
    // outlives the mixer.
    explicit PreviewAudioMixer(MixerAudioSource* audioSource, QObject* parent = nullptr,
                               const Clock& clock = Clock::steady());
    ~PreviewAudioMixer() override;

    // Mixer thread: start the device, the sound sink and the 10 ms tick.
    void startPreview();
    // Mixer thread: stop the tick and the sound; the tap then reads as silence.
    void stopPreview();
    // Mixer thread: stopPreview, then hand the object back to the main thread.
    void stopAndReturnToMainThread();

    // One 10 ms mix step, for a caller that needs exact control of the
    // timing (tests, benchmarks), on the mixer thread; the timer mixes by the
    // clock instead. Nothing happens without a device or a source.
    void mixTick();

    // Any thread (the owner's, at teardown); after it returns no tick is
    // inside the source and none will read from it again.
    void detachSource();

    // GUI thread. Indices outside 0..3 are ignored; gains are clamped to 0..1
    // (the record gain to 0.25..4).
    void setChannelLocalGain(int channel, float gain);
    void setProgramChannelGain(float gain);
    void setOverlayLocalGain(int slot, float gain);
    void setOverlayProgramGain(int slot, float gain);
    void setOverlayInProgram(int slot, bool on);
    void setProgramRecordLinearGain(float gain);

    // GUI thread or the output stop task. Switching the tap on empties it so
    // that the encoder never receives audio from before the start.
    void setProgramTapEnabled(bool on) override;
    void clearProgramTap() override;

    // Encode worker: exactly frames x 2 samples into dst, the oldest unread
    // program audio first and silence for the rest (all silence once stopped).
    void readProgramAudio(std::int16_t* dst, int frames) override;
    // Encode worker: the unread program audio, at most frames, aligned to
    // the clock the timer mixes by (a tap filled by mixTick has no
    // such clock and gives its sound as it comes); returns the frames given.
    int readProgramAudioFrom(std::int16_t* dst, int frames, std::int64_t fromNs) override;

    // Any thread: frames taken by the sound device, 0 without a device.
    std::int64_t playedFrames() const;

private:
    // The timer's slot: mixes the sound due by the clock since the start,
    // not a fixed tick per event.
    void mixDueFrames();
    // firstFrame: the first frame's index on the mixing clock, or
    // kUntimedFrame when the sound is mixed by mixTick.
    static constexpr std::int64_t kUntimedFrame = -1;
    void mixFrames(int frames, std::int64_t firstFrame);
    void appendToTap(const std::int16_t* tap, int frames, std::int64_t firstFrame);
    // Copies up to `wanted` bytes of unread sound; returns the bytes copied.
    qsizetype copyFromTapLocked(char* out, qsizetype wanted);
    void mixBuses(MixerAudioSource* from, int frames, float* monitor, float* program);
    // Caller holds tapMutex.
    void compactTapLocked();

    const Clock* clock; // not owned; outlives this object

    // Guarded by sourceMutex, which a tick holds while it reads the source.
    QMutex sourceMutex;
    MixerAudioSource* source; // not owned

    // Written by the GUI thread, read by the mixer thread.
    std::array<std::atomic<float>, kSources> channelLocalGain;
    std::atomic<float> programChannelGain{1.0f};
    std::array<std::atomic<float>, kSources> overlayLocalGain;
    std::array<std::atomic<float>, kSources> overlayProgramGain;
    std::array<std::atomic<bool>, kSources> overlayInProgram;
    // Written by the GUI thread or the output stop task, read by the mixer thread.
    std::atomic<bool> programTapEnabled{false};
    // Written by the GUI thread, read by the mixer thread.
    std::atomic<float> programRecordLinearGain{2.0f};
    // Written by the mixer thread, read by the encode worker.
    std::atomic<bool> stopping{false};

    // Guarded by tapMutex.
    QMutex tapMutex;
    QByteArray programTap;
    int programTapReadPos = 0;
    // When the tap's sound was mixed: the clock's time (ns) of frame 0 of
    // the mixing clock, 0 while no timer mixes, and the clock's index of
    // the frame after the tap's last one.
    std::int64_t tapClockStartNs = 0;
    std::int64_t tapEndFrame = 0;
    // A timed read has placed the encoder's sound since the tap was emptied.
    bool tapAligned = false;

    // Mixer thread only (children, owned).
    QTimer* timer = nullptr;
    std::int64_t clockStartNs = 0; // the clock's time of frame 0 of the mixing clock
    std::int64_t framesMixed = 0;
    QAudioSink* audioSink = nullptr;
    // Created and deleted on the mixer thread under deviceMutex, so that
    // playedFrames on a decoder thread never reads a deleted device; the
    // mixer thread itself reads it without the lock.
    mutable QMutex deviceMutex;
    AudioQueueIODevice* device = nullptr;

    // Mixer thread only: scratch buffers reused every tick.
    std::vector<float> monitorBus;
    std::vector<float> programBus;
    std::vector<float> readBuffer;
    std::vector<std::int16_t> speakerPcm;
    std::vector<std::int16_t> tapPcm;
};
