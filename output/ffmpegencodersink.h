#pragma once

#include "engine/frametoken.h"
#include "avglue/avptr.h"
#include "avglue/recordingfailure.h"
#include "net/streamurl.h"
#include "output/audiofifo.h"
#include "output/encoderoptions.h"
#include "output/iencodersink.h"
#include "output/mediaclock.h"
#include "output/muxtarget.h"
#include "output/encoderpictureconverter.h"
#include "output/segmentoptions.h"
#include "output/streamtarget.h"
#include "output/videoencoderchoice.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class Clock;
class RecordingFileList;
class RecordingWriter;
class StreamPublisher;

// Encodes the composed program once (H.264, HEVC above 4096 pixels) with the
// program audio (AAC) and hands every packet to the recording
// (RecordingWriter, which writes the file on a thread of its own) and to
// every stream destination (StreamPublisher, each with its own worker
// thread).
//
// Threads:
// - GUI thread, before the encode worker exists: configure, the setters,
//   the callbacks and probeEncoder. Afterwards the settings are only read.
// - Encode worker (under the router's sink mutex): prepare, encodeFrame,
//   setPictureTime, close, and every field not marked otherwise below.
// - Any thread, without the sink mutex: abort. GUI thread, without the sink
//   mutex: startNewSession (atomics only).
// Lock order: targetsMutex before a publisher's own lock.
class FfmpegEncoderSink : public IEncoderSink {
public:
    // Every time the sink decides on (the stamps of pictures the router
    // gives no time, key-frame spacing, file flushes, the recording's stall)
    // is read from `clock` (not owned; outlives the sink), by default the
    // steady clock.
    FfmpegEncoderSink();
    explicit FfmpegEncoderSink(const Clock& clock);
    ~FfmpegEncoderSink() override;
    FfmpegEncoderSink(const FfmpegEncoderSink&) = delete;
    FfmpegEncoderSink& operator=(const FfmpegEncoderSink&) = delete;

    bool configure(const QString& recordPath, const std::vector<StreamTarget>& targets, OutputRate rate) override;
    void setOutputSize(int width, int height) override;
    void setEncoderOptions(const EncoderOptions& options) override;
    void setSegmentation(const SegmentOptions& options) override;
    // Where the recording lists each file it opens (none by default).
    void setRecordingFileList(std::shared_ptr<RecordingFileList> files) override
    {
        recordingFiles = std::move(files);
    }
    void setFatalErrorCallback(FatalErrorCallback callback) override;
    void setAudioPullCallback(AudioPullCallback callback) override;
    void setStatusCallback(StatusCallback callback) override;
    void setRecordingFailedCallback(RecordingFailedCallback callback) override;
    bool probeEncoder(int width, int height) override;

    void prepare(const FrameToken& first) override;
    void encodeFrame(FrameTokenPtr& frame, const std::int16_t* audio, int audioFrames, std::int64_t seq) override;
    // Encode thread: the next picture's time (a new picture's presentNs, a
    // repeat's slot time less the last picture's lead), the steady time
    // (ns) its sound is placed by; the program sound is read by that time.
    void setPictureTime(std::int64_t steadyNs) override { nextPictureNs = steadyNs; }
    void setPictureFillsIn() override { nextPictureFillsIn = true; }
    void abort() override;
    void startNewSession() override;
    void close() override;

    // The stream-URL rules (net/streamurl.h), kept here for the sink's callers.
    static bool isNetworkOutputUrl(const char* url) { return url && streamurl::isNetworkOutputUrl(url); }
    static QByteArray upgradeIngestToRtmps(const QByteArray& url) { return streamurl::upgradeIngestToRtmps(url); }
    // A proxy URL fit for a log line: user name and password become "***".
    static QByteArray redactProxyCredentials(const QByteArray& proxyUrl)
    {
        return streamurl::redactCredentials(proxyUrl);
    }
    static bool isRtmpUrl(const char* text) { return text && streamurl::isRtmpUrl(text); }
    static bool isMp4FamilyMuxer(const char* name) { return ::isMp4FamilyMuxer(name); }
    static int ioInterruptCallback(void* flag) { return muxInterruptCallback(flag); }
    // Automatic video bitrate in kb/s for a picture of w x h at fps.
    static std::int64_t automaticBitrateKbps(double fps, int width, int height)
    {
        return videoencoderchoice::automaticBitrateKbps(fps, width, height);
    }

private:
    friend struct EncoderSinkTestAccess;

    // Encoders (GUI thread from the probe, encode thread otherwise).
    bool sizeAllowed(int w, int h) const;
    bool selectVideoEncoder(int w, int h, bool globalHeader);
    bool wantsGlobalHeader() const;
    bool ensureOpen(int frameWidth, int frameHeight);
    bool openAudioEncoder(bool globalHeader);
    bool reopenVideoEncoderForNewSize(int w, int h, bool globalHeader);

    // Encoding (encode thread).
    bool convertFrame(const FrameToken& token);
    // Opens what the first frame opens (a failed open fails the run) and
    // converts the picture into the encoder's; false when there is nothing
    // to encode.
    bool openAndConvert(const FrameToken& token);
    bool keyframeDue(std::int64_t now, std::int64_t seq);
    void encodeProgramAudio(const std::int16_t* audio, int audioFrames);
    void pullProgramAudio();
    // Takes the program sound up to media time untilNs as far as it is
    // mixed; padToEnd makes up the rest with silence (the end of a run).
    void pullAudioUpTo(const AudioPullCallback& pull, std::int64_t untilNs, bool padToEnd);
    void notePictureOffset(std::int64_t pictureNs);
    // Up to `frames` of sound into the FIFO; returns how many came.
    int pullAudio(const AudioPullCallback& pull, int frames);
    std::int64_t audioFramesTaken() const;
    void encodeAudio(bool pad);
    void drainEncoder(AVCodecContext* codec, bool isVideo);
    void flushVideoEncoder();
    void drainRecordingAtClose(const AudioPullCallback& lastPull);
    void fail();
    void endRecording();
    void resetRunState();

    // Outputs (encode thread).
    bool openOutputs();
    void addPublisher(const StreamTarget& target, int fallbackRow);
    // The recording is configured and has not been ended by a failure.
    bool recordingLive() const { return recording && !recordingEnded; }
    bool hasOutputs() const { return (recordingWriter && !recordingEnded) || !publishers.empty(); }
    MuxStreams muxStreams() const { return MuxStreams::fromEncoders(videoCodec.get(), audioCodec.get()); }
    MuxOpenOptions fileOpenOptions();
    void routePacket(AVPacket* packet, AVCodecContext* codec, bool isVideo);
    void writeToRecording(const AVPacket* packet, const QueuedPacket& descriptor);
    // What the recording's writer found: a segment due (a key frame is
    // asked for), or a recording that cannot go on (it is ended).
    void takeRecordingReports();
    void stopPublishers();

    // Configuration: written on the GUI thread before the worker starts.
    QString recordPath;
    std::vector<StreamTarget> streamTargets;
    OutputRate rate;
    int outputWidth = 0;
    int outputHeight = 0;
    EncoderOptions encoderOptions;
    bool recording = false;
    SegmentOptions segmentOptions;
    std::shared_ptr<RecordingFileList> recordingFiles; // handed to the recording file; may be null

    // Run state, encode thread.
    bool sizeChangeWarned = false;
    // A destination carries FLV: the encoder stamps in ms, keeps a constant
    // rate and never shows a picture before its decode time.
    bool flvDestination = false;
    // The recording could not be written and was ended; its writer stays
    // until close, which waits for it and a segment still being finished.
    bool recordingEnded = false;

    // Any thread. `aborted` ends the stream destinations at once; the
    // recording file's I/O never listens to it, so a stop cannot cut the
    // file's drain or trailer.
    std::atomic<bool> aborted{false};
    std::atomic<bool> keyframeRequested{false};
    std::atomic<std::int64_t> sessionSeq{1};
    std::int64_t nextPictureNs = 0;  // 0: not known
    bool nextPictureFillsIn = false;
    std::int64_t pictureOffsetNs = 0; // media time less composition time, smoothed
    bool havePictureOffset = false;

    FatalErrorCallback fatalErrorCallback;
    StatusCallback statusCallback; // handed to each publisher, called on its worker
    RecordingFailedCallback recordingFailedCallback; // encode thread
    bool failed = false;
    std::atomic<bool> failedOnce{false};
    std::atomic<bool> closing{false};

    AudioPullCallback audioPullCallback;
    std::vector<std::int16_t> pullBuffer;

    // Tests only: runs on the encode thread in close, after the drain and
    // just before the recording's trailer.
    std::function<void()> beforeTrailerHook;

    // The outputs of the run. Created and destroyed by the encode thread
    // under targetsMutex, so abort and startNewSession can reach the
    // publishers from other threads; the encode thread reads them without
    // the lock. The recording's file is written on its writer's thread.
    std::mutex targetsMutex;
    std::unique_ptr<RecordingWriter> recordingWriter;
    std::vector<std::unique_ptr<StreamPublisher>> publishers;

    av::CodecContextPtr videoCodec;
    EncoderPictureConverter picture;

    const Clock& clock;
    MediaClock mediaClock;
    std::int64_t lastFileFlushNs = 0;
    bool lastFileFlushValid = false;
    std::int64_t lastForcedKeyframeNs = 0;
    bool lastForcedKeyframeValid = false;

    av::CodecContextPtr audioCodec;
    av::FramePtr audioFrame;
    std::int64_t audioSamplesSent = 0;
    int audioFrameSize = 1024;
    AudioFifo audioFifo;
    int silenceMadeUpWarnings = 0;

    av::PacketPtr encodePacket;
};

// The sink of every output run unless a test plugs in another.
std::shared_ptr<IEncoderSink> makeFfmpegEncoderSink();
