#include "output/mediaclock.h"

extern "C" {
#include <libavutil/mathematics.h>
}

#include <algorithm>

namespace {

// A stall longer than this counts as this long: the timeline does not jump
// by minutes after the machine slept.
constexpr std::int64_t kMaxStepMs = 10000;
constexpr std::int64_t kNsPerMs = 1000000;

} // namespace

void MediaClock::advance(std::int64_t nowNs)
{
    std::int64_t step = 1;
    if (!hasStarted) {
        hasStarted = true;
        lastNs = nowNs;
    } else {
        // The reference moves by the whole milliseconds counted, so the
        // fraction left over is counted with the next frame instead of
        // being lost every frame (33.3 ms frames would otherwise run the
        // clock, and the audio pulled with it, 1% slow).
        const std::int64_t elapsed = nowNs - lastNs;
        if (elapsed < kNsPerMs) {
            lastNs += kNsPerMs;
        } else if (elapsed / kNsPerMs >= kMaxStepMs) {
            step = kMaxStepMs;
            lastNs = nowNs;
        } else {
            step = elapsed / kNsPerMs;
            lastNs += step * kNsPerMs;
        }
    }
    wallMs += step;
}

MediaClock::Picture MediaClock::stampPicture(std::int64_t nowNs, bool draining, AVRational timeBase,
                                             OutputRate rate, bool live)
{
    if (draining && hasStarted)
        wallMs += std::max<std::int64_t>(1, rate.intervalNs() / kNsPerMs);
    else
        advance(nowNs);
    // The media clock follows the wall clock, and runs ahead of it only
    // while frames that came in a bunch are stamped ahead (below): the
    // audio pulled for them then stays with the picture, and the clock
    // waits for the wall clock afterwards instead of keeping the lead, so
    // bursts never stretch a recording's timeline.
    const std::int64_t before = mediaTimeMs;
    mediaTimeMs = std::max(mediaTimeMs, wallMs);
    // Pictures are stamped on the output rate's grid: the clock picks the
    // nearest free frame slot. Stamps off the grid (the clock's jitter in a
    // millisecond time base) make players guess another rate and make a
    // remux at the nominal rate put two pictures on one slot.
    const AVRational slotBase{int(rate.den), int(rate.num)};
    const AVRational ms{1, 1000};
    std::int64_t slot = av_rescale_q(mediaTimeMs, ms, slotBase);
    if (hasLastPts) {
        // The slot after the last picture is this picture's unless it came
        // more than 1.5 intervals after it: a picture late by the jitter of
        // a busy machine would otherwise take the next one's slot, and
        // every picture after it would go a slot ahead of the clock for
        // good. Sooner (a bunch), it takes that slot too, ahead of the clock.
        const std::int64_t due = av_rescale_q(lastPicturePts, timeBase, slotBase) + 1;
        const bool withinLate = mediaTimeMs * rate.num * 2 < (2 * due + 3) * 1000 * rate.den;
        if (slot <= due || withinLate) {
            slot = due;
            if (live && !draining && (slot - 2) * 1000 * rate.den >= wallMs * rate.num)
                return {lastPicturePts, mediaTimeMs - before, true};
            mediaTimeMs = std::max(mediaTimeMs, av_rescale_q(slot, slotBase, ms));
        }
    }
    std::int64_t pts = av_rescale_q(slot, slotBase, timeBase);
    if (hasLastPts && pts <= lastPicturePts)
        pts = lastPicturePts + 1;
    lastPicturePts = pts;
    hasLastPts = true;
    return {pts, mediaTimeMs - before};
}

MediaClock::Picture MediaClock::stampFillIn(std::int64_t nowNs, AVRational timeBase, OutputRate rate)
{
    if (!hasLastPts)
        return stampPicture(nowNs, false, timeBase, rate);
    const AVRational slotBase{int(rate.den), int(rate.num)};
    const std::int64_t slot = av_rescale_q(lastPicturePts, timeBase, slotBase) + 1;
    std::int64_t pts = av_rescale_q(slot, slotBase, timeBase);
    if (pts <= lastPicturePts)
        pts = lastPicturePts + 1;
    const std::int64_t before = mediaTimeMs;
    mediaTimeMs = std::max(mediaTimeMs, av_rescale_q(slot, slotBase, AVRational{1, 1000}));
    lastPicturePts = pts;
    return {pts, mediaTimeMs - before};
}

void MediaClock::forgetPictures()
{
    hasLastPts = false;
    lastPicturePts = 0;
}
