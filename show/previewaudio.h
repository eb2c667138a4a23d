#pragma once

#include <memory>

class FramePipeline;
class PreviewAudioMixer;
class QThread;

// The one owner of the preview audio mixer and of the thread it runs on, and
// the one place where the mixer and the frame pipeline are linked and
// unlinked: the mixer reads the pipeline's channel audio, the pipeline's
// output reads the mixer's program tap and its decoders keep time by the
// mixer's sound device.
//
// Teardown goes in one order: the pipeline stops its output and lets go of
// the mixer, the mixer lets go of the pipeline, the mixer stops on its own
// thread and the thread ends. A mixer whose thread is wedged is left to stop
// and delete itself there once it runs again; it reads nothing by then.
//
// Threads: created, used and shut down on the GUI thread. The mixer it owns
// lives on the thread it owns (see PreviewAudioMixer for who touches what).
class PreviewAudio {
public:
    // Creates the mixer reading framePipeline, starts it on a new thread and
    // hands it to the pipeline's output. framePipeline is not owned and
    // outlives this object (or the shutDown call).
    explicit PreviewAudio(FramePipeline* framePipeline);
    ~PreviewAudio();
    PreviewAudio(const PreviewAudio&) = delete;
    PreviewAudio& operator=(const PreviewAudio&) = delete;

    // Null once shut down.
    PreviewAudioMixer* mixer() const { return audioMixer; }
    QThread* thread() const { return mixerThread.get(); }

    // Tears the pair down as the header says; once done, nothing of the
    // mixer reaches the pipeline any more, so the pipeline may go. False when
    // the mixer's thread did not stop in time and was left to end by itself.
    // Calls after the first do nothing and return true.
    bool shutDown();

private:
    FramePipeline* pipeline; // not owned; outlives this object
    // Owned, deleted by shutDown (or by itself on its thread when wedged).
    PreviewAudioMixer* audioMixer = nullptr;
    std::unique_ptr<QThread> mixerThread;
};
