#pragma once

#include <cstdint>

// When a monitor capture copies its next picture: at most one per refresh
// of the monitor, as a real scan-out gives, and only once the screen
// changed where changes are reported at all; a grab waits for that up to
// its deadline. It reads no clock: its owner passes the time it decides at
// (µs of the capture's clock). One thread (the capture's) owns it.
class CapturePacer {
public:
    explicit CapturePacer(std::int64_t refreshIntervalUs) { restart(refreshIntervalUs); }

    // A new opening: the first picture may be copied at once.
    void restart(std::int64_t refreshIntervalUs);

    struct Step {
        enum Kind { Grab, Wait, TimedOut } kind = Wait;
        std::int64_t untilUs = 0; // Wait: until then, or until the screen changes
    };
    // At nowUs, in a grab that gives up at deadlineUs, with the screen
    // changed since the last copy (`changed`) or not.
    Step step(std::int64_t nowUs, std::int64_t deadlineUs, bool changed) const;
    // A picture was copied at atUs: the next one is due a refresh later.
    void grabbed(std::int64_t atUs)
    {
        lastGrabUs = atUs;
        hasGrabbed = true;
    }

    std::int64_t refreshIntervalUs() const { return intervalUs; }

private:
    std::int64_t intervalUs = 0;
    std::int64_t lastGrabUs = 0;
    bool hasGrabbed = false;
};
