#include "output/outputrouter.h"

#include "avglue/avptr.h"
#include "output/ffmpegencodersink.h"
#include "base/programaudiotap.h"
#include "output/recordingfilelist.h"
#include "base/steadyclock.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryFile>

#include <cerrno>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::int64_t kLiveQueueDepth = 4;
// Pictures a paced worker lets wait for later slots; older ones are passed over.
constexpr std::size_t kPacedBacklog = 3;
constexpr std::int64_t kRecordQueueDepthHuge = 3;   // above 8K-class pictures
constexpr std::int64_t kRecordQueueDepthLarge = 8;  // 4K-class pictures
constexpr std::int64_t kRecordQueueDepthSmall = 32;
constexpr std::uint64_t kDropWarnFirst = 5;
constexpr std::uint64_t kDropWarnEvery = 120;
// A recording alone repeats its last picture once the program has sent none
// for this long: longer than the jitter of a busy machine.
constexpr std::chrono::milliseconds kStallBeforeRepeat{200};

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

OutputRouter::OutputRouter(EncoderSinkFactory factory)
    : sinkFactory(std::move(factory))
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

void OutputRouter::setFps(double value)
{
    if (value > 0.1)
        fps = value;
}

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

std::int64_t OutputRouter::queueDepthFor(bool live, int w, int h)
{
    if (live)
        return kLiveQueueDepth;
    const std::int64_t pixels = std::int64_t(std::max(w, 1)) * std::int64_t(std::max(h, 1));
    if (pixels > picturesize::kBelow8kPixels)
        return kRecordQueueDepthHuge;
    if (pixels >= picturesize::kUhdPixels)
        return kRecordQueueDepthLarge;
    return kRecordQueueDepthSmall;
}

std::int64_t OutputRouter::frameIntervalUsFor(double rate)
{
    return std::max<std::int64_t>(1, std::int64_t(std::trunc(1000000.0 / std::max(rate, 1.0))));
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
    if (!sink->configure(recordPath, streamTargets, fps))
        return false;
    sink->setOutputSize(width, height);
    sink->setEncoderOptions(encoderOptions);
    sink->setSegmentation(segmentOptions);
    runRecordingFiles = std::make_shared<RecordingFileList>();
    sink->setRecordingFileList(runRecordingFiles);
    if (!sink->probeEncoder(width, height)) {
        qWarning() << "OutputRouter: selected encoder does not support" << width << "x" << height << "@" << fps;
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

    auto state = std::make_shared<EncodeWorkerState>();
    state->live = haveTargets;
    state->paced = haveTargets;
    state->recording = !recordPath.trimmed().isEmpty();
    state->frameIntervalUs = frameIntervalUsFor(fps);
    state->maxDepth = queueDepthFor(haveTargets, width, height);
    state->sink = std::move(sink);
    qInfo() << "OutputRouter: encode queue depth" << state->maxDepth << "for" << width << "x" << height
            << (haveTargets ? "live output" : "file recording");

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
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        auto& queue = state->queue;
        if (!queue.empty() && queue.back().frame->ptsUs == frame->ptsUs) {
            dropped = std::move(queue.back().frame);
            queue.pop_back();
        }
        if (std::int64_t(queue.size()) >= state->maxDepth) {
            if (state->live) {
                dropped = std::move(queue.front().frame);
                queue.pop_front();
            } else {
                dropped = std::move(queue.back().frame);
                queue.pop_back();
            }
            const std::uint64_t count = ++state->droppedFrames;
            if (count <= kDropWarnFirst || count % kDropWarnEvery == 0) {
                qWarning() << "OutputRouter: encode queue overloaded; dropped frame count" << count << "live="
                           << (state->live ? "true" : "false");
            }
        }
        const std::int64_t now = steadyNowNs();
        queue.push_back(QueuedFrame{std::move(frame), state->generation, now});
        lastArrival.store(now, std::memory_order_relaxed);
    }
    state->wake.notify_one();
}

bool OutputRouter::waitForPacedSlot(EncodeWorkerState& state, std::unique_lock<std::mutex>& lock,
                                    Clock::time_point& deadline, Clock::duration grace, Clock::time_point notBefore)
{
    bool waitedPastSlot = false;
    while (!state.stopRequested) {
        const bool fresh = !state.queue.empty() || !state.carryOver.empty();
        if (!fresh && !state.lastFrame) {
            state.wake.wait(lock);
            // The first frame after idle goes out at once, though not within
            // a frame interval of the one before (a program switch): the
            // sink stamps pictures on the frame grid by the time they are
            // taken, and two in one interval would put the whole timeline
            // after them a frame late.
            deadline = std::max(Clock::now(), notBefore);
            continue;
        }
        const auto now = Clock::now();
        if (now < deadline) {
            state.wake.wait_until(lock, deadline);
            continue;
        }
        // The program composes by its own clock. A picture a few
        // milliseconds behind the slot is waited for: repeating the last one
        // instead would make the new one a duplicate of the next slot, and
        // the phase of two equal rates would turn timing noise into a
        // repeated and a lost picture, again and again.
        if (fresh || now >= deadline + grace || grace <= Clock::duration::zero())
            break;
        waitedPastSlot = true;
        state.wake.wait_until(lock, deadline + grace);
    }
    return waitedPastSlot;
}

OutputRouter::Choice OutputRouter::chooseFrame(EncodeWorkerState& state, QueuedFrame& chosen, bool repeatDue)
{
    if (!state.carryOver.empty()) {
        chosen = std::move(state.carryOver.front());
        state.carryOver.pop_front();
        state.lastFrame = chosen.frame;
        state.lastGeneration = chosen.generation;
        return Choice::Carried;
    }
    if (!state.queue.empty()) {
        // Pictures go out in the order they were composed. The program and
        // the slots keep two clocks of one rate, and a picture a little
        // behind its slot would otherwise leave the slot to a repeat and the
        // next one to two pictures, one of them passed over: the picture
        // waits a slot instead. Only a backlog beyond three (an encoder
        // that fell behind, a bunch after a long stall) is passed over,
        // oldest first, so a stream's latency stays bounded.
        if (state.paced && state.queue.size() > kPacedBacklog) {
            const std::size_t over = state.queue.size() - kPacedBacklog;
            state.passedOverFrames += over;
            state.queue.erase(state.queue.begin(), state.queue.begin() + std::ptrdiff_t(over));
        }
        chosen = std::move(state.queue.front());
        state.queue.pop_front();
        state.lastFrame = chosen.frame;
        state.lastGeneration = chosen.generation;
        return Choice::Queued;
    }
    if (state.stopRequested)
        return Choice::Stop;
    if (!repeatDue)
        return Choice::Nothing;
    chosen = QueuedFrame{state.lastFrame, state.lastGeneration, 0};
    if (chosen.frame)
        ++state.repeatedFrames;
    return Choice::Repeat;
}

void OutputRouter::encodeChosen(EncodeWorkerState& state, QueuedFrame& chosen, std::int64_t pictureNs, bool fillsIn)
{
    std::lock_guard<std::mutex> sinkLock(state.sinkMutex);
    state.sink->setPictureTime(pictureNs);
    if (fillsIn)
        state.sink->setPictureFillsIn();
    state.sink->encodeFrame(chosen.frame, nullptr, 0, chosen.generation);
}

namespace {

// The paced worker's frame slots (encode worker only).
struct PacedSlots {
    explicit PacedSlots(std::chrono::microseconds frameInterval)
        : interval(frameInterval)
    {
    }

    // Only the first slot of a still program waits for a late picture; the
    // repeats after it keep the frame rate. The first picture of a new
    // source may come up to a whole interval late (its decoder keeps its
    // own phase) and is waited for that long, rather than repeating the
    // old source's last picture at the cut.
    Clock::duration grace(bool afterCut) const
    {
        if (lastWasRepeat)
            return Clock::duration::zero();
        const auto whole = std::chrono::duration_cast<Clock::duration>(interval);
        return afterCut ? whole : whole / 2;
    }
    Clock::time_point notBefore() const { return lastTake + interval; }

    // Every take moves the slot, carried-over frames too, so the
    // destinations get a picture an interval, never a burst. One picture
    // waiting keeps the slots clear of the program's jitter; more (after a
    // stall) are taken up a quarter interval sooner each, so the stream's
    // latency comes back.
    void taken(bool late, bool repeat, std::size_t waiting)
    {
        const auto now = Clock::now();
        lastTake = now;
        lastWasRepeat = repeat;
        const Clock::duration whole = interval;
        const Clock::duration step = waiting >= 2 ? whole * 3 / 4 : whole;
        if (late) {
            deadline = now + step; // the slots follow the program's phase
        } else {
            deadline += step;
            if (now >= deadline)
                deadline = now + step; // a late worker does not catch up
        }
    }

    std::chrono::microseconds interval;
    Clock::time_point deadline = Clock::now();
    Clock::time_point lastTake{};
    bool lastWasRepeat = false;
};

} // namespace

void OutputRouter::encodeWorkerMain(std::shared_ptr<EncodeWorkerState> state)
{
    PacedSlots pacing(std::chrono::microseconds(state->frameIntervalUs));
    // How long the newest picture waited here after it was composed; a
    // repeat is stamped as if it had waited as long.
    std::int64_t lastWaitNs = 0;
    // The unpaced worker's last take and whether it was a repeat.
    const auto unpacedInterval = std::chrono::duration_cast<Clock::duration>(
        std::chrono::microseconds(state->frameIntervalUs));
    Clock::time_point unpacedLastTake = Clock::now();
    bool unpacedRepeating = false;
    const auto stallBeforeRepeat = std::max<Clock::duration>(kStallBeforeRepeat, 2 * unpacedInterval);
    int fillIns = 0; // repeats that fill the slots a stalled program left empty

    for (;;) {
        QueuedFrame chosen;
        Choice choice = Choice::Nothing;
        {
            std::unique_lock<std::mutex> lock(state->mutex);
            bool late = false;
            bool repeatDue = state->paced;
            Clock::time_point repeatAt{};
            fillIns = 0;
            if (state->paced) {
                const bool afterCut = state->generation != state->lastGeneration && state->carryOver.empty();
                late = waitForPacedSlot(*state, lock, pacing.deadline, pacing.grace(afterCut), pacing.notBefore());
            } else {
                // A recording alone takes every frame as it comes. When none
                // comes for a while (a source that sends nothing), the last
                // picture fills the slots since the last one and goes in
                // again at the frame rate, so the file's pictures never
                // stop. Not sooner: a picture late by jitter must not find
                // its slot taken by a repeat, which would put every later
                // one a slot ahead.
                const auto anything = [&] {
                    return state->stopRequested || !state->queue.empty() || !state->carryOver.empty();
                };
                if (!state->lastFrame) {
                    state->wake.wait(lock, anything);
                } else {
                    repeatAt = unpacedLastTake + (unpacedRepeating ? unpacedInterval : stallBeforeRepeat);
                    repeatDue = !state->wake.wait_until(lock, repeatAt, anything);
                }
            }
            choice = chooseFrame(*state, chosen, repeatDue);
            if (choice == Choice::Stop)
                break;
            if (choice == Choice::Nothing)
                continue;
            if (state->paced) {
                pacing.taken(late, choice == Choice::Repeat, state->queue.size());
            } else {
                // Repeats keep their own grid, unless the worker fell
                // behind it: the slots it slept through are filled in too,
                // as those of the stall before the first repeat are.
                const auto now = Clock::now();
                if (choice == Choice::Repeat) {
                    fillIns = std::max(0, int((now - unpacedLastTake) / unpacedInterval) - 1);
                    state->repeatedFrames += std::uint64_t(fillIns);
                }
                unpacedRepeating = choice == Choice::Repeat;
                unpacedLastTake = unpacedRepeating && now - repeatAt < unpacedInterval ? repeatAt : now;
            }
        }

        if (state->sink && chosen.frame) {
            const std::int64_t nowNs = steadyNowNs();
            // A repeat stands for a picture composed now, as late as the
            // last one taken up waited.
            std::int64_t pictureNs = nowNs - lastWaitNs;
            if (chosen.composedNs != 0 && choice != Choice::Repeat) {
                pictureNs = chosen.composedNs;
                if (choice == Choice::Queued)
                    lastWaitNs = std::max<std::int64_t>(0, nowNs - chosen.composedNs);
            }
            for (int i = 0; i < fillIns; ++i)
                encodeChosen(*state, chosen, pictureNs, true);
            encodeChosen(*state, chosen, pictureNs, false);
        }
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
        // before it still go out on every output, and the last one is
        // repeated until the new source sends one, so a source that sends
        // nothing never stops the output.
        std::lock_guard<std::mutex> lock(state->mutex);
        state->generation += 1;
        for (auto& queued : state->queue)
            state->carryOver.push_back(std::move(queued));
        state->queue.clear();
    }
    if (state->sink) {
        std::lock_guard<std::mutex> sinkLock(state->sinkMutex);
        state->sink->startNewSession();
    }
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
    std::deque<QueuedFrame> queue;
    std::deque<QueuedFrame> carryOver;
    FrameTokenPtr last;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->stopRequested = true;
        takeUnrecordedFrames(*state, queue, carryOver);
        last = std::move(state->lastFrame);
    }
    state->wake.notify_all();
}

void OutputRouter::takeUnrecordedFrames(EncodeWorkerState& state, std::deque<QueuedFrame>& queue,
                                        std::deque<QueuedFrame>& carryOver)
{
    // Frames submitted before a stop belong in the recording: the worker
    // encodes what is queued before it closes the sink. Without a recording
    // they would only go to stream destinations that are being cut.
    if (state.recording)
        return;
    queue.swap(state.queue);
    carryOver.swap(state.carryOver);
}

void OutputRouter::stop()
{
    mixerTapOff();
    running.store(false, std::memory_order_release);
    stopWorker();
}

void OutputRouter::stopWorker()
{
    const auto t0 = Clock::now();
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
        std::deque<QueuedFrame> queue;
        std::deque<QueuedFrame> carryOver;
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            state->stopRequested = true;
            takeUnrecordedFrames(*state, queue, carryOver);
        }
        state->wake.notify_all();
    }
    if (thread.joinable())
        thread.join();
    const auto elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    qInfo() << "OutputRouter: encode worker stopped in" << qint64(elapsedMs) << "ms";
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
    return state->lastFrame || !state->queue.empty() || !state->carryOver.empty();
}

std::int64_t OutputRouter::maxQueueDepth() const
{
    const std::shared_ptr<EncodeWorkerState> state = currentState();
    if (!state)
        return 0;
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->maxDepth;
}
