#pragma once

#include "avglue/avptr.h"
#include "base/outputrate.h"
#include "output/encoderoptions.h"

#include <cstdint>
#include <string>
#include <vector>

class Clock;

// Which video encoder a sink opens, and with which settings.
//
// Threads: any; the memory of the last hardware encoder that worked (and of
// a size no hardware encoder took) is shared by every sink of the process
// under its own lock.
namespace videoencoderchoice {

// What the process remembers of the hardware encoders of one codec: the
// last one that worked is tried first, and a size that failed on every one
// of them is not tried on hardware again for kRetryAfterNs (opening a
// hardware encoder that is not there can take a while, at every start).
// It reads no clock: its owner passes the time it decides on. One thread
// at a time.
class HardwareEncoderMemory {
public:
    static constexpr std::int64_t kRetryAfterNs = 10'000'000'000LL;

    // The encoders to try at nowNs for a picture of sizeKey ("1920x1080"),
    // in order: `all` with the last one that worked first, or none when
    // this size failed on all of them less than kRetryAfterNs ago and
    // hardware is not the only choice (`mode`, an EncoderOptions mode).
    std::vector<std::string> candidates(std::vector<std::string> all, const std::string& sizeKey, int mode,
                                        std::int64_t nowNs) const;
    void worked(const std::string& name);
    void failedAll(const std::string& sizeKey, std::int64_t nowNs);

private:
    std::string lastGoodEncoder;
    std::string failedSizeKey;
    std::int64_t retryAfterNs = 0;
};

struct Request {
    int width = 0;  // even, at least 2
    int height = 0;
    OutputRate rate;
    // An FLV destination is part of the run: the stream runs at a constant
    // bit rate with millisecond stamps.
    bool flvDestination = false;
    bool globalHeader = false;
    EncoderOptions options;
};

// HEVC above 4096 pixels in either direction, else H.264; hardware first
// (NVENC, QSV, AMF, the last one that worked first) unless software only,
// then the software encoder. Null when none opens. When hardware is tried
// again is judged on `clock` (the sink's).
av::CodecContextPtr open(const Request& request, const Clock& clock);

// Automatic video bit rate in kb/s for a picture of width x height at fps.
std::int64_t automaticBitrateKbps(double fps, int width, int height);

} // namespace videoencoderchoice
