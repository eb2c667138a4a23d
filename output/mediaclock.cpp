#include "output/mediaclock.h"

#include "base/timeunits.h"

#include <algorithm>

namespace {

// A stall longer than this counts as this long: the timeline does not jump
// by minutes after the machine slept.
constexpr std::int64_t kMaxStepNs = timeunits::secondsToNs(10);

} // namespace

void MediaClock::advance(std::int64_t nowNs)
{
    draining = false;
    if (!hasStarted) {
        hasStarted = true;
        lastNs = nowNs;
        return;
    }
    const std::int64_t elapsedNs = nowNs - lastNs;
    if (elapsedNs <= 0)
        return;
    if (elapsedNs >= kMaxStepNs) {
        wallNs += kMaxStepNs;
        lastNs = nowNs;
        return;
    }
    wallNs += elapsedNs;
    lastNs = nowNs;
}

void MediaClock::advanceDrained(OutputRate rate)
{
    if (!draining) {
        draining = true;
        drainFromWallNs = wallNs;
        drainedPictures = 0;
    }
    ++drainedPictures;
    wallNs = drainFromWallNs + rate.slotNs(0, drainedPictures);
}

MediaClock::Picture MediaClock::stampPicture(std::int64_t nowNs, bool drainingNow, AVRational timeBase,
                                             OutputRate rate, bool mayPassOver)
{
    if (drainingNow && hasStarted)
        advanceDrained(rate);
    else
        advance(nowNs);
    // The media clock follows the wall clock, and runs ahead of it only
    // while frames that came in a bunch are stamped ahead (below): the
    // audio pulled for them then stays with the picture, and the clock
    // waits for the wall clock afterwards instead of keeping the lead, so
    // bursts never stretch a recording's timeline.
    const std::int64_t before = mediaTimeNs;
    mediaTimeNs = std::max(mediaTimeNs, wallNs);
    // Pictures are stamped on the output rate's grid: the clock picks the
    // nearest free frame slot. Stamps off the grid (the clock's jitter in a
    // millisecond time base) make players guess another rate and make a
    // remux at the nominal rate put two pictures on one slot.
    std::int64_t slot = rate.nearestSlot(0, mediaTimeNs);
    if (hasLastSlot) {
        // The slot after the last picture is this picture's unless it came
        // more than 1.5 intervals after it: a picture late by the jitter of
        // a busy machine would otherwise take the next one's slot, and
        // every picture after it would go a slot ahead of the clock for
        // good. Sooner (a bunch), it takes that slot too, ahead of the clock.
        const std::int64_t due = lastSlot + 1;
        const std::int64_t lateFromNs = (rate.slotNs(0, due + 1) + rate.slotNs(0, due + 2)) / 2;
        if (slot <= due || mediaTimeNs < lateFromNs) {
            slot = due;
            if (mayPassOver && !drainingNow && rate.slotNs(0, slot - 2) >= wallNs)
                return {lastPicturePts, mediaTimeNs - before, true};
            mediaTimeNs = std::max(mediaTimeNs, rate.slotNs(0, slot));
        }
    }
    return stampSlot(slot, timeBase, rate, before);
}

MediaClock::Picture MediaClock::stampFillIn(std::int64_t nowNs, AVRational timeBase, OutputRate rate)
{
    if (!hasLastSlot)
        return stampPicture(nowNs, false, timeBase, rate);
    const std::int64_t before = mediaTimeNs;
    const std::int64_t slot = lastSlot + 1;
    mediaTimeNs = std::max(mediaTimeNs, rate.slotNs(0, slot));
    return stampSlot(slot, timeBase, rate, before);
}

MediaClock::Picture MediaClock::stampSlot(std::int64_t slot, AVRational timeBase, OutputRate rate,
                                          std::int64_t mediaBeforeNs)
{
    std::int64_t pts = rate.slotStamp(slot, timeBase.num, timeBase.den);
    // A time base coarser than the slots (none the encoders are given)
    // would put two on one stamp.
    if (hasLastSlot && pts <= lastPicturePts)
        pts = lastPicturePts + 1;
    lastSlot = slot;
    lastPicturePts = pts;
    hasLastSlot = true;
    return {pts, mediaTimeNs - mediaBeforeNs};
}

void MediaClock::forgetPictures()
{
    hasLastSlot = false;
    lastSlot = 0;
    lastPicturePts = 0;
}
