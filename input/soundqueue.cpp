#include "input/soundqueue.h"

#include "input/mediatime.h"

#include <algorithm>

using mediatime::samplesFromUs;
using mediatime::usFromSamples;

void SoundQueue::clear(bool fadeIn)
{
    std::lock_guard lock(mutex);
    queue.clear();
    queueHeadSamples = kNoTime;
    // Whatever comes next starts a new stretch of the file: it waits for
    // the picture that anchors the clock again.
    pictureClock.reset();
    soundHeard = false;
    fadeInRemaining = fadeIn ? kFadeInStart : 0;
}

void SoundQueue::push(const float* samples, int frames, std::int64_t mediaUs)
{
    if (!samples || frames <= 0)
        return;
    std::lock_guard lock(mutex);
    // Chunks of one stretch follow each other: only the head's time is kept.
    // A queue that ran dry starts a stretch anew, which may wait for its time.
    if (queue.empty()) {
        queueHeadSamples = mediaUs == kNoTime ? kNoTime : samplesFromUs(mediaUs, kOutputSampleRate);
        soundHeard = false;
    }
    queue.insert(queue.end(), samples, samples + std::size_t(frames) * 2);
    if (queue.size() > std::size_t(kCapFloats))
        dropLocked(std::int64_t(queue.size() - kCapFloats) / 2);
}

void SoundQueue::dropLocked(std::int64_t frames)
{
    const std::int64_t n = std::min<std::int64_t>(frames, std::int64_t(queue.size() / 2));
    if (n <= 0)
        return;
    queue.erase(queue.begin(), queue.begin() + std::ptrdiff_t(n * 2));
    if (queueHeadSamples != kNoTime)
        queueHeadSamples += n;
}

int SoundQueue::alignLocked(std::int64_t nowUs, int frames)
{
    if (!soundFollowsPictures || !pictureClock.anchored() || queueHeadSamples == kNoTime || queue.empty())
        return 0;
    // A read is the sound of the `frames` up to now.
    const std::int64_t headUs = usFromSamples(queueHeadSamples, kOutputSampleRate);
    const std::int64_t dueUs = pictureClock.mediaAtUs(nowUs) - usFromSamples(frames, kOutputSampleRate);
    const std::int64_t correctionUs = FilePacer::soundCorrectionUs(headUs, dueUs);
    const std::int64_t correction = samplesFromUs(correctionUs, kOutputSampleRate);
    if (correction < 0) {
        dropLocked(-correction);
        return 0;
    }
    // Sound that plays keeps its rate: when it is ahead, the pictures are
    // late, and they catch up (or are passed over) instead.
    if (soundHeard)
        return 0;
    // The silence stands for the time up to the head, so the head moves on
    // with it only as far as samples are really read.
    return int(std::min<std::int64_t>(correction, frames));
}

std::int64_t SoundQueue::queuedFrames() const
{
    std::lock_guard lock(mutex);
    return std::int64_t(queue.size() / 2);
}

int SoundQueue::read(float* out, int frames)
{
    if (!out || frames <= 0)
        return 0;
    const std::int64_t nowUs = clock->nowUs();
    std::lock_guard lock(mutex);
    // A file's sound before its first picture is not due yet.
    const bool waiting = soundFollowsPictures && !pictureClock.anchored();
    const int silent = waiting ? frames : alignLocked(nowUs, frames);
    std::fill(out, out + 2 * std::size_t(silent), 0.0f);
    int taken = 0;
    for (int i = silent; i < frames; ++i) {
        if (queue.size() < 2) {
            out[2 * i] = 0.0f;
            out[2 * i + 1] = 0.0f;
            continue;
        }
        float left = queue[0];
        float right = queue[1];
        queue.pop_front();
        queue.pop_front();
        ++taken;
        if (fadeInRemaining > 0) {
            const float gain = 1.0f - float(fadeInRemaining) / float(kFadeInStart);
            fadeInRemaining = std::max(fadeInRemaining - kFadeInStep, 0);
            left *= gain;
            right *= gain;
        }
        out[2 * i] = left;
        out[2 * i + 1] = right;
    }
    if (queueHeadSamples != kNoTime)
        queueHeadSamples += taken;
    if (taken > 0)
        soundHeard = true;
    return frames;
}

void SoundQueue::endPassAt(std::int64_t endUs)
{
    std::lock_guard lock(mutex);
    if (queueHeadSamples == kNoTime || queue.empty())
        return;
    const std::int64_t end = samplesFromUs(endUs, kOutputSampleRate);
    const std::int64_t queued = std::int64_t(queue.size() / 2);
    const std::int64_t over = queueHeadSamples + queued - end;
    if (over > 0) {
        // The encoder's padding after the pass's last sample, or sound that
        // outlasts the pictures: the next pass starts there instead.
        const std::int64_t n = std::min(over, queued);
        queue.erase(queue.end() - std::ptrdiff_t(n * 2), queue.end());
    } else if (over < 0) {
        // The file's sound ends before its pictures: silent up to the seam.
        const std::int64_t room = std::int64_t(kCapFloats - queue.size()) / 2;
        queue.insert(queue.end(), std::size_t(std::min(-over, room)) * 2, 0.0f);
    }
}

void SoundQueue::followPictures(bool on)
{
    std::lock_guard lock(mutex);
    soundFollowsPictures = on;
}

void SoundQueue::setPictureClock(const FilePacer& timeline)
{
    std::lock_guard lock(mutex);
    pictureClock = timeline;
}

void SoundQueue::resetPictureClock()
{
    std::lock_guard lock(mutex);
    pictureClock.reset();
}
