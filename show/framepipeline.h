#pragma once

#include "avglue/mediafailure.h"
#include "avglue/recordingfailure.h"
#include "base/clock.h"
#include "base/outputrate.h"
#include "engine/compositioncontroller.h"
#include "engine/framequeue.h"
#include "engine/frametoken.h"
#include "engine/mixeraudiosource.h"
#include "engine/newestmailbox.h"
#include "engine/outputsizepolicy.h"
#include "engine/programcomposer.h"

#include <QImage>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QSize>
#include <QString>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <vector>

struct EncoderOptions;
class FFmpegVideoDecoder;
class FramePool;
class IEncoderSink;
class OutputRouter;
class OverlayManager;
class PreviewAudioMixer;
class RecordingFileList;
struct StreamTarget;

// What puts the program picture together from the channels and hands it
// to the outputs. Owns the output router, the two frame pools, four channel
// decoders, four overlay-video decoders and the program composer. Decoder threads hand their pictures in through the frame
// callbacks: the program's frames and the overlay videos' pictures go to the
// composer's thread, which composes the program, sends it to the router and
// hands it back for the preview; the GUI thread is woken with at most one
// queued call per kind for what it shows (channel previews, the program
// preview, overlay thumbnails), newest only.
//
// Layers: it sits above input/ and output/, whose decoders and router it
// owns, and includes net/ for URLs written into the log without their secrets.
//
// Threads: everything runs on the GUI thread except onChannelFrame and
// onOverlayFrame (decoder threads), the composer's hooks (compose thread),
// the audio reads (mixer thread), the audio clock (decoder threads) and the
// asynchronous output stop task. The mixer reads this object until its owner
// has detached it, which happens before this object goes. shutdown() ends
// them all in one order (see there); the destructor calls it.
// Lock order: the composer's locks (see ProgramComposer) come before the
// mailboxes here; the mutex of a pending-frame mailbox or of a FrameQueue may
// be held while a pool's state mutex is taken, never the reverse; none of
// them is held with another of them.
class FramePipeline : public QObject, public MixerAudioSource {
    Q_OBJECT
public:
    explicit FramePipeline(QObject* parent = nullptr);
    // The router's sinks come from sinkFactory, an EncoderSinkFactory (the
    // FFmpeg sink by default); the router reads its arrivals and slots from
    // `outputClock`, which outlives the pipeline.
    FramePipeline(std::function<std::shared_ptr<IEncoderSink>()> sinkFactory, QObject* parent,
                  const Clock& outputClock = Clock::steady());
    ~FramePipeline() override;
    FramePipeline(const FramePipeline&) = delete;

    // Ends every thread of the pipeline, in this order: the compose thread
    // (and the compositor's band threads); the output (a stop under way is
    // awaited, else the router's encode worker, its destinations' workers,
    // the recording's writer and its segment closer are stopped and joined);
    // the mixer link; the overlay-video decoders, then the channel decoders,
    // each with all its threads. Afterwards nothing starts again: sources are
    // ignored, an output start fails, frames are dropped; the other calls
    // still answer.
    // GUI thread; the owner calls it before it goes, later calls do nothing.
    void shutdown();
    FramePipeline& operator=(const FramePipeline&) = delete;

    static constexpr int kChannels = 4;
    static constexpr int kOverlaySlots = 4;

    // Decoder threads: the bodies of the decoders' frame callbacks.
    void onChannelFrame(int channel, FrameTokenPtr&& frame);
    void onOverlayFrame(int slot, FrameTokenPtr&& frame);
    // Decoder or GUI thread: the single program frame waiting for the
    // compose thread.
    void queueBaseFrame(FrameTokenPtr&& frame);

    // Program frames from the main window.
    // dueTimes: when the picture is due on the output (steady ns, once for
    // each, oldest first); none: when it comes.
    void submitBlankFrame(qint64 positionMs, std::vector<std::int64_t> dueTimes = {});
    void submitImageFrame(const QImage& image, qint64 ptsUs, std::vector<std::int64_t> dueTimes = {});
    void submitImageFrameMs(const QImage& image, qint64 positionMs);
    void recomposeProgram();

    // Program source and channels.
    void setChannelSources(const QString sources[kChannels]);
    void applyProgramState(const ProgramState& state, OverlayManager* overlays);
    void setChannelPlayback(int channel, qint64 positionMs, bool playing);
    // Where a playing channel's decoder stands now; -1 when it does not play.
    qint64 channelPlayingAtMs(int channel) const;
    void setChannelLooping(int channel, bool loop);
    qint64 channelDurationMs(int channel) const;

    // Overlay-video slots.
    bool registerOverlayVideo(int mediaId, const QString& path);
    void releaseOverlayVideoSlot(int mediaId);
    void setOverlayVideoLooping(int mediaId, bool loop);
    void setOverlayVideoPlayback(int mediaId, qint64 positionMs, bool playing);
    void requestOverlayVideoResync(int mediaId);
    int overlaySlotForMedia(int mediaId) const;
    qint64 overlayDurationMs(int mediaId) const;

    // Mixer thread.
    void readChannelAudio(int channel, float* out, int frames) override;
    void readOverlayAudio(int slot, float* out, int frames) override;
    int programChannelIndex() const override { return activeChannel.load(std::memory_order_acquire); }

    // Output settings, kept by the router for its next run.
    void setOutputPath(const QString& path);
    void setStreamTargets(const std::vector<StreamTarget>& targets);
    void setEncoderOptions(const EncoderOptions& options);
    void setSegmentOptions(bool enabled, qint64 durationMs, qint64 sizeBytes);
    // The output's rate for the next run, held within 1 to 60 a second. The
    // frames-per-second figure is taken as OutputRate::fromFps makes it a
    // ratio, here and nowhere further in.
    void setOutputFps(double fps);
    void setOutputRate(OutputRate rate);
    OutputRate outputRate() const;
    bool isOutputRunning() const;
    // The running output has a picture to send (one came, or is queued).
    bool outputHasPicture() const;

    // Output size.
    void setOutputResolutionSelection(int width, int height);
    void recomputeEffectiveOutput();
    void applyEffectiveOutput(const EffectiveOutput& eo);
    void updateDecoderTargetSizes(bool outputsRunning);
    QSize lockOutputResolution();
    void unlockOutputResolution();
    const EffectiveOutput& effectiveOutput() const { return effective; }
    bool isOutputResolutionLocked() const { return outputResolutionLocked; }

    // Output run.
    bool startOutputs();
    void stopOutputsAsync();
    void stopOutputsAndWait();
    // The files the recording of the last started run has opened so far;
    // null before the first start.
    std::shared_ptr<const RecordingFileList> recordingFiles() const;

    // Audio mixer link, made and undone by the mixer's owner (PreviewAudio)
    // on the GUI thread. Detaching stops the output first, as the encode
    // worker reads the mixer's tap until it ends; only the mixer handed in
    // last is detached, any other pointer is ignored.
    void setPreviewAudioMixerForOutput(PreviewAudioMixer* mixer);
    void detachPreviewAudioMixer(PreviewAudioMixer* mixer);

    // Why the last start could not record: the folder and the system's
    // reason; an error of 0 when it could, none was asked for, or the start
    // ended before the recording was looked at.
    MediaFailure recordingFolderFailure() const;

signals:
    void errorOccurred(QString message);
    // A channel's or an overlay's source could not be opened or read any
    // further (logged here with the technical text).
    void sourceFailed(MediaFailure failure);
    // The same, for a channel: its strip stops showing it as playing.
    void channelSourceFailed(int channel);
    void programOutputTransportFailed(QString reason);
    // The recording could not be written and was ended; the stream
    // destinations go on (the output stops too when there were none).
    void programRecordingFailed(RecordingFailure failure);
    void programOutputStopped();
    // A stream destination's status word; `problem` says why one that is
    // "reconnecting" cannot connect (error 0 otherwise).
    void programStreamStatusChanged(int index, QString status, MediaFailure problem);
    void effectiveOutputResolutionChanged(QSize size, bool usedFallback, bool limitedByProduct);
    void baseFrameReady(FrameTokenPtr frame);
    void programFrameReady(FrameTokenPtr frame);
    void channelFrameReady(int channel, FrameTokenPtr frame);
    void channelPlaybackEnded(int channel);
    // A channel's network source has sent no picture for a while as it
    // plays (logged here), and its pictures back, or the source replaced or
    // stopped. Once per change. GUI thread.
    void channelSignalLost(int channel, QString source, int quietMs);
    void channelSignalBack(int channel);
    void overlayFrameReady(int mediaId, qint64 ptsMs, QImage image);
    void overlayPlaybackFinished(int mediaId);
    // A decoder has opened its source and knows its picture (and so its
    // duration, when it has one). GUI thread.
    void channelSourceOpened(int channel);
    void overlaySourceOpened(int mediaId);

public slots:
    void onEncodeTransportFailed();
    void onRecordingFailed(const RecordingFailure& failure);
    void onChannelSourceVideoInfoChanged(int channel, int codedWidth, int codedHeight, int displayWidth,
                                         int displayHeight, qulonglong generation);
    // A decoded program picture: composed and published on the compose
    // thread, as one from a decoder.
    void onBaseFrameDecoded(FrameTokenPtr frame);
    // Invoked by name through queued calls.
    void flushDecodedFrameQueue();
    void flushChannelPreviewQueue();
    void flushOverlayPreviewQueue();

private:
    friend struct FramePipelineTestAccess;

    // A composed frame waiting for the GUI, with the cut count it was
    // published under.
    struct PendingPublished {
        FrameTokenPtr frame;
        std::uint64_t cuts = 0;
    };
    static constexpr std::size_t kBaseSlot = 0;
    static constexpr std::size_t kProgramSlot = 1;

    static constexpr int kChannelPoolCapacity = 18;
    static constexpr int kOverlayPoolCapacity = 6;
    // Per channel: one waiting for the GUI, one it holds, one being scaled.
    static constexpr int kPreviewPoolCapacity = 3 * kChannels;
    // Channel-pool buffers a run uses in its first second: the program's
    // pictures in the hand-offs, the composed frames in the encode queue and
    // the ones being encoded and shown.
    static constexpr int kFramesInFlightAtStart = 8;
    static constexpr int kPreviewWidth = 640;
    static constexpr int kPreviewHeight = 360;

    void createDecoders();
    // Decoder threads: the picture a channel's thumbnail shows, at most
    // kPreviewWidth x kPreviewHeight: `frame` itself when it is that small,
    // else a copy scaled down from a token of previewPool; empty when the pool
    // has none to give.
    FrameTokenPtr channelPreviewOf(const FrameTokenPtr& frame) const;
    bool prepareForOutputSize();
    // Hands the overlay model as it is now to the compose thread.
    void pushOverlaySnapshot();
    void watchOverlayManager(OverlayManager* overlays);
    void cutProgram();
    QSize programSourceSize() const;
    QSize overlayDecodeSize(int mediaId, QSize canvas) const;
    void finishOutputStop();
    QSize effectiveSizeForDecoders() const;

    std::unique_ptr<OutputRouter> router;
    bool shutDown = false; // GUI thread only
    std::future<void> stopFuture;
    std::atomic<bool> stopInProgress{false};
    // GUI thread only. Not owned: the mixer's owner detaches it before
    // either goes.
    PreviewAudioMixer* audioMixer = nullptr;

    std::unique_ptr<FramePool> channelPool;
    std::array<std::unique_ptr<FFmpegVideoDecoder>, kChannels> channelDecoders;
    std::array<FrameQueue, kChannels> latestFrames;
    std::array<QString, kChannels> channelSources;
    // Written on the GUI thread, read per frame by decoder threads.
    std::array<std::atomic<std::uint64_t>, kChannels> expectedGeneration{};
    std::array<QSize, kChannels> codedSizes;
    std::array<QSize, kChannels> displaySizes;

    // The channels' thumbnails while the decoders give output-sized
    // pictures: scaled down here, on the decoder threads, the GUI thread
    // only draws them.
    std::unique_ptr<FramePool> previewPool;

    std::unique_ptr<FramePool> overlayPool;
    std::array<std::unique_ptr<FFmpegVideoDecoder>, kOverlaySlots> overlayDecoders;
    // Written on the GUI thread, read per frame by decoder threads and the
    // compose thread.
    std::array<std::atomic<int>, kOverlaySlots> overlayMediaIds;
    std::array<QString, kOverlaySlots> overlayPaths;

    // Made after the router and the pools, stopped before them.
    std::unique_ptr<ProgramComposer> composer;

    // GUI thread only.
    ProgramState programState;
    OutputRate rate;
    // Not owned; handed in with every program state. Guarded, so a model that
    // goes before the pipeline is seen as gone rather than dangling.
    QPointer<OverlayManager> overlayManager;
    std::array<QMetaObject::Connection, 3> overlayManagerConnections;
    OutputResolutionSelection resolutionSelection;
    OutputSizeLimit sizeLimit;
    EffectiveOutput effective;
    bool outputResolutionLocked = false;
    // The router's report of the last start that reached it.
    MediaFailure startRecordingFailure;
    QSize stillImageSize{-1, -1};

    // The effective size as decoder threads read it: width high, height low.
    std::atomic<std::uint64_t> effectiveSizePacked{0};
    // Written on the GUI thread, read by decoder threads and the mixer thread.
    std::atomic<int> activeChannel{-1};

    // Filled by the compose thread, emptied on the GUI thread.
    NewestMailbox<PendingPublished, 2> pendingPublished;
    NewestMailbox<FrameTokenPtr, kChannels> pendingPreviews;
    NewestMailbox<ProgramComposer::OverlayPicture, kOverlaySlots> pendingOverlayFrames;

    std::array<QMetaObject::Connection, kOverlaySlots> overlayEndedConnections;
};
