/*
 * Runs the owner's requests for one input source. The GUI thread posts each source change into a
 * one-slot mailbox, and the control thread runs it. applySource joins the old source's worker
 * threads, resets the shared PlaybackRequest and bumps generation, then starts a fresh decode
 * thread, plus a microphone thread when a separate audio device is named. runSource picks the part
 * that plays the source: a screen capture by scheme, otherwise a SourceSession run as a live
 * stream or a file. Reports from the workers reach the GUI thread as queued signals. Shutdown
 * stops the workers, waits for the mailbox to drain, refuses further commands, then joins the
 * control thread before the workers.
 */
#include "input/ffmpegvideodecoder.h"

#include "base/handover.h"
#include "input/fileplayback.h"
#include "input/filepass.h"
#include "input/inputsource.h"
#include "input/microphonecapture.h"
#include "input/playbackrules.h"
#include "input/screencapture.h"
#include "input/sourcecontext.h"
#include "input/sourcesession.h"
#include "platform/threadpriority.h"

#include <QTimer>
#include <QUrl>

#include <utility>

// FilePass must be able to account for as many frame threads as this decoder may ever give a file.
static_assert(FilePass::kMostFrameThreads >= FFmpegVideoDecoder::kMostFrameThreads);

FFmpegVideoDecoder::FFmpegVideoDecoder(FramePool* framePool, QObject* parent)
    : QObject(parent), outlet(framePool, generation, request.shownMs)
{
    // Emitted on the worker that converted the picture.
    outlet.setSourceInfoReport([this](int codedWidth, int codedHeight, int displayWidth, int displayHeight) {
        // The generation is read at the moment of the report, so it carries the number of the
        // source being decoded now.
        emit sourceVideoInfoChanged(codedWidth, codedHeight, displayWidth, displayHeight, generation.load());
    });
    signalWatch = new QTimer(this);
    signalWatch->setInterval(kSignalWatchIntervalMs);
    // Runs on the GUI thread every kSignalWatchIntervalMs while started; restartSignalWatch starts
    // it only for network URLs.
    connect(signalWatch, &QTimer::timeout, this, &FFmpegVideoDecoder::watchSignal);
    // Thread owner: FFmpegVideoDecoder
    controlThread = std::thread([this] { controlLoop(); });
}

FFmpegVideoDecoder::~FFmpegVideoDecoder() { shutdown(); }

void FFmpegVideoDecoder::shutdown()
{
    // A second call, or the destructor after an explicit shutdown, finds the control thread
    // already joined and returns.
    if (!controlThread.joinable())
        return;
    // Raised first so the current workers leave their loops, and a command that is now joining
    // them can finish.
    request.stopRequested = true;
    waitIdle();
    // No command is taken from here on, so no worker starts again.
    {
        std::lock_guard lock(mailboxMutex);
        // Set under the mailbox lock: postCommand drops anything posted after this, and
        // controlLoop returns once the mailbox is empty.
        exitRequested = true;
    }
    workCondition.notify_all();
    controlThread.join();
    // With the control thread gone, no applySource can start workers again, so this join is the
    // last.
    stopWorkers();
}

void FFmpegVideoDecoder::setClock(const Clock& timeSource)
{
    clock = &timeSource;
    outlet.setClock(timeSource);
    sound.setClock(timeSource);
}

// ---------------------------------------------------------------- control

void FFmpegVideoDecoder::postCommand(std::function<void()>&& command)
{
    std::function<void()> replaced;
    {
        std::lock_guard lock(mailboxMutex);
        if (exitRequested)
            return;
        // The command being replaced is dropped without running; `replaced` outlives the block, so
        // it is destroyed after the lock is released.
        replaced = std::exchange(pendingCommand, std::move(command));
    }
    workCondition.notify_one();
}

void FFmpegVideoDecoder::controlLoop()
{
    platform::applyThreadRole(platform::ThreadRole::Air, "decoder control");
    for (;;) {
        std::function<void()> command;
        {
            std::unique_lock lock(mailboxMutex);
            workCondition.wait(lock, [this] { return bool(pendingCommand) || exitRequested; });
            // An exit request ends the loop only when no command is waiting.
            if (!pendingCommand)
                return;
            command = std::exchange(pendingCommand, nullptr);
            // Set in the same locked step that empties the mailbox, so waitIdle never sees an idle
            // gap between taking a command and running it.
            commandRunning = true;
        }
        command();
        {
            std::lock_guard lock(mailboxMutex);
            commandRunning = false;
            // Waiters are woken only if no newer command arrived while this one ran.
            if (!pendingCommand)
                idleCondition.notify_all();
        }
    }
}

void FFmpegVideoDecoder::waitIdle()
{
    std::unique_lock lock(mailboxMutex);
    idleCondition.wait(lock, [this] { return !commandRunning && !pendingCommand; });
}

void FFmpegVideoDecoder::setSource(const QString& source)
{
    // Handled here rather than on the control thread because the timer belongs to the GUI thread.
    restartSignalWatch(source);
    postCommand([this, source] { applySource(source); });
}

void FFmpegVideoDecoder::restartSignalWatch(const QString& source)
{
    // restart answers true only when a lost signal had been reported, so the owner hears false
    // once.
    if (signalState.restart(clock->nowUs()))
        emit noSignalChanged(false);
    // Files and captures have no sender that can go quiet.
    if (!source.isEmpty() && inputSourceForm(source) == InputSourceForm::NetworkUrl)
        signalWatch->start();
    else
        signalWatch->stop();
}

void FFmpegVideoDecoder::watchSignal()
{
    // The wait as it is now (tests shorten it while a source plays).
    signalState.setQuietAfterUs(timeunits::msToUs(noSignalAfterMs));
    // Paused, ended, failed or still opening: no picture is due.
    if (signalState.look(clock->nowUs(), request.playing && decoding && sourceOpen, outlet.lastPictureCameUs()))
        emit noSignalChanged(signalState.signalLost());
}

void FFmpegVideoDecoder::applySource(const QString& source)
{
    {
        std::lock_guard lock(urlMutex);
        // The same URL is ignored while it is still running, but after a stop it is applied again,
        // which restarts it.
        if (source == url && !request.stopRequested)
            return;
    }
    // The duration is unknown until the new source opens.
    request.durationMs = -1;
    // The old workers are joined before url and request are reset, so no old thread reads the new
    // source's state.
    stopWorkers();
    sound.clear(false);
    {
        std::lock_guard lock(urlMutex);
        url = source;
    }
    // With no source or no frame pool, the decoder stays stopped with no separate sound.
    if (source.isEmpty() || !outlet.framePool()) {
        std::lock_guard lock(urlMutex);
        audioSource.clear();
        liveSync.setSeparateSound(false);
        liveSync.setDeviceSoundLeads(false);
        return;
    }
    const QString microphone = audioSourceOf(source);
    {
        std::lock_guard lock(urlMutex);
        audioSource = microphone;
    }
    liveSync.setSeparateSound(!microphone.isEmpty());

    // Held through the reset and the thread starts, so stopWorkers cannot join a source that has
    // only half started.
    std::lock_guard lock(threadMutex);
    request.lastShownMs = -1;
    request.lastRequestedMs = -1;
    request.shownMs = -1;
    request.endedOnce = false;
    request.seekRequested = true;
    liveSync.restart();
    outlet.forgetSourceSize();
    // Bumped before the decode thread starts, so every picture of the new source carries the new
    // number; an owner that read 4 expects 5.
    ++generation;
    // Lowered only after the old workers were joined, so the new threads do not end at their first
    // turn.
    request.stopRequested = false;
    // Until the new source opens, the signal watch counts no quiet time.
    sourceOpen = false;
    decoding = true;
    // Thread owner: FFmpegVideoDecoder
    decodeThread = std::thread([this] { runSource(); });
    if (!microphone.isEmpty())
        // Thread owner: FFmpegVideoDecoder
        microphoneThread = std::thread([this, microphone] {
            // A microphone failure reaches the GUI thread as a queued sourceFailed.
            MicrophoneCapture(microphone, request, sound, [this](const MediaFailure& f) { postSourceFailed(f); })
                .run();
        });
}

void FFmpegVideoDecoder::stopWorkers()
{
    std::lock_guard lock(threadMutex);
    // The flag stays raised after the joins; only applySource lowers it for the next source.
    request.stopRequested = true;
    if (microphoneThread.joinable())
        microphoneThread.join();
    if (decodeThread.joinable())
        decodeThread.join();
}

void FFmpegVideoDecoder::requestStop() { request.stopRequested = true; }

void FFmpegVideoDecoder::requestSeek() { request.seekRequested = true; }

void FFmpegVideoDecoder::setPlayback(qint64 requestedMs, bool wantPlaying)
{
    playbackrules::PlaybackState state;
    state.durationMs = request.durationMs.load();
    state.positionMs = request.positionMs.load();
    state.playing = request.playing.load();
    state.lastRequestedMs = request.lastRequestedMs.load();
    state.shownMs = request.shownMs.load();
    state.endedOnce = request.endedOnce.load();
    state.looping = request.looping.load();
    // The snapshot is loaded field by field, not as one atomic whole.
    const playbackrules::PlaybackOutcome next = playbackrules::applyRequest(state, requestedMs, wantPlaying);
    // The seek and flush flags are only ever raised here; the decode thread
    // lowers them once it has acted.
    if (next.leaveEnded)
        request.endedOnce = false;
    request.positionMs = next.positionMs;
    request.playing = next.playing;
    if (next.flushAudio)
        request.flushAudioRequested = true;
    if (next.requestSeek) {
        // The pictures shown so far no longer say where the playback is.
        request.shownMs = -1;
        request.seekRequested = true;
    }
    // Stores the resolved position, not the raw request, so the next call compares against where
    // playback was put.
    request.lastRequestedMs = next.positionMs;
}

qint64 FFmpegVideoDecoder::playingAtMs() const
{
    // shownMs is also -1 right after a seek, until a picture is handed out.
    return request.playing.load() ? request.shownMs.load() : -1;
}

void FFmpegVideoDecoder::setLooping(bool on)
{
    request.looping = on;
    // Turning looping on clears the ended mark, so an ended file no longer counts as finished.
    if (on)
        request.endedOnce = false;
}

void FFmpegVideoDecoder::setFrameCallback(std::function<void(FrameTokenPtr)>&& callback)
{
    outlet.setFrameCallback(std::move(callback));
}

void FFmpegVideoDecoder::setOutputSize(int width, int height) { outlet.setOutputSize(width, height); }

QSize FFmpegVideoDecoder::effectiveOutputSize() const { return outlet.effectiveOutputSize(); }

void FFmpegVideoDecoder::setAudioClock(std::shared_ptr<std::function<long long()>> audioClock)
{
    liveSync.setAudioClock(std::move(audioClock));
}

int FFmpegVideoDecoder::readAudio(float* out, int frames) { return sound.read(out, frames); }

int FFmpegVideoDecoder::videoDecoderThreads(int width, int height, bool live, int cores)
{
    return decodethreads::videoDecoderThreads(width, height, live, cores);
}

int FFmpegVideoDecoder::conversionThreads(int width, int height, int cores)
{
    return decodethreads::conversionThreads(width, height, cores);
}

// ---------------------------------------------------------------- reports

void FFmpegVideoDecoder::postPlaybackEnded()
{
    // The queued call emits on the thread this object lives on.
    QMetaObject::invokeMethod(this, handedOver([this] { emit playbackEndedNaturally(); }), Qt::QueuedConnection);
}

void FFmpegVideoDecoder::postDecodeError(const QString& message)
{
    QMetaObject::invokeMethod(this, handedOver([this, message] { emit decodeError(message); }), Qt::QueuedConnection);
}

void FFmpegVideoDecoder::postSourceFailed(const MediaFailure& failure)
{
    QMetaObject::invokeMethod(this, handedOver([this, failure] { emit sourceFailed(failure); }), Qt::QueuedConnection);
}

// ---------------------------------------------------------------- decode thread

SourceContext FFmpegVideoDecoder::sourceContext()
{
    // The context lends references to this object's members, and callbacks that capture this;
    // every worker using it is joined before the object goes away.
    return SourceContext{*clock,
                         request,
                         outlet,
                         sound,
                         liveSync,
                         [this](const MediaFailure& failure) { postSourceFailed(failure); },
                         [this](const QString& message) { postDecodeError(message); },
                         [this] { postPlaybackEnded(); },
                         audioEnabled,
                         openedVideoThreads,
                         extraDecodeUs};
}

void FFmpegVideoDecoder::runSource()
{
    platform::applyThreadRole(platform::ThreadRole::Air, "decode");
    struct LeaveDecoding {
        std::atomic<bool>& flag;
        // Clears decoding on every way out, the early returns included, so the signal watch stops
        // expecting pictures.
        ~LeaveDecoding() { flag = false; }
    } leave{decoding};
    QString source;
    QString microphone;
    {
        // Copied under the lock because the control thread writes these fields.
        std::lock_guard lock(urlMutex);
        source = url;
        microphone = audioSource;
    }
    if (source.isEmpty())
        return;
    liveSync.setDeviceSoundLeads(false);
    liveSync.restart();
    const SourceContext context = sourceContext();
    // The scheme is parsed tolerantly and lower-cased, so "Desktop:" matches too.
    const QString scheme = QUrl(source, QUrl::TolerantMode).scheme().toLower();
    if (scheme == QLatin1String("desktop") || scheme == QLatin1String("wgc")) {
        // A capture has no open step, so it counts as open at once.
        sourceOpen = true;
        ScreenCapture capture(context, source);
        if (scheme == QLatin1String("desktop"))
            capture.runDesktop();
        else
            capture.runWindow();
        return;
    }
    auto session = std::make_unique<SourceSession>(context, source, microphone);
    // On a failed open sourceOpen stays false, so the signal watch counts no quiet time.
    if (!session->open())
        return;
    sourceOpen = true;
    // The session's ownership moves into the part that plays it and ends with that part.
    if (session->live)
        LiveStream(context, std::move(session)).run();
    else
        FilePlayback(context, std::move(session)).run();
}
