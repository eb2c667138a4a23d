#pragma once

#include "avglue/mediafailure.h"
#include "base/clock.h"

#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>

class LiveSoundSync;
class PictureOutlet;
class SoundQueue;
struct PlaybackRequest;

// What a decoder lends the parts that run one of its sources on its decode
// thread (a file's playback, a live stream, a capture): the clock every
// timing decision reads, the owner's requests, where pictures and sound go,
// and how a failure or an end is told. Everything referred to is the
// decoder's and outlives the parts; the reports post to the owner's thread
// and may be called on any worker thread.
struct SourceContext {
    const Clock& clock;
    PlaybackRequest& request;
    PictureOutlet& outlet;
    SoundQueue& sound;
    LiveSoundSync& liveSync;
    std::function<void(const MediaFailure&)> sourceFailed;
    std::function<void(const QString&)> decodeError;
    std::function<void()> playbackEnded;
    // Read as a source opens: overlay decoders decode no sound.
    const std::atomic<bool>& audioEnabled;
    // Tests: the open video decoder's threads, and how much longer each
    // file picture takes to decode, as on a machine too slow for the file.
    std::atomic<int>& openedVideoThreads;
    const std::atomic<std::int64_t>& extraDecodeUs;
};
