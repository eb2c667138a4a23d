#pragma once

#include "base/clock.h"
#include "platform/captureclock.h"

// A Clock as the clock a platform capture paces and stamps its pictures
// by, so that a capture keeps the time of the decoder that runs it (the
// platform layer cannot include base/clock.h).
class CaptureClockOf final : public CaptureClock {
public:
    // Not owned; outlives this.
    explicit CaptureClockOf(const Clock& clock) : clock(clock) {}
    std::int64_t nowUs() const override { return clock.nowUs(); }

private:
    const Clock& clock;
};
