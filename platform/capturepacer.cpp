#include "platform/capturepacer.h"

#include <algorithm>

void CapturePacer::restart(std::int64_t refreshIntervalUs)
{
    intervalUs = std::max<std::int64_t>(1, refreshIntervalUs);
    lastGrabUs = 0;
    hasGrabbed = false;
}

CapturePacer::Step CapturePacer::step(std::int64_t nowUs, std::int64_t deadlineUs, bool changed) const
{
    const std::int64_t dueUs = hasGrabbed ? lastGrabUs + intervalUs : nowUs;
    if (changed && nowUs >= dueUs)
        return {Step::Grab, 0};
    if (nowUs >= deadlineUs)
        return {Step::TimedOut, 0};
    // Unchanged: nothing is due before a change is reported, which ends
    // the wait sooner.
    return {Step::Wait, changed ? std::min(dueUs, deadlineUs) : deadlineUs};
}
