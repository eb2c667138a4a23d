#pragma once

#include <algorithm>
#include <cstdint>

// The time stamps of the program frames: each source's own stamp plus an
// offset that grows whenever that stamp would go back - another channel or
// a new file on program (whose time starts at 0), a loop, a seek back, or
// the idle picture stamped with the program clock. Whoever takes program
// frames (the output router, the preview) sees time only move forward.
//
// Equal source stamps in a row stay equal: a recomposed copy of a picture
// stands at its base's time. Which picture it replaces its pictureId says,
// never its stamp.
//
// Compose thread only (held by the program composer).
class ProgramStamps {
public:
    // The program stamp for a picture stamped sourceUs by its source. A time
    // line that would go back continues stepUs after the last stamp.
    std::int64_t next(std::int64_t sourceUs, std::int64_t stepUs)
    {
        std::int64_t stamp = sourceUs + offsetUs;
        if (started && stamp < lastUs) {
            stamp = lastUs + std::max<std::int64_t>(1, stepUs);
            offsetUs = stamp - sourceUs;
        }
        lastUs = stamp;
        started = true;
        return stamp;
    }

private:
    std::int64_t offsetUs = 0;
    std::int64_t lastUs = 0;
    bool started = false;
};
