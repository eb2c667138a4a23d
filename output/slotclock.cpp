#include "output/slotclock.h"

#include <algorithm>
#include <cmath>
#include <vector>

SlotClock::SlotClock(OutputRate outputRate)
    : rate(outputRate)
{
}

void SlotClock::start(std::int64_t atNs)
{
    hasStarted = true;
    originNs = atNs + rate.intervalNs() / 2;
    index = 0;
    shiftNs = 0;
}

std::int64_t SlotClock::slotNs() const
{
    return rate.slotNs(originNs, index) + std::llround(shiftNs);
}

std::int64_t SlotClock::slotAfter(std::int64_t atNs, std::int64_t fromNs) const
{
    return atNs <= fromNs ? 0 : rate.slotAtOrAfter(fromNs, atNs);
}

std::int64_t SlotClock::newSourceWaitNs() const
{
    return std::llround(std::clamp(interval() / 2 - shiftNs, 0.0, interval()));
}

bool SlotClock::pictureDueBy(std::int64_t slotNs) const
{
    return nextDueNs > 0 && nextDueNs <= double(slotNs) && nextDueNs > double(slotNs - rate.intervalNs());
}

void SlotClock::newSource(std::int64_t atNs, std::int64_t nominalIntervalNs)
{
    const double intervalNs = interval();
    recent.clear();
    nextDueNs = 0;
    const int q = nominalIntervalNs > 0 ? phases(double(nominalIntervalNs) / intervalNs) : 0;
    const double nextNominal = double(rate.slotNs(originNs, index + 1));
    shiftNs = double(atNs) + (1.0 + 0.5 / std::max(q, 1)) * intervalNs - nextNominal;
    while (shiftNs > intervalNs)
        shiftNs -= intervalNs;
    while (shiftNs < -intervalNs)
        shiftNs += intervalNs;
    note(atNs);
}

void SlotClock::note(std::int64_t atNs)
{
    // A picture composed again for an overlay stands at its base's time.
    if (!recent.empty() && atNs <= recent.back())
        return;
    const double intervalNs = interval();
    recent.push_back(atNs);
    if (recent.size() > kRateWindow)
        recent.pop_front();
    if (recent.size() < kRateFrom)
        return;
    // The due times' line (least squares over their order): its slope is
    // the source's interval, its last point where the source's pictures
    // come now, without their jitter.
    const double n = double(recent.size());
    const double meanIndex = (n - 1) / 2;
    double meanTime = 0;
    for (const std::int64_t at : recent)
        meanTime += double(at - recent.front()) / n;
    double covariance = 0;
    double variance = 0;
    for (std::size_t j = 0; j < recent.size(); ++j) {
        covariance += (double(j) - meanIndex) * (double(recent[j] - recent.front()) - meanTime);
        variance += (double(j) - meanIndex) * (double(j) - meanIndex);
    }
    const double sourceIntervalNs = covariance / variance;
    const int q = phases(sourceIntervalNs / intervalNs);
    if (q == 0) {
        nextDueNs = 0;
        return; // no rate the slots can keep a cadence with
    }
    const double lastNs = double(recent.front()) + meanTime + (n - 1 - meanIndex) * sourceIntervalNs;
    nextDueNs = lastNs + sourceIntervalNs;
    // Where the pictures lie within one spacing after a slot, against the
    // middle of it.
    const double step = 1.0 / q;
    // Measured from the grid's slot before it, not as a count of
    // intervals from the start: a rounded interval would move the phase a
    // little further every slot of a long run.
    const double sinceOriginNs = lastNs - double(originNs) - shiftNs;
    const std::int64_t slotBefore = rate.slotAtOrBefore(0, std::int64_t(std::floor(sinceOriginNs)));
    double phase = std::fmod((sinceOriginNs - double(rate.slotNs(0, slotBefore))) / intervalNs, step);
    if (phase < 0)
        phase += step;
    // The first reading moves the slots all the way: until then they keep
    // the phase of one picture only.
    const double gain = recent.size() == kRateFrom ? 1.0 : kGain;
    shiftNs += gain * (phase - step / 2) * intervalNs;
    // Beyond the bound the slots step back by one spacing.
    if (shiftNs > intervalNs)
        shiftNs -= step * intervalNs;
    else if (shiftNs < -intervalNs)
        shiftNs += step * intervalNs;
}

int SlotClock::phases(double ratio)
{
    for (int q = 1; q <= kMostPhases; ++q) {
        const double p = std::round(ratio * q);
        if (p >= 1 && std::abs(ratio - p / q) < kRateTolerance)
            return q;
    }
    return 0;
}

bool SlotClock::takeNewest(std::deque<QueuedPicture>& queue, std::int64_t byNs, Taken& taken)
{
    std::size_t count = 0;
    while (count < queue.size() && queue[count].presentNs <= byNs)
        ++count;
    // Pictures let go for a newer one keep their time only; the slots moved
    // a little since can leave none but them due by now.
    while (count > 0 && !queue[count - 1].frame)
        --count;
    if (count == 0)
        return false;
    // Pictures go out in the order they were composed; of those due by the
    // slot's time only the newest goes out.
    const bool newSourceNow = queue[count - 1].generation != last.generation;
    for (std::size_t i = 0; i < count; ++i) {
        if (newSourceNow && i + 1 == count)
            newSource(queue[i].presentNs, queue[i].frame->sourceIntervalNs);
        else
            note(queue[i].presentNs);
    }
    taken.passedOver = count - 1;
    taken.picture = std::move(queue[count - 1]);
    queue.erase(queue.begin(), queue.begin() + std::ptrdiff_t(count));
    return true;
}

bool SlotClock::take(std::deque<QueuedPicture>& queue, std::int64_t generation, bool draining, bool waited,
                     Taken& taken, Wait& wait)
{
    const std::int64_t slot = slotNs();
    taken = Taken{};
    bool fresh = false;
    if (waited) {
        fresh = takeNewest(queue, waitDueByNs, taken);
    } else {
        fresh = takeNewest(queue, slot, taken);
        // Pictures of the old source composed before the cut still go out
        // in their own slots: waiting for the new source would take the
        // next of them a slot early.
        const auto oldSourceQueued = [&] {
            return std::any_of(queue.begin(), queue.end(), [&](const QueuedPicture& picture) {
                return picture.frame && picture.generation != generation;
            });
        };
        if (!fresh && !draining && last.generation != generation && !oldSourceQueued()) {
            // A cut, and nothing of the new source yet: its first picture
            // is waited for a while rather than the old source's last one
            // going out again just before it.
            waitDueByNs = slot + newSourceWaitNs();
            wait = Wait{waitDueByNs, waitDueByNs + rate.intervalNs()};
            return false;
        }
        // A picture due later, queued already, says the one due by now
        // will not come (the queue keeps the order of the due times).
        const auto laterQueued = [&] {
            return std::any_of(queue.begin(), queue.end(),
                               [&](const QueuedPicture& picture) { return picture.presentNs > slot; });
        };
        if (!fresh && !draining && last.generation == generation && pictureDueBy(slot) && !laterQueued()) {
            waitDueByNs = slot;
            wait = Wait{slot, takeUpNs() + rate.intervalNs()};
            return false;
        }
    }
    if (fresh) {
        last = QueuedPicture{taken.picture.frame, taken.picture.generation, 0};
        lastLeadNs = std::max<std::int64_t>(0, slot - taken.picture.presentNs);
        taken.pictureNs = taken.picture.presentNs;
    } else {
        taken.picture = last;
        taken.repeat = true;
        taken.pictureNs = slot - lastLeadNs;
    }
    ++index;
    return true;
}
