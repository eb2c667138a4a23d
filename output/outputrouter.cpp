#include "output/outputrouter.h"

#include "avglue/avptr.h"
#include "output/ffmpegencodersink.h"
#include "base/programaudiotap.h"
#include "output/recordingfilelist.h"
#include "base/steadyclock.h"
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

using Clock = std::chrono::steady_clock;

constexpr std::int64_t kLiveQueueDepth = 4;
constexpr std::int64_t kRecordQueueDepthHuge = 3;   // above 8K-class pictures
constexpr std::int64_t kRecordQueueDepthLarge = 8;  // 4K-class pictures
constexpr std::int64_t kRecordQueueDepthSmall = 32;
constexpr std::uint64_t kDropWarnFirst = 5;
constexpr std::uint64_t kDropWarnEvery = 120;
// A picture handed over later than this after its due time stands for its
// arrival: its source's clock is not the one the slots keep.
constexpr std::int64_t kLongestDueLagNs = 1000000000;

// Which slot from nextSlotNs on takes a picture due at atNs: 0 for that
// one, 1 for the one after it, and so on.
std::int64_t slotAfter(std::int64_t atNs, std::int64_t nextSlotNs, double intervalNs)
{
    return atNs <= nextSlotNs ? 0 : std::int64_t(std::ceil(double(atNs - nextSlotNs) / intervalNs));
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
    state->fps = fps;
    state->intervalNs = 1e9 / std::max(fps, 1.0);
    state->startedNs = steadyNowNs();
    state->recording = !recordPath.trimmed().isEmpty();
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
    FrameTokenPtr passedOver;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        auto& queue = state->queue;
        if (!queue.empty() && queue.back().frame && queue.back().frame->ptsUs == frame->ptsUs) {
            dropped = std::move(queue.back().frame);
            queue.pop_back();
        }
        const std::int64_t now = steadyNowNs();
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
            && slotAfter(queue.back().presentNs, state->nextSlotNs, state->intervalNs)
                == slotAfter(presentNs, state->nextSlotNs, state->intervalNs))
            passedOver = std::move(queue.back().frame);
        const auto holdsPicture = [](const QueuedFrame& q) { return bool(q.frame); };
        if (std::count_if(queue.begin(), queue.end(), holdsPicture) >= state->maxDepth) {
            // A stream gives up its oldest picture, a recording its newest
            // (replaced by this one).
            if (state->live)
                dropped = std::move(std::find_if(queue.begin(), queue.end(), holdsPicture)->frame);
            else
                dropped = std::move(std::find_if(queue.rbegin(), queue.rend(), holdsPicture)->frame);
            const std::uint64_t count = ++state->droppedFrames;
            if (count <= kDropWarnFirst || count % kDropWarnEvery == 0) {
                qWarning() << "OutputRouter: encode queue overloaded; dropped frame count" << count << "live="
                           << (state->live ? "true" : "false");
            }
        }
        queue.push_back(QueuedFrame{std::move(frame), state->generation, presentNs});
        lastArrival.store(now, std::memory_order_relaxed);
    }
    state->wake.notify_one();
}

namespace {

// The output's slots: one picture each, exactly one interval apart, at the
// program's rate whatever the rate of the source (encode worker only).
//
// At each slot the newest picture due by then goes out; a slot with none
// repeats the last one. Where the slots lie against the pictures' due times
// (their arrivals, for a source that gives none) decides how much jitter
// passes without a repeat or a skip: a source at the program's rate comes
// at one phase, and slots half an interval away from it let jitter up to
// half an interval pass. A source at another rate comes at q phases 1/q
// interval apart, q the smallest denominator of its rate against the
// program's (24 into 30 is 5/4: four phases a quarter interval apart; 60
// into 30 is 1/2: two), and the slots keep to the middle between two of
// them, so the source is sampled in its even cadence. The rate and the
// phase are read from the line through the source's last due times, which
// averages their jitter out.
//
// The slots move against the wall clock only to keep that distance, and at
// most one interval either way from where they started: the program's
// sound goes into the output as it comes, so the pictures then stay within
// a frame of it. A source whose rate drifts (29.97 into 30) pushes them to
// that bound, and they step back by one spacing: one repeat or one skip,
// as its rate asks for.
class SlotClock {
public:
    explicit SlotClock(double fps)
        : intervalNs(1e9 / std::max(fps, 1.0))
    {
    }

    bool started() const { return hasStarted; }
    // The first picture is due at atNs: the first slot is half an interval
    // after it.
    void start(std::int64_t atNs)
    {
        hasStarted = true;
        originNs = atNs + std::int64_t(intervalNs / 2);
        index = 0;
        shiftNs = 0;
    }
    std::int64_t dueNs() const { return originNs + std::llround(double(index) * intervalNs + shiftNs); }
    void next() { ++index; }

    // How long after its slot the first picture of a new source may be
    // waited for rather than repeating the old source's last picture: as
    // long as the slots after it stay within their bound.
    std::int64_t newSourceWaitNs() const
    {
        return std::llround(std::clamp(intervalNs / 2 - shiftNs, 0.0, intervalNs));
    }

    // The first picture of a new source, taken at the current slot: its
    // phase is all that is known of the source, and the next slot goes
    // half an interval after the next picture due at the program's rate.
    void newSource(std::int64_t atNs)
    {
        recent.clear();
        const double nextNominal = double(originNs) + double(index + 1) * intervalNs;
        shiftNs = double(atNs) + 1.5 * intervalNs - nextNominal;
        while (shiftNs > intervalNs)
            shiftNs -= intervalNs;
        while (shiftNs < -intervalNs)
            shiftNs += intervalNs;
        note(atNs);
    }

    // A picture of the current source is due at atNs (taken or passed
    // over).
    void note(std::int64_t atNs)
    {
        // A picture composed again for an overlay stands at its base's time.
        if (!recent.empty() && atNs <= recent.back())
            return;
        recent.push_back(atNs);
        if (recent.size() > kRateWindow)
            recent.pop_front();
        if (recent.size() < kRateFrom)
            return;
        // The due times' line (least squares over their order): its slope
        // is the source's interval, its last point where the source's
        // pictures come now, without their jitter.
        const double n = double(recent.size());
        const double meanIndex = (n - 1) / 2;
        double meanTime = 0;
        for (const std::int64_t at : recent)
            meanTime += double(at - recent.front()) / n;
        double covariance = 0;
        double variance = 0;
        for (std::size_t j = 0; j < recent.size(); ++j) {
            covariance += (double(j) - meanIndex) * (double(recent[j] - recent.front()) - meanTime);
            variance += (double(j) - meanIndex) * (double(j) - meanIndex);
        }
        const double sourceIntervalNs = covariance / variance;
        const int q = phases(sourceIntervalNs / intervalNs);
        if (q == 0)
            return; // no rate the slots can keep a cadence with
        const double lastNs = double(recent.front()) + meanTime + (n - 1 - meanIndex) * sourceIntervalNs;
        // Where the pictures lie within one spacing after a slot, against
        // the middle of it.
        const double step = 1.0 / q;
        double phase = std::fmod((lastNs - double(originNs) - shiftNs) / intervalNs, step);
        if (phase < 0)
            phase += step;
        // The first reading moves the slots all the way: until then they
        // keep the phase of one picture only.
        const double gain = recent.size() == kRateFrom ? 1.0 : kGain;
        shiftNs += gain * (phase - step / 2) * intervalNs;
        // Beyond the bound the slots step back by one spacing.
        if (shiftNs > intervalNs)
            shiftNs -= step * intervalNs;
        else if (shiftNs < -intervalNs)
            shiftNs += step * intervalNs;
    }

private:
    static constexpr std::size_t kRateWindow = 16; // due times the source's rate and phase are read from
    static constexpr std::size_t kRateFrom = 4;
    static constexpr int kMostPhases = 5;          // 24, 25 and 50 into 30 need 4 and 5
    static constexpr double kRateTolerance = 0.01; // of the ratio of the rates
    static constexpr double kGain = 0.5;           // of the distance from the middle, per picture

    // The number of phases the source's pictures take against the slots:
    // the denominator of its interval over theirs (up to kMostPhases); 0
    // when none fits.
    static int phases(double ratio)
    {
        for (int q = 1; q <= kMostPhases; ++q) {
            const double p = std::round(ratio * q);
            if (p >= 1 && std::abs(ratio - p / q) < kRateTolerance)
                return q;
        }
        return 0;
    }

    double intervalNs;
    bool hasStarted = false;
    std::int64_t originNs = 0;
    std::int64_t index = 0;
    double shiftNs = 0; // the slots' move from where they started
    std::deque<std::int64_t> recent; // the source's last due times
};

Clock::time_point steadyAt(std::int64_t ns)
{
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ns)));
}

} // namespace

void OutputRouter::encodeChosen(EncodeWorkerState& state, QueuedFrame& chosen, std::int64_t pictureNs)
{
    std::lock_guard<std::mutex> sinkLock(state.sinkMutex);
    state.sink->setPictureTime(pictureNs);
    // Every picture has its slot: the one after the last.
    state.sink->setPictureFillsIn();
    state.sink->encodeFrame(chosen.frame, nullptr, 0, chosen.generation);
}

bool OutputRouter::takeNewest(EncodeWorkerState& state, std::int64_t dueNs, QueuedFrame& chosen,
                              std::vector<std::int64_t>& arrivals)
{
    auto& queue = state.queue;
    std::size_t count = 0;
    while (count < queue.size() && queue[count].presentNs <= dueNs)
        ++count;
    // Pictures let go for a newer one keep their time only; the slots moved
    // a little since can leave none but them due by now.
    while (count > 0 && !queue[count - 1].frame)
        --count;
    if (count == 0)
        return false;
    // Pictures go out in the order they were composed; of those due by the
    // slot's time only the newest goes out.
    for (std::size_t i = 0; i < count; ++i)
        arrivals.push_back(queue[i].presentNs);
    state.passedOverFrames += count - 1;
    chosen = std::move(queue[count - 1]);
    queue.erase(queue.begin(), queue.begin() + std::ptrdiff_t(count));
    return true;
}

void OutputRouter::encodeWorkerMain(std::shared_ptr<EncodeWorkerState> state)
{
    platform::applyThreadRole(platform::ThreadRole::Air, "encode");
    SlotClock slotClock(state->fps);
    // How long after its time a slot is taken up: a picture due by then may
    // still be converted and composed.
    const std::int64_t takeUpAfterNs = std::llround(state->intervalNs);
    // How long before its slot the newest picture taken was composed; a
    // repeat stands for a picture composed as long before its own slot.
    std::int64_t lastLeadNs = 0;

    for (;;) {
        QueuedFrame chosen;
        bool repeat = false;
        std::int64_t dueNs = 0;
        {
            std::unique_lock<std::mutex> lock(state->mutex);
            if (!slotClock.started()) {
                state->wake.wait(lock, [&] { return state->stopRequested || !state->queue.empty(); });
                if (state->queue.empty())
                    break;
                slotClock.start(state->queue.front().presentNs);
            }
            // After a stop a recording still gets the pictures composed
            // before it, on the slots that follow, without waiting for them.
            const bool draining = state->stopRequested;
            if (draining && (!state->recording || state->queue.empty()))
                break;
            dueNs = slotClock.dueNs();
            state->nextSlotNs = dueNs;
            if (!draining
                && state->wake.wait_until(lock, steadyAt(dueNs + takeUpAfterNs),
                                          [&] { return state->stopRequested; }))
                continue;

            std::vector<std::int64_t> arrivals;
            bool fresh = takeNewest(*state, dueNs, chosen, arrivals);
            if (!fresh && !draining && state->lastGeneration != state->generation) {
                // A cut, and nothing of the new source yet: its first picture
                // is waited for a while rather than the old source's last
                // one going out again just before it.
                const std::int64_t untilNs = dueNs + slotClock.newSourceWaitNs();
                state->wake.wait_until(lock, steadyAt(untilNs + takeUpAfterNs), [&] {
                    return state->stopRequested
                        || (!state->queue.empty() && state->queue.front().presentNs <= untilNs);
                });
                fresh = takeNewest(*state, untilNs, chosen, arrivals);
            }
            if (fresh) {
                const bool newSource = chosen.generation != state->lastGeneration;
                for (std::size_t i = 0; i < arrivals.size(); ++i) {
                    if (newSource && i + 1 == arrivals.size())
                        slotClock.newSource(arrivals[i]);
                    else
                        slotClock.note(arrivals[i]);
                }
                state->lastFrame = chosen.frame;
                state->lastGeneration = chosen.generation;
                lastLeadNs = std::max<std::int64_t>(0, dueNs - chosen.presentNs);
            } else {
                chosen = QueuedFrame{state->lastFrame, state->lastGeneration, 0};
                repeat = true;
                ++state->repeatedFrames;
            }
            slotClock.next();
        }

        if (state->sink && chosen.frame)
            encodeChosen(*state, chosen, repeat ? dueNs - lastLeadNs : chosen.presentNs);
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
    std::deque<QueuedFrame> queue;
    FrameTokenPtr last;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->stopRequested = true;
        takeUnrecordedFrames(*state, queue);
        last = std::move(state->lastFrame);
    }
    state->wake.notify_all();
}

void OutputRouter::takeUnrecordedFrames(EncodeWorkerState& state, std::deque<QueuedFrame>& queue)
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
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            state->stopRequested = true;
            takeUnrecordedFrames(*state, queue);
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
    return state->lastFrame || !state->queue.empty();
}

std::int64_t OutputRouter::maxQueueDepth() const
{
    const std::shared_ptr<EncodeWorkerState> state = currentState();
    if (!state)
        return 0;
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->maxDepth;
}
