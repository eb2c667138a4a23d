#include "input/sourcesession.h"

#include "avglue/avlogcapture.h"
#include "avglue/avloghook.h"
#include "avglue/ristlogging.h"
#include "base/secrettext.h"
#include "engine/bandworkers.h"
#include "input/decodethreads.h"
#include "input/inputsource.h"
#include "input/livesoundsync.h"
#include "input/mediatime.h"
#include "input/playbackrequest.h"
#include "input/soundqueue.h"
#include "net/hostlookup.h"
#include "net/socksmediabridge.h"
#include "net/streamurl.h"
#include "net/tlstrust.h"
#include "platform/capturedevices.h"
#include "platform/threadpriority.h"

#include <QDebug>
#include <QUrl>

extern "C" {
#include <libavdevice/avdevice.h>
#include <libavutil/hwcontext.h>
#include <libavutil/opt.h>
}

namespace {

MediaFailure openFailure(const QString& source, int error, const char* step)
{
    return MediaFailure{MediaTask::OpenSource, source, error, failureReasonFor(error), QString::fromLatin1(step)};
}

} // namespace

namespace {

struct HardwareDecoder {
    av::CodecContextPtr context;
    av::BufferRefPtr device;
};

// One hardware configuration of a decoder: a device of its type and a
// context opened on it, or nothing. pixelFormat outlives the context (its
// get_format reads it).
HardwareDecoder openOnDevice(const AVCodec* codec, const AVCodecHWConfig* config, const AVCodecParameters* par,
                             AVPixelFormat* pixelFormat)
{
    if (!(config->methods & AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX) || config->device_type == AV_HWDEVICE_TYPE_NONE)
        return {};
    AVBufferRef* device = nullptr;
    if (av_hwdevice_ctx_create(&device, config->device_type, nullptr, nullptr, 0) < 0)
        return {};
    av::BufferRefPtr deviceRef(device);
    av::CodecContextPtr context(avcodec_alloc_context3(codec));
    if (!context || avcodec_parameters_to_context(context.get(), par) < 0)
        return {};
    *pixelFormat = config->pix_fmt;
    context->opaque = pixelFormat;
    context->get_format = &selectHwPixelFormat;
    context->hw_device_ctx = av_buffer_ref(device);
    if (avcodec_open2(context.get(), codec, nullptr) < 0)
        return {};
    return {std::move(context), std::move(deviceRef)};
}

// The first AV1 hardware decoder that opens on a device of its own, tried
// vendor by vendor; nothing when none does (pixelFormat is then reset).
HardwareDecoder openAv1HardwareDecoder(const AVCodecParameters* par, AVPixelFormat* pixelFormat)
{
    for (const char* name : {"av1_cuvid", "av1_qsv", "av1_amf"}) {
        const AVCodec* codec = avcodec_find_decoder_by_name(name);
        if (!codec || codec->id != par->codec_id)
            continue;
        for (int i = 0;; ++i) {
            const AVCodecHWConfig* config = avcodec_get_hw_config(codec, i);
            if (!config)
                break;
            HardwareDecoder found = openOnDevice(codec, config, par, pixelFormat);
            if (found.context) {
                qInfo() << "FFmpegVideoDecoder: hardware decoder selected" << name
                        << av_hwdevice_get_type_name(config->device_type);
                return found;
            }
        }
    }
    *pixelFormat = AV_PIX_FMT_NONE;
    return {};
}

} // namespace

SourceSession::SourceSession(const SourceContext& lent, const QString& sourceString, const QString& microphoneSource,
                             bool opensAgain)
    : source(sourceString),
      microphone(microphoneSource),
      openString(openStringOf(sourceString)),
      reopening(opensAgain),
      interruptFlags{&lent.request.stopRequested, &readerStop},
      sound(lent.sound, lent.request.stopRequested, &lent.liveSync),
      context(lent)
{
}

SourceSession::~SourceSession() = default;

void SourceSession::tellReadFailure(int error)
{
    const QString text = av::errorText(error);
    qWarning() << "FFmpegVideoDecoder: read failed:" << text;
    context.sourceFailed(MediaFailure{MediaTask::ReadSource, source, error, failureReasonFor(error),
                                      QStringLiteral("av_read_frame failed: %1").arg(text)});
}

void SourceSession::flushDecoders()
{
    if (video)
        avcodec_flush_buffers(video.get());
    sound.flush();
}

void SourceSession::scrub(const std::function<int(AVPacket*)>& read)
{
    AVPacket* p = packet.get();
    AVCodecContext* decoder = video.get();
    const QSize target = context.outlet.effectiveOutputSize();
    auto deliverOne = [&] {
        bool delivered = false;
        while (avcodec_receive_frame(decoder, decoded.get()) == 0) {
            if (!delivered)
                delivered = context.outlet.convertAndDeliver(decoded.get(), conversion, target, true) != 0;
            av_frame_unref(decoded.get());
        }
        return delivered;
    };
    while (!context.request.stopRequested) {
        av_packet_unref(p);
        const int r = read(p);
        if (r == AVERROR(EAGAIN))
            continue;
        if (r == AVERROR_EOF) {
            // Near the end the picture may still sit in the decoder.
            if (avcodec_send_packet(decoder, nullptr) >= 0)
                deliverOne();
            avcodec_flush_buffers(decoder);
            break;
        }
        if (r < 0)
            break;
        if (p->stream_index != videoIndex || avcodec_send_packet(decoder, p) < 0)
            continue;
        if (deliverOne())
            break;
    }
    av_packet_unref(p);
}

void SourceSession::tellOpenFailure(const MediaFailure& failure)
{
    // While a lost source is opened again, every attempt that fails is the
    // same loss, which the signal watch tells; the attempts are logged.
    if (reopening) {
        reopenFailure = failure;
        return;
    }
    context.sourceFailed(failure);
}

bool SourceSession::open()
{
    // A library opened since may have replaced FFmpeg's log hook.
    av::restoreLogHook();
    avformat_network_init();
    avdevice_register_all();

    if (!openInput())
        return false;

    // The probe limits are settings of the format context; FFmpeg reads them
    // during the stream probe.
    av::Dictionary probe;
    applyProbeOptions(openString, probe.address());
    if (!probe.empty())
        av_opt_set_dict(input.get(), probe.address());
    const int probed = avformat_find_stream_info(input.get(), nullptr);
    if (probed < 0) {
        input.reset();
        if (!context.request.stopRequested)
            tellOpenFailure(openFailure(source, probed, "avformat_find_stream_info failed"));
        return false;
    }
    if (input->duration > 0)
        context.request.durationMs = timeunits::usToMs(input->duration); // AV_TIME_BASE is µs

    live = isLiveSourceUrl(source, input.get());
    isDshow = source.startsWith(QLatin1String("dshow://"), Qt::CaseInsensitive);

    if (!openVideoDecoder())
        return false;
    context.openedVideoThreads = video->thread_count;
    if (context.audioEnabled)
        openSoundDecoder();

    decoded.reset(av_frame_alloc());
    packet.reset(av_packet_alloc());
    if (!decoded || !conversion.software || !packet) {
        context.decodeError(QStringLiteral("alloc frame/packet failed"));
        return false;
    }
    return true;
}

bool SourceSession::openInput()
{
    // RTMP, RTSP and TCP inputs cross a SOCKS proxy through a local relay.
    QString ffmpegUrl = openString;
    bool viaBridge = false;
    if (isSocksRelayableUrl(openString)) {
        SocksMediaBridge bridge = SocksMediaBridge::forInput(openString);
        if (bridge.relay && !bridge.effectiveUrl.isEmpty()) {
            ffmpegUrl = QString::fromUtf8(bridge.effectiveUrl);
            viaBridge = true;
            relay = std::move(bridge.relay);
        }
    }

    // FFmpeg names what it opens, secrets and all, in its own lines.
    secrettext::remember(source.toUtf8());
    secrettext::remember(ffmpegUrl.toUtf8());
    av::Dictionary options;
    applyNetworkInputOptions(ffmpegUrl, options.address(), viaBridge);
    // A source over TLS is taken only from a server whose certificate is
    // trusted, under the server's name rather than the relay's.
    tlstrust::addVerification(options.address(), ffmpegUrl.toUtf8(),
                              viaBridge ? QUrl(openString).host().toUtf8() : QByteArray());

    // The context is freed by avformat_open_input when the open fails.
    av::InputPtr formatContext(avformat_alloc_context());
    if (!formatContext) {
        context.decodeError(QStringLiteral("avformat_open_input failed"));
        return false;
    }
    formatContext->interrupt_callback.callback = &InterruptFlags::requested;
    formatContext->interrupt_callback.opaque = const_cast<InterruptFlags*>(&interruptFlags);

    QByteArray openUrl = ffmpegUrl.toUtf8();
    // A RIST source's secret and key size go as options, as a destination's
    // do: left in the address, a key size under FFmpeg's option name
    // decrypts nothing.
    if (openUrl.trimmed().toLower().startsWith("rist://")) {
        streamurl::ProtocolOptions secrets;
        openUrl = streamurl::takeSecretsAsOptions(openUrl, secrets);
        for (const auto& [key, value] : secrets)
            av_dict_set(options.address(), key.constData(), value.constData(), 0);
    }
    const AVInputFormat* format = nullptr;
    const QByteArray deviceSpec = cameraDeviceSpecOf(source);
    if (!deviceSpec.isEmpty()) {
        const CaptureInputPlan plan = planCaptureInput(deviceSpec);
        format = plan.ok ? av_find_input_format(plan.formatName.constData()) : nullptr;
        if (plan.ok && !format) {
            tellOpenFailure(MediaFailure{MediaTask::OpenSource, source, 0, FailureReason::NoDeviceInput,
                                            QStringLiteral("no %1 input in libavdevice")
                                                .arg(QString::fromLatin1(plan.formatName))});
            return false;
        }
        if (!plan.ok) {
            tellOpenFailure(MediaFailure{MediaTask::OpenSource, source, 0, FailureReason::NoSuchDevice, plan.error});
            return false;
        }
        applyCameraInputOptions(source, options.address());
        openUrl = plan.url;
    }
    av::keepRistLoggingOwnCallback();
    AVFormatContext* raw = formatContext.release();
    av::ThreadLogCapture said;
    const int opened = avformat_open_input(&raw, openUrl.constData(), format, options.address());
    if (opened < 0) {
        if (context.request.stopRequested)
            return false;
        if (!deviceSpec.isEmpty()) {
            tellOpenFailure(deviceOpenFailure(source, opened, QStringLiteral("avformat_open_input failed")));
            return false;
        }
        MediaFailure failure = openFailure(source, opened, "avformat_open_input failed");
        // Through a proxy the name is the proxy's to resolve, not ours.
        if (opened == AVERROR(EIO) && !viaBridge && hostCannotBeResolved(ffmpegUrl))
            failure.reason = FailureReason::HostNotFound;
        // FFmpeg's TLS layer says why in its lines only.
        if (const FailureReason logged = failureReasonFromLog(said.lines()); logged != FailureReason::Other)
            failure.reason = logged;
        tellOpenFailure(failure);
        return false;
    }
    input.reset(raw);
    return true;
}

bool SourceSession::openVideoDecoder()
{
    videoIndex = av_find_best_stream(input.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (videoIndex < 0) {
        const int error = videoIndex;
        input.reset();
        tellOpenFailure(openFailure(source, error, "no video stream"));
        return false;
    }
    videoStream = input->streams[videoIndex];
    const AVCodecParameters* par = videoStream->codecpar;
    // Thread owner: FFmpegVideoDecoder
    conversion.bands = std::make_unique<BandWorkers>(
        decodethreads::conversionThreads(par->width, par->height, decodethreads::usableCores()));
    conversion.stream = videoStream;

    if (par->codec_id == AV_CODEC_ID_AV1) {
        HardwareDecoder hardware = openAv1HardwareDecoder(par, &hwPixelFormat);
        if (hardware.context) {
            video = std::move(hardware.context);
            hwDevice = std::move(hardware.device);
            return true;
        }
        qWarning() << "FFmpegVideoDecoder: AV1 hardware decode unavailable; using software decoder";
    }
    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    av::CodecContextPtr codecContext(codec ? avcodec_alloc_context3(codec) : nullptr);
    if (codecContext && !(live && isDshow)) {
        // Capture devices deliver small or raw pictures and keep libavcodec's
        // single thread; files and network sources get threads by picture
        // size.
        codecContext->thread_count =
            decodethreads::videoDecoderThreads(par->width, par->height, live, decodethreads::usableCores());
        codecContext->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
    }
    int error = !codec ? AVERROR_DECODER_NOT_FOUND : !codecContext ? AVERROR(ENOMEM) : 0;
    if (error == 0)
        error = avcodec_parameters_to_context(codecContext.get(), par);
    if (error >= 0) {
        // The decoder's frame threads start here and do its work.
        const platform::StartingThreadsAs frameThreads(platform::ThreadRole::AirWorker, "video decoder");
        error = avcodec_open2(codecContext.get(), codec, nullptr);
    }
    if (error < 0) {
        input.reset();
        tellOpenFailure(openFailure(source, error, "decoder open failed"));
        return false;
    }
    video = std::move(codecContext);
    return true;
}

void SourceSession::openSoundDecoder()
{
    const int index = av_find_best_stream(input.get(), AVMEDIA_TYPE_AUDIO, -1, videoIndex, nullptr, 0);
    if (index >= 0 && sound.open(input->streams[index], true))
        audioIndex = index;
}
