/*
 * Decodes a sound stream with FFmpeg and resamples each frame to stereo signed 16-bit at the sound
 * queue's output rate. It converts the samples to floats and pushes them to the queue with their
 * media time. open comes first, decode follows for each packet, drain runs at the end of the
 * stream and flush runs after a seek. The resampler is rebuilt whenever the input rate, format or
 * layout changes, and a start time set in startsAtUs trims the first block pushed after it. A
 * raised stop ends the receive loop between frames.
 */
#include "input/sounddecoder.h"

#include "input/livesoundsync.h"
#include "input/mediatime.h"
#include "input/soundqueue.h"

#include <algorithm>

using mediatime::frameTimeUs;
using timeunits::kUsPerSecond;

namespace {

constexpr int kRate = SoundQueue::kOutputSampleRate;

} // namespace

SoundDecoder::SoundDecoder(SoundQueue& soundQueue, const std::atomic<bool>& stopRequested, LiveSoundSync* sync)
    : queue(soundQueue), stop(stopRequested), liveSync(sync)
{
    // The output layout is stereo for the object's whole life, and the destructor frees it.
    av_channel_layout_default(&outLayout, 2);
}

SoundDecoder::~SoundDecoder()
{
    av_channel_layout_uninit(&inLayout);
    av_channel_layout_uninit(&outLayout);
}

// Everything is built in locals. The members are replaced only after the codec opens, so a failed
// open leaves the previous decoder as it was.
bool SoundDecoder::open(AVStream* stream, bool keepTime)
{
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    av::CodecContextPtr opened(codec ? avcodec_alloc_context3(codec) : nullptr);
    av::FramePtr decoded(av_frame_alloc());
    if (!opened || !decoded || avcodec_parameters_to_context(opened.get(), stream->codecpar) < 0)
        return false;
    // With keepTime, the decoder is given the stream's time base for packet timestamps.
    if (keepTime)
        opened->pkt_timebase = stream->time_base;
    if (avcodec_open2(opened.get(), codec, nullptr) < 0)
        return false;
    source = stream;
    context = std::move(opened);
    frame = std::move(decoded);
    return true;
}

void SoundDecoder::dropResampler()
{
    resampler.reset();
    inRate = 0;
}

void SoundDecoder::flush()
{
    if (context)
        avcodec_flush_buffers(context.get());
}

bool SoundDecoder::fitResampler(const AVFrame& decoded)
{
    // The input layout: the frame's, else the decoder's, else stereo.
    AVChannelLayout layout{};
    if (decoded.ch_layout.nb_channels > 0)
        av_channel_layout_copy(&layout, &decoded.ch_layout);
    else if (context->ch_layout.nb_channels >= 1)
        av_channel_layout_copy(&layout, &context->ch_layout);
    else
        av_channel_layout_default(&layout, 2);
    // Broadcast streams change rate, format or layout mid-stream: the
    // resampler is rebuilt whenever its input parameters change.
    if (resampler && (inRate != decoded.sample_rate || inFormat != decoded.format
                      || av_channel_layout_compare(&inLayout, &layout) != 0))
        dropResampler();
    if (!resampler) {
        SwrContext* swr = nullptr;
        // A rate of zero or less also counts as failure. The new context is freed and the caller
        // skips the frame.
        if (swr_alloc_set_opts2(&swr, &outLayout, AV_SAMPLE_FMT_S16, kRate, &layout,
                                AVSampleFormat(decoded.format), decoded.sample_rate, 0, nullptr) < 0
            || !swr || swr_init(swr) < 0 || decoded.sample_rate <= 0) {
            swr_free(&swr);
            av_channel_layout_uninit(&layout);
            return false;
        }
        resampler.reset(swr);
        // These parameters are stored so the next frame can be compared against them.
        inRate = decoded.sample_rate;
        inFormat = AVSampleFormat(decoded.format);
        av_channel_layout_uninit(&inLayout);
        av_channel_layout_copy(&inLayout, &layout);
    }
    av_channel_layout_uninit(&layout);
    return true;
}

void SoundDecoder::decode(const AVPacket* packet)
{
    if (!context || !frame || !packet || avcodec_send_packet(context.get(), packet) < 0)
        return;
    receiveFrames();
}

void SoundDecoder::drain()
{
    if (!context || !frame)
        return;
    // A null packet asks the decoder for the frames it still holds.
    if (avcodec_send_packet(context.get(), nullptr) >= 0)
        receiveFrames();
    // A drained decoder accepts packets again only after a flush.
    avcodec_flush_buffers(context.get());
    if (!resampler)
        return;
    // What the resampler still holds of the last frame.
    const int capacity =
        int(av_rescale_rnd(swr_get_delay(resampler.get(), inRate), kRate, inRate, AV_ROUND_UP)) + 32;
    const int needed = av_samples_get_buffer_size(nullptr, 2, capacity, AV_SAMPLE_FMT_S16, 1);
    if (needed <= 0)
        return;
    if (std::size_t(needed) > sampleBuffer.size())
        sampleBuffer.resize(std::size_t(needed));
    std::uint8_t* outPlanes[1] = {sampleBuffer.data()};
    const int converted = swr_convert(resampler.get(), outPlanes, capacity, nullptr, 0);
    // Drained samples carry no time, so they are never trimmed and reach the queue untimed.
    pushConverted(converted, kNoTime);
}

void SoundDecoder::pushConverted(int converted, std::int64_t mediaUs)
{
    if (converted < 1)
        return;
    int first = 0;
    // Trimming needs both times. For example, with startsAtUs at 1000000 and mediaUs at 990000, 10
    // ms of samples are cut from the front and mediaUs moves forward by their length. A block that
    // lies wholly before the start is dropped whole, and startsAtUs stays set for the next block.
    if (startsAtUs != kNoTime && mediaUs != kNoTime) {
        // Sound before the start of a loop's pass: sound the file starts
        // before its first picture, and the encoder's priming where the
        // demuxer hands it over after the seek back (MPEG-TS, Matroska; MP4
        // skips it).
        first = int(std::clamp<std::int64_t>(mediatime::samplesFromUs(startsAtUs - mediaUs, kRate), 0, converted));
        if (first == converted)
            return;
        mediaUs += mediatime::usFromSamples(first, kRate);
    }
    // The start is cleared after the first block that is pushed, timed or not, so later blocks are
    // never trimmed.
    startsAtUs = kNoTime;
    const int kept = converted - first;
    floatBuffer.resize(std::size_t(kept) * 2);
    const auto* samples = reinterpret_cast<const std::int16_t*>(sampleBuffer.data()) + std::size_t(first) * 2;
    // Dividing by 32768 maps -32768 to -1.0 and 32767 to just under 1.0.
    for (std::size_t i = 0; i < floatBuffer.size(); ++i)
        floatBuffer[i] = float(samples[i]) / 32768.0f;
    queue.push(floatBuffer.data(), kept, mediaUs);
}

void SoundDecoder::receiveFrames()
{
    AVFrame* decoded = frame.get();
    // The loop takes frames until the decoder has none ready or reports an error.
    while (avcodec_receive_frame(context.get(), decoded) == 0) {
        if (stop) {
            av_frame_unref(decoded);
            return;
        }
        // Live sync hears each decoded frame's time, even when the frame is skipped below.
        if (liveSync && liveSync->deviceSoundLeadsNow())
            liveSync->soundDecoded(frameTimeUs(decoded, source));
        // A frame whose resampler cannot be built is skipped, and the next one is tried.
        if (!fitResampler(*decoded)) {
            av_frame_unref(decoded);
            continue;
        }

        // The converted samples start this much before the frame: the
        // resampler still held some of the previous one.
        const std::int64_t mediaUs = decoded->best_effort_timestamp == AV_NOPTS_VALUE
            ? kNoTime
            : frameTimeUs(decoded, source) + mediaOffsetUs - swr_get_delay(resampler.get(), kUsPerSecond);
        // The output capacity is the held delay plus this frame's samples, rescaled to the output
        // rate and rounded up.
        const std::int64_t capacity = av_rescale_rnd(swr_get_delay(resampler.get(), inRate) + decoded->nb_samples,
                                                     kRate, inRate, AV_ROUND_UP);
        const int needed = av_samples_get_buffer_size(nullptr, 2, int(capacity), AV_SAMPLE_FMT_S16, 1);
        if (needed > 0 && std::size_t(needed) > sampleBuffer.size())
            sampleBuffer.resize(std::size_t(needed));
        std::uint8_t* outPlanes[1] = {sampleBuffer.data()};
        // A size that cannot be computed gives -1, and pushConverted then pushes nothing.
        const int converted = needed > 0
            ? swr_convert(resampler.get(), outPlanes, int(capacity),
                          const_cast<const std::uint8_t**>(decoded->extended_data), decoded->nb_samples)
            : -1;
        // The frame is released before the push because the same frame object is used for the next
        // receive.
        av_frame_unref(decoded);
        pushConverted(converted, mediaUs);
    }
}
