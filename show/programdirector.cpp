#include "show/programdirector.h"

#include "base/handover.h"
#include "base/timeunits.h"
#include "engine/compositioncontroller.h"
#include "engine/loadimagescaled.h"
#include "engine/overlaymanager.h"
#include "engine/picturereadpool.h"
#include "engine/stillpicturecanvas.h"
#include "platform/threadpriority.h"
#include "show/framepipeline.h"

#include <QDebug>
#include <QTimer>

#include <algorithm>
#include <cmath>

namespace {

constexpr int kSlideshowDefaultMs = 2000;
// While the program channel plays during output: after this long without a
// picture from it.
constexpr qint64 kRecomposeEveryMs = 999;
constexpr int kStaticOverlayEveryTicks = 3;
// A program channel that sends no picture this long after it was cut to, or
// while it plays, is reported to the operator.
constexpr qint64 kNoPictureNoticeMs = 2000;
constexpr int kFallbackImageSide = 1920;
constexpr int kMinPumpMs = 1;
constexpr int kMaxPumpMs = 200;
constexpr int kMinSlideMs = 200;
constexpr int kMaxSlideMs = 120000;
// Two readers keep ahead of any interval while leaving the cores to the
// composer and the encoder.
constexpr int kSlideshowReaders = 2;

// A long show holds many full-size pictures; freeing them on the GUI thread
// would stall the window and the program with it. They go to the picture
// readers, not to the slideshow's own pool: a start or stop clears that
// pool's queue, and a cleared task would free them here after all.
void releaseInBackground(QList<QImage> pictures)
{
    if (pictures.isEmpty())
        return;
    pictureReadPool().start(handedOver([pictures = std::move(pictures)]() mutable {
        platform::applyThreadRole(platform::ThreadRole::Background);
        pictures.clear();
    }));
}

// The composition tick makes the idle picture the preview shows and moves
// the program clock: once an output interval, to the ms a timer keeps.
int compositionIntervalMs(OutputRate rate)
{
    return int(std::max<std::int64_t>(1, timeunits::nsToMsRounded(rate.intervalNs())));
}

} // namespace

int stillPumpWaitMs(std::int64_t nowNs, std::int64_t nextDueNs)
{
    const std::int64_t waitNs = nextDueNs - nowNs;
    const std::int64_t ms = waitNs <= 0 ? 0 : timeunits::nsToMsUp(waitNs);
    return int(std::clamp<std::int64_t>(ms, kMinPumpMs, kMaxPumpMs));
}

int clampSlideshowIntervalMs(int intervalMs)
{
    return std::clamp(intervalMs, kMinSlideMs, kMaxSlideMs);
}

ProgramDirector::ProgramDirector(FramePipeline* pipeline, CompositionController* composition,
                                 OverlayManager* overlays, QObject* parent, const Clock& directorClock)
    : QObject(parent)
    , framePipeline(pipeline)
    , compositionController(composition)
    , overlayManager(overlays)
    , clock(directorClock)
    , programClock(directorClock)
    , compositionTimer(new QTimer(this))
    , slideshowTimer(new QTimer(this))
    , stillPumpTimer(new QTimer(this))
{
    // Program time starts at 0 and running; its timer starts with the tick.
    programClock.running = true;
    followOutputRate();
    connect(compositionTimer, &QTimer::timeout, this, &ProgramDirector::onCompositionTick);
    slideshowTimer->setInterval(kSlideshowDefaultMs);
    connect(slideshowTimer, &QTimer::timeout, this, &ProgramDirector::advanceImageSlideshow);
    stillPumpTimer->setTimerType(Qt::PreciseTimer);
    stillPumpTimer->setSingleShot(true);
    connect(stillPumpTimer, &QTimer::timeout, this, &ProgramDirector::pumpStillPicture);
    slideshowPool.setMaxThreadCount(kSlideshowReaders);
}

ProgramDirector::~ProgramDirector()
{
    // A read still running posts to this object; it must end first.
    slideshowPool.clear();
    slideshowPool.waitForDone();
}

void ProgramDirector::shutdown()
{
    compositionTimer->stop();
    slideshowTimer->stop();
    stopStillPump();
    cancelSlideshowLoad();
    slideshowPool.waitForDone();
}

void ProgramDirector::setChannelStatusReader(ChannelStatusReader reader)
{
    channelStatusReader = std::move(reader);
}

void ProgramDirector::start()
{
    if (framePipeline) {
        connect(framePipeline, &FramePipeline::baseFrameReady, this, &ProgramDirector::onBaseFrameReady);
        connect(framePipeline, &FramePipeline::overlayFrameReady, this, &ProgramDirector::onOverlayFrameReady);
    }
    if (overlayManager) {
        connect(overlayManager, &OverlayManager::overlayChanged, this, &ProgramDirector::scheduleProgramRefresh,
                Qt::DirectConnection);
        connect(overlayManager, &OverlayManager::overlayLayoutChanged, this, &ProgramDirector::updateIdleProgram,
                Qt::QueuedConnection);
    }
    if (compositionController)
        connect(compositionController, &CompositionController::programStateChanged, this,
                &ProgramDirector::syncChannelSources);
    programClock.reset(0, true);
    compositionTimer->start();
    syncChannelSources();
}

ProgramChannelStatus ProgramDirector::channelStatus(int channel) const
{
    if (channel < 0 || channel >= kChannels || !channelStatusReader)
        return {};
    return channelStatusReader(channel);
}

int ProgramDirector::programChannelIndex() const
{
    if (!compositionController)
        return -1;
    const int source = compositionController->programSource();
    return source >= 1 && source <= kChannels ? source - 1 : -1;
}

bool ProgramDirector::programChannelHasSource() const
{
    const int channel = programChannelIndex();
    return channel >= 0 && !channelStatus(channel).source.isEmpty();
}

bool ProgramDirector::inImageMode() const
{
    return compositionController && compositionController->programSource() == ProgramState::kStillImage
        && !slideshowImages.isEmpty();
}

const QImage& ProgramDirector::currentSlideshowImage() const
{
    static const QImage none;
    if (slideshowImages.isEmpty())
        return none;
    return slideshowImages[slideshowIndex % slideshowImages.size()];
}

OverlayManager* ProgramDirector::overlayModel()
{
    return overlayManager;
}

void ProgramDirector::restartProgramClock()
{
    programClock.reset(0, true);
    programClock.restartTimer();
}

void ProgramDirector::setProgramClockPosition(qint64 ms)
{
    programClock.setPositionMs(ms);
}

void ProgramDirector::setChannelLooping(int channel, bool loop)
{
    if (framePipeline)
        framePipeline->setChannelLooping(channel, loop);
}

void ProgramDirector::syncChannelSources()
{
    if (!framePipeline || !overlayManager || !compositionController)
        return;
    QString sources[kChannels];
    for (int i = 0; i < kChannels; ++i)
        sources[i] = channelStatus(i).source;
    framePipeline->setChannelSources(sources);
    // A playing program channel brings its next picture within a frame; a
    // copy of the last one now (a file loaded on another channel, an
    // arrangement's base clip among them) would only send a picture again.
    refreshProgramRouting(true);
}

void ProgramDirector::refreshProgramRouting(bool skipWhenChannelPlays)
{
    if (!framePipeline || !overlayManager || !compositionController)
        return;
    framePipeline->applyProgramState(compositionController->snapshot(), overlayManager);
    if (skipWhenChannelPlays && programChannelHasSource() && channelStatus(programChannelIndex()).playing)
        return;
    updateIdleProgram();
    framePipeline->recomposeProgram();
}

void ProgramDirector::scheduleProgramRefresh()
{
    if (programRefreshPending)
        return;
    programRefreshPending = true;
    QTimer::singleShot(0, this, [this] {
        programRefreshPending = false;
        refreshProgramRouting(true);
    });
}

void ProgramDirector::updateIdleProgram()
{
    if (framePipeline && !inImageMode() && !programChannelHasSource()) {
        submitIdlePicture(true);
        updateStillPump();
    }
}

void ProgramDirector::submitIdlePicture(bool again)
{
    std::vector<std::int64_t> dueTimes = stillDueTimes(again);
    if (dueTimes.empty()) {
        if (!framePipeline->isOutputRunning())
            framePipeline->submitBlankFrame(programClock.positionMs);
        return;
    }
    framePipeline->submitBlankFrame(programClock.positionMs, std::move(dueTimes));
}

std::vector<std::int64_t> ProgramDirector::stillDueTimes(bool again)
{
    if (!framePipeline || !framePipeline->isOutputRunning())
        return {};
    return stillGrid.due(clock.nowNs(), framePipeline->outputRate(), again);
}

qint64 ProgramDirector::nextImageFramePts()
{
    if (!imagePtsOriginNs)
        imagePtsOriginNs = clock.nowNs();
    return timeunits::nsToUs(clock.nowNs() - *imagePtsOriginNs);
}

void ProgramDirector::stopStillPump()
{
    stillPumpTimer->stop();
    imagePtsOriginNs.reset();
    // The grid runs on while the output does: a still picture that follows
    // another source stands at its last point too, in place of a picture
    // of that source still being composed when the cut dropped it.
}

bool ProgramDirector::stillPumpWanted() const
{
    return framePipeline && framePipeline->isOutputRunning() && (inImageMode() || !programChannelHasSource());
}

void ProgramDirector::updateStillPump()
{
    if (!framePipeline)
        return;
    if (stillPumpWanted()) {
        if (!imagePtsOriginNs)
            imagePtsOriginNs = clock.nowNs();
        if (!stillPumpTimer->isActive())
            stillPumpTimer->start(stillGrid.started() ? stillPumpWaitMs(clock.nowNs(), stillGrid.nextDueNs()) : kMinPumpMs);
        return;
    }
    stopStillPump();
}

void ProgramDirector::pumpStillPicture()
{
    if (!stillPumpWanted()) {
        stopStillPump();
        return;
    }
    if (!inImageMode()) {
        submitIdlePicture(false);
    } else {
        std::vector<std::int64_t> dueTimes = stillDueTimes(false);
        if (!dueTimes.empty())
            framePipeline->submitImageFrame(currentSlideshowImage(), nextImageFramePts(), std::move(dueTimes));
    }
    // The next tick at the next grid point.
    updateStillPump();
}

void ProgramDirector::pushCurrentSlideshowImage()
{
    if (!framePipeline)
        return;
    if (framePipeline->isOutputRunning())
        framePipeline->submitImageFrame(currentSlideshowImage(), nextImageFramePts(), stillDueTimes(true));
    else
        framePipeline->submitImageFrameMs(currentSlideshowImage(), programClock.positionMs);
}

void ProgramDirector::endSlideshow()
{
    cancelSlideshowLoad();
    lastRecomposeMs.reset();
    stopStillPump();
    slideshowTimer->stop();
    slideshowLoop = true;
    slideshowIndex = 0;
    slideshowStepWaiting = false;
    slideshowStarted = false;
    releaseInBackground(std::exchange(slideshowImages, {}));
}

void ProgramDirector::cancelSlideshowLoad()
{
    ++slideshowGeneration;
    slideshowPool.clear();
    slideshowLoading = false;
    slideshowReads.clear();
    slideshowReadsTaken = 0;
}

void ProgramDirector::stopImagePlayback(bool resetClock)
{
    endSlideshow();
    emit programPictureCleared();
    if (compositionController)
        compositionController->setProgramSource(0, QString());
    if (resetClock)
        programClock.reset(0, true);
    syncChannelSources();
    updateIdleProgram();
    emit slideshowPlayingChanged(false);
}

void ProgramDirector::takeProgramOffChannel()
{
    if (compositionController)
        compositionController->setProgramSource(0, QString());
    programClock.setRunning(true);
    syncChannelSources();
}

void ProgramDirector::switchProgramToChannel(int channel, bool followChannel)
{
    if (channel < 0 || channel >= kChannels)
        return;
    const bool loaded = !channelStatus(channel).source.isEmpty();
    if (loaded && compositionController) {
        // Straight from the old source to the channel: through "nothing"
        // the program would show the idle picture and clear the preview
        // until the channel's first picture. The old picture stays until
        // then.
        endSlideshow();
        emit slideshowPlayingChanged(false);
    } else {
        stopImagePlayback(false);
    }
    emit programChannelChosen(channel);
    waitForProgramPicture();
    if (loaded && compositionController)
        compositionController->setProgramSource(channel + 1, channelStatus(channel).source);
    if (followChannel) {
        ProgramChannelStatus status = channelStatus(channel);
        // The strip shows where a playing channel was when the window last
        // had time to look, on a busy machine well behind its decoder:
        // asking for that would seek the channel back on the cut.
        if (status.playing && framePipeline) {
            if (const qint64 atMs = framePipeline->channelPlayingAtMs(channel); atMs >= 0)
                status.positionMs = atMs;
        }
        programClock.reset(status.positionMs, status.playing);
        if (framePipeline)
            framePipeline->setChannelPlayback(channel, status.positionMs, status.playing);
    } else if (framePipeline) {
        framePipeline->setChannelPlayback(channel, programClock.positionMs, programClock.running);
    }
    syncChannelSources();
}

void ProgramDirector::startImagePlayback(const QStringList& paths, int intervalMs, bool resetClock, bool loop)
{
    if (paths.isEmpty())
        return;
    emit programChannelChosen(-1);
    cancelSlideshowLoad();
    // The show on program, if any, holds its picture until the new one's
    // first picture is read, but no longer steps.
    slideshowTimer->stop();
    slideshowStepWaiting = false;
    pendingIntervalMs = intervalMs;
    pendingResetClock = resetClock;
    pendingLoop = loop;
    slideshowStarted = false;
    slideshowLoading = true;
    slideshowReads.resize(paths.size());
    // Pictures are read already scaled to the output size: a folder of camera
    // photos at full size would take gigabytes.
    int maxSide = kFallbackImageSide;
    QSize canvas;
    if (framePipeline) {
        const QSize out = framePipeline->effectiveOutput().resolution.effective;
        if (out.width() > 0 && out.height() > 0) {
            maxSide = qMax(out.width(), out.height());
            canvas = out;
        }
    }
    const quint64 generation = slideshowGeneration;
    for (int i = 0; i < paths.size(); ++i) {
        slideshowPool.start(handedOver([this, generation, i, maxSide, canvas, path = paths[i]] {
            // Reading gives way to the air: on a machine with few cores, a
            // folder of big pictures would otherwise take turns with the
            // compose thread and the encoder and cost frames on air.
            platform::applyThreadRole(platform::ThreadRole::Background);
            QImage image = loadImageScaled(path, maxSide, true);
            // Letterboxed here, not on the compose thread, which would hold
            // the program for as long as a big picture takes to paint.
            if (!image.isNull() && !canvas.isEmpty())
                image = stillPictureCanvas(image, canvas);
            // The destructor waits for this task; a result posted to a
            // director gone since is dropped with its event.
            QMetaObject::invokeMethod(
                this,
                handedOver([this, generation, i, image = std::move(image)]() mutable {
                    onSlideshowPictureRead(generation, i, std::move(image));
                }),
                Qt::QueuedConnection);
        }));
    }
}

void ProgramDirector::onSlideshowPictureRead(quint64 generation, int index, QImage image)
{
    if (generation != slideshowGeneration || index < 0 || index >= slideshowReads.size())
        return;
    slideshowReads[index] = std::move(image);
    // Pictures join the show in path order; a later one waits for those before it.
    bool grew = false;
    bool first = false;
    while (slideshowReadsTaken < slideshowReads.size() && slideshowReads[slideshowReadsTaken].has_value()) {
        QImage next = *std::exchange(slideshowReads[slideshowReadsTaken], QImage());
        ++slideshowReadsTaken;
        if (next.isNull())
            continue;
        if (!slideshowStarted) {
            slideshowStarted = true;
            first = true;
            releaseInBackground(std::exchange(slideshowImages, {}));
            slideshowIndex = 0;
        }
        slideshowImages.append(std::move(next));
        grew = true;
    }
    const bool allRead = slideshowReadsTaken == slideshowReads.size();
    if (allRead) {
        slideshowLoading = false;
        slideshowReads.clear();
        slideshowReadsTaken = 0;
    }
    if (!slideshowStarted) {
        // Not one readable picture: the show does not start, and an older
        // one stays stopped.
        if (allRead)
            endSlideshow();
        return;
    }
    if (first) {
        beginSlideshow();
        return;
    }
    if (slideshowStepWaiting && (grew || allRead)) {
        slideshowStepWaiting = false;
        advanceImageSlideshow();
    }
}

void ProgramDirector::beginSlideshow()
{
    slideshowLoop = pendingLoop;
    lastRecomposeMs.reset();
    if (pendingResetClock)
        programClock.reset(0, true);
    if (compositionController)
        compositionController->setProgramSource(ProgramState::kStillImage, QString());
    syncChannelSources();
    if (framePipeline && framePipeline->isOutputRunning()) {
        framePipeline->submitImageFrame(currentSlideshowImage(), nextImageFramePts(), stillDueTimes(true));
        updateStillPump();
    } else {
        pushCurrentSlideshowImage();
    }
    slideshowTimer->setInterval(clampSlideshowIntervalMs(pendingIntervalMs));
    slideshowTimer->start();
    slideshowCountedNs = clock.nowNs();
    emit slideshowPlayingChanged(true);
}

void ProgramDirector::advanceImageSlideshow()
{
    // Before the new show's first picture the pictures are the old show's.
    if (slideshowImages.isEmpty() || !slideshowStarted)
        return;
    int next = slideshowIndex + 1;
    if (next >= slideshowImages.size() && slideshowLoading) {
        // The next picture is still being read: the step happens when it is.
        slideshowStepWaiting = true;
        return;
    }
    // Program time moves on by the time that passed since the last step,
    // not by the timer's interval: a timer that fires late (a busy machine,
    // a picture still being read) would leave the program behind the
    // schedule it drives. A part of a millisecond goes into the next step.
    const std::int64_t passedMs = timeunits::nsToMs(clock.nowNs() - slideshowCountedNs);
    slideshowCountedNs += timeunits::msToNs(passedMs);
    programClock.advance(passedMs);
    if (slideshowLoop) {
        next %= slideshowImages.size();
    } else if (next >= slideshowImages.size()) {
        slideshowTimer->stop();
        emit slideshowPlayingChanged(false);
        emit programMoved();
        return;
    }
    slideshowIndex = next;
    pushCurrentSlideshowImage();
    emit programMoved();
}

void ProgramDirector::setChannelPlayback(int channel, qint64 positionMs, bool playing)
{
    if (channel < 0 || channel >= kChannels || !framePipeline)
        return;
    framePipeline->setChannelPlayback(channel, positionMs, playing);
    if (channel == programChannelIndex())
        programClock.setRunning(playing);
}

void ProgramDirector::seekChannel(int channel, qint64 positionMs)
{
    if (channel < 0 || channel >= kChannels)
        return;
    if (channel == programChannelIndex())
        programClock.setPositionMs(positionMs);
    if (framePipeline)
        framePipeline->setChannelPlayback(channel, positionMs, channelStatus(channel).playing);
}

void ProgramDirector::refreshChannelSource(int channel)
{
    if (channel < 0 || channel >= kChannels)
        return;
    if (compositionController && channel == programChannelIndex()) {
        compositionController->setProgramSource(channel + 1, channelStatus(channel).source);
        waitForProgramPicture();
    }
    syncChannelSources();
}

void ProgramDirector::onOutputStarted()
{
    if (!framePipeline)
        return;
    if (inImageMode()) {
        syncChannelSources();
        lastRecomposeMs.reset();
        if (slideshowTimer->isActive())
            slideshowTimer->start();
        imagePtsOriginNs = clock.nowNs();
        stillGrid.restart();
        framePipeline->submitImageFrame(currentSlideshowImage(), nextImageFramePts(), stillDueTimes(true));
        updateStillPump();
    } else {
        stillGrid.restart();
        updateIdleProgram();
        framePipeline->recomposeProgram();
    }
}

void ProgramDirector::onOutputEnded()
{
    lastRecomposeMs.reset();
    stopStillPump();
}

void ProgramDirector::followOutputRate()
{
    const int intervalMs = compositionIntervalMs(framePipeline ? framePipeline->outputRate() : OutputRate{});
    if (compositionTimer->interval() != intervalMs)
        compositionTimer->setInterval(intervalMs);
}

void ProgramDirector::onCompositionTick()
{
    if (!framePipeline)
        return;
    followOutputRate();
    if (!inImageMode())
        composeOnTick();
    emit programMoved();
}

void ProgramDirector::composeOnTick()
{
    if (programChannelHasSource()) {
        const bool playing = channelStatus(programChannelIndex()).playing;
        watchProgramPictures(programChannelIndex(), playing);
        if (framePipeline->isOutputRunning() && !framePipeline->outputHasPicture()) {
            // Nothing has gone out yet and the channel sends nothing: the
            // idle picture keeps the output going until it does.
            framePipeline->submitBlankFrame(programClock.positionMs);
            return;
        }
        if (framePipeline->isOutputRunning()) {
            if (playing) {
                // Each picture the channel sends brings the overlays with
                // it; its last one is composed again only when none came
                // for a second, so that overlay changes still reach the
                // program. Beside the pictures that come, it would be one
                // picture twice in a recording every second.
                const qint64 now = clock.nowMs();
                if (!lastRecomposeMs) {
                    lastRecomposeMs = now;
                } else if (now - std::max(*lastRecomposeMs, lastBaseFrameMs) > kRecomposeEveryMs) {
                    lastRecomposeMs = now;
                    framePipeline->recomposeProgram();
                }
            } else {
                lastRecomposeMs.reset();
                framePipeline->recomposeProgram();
            }
        } else {
            lastRecomposeMs.reset();
            if (!playing && overlayManager && overlayManager->hasDynamicOverlays())
                framePipeline->recomposeProgram();
        }
        return;
    }
    programClock.tick();
    if (framePipeline->isOutputRunning()) {
        // The pump sends the idle picture.
        updateStillPump();
        return;
    }
    const bool busy = overlayManager && overlayManager->hasDynamicOverlays();
    if (overlayManager && overlayManager->hasVisibleOverlays()) {
        ++compositionTickCount;
        if (busy || compositionTickCount % kStaticOverlayEveryTicks == 0)
            framePipeline->submitBlankFrame(programClock.positionMs);
    } else if (busy) {
        ++compositionTickCount;
        framePipeline->submitBlankFrame(programClock.positionMs);
    }
}

void ProgramDirector::onBaseFrameReady(FrameTokenPtr frame)
{
    if (!frame)
        return;
    lastBaseFrameMs = clock.nowMs();
    programPictureWait = ProgramPictureWait{lastBaseFrameMs, false, false};
    programClock.setPositionMs(timeunits::usToMs(frame->ptsUs));
    emit programMoved();
}

void ProgramDirector::waitForProgramPicture()
{
    programPictureWait = ProgramPictureWait{clock.nowMs(), true, false};
}

void ProgramDirector::watchProgramPictures(int channel, bool playing)
{
    // A channel cut to must send a picture; one on program must keep
    // sending while it plays. The output goes on without it (the last
    // picture is repeated, or the idle picture stands in when there was
    // none), and the operator is told once until the channel sends again.
    if (programPictureWait.told || (!playing && !programPictureWait.afterCut))
        return;
    if (clock.nowMs() - programPictureWait.sinceMs < kNoPictureNoticeMs)
        return;
    programPictureWait.told = true;
    qWarning() << "ProgramDirector: the program channel" << channel + 1 << "sends no picture";
    emit programChannelSendsNoPicture(channel);
}

void ProgramDirector::onOverlayFrameReady(int, qint64, const QImage&)
{
    // A still picture on air is sent on the pump's ticks, with the newest
    // overlay pictures each time.
    if (!framePipeline || stillPumpWanted())
        return;
    if (inImageMode()) {
        pushCurrentSlideshowImage();
    } else if (programChannelHasSource()) {
        if (!channelStatus(programChannelIndex()).playing)
            framePipeline->recomposeProgram();
    } else {
        submitIdlePicture(true);
    }
}
