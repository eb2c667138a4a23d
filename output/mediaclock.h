#pragma once

extern "C" {
#include <libavutil/rational.h>
}

#include "base/outputrate.h"

#include <cstdint>

// The program's media time, and where each picture lands on the output
// rate's grid of slots from media time 0. Every slot's time and stamp is
// the rate's own (OutputRate::slotNs, OutputRate::slotStamp), worked out
// from the slot's number, so a long run's stamps stay exactly on the grid.
// Pure: the caller passes the steady time; one encode thread owns it.
class MediaClock {
public:
    struct Picture {
        std::int64_t pts = 0;        // in the encoder's time base
        std::int64_t advancedNs = 0; // media time gained with this picture
        // Not to be encoded: the pictures before it already run two frame
        // intervals ahead of the program's time.
        bool passedOver = false;
    };

    // Stamps the next picture, taken at steady time nowNs, for an encoder
    // with this time base at the output's rate. While `draining` (the
    // frames still queued after a stop) a picture lasts one frame interval
    // rather than the time its encoding took. A picture that would go two
    // intervals or more ahead of the program's time is passed over (its
    // slot stays free) when `mayPassOver` (a picture of the program as it
    // goes on air), so that a bunch after a stall never runs the pictures
    // ahead of their sound for good; a caller that stamps by its own
    // take-up keeps every picture.
    Picture stampPicture(std::int64_t nowNs, bool draining, AVRational timeBase, OutputRate rate,
                         bool mayPassOver = false);
    // Stamps a picture that fills a slot the program left empty: the slot
    // after the last picture, whatever the clock says, which stays as it
    // is. Without a picture before it, stamps as stampPicture.
    Picture stampFillIn(std::int64_t nowNs, AVRational timeBase, OutputRate rate);

    bool started() const { return hasStarted; }
    // The media time: the wall clock's time since the first picture, ahead
    // of it while the slots of pictures that came in a bunch are.
    std::int64_t mediaNs() const { return mediaTimeNs; }
    // The steady time (ns) of media time 0 by the wall clock alone (without
    // the lead of bunched pictures).
    std::int64_t originNs() const { return lastNs - wallNs; }
    bool hasPicture() const { return hasLastSlot; }
    std::int64_t lastPts() const { return lastPicturePts; }
    // The media time at which the last picture's slot ends (the slot after
    // it begins); 0 without a picture.
    std::int64_t lastPictureEndNs(OutputRate rate) const
    {
        return hasLastSlot ? rate.slotNs(0, lastSlot + 1) : 0;
    }

    // A new encoder: its stamps start afresh, the media time goes on.
    void forgetPictures();
    void reset() { *this = MediaClock(); }

private:
    friend struct EncoderSinkTestAccess;
    void advance(std::int64_t nowNs);
    // A picture drained after a stop: the wall clock moves one interval
    // from where the drain began, by the rate's grid.
    void advanceDrained(OutputRate rate);
    Picture stampSlot(std::int64_t slot, AVRational timeBase, OutputRate rate, std::int64_t mediaBeforeNs);

    bool hasStarted = false;
    std::int64_t lastNs = 0;      // the steady time the wall clock was last read at
    std::int64_t wallNs = 0;      // the media time without the lead of bunched frames
    std::int64_t mediaTimeNs = 0;
    bool draining = false;
    std::int64_t drainFromWallNs = 0; // the wall clock when the drain began
    std::int64_t drainedPictures = 0;
    bool hasLastSlot = false;
    std::int64_t lastSlot = 0; // the last picture's slot on the rate's grid
    std::int64_t lastPicturePts = 0;
};
