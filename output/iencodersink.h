#pragma once

#include "avglue/mediafailure.h"
#include "avglue/recordingfailure.h"
#include "base/outputrate.h"
#include "engine/frametoken.h"
#include "output/encoderoptions.h"
#include "output/segmentoptions.h"
#include "output/streamtarget.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class RecordingFileList;

// The encoder as OutputRouter drives it, so the router never depends on how
// the program is encoded. FfmpegEncoderSink is the real one; tests plug in a
// fake so the queue, pacing and stop logic can run without encoding anything.
//
// Threads: configure, the setters and probeEncoder run on the GUI thread
// before the encode worker exists. Under the router's sink mutex: prepare,
// encodeFrame, setPictureTime and close on the encode worker. Without it:
// startNewSession on the GUI thread (so it touches atomics only: a cut never
// waits for an encode), and abort on any thread, so a stop can interrupt
// blocked I/O.
class IEncoderSink {
public:
    // Up to frames x 2 samples of program sound into dst, from steady time
    // fromNs on (ProgramAudioTap::kNoTime: whatever comes next); returns the
    // frames given. Fewer than asked: the rest is not mixed yet.
    using AudioPullCallback = std::function<int(std::int16_t* dst, int frames, std::int64_t fromNs)>;
    // A stream destination's row in the output settings and its new status;
    // `problem` says why a destination that is "reconnecting" cannot
    // connect (its error is 0 with every other word).
    using StatusCallback = std::function<void(int row, const QString& status, const MediaFailure& problem)>;
    // The run cannot go on.
    using FatalErrorCallback = std::function<void()>;
    // A recording that could not be written was ended; the stream
    // destinations go on.
    using RecordingFailedCallback = std::function<void(const RecordingFailure& failure)>;

    virtual ~IEncoderSink() = default;

    virtual bool configure(const QString& recordPath, const std::vector<StreamTarget>& targets, OutputRate rate) = 0;
    virtual void setOutputSize(int width, int height) = 0;
    virtual void setEncoderOptions(const EncoderOptions& options) = 0;
    virtual void setSegmentation(const SegmentOptions& options) = 0;
    virtual bool probeEncoder(int width, int height) = 0;
    // Where the run's recording lists each file it opens. A sink that
    // writes no file may ignore it.
    virtual void setRecordingFileList(std::shared_ptr<RecordingFileList> files) { (void)files; }
    virtual void setAudioPullCallback(AudioPullCallback callback) = 0;
    virtual void setFatalErrorCallback(FatalErrorCallback callback) = 0;
    // Called on a stream destination's own worker thread.
    virtual void setStatusCallback(StatusCallback callback) = 0;
    // Called on the encode thread when the recording could not be written
    // and was ended alone. A sink that records nothing may ignore it.
    virtual void setRecordingFailedCallback(RecordingFailedCallback callback) { (void)callback; }
    // The run's first picture has come and waits for its slot: a sink may
    // open what the first frame opens and get the picture ready meanwhile,
    // so the first encode does not take the slots after it late. The
    // picture still comes to encodeFrame (it or a newer one).
    virtual void prepare(const FrameToken& first) { (void)first; }
    virtual void encodeFrame(FrameTokenPtr& frame, const std::int16_t* audio, int audioFrames,
                             std::int64_t generation) = 0;
    // Just before encodeFrame: the picture's time, the steady time (ns) its
    // sound is placed by: a new picture's presentNs, a repeated one's slot
    // time less the lead the last new picture had on its slot. A sink that
    // keeps no clock may ignore it; one that wraps another must pass it on,
    // or the pictures go out stamped by the clock.
    virtual void setPictureTime(std::int64_t steadyNs) = 0;
    // Just before encodeFrame: the caller keeps the output's slots (one
    // picture each, a repeat where the program sent none), so the frame
    // goes on the slot after the last picture rather than by the clock.
    virtual void setPictureFillsIn() = 0;
    virtual void abort() = 0;
    virtual void startNewSession() = 0;
    virtual void close() = 0;
};

// Makes the sink of one output run.
using EncoderSinkFactory = std::function<std::shared_ptr<IEncoderSink>()>;
