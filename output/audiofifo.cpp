/*
 * Keeps samples in one vector with a read position: append adds and drops the oldest beyond the
 * cap, take hands out a pointer into the vector, and compact erases the consumed front only now
 * and then.
 */
#include "output/audiofifo.h"

#include <algorithm>

namespace {

// The taken samples are dropped once more than this many have piled up.
constexpr std::size_t kCompactAfterSamples = 8191;

} // namespace

void AudioFifo::append(const std::int16_t* pcm, int frames)
{
    if (pcm && frames > 0)
        samples.insert(samples.end(), pcm, pcm + std::size_t(frames) * kChannels);
    const std::size_t unread = unreadSamples();
    // Over the cap the read position skips the oldest: 1,440,100 unread moves it on by 100
    // samples.
    if (unread > kMaxUnreadSamples)
        readPos += unread - kMaxUnreadSamples;
    compact();
}

void AudioFifo::padShortFrame(int frames)
{
    const std::size_t need = std::size_t(std::max(frames, 0)) * kChannels;
    const std::size_t unread = unreadSamples();
    // An empty FIFO gets no padding; only a partial last frame is completed.
    if (unread > 0 && unread < need)
        samples.resize(samples.size() + (need - unread), 0);
}

const std::int16_t* AudioFifo::take(int frames)
{
    // Compacting here, not after the take, keeps the pointer handed out valid until this next
    // call.
    compact();
    const std::size_t need = std::size_t(std::max(frames, 0)) * kChannels;
    if (need == 0 || unreadSamples() < need)
        return nullptr;
    const std::int16_t* out = samples.data() + readPos;
    readPos += need;
    return out;
}

void AudioFifo::clear()
{
    samples.clear();
    readPos = 0;
}

void AudioFifo::compact()
{
    // Erasing only past 8191 taken samples, or once all are read, keeps most takes from shifting
    // the vector.
    if (readPos != 0 && (readPos > kCompactAfterSamples || readPos >= samples.size())) {
        samples.erase(samples.begin(), samples.begin() + std::ptrdiff_t(std::min(readPos, samples.size())));
        readPos = 0;
    }
}
