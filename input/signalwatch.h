#pragma once

#include <cstdint>

// Whether a network source has lost its signal: it plays, it is open, and
// no picture came for quietAfterUs, counted from the last picture or from
// when a picture was last due to come at all (the source set, opened,
// played again), whichever is later. A slow open, a pause or an end is no
// loss. Pure: its owner looks at it with the time of its clock.
class SignalWatch {
public:
    explicit SignalWatch(std::int64_t quietAfterUs) : quietAfterUs(quietAfterUs) {}

    void setQuietAfterUs(std::int64_t us) { quietAfterUs = us; }
    // A source is set (or none) at nowUs: the wait starts again. True when
    // a loss was told, which is over now.
    bool restart(std::int64_t nowUs)
    {
        quietSinceUs = nowUs;
        const bool wasLost = lost;
        lost = false;
        return wasLost;
    }
    // One look at nowUs: pictureDue: the source plays and is open, so a
    // picture is due; lastPictureUs: when the newest picture came (0 before
    // one). True when the state changed; signalLost() then tells which way.
    bool look(std::int64_t nowUs, bool pictureDue, std::int64_t lastPictureUs)
    {
        if (!pictureDue) {
            // No picture is due, so none is missing: the wait starts again
            // when one is. A loss already told stays told.
            quietSinceUs = nowUs;
            return false;
        }
        const std::int64_t sinceUs = lastPictureUs > quietSinceUs ? lastPictureUs : quietSinceUs;
        const bool quiet = nowUs - sinceUs >= quietAfterUs;
        if (quiet == lost)
            return false;
        lost = quiet;
        return true;
    }
    bool signalLost() const { return lost; }

private:
    std::int64_t quietAfterUs;
    std::int64_t quietSinceUs = 0;
    bool lost = false;
};
