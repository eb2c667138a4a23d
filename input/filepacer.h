#pragma once

#include <algorithm>
#include <cstdint>

// Pacing of file pictures by a clock: the first picture after an anchor
// reset is due at once and anchors media time to wall time; every later one
// is due at its media distance from the anchor. The file's sound is heard by
// the same clock: the sample due at a wall time is the one at that media
// time.
//
// A file without sound: for the first kWarmUpUs of wall time after a reset
// the decoder is still starting (its threads start, its buffers are touched
// for the first time) and its pictures come late through no fault of the
// source: one late enough to be skipped then anchors again instead, so the
// timeline starts from it and none is lost. A file with sound never moves
// its timeline for a late picture: the sound already plays by it and keeps
// its rate, so late pictures are shown late or skipped until they catch up.
//
// A loop's seam does not start the timeline again: the next pass's media
// times are moved on so that its first picture is due one picture interval
// after the last one of this pass, and its sound follows on from this pass's
// last sample; the moment the decoder takes to start over is caught up
// instead of added to the clip at every pass. Pure: FilePass owns one and
// feeds it the time of the decoder's clock; tests feed it times by hand.
class FilePacer {
public:
    // Later than this a picture is passed over, unless the channel has
    // shown none for a picture interval: a decoder slower than real time
    // still shows the newest it decodes.
    static constexpr std::int64_t kLateSkipUs = 150000;
    // Pictures this far behind their sound jump to the newest key frame
    // read ahead.
    static constexpr std::int64_t kCatchUpUs = 1000000;
    static constexpr std::int64_t kMaxWaitUs = 2000000; // a single wait never exceeds this
    static constexpr std::int64_t kWarmUpUs = 1000000;  // too late re-anchors for this long
    static constexpr std::int64_t kMaxIntervalUs = 1000000; // longer steps are not a picture interval
    // Sound this far off its pictures is left alone: the mixer's 10 ms tick
    // is read a little early or late, and moving the sound for that would
    // cut it up.
    static constexpr std::int64_t kSoundToleranceUs = 12000;

    static constexpr std::int64_t kNoTimeline = INT64_MIN;

    void reset()
    {
        hasAnchor = false;
        lastMediaUs = kNone;
    }
    bool anchored() const { return hasAnchor; }

    // The sound plays by this timeline (see above): late pictures never
    // anchor it anew.
    void setSoundFollows(bool on) { soundFollows = on; }

    // The file starts again from its beginning: returns the time on this
    // timeline at which the next pass's first picture is due, one picture
    // interval after the last one paced (the caller moves the next pass's
    // media times there). Without a picture paced or an interval known yet,
    // kNoTimeline, and the next picture anchors at once as after reset().
    // passedOverToUs: the last picture of the pass, when the pictures up to
    // it were passed over rather than paced.
    std::int64_t continueAfterSeam(std::int64_t nowUs, std::int64_t passedOverToUs = kNone)
    {
        const std::int64_t nextUs = nextPassUs(passedOverToUs);
        if (nextUs == kNoTimeline) {
            reset();
            return kNoTimeline;
        }
        // The pass starts as a decoder does: without sound, a first picture
        // too late for its turn starts the timeline again from it.
        warmUpEndUs = std::max(nowUs, wallAtUs(nextUs)) + kWarmUpUs;
        return nextUs;
    }

    // Where the next pass's first picture goes on this timeline: one
    // interval after the last picture paced, or after lastUs when later (a
    // picture not paced yet); kNoTimeline as for continueAfterSeam. Changes
    // nothing: a decoder that runs on into the next pass does not start over.
    std::int64_t nextPassUs(std::int64_t lastUs) const
    {
        if (!hasAnchor || lastMediaUs == kNone || intervalUs <= 0)
            return kNoTimeline;
        return std::max(lastMediaUs, lastUs) + intervalUs;
    }

    // Microseconds from nowUs until the picture at mediaUs is due; negative
    // when it is late.
    // A step longer than the interval known is taken as the interval only
    // where no picture between was left out by the decoder
    // (longerStepIsInterval).
    std::int64_t delayUs(std::int64_t mediaUs, std::int64_t nowUs, bool longerStepIsInterval = true)
    {
        anchoredAnew = false;
        const std::int64_t step = lastMediaUs == kNone ? 0 : mediaUs - lastMediaUs;
        if (step > 0 && step <= kMaxIntervalUs && (longerStepIsInterval || intervalUs == 0 || step < intervalUs))
            intervalUs = step;
        lastMediaUs = mediaUs;
        if (!hasAnchor) {
            hasAnchor = true;
            warmUpEndUs = nowUs + kWarmUpUs;
            return anchorAt(mediaUs, nowUs);
        }
        const std::int64_t delay = wallAtUs(mediaUs) - nowUs;
        if (tooLate(delay) && nowUs < warmUpEndUs && !soundFollows)
            return anchorAt(mediaUs, nowUs);
        return delay;
    }

    // True when the last delayUs() call anchored media time anew: whatever
    // follows the pictures' clock (the sound) must take the new anchor.
    bool justAnchored() const { return anchoredAnew; }

    // The media time due at nowUs; anchored pacers only.
    std::int64_t mediaAtUs(std::int64_t nowUs) const { return anchorMediaUs + (nowUs - anchorWallUs); }
    // The wall time at which media time mediaUs is due; anchored pacers only.
    std::int64_t wallAtUs(std::int64_t mediaUs) const { return anchorWallUs + (mediaUs - anchorMediaUs); }

    // How far the sound whose next sample is at media time soundUs must move
    // to be heard with the pictures due at media time dueUs: 0 within the
    // tolerance, else positive when it is ahead (that much silence goes
    // first) and negative when it is behind (that much is dropped).
    static std::int64_t soundCorrectionUs(std::int64_t soundUs, std::int64_t dueUs)
    {
        const std::int64_t ahead = soundUs - dueUs;
        return (ahead > kSoundToleranceUs || ahead < -kSoundToleranceUs) ? ahead : 0;
    }

    static std::int64_t waitUs(std::int64_t delayUs) { return std::clamp<std::int64_t>(delayUs, 0, kMaxWaitUs); }
    static bool tooLate(std::int64_t delayUs) { return delayUs < -kLateSkipUs; }
    // The last step between two pictures paced; 0 before two.
    std::int64_t pictureIntervalUs() const { return intervalUs; }

private:
    std::int64_t anchorAt(std::int64_t mediaUs, std::int64_t nowUs)
    {
        anchorMediaUs = mediaUs;
        anchorWallUs = nowUs;
        anchoredAnew = true;
        return 0;
    }

    static constexpr std::int64_t kNone = INT64_MIN;

    bool hasAnchor = false;
    bool anchoredAnew = false;
    bool soundFollows = false;
    std::int64_t lastMediaUs = kNone; // the last picture paced since the anchor was reset
    std::int64_t intervalUs = 0;      // the last step between two pictures
    std::int64_t anchorMediaUs = 0;
    std::int64_t anchorWallUs = 0;
    std::int64_t warmUpEndUs = 0;
};
