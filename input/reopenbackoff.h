#pragma once

#include "base/clock.h"

#include <atomic>
#include <cstdint>
#include <functional>

// When a live network source whose connection ended or failed is opened
// again: kEveryUs after the loss and after each open that failed, for the
// first kQuickAttempts; after those, every kLaterEveryUs (each failed
// attempt also costs a line of the media library's log). The waits are
// measured on the clock it is given, looked at every kLookEveryUs at most
// so that a stop ends them promptly.
//
// Threads: the decode thread alone; the clock outlives it.
class ReopenBackOff {
public:
    static constexpr std::int64_t kEveryUs = 1000000;
    static constexpr int kQuickAttempts = 10;
    static constexpr std::int64_t kLaterEveryUs = 3000000;
    static constexpr std::int64_t kLookEveryUs = 25000;

    // Passes up to `us` of time (the program sleeps); a test steps its
    // clock instead.
    using Pause = std::function<void(std::int64_t us)>;

    explicit ReopenBackOff(const Clock& clock, Pause pause = sleepFor);

    // The wait before attempt `attempt` (from 1), counted from the loss or
    // from the end of the attempt before it.
    static std::int64_t waitBeforeUs(int attempt);

    // Waits from now until attempt `attempt` is due by the clock; false,
    // at once, when stop is raised first.
    bool waitForAttempt(int attempt, const std::atomic<bool>& stop) const;

private:
    static void sleepFor(std::int64_t us);

    const Clock& clock;
    const Pause pause;
};
