#pragma once

#include "avglue/mediafailure.h"
#include "base/clock.h"
#include "base/outputrate.h"
#include "engine/frametoken.h"
#include "output/encoderoptions.h"
#include "output/iencodersink.h"
#include "output/segmentoptions.h"
#include "output/slotclock.h"
#include "output/streamtarget.h"

#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class ProgramAudioTap;
class RecordingFileList;

// Takes composed program frames from the frame pipeline and feeds them to one
// encoder sink per output run through a bounded queue and one encode worker.
// Every output (recording, streams, both) gets one picture per slot of the
// output's rate: at each slot the newest picture due by then, the last one
// again when none came, the pictures of one source in order, the slots kept
// away from the phases at which the program's pictures are due (see
// SlotClock). A picture is due when its source meant it to be seen
// (FrameToken::dueNs), else when it arrived; each slot is taken up one
// interval after its time, so conversion and composition may take that long
// without a picture missing its slot, and one interval later still when the
// source's picture due by the slot has not come (a composition that waited
// for a busy machine). An encoder that falls behind fills the
// slots it missed the same way, by the pictures' due times. A program switch
// keeps the queued frames and the picture to repeat: the output's timeline
// runs on.
//
// Threads: the GUI thread makes every call except stop(), which the
// pipeline's asynchronous stop task may call, and submitFrame and
// resetTimeline, which the program composer calls from its compose thread
// and the GUI thread under its own lock; the encode worker runs
// encodeWorkerMain and the sink; the sink's network threads may fire the
// status callback.
// Lock order: routerMutex only copies or swaps the state and thread, never
// held with another lock. The worker takes EncodeWorkerState::sinkMutex and,
// inside it, EncodeWorkerState::mutex; never the reverse. IEncoderSink::abort
// is called without sinkMutex so a stop can interrupt blocked I/O, and
// startNewSession (atomics only) so a cut never waits for an encode.
class OutputRouter {
public:
    OutputRouter();
    // A factory for the sink of each run; the default makes the FFmpeg sink.
    // Every time the router decides on (arrivals, slots) is read from
    // `clock`, which outlives the router.
    explicit OutputRouter(EncoderSinkFactory sinkFactory, const Clock& clock = Clock::steady());
    ~OutputRouter();
    OutputRouter(const OutputRouter&) = delete;
    OutputRouter& operator=(const OutputRouter&) = delete;

    // Settings for the next run (a running run keeps its own). GUI thread.
    void setOutputPath(const QString& path);
    void setStreamTargets(const std::vector<StreamTarget>& targets);
    void setRate(OutputRate rate);
    void setFrameSize(int width, int height);
    void setEncoderOptions(const EncoderOptions& options);
    void setSegmentOptions(const SegmentOptions& options);
    void setTransportFailedCallback(std::function<void()> callback);
    void setStreamStatusCallback(IEncoderSink::StatusCallback callback);
    // The recording of a run could not be written and was ended alone
    // (called on the encode worker).
    void setRecordingFailedCallback(std::function<void(const RecordingFailure&)> callback);
    // Not owned; the owner clears it before the mixer goes.
    void setAudioMixer(ProgramAudioTap* mixer);
    bool isRunning() const { return running.load(std::memory_order_acquire); }
    OutputRate frameRate() const { return rate; }

    bool start();
    // Queues a frame for the encode worker; never waits for encoding.
    void submitFrame(FrameTokenPtr frame);
    // A new timeline generation after a program source switch.
    void resetTimeline();
    // Stops taking frames and aborts the sink's stream destinations; a
    // recording still gets the frames already queued. Does not wait.
    void requestStop();
    // Stops and joins the encode worker; the sink closes on the worker. The
    // end of a run logs what it counted in one line (runSummary).
    void stop();

    // Queue bound of a run: 4 with stream destinations, else by picture size.
    static std::int64_t queueDepthFor(bool streaming, int width, int height);
    // The last start went on stream-only because the recording folder could
    // not be written; the owner tells the operator.
    bool lastStartSkippedRecording() const { return recordingSkipped; }
    // Why the last start could not record (the folder and the system's
    // reason), whether it went on without recording or did not start; an
    // error of 0 when the folder was fine or no recording was asked for.
    const MediaFailure& lastStartRecordingFailure() const { return recordingFolderFailure; }

    // The files the recording of the last started run has opened so far
    // (its segments, as their names were made); null before the first
    // start. Kept after the run ends, so its owner decides how long they
    // count as written by the show.
    std::shared_ptr<const RecordingFileList> recordingFiles() const { return runRecordingFiles; }

    // Figures of the current run, for diagnostics and tests; 0 without a run.
    std::uint64_t droppedFrames() const;
    // Slots that went out with the previous picture again because no new
    // program frame had come by their time.
    std::uint64_t repeatedFrames() const;
    // Pictures passed over, never encoded, because a newer one was composed
    // by the same slot's time: a program faster than the output or an
    // encoder that fell behind.
    std::uint64_t passedOverFrames() const;
    std::int64_t maxQueueDepth() const;
    // The current run has a picture to send: one was taken (and is
    // repeated while nothing new comes) or is queued. False without a run.
    bool hasPicture() const;
    // Time (ns, of the router's clock) at which the last program frame was submitted, 0
    // before the first. Any thread: how evenly the program reaches the
    // output, whichever thread composes it.
    std::int64_t lastArrivalNs() const { return lastArrival.load(std::memory_order_relaxed); }

private:
    // Shared by the router and its worker; the last owner destroys it.
    struct EncodeWorkerState {
        // Guards every field below except sinkMutex and sink.
        std::mutex mutex;
        // Held around every sink call of the worker.
        std::mutex sinkMutex;
        std::condition_variable wake;
        std::deque<QueuedPicture> queue;
        bool stopRequested = false;
        std::int64_t maxDepth = 32;
        bool streaming = false; // the run has a stream destination
        bool recording = false;
        // The slots and the picture they repeat, across program switches too.
        SlotClock slotClock;
        std::int64_t nextSlotNs = 0; // the time of the slot the worker takes up next; 0 before the first
        std::int64_t startedNs = 0; // the time the run started; set before the worker starts
        std::int64_t generation = 1;
        // What the run counted, each picture once: the pictures composed
        // (a recomposition in place of the picture it names is the same
        // one), the slots that took a new one and those that repeated the
        // last, and the pictures that never went out, passed over or
        // dropped.
        std::uint64_t composedPictures = 0;
        std::uint64_t newPictureSlots = 0;
        std::uint64_t droppedFrames = 0;
        std::uint64_t repeatedFrames = 0;
        std::uint64_t passedOverFrames = 0;
        // Set before the worker starts, then only read.
        std::shared_ptr<IEncoderSink> sink;
        const Clock* clock = nullptr; // not owned; outlives the run

        explicit EncodeWorkerState(OutputRate rate) : slotClock(rate) {}
    };

    static void encodeWorkerMain(std::shared_ptr<EncodeWorkerState> state);
    // One line of what a run counted: its slots, those with a new picture
    // and those repeated (shares of the slots), and the pictures composed,
    // those passed over and those dropped (shares of the pictures).
    static QString runSummary(std::uint64_t newPictureSlots, std::uint64_t repeated, std::uint64_t composed,
                              std::uint64_t passedOver, std::uint64_t dropped);

    // Hands the frame to the sink under the sink mutex, on the slot after
    // the last picture.
    static void encodeTaken(EncodeWorkerState& state, SlotClock::Taken& taken);
    // At a stop: moves the queued frames out (the caller's mutex held) unless
    // the run records them.
    static void takeUnrecordedFrames(EncodeWorkerState& state, std::deque<QueuedPicture>& queue);
    void stopWorker();
    void mixerTapOff();
    // One figure of the current run under its state mutex; 0 without a run.
    std::uint64_t counter(std::uint64_t EncodeWorkerState::*field) const;
    std::shared_ptr<EncodeWorkerState> currentState() const;

    // GUI thread only (settings for the next run).
    QString outputPath;
    std::vector<StreamTarget> streamTargets;
    OutputRate rate;
    int width = 0;
    int height = 0;
    EncoderOptions encoderOptions;
    SegmentOptions segmentOptions;
    EncoderSinkFactory sinkFactory;
    const Clock& clock; // not owned
    bool recordingSkipped = false;
    MediaFailure recordingFolderFailure;
    std::shared_ptr<RecordingFileList> runRecordingFiles; // filled by the run's encode worker

    // Written by the GUI thread and the stop task, read by submitFrame.
    std::atomic<bool> running{false};
    // Written on the GUI thread, read by the stop task: not owned.
    std::atomic<ProgramAudioTap*> mixer{nullptr};
    // Written by the submitting thread, read by any thread.
    std::atomic<std::int64_t> lastArrival{0};

    mutable std::mutex routerMutex;
    // Guarded by routerMutex.
    std::shared_ptr<EncodeWorkerState> workerState;
    std::thread workerThread;

    // GUI thread; copied into the sink at start.
    std::function<void()> transportFailedCallback;
    IEncoderSink::StatusCallback streamStatusCallback;
    std::function<void(const RecordingFailure&)> recordingFailedCallback;
};
