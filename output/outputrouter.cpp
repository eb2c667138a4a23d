#include "output/outputrouter.h"

#include "avglue/avptr.h"
#include "output/ffmpegencodersink.h"
#include "base/programaudiotap.h"
#include "output/recordingfilelist.h"
#include "platform/threadpriority.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryFile>

#include <cerrno>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <vector>

namespace {

constexpr std::int64_t kStreamQueueDepth = 4;
constexpr std::int64_t kRecordQueueDepthHuge = 3;   // above 8K-class pictures
constexpr std::int64_t kRecordQueueDepthLarge = 8;  // 4K-class pictures
constexpr std::int64_t kRecordQueueDepthSmall = 32;
constexpr std::uint64_t kDropWarnFirst = 5;
constexpr std::uint64_t kDropWarnEvery = 120;
// A picture handed over later than this after its due time stands for its
// arrival: its source's clock is not the one the slots keep.
constexpr std::int64_t kLongestDueLagNs = 1000000000;

// Waits on `wake` until `done` holds or `clock` reads untilNs; whether
// `done` holds.
template <class Done>
bool waitUntil(std::condition_variable& wake, std::unique_lock<std::mutex>& lock, const Clock& clock,
               std::int64_t untilNs, Done done)
{
    for (;;) {
        if (done())
            return true;
        const std::int64_t nowNs = clock.nowNs();
        if (nowNs >= untilNs)
            return false;
        wake.wait_for(lock, std::chrono::nanoseconds(untilNs - nowNs));
    }
}

void setMixerTap(ProgramAudioTap* mixer, bool on)
{
    if (!mixer)
        return;
    mixer->setProgramTapEnabled(on);
    if (!on)
        mixer->clearProgramTap();
}

// A run without a mixer has no program sound: silence keeps its place.
int readMixerAudio(ProgramAudioTap* mixer, std::int16_t* dst, int frames, std::int64_t fromNs)
{
    if (mixer)
        return mixer->readProgramAudioFrom(dst, frames, fromNs);
    std::memset(dst, 0, std::size_t(frames) * ProgramAudioTap::kBytesPerFrame);
    return frames;
}

// Creates the recording folder and checks that a file can be written there:
// 0, or the system's reason as FFmpeg's code (AVERROR(errno)).
int recordingFolderError(const QString& dirPath)
{
    errno = 0;
    if (!QDir().mkpath(dirPath)) {
        // A file standing where a folder should be fails as "exists".
        return AVERROR(errno == EEXIST ? ENOTDIR : errno ? errno : EACCES);
    }
    QTemporaryFile probe(QDir(dirPath).filePath(QStringLiteral("quorb_out_XXXXXX.tmp")));
    errno = 0;
    if (!probe.open())
        return AVERROR(errno ? errno : EACCES);
    return 0;
}

} // namespace

OutputRouter::OutputRouter()
    : OutputRouter(makeFfmpegEncoderSink)
{
}

OutputRouter::OutputRouter(EncoderSinkFactory factory, const Clock& routerClock)
    : sinkFactory(std::move(factory))
    , clock(routerClock)
{
}

OutputRouter::~OutputRouter()
{
    mixerTapOff();
    running.store(false, std::memory_order_release);
    stopWorker();
    transportFailedCallback = nullptr;
    streamStatusCallback = nullptr;
    recordingFailedCallback = nullptr;
}

void OutputRouter::setOutputPath(const QString& path) { outputPath = path; }

void OutputRouter::setStreamTargets(const std::vector<StreamTarget>& targets) { streamTargets = targets; }

void OutputRouter::setRate(OutputRate value) { rate = value; }

void OutputRouter::setFrameSize(int w, int h)
{
    width = std::max(0, w);
    height = std::max(0, h);
}

void OutputRouter::setEncoderOptions(const EncoderOptions& options) { encoderOptions = options; }

void OutputRouter::setSegmentOptions(const SegmentOptions& options) { segmentOptions = options; }

void OutputRouter::setTransportFailedCallback(std::function<void()> callback)
{
    transportFailedCallback = std::move(callback);
}

void OutputRouter::setStreamStatusCallback(IEncoderSink::StatusCallback callback)
{
    streamStatusCallback = std::move(callback);
}

void OutputRouter::setRecordingFailedCallback(std::function<void(const RecordingFailure&)> callback)
{
    recordingFailedCallback = std::move(callback);
}

void OutputRouter::setAudioMixer(ProgramAudioTap* value) { mixer.store(value, std::memory_order_release); }

void OutputRouter::mixerTapOff() { setMixerTap(mixer.load(std::memory_order_acquire), false); }

std::int64_t OutputRouter::queueDepthFor(bool streaming, int w, int h)
{
    if (streaming)
        return kStreamQueueDepth;
    const std::int64_t pixels = std::int64_t(std::max(w, 1)) * std::int64_t(std::max(h, 1));
    if (pixels > picturesize::kBelow8kPixels)
        return kRecordQueueDepthHuge;
    if (pixels >= picturesize::kUhdPixels)
        return kRecordQueueDepthLarge;
    return kRecordQueueDepthSmall;
}

std::shared_ptr<OutputRouter::EncodeWorkerState> OutputRouter::currentState() const
{
    std::lock_guard<std::mutex> lock(routerMutex);
    return workerState;
}

bool OutputRouter::start()
{
    mixerTapOff();
    running.store(false, std::memory_order_release);
    stopWorker();

    recordingSkipped = false;
    recordingFolderFailure = MediaFailure{};
    const bool haveTargets = !streamTargets.empty();
    const bool wantRecording = !outputPath.trimmed().isEmpty();
    if (!wantRecording && !haveTargets)
        return false;

    bool recordDirOk = false;
    if (wantRecording) {
        const QString folder = QFileInfo(outputPath).absolutePath();
        const int error = recordingFolderError(folder);
        recordDirOk = error == 0;
        if (!recordDirOk) {
            qWarning() << "OutputRouter: output directory not writable or cannot be created:" << outputPath << "-"
                       << av::errorText(error);
            recordingFolderFailure = MediaFailure{MediaTask::PrepareRecordingFolder, folder, error,
                                                  failureReasonFor(error), QStringLiteral("recording folder check")};
            if (!haveTargets)
                return false;
            recordingSkipped = true;
        }
    }

    if (!sinkFactory)
        return false;
    std::shared_ptr<IEncoderSink> sink = sinkFactory();
    if (!sink)
        return false;
    const QString recordPath = recordDirOk ? outputPath : QString();
    if (!sink->configure(recordPath, streamTargets, rate))
        return false;
    sink->setOutputSize(width, height);
    sink->setEncoderOptions(encoderOptions);
    sink->setSegmentation(segmentOptions);
    runRecordingFiles = std::make_shared<RecordingFileList>();
    sink->setRecordingFileList(runRecordingFiles);
    if (!sink->probeEncoder(width, height)) {
        qWarning() << "OutputRouter: selected encoder does not support" << width << "x" << height << "@" << rate.fps();
        return false;
    }

    ProgramAudioTap* const runMixer = mixer.load(std::memory_order_acquire);
    sink->setAudioPullCallback([runMixer](std::int16_t* dst, int frames, std::int64_t fromNs) {
        return readMixerAudio(runMixer, dst, frames, fromNs);
    });
    if (transportFailedCallback) {
        sink->setFatalErrorCallback([callback = transportFailedCallback] { callback(); });
    }
    sink->setStatusCallback(streamStatusCallback);
    sink->setRecordingFailedCallback(recordingFailedCallback);

    auto state = std::make_shared<EncodeWorkerState>(rate);
    state->streaming = haveTargets;
    state->clock = &clock;
    state->startedNs = clock.nowNs();
    state->recording = !recordPath.trimmed().isEmpty();
    state->maxDepth = queueDepthFor(haveTargets, width, height);
    state->sink = std::move(sink);
    qInfo() << "OutputRouter: encode queue depth" << state->maxDepth << "for" << width << "x" << height
            << (haveTargets ? "stream output" : "file recording");

    {
        std::lock_guard<std::mutex> lock(routerMutex);
        workerState = state;
        // Thread owner: OutputRouter
        workerThread = std::thread(&OutputRouter::encodeWorkerMain, state);
    }

    running.store(true, std::memory_order_release);
    setMixerTap(runMixer, true);
    return true;
}

void OutputRouter::submitFrame(FrameTokenPtr frame)
{
    if (!running.load(std::memory_order_acquire) || !frame)
        return;
    const std::shared_ptr<EncodeWorkerState> state = currentState();
    if (!state || !state->sink)
        return;

    FrameTokenPtr dropped; // released after the unlock
    FrameTokenPtr passedOver;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        auto& queue = state->queue;
        // A picture composed again in place of the one queued last takes
        // its place; any other picture is one of its own, whatever its
        // stamp and due time.
        if (frame->replacesPictureId != 0 && !queue.empty() && queue.back().frame
            && queue.back().frame->pictureId == frame->replacesPictureId) {
            dropped = std::move(queue.back().frame);
            queue.pop_back();
            state->composedPictures -= 1;
        }
        const std::int64_t now = clock.nowNs();
        // The source's own due time, when it gave a sane one; the queue
        // stays in the order of these times.
        std::int64_t presentNs = frame->dueNs > 0 && frame->dueNs <= now && now - frame->dueNs < kLongestDueLagNs
            ? frame->dueNs
            : now;
        // Nothing goes out before the run began: a picture composed again
        // at the start stands where its base was due, which may be earlier.
        presentNs = std::max(presentNs, state->startedNs);
        if (!queue.empty())
            presentNs = std::max(presentNs, queue.back().presentNs);
        // A picture that this one replaces at every slot it could go out on
        // lets its pixels go now and keeps only its time, for the slots'
        // phase: the queue holds what may still go out, and a source faster
        // than the output never fills it while the slots are taken up late.
        if (!queue.empty() && queue.back().frame && queue.back().generation == state->generation
            && state->nextSlotNs > 0
            && state->slotClock.slotAfter(queue.back().presentNs, state->nextSlotNs)
                == state->slotClock.slotAfter(presentNs, state->nextSlotNs)) {
            passedOver = std::move(queue.back().frame);
            state->passedOverFrames += 1;
        }
        const auto holdsPicture = [](const QueuedPicture& q) { return bool(q.frame); };
        if (std::count_if(queue.begin(), queue.end(), holdsPicture) >= state->maxDepth) {
            // A stream gives up its oldest picture, a recording its newest
            // (replaced by this one).
            if (state->streaming)
                dropped = std::move(std::find_if(queue.begin(), queue.end(), holdsPicture)->frame);
            else
                dropped = std::move(std::find_if(queue.rbegin(), queue.rend(), holdsPicture)->frame);
            const std::uint64_t count = ++state->droppedFrames;
            if (count <= kDropWarnFirst || count % kDropWarnEvery == 0) {
                qWarning() << "OutputRouter: encode queue overloaded; dropped frame count" << count << "streaming="
                           << (state->streaming ? "true" : "false");
            }
        }
        queue.push_back(QueuedPicture{std::move(frame), state->generation, presentNs});
        state->composedPictures += 1;
        lastArrival.store(now, std::memory_order_relaxed);
    }
    state->wake.notify_one();
}

void OutputRouter::encodeTaken(EncodeWorkerState& state, SlotClock::Taken& taken)
{
    std::lock_guard<std::mutex> sinkLock(state.sinkMutex);
    state.sink->setPictureTime(taken.pictureNs);
    // Every picture has its slot: the one after the last.
    state.sink->setPictureFillsIn();
    state.sink->encodeFrame(taken.picture.frame, nullptr, 0, taken.picture.generation);
}

void OutputRouter::encodeWorkerMain(std::shared_ptr<EncodeWorkerState> state)
{
    platform::applyThreadRole(platform::ThreadRole::Air, "encode");
    const Clock& clock = *state->clock;
    SlotClock& slotClock = state->slotClock;
    for (;;) {
        SlotClock::Taken taken;
        {
            std::unique_lock<std::mutex> lock(state->mutex);
            if (!slotClock.started()) {
                state->wake.wait(lock, [&] { return state->stopRequested || !state->queue.empty(); });
                if (state->queue.empty())
                    break;
                slotClock.start(state->queue.front().presentNs);
                // The first encode opens the outputs and converts its
                // picture: that is done now, while the picture waits for
                // its slot, rather than on the slots after it.
                const FrameTokenPtr first = state->queue.front().frame;
                if (state->sink && first) {
                    lock.unlock();
                    {
                        std::lock_guard<std::mutex> sinkLock(state->sinkMutex);
                        state->sink->prepare(*first);
                    }
                    lock.lock();
                }
            }
            // After a stop a recording still gets the pictures composed
            // before it, on the slots that follow, without waiting for them.
            const bool draining = state->stopRequested;
            if (draining && (!state->recording || state->queue.empty()))
                break;
            state->nextSlotNs = slotClock.slotNs();
            if (!draining
                && waitUntil(state->wake, lock, clock, slotClock.takeUpNs(), [&] { return state->stopRequested; }))
                continue;
            // The pictures a slot consumes from the queue: the one it takes
            // and those it passes over. Pictures let go while queued
            // (passed over or dropped there) keep their place with their
            // time only, and were counted then.
            std::size_t consumed = 0;
            const auto takeSlot = [&](bool waited, SlotClock::Wait& wait) {
                const auto holding = [&] {
                    return std::size_t(std::count_if(state->queue.begin(), state->queue.end(),
                                                     [](const QueuedPicture& q) { return bool(q.frame); }));
                };
                const std::size_t before = holding();
                const bool done = slotClock.take(state->queue, state->generation, draining, waited, taken, wait);
                consumed += before - holding();
                return done;
            };
            SlotClock::Wait wait;
            if (!takeSlot(false, wait)) {
                waitUntil(state->wake, lock, clock, wait.untilNs, [&] {
                    return state->stopRequested
                        || (!state->queue.empty() && state->queue.front().presentNs <= wait.dueByNs);
                });
                takeSlot(true, wait);
            }
            const bool newPicture = taken.picture.frame && !taken.repeat;
            state->passedOverFrames += consumed - (newPicture ? 1 : 0);
            if (taken.repeat)
                ++state->repeatedFrames;
            else if (newPicture)
                ++state->newPictureSlots;
        }

        if (state->sink && taken.picture.frame)
            encodeTaken(*state, taken);
    }

    if (state->sink) {
        std::lock_guard<std::mutex> sinkLock(state->sinkMutex);
        state->sink->close();
    }
}

void OutputRouter::resetTimeline()
{
    const std::shared_ptr<EncodeWorkerState> state = currentState();
    if (!state)
        return;
    {
        // The program's stamps run on through a switch: the pictures queued
        // before it still go out on every output in their slots, and the
        // last one is repeated until the new source sends one, so a source
        // that sends nothing never stops the output.
        std::lock_guard<std::mutex> lock(state->mutex);
        state->generation += 1;
    }
    // Without the sink mutex: the worker holds it for a whole encode, and
    // a cut must not wait for one on the GUI thread.
    if (state->sink)
        state->sink->startNewSession();
    state->wake.notify_all();
}

void OutputRouter::requestStop()
{
    running.store(false, std::memory_order_release);
    mixerTapOff();
    const std::shared_ptr<EncodeWorkerState> state = currentState();
    if (!state)
        return;
    if (state->sink)
        state->sink->abort();
    std::deque<QueuedPicture> queue;
    FrameTokenPtr last;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->stopRequested = true;
        takeUnrecordedFrames(*state, queue);
        last = state->slotClock.releaseLastPicture();
    }
    state->wake.notify_all();
}

void OutputRouter::takeUnrecordedFrames(EncodeWorkerState& state, std::deque<QueuedPicture>& queue)
{
    // Frames submitted before a stop belong in the recording: the worker
    // encodes what is queued before it closes the sink. Without a recording
    // they would only go to stream destinations that are being cut.
    if (state.recording)
        return;
    queue.swap(state.queue);
}

void OutputRouter::stop()
{
    mixerTapOff();
    running.store(false, std::memory_order_release);
    stopWorker();
}

void OutputRouter::stopWorker()
{
    const auto t0 = std::chrono::steady_clock::now();
    std::shared_ptr<EncodeWorkerState> state;
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(routerMutex);
        state = std::move(workerState);
        workerState.reset();
        thread = std::move(workerThread);
    }
    if (state) {
        if (state->sink)
            state->sink->abort();
        std::deque<QueuedPicture> queue;
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            state->stopRequested = true;
            takeUnrecordedFrames(*state, queue);
        }
        state->wake.notify_all();
    }
    if (thread.joinable())
        thread.join();
    // How long the stop took on the machine, for the log alone.
    const auto elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    qInfo() << "OutputRouter: encode worker stopped in" << qint64(elapsedMs) << "ms";
    if (state) {
        std::lock_guard<std::mutex> lock(state->mutex);
        qInfo().noquote() << runSummary(state->newPictureSlots, state->repeatedFrames, state->composedPictures,
                                        state->passedOverFrames, state->droppedFrames);
    }
}

QString OutputRouter::runSummary(std::uint64_t newPictureSlots, std::uint64_t repeated, std::uint64_t composed,
                                 std::uint64_t passedOver, std::uint64_t dropped)
{
    const auto counted = [](std::uint64_t n, std::uint64_t of) {
        const double share = of > 0 ? 100.0 * double(n) / double(of) : 0.0;
        return QStringLiteral("%1 (%2%)").arg(n).arg(share, 0, 'f', 1);
    };
    const std::uint64_t slotCount = newPictureSlots + repeated;
    return QStringLiteral("OutputRouter: run ended after %1 slots: %2 new pictures, %3 repeated; of %4 pictures "
                          "composed %5 passed over, %6 dropped")
        .arg(slotCount)
        .arg(counted(newPictureSlots, slotCount), counted(repeated, slotCount))
        .arg(composed)
        .arg(counted(passedOver, composed), counted(dropped, composed));
}

std::uint64_t OutputRouter::counter(std::uint64_t EncodeWorkerState::*field) const
{
    const std::shared_ptr<EncodeWorkerState> state = currentState();
    if (!state)
        return 0;
    std::lock_guard<std::mutex> lock(state->mutex);
    return (*state).*field;
}

std::uint64_t OutputRouter::droppedFrames() const
{
    return counter(&EncodeWorkerState::droppedFrames);
}

std::uint64_t OutputRouter::repeatedFrames() const
{
    return counter(&EncodeWorkerState::repeatedFrames);
}

std::uint64_t OutputRouter::passedOverFrames() const
{
    return counter(&EncodeWorkerState::passedOverFrames);
}

bool OutputRouter::hasPicture() const
{
    const std::shared_ptr<EncodeWorkerState> state = currentState();
    if (!state)
        return false;
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->slotClock.lastPicture() || !state->queue.empty();
}

std::int64_t OutputRouter::maxQueueDepth() const
{
    const std::shared_ptr<EncodeWorkerState> state = currentState();
    if (!state)
        return 0;
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->maxDepth;
}
