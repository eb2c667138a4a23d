/*
 * Clock::steady() hands out one process-wide clock whose nowNs reads steadyNowNs().
 */
#include "base/clock.h"

#include "base/steadyclock.h"

namespace {

class SteadyClock final : public Clock {
public:
    std::int64_t nowNs() const override { return steadyNowNs(); }
};

} // namespace

const Clock& Clock::steady()
{
    // Built once on first call, thread-safely, and kept until exit.
    static const SteadyClock clock;
    return clock;
}
