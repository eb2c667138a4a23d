/*
 * Provides the process-wide steady CaptureClock: a function-local static that reads
 * std::chrono::steady_clock and truncates to whole microseconds.
 */
#include "platform/captureclock.h"

#include <chrono>

namespace {

class SteadyCaptureClock final : public CaptureClock {
public:
    std::int64_t nowUs() const override
    {
        return std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
};

} // namespace

const CaptureClock& CaptureClock::steady()
{
    static const SteadyCaptureClock clock;
    return clock;
}
