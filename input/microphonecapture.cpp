/*
 * Reads a source's separate microphone on its own thread. run() opens the capture device through
 * open(), then loops until a stop. While playing, it decodes packets of the chosen audio stream
 * into the shared SoundQueue; while paused, it reads packets and throws them away. open() parses
 * the source into its audio device, plans the capture input, opens it with an interrupt callback
 * on the stop flag, probes it and opens the sound decoder. Each failure in open() is reported
 * through failed and gives a null input, after which run() returns.
 */
#include "input/microphonecapture.h"

#include "input/inputsource.h"
#include "input/interruptflags.h"
#include "input/playbackrequest.h"
#include "input/sounddecoder.h"
#include "input/soundqueue.h"
#include "platform/capturedevices.h"
#include "platform/threadpriority.h"

#include <chrono>
#include <thread>

extern "C" {
#include <libavdevice/avdevice.h>
#include <libavutil/opt.h>
}

namespace {

// Packets a paused microphone drops per turn to keep its device buffer empty.
constexpr int kPausedDiscardMax = 128;
// Wait after a failed read while playing; paused turns are short (1 ms) while packets are still
// being drained, and longer (8 ms) once the device has nothing.
constexpr auto kReadRetryWait = std::chrono::milliseconds(3);
constexpr auto kPausedTurn = std::chrono::milliseconds(8);
constexpr auto kPausedDrainTurn = std::chrono::milliseconds(1);

} // namespace

MicrophoneCapture::MicrophoneCapture(const QString& source, PlaybackRequest& playback, SoundQueue& soundQueue,
                                     std::function<void(const MediaFailure&)> report)
    : microphone(source), request(playback), queue(soundQueue), failed(std::move(report))
{
}

void MicrophoneCapture::run()
{
    platform::applyThreadRole(platform::ThreadRole::Air, "microphone");
    // An empty source reads nothing and reports no failure.
    if (microphone.isEmpty())
        return;
    // The interrupt flags outlive the input whose callback reads them.
    InterruptFlags flags{&request.stopRequested, nullptr};
    SoundDecoder sound(queue, request.stopRequested);
    int index = -1;
    const av::InputPtr input = open(&flags, sound, &index);
    av::PacketPtr packet(av_packet_alloc());
    // Either a failed open or a failed packet allocation ends the thread; index stays -1 in the
    // first case.
    if (!input || !packet)
        return;

    while (!request.stopRequested) {
        if (request.flushAudioRequested.exchange(false))
            queue.clear(false);
        if (request.playing) {
            // A failed read waits kReadRetryWait; packets of other streams are freed without being
            // decoded.
            if (av_read_frame(input.get(), packet.get()) >= 0) {
                if (packet->stream_index == index)
                    sound.decode(packet.get());
                av_packet_unref(packet.get());
            } else {
                std::this_thread::sleep_for(kReadRetryWait);
            }
            continue;
        }
        // Paused: keep the device's buffer empty so that playing again
        // starts with current sound.
        int discarded = 0;
        // At most kPausedDiscardMax packets are dropped per turn, so a stop is seen between turns.
        // Example: 300 buffered packets go in turns of 128, 128 and 44, about 1 ms apart, then
        // turns of 8 ms follow.
        while (discarded < kPausedDiscardMax && !request.stopRequested
               && av_read_frame(input.get(), packet.get()) >= 0) {
            av_packet_unref(packet.get());
            ++discarded;
        }
        std::this_thread::sleep_for(discarded > 0 ? kPausedDrainTurn : kPausedTurn);
    }
}

av::InputPtr MicrophoneCapture::open(void* interruptOpaque, SoundDecoder& sound, int* index)
{
    avformat_network_init();
    avdevice_register_all();
    av::Dictionary options;
    // Network options are set first; rtbufsize is added later, and the probe options go on the
    // context separately.
    applyNetworkInputOptions(microphone, options.address(), false);

    QString video;
    QString audio;
    // Parsing must succeed and name an audio device; any video device named is ignored, and the
    // device spec is built with no video.
    if (!parseDshowUrl(microphone, &video, &audio) || audio.isEmpty()) {
        failed(MediaFailure{MediaTask::OpenSource, microphone, 0, FailureReason::NoSuchDevice,
                            QStringLiteral("microphone source names no audio device")});
        return {};
    }
    const CaptureInputPlan plan = planCaptureInput(buildDshowDeviceSpec(QString(), audio));
    const AVInputFormat* format = plan.ok ? av_find_input_format(plan.formatName.constData()) : nullptr;
    // A plan that succeeded but whose format libavdevice lacks is reported apart from a plan that
    // failed.
    if (plan.ok && !format) {
        failed(MediaFailure{MediaTask::OpenSource, microphone, 0, FailureReason::NoDeviceInput,
                            QStringLiteral("no %1 input in libavdevice").arg(QString::fromLatin1(plan.formatName))});
        return {};
    }
    if (!plan.ok) {
        failed(MediaFailure{MediaTask::OpenSource, microphone, 0, FailureReason::NoSuchDevice, plan.error});
        return {};
    }
    AVFormatContext* raw = avformat_alloc_context();
    if (raw) {
        // Installed before the open, so a stop can abandon a blocking open.
        raw->interrupt_callback.callback = &InterruptFlags::requested;
        raw->interrupt_callback.opaque = interruptOpaque;
        av_dict_set(options.address(), "rtbufsize", kMicrophoneRtbufsize, 0);
    }
    const int opened =
        raw ? avformat_open_input(&raw, plan.url.constData(), format, options.address()) : AVERROR(ENOMEM);
    if (opened < 0) {
        // A stop turns the open into an interrupt failure, so failures during a stop are not
        // reported.
        if (!request.stopRequested)
            failed(deviceOpenFailure(microphone, opened, QStringLiteral("microphone open failed")));
        return {};
    }
    // The input is owned by the smart pointer only after a successful open; on failure,
    // avformat_open_input frees the context itself.
    av::InputPtr input(raw);
    av::Dictionary probe;
    if (microphone.startsWith(QLatin1String("dshow://"), Qt::CaseInsensitive)) {
        av_dict_set(probe.address(), "analyzeduration", kMicrophoneProbeSize, 0);
        av_dict_set(probe.address(), "probesize", kMicrophoneProbeSize, 0);
        av_opt_set_dict(input.get(), probe.address());
    }
    if (const int probed = avformat_find_stream_info(input.get(), nullptr); probed < 0) {
        if (!request.stopRequested)
            failed(MediaFailure{MediaTask::OpenSource, microphone, probed, FailureReason::NoSound,
                                QStringLiteral("microphone avformat_find_stream_info failed")});
        return {};
    }
    // A negative result is itself the error code that is reported.
    const int streamIndex = av_find_best_stream(input.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (streamIndex < 0) {
        failed(MediaFailure{MediaTask::OpenSource, microphone, streamIndex, FailureReason::NoSound,
                            QStringLiteral("no audio stream in the microphone source")});
        return {};
    }
    if (!sound.open(input->streams[streamIndex], false)) {
        failed(MediaFailure{MediaTask::OpenSource, microphone, 0, FailureReason::NoSound,
                            QStringLiteral("microphone audio decoder open failed")});
        return {};
    }
    *index = streamIndex;
    return input;
}
