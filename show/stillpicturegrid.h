#pragma once

#include "base/outputrate.h"

#include <cstdint>
#include <vector>

// The due times of the pictures the GUI thread makes on its own ticks while
// the output runs: the idle picture and a slideshow's still picture. They
// lie on a steady grid at the output's rate, so the output samples them
// evenly however late a tick comes; a tick that comes after grid points
// passed without a picture gives them all (the newest few), each of which
// still makes its slot when the tick was late by less than an interval.
// The pump ticks at the grid's points (nextDueNs).
//
// GUI thread only (held by the program director).
class StillPictureGrid {
public:
    // The next call starts a new grid at its time.
    void restart() { isStarted = false; }

    // The grid points passed by nowNs and not given yet, oldest first, at
    // most kMostBehind of them. With none new: the last one given again when
    // `again` (a new picture to stand in its place), else nothing. The grid
    // starts again at a new rate. nowNs is read by the owner from its clock.
    std::vector<std::int64_t> due(std::int64_t nowNs, OutputRate rate, bool again);

    bool started() const { return isStarted; }
    // The next grid point not given yet (once started).
    std::int64_t nextDueNs() const;

    static constexpr std::int64_t kMostBehind = 3;

private:
    bool isStarted = false;
    OutputRate rate;
    std::int64_t originNs = 0;
    std::int64_t lastIndex = 0;
};
