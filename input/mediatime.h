#pragma once

#include <cstdint>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
#include <libavutil/rational.h>
}

// The decoder's units of time, each conversion between them by name: media
// and clock times in µs, a picture's due time in ns (FrameToken::dueNs),
// the owner's requests in ms, a stream's own time base, and the sound in
// samples of its rate. Plain functions; any thread.
namespace mediatime {

constexpr std::int64_t kUsPerMs = 1000;
constexpr std::int64_t kNsPerUs = 1000;
constexpr std::int64_t kUsPerSecond = 1000000;
constexpr AVRational kUsTimeBase{1, 1000000};
constexpr AVRational kMsTimeBase{1, 1000};

constexpr std::int64_t usFromMs(std::int64_t ms) { return ms * kUsPerMs; }
// Truncated toward zero: the whole milliseconds a time has reached.
constexpr std::int64_t msFromUs(std::int64_t us) { return us / kUsPerMs; }
constexpr std::int64_t nsFromUs(std::int64_t us) { return us * kNsPerUs; }
// Truncated toward zero.
constexpr std::int64_t usFromNs(std::int64_t ns) { return ns / kNsPerUs; }

// A stream's time stamp (in its time base) as µs, and back; to the nearest.
inline std::int64_t usFromStreamTime(std::int64_t ts, AVRational timeBase)
{
    return av_rescale_q(ts, timeBase, kUsTimeBase);
}
inline std::int64_t streamTimeFromUs(std::int64_t us, AVRational timeBase)
{
    return av_rescale_q(us, kUsTimeBase, timeBase);
}
inline std::int64_t streamTimeFromMs(std::int64_t ms, AVRational timeBase)
{
    return av_rescale_q(ms, kMsTimeBase, timeBase);
}

// A decoded picture's or sound frame's media time: its time stamp in µs
// from the stream's zero; 0 without one.
inline std::int64_t frameTimeUs(const AVFrame* frame, const AVStream* stream)
{
    if (!stream || frame->best_effort_timestamp == AV_NOPTS_VALUE)
        return 0;
    return usFromStreamTime(frame->best_effort_timestamp, stream->time_base);
}

// Samples at `rate` a second and µs, both ways; to the nearest.
inline std::int64_t samplesFromUs(std::int64_t us, int rate) { return av_rescale(us, rate, kUsPerSecond); }
inline std::int64_t usFromSamples(std::int64_t samples, int rate) { return av_rescale(samples, kUsPerSecond, rate); }

} // namespace mediatime
