#include "input/filepass.h"

#include <algorithm>
#include <utility>

std::int64_t FilePass::pictureArrives(std::int64_t mediaUs)
{
    arrivedUs = clock->nowUs();
    dueUs = arrivedUs + pacer.delayUs(mediaUs, arrivedUs);
    return dueUs;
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
    delayUs = dueUs - clock->nowUs();
    return FilePacer::waitUs(delayUs);
}

bool FilePass::shows() const
{
    const bool slowDecode = lastDoneUs != 0 && arrivedUs - lastDoneUs >= pacer.pictureIntervalUs();
    return !FilePacer::tooLate(delayUs) || slowDecode;
}

void FilePass::pictureDone()
{
    const std::int64_t nowUs = clock->nowUs();
    if (lastDoneUs != 0)
        lastTookUs = nowUs - lastDoneUs;
    lastDoneUs = nowUs;
}

std::int64_t FilePass::startOverUs(int threads) const
{
    const std::int64_t perPictureUs = std::max(pacer.pictureIntervalUs(), lastTookUs);
    return std::min(std::int64_t(std::max(1, threads)) * perPictureUs, kLateSoundLeadUs);
}

std::int64_t FilePass::startNextPass()
{
    const std::int64_t passedOver = std::exchange(passedOverTo, kNone);
    const std::int64_t nowUs = clock->nowUs();
    return passedOver == kNone ? pacer.continueAfterSeam(nowUs) : pacer.continueAfterSeam(nowUs, passedOver);
}

std::int64_t FilePass::seamSoundLeadUs(std::int64_t nextUs, int threads) const
{
    const std::int64_t waitUs = std::max<std::int64_t>(0, pacer.wallAtUs(nextUs) - clock->nowUs());
    return waitUs + kSoundLeadUs + startOverUs(threads);
}
