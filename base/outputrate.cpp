#include "base/outputrate.h"

#include "base/timeunits.h"

#include <cmath>

namespace {

using timeunits::kNsPerSecond;

// a * b / c to the nearest integer (halves away from zero) without
// overflowing for the products a long run's slots reach: a slot index times
// a second in ns stays within 128 bits.
std::int64_t divRounded(__int128 a, __int128 c)
{
    const __int128 half = c / 2;
    return std::int64_t(a >= 0 ? (a + half) / c : (a - half) / c);
}

std::int64_t mulDivRounded(std::int64_t a, std::int64_t b, std::int64_t c)
{
    return divRounded(__int128(a) * b, c);
}

std::int64_t floorDiv(__int128 a, __int128 b)
{
    __int128 q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0)))
        --q;
    return std::int64_t(q);
}

} // namespace

OutputRate OutputRate::fromFps(double fps)
{
    if (!(fps >= 1.0)) // also catches NaN
        return {1, 1};
    const double whole = std::round(fps);
    if (std::abs(fps - whole) < 1e-6)
        return {std::int64_t(whole), 1};
    const double ntsc = std::round(fps * 1.001);
    if (std::abs(fps - ntsc / 1.001) < 1e-3)
        return {std::int64_t(ntsc) * 1000, 1001};
    return {std::llround(fps * 1000), 1000};
}

int OutputRate::wholeFps() const
{
    const std::int64_t whole = (num + den / 2) / den;
    return int(whole < 1 ? 1 : whole);
}

std::int64_t OutputRate::intervalUs() const
{
    return mulDivRounded(1, den * timeunits::kUsPerSecond, num);
}

std::int64_t OutputRate::slotNs(std::int64_t startNs, std::int64_t index) const
{
    return startNs + mulDivRounded(index, den * kNsPerSecond, num);
}

std::int64_t OutputRate::slotAtOrBefore(std::int64_t startNs, std::int64_t atNs) const
{
    // The exact slot, then the rounding of the slots' times: a slot whose
    // time rounds down to atNs is already there.
    std::int64_t index = floorDiv(__int128(atNs - startNs) * num, __int128(den) * kNsPerSecond);
    if (slotNs(startNs, index + 1) <= atNs)
        ++index;
    return index;
}

std::int64_t OutputRate::slotAtOrAfter(std::int64_t startNs, std::int64_t atNs) const
{
    const std::int64_t before = slotAtOrBefore(startNs, atNs);
    return slotNs(startNs, before) == atNs ? before : before + 1;
}

std::int64_t OutputRate::nearestSlot(std::int64_t startNs, std::int64_t atNs) const
{
    const std::int64_t before = slotAtOrBefore(startNs, atNs);
    return atNs - slotNs(startNs, before) < slotNs(startNs, before + 1) - atNs ? before : before + 1;
}

std::int64_t OutputRate::slotStamp(std::int64_t index, std::int64_t baseNum, std::int64_t baseDen) const
{
    return divRounded(__int128(index) * den * baseDen, __int128(num) * baseNum);
}
