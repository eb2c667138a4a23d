#include "show/previewaudio.h"

#include "base/handover.h"
#include "engine/previewaudiomixer.h"
#include "show/framepipeline.h"
#include "platform/threadpriority.h"

#include <QCoreApplication>
#include <QDebug>
#include <QThread>

#include <mutex>

namespace {

// How long shutdown waits for the preview-audio thread.
constexpr int kMixerStopWaitMs = 2000;
constexpr int kMixerStopGraceMs = 1000;
constexpr int kAudioThreadWaitMs = 3000;

} // namespace

PreviewAudio::PreviewAudio(FramePipeline* framePipeline)
    : pipeline(framePipeline)
    , audioMixer(new PreviewAudioMixer(framePipeline))
    // Thread owner: PreviewAudio
    , mixerThread(std::make_unique<QThread>())
{
    audioMixer->moveToThread(mixerThread.get());
    QObject::connect(mixerThread.get(), &QThread::started, audioMixer, [] { platform::applyThreadRole(platform::ThreadRole::Air, "preview audio"); });
    QObject::connect(mixerThread.get(), &QThread::started, audioMixer, &PreviewAudioMixer::startPreview);
    mixerThread->start(QThread::InheritPriority);
    if (pipeline)
        pipeline->setPreviewAudioMixerForOutput(audioMixer);
}

PreviewAudio::~PreviewAudio()
{
    shutDown();
}

bool PreviewAudio::shutDown()
{
    PreviewAudioMixer* mixer = audioMixer;
    audioMixer = nullptr;
    std::unique_ptr<QThread> thread = std::move(mixerThread);
    if (!mixer)
        return true;

    // The encode worker reads the mixer's tap until the output has stopped;
    // after that nothing of the pipeline reads the mixer, and from here on
    // no tick reads the pipeline, even one that runs after the wait below
    // gave up on the mixer's thread.
    if (pipeline)
        pipeline->detachPreviewAudioMixer(mixer);
    mixer->detachSource();

    // The mixer's timer and sound sink belong to its thread: it is stopped
    // there, and the thread quits only from inside that stop, never before it
    // ran.
    bool abandoned = false;
    QThread* ownThread = mixer->thread();
    QThread* appThread = QCoreApplication::instance() ? QCoreApplication::instance()->thread() : nullptr;
    if (!ownThread || !appThread || ownThread == appThread) {
        mixer->stopAndReturnToMainThread();
        delete mixer;
    } else if (ownThread->isRunning()) {
        struct StopState {
            std::mutex mutex;
            bool done = false;
            bool abandoned = false;
        };
        auto state = std::make_shared<StopState>();
        QMetaObject::invokeMethod(
            mixer,
            handedOver([mixer, ownThread, state, appThread] {
                std::lock_guard<std::mutex> lock(state->mutex);
                mixer->stopPreview();
                if (state->abandoned) {
                    delete mixer; // on its own thread, with its timer and sink
                } else {
                    mixer->moveToThread(appThread);
                    state->done = true;
                }
                ownThread->quit();
            }),
            Qt::QueuedConnection);
        const bool ended = ownThread->wait(kMixerStopWaitMs);
        {
            // Taken whether the wait ended or not: what the stop did on the
            // mixer's thread is seen here before the mixer is deleted.
            std::lock_guard<std::mutex> lock(state->mutex);
            if (!ended && !state->done) {
                qWarning("Preview audio thread shutdown exceeded 2 seconds");
                state->abandoned = true;
                abandoned = true;
            }
        }
        if (!abandoned) {
            ownThread->wait(kMixerStopGraceMs);
            delete mixer;
        }
    } else {
        qWarning("Preview audio thread already stopped before mixer cleanup");
        delete mixer;
    }

    if (!abandoned)
        thread->quit();
    if (!thread->wait(abandoned ? kAudioThreadWaitMs : kMixerStopGraceMs)) {
        qWarning("Preview audio thread did not stop before window destruction");
        // The thread object goes once the thread has ended by itself.
        QThread* leftRunning = thread.release();
        QObject::connect(leftRunning, &QThread::finished, leftRunning, &QObject::deleteLater);
        return false;
    }
    return !abandoned;
}
