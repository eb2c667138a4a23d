#pragma once

#include <cstdint>

// Conversions between the units time is kept in (ns of a clock, µs of a
// picture's stamp, ms of the program clock and the settings), so that a
// line says which unit it turns into which. The narrowing ones truncate
// toward zero, as the integer division they stand for; the *Rounded ones go
// to the nearest unit (halves away from zero).
namespace timeunits {

inline constexpr std::int64_t kNsPerUs = 1'000;
inline constexpr std::int64_t kNsPerMs = 1'000'000;
inline constexpr std::int64_t kNsPerSecond = 1'000'000'000;
inline constexpr std::int64_t kUsPerMs = 1'000;
inline constexpr std::int64_t kUsPerSecond = 1'000'000;
inline constexpr std::int64_t kMsPerSecond = 1'000;

constexpr std::int64_t usToNs(std::int64_t us) { return us * kNsPerUs; }
constexpr std::int64_t msToNs(std::int64_t ms) { return ms * kNsPerMs; }
constexpr std::int64_t msToUs(std::int64_t ms) { return ms * kUsPerMs; }
constexpr std::int64_t secondsToNs(std::int64_t seconds) { return seconds * kNsPerSecond; }

constexpr std::int64_t nsToUs(std::int64_t ns) { return ns / kNsPerUs; }
constexpr std::int64_t nsToMs(std::int64_t ns) { return ns / kNsPerMs; }
constexpr std::int64_t usToMs(std::int64_t us) { return us / kUsPerMs; }

namespace detail {
constexpr std::int64_t divideRounded(std::int64_t value, std::int64_t unit)
{
    return value >= 0 ? (value + unit / 2) / unit : -((-value + unit / 2) / unit);
}
} // namespace detail

constexpr std::int64_t nsToUsRounded(std::int64_t ns) { return detail::divideRounded(ns, kNsPerUs); }
constexpr std::int64_t nsToMsRounded(std::int64_t ns) { return detail::divideRounded(ns, kNsPerMs); }
// Up to the next whole ms: a wait that must not end before its time.
constexpr std::int64_t nsToMsUp(std::int64_t ns) { return ns <= 0 ? -nsToMs(-ns) : (ns + kNsPerMs - 1) / kNsPerMs; }

} // namespace timeunits
