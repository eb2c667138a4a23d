/*
 * Decides whether a live picture is dropped because it trails the sound. With deviceSoundLeads,
 * its time is compared with the newest decoded sound that soundDecoded records. With
 * separateSound, the video time elapsed since an origin is compared with the audio clock's elapsed
 * samples. restart clears both origins.
 */
#include "input/livesoundsync.h"

#include "input/mediatime.h"
#include "input/soundqueue.h"

#include <algorithm>

void LiveSoundSync::setAudioClock(std::shared_ptr<std::function<long long()>> clock)
{
    std::lock_guard lock(clockMutex);
    audioClock = std::move(clock);
}

void LiveSoundSync::soundDecoded(std::int64_t mediaUs)
{
    std::int64_t current = newestSoundUs.load();
    // A compare-exchange loop keeps the maximum across threads; the first value replaces kNoTime.
    while (!newestSoundUs.compare_exchange_weak(current, current == kNoTime ? mediaUs : std::max(current, mediaUs))) {
    }
}

void LiveSoundSync::restart()
{
    videoOriginUs = kNoTime;
    clockOriginFrames = kNoTime;
    newestSoundUs = kNoTime;
}

std::int64_t LiveSoundSync::readAudioClock()
{
    std::lock_guard lock(clockMutex);
    if (!audioClock || !*audioClock)
        return kNoTime;
    return (*audioClock)();
}

bool LiveSoundSync::dropsPicture(std::int64_t ptsUs)
{
    if (deviceSoundLeads) {
        const std::int64_t newest = newestSoundUs.load();
        // The picture is dropped when its time is more than kDeviceSoundLeadUs past the newest
        // sound.
        return newest != kNoTime && newest + kDeviceSoundLeadUs < ptsUs;
    }
    if (!separateSound)
        return false;
    const std::int64_t c = readAudioClock();
    if (c == kNoTime)
        return false;
    // The first picture that finds a running clock sets both origins and is always kept.
    if (videoOriginUs == kNoTime) {
        videoOriginUs = ptsUs;
        clockOriginFrames = c;
        return false;
    }
    const std::int64_t audioElapsedUs = mediatime::usFromSamples(c - clockOriginFrames, SoundQueue::kOutputSampleRate);
    const std::int64_t videoElapsedUs = ptsUs - videoOriginUs;
    // Example: the video advanced 1 s while the clock advanced 1.2 s, giving -0.2 s; the picture
    // is dropped when that is below -kMicrophoneLagUs.
    return videoElapsedUs - audioElapsedUs < -kMicrophoneLagUs;
}
