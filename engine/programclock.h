#pragma once

#include "base/clock.h"
#include "base/timeunits.h"

#include <QtGlobal>

#include <cstdint>

// Program time in milliseconds, held by value by the program director and
// read by the scheduler. GUI thread only; no locks. The time between ticks
// is read from the clock it is given (the steady clock in the program; not
// owned, outlives it).
//
// tick() adds the time since the previous tick. Sub-millisecond remainders are
// carried to the next tick so that a clock driven by 33.3 ms ticks keeps time;
// an interval of 5 s or more (a stall) is dropped whole.
struct ProgramClock {
    static constexpr qint64 kMaxTickMs = 4999;

    explicit ProgramClock(const Clock& clock = Clock::steady())
        : clock(&clock)
    {
    }

    qint64 positionMs = 0;
    bool running = false;

    void setPositionMs(qint64 ms) { positionMs = qMax<qint64>(0, ms); }

    void setRunning(bool on)
    {
        if (on == running)
            return;
        running = on;
        if (on)
            restartTimer();
    }

    void reset(qint64 ms, bool run)
    {
        running = run;
        positionMs = qMax<qint64>(0, ms);
        restartTimer();
    }

    void tick()
    {
        if (!running)
            return;
        if (!timerStarted) {
            restartTimer();
            return;
        }
        const std::int64_t nowNs = clock->nowNs();
        const qint64 elapsedNs = nowNs - sinceNs;
        sinceNs = nowNs;
        addElapsedNs(elapsedNs);
    }

    void advance(qint64 ms)
    {
        if (ms > 0)
            positionMs += ms;
    }

    void restartTimer()
    {
        sinceNs = clock->nowNs();
        timerStarted = true;
        remainderNs = 0;
    }

    // The arithmetic of one tick, given the measured interval.
    void addElapsedNs(qint64 elapsedNs)
    {
        const qint64 totalNs = remainderNs + qMax<qint64>(0, elapsedNs);
        const qint64 dtMs = timeunits::nsToMs(totalNs);
        if (dtMs > kMaxTickMs) {
            remainderNs = 0;
            return;
        }
        remainderNs = totalNs - timeunits::msToNs(dtMs);
        if (dtMs >= 1)
            positionMs += dtMs;
    }

    // Part of a millisecond measured but not yet added.
    qint64 remainderNs = 0;
    const Clock* clock; // not owned
    bool timerStarted = false;
    std::int64_t sinceNs = 0; // the clock's time at the last tick

};
