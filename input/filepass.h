#pragma once

#include "base/clock.h"
#include "input/filepacer.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

// What the decode thread decides for the pictures of a file as it plays
// them, pass after pass: when each is due, whether a late one is shown or
// passed over, when the pictures read ahead are jumped over to a key frame,
// when the rest of a pass is passed over for its sound's sake, and when the
// next pass of a loop is due and how much of its sound is read first.
//
// It holds no media: the decoder tells it what it read and decoded, and it
// reads the time from the clock it was given (the steady clock in the
// program, a manual one in tests), so that a test stepping that clock sees
// exactly what the decoder would decide. Decode thread only.
class FilePass {
public:
    static constexpr std::int64_t kNone = INT64_MIN;
    // Sound read ahead of pictures that are behind their time; also the
    // most a loop's seam reads ahead for the decoder starting over.
    static constexpr std::int64_t kLateSoundLeadUs = 500000;
    // Sound queued beyond the time a picture waits for: the mixer takes
    // sound every few milliseconds while the decoder converts and hands over
    // the picture and decodes the next, and sound read only up to the
    // picture's time ran dry in between. Also covers the decoder's start
    // over at a loop's seam. soundLeadUs() adds the decoder's holds to it.
    static constexpr std::int64_t kSoundLeadUs = 200000;
    // The most frame threads a decoder has (see
    // FFmpegVideoDecoder::kMostFrameThreads), each holding a picture.
    static constexpr int kMostFrameThreads = 12;
    // How long a hold of the decode thread by the decoder is remembered.
    static constexpr std::int64_t kHoldRememberedUs = 10000000;

    // A picture read ahead and held back, as the jump to a key frame sees it.
    struct HeldPicture {
        std::int64_t atUs = kNone; // on the pass's timeline; kNone when it has no time
        bool key = false;
    };

    explicit FilePass(const Clock& clock) : clock(&clock) {}

    // The next picture starts the timeline (an open, a seek), and nothing
    // of the pass is passed over any more.
    void restart()
    {
        pacer.reset();
        passedOverTo = kNone;
        lastArrivedUs = 0;
        lastHandOutUs = kNone;
        leavingOut = false;
        picturesSinceLeavingOut = kLeftOutReachPictures;
    }
    void setSoundFollows(bool on) { pacer.setSoundFollows(on); }
    // The pictures' timeline, which the sound is heard by.
    const FilePacer& timeline() const { return pacer; }

    // The next picture taken up starts the timeline (see restart() and
    // startNextPass()): it is due at once, and the sound starts with it. The
    // decoder takes it up once it is ready to hand out, converted: neither
    // the frame threads' fill before it nor its first conversion (while the
    // frame threads still fill) then counts as lateness of the pictures
    // after it, which for a file with sound would be left out until one is
    // on time.
    bool startsTimeline() const { return !pacer.anchored(); }
    // How many pictures the decoder keeps, decoded, before it takes up the
    // first (which starts the timeline): one for each frame thread. The
    // threads start one after another, each with its first picture (its
    // buffers touched for the first time), so the pictures they hold when
    // the first comes out come at the pace of that start, slower than the
    // clip plays; taken up as they come, they were late on the timeline the
    // first started, and a clip with sound, whose timeline never moves,
    // then left pictures out to catch up. Once every thread has given its
    // first picture they decode at their own pace, and the pictures kept
    // give them the lead to keep ahead.
    static std::size_t picturesBeforeTimeline(int threads) { return std::size_t(std::max(1, threads)); }
    // A decoded picture at mediaUs on the pass's timeline is taken up now:
    // returns the clock time (us) it is due at. True from then on when it
    // anchored the timeline anew (see FilePacer::justAnchored).
    std::int64_t pictureArrives(std::int64_t mediaUs);
    bool justAnchored() const { return pacer.justAnchored(); }
    // The picture taken up is behind its time.
    bool late() const { return dueUs < arrivedUs; }
    // How long after it was taken up the picture is due (negative: late).
    std::int64_t dueInUs() const { return dueUs - arrivedUs; }

    // A late picture with sound (which plays at its rate and never waits):
    // the key frame bound of the jump the pictures make to catch up, or
    // kNone when they keep decoding one by one. Once as many pictures are
    // held back as may be, any key frame among them (INT64_MAX); more than
    // FilePacer::kCatchUpUs behind, the newest one already due.
    std::int64_t jumpBoundUs(std::size_t heldBack, std::size_t heldBackLimit) const;
    // How many of the held-back pictures a jump up to boundUs passes over:
    // those before the newest key frame at boundUs at the latest (or with
    // no time); 0 when there is none, or it is the first held back.
    static std::size_t picturesJumpedOver(const std::vector<HeldPicture>& held, std::int64_t boundUs);

    // A late picture after the input's end was read: the held-back pictures
    // and those still in the decoder are all the pass has left. True when
    // decoding them, at the pace the decoder took for this picture (and one
    // more for the seam), would outlast the sound already read: then they
    // are passed over up to lastUs, the newest of them, and the next pass is
    // timed after it. Once per pass.
    bool passOverPassEnd(std::size_t heldBack, int inDecoder, std::int64_t soundQueuedUs, std::int64_t lastUs);
    // The last picture of the pass passed over at its end; kNone when none was.
    std::int64_t passedOverToUs() const { return passedOverTo; }

    // Measures how late the picture is now and returns how long to wait
    // before it is handed out: for its time, and for a decoder slower than
    // real time (see slowerThanRealTime) until one picture interval after
    // the last picture handed out, at most one interval.
    std::int64_t waitUs();
    // The clock time (us) the picture is due at as handed out, once waitUs()
    // has measured it: its time on the timeline, or for a decoder slower
    // than real time the end of that wait when later (a late picture is
    // then due when it is handed out, not when the timeline meant it). Its
    // pictures thus stand at least an interval apart, each due in a slot of
    // its own of an output at the file's rate: the frame threads hand them
    // over unevenly, two in quick succession after a long wait, and two due
    // together, late, would leave only the newer one on air.
    std::int64_t handOutUs() const { return handOut; }
    // Whether the picture is shown, as late as measured by waitUs(): on
    // time or up to FilePacer::kLateSkipUs late, or later when the decoder
    // itself took a picture interval or more for it or is slower than real
    // time. A decoder slower than real time shows every picture it has
    // decoded (passing one over would not catch up: its decoding, which
    // is what takes the time, is already done), while the pictures that
    // come in a bunch after a stall of a faster one are passed over until
    // they are on time. A picture whose time is no later than the hand-out
    // of the one shown before it (late, from a decoder slower than real
    // time until then) is passed over too: it would stand in that one's
    // slot, or behind it, and showing it would keep the delay.
    bool shows() const { return showing; }
    // Whether the decoder leaves out the pictures no other picture refers
    // to, as measured by waitUs(): from a picture later than
    // FilePacer::kLateSkipUs until one that is on time. Decoding them is
    // what keeps the pictures behind: a decoder slower than real time, or
    // one catching up after a hold (a key picture at a loop's seam), keeps
    // in step with the sound by leaving them out, and shows the pictures it
    // decodes instead of passing decoded ones over.
    bool leavesOutUnreferenced() const { return leavingOut; }
    // The decoder's work per picture, averaged over the last pictures, is a
    // picture interval or more: its frame threads hand pictures over
    // unevenly, one quickly after another, but on average not as fast as
    // the file plays. The work is the time from one picture's arrival to
    // the next one's when the decoder kept the decode thread waiting for
    // the next, less what of the wait before the hand-out the decoder did
    // not use (its frame threads decode on meanwhile: a wait after which
    // the next picture still took its time cost nothing); a picture ready
    // at once counts only the moment it took, unless the last one, late,
    // was held for a slot of its own: then the frame threads decoded it
    // during the hold, which counts as their work, up to as many pictures
    // in a row as a decoder has frame threads. Once slower, the decoder is
    // taken as faster again below three quarters of the interval: the
    // bunches its frame threads give swing the average around the interval
    // for a decoder near real time.
    bool slowerThanRealTime() const;
    // The decoder is done with the picture (handed out or passed over).
    void pictureDone();

    // The decoder kept the decode thread for heldUs taking one packet: its
    // frame threads were all busy, one of them with a picture that takes
    // several times the work of the others (a key frame, a loop's first
    // picture). No sound is read meanwhile.
    void decoderHeld(std::int64_t heldUs);
    // The sound kept queued beyond the time a picture waits for:
    // kSoundLeadUs, and the longest the decoder held the thread over the
    // last kHoldRememberedUs on top (at most kLateSoundLeadUs more), so that
    // the sound runs on through the next such hold.
    std::int64_t soundLeadUs() const;

    // How long the decoder takes for its first picture after starting over:
    // one picture's time for each of its frame threads (the longer of the
    // interval and what the last picture took), at most kLateSoundLeadUs.
    std::int64_t startOverUs(int threads) const;

    // A loop's end: the time on the timeline at which the next pass's first
    // picture is due, one interval after the last picture of this pass,
    // paced or passed over; FilePacer::kNoTimeline when nothing was paced
    // (the next pass starts as after a seek).
    std::int64_t startNextPass();
    // A loop's end where the decoder runs on into the next pass, given its
    // packets after this pass's without being drained: the time on the
    // timeline of the next pass's first picture, one interval after lastUs
    // (the newest picture of this pass read, which may not have been
    // decoded yet) or the last paced, whichever is later;
    // FilePacer::kNoTimeline when nothing was paced (the pass then ends as
    // startNextPass says). Nothing starts over: the timeline and its
    // warm-up go on across the seam, and so does the measure of the
    // decoder's pace, and the next pass's first picture is paced, shown or
    // passed over as any other. Not for a pass whose end was passed over.
    std::int64_t runOnIntoNextPass(std::int64_t lastUs) const { return pacer.nextPassUs(lastUs); }
    // How much of the next pass's sound is read before its first picture,
    // due at nextUs, is decoded: its wait, the lead every picture has, and
    // the decoder's start over, so the sound runs on meanwhile.
    std::int64_t seamSoundLeadUs(std::int64_t nextUs, int threads) const;

private:
    const Clock* clock;
    FilePacer pacer;
    std::int64_t arrivedUs = 0; // when the picture being decided was taken up
    std::int64_t dueUs = 0;
    std::int64_t delayUs = 0;   // as measured by waitUs()
    // When the decoder was last done with a picture; 0 before one.
    std::int64_t lastDoneUs = 0;
    // How long it took for its last picture; 0 before two.
    std::int64_t lastTookUs = 0;
    std::int64_t passedOverTo = kNone;
    // The decoder's work per picture (see slowerThanRealTime), a running
    // average; 0 before the first measured.
    std::int64_t workUs = 0;
    bool slower = false; // see slowerThanRealTime
    // Pictures in a row that were ready as the decode thread took them up.
    int readyInARow = 0;
    // When the last picture arrived, and how long it waited to be handed
    // out; 0 when no picture arrived since a restart or a seam, whose start
    // over is no measure of the decoder's pace.
    std::int64_t lastArrivedUs = 0;
    std::int64_t lastWaitUs = 0;
    // Of that wait, how long the last picture, late, was held for a slot
    // of its own after its time (see handOutUs).
    std::int64_t lastHeldUs = 0;
    std::int64_t handOut = 0;
    bool showing = false; // as measured by waitUs()
    // Whether a picture as late as measured is shown (see shows()).
    bool showsAsLate() const;
    bool leavingOut = false;
    // Pictures taken up since the decoder last left pictures out, up to
    // kLeftOutReachPictures: the most a decoder's frame threads hold, and
    // as many again.
    static constexpr int kLeftOutReachPictures = 2 * kMostFrameThreads;
    int picturesSinceLeavingOut = kLeftOutReachPictures;
    // When the last picture shown was handed out; kNone since a restart.
    std::int64_t lastHandOutUs = kNone;
    // The decoder's holds of the thread, as (when, how long), each longer
    // than every later one: the first still remembered is the longest.
    std::deque<std::pair<std::int64_t, std::int64_t>> holds;
};
