/*
 * Paces the reopening of a lost live source: waitBeforeUs picks the wait for an attempt number,
 * and waitForAttempt sleeps toward it in short slices on the given clock, checking stop between
 * slices.
 */
#include "input/reopenbackoff.h"

#include <algorithm>
#include <chrono>
#include <thread>

ReopenBackOff::ReopenBackOff(const Clock& time, Pause passTime) : clock(time), pause(std::move(passTime)) {}

std::int64_t ReopenBackOff::waitBeforeUs(int attempt)
{
    // Attempts 1 to 10 wait 1 s; attempt 11 and later wait 3 s.
    return attempt <= kQuickAttempts ? kEveryUs : kLaterEveryUs;
}

bool ReopenBackOff::waitForAttempt(int attempt, const std::atomic<bool>& stop) const
{
    const std::int64_t dueUs = clock.nowUs() + waitBeforeUs(attempt);
    for (std::int64_t nowUs = clock.nowUs(); nowUs < dueUs; nowUs = clock.nowUs()) {
        if (stop)
            return false;
        // Each slice is at most 25 ms and never runs past the due time.
        pause(std::min(dueUs - nowUs, kLookEveryUs));
    }
    return !stop;
}

void ReopenBackOff::sleepFor(std::int64_t us) { std::this_thread::sleep_for(std::chrono::microseconds(us)); }
