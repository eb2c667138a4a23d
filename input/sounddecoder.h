#pragma once

#include "avglue/avptr.h"

#include <atomic>
#include <cstdint>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

class LiveSoundSync;
class SoundQueue;

// One sound stream decoded, resampled to 48 kHz stereo and queued with its
// media time: a source's own sound, or a separate microphone's. A loop's
// later passes go on along the timeline of the first (see setMediaOffset).
//
// Threads: the thread that reads the stream (the decode or the microphone
// thread) alone.
class SoundDecoder {
public:
    static constexpr std::int64_t kNoTime = INT64_MIN;

    // queue and stop outlive the decoder; liveSync (may be null) is told the
    // newest sound while it says a camera's sound leads.
    SoundDecoder(SoundQueue& queue, const std::atomic<bool>& stop, LiveSoundSync* liveSync = nullptr);
    ~SoundDecoder();
    SoundDecoder(const SoundDecoder&) = delete;
    SoundDecoder& operator=(const SoundDecoder&) = delete;

    // Opens a decoder for the stream (owned by its input); false when none
    // opens. keepTime: the decoder moves a frame's time stamp past the
    // priming samples it drops, so the sound keeps its time.
    bool open(AVStream* stream, bool keepTime);
    bool isOpen() const { return context != nullptr; }
    const AVStream* stream() const { return source; }

    void decode(const AVPacket* packet);
    // The end of the file: queues the sound the decoder and the resampler
    // still hold; the decoder then takes packets again.
    void drain();
    // A jump: what the decoder holds is dropped.
    void flush();
    // The next sound builds its resampler anew.
    void dropResampler();
    // Added to the media times of the sound decoded from now on.
    void setMediaOffset(std::int64_t us) { mediaOffsetUs = us; }
    // Sound before this media time is dropped, up to the first sample at or
    // after it (a loop's next pass starts there); kNoTime: none.
    void startAt(std::int64_t us) { startsAtUs = us; }

private:
    void receiveFrames();
    // Rebuilds the resampler when the frame's rate, format or layout differ
    // from what it was built for; false when none can be built.
    bool fitResampler(const AVFrame& frame);
    // Queues `converted` frames from sampleBuffer, the first at mediaUs.
    void pushConverted(int converted, std::int64_t mediaUs);

    SoundQueue& queue;
    const std::atomic<bool>& stop;
    LiveSoundSync* const liveSync; // not owned; may be null

    av::CodecContextPtr context;
    AVStream* source = nullptr; // owned by the input
    av::FramePtr frame;
    av::SwrPtr resampler;
    // Parameters the resampler was built for.
    int inRate = 0;
    AVSampleFormat inFormat = AV_SAMPLE_FMT_NONE;
    AVChannelLayout inLayout{};
    AVChannelLayout outLayout{};
    std::vector<std::uint8_t> sampleBuffer;
    std::vector<float> floatBuffer;
    std::int64_t mediaOffsetUs = 0;
    std::int64_t startsAtUs = kNoTime;
};
