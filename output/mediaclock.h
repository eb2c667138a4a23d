#pragma once

extern "C" {
#include <libavutil/rational.h>
}

#include "base/outputrate.h"

#include <cstdint>

// The program's media time in milliseconds, and where each picture lands on
// the output's frame grid. Pure: the caller passes the steady time; one
// encode thread owns it.
class MediaClock {
public:
    struct Picture {
        std::int64_t pts = 0;        // in the encoder's time base
        std::int64_t advancedMs = 0; // media time gained with this picture
        // Not to be encoded: the pictures before it already run two frame
        // intervals ahead of the program's time.
        bool passedOver = false;
    };

    // Stamps the next picture, taken at steady time nowNs, for an encoder
    // with this time base at the output's rate. While `draining` (the
    // frames still queued after a stop) a picture lasts one frame interval
    // rather than the time its encoding took. A picture that would go two
    // intervals or more ahead of the program's time is passed over (its
    // slot stays free), so that a bunch after a stall never runs the
    // pictures ahead of their sound for good.
    // Only pictures of the live program may be passed over (`live`); a
    // caller that stamps by its own take-up keeps every picture.
    Picture stampPicture(std::int64_t nowNs, bool draining, AVRational timeBase, OutputRate rate,
                         bool live = false);
    // Stamps a picture that fills a slot the program left empty: the slot
    // after the last picture, whatever the clock says, which stays as it
    // is. Without a picture before it, stamps as stampPicture.
    Picture stampFillIn(std::int64_t nowNs, AVRational timeBase, OutputRate rate);

    bool started() const { return hasStarted; }
    std::int64_t mediaMs() const { return mediaTimeMs; }
    // The steady time (ns) of media time 0 by the wall clock alone (without
    // the lead of bunched pictures).
    std::int64_t originNs() const { return lastNs - wallMs * 1000000; }
    bool hasPicture() const { return hasLastPts; }
    std::int64_t lastPts() const { return lastPicturePts; }

    // A new encoder: its stamps start afresh, the media time goes on.
    void forgetPictures();
    void reset() { *this = MediaClock(); }

private:
    friend struct EncoderSinkTestAccess;
    void advance(std::int64_t nowNs);

    bool hasStarted = false;
    std::int64_t lastNs = 0;
    std::int64_t wallMs = 0;  // the media time without the lead of bunched frames
    std::int64_t mediaTimeMs = 0;
    bool hasLastPts = false;
    std::int64_t lastPicturePts = 0;
};
