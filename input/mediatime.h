#pragma once

#include "base/timeunits.h"

#include <cstdint>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
#include <libavutil/rational.h>
}

// The decoder's media times by name: a stream's own time base and the
// sound's samples against µs (the units of a clock are in
// base/timeunits.h). Plain functions; any thread.
namespace mediatime {

constexpr AVRational kUsTimeBase{1, 1000000};
constexpr AVRational kMsTimeBase{1, 1000};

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
inline std::int64_t samplesFromUs(std::int64_t us, int rate) { return av_rescale(us, rate, timeunits::kUsPerSecond); }
inline std::int64_t usFromSamples(std::int64_t samples, int rate)
{
    return av_rescale(samples, timeunits::kUsPerSecond, rate);
}

} // namespace mediatime
