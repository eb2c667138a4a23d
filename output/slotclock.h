#pragma once

#include "base/outputrate.h"
#include "engine/frametoken.h"

#include <cstdint>
#include <deque>

// A picture waiting for its slot in the output router's queue.
struct QueuedPicture {
    FrameTokenPtr frame; // null once a newer picture replaced it at every slot it could take
    std::int64_t generation = 0;
    // The steady time it stands for: its due time, never after its arrival.
    std::int64_t presentNs = 0;
};

// The output's slots: one picture each, exactly one interval apart, at the
// program's rate whatever the rate of the source.
//
// At each slot the newest picture due by then goes out; a slot with none
// repeats the last one. Where the slots lie against the pictures' due times
// (their arrivals, for a source that gives none) decides how much jitter
// passes without a repeat or a skip: a source at the program's rate comes
// at one phase, and slots half an interval away from it let jitter up to
// half an interval pass. A source at another rate comes at q phases 1/q
// interval apart, q the smallest denominator of its rate against the
// program's (24 into 30 is 5/4: four phases a quarter interval apart; 60
// into 30 is 1/2: two), and the slots keep to the middle between two of
// them, so the source is sampled in its even cadence. The rate and the
// phase are read from the line through the source's last due times, which
// averages their jitter out.
//
// The slots move against the wall clock only to keep that distance, and at
// most one interval either way from where they started: the program's
// sound goes into the output as it comes, so the pictures then stay within
// a frame of it. A source whose rate drifts (29.97 into 30) pushes them to
// that bound, and they step back by one spacing: one repeat or one skip,
// as its rate asks for.
//
// It reads no clock: its owner (the router's encode worker) takes each slot
// up at takeUpNs() or later by the clock it was given, and a slot taken up
// late (an encoder that fell behind) still takes the picture due by the
// slot's own time. One thread (the encode worker) owns it.
class SlotClock {
public:
    explicit SlotClock(OutputRate rate);

    bool started() const { return hasStarted; }
    // The first picture is due at atNs: the first slot is half an interval
    // after it.
    void start(std::int64_t atNs);
    // The time of the slot taken up next.
    std::int64_t slotNs() const;
    // When that slot is taken up: one interval after its time, so that a
    // picture due by then may still be converted and composed.
    std::int64_t takeUpNs() const { return slotNs() + rate.intervalNs(); }

    // What went into one slot.
    struct Taken {
        QueuedPicture picture; // a repeat: the last picture again (null before the first)
        bool repeat = false;
        // The steady time the sink places the picture's sound by.
        std::int64_t pictureNs = 0;
        // Pictures due by the slot that never went out: a newer one was due too.
        std::size_t passedOver = 0;
    };
    // What a slot waits for before it goes out without it.
    struct Wait {
        std::int64_t dueByNs = 0; // a picture due by then ends the wait
        std::int64_t untilNs = 0; // the slot is taken up then in any case
    };
    // Takes up the current slot from `queue` (oldest first) and moves on to
    // the next. `generation` is the router's current one: a newer one than
    // the last picture's is a cut. The slot first waits for a picture
    // (returns false and sets `wait`; take the slot up again, with
    // `waited`, once a picture due by wait.dueByNs is queued or at
    // wait.untilNs):
    // - after a cut with nothing of the new source due yet and none of the
    //   old one's left in the queue (those keep their slots), for the new
    //   source's first picture, due up to newSourceWaitNs() after the slot;
    // - when the source's rate and its last picture say that its next one
    //   is due by this slot and it has not come: its composition waited for
    //   a busy machine. It is waited for one interval more, rather than
    //   repeating the picture before it and passing it over at the next
    //   slot. It keeps its own picture time, as if it had come in time.
    // `draining` (a stop) waits for nothing.
    bool take(std::deque<QueuedPicture>& queue, std::int64_t generation, bool draining, bool waited,
              Taken& taken, Wait& wait);

    // Which slot from slot time fromNs on takes a picture due at atNs: 0
    // for that one, 1 for the one after it, and so on.
    std::int64_t slotAfter(std::int64_t atNs, std::int64_t fromNs) const;

    // The picture repeated when nothing new comes (null before the first).
    const FrameTokenPtr& lastPicture() const { return last.frame; }
    // Lets the last picture go (a stop): nothing is repeated after it.
    FrameTokenPtr releaseLastPicture() { return std::move(last.frame); }

private:
    // Whether the current source's next picture is due by the slot at
    // slotNs and after the one before it, by the source's rate read from
    // its due times: a slot that should have a new picture.
    bool pictureDueBy(std::int64_t slotNs) const;
    // How long after its slot the first picture of a new source may be
    // waited for rather than repeating the old source's last picture: as
    // long as the slots after it stay within their bound.
    std::int64_t newSourceWaitNs() const;
    // The first picture of a new source, taken at the current slot: its
    // phase and its nominal rate (sourceIntervalNs, 0 when unknown) are all
    // that is known of the source. The next slot goes into the middle
    // between two of the phases that rate takes against the slots: half an
    // interval after the next picture for a source at the program's rate
    // (or at one it divides), a quarter after one for a source at twice
    // it. Without a rate the source counts as one at the program's.
    void newSource(std::int64_t atNs, std::int64_t sourceIntervalNs);
    // A picture of the current source is due at atNs (taken or passed
    // over).
    void note(std::int64_t atNs);
    // Moves the newest queued picture due by byNs into `taken`, passing
    // over the older ones, and notes them all. False when none was due.
    bool takeNewest(std::deque<QueuedPicture>& queue, std::int64_t byNs, Taken& taken);

    static constexpr std::size_t kRateWindow = 16; // due times the source's rate and phase are read from
    static constexpr std::size_t kRateFrom = 4;
    static constexpr int kMostPhases = 5;          // 24, 25 and 50 into 30 need 4 and 5
    static constexpr double kRateTolerance = 0.01; // of the ratio of the rates
    static constexpr double kGain = 0.5;           // of the distance from the middle, per picture

    // The number of phases the source's pictures take against the slots:
    // the denominator of its interval over theirs (up to kMostPhases); 0
    // when none fits.
    static int phases(double ratio);

    // The slots' interval, for the phase arithmetic on fractions of it; the
    // slots' own times come from the rate's grid.
    double interval() const { return double(rate.intervalNs()); }

    OutputRate rate;
    bool hasStarted = false;
    std::int64_t originNs = 0;
    std::int64_t index = 0;
    double shiftNs = 0; // the slots' move from where they started
    std::deque<std::int64_t> recent; // the source's last due times
    double nextDueNs = 0;            // when the next is due, by the line through them; 0 while unknown
    std::int64_t waitDueByNs = 0;    // what the slot's wait, if any, waits for
    QueuedPicture last; // repeated when nothing new came, across cuts too
    // How long before its slot the newest picture taken was composed; a
    // repeat stands for a picture composed as long before its own slot.
    std::int64_t lastLeadNs = 0;
};
