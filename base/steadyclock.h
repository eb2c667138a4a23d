#pragma once

#include <chrono>
#include <cstdint>

// Nanoseconds of the steady clock: what Clock::steady() reads, and the
// stamps of the window capture library, which the program cannot hand a
// Clock.
inline std::int64_t steadyNowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
