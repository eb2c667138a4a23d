/*
 * Keeps a grid of due times 1/fps apart from an origin, which is reset on the first call, a rate
 * change or a clock that went back. due returns the grid points passed since the last call, oldest
 * first; nextDueNs gives the following one.
 */
#include "engine/stillpicturegrid.h"

#include <algorithm>
#include <cmath>

std::vector<std::int64_t> StillPictureGrid::due(std::int64_t nowNs, double fps, bool again)
{
    const double interval = 1e9 / (fps >= 1.0 ? fps : 1.0); // also catches NaN
    // A restart makes nowNs the origin and point 0, which is due at once.
    if (!isStarted || interval != intervalNs || nowNs < originNs) {
        isStarted = true;
        intervalNs = interval;
        originNs = nowNs;
        lastIndex = 0;
        return {nowNs};
    }
    const auto index = std::int64_t(std::floor(double(nowNs - originNs) / intervalNs));
    if (index <= lastIndex)
        return again ? std::vector<std::int64_t>{pointNs(lastIndex)} : std::vector<std::int64_t>{};
    std::vector<std::int64_t> times;
    // At most kMostBehind points catch up; e.g. at 25 fps (40 ms), 130 ms past the origin gives
    // index 3.
    for (std::int64_t i = std::max(lastIndex + 1, index - kMostBehind + 1); i <= index; ++i)
        times.push_back(pointNs(i));
    lastIndex = index;
    return times;
}

std::int64_t StillPictureGrid::nextDueNs() const
{
    return pointNs(lastIndex + 1);
}

std::int64_t StillPictureGrid::pointNs(std::int64_t index) const
{
    return originNs + std::llround(double(index) * intervalNs);
}
