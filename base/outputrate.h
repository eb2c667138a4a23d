#pragma once

#include <cstdint>

// The output's frame rate as a ratio (30/1, 30000/1001): the one place where
// a frame interval is worked out. Slot i of a grid that starts at startNs
// lies at startNs + i * den * 1e9 / num, worked out from i each time, so a
// long run's slots never drift by a rounding that adds up.
//
// A plain value; any thread.
struct OutputRate {
    std::int64_t num = 30;
    std::int64_t den = 1;

    // The rate for a frames-per-second figure: a whole rate exactly, the
    // NTSC rates (23.976, 29.97, 59.94) as n*1000/1001, another one to the
    // millisecond; below 1 (or not a number) 1 a second.
    static OutputRate fromFps(double fps);

    double fps() const { return double(num) / double(den); }
    // The whole number of frames a second nearest to the rate, for an
    // encoder that takes whole rates only (at least 1).
    int wholeFps() const;
    // One frame interval, to the nearest ns / µs. For one step only: a
    // grid's later slots come from slotNs, never from an interval added up.
    std::int64_t intervalNs() const { return slotNs(0, 1); }
    std::int64_t intervalUs() const;
    // The time of slot `index` of a grid starting at startNs (nearest ns).
    std::int64_t slotNs(std::int64_t startNs, std::int64_t index) const;
    // The last slot of that grid at or before atNs (negative before it).
    std::int64_t slotAtOrBefore(std::int64_t startNs, std::int64_t atNs) const;
    // The first slot of that grid at or after atNs.
    std::int64_t slotAtOrAfter(std::int64_t startNs, std::int64_t atNs) const;
    // The slot of that grid nearest to atNs (the later one of two as near).
    std::int64_t nearestSlot(std::int64_t startNs, std::int64_t atNs) const;
    // The time of slot `index` of a grid starting at 0 in a time base of
    // baseNum/baseDen seconds (nearest unit): the slot itself in den/num,
    // its ms in 1/1000.
    std::int64_t slotStamp(std::int64_t index, std::int64_t baseNum, std::int64_t baseDen) const;

    friend bool operator==(const OutputRate& a, const OutputRate& b) { return a.num * b.den == b.num * a.den; }
    friend bool operator!=(const OutputRate& a, const OutputRate& b) { return !(a == b); }
};
