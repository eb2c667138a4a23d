#include "support/mixerthread.h"

#include "base/handover.h"

#include <memory>

namespace testsupport {

MixerThread::MixerThread(MixerAudioSource* source, const Clock& clock)
    : m_mixer(new PreviewAudioMixer(source, nullptr, clock))
{
    m_mixer->moveToThread(&m_thread);
    QObject::connect(&m_thread, &QThread::started, m_mixer, &PreviewAudioMixer::startPreview);
}

MixerThread::~MixerThread()
{
    if (stop())
        delete m_mixer;
    else
        m_mixer->deleteLater(); // still on its thread: it goes when that thread's loop runs

}

void MixerThread::start()
{
    m_thread.start();
}

bool MixerThread::stop(int timeoutMs)
{
    if (!m_thread.isRunning())
        return true;
    // The thread quits from inside the queued call: a quit from here could
    // end its loop before the call has run.
    PreviewAudioMixer* mixer = m_mixer;
    QThread* thread = &m_thread;
    auto stopped = std::make_shared<HandOverPoint>();
    QMetaObject::invokeMethod(
        mixer,
        handedOver([mixer, thread, stopped] {
            mixer->stopAndReturnToMainThread();
            stopped->passed();
            thread->quit();
        }),
        Qt::QueuedConnection);
    const bool ended = m_thread.wait(timeoutMs);
    stopped->reached();
    return ended;
}

} // namespace testsupport
