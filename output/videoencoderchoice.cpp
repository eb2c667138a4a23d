/*
 * Opens a video encoder context for a request. The codec is HEVC when either side of the picture
 * exceeds the H.264 limit, else H.264. Hardware names (NVENC, QSV, AMF) are tried first unless the
 * mode is software only, then the software encoder of that codec. openWith sets one context's
 * size, rate, time base, key-frame interval, pixel format and bit-rate control, and applies each
 * family's private options before avcodec_open2. One HardwareEncoderMemory per codec, shared by
 * the whole process, puts the last working hardware name first and skips hardware for a size that
 * just failed on every name. Its mutex is held only around the memory, never across an encoder
 * open.
 */
#include "output/videoencoderchoice.h"

#include "base/clock.h"
#include "output/rgbatoyuv.h"

#include <QDebug>
#include <QString>

extern "C" {
#include <libavutil/opt.h>
}

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace videoencoderchoice {

namespace {

using picturesize::kFullHdPixels;
using picturesize::kUhdPixels;

constexpr std::int64_t kMinAutoBitrateKbps = 2500;
constexpr double kAutoBitratePerPixel = 0.00012;

std::mutex& encoderCacheMutex()
{
    // A function-local static, so it is built on first use and its construction is thread-safe.
    static std::mutex mutex;
    return mutex;
}

// Shared by every sink of the process; guarded by encoderCacheMutex().
HardwareEncoderMemory& encoderCacheFor(AVCodecID codec)
{
    static HardwareEncoderMemory h264;
    static HardwareEncoderMemory hevc;
    // Any codec other than HEVC shares the H.264 memory.
    return codec == AV_CODEC_ID_HEVC ? hevc : h264;
}

// Set by the first sink that finds no hardware encoder, so the warning below is logged once per
// process, whatever the codec or mode.
std::atomic<bool> hardwareUnavailableWarned{false};

bool nameContains(const char* name, const char* part)
{
    return name && std::strstr(name, part) != nullptr;
}

bool isHardwareName(const char* name)
{
    // Matches by substring, so "h264_nvenc" and "hevc_qsv" both count; openSoftware skips these
    // names.
    return nameContains(name, "nvenc") || nameContains(name, "_qsv") || nameContains(name, "_amf");
}

// Each family's private options for the quality preset (performance,
// balanced, quality); an option this FFmpeg build lacks is no error.
void setPrivateOptions(AVCodecContext* ctx, const AVCodec* codec, int preset, bool constantRate)
{
    void* priv = ctx->priv_data;
    // av_opt_set's result is ignored, so an option or value this build does not know is skipped
    // without error.
    auto set = [priv](const char* key, const char* value) {
        if (priv)
            av_opt_set(priv, key, value, 0);
    };
    const char* name = codec->name;
    const bool h26x = codec->id == AV_CODEC_ID_H264 || codec->id == AV_CODEC_ID_HEVC;
    if (h26x && nameContains(name, "nvenc")) {
        // Indexed by the preset that openWith clamps to 0..2: performance, balanced, quality.
        static const char* const presets[] = {"p1", "p4", "p6"};
        set("preset", presets[preset]);
        set("delay", "0");
        set("rc-lookahead", "0");
        set("rc", "cbr");
        set("zerolatency", "1");
        set("forced-idr", "1");
    } else if (nameContains(name, "_qsv")) {
        static const char* const presets[] = {"veryfast", "medium", "slow"};
        set("preset", presets[preset]);
        set("look_ahead", "0");
        set("async_depth", "1");
        set("low_delay_brc", "1");
    } else if (nameContains(name, "_amf")) {
        static const char* const qualities[] = {"speed", "balanced", "quality"};
        set("usage", "lowlatency");
        set("quality", qualities[preset]);
        set("rc", "cbr");
        set("filler_data", "1");
    } else if (nameContains(name, "libx264")) {
        static const char* const presets[] = {"ultrafast", "veryfast", "medium"};
        set("preset", presets[preset]);
        set("tune", "zerolatency");
        // constantRate is the FLV flag. Key frames are then pinned to gop_size, so a gop_size of
        // 60 gives "keyint=60:min-keyint=60", with HRD CBR signalling and filler.
        if (constantRate) {
            char params[256];
            std::snprintf(params, sizeof params,
                          "sliced_threads=0:threads=4:weightp=0:scenecut=0:force-cfr=1:nal-hrd=cbr:filler=1:"
                          "keyint=%d:min-keyint=%d",
                          ctx->gop_size, ctx->gop_size);
            set("x264-params", params);
        }
    } else if (nameContains(name, "libx265")) {
        static const char* const presets[] = {"ultrafast", "veryfast", "medium"};
        set("preset", presets[preset]);
        set("tune", "zerolatency");
        // libx265 writes to stderr past FFmpeg's log level unless told not to.
        set("x265-params", "repeat-headers=1:scenecut=0:log-level=error");
    }
}

av::CodecContextPtr openWith(const AVCodec* codec, const Request& request)
{
    av::CodecContextPtr ctx(avcodec_alloc_context3(codec));
    if (!ctx)
        return nullptr;
    const OutputRate rate = request.rate;
    const bool flv = request.flvDestination;
    const char* name = codec->name;
    ctx->width = request.width;
    ctx->height = request.height;
    ctx->max_b_frames = 0;
    // FLV stamps are milliseconds, hence 1/1000. Otherwise one tick per frame: a 30000/1001 rate
    // gives a time base of 1001/30000.
    ctx->time_base = flv ? AVRational{1, 1000} : AVRational{int(rate.den), int(rate.num)};
    ctx->framerate = AVRational{int(rate.num), int(rate.den)};
    // Seconds times frames per second, truncated: 2 s at 30/1 gives 60, and 2 s at 30000/1001
    // gives 59.
    ctx->gop_size = int(request.options.keyframeIntervalSeconds * rate.num / rate.den);
    // QSV and AMF get semi-planar NV12 and every other encoder planar YUV420P, so frames fed to
    // the context must match the name chosen.
    ctx->pix_fmt = (nameContains(name, "_qsv") || nameContains(name, "_amf")) ? AV_PIX_FMT_NV12 : AV_PIX_FMT_YUV420P;
    ctx->colorspace = rgbatoyuv::colorSpaceFor(request.width, request.height);
    ctx->color_range = rgbatoyuv::kColorRange;

    const std::int64_t kbps = request.options.videoBitrateKbps > 0
                                  ? request.options.videoBitrateKbps
                                  : automaticBitrateKbps(rate.fps(), request.width, request.height);
    const std::int64_t bitRate = kbps * 1000;
    ctx->bit_rate = bitRate;
    ctx->rc_max_rate = bitRate;
    // FLV gets a floor equal to the rate and one second of buffer, a constant rate. Otherwise
    // there is no floor and a two-second buffer. At 6000 kb/s that is 6,000,000 bits for FLV
    // against 12,000,000.
    ctx->rc_min_rate = flv ? bitRate : 0;
    ctx->rc_buffer_size = int(flv ? bitRate : 2 * bitRate);

    // The clamp keeps the preset a valid index into the three-entry tables above.
    setPrivateOptions(ctx.get(), codec, std::clamp(request.options.qualityPreset, 0, 2), flv);
    if (request.globalHeader)
        ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (avcodec_open2(ctx.get(), codec, nullptr) < 0)
        return nullptr;
    return ctx;
}

av::CodecContextPtr openHardware(AVCodecID codecId, const Request& request, const Clock& clock)
{
    const std::string sizeKey = std::to_string(request.width) + "x" + std::to_string(request.height);
    std::vector<std::string> candidates = codecId == AV_CODEC_ID_HEVC
                                              ? std::vector<std::string>{"hevc_nvenc", "hevc_qsv", "hevc_amf"}
                                              : std::vector<std::string>{"h264_nvenc", "h264_qsv", "h264_amf"};
    {
        std::lock_guard<std::mutex> lock(encoderCacheMutex());
        // Returns the names reordered, or none while this size is backing off.
        candidates = encoderCacheFor(codecId).candidates(std::move(candidates), sizeKey, request.options.encoderMode,
                                                         clock.nowNs());
    }
    // Only the automatic mode backs off, so HardwareOnly never gets an empty list here.
    if (candidates.empty())
        return nullptr;
    for (const std::string& name : candidates) {
        const AVCodec* codec = avcodec_find_encoder_by_name(name.c_str());
        // A name this FFmpeg build lacks yields no codec and the next name is tried.
        av::CodecContextPtr ctx = codec ? openWith(codec, request) : nullptr;
        if (!ctx)
            continue;
        {
            std::lock_guard<std::mutex> lock(encoderCacheMutex());
            // The lock covers only the memory update, so two sinks may open encoders at the same
            // time.
            encoderCacheFor(codecId).worked(name);
        }
        qInfo() << "FfmpegEncoderSink: hardware encoder selected" << QString::fromStdString(name);
        return ctx;
    }
    std::lock_guard<std::mutex> lock(encoderCacheMutex());
    // Every name failed, so this size is skipped on hardware for kRetryAfterNs from now.
    encoderCacheFor(codecId).failedAll(sizeKey, clock.nowNs());
    return nullptr;
}

// The named software encoder, then any other software one of the codec.
av::CodecContextPtr openSoftware(AVCodecID codecId, const char* preferredName, const Request& request)
{
    if (const AVCodec* codec = avcodec_find_encoder_by_name(preferredName)) {
        if (av::CodecContextPtr ctx = openWith(codec, request))
            return ctx;
    }
    void* iterator = nullptr;
    while (const AVCodec* codec = av_codec_iterate(&iterator)) {
        if (!av_codec_is_encoder(codec) || codec->id != codecId)
            continue;
        // Hardware names and the preferred encoder, already tried, are passed over.
        if (isHardwareName(codec->name) || std::strcmp(codec->name, preferredName) == 0)
            continue;
        if (av::CodecContextPtr ctx = openWith(codec, request))
            return ctx;
    }
    return nullptr;
}

} // namespace

std::vector<std::string> HardwareEncoderMemory::candidates(std::vector<std::string> all, const std::string& sizeKey,
                                                           int mode, std::int64_t nowNs) const
{
    // The back-off applies only to the same size in automatic mode, so another size still tries
    // hardware.
    if (mode == EncoderOptions::Automatic && failedSizeKey == sizeKey && nowNs < retryAfterNs)
        return {};
    const auto it = std::find(all.begin(), all.end(), lastGoodEncoder);
    // std::rotate moves only the remembered name to the front. With all {h264_nvenc, h264_qsv,
    // h264_amf} and h264_amf remembered, the result is {h264_amf, h264_nvenc, h264_qsv}.
    if (it != all.end())
        std::rotate(all.begin(), it, it + 1);
    return all;
}

void HardwareEncoderMemory::worked(const std::string& name)
{
    lastGoodEncoder = name;
    // Any success clears the remembered failed size, even when that size differs from this one.
    failedSizeKey.clear();
    retryAfterNs = 0;
}

void HardwareEncoderMemory::failedAll(const std::string& sizeKey, std::int64_t nowNs)
{
    // Only one failed size is remembered; a failure at another size replaces it. The last good
    // name is kept.
    failedSizeKey = sizeKey;
    retryAfterNs = nowNs + kRetryAfterNs;
}

std::int64_t automaticBitrateKbps(double fps, int width, int height)
{
    const std::int64_t pixels = std::int64_t(width) * height;
    // Fps below 1 counts as 1, and the result is at least 2500 kb/s. At 1920x1080 and 30 fps:
    // 2,073,600 × 30 × 0.00012 ≈ 7465 kb/s. At 640x360 and 30 fps: 829 kb/s, which is raised to
    // 2500.
    const std::int64_t kbps = std::max<std::int64_t>(
        kMinAutoBitrateKbps, std::llround(std::max(fps, 1.0) * double(pixels) * kAutoBitratePerPixel));
    // The cap steps up with pixel count against kFullHdPixels and kUhdPixels.
    const std::int64_t cap = pixels <= kFullHdPixels ? 20000 : pixels <= kUhdPixels ? 100000 : 200000;
    return std::min(kbps, cap);
}

av::CodecContextPtr open(const Request& request, const Clock& clock)
{
    // Either side above kMaxH264Dimension selects HEVC.
    const bool hevc =
        request.width > picturesize::kMaxH264Dimension || request.height > picturesize::kMaxH264Dimension;
    const AVCodecID codecId = hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264;
    const int mode = request.options.encoderMode;
    if (mode != EncoderOptions::SoftwareOnly) {
        if (av::CodecContextPtr ctx = openHardware(codecId, request, clock))
            return ctx;
        if (!hardwareUnavailableWarned.exchange(true)) {
            qWarning() << "FfmpegEncoderSink: NVENC/QSV/AMF unavailable for" << (hevc ? "8K HEVC" : "H.264")
                       << (mode == EncoderOptions::HardwareOnly ? "; hardware mode cannot continue"
                                                                : "; trying software encoder");
        }
        // HardwareOnly gives up here; the automatic mode falls through to software.
        if (mode == EncoderOptions::HardwareOnly)
            return nullptr;
    }
    return openSoftware(codecId, hevc ? "libx265" : "libx264", request);
}

} // namespace videoencoderchoice
