/*
 * Places still pictures on a grid of due times at the output rate, anchored at its first call. A
 * new rate, or a clock reading before the origin, starts the grid again at that moment.
 */
#include "show/stillpicturegrid.h"

#include <algorithm>

std::vector<std::int64_t> StillPictureGrid::due(std::int64_t nowNs, OutputRate outputRate, bool again)
{
    if (!isStarted || outputRate != rate || nowNs < originNs) {
        isStarted = true;
        rate = outputRate;
        originNs = nowNs;
        lastIndex = 0;
        return {nowNs};
    }
    const std::int64_t index = rate.slotAtOrBefore(originNs, nowNs);
    if (index <= lastIndex)
        return again ? std::vector<std::int64_t>{rate.slotNs(originNs, lastIndex)} : std::vector<std::int64_t>{};
    std::vector<std::int64_t> times;
    // When the tick is many slots late, only the newest kMostBehind points are given: lastIndex 2
    // and index 10 give slots 8, 9 and 10.
    for (std::int64_t i = std::max(lastIndex + 1, index - kMostBehind + 1); i <= index; ++i)
        times.push_back(rate.slotNs(originNs, i));
    lastIndex = index;
    return times;
}

std::int64_t StillPictureGrid::nextDueNs() const
{
    return rate.slotNs(originNs, lastIndex + 1);
}
