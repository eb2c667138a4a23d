// The decoder's sound: the queue the mixer reads, the resampler to 48 kHz
// stereo, and the capture of a separate microphone on its own thread.

#include "input/ffmpegvideodecoder.h"

#include "avglue/avptr.h"
#include "input/decodersession.h"
#include "input/inputsource.h"
#include "platform/capturedevices.h"
#include "platform/threadpriority.h"

#include <algorithm>
#include <chrono>
#include <thread>

extern "C" {
#include <libavdevice/avdevice.h>
#include <libavutil/opt.h>
}

using namespace decodersession;

namespace {

// Packets a paused microphone drops per turn to keep its device buffer empty.
constexpr int kPausedMicrophoneDiscardMax = 128;

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

} // namespace

bool FFmpegVideoDecoder::AudioDecodeState::fitResampler(const AVFrame& frame)
{
    // The input layout: the frame's, else the decoder's, else stereo.
    AVChannelLayout layout{};
    if (frame.ch_layout.nb_channels > 0)
        av_channel_layout_copy(&layout, &frame.ch_layout);
    else if (context->ch_layout.nb_channels >= 1)
        av_channel_layout_copy(&layout, &context->ch_layout);
    else
        av_channel_layout_default(&layout, 2);
    // Broadcast streams change rate, format or layout mid-stream: the
    // resampler is rebuilt whenever its input parameters change.
    if (resampler && (inRate != frame.sample_rate || inFormat != frame.format
                      || av_channel_layout_compare(&inLayout, &layout) != 0))
        dropResampler();
    if (!resampler) {
        SwrContext* swr = nullptr;
        if (swr_alloc_set_opts2(&swr, &outLayout, AV_SAMPLE_FMT_S16, kOutputSampleRate, &layout,
                                AVSampleFormat(frame.format), frame.sample_rate, 0, nullptr) < 0
            || !swr || swr_init(swr) < 0 || frame.sample_rate <= 0) {
            swr_free(&swr);
            av_channel_layout_uninit(&layout);
            return false;
        }
        resampler.reset(swr);
        inRate = frame.sample_rate;
        inFormat = AVSampleFormat(frame.format);
        av_channel_layout_uninit(&inLayout);
        av_channel_layout_copy(&inLayout, &layout);
    }
    av_channel_layout_uninit(&layout);
    return true;
}

// ---------------------------------------------------------------- audio

void FFmpegVideoDecoder::clearAudio(bool fadeIn)
{
    std::lock_guard lock(audioMutex);
    audioQueue.clear();
    queueHeadSamples = kNoPts;
    // Whatever comes next starts a new stretch of the file: it waits for
    // the picture that anchors the clock again.
    pictureClock.reset();
    soundHeard = false;
    fadeInRemaining = fadeIn ? kFadeInStart : 0;
}

void FFmpegVideoDecoder::pushAudio(const float* samples, int frames, std::int64_t mediaUs)
{
    if (!samples || frames <= 0)
        return;
    std::lock_guard lock(audioMutex);
    // Chunks of one stretch follow each other: only the head's time is kept.
    // A queue that ran dry starts a stretch anew, which may wait for its time.
    if (audioQueue.empty()) {
        queueHeadSamples = mediaUs == kNoPts ? kNoPts : av_rescale(mediaUs, kOutputSampleRate, 1000000);
        soundHeard = false;
    }
    audioQueue.insert(audioQueue.end(), samples, samples + std::size_t(frames) * 2);
    if (audioQueue.size() > std::size_t(kAudioQueueCapFloats))
        dropAudioLocked(std::int64_t(audioQueue.size() - kAudioQueueCapFloats) / 2);
}

void FFmpegVideoDecoder::dropAudioLocked(std::int64_t frames)
{
    const std::int64_t n = std::min<std::int64_t>(frames, std::int64_t(audioQueue.size() / 2));
    if (n <= 0)
        return;
    audioQueue.erase(audioQueue.begin(), audioQueue.begin() + std::ptrdiff_t(n * 2));
    if (queueHeadSamples != kNoPts)
        queueHeadSamples += n;
}

int FFmpegVideoDecoder::alignSoundLocked(std::int64_t nowUs, int frames)
{
    if (!soundFollowsPictures || !pictureClock.anchored() || queueHeadSamples == kNoPts || audioQueue.empty())
        return 0;
    // A read is the sound of the `frames` up to now.
    const std::int64_t headUs = av_rescale(queueHeadSamples, 1000000, kOutputSampleRate);
    const std::int64_t dueUs = pictureClock.mediaAtUs(nowUs) - av_rescale(frames, 1000000, kOutputSampleRate);
    const std::int64_t correctionUs = FilePacer::soundCorrectionUs(headUs, dueUs);
    const std::int64_t correction = av_rescale(correctionUs, kOutputSampleRate, 1000000);
    if (correction < 0) {
        dropAudioLocked(-correction);
        return 0;
    }
    // Sound that plays keeps its rate: when it is ahead, the pictures are
    // late, and they catch up (or are passed over) instead.
    if (soundHeard)
        return 0;
    // The silence stands for the time up to the head, so the head moves on
    // with it only as far as samples are really read.
    return int(std::min<std::int64_t>(correction, frames));
}
std::int64_t FFmpegVideoDecoder::queuedAudioFrames()
{
    std::lock_guard lock(audioMutex);
    return std::int64_t(audioQueue.size() / 2);
}

int FFmpegVideoDecoder::readAudio(float* out, int frames)
{
    if (!out || frames <= 0)
        return 0;
    const std::int64_t nowUs = clock->nowUs();
    std::lock_guard lock(audioMutex);
    // A file's sound before its first picture is not due yet.
    const bool waiting = soundFollowsPictures && !pictureClock.anchored();
    const int silent = waiting ? frames : alignSoundLocked(nowUs, frames);
    std::fill(out, out + 2 * std::size_t(silent), 0.0f);
    int taken = 0;
    for (int i = silent; i < frames; ++i) {
        if (audioQueue.size() < 2) {
            out[2 * i] = 0.0f;
            out[2 * i + 1] = 0.0f;
            continue;
        }
        float left = audioQueue[0];
        float right = audioQueue[1];
        audioQueue.pop_front();
        audioQueue.pop_front();
        ++taken;
        if (fadeInRemaining > 0) {
            const float gain = 1.0f - float(fadeInRemaining) / float(kFadeInStart);
            fadeInRemaining = std::max(fadeInRemaining - kFadeInStep, 0);
            left *= gain;
            right *= gain;
        }
        out[2 * i] = left;
        out[2 * i + 1] = right;
    }
    if (queueHeadSamples != kNoPts)
        queueHeadSamples += taken;
    if (taken > 0)
        soundHeard = true;
    return frames;
}

void FFmpegVideoDecoder::endSoundPassAt(std::int64_t endUs)
{
    std::lock_guard lock(audioMutex);
    if (queueHeadSamples == kNoPts || audioQueue.empty())
        return;
    const std::int64_t end = av_rescale(endUs, kOutputSampleRate, 1000000);
    const std::int64_t queued = std::int64_t(audioQueue.size() / 2);
    const std::int64_t over = queueHeadSamples + queued - end;
    if (over > 0) {
        // The encoder's padding after the pass's last sample, or sound that
        // outlasts the pictures: the next pass starts there instead.
        const std::int64_t n = std::min(over, queued);
        audioQueue.erase(audioQueue.end() - std::ptrdiff_t(n * 2), audioQueue.end());
    } else if (over < 0) {
        // The file's sound ends before its pictures: silent up to the seam.
        const std::int64_t room = std::int64_t(kAudioQueueCapFloats - audioQueue.size()) / 2;
        audioQueue.insert(audioQueue.end(), std::size_t(std::min(-over, room)) * 2, 0.0f);
    }
}

void FFmpegVideoDecoder::decodeAudioPacket(AudioDecodeState& a, const AVPacket* packet)
{
    if (!a.context || !a.frame || !packet || avcodec_send_packet(a.context.get(), packet) < 0)
        return;
    receiveAudioFrames(a);
}

void FFmpegVideoDecoder::drainAudioDecoder(AudioDecodeState& a)
{
    if (!a.context || !a.frame)
        return;
    if (avcodec_send_packet(a.context.get(), nullptr) >= 0)
        receiveAudioFrames(a);
    // A drained decoder accepts packets again only after a flush.
    avcodec_flush_buffers(a.context.get());
    if (!a.resampler)
        return;
    // What the resampler still holds of the last frame.
    const int capacity = int(av_rescale_rnd(swr_get_delay(a.resampler.get(), a.inRate), kOutputSampleRate, a.inRate,
                                            AV_ROUND_UP)) + 32;
    const int needed = av_samples_get_buffer_size(nullptr, 2, capacity, AV_SAMPLE_FMT_S16, 1);
    if (needed <= 0)
        return;
    if (std::size_t(needed) > a.sampleBuffer.size())
        a.sampleBuffer.resize(std::size_t(needed));
    std::uint8_t* outPlanes[1] = {a.sampleBuffer.data()};
    const int converted = swr_convert(a.resampler.get(), outPlanes, capacity, nullptr, 0);
    pushConverted(a, converted, kNoPts);
}

void FFmpegVideoDecoder::pushConverted(AudioDecodeState& a, int converted, std::int64_t mediaUs)
{
    if (converted < 1)
        return;
    int first = 0;
    if (a.startsAtUs != kNoPts && mediaUs != kNoPts) {
        // Sound before the start of a loop's pass: sound the file starts
        // before its first picture, and the encoder's priming where the
        // demuxer hands it over after the seek back (MPEG-TS, Matroska; MP4
        // skips it).
        first = int(std::clamp<std::int64_t>(av_rescale(a.startsAtUs - mediaUs, kOutputSampleRate, 1000000), 0,
                                             converted));
        if (first == converted)
            return;
        mediaUs += av_rescale(first, 1000000, kOutputSampleRate);
    }
    a.startsAtUs = kNoPts;
    const int kept = converted - first;
    a.floatBuffer.resize(std::size_t(kept) * 2);
    const auto* samples = reinterpret_cast<const std::int16_t*>(a.sampleBuffer.data()) + std::size_t(first) * 2;
    for (std::size_t i = 0; i < a.floatBuffer.size(); ++i)
        a.floatBuffer[i] = float(samples[i]) / 32768.0f;
    pushAudio(a.floatBuffer.data(), kept, mediaUs);
}

void FFmpegVideoDecoder::receiveAudioFrames(AudioDecodeState& a)
{
    AVFrame* frame = a.frame.get();
    while (avcodec_receive_frame(a.context.get(), frame) == 0) {
        if (stopRequested) {
            av_frame_unref(frame);
            return;
        }
        if (liveDeviceAudioMaster) {
            const std::int64_t t = frameTimeUs(frame, a.stream);
            std::int64_t current = newestAudioPtsUs.load();
            while (!newestAudioPtsUs.compare_exchange_weak(current, current == kNoPts ? t : std::max(current, t))) {
            }
        }
        if (!a.fitResampler(*frame)) {
            av_frame_unref(frame);
            continue;
        }

        // The converted samples start this much before the frame: the
        // resampler still held some of the previous one.
        const std::int64_t mediaUs = frame->best_effort_timestamp == AV_NOPTS_VALUE
            ? kNoPts
            : frameTimeUs(frame, a.stream) + a.mediaOffsetUs - swr_get_delay(a.resampler.get(), 1000000);
        const std::int64_t capacity = av_rescale_rnd(swr_get_delay(a.resampler.get(), a.inRate) + frame->nb_samples,
                                                     kOutputSampleRate, a.inRate, AV_ROUND_UP);
        const int needed = av_samples_get_buffer_size(nullptr, 2, int(capacity), AV_SAMPLE_FMT_S16, 1);
        if (needed > 0 && std::size_t(needed) > a.sampleBuffer.size())
            a.sampleBuffer.resize(std::size_t(needed));
        std::uint8_t* outPlanes[1] = {a.sampleBuffer.data()};
        const int converted = needed > 0
            ? swr_convert(a.resampler.get(), outPlanes, int(capacity),
                          const_cast<const std::uint8_t**>(frame->extended_data), frame->nb_samples)
            : -1;
        av_frame_unref(frame);
        pushConverted(a, converted, mediaUs);
    }
}

// ---------------------------------------------------------------- microphone

void FFmpegVideoDecoder::runMicrophoneCapture()
{
    platform::applyThreadRole(platform::ThreadRole::Air, "microphone");
    QString microphone;
    {
        std::lock_guard lock(urlMutex);
        microphone = audioSource;
    }
    if (microphone.isEmpty())
        return;
    // The interrupt flags outlive the input whose callback reads them.
    InterruptFlags flags{&stopRequested, nullptr};
    AudioDecodeState a;
    int index = -1;
    const av::InputPtr input = openMicrophone(microphone, &flags, a, &index);
    av::PacketPtr packet(av_packet_alloc());
    if (!input || !a.frame || !packet)
        return;

    while (!stopRequested) {
        if (flushAudioRequested.exchange(false))
            clearAudio(false);
        if (playing) {
            if (av_read_frame(input.get(), packet.get()) >= 0) {
                if (packet->stream_index == index)
                    decodeAudioPacket(a, packet.get());
                av_packet_unref(packet.get());
            } else {
                sleepMs(3);
            }
            continue;
        }
        // Paused: keep the device's buffer empty so that playing again
        // starts with current sound.
        int discarded = 0;
        while (discarded < kPausedMicrophoneDiscardMax && !stopRequested
               && av_read_frame(input.get(), packet.get()) >= 0) {
            av_packet_unref(packet.get());
            ++discarded;
        }
        sleepMs(discarded > 0 ? 1 : 8);
    }
}

av::InputPtr FFmpegVideoDecoder::openMicrophone(const QString& microphone, void* interruptOpaque, AudioDecodeState& a,
                                                int* index)
{
    avformat_network_init();
    avdevice_register_all();
    av::Dictionary options;
    applyNetworkInputOptions(microphone, options.address(), false);

    QString video;
    QString audio;
    if (!parseDshowUrl(microphone, &video, &audio) || audio.isEmpty()) {
        postSourceFailed(MediaFailure{MediaTask::OpenSource, microphone, 0, FailureReason::NoSuchDevice,
                                       QStringLiteral("microphone source names no audio device")});
        return {};
    }
    const CaptureInputPlan plan = planCaptureInput(buildDshowDeviceSpec(QString(), audio));
    const AVInputFormat* format = plan.ok ? av_find_input_format(plan.formatName.constData()) : nullptr;
    if (plan.ok && !format) {
        postSourceFailed(MediaFailure{MediaTask::OpenSource, microphone, 0, FailureReason::NoDeviceInput,
                                       QStringLiteral("no %1 input in libavdevice")
                                           .arg(QString::fromLatin1(plan.formatName))});
        return {};
    }
    if (!plan.ok) {
        postSourceFailed(MediaFailure{MediaTask::OpenSource, microphone, 0, FailureReason::NoSuchDevice, plan.error});
        return {};
    }
    AVFormatContext* raw = avformat_alloc_context();
    if (raw) {
        raw->interrupt_callback.callback = &interruptRequested;
        raw->interrupt_callback.opaque = interruptOpaque;
        av_dict_set(options.address(), "rtbufsize", kMicrophoneRtbufsize, 0);
    }
    const int opened = raw ? avformat_open_input(&raw, plan.url.constData(), format, options.address())
                           : AVERROR(ENOMEM);
    if (opened < 0) {
        if (!stopRequested)
            postSourceFailed(deviceOpenFailure(microphone, opened, QStringLiteral("microphone open failed")));
        return {};
    }
    av::InputPtr input(raw);
    av::Dictionary probe;
    if (microphone.startsWith(QLatin1String("dshow://"), Qt::CaseInsensitive)) {
        av_dict_set(probe.address(), "analyzeduration", kMicrophoneProbeSize, 0);
        av_dict_set(probe.address(), "probesize", kMicrophoneProbeSize, 0);
        av_opt_set_dict(input.get(), probe.address());
    }
    if (const int probed = avformat_find_stream_info(input.get(), nullptr); probed < 0) {
        if (!stopRequested)
            postSourceFailed(MediaFailure{MediaTask::OpenSource, microphone, probed, FailureReason::NoSound,
                                           QStringLiteral("microphone avformat_find_stream_info failed")});
        return {};
    }
    const int streamIndex = av_find_best_stream(input.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (streamIndex < 0) {
        postSourceFailed(MediaFailure{MediaTask::OpenSource, microphone, streamIndex, FailureReason::NoSound,
                                       QStringLiteral("no audio stream in the microphone source")});
        return {};
    }
    a.stream = input->streams[streamIndex];
    const AVCodec* codec = avcodec_find_decoder(a.stream->codecpar->codec_id);
    a.context.reset(codec ? avcodec_alloc_context3(codec) : nullptr);
    if (!a.context || avcodec_parameters_to_context(a.context.get(), a.stream->codecpar) < 0
        || avcodec_open2(a.context.get(), codec, nullptr) < 0) {
        postSourceFailed(MediaFailure{MediaTask::OpenSource, microphone, 0, FailureReason::NoSound,
                                       QStringLiteral("microphone audio decoder open failed")});
        return {};
    }
    a.frame.reset(av_frame_alloc());
    *index = streamIndex;
    return input;

}
