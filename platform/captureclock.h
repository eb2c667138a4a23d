#pragma once

#include <cstdint>

// The time a capture paces its pictures by and stamps them with, in
// microseconds. Platform code sits beside the program's clock (base/clock.h),
// not above it, so a capture's owner hands it its own clock through this:
// the decoder's, which a test steps by hand.
class CaptureClock {
public:
    virtual ~CaptureClock() = default;
    // Any thread.
    virtual std::int64_t nowUs() const = 0;

    // The process's steady clock, the one Clock::steady() reads.
    static const CaptureClock& steady();
};
