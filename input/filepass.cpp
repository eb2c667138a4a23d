#include "input/filepass.h"

#include <algorithm>
#include <utility>

namespace {

// The running average of the decoder's work follows the last few pictures:
// enough of them to even out frame threads that take turns. A picture counts
// for at most a few intervals: one held up by a stop of the machine says
// nothing of the decoder's pace.
constexpr std::int64_t kWorkAveraged = 8;
constexpr std::int64_t kMostIntervalsCounted = 3;
// A picture the decoder gives within this long was ready: reading its
// packets and sending them take no longer.
constexpr std::int64_t kReadyAtOnceUs = 1000;

} // namespace

std::int64_t FilePass::pictureArrives(std::int64_t mediaUs)
{
    arrivedUs = clock->nowUs();
    // Pictures left out make longer steps between those decoded, for as
    // long as the frame threads give pictures sent while they were.
    const bool afterLeftOut = picturesSinceLeavingOut < kLeftOutReachPictures;
    picturesSinceLeavingOut = std::min(picturesSinceLeavingOut + 1, kLeftOutReachPictures);
    dueUs = arrivedUs + pacer.delayUs(mediaUs, arrivedUs, !afterLeftOut);
    if (lastArrivedUs != 0) {
        // The frame threads decode on while the decode thread hands a
        // picture out. When the next one was not ready by then, the decoder
        // set the pace, and the wait before the hand-out counts only as far
        // as the decoder then still kept the thread waiting; a picture ready
        // at once says the decoder is ahead of the thread, which passing
        // pictures over lets catch up. Not so when the last picture, late,
        // was held for a slot of its own: the frame threads of a decoder
        // behind its time decoded this one meanwhile and give their
        // pictures in bunches, a long wait and then the rest at once, so
        // the hold counts as the decoder's work. Only more pictures at once
        // than a decoder has frame threads say it keeps ahead of the holds.
        const std::int64_t gapUs = arrivedUs - lastDoneUs;
        const bool readyAtOnce = gapUs <= kReadyAtOnceUs;
        readyInARow = readyAtOnce ? std::min(readyInARow + 1, kMostFrameThreads + 1) : 0;
        const bool decodedWhileHeld = readyAtOnce && lastHeldUs > 0 && readyInARow <= kMostFrameThreads;
        // Of the last wait, what the decoder did not use.
        const std::int64_t unusedWaitUs =
            std::max<std::int64_t>(0, (decodedWhileHeld ? lastWaitUs - lastHeldUs : lastWaitUs) - gapUs);
        std::int64_t work = readyAtOnce && !decodedWhileHeld
            ? std::max<std::int64_t>(0, gapUs)
            : std::max<std::int64_t>(0, arrivedUs - lastArrivedUs - unusedWaitUs);
        const std::int64_t intervalUs = pacer.pictureIntervalUs();
        if (intervalUs > 0)
            work = std::min(work, kMostIntervalsCounted * intervalUs);
        workUs = workUs == 0 ? std::max<std::int64_t>(1, work) : workUs + (work - workUs) / kWorkAveraged;
        if (intervalUs > 0)
            slower = slower ? workUs * 4 >= intervalUs * 3 : workUs >= intervalUs;
    }
    lastArrivedUs = arrivedUs;
    lastWaitUs = 0;
    lastHeldUs = 0;
    handOut = dueUs;
    return dueUs;
}

bool FilePass::slowerThanRealTime() const
{
    return slower && pacer.pictureIntervalUs() > 0;
}

std::int64_t FilePass::jumpBoundUs(std::size_t heldBack, std::size_t heldBackLimit) const
{
    if (heldBack >= heldBackLimit)
        return INT64_MAX;
    // Not to a key frame the channel would then have to wait for.
    if (arrivedUs - dueUs > FilePacer::kCatchUpUs)
        return pacer.mediaAtUs(arrivedUs);
    return kNone;
}

std::size_t FilePass::picturesJumpedOver(const std::vector<HeldPicture>& held, std::int64_t boundUs)
{
    for (std::size_t i = held.size(); i-- > 1;) {
        const HeldPicture& p = held[i];
        if (p.key && (boundUs == INT64_MAX || p.atUs == kNone || p.atUs <= boundUs))
            return i;
    }
    return 0;
}

bool FilePass::passOverPassEnd(std::size_t heldBack, int inDecoder, std::int64_t soundQueuedUs, std::int64_t lastUs)
{
    // The sound read is all the pass has left: once it is heard, the next
    // pass's sound comes only after the seam, so pictures that would take
    // longer to decode than that sound lasts are passed over, and the next
    // pass starts where the sound ends instead of after a silence as long
    // as the pictures are late.
    if (lastDoneUs == 0 || passedOverTo != kNone || lastUs == kNone)
        return false;
    const std::int64_t perPictureUs = arrivedUs - lastDoneUs;
    const std::int64_t decodeUs = perPictureUs * (std::int64_t(heldBack) + std::max(1, inDecoder));
    if (decodeUs <= soundQueuedUs)
        return false;
    passedOverTo = lastUs;
    return true;
}

std::int64_t FilePass::waitUs()
{
    const std::int64_t nowUs = clock->nowUs();
    delayUs = dueUs - nowUs;
    if (FilePacer::tooLate(delayUs))
        leavingOut = true;
    else if (delayUs >= 0)
        leavingOut = false;
    if (leavingOut)
        picturesSinceLeavingOut = 0;
    std::int64_t wait = FilePacer::waitUs(delayUs);
    std::int64_t held = 0; // of the wait, past the picture's time
    handOut = dueUs;
    showing = showsAsLate();
    const std::int64_t intervalUs = pacer.pictureIntervalUs();
    if (showing && slowerThanRealTime()) {
        handOut = std::max(dueUs, nowUs);
        if (lastHandOutUs != kNone)
            handOut = std::max(handOut, std::min(lastHandOutUs + intervalUs, nowUs + intervalUs));
        wait = handOut - nowUs;
        held = handOut - std::max(dueUs, nowUs);
    } else if (showing && lastHandOutUs != kNone && dueUs <= lastHandOutUs) {
        // The picture shown last was handed out late, after this one's
        // time (the decoder was slower than real time until now): this one
        // would come after it with an earlier time, and both would stand in
        // one slot or out of order. Passing it over makes up for the delay.
        showing = false;
    }
    lastWaitUs = wait;
    lastHeldUs = held;
    return wait;
}

bool FilePass::showsAsLate() const
{
    const bool slowDecode = lastDoneUs != 0 && arrivedUs - lastDoneUs >= pacer.pictureIntervalUs();
    return !FilePacer::tooLate(delayUs) || slowDecode || slowerThanRealTime();
}

void FilePass::pictureDone()
{
    const std::int64_t nowUs = clock->nowUs();
    if (lastDoneUs != 0)
        lastTookUs = nowUs - lastDoneUs;
    lastDoneUs = nowUs;
    if (showing)
        lastHandOutUs = handOut;
    showing = false;
}

void FilePass::decoderHeld(std::int64_t heldUs)
{
    const std::int64_t nowUs = clock->nowUs();
    while (!holds.empty() && holds.back().second <= heldUs)
        holds.pop_back();
    while (!holds.empty() && holds.front().first < nowUs - kHoldRememberedUs)
        holds.pop_front();
    holds.emplace_back(nowUs, heldUs);
}

std::int64_t FilePass::soundLeadUs() const
{
    const std::int64_t nowUs = clock->nowUs();
    for (const auto& [atUs, heldUs] : holds) {
        if (atUs >= nowUs - kHoldRememberedUs)
            return kSoundLeadUs + std::min(heldUs, kLateSoundLeadUs);
    }
    return kSoundLeadUs;
}

std::int64_t FilePass::startOverUs(int threads) const
{
    const std::int64_t perPictureUs = std::max(pacer.pictureIntervalUs(), lastTookUs);
    return std::min(std::int64_t(std::max(1, threads)) * perPictureUs, kLateSoundLeadUs);
}

std::int64_t FilePass::startNextPass()
{
    lastArrivedUs = 0;
    const std::int64_t passedOver = std::exchange(passedOverTo, kNone);
    const std::int64_t nowUs = clock->nowUs();
    return passedOver == kNone ? pacer.continueAfterSeam(nowUs) : pacer.continueAfterSeam(nowUs, passedOver);
}

std::int64_t FilePass::seamSoundLeadUs(std::int64_t nextUs, int threads) const
{
    const std::int64_t waitUs = std::max<std::int64_t>(0, pacer.wallAtUs(nextUs) - clock->nowUs());
    return waitUs + soundLeadUs() + startOverUs(threads);
}
