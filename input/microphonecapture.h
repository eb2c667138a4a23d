#pragma once

#include "avglue/avptr.h"
#include "avglue/mediafailure.h"

#include <QString>

#include <functional>

struct PlaybackRequest;
class SoundDecoder;
class SoundQueue;

// A source's separate microphone (its "audioSource" item), read on the
// microphone thread into the decoder's sound queue while the source plays,
// its device buffer kept empty while it is paused.
//
// Threads: the microphone thread alone runs it; it reads the playback
// request (atomics) and pushes into the sound queue (guarded by its own
// lock).
class MicrophoneCapture {
public:
    // request and queue outlive the capture; failed is called on the
    // microphone thread with why the microphone could not be opened.
    MicrophoneCapture(const QString& microphone, PlaybackRequest& request, SoundQueue& queue,
                      std::function<void(const MediaFailure&)> failed);

    // Opens the microphone and reads it until the decoder stops.
    void run();

private:
    // Opens the microphone with its sound decoder in `sound`; null (the
    // failure told) when it cannot.
    av::InputPtr open(void* interruptOpaque, SoundDecoder& sound, int* index);

    const QString microphone;
    PlaybackRequest& request;
    SoundQueue& queue;
    const std::function<void(const MediaFailure&)> failed;
};
