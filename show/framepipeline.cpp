/*
 * Runs the program picture: four channel decoders and a fixed set of overlay-video decoders fill
 * frame pools, and the active channel's frames go to a ProgramComposer whose hooks submit composed
 * frames to an OutputRouter and hand pictures back. Decoder and compose threads never emit
 * directly: they put into keyed hand-off slots and post one queued flush, which emits on this
 * object's thread and drops pictures composed before a later cut. The output size is resolved from
 * the program source, the selection, a limit and the rate. It is locked while outputs run, and
 * decoder target sizes follow whether outputs run.
 */
#include "show/framepipeline.h"

#include "base/handover.h"
#include "base/timeunits.h"
#include "engine/framepool.h"
#include "engine/overlaymanager.h"
#include "engine/packedsize.h"
#include "engine/overlaysnapshot.h"
#include "engine/previewaudiomixer.h"
#include "input/ffmpegvideodecoder.h"
#include "net/streamurl.h"
#include "output/ffmpegencodersink.h"
#include "output/outputrouter.h"

#include <QDebug>
#include <QPointer>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

namespace {

// Size of the channel and overlay pools at construction. applyEffectiveOutput resizes both to the
// effective output size.
constexpr int kPoolWidth = 1920;
constexpr int kPoolHeight = 1080;
// The size the output starts at, also passed to resolveEffectiveOutput as its fallback.
const QSize kFallbackSize(1920, 1080);
// While outputs are stopped, the active channel decodes at the pool size fitted into these bounds.
const QSize kPreviewBounds(1920, 1080);
// A start waits this long at most for the layout at the new size.
constexpr std::chrono::milliseconds kPrepareWait{3000};

// Sent with programOutputTransportFailed when the router reports a transport failure.
const char* const kTransportFailedReason =
    "输出已停止：本地录制写入失败，或 RTMP 在多次自动重连后仍无法恢复（服务器关闭、超时或网络中断）。";

// Nearest integer, halves away from zero, at least 1.
int scaledDimension(int total, double fraction) { return std::max(1, int(std::lround(total * fraction))); }

// The effective output before any source is known: no basis size, the fallback size marked as a
// fallback, 30 fps and 7500 kbps. applyEffectiveOutput compares the first resolved output against
// this to decide whether to notify.
EffectiveOutput initialEffectiveOutput()
{
    EffectiveOutput eo;
    eo.resolution.basis = QSize(-1, -1);
    eo.resolution.effective = kFallbackSize;
    eo.resolution.usedFallback = true;
    eo.resolution.changed = false;
    eo.resolution.valid = true;
    eo.recommendation.size = kFallbackSize;
    eo.recommendation.fps = 30.0;
    eo.recommendation.kbps = 7500;
    eo.recommendation.over4096 = false;
    return eo;
}

// Recompute and lock refuse any result that is invalid or has a zero or negative side.
bool usableOutput(const EffectiveOutput& eo)
{
    return eo.resolution.valid && eo.resolution.effective.width() > 0 && eo.resolution.effective.height() > 0;
}

// The technical text for the log: the call, FFmpeg's words and the source
// with its secrets cut.
void logSourceFailure(const QString& who, const MediaFailure& failure)
{
    // A capture's own failures carry no FFmpeg code.
    const QString code = failure.error != 0 ? av::errorText(failure.error) : QStringLiteral("no FFmpeg error");
    // One warning line with who failed, the failed step, the FFmpeg text or "no FFmpeg error", and
    // the redacted target.
    qWarning().noquote() << who << "decoder:" << failure.step << "-" << code << "-"
                         << QString::fromUtf8(streamurl::redactUrl(failure.target.toUtf8()));
}

} // namespace

// An empty factory makes the other constructor use makeFfmpegEncoderSink.
FramePipeline::FramePipeline(QObject* parent)
    : FramePipeline(EncoderSinkFactory(), parent)
{
}

FramePipeline::FramePipeline(EncoderSinkFactory sinkFactory, QObject* parent, const Clock& outputClock)
    : QObject(parent)
{
    // Registers FrameTokenPtr as a meta type so frame tokens can travel through queued signals.
    registerFrameTokenMetaType();
    router = std::make_unique<OutputRouter>(sinkFactory ? std::move(sinkFactory) : EncoderSinkFactory(makeFfmpegEncoderSink),
                                            outputClock);

    channelPool = std::make_unique<FramePool>(kChannelPoolCapacity, kPoolWidth, kPoolHeight);
    // Capacity 1: each queue keeps only a channel's latest frame, which recomposeProgram reuses.
    for (auto& queue : latestFrames)
        queue.init(1);
    // Generation 0 means no filter: onChannelFrame and the info handler accept any generation
    // until setChannelSources sets one.
    for (auto& g : expectedGeneration)
        g.store(0);
    // (-1, -1) marks a size not yet reported by the decoder.
    codedSizes.fill(QSize(-1, -1));
    displaySizes.fill(QSize(-1, -1));

    previewPool = std::make_unique<FramePool>(kPreviewPoolCapacity, kPreviewWidth, kPreviewHeight);
    overlayPool = std::make_unique<FramePool>(kOverlayPoolCapacity, kPoolWidth, kPoolHeight);
    ProgramComposer::Hooks hooks;
    // The composer calls these hooks from its own thread. Submit hands every composed frame to the
    // router.
    hooks.submit = [this](const FrameTokenPtr& frame) { router->submitFrame(frame); };
    hooks.resetTimeline = [this] { router->resetTimeline(); };
    // The base picture is optional and the program picture always comes. put runs on the left of
    // || so the program put happens even when the base put already asked for a flush, and a single
    // flush is posted for both.
    hooks.published = [this](ProgramComposer::Published&& published) {
        bool post = false;
        if (published.base)
            post = pendingPublished.put(kBaseSlot, PendingPublished{std::move(published.base), published.cuts});
        post = pendingPublished.put(kProgramSlot, PendingPublished{std::move(published.program), published.cuts})
            || post;
        if (post)
            QMetaObject::invokeMethod(this, "flushDecodedFrameQueue", Qt::QueuedConnection);
    };
    // Overlay pictures are keyed by slot, so a newer picture for the same slot replaces an
    // unflushed one.
    hooks.overlayPicture = [this](int slot, ProgramComposer::OverlayPicture&& picture) {
        if (pendingOverlayFrames.put(std::size_t(slot), std::move(picture)))
            QMetaObject::invokeMethod(this, "flushOverlayPreviewQueue", Qt::QueuedConnection);
    };
    // Lets the composer check that a slot still plays the media id a frame was tagged with. The
    // acquire load pairs with the release stores in register and release.
    hooks.overlayBound = [this](int slot, int mediaId) {
        return overlayMediaIds[size_t(slot)].load(std::memory_order_acquire) == mediaId;
    };
    composer = std::make_unique<ProgramComposer>(channelPool.get(), std::move(hooks));
    // Hands the composer the rate member's initial value.
    composer->setOutputRate(rate);

    sizeLimit = defaultOutputSizeLimit();
    effective = initialEffectiveOutput();
    // Stored packed so decoder threads read width and height from one atomic value.
    effectiveSizePacked.store(packSize(kFallbackSize.width(), kFallbackSize.height()));

    // Created last, because the decoders write into the pools and the composer made above.
    createDecoders();
}

void FramePipeline::createDecoders()
{
    for (int j = 0; j < kChannels; ++j) {
        // Every channel starts at the preview size; updateDecoderTargetSizes later gives the
        // active channel its target.
        auto decoder = std::make_unique<FFmpegVideoDecoder>(channelPool.get(), this);
        decoder->setOutputSize(kPreviewWidth, kPreviewHeight);
        // The callback runs on the decoder's thread with the channel index captured.
        decoder->setFrameCallback([this, j](FrameTokenPtr frame) { onChannelFrame(j, std::move(frame)); });
        connect(decoder.get(), &FFmpegVideoDecoder::sourceVideoInfoChanged, this,
                [this, j](int cw, int ch, int dw, int dh, qulonglong generation) {
                    // The sizes are filtered by generation inside the handler, but
                    // channelSourceOpened below is emitted even when a stale generation is
                    // ignored.
                    onChannelSourceVideoInfoChanged(j, cw, ch, dw, dh, generation);
                    emit channelSourceOpened(j);
                });
        connect(decoder.get(), &FFmpegVideoDecoder::decodeError, this, [this, j](const QString& message) {
            qWarning() << "Channel" << j << "decoder:" << message;
            emit errorOccurred(message);
        });
        connect(decoder.get(), &FFmpegVideoDecoder::sourceFailed, this, [this, j](const MediaFailure& failure) {
            logSourceFailure(QStringLiteral("Channel %1").arg(j), failure);
            emit sourceFailed(failure);
            emit channelSourceFailed(j);
        });
        // Queued, so channelPlaybackEnded is emitted from this object's thread.
        connect(
            decoder.get(), &FFmpegVideoDecoder::playbackEndedNaturally, this,
            [this, j] { emit channelPlaybackEnded(j); }, Qt::QueuedConnection);
        connect(decoder.get(), &FFmpegVideoDecoder::noSignalChanged, this, [this, j](bool noSignal) {
            // The log gets the redacted source, while channelSignalLost carries the source as it
            // was set.
            const QString shown = QString::fromUtf8(streamurl::redactUrl(channelSources[j].toUtf8()));
            if (noSignal) {
                const int quietMs = channelDecoders[j]->noSignalWaitMs();
                qWarning().noquote() << "Channel" << j << "decoder: no picture for" << quietMs << "ms from" << shown;
                emit channelSignalLost(j, channelSources[j], quietMs);
            } else {
                qInfo().noquote() << "Channel" << j << "decoder: signal back, or the source changed:" << shown;
                emit channelSignalBack(j);
            }
        });
        channelDecoders[j] = std::move(decoder);
    }
    for (int k = 0; k < kOverlaySlots; ++k) {
        // Each slot starts unbound (-1) and silent; registerOverlayVideo binds it and turns its
        // audio on.
        overlayMediaIds[k].store(-1);
        auto decoder = std::make_unique<FFmpegVideoDecoder>(overlayPool.get(), this);
        decoder->audioEnabled.store(false);
        decoder->setFrameCallback([this, k](FrameTokenPtr frame) { onOverlayFrame(k, std::move(frame)); });
        connect(decoder.get(), &FFmpegVideoDecoder::sourceVideoInfoChanged, this, [this, k] {
            // A slot that was released meanwhile reports nothing.
            const int mediaId = overlayMediaIds[k].load();
            if (mediaId >= 0)
                emit overlaySourceOpened(mediaId);
        });
        connect(decoder.get(), &FFmpegVideoDecoder::decodeError, this, [this, k](const QString& message) {
            qWarning() << "Overlay slot" << k << "decoder:" << message;
            emit errorOccurred(message);
        });
        connect(decoder.get(), &FFmpegVideoDecoder::sourceFailed, this, [this, k](const MediaFailure& failure) {
            logSourceFailure(QStringLiteral("Overlay slot %1").arg(k), failure);
            emit sourceFailed(failure);
        });
        overlayDecoders[k] = std::move(decoder);
    }
}

// The destructor relies on shutdown having stopped the composer, outputs and decoders first. The
// ended connections, the hand-off slots, the decoders and then the composer go before the pools
// they write into. Queued channel tokens are released before channelPool.
FramePipeline::~FramePipeline()
{
    shutdown();
    // Every thread is joined: the hand-off slots, their mutexes and the
    // channel queues go with nothing left to write into them.
    for (auto& connection : overlayEndedConnections)
        disconnect(connection);
    pendingPublished.drop();
    pendingPreviews.drop();
    pendingOverlayFrames.drop();
    overlayDecoders = {};
    channelDecoders = {};
    composer.reset();
    overlayPool.reset();
    for (auto& queue : latestFrames)
        queue.clear();
    channelPool.reset();
    // The router goes last with the members.
}

// Runs once; a second call returns at once, and startOutputs refuses after it. The order is
// composer, any running asynchronous stop, the outputs, the mixer link, and finally the decoders.
void FramePipeline::shutdown()
{
    if (shutDown)
        return;
    shutDown = true;
    // Nothing is composed from here on; frames still delivered are dropped.
    composer->stop();
    // An asynchronous stop still running must end before the router is stopped again below.
    if (stopFuture.valid())
        stopFuture.wait();
    stopOutputsAndWait();

    // Clears the mixer from the router and the decoders' audio clock.
    setPreviewAudioMixerForOutput(nullptr);

    // A decoder still delivering would reach the composer's inbox (closed)
    // and the channel queues; both stay until the destructor.
    for (auto& decoder : overlayDecoders)
        decoder->shutdown();
    for (auto& decoder : channelDecoders)
        decoder->shutdown();
}

// ---------------------------------------------------------------------------
// Frame flow

QSize FramePipeline::effectiveSizeForDecoders() const
{
    // The acquire load pairs with the release store in applyEffectiveOutput.
    return unpackSize(effectiveSizePacked.load(std::memory_order_acquire));
}

// Runs on a decoder thread. Frames of a stale generation are dropped. The rest become the
// channel's latest frame and its preview, and reach the composer only for the active channel and,
// while output runs, only at the output size. For example, with output running at 3840x2160, a
// 1920x1080 frame still in flight is not composed; with output stopped, any size is.
void FramePipeline::onChannelFrame(int channel, FrameTokenPtr&& frame)
{
    if (channel < 0 || channel >= kChannels || !frame)
        return;
    const std::uint64_t expected = expectedGeneration[channel].load(std::memory_order_acquire);
    if (expected != 0 && expected != frame->generation)
        return;
    // Read before the program channel: a cut between the two is seen by the
    // compose thread as a newer count, and the frame is not published.
    const std::uint64_t cuts = composer->cuts();

    latestFrames[channel].push(FrameTokenPtr(frame));
    // put returns true when a flush has to be posted, so frames arriving before the flush replace
    // each other without extra posts.
    if (FrameTokenPtr preview = channelPreviewOf(frame); preview && pendingPreviews.put(std::size_t(channel), preview))
        QMetaObject::invokeMethod(this, "flushChannelPreviewQueue", Qt::QueuedConnection);

    const bool outputRunning = router->isRunning();
    const QSize outputSize = effectiveSizeForDecoders();
    const bool outputSized = frame->width == outputSize.width() && frame->height == outputSize.height();
    if (channel == activeChannel.load(std::memory_order_acquire) && (!outputRunning || outputSized))
        composer->putBase(std::move(frame), cuts);
}

// Frames within the preview size, and invalid tokens, are returned unchanged and shared. Larger
// frames are scaled by nearest pixel into a preview-pool buffer that keeps the aspect ratio. An
// empty pool gives a null token, and that frame has no preview.
FrameTokenPtr FramePipeline::channelPreviewOf(const FrameTokenPtr& frame) const
{
    if (!isValidFrameToken(frame) || (frame->width <= kPreviewWidth && frame->height <= kPreviewHeight))
        return frame;
    const QSize size = QSize(frame->width, frame->height).scaled(kPreviewWidth, kPreviewHeight, Qt::KeepAspectRatio);
    FrameTokenPtr preview = previewPool->acquire();
    if (!preview)
        return {};
    preview->width = std::max(1, size.width());
    preview->height = std::max(1, size.height());
    // Four bytes per RGBA pixel with no row padding.
    preview->bytesPerLine = preview->width * 4;
    preview->pixelFormat = FrameToken::kRgba8888;
    preview->ptsUs = frame->ptsUs;
    preview->generation = frame->generation;
    const qsizetype bytes = qsizetype(preview->bytesPerLine) * preview->height;
    // Only grows the buffer, so a larger reused buffer is kept.
    if (preview->data.size() < bytes)
        preview->data.resize(bytes);
    scaleFrameNearest(*frame, *preview);
    return preview;
}

void FramePipeline::queueBaseFrame(FrameTokenPtr&& frame)
{
    // Base frames from outside the channel path are tagged with the cut count current now.
    if (frame)
        composer->putBase(std::move(frame), composer->cuts());
}

void FramePipeline::onBaseFrameDecoded(FrameTokenPtr frame) { queueBaseFrame(std::move(frame)); }

void FramePipeline::flushDecodedFrameQueue()
{
    // Runs on this object's thread and empties both slots. A frame is emitted only if no cut
    // happened since it was composed.
    std::array<PendingPublished, 2> published = pendingPublished.takeAll();
    // Composed before a cut the window made since: the old source's picture
    // must not follow the new one's first.
    const std::uint64_t cuts = composer->cuts();
    if (published[kBaseSlot].frame && published[kBaseSlot].cuts == cuts)
        emit baseFrameReady(published[kBaseSlot].frame);
    // The window may have cut while it handled the base picture (the
    // arrangement runner steps on base frames).
    if (published[kProgramSlot].frame && published[kProgramSlot].cuts == composer->cuts())
        emit programFrameReady(published[kProgramSlot].frame);
    // Posts another flush when the slots ask for one.
    if (pendingPublished.needsRepost())
        QMetaObject::invokeMethod(this, "flushDecodedFrameQueue", Qt::QueuedConnection);
}

void FramePipeline::flushChannelPreviewQueue()
{
    const std::array<FrameTokenPtr, kChannels> frames = pendingPreviews.takeAll();
    for (int j = 0; j < kChannels; ++j) {
        if (frames[j])
            emit channelFrameReady(j, frames[j]);
    }
    // Posts another flush when the slots ask for one.
    if (pendingPreviews.needsRepost())
        QMetaObject::invokeMethod(this, "flushChannelPreviewQueue", Qt::QueuedConnection);
}

// Runs on an overlay decoder's thread. Frames for an unbound slot or with no picture are dropped,
// and the rest are tagged with the bound media id.
void FramePipeline::onOverlayFrame(int slot, FrameTokenPtr&& frame)
{
    if (slot < 0 || slot >= kOverlaySlots || !frame)
        return;
    const int mediaId = overlayMediaIds[slot].load(std::memory_order_acquire);
    if (mediaId < 0 || frame->data.isEmpty() || frame->width <= 0 || frame->height <= 0)
        return;
    composer->putOverlayFrame(slot, mediaId, std::move(frame));
}

void FramePipeline::flushOverlayPreviewQueue()
{
    std::array<ProgramComposer::OverlayPicture, kOverlaySlots> entries = pendingOverlayFrames.takeAll();
    for (int k = 0; k < kOverlaySlots; ++k) {
        ProgramComposer::OverlayPicture& entry = entries[k];
        if (entry.mediaId < 0 || entry.picture.isNull())
            continue;
        // Skips pictures whose slot has been rebound to another id since, or whose overlay the
        // manager no longer has.
        if (entry.mediaId != overlayMediaIds[k].load() || !overlayManager
            || !overlayManager->hasMediaOverlay(entry.mediaId))
            continue;
        // The compose thread's own picture, which it never writes again
        // while it is shared: kept as it is.
        overlayManager->setVideoOverlayPicture(entry.mediaId, entry.picture);
        emit overlayFrameReady(entry.mediaId, entry.ptsMs, entry.thumbnail);
    }
    if (pendingOverlayFrames.needsRepost())
        QMetaObject::invokeMethod(this, "flushOverlayPreviewQueue", Qt::QueuedConnection);
}

void FramePipeline::submitBlankFrame(qint64 positionMs, std::vector<std::int64_t> dueTimes)
{
    // The snapshot goes first, so the blank frame is composed with the current overlays.
    // Milliseconds are converted to microseconds.
    pushOverlaySnapshot();
    composer->submitBlank(timeunits::msToUs(positionMs), std::move(dueTimes));
}

void FramePipeline::submitImageFrameMs(const QImage& image, qint64 positionMs)
{
    submitImageFrame(image, timeunits::msToUs(positionMs));
}

void FramePipeline::submitImageFrame(const QImage& image, qint64 ptsUs, std::vector<std::int64_t> dueTimes)
{
    if (image.isNull())
        return;
    // For a still-image program, programSourceSize is the image size, so a new size recomputes the
    // output while it is unlocked.
    if (programState.programSource == ProgramState::kStillImage && image.size() != stillImageSize) {
        stillImageSize = image.size();
        if (!outputResolutionLocked)
            recomputeEffectiveOutput();
    }
    pushOverlaySnapshot();
    composer->submitImage(image, ptsUs, std::move(dueTimes));
}

void FramePipeline::pushOverlaySnapshot()
{
    // Without a manager, the composer is given no overlays.
    composer->setOverlays(overlayManager ? overlayManager->snapshot() : nullptr);
}

void FramePipeline::watchOverlayManager(OverlayManager* overlays)
{
    // The same manager that is already connected needs nothing. Otherwise the old connections are
    // dropped and, for a non-null manager, three new ones are made.
    if (overlays == overlayManager.data() && overlayManagerConnections[0])
        return;
    for (auto& connection : overlayManagerConnections)
        disconnect(connection);
    overlayManager = overlays;
    if (!overlays)
        return;
    // Every change of what is drawn reaches the compose thread at once, also
    // while the program plays and the window recomposes nothing.
    overlayManagerConnections[0] =
        connect(overlays, &OverlayManager::overlayChanged, this, &FramePipeline::pushOverlaySnapshot);
    overlayManagerConnections[1] =
        connect(overlays, &OverlayManager::overlayLayoutChanged, this, &FramePipeline::pushOverlaySnapshot);
    overlayManagerConnections[2] = connect(overlays, &QObject::destroyed, this, [this] {
        composer->setOverlays(nullptr);
    });
}

void FramePipeline::cutProgram()
{
    // Passes whether output is running to the composer's cut.
    composer->cut(router->isRunning());
}

// Recomposes only from the active channel's latest frame, and only when it matches the effective
// output size and a manager is set; otherwise nothing happens.
void FramePipeline::recomposeProgram()
{
    const int channel = activeChannel.load();
    if (channel < 0 || channel >= kChannels || !overlayManager)
        return;
    FrameTokenPtr frame = latestFrames[channel].latest();
    if (!frame || frame->data.isEmpty())
        return;
    const QSize size = effective.resolution.effective;
    if (frame->width != size.width() || frame->height != size.height())
        return;
    pushOverlaySnapshot();
    composer->recompose(std::move(frame));
}

// ---------------------------------------------------------------------------
// Program source and channels

void FramePipeline::setChannelSources(const QString sources[kChannels])
{
    for (int j = 0; j < kChannels; ++j) {
        const QString& source = sources[j];
        // An unchanged source keeps its decoder running untouched.
        if (source == channelSources[j])
            continue;
        FFmpegVideoDecoder* decoder = channelDecoders[j].get();
        decoder->requestStop();
        // No picture of the old source counts from here on, whether a new
        // one follows or the channel stops: a stop is not waited for here.
        expectedGeneration[j].store(decoder->generation.load() + 1, std::memory_order_release);
        // Cleared so recompose and output sizing never use the old source's frame or sizes.
        latestFrames[j].clear();
        codedSizes[j] = QSize(-1, -1);
        displaySizes[j] = QSize(-1, -1);
        if (j == activeChannel.load())
            cutProgram();
        // The decoder first: the end of a loss it reports names the old
        // source. An empty source also ends its watch (nothing is missing
        // any more) and stops its threads on its control thread: a capture
        // library may hold its call for many seconds, and the GUI thread
        // never waits for it.
        decoder->setSource(source);
        channelSources[j] = source;
    }
    // One recompute after all channels, not one per channel.
    if (!outputResolutionLocked)
        recomputeEffectiveOutput();
}

void FramePipeline::onChannelSourceVideoInfoChanged(int channel, int codedWidth, int codedHeight, int displayWidth,
                                                    int displayHeight, qulonglong generation)
{
    // Runs on this object's thread. Info of a stale generation is ignored. The sizes of any
    // channel are kept, but only the active channel's sizes change the output.
    if (channel < 0 || channel >= kChannels)
        return;
    const std::uint64_t expected = expectedGeneration[channel].load();
    if (expected != 0 && expected != generation)
        return;
    codedSizes[channel] = QSize(codedWidth, codedHeight);
    displaySizes[channel] = QSize(displayWidth, displayHeight);
    if (!outputResolutionLocked && channel == activeChannel.load())
        recomputeEffectiveOutput();
}

void FramePipeline::applyProgramState(const ProgramState& state, OverlayManager* overlays)
{
    // Only a change of program source counts as a cut; other state changes recompose without one.
    const bool cut = state.programSource != programState.programSource;
    programState = state;
    watchOverlayManager(overlays);
    const int source = state.programSource;
    // The channel first, then the cut: a decoder that reads the new count
    // sees the new channel too.
    activeChannel.store(source >= 1 && source <= kChannels ? source - 1 : -1, std::memory_order_release);
    if (cut)
        cutProgram();
    if (!outputResolutionLocked)
        recomputeEffectiveOutput();
    router->setRate(rate);
    // Sets the overlay canvas to the decode size. Setting it to the pool's
    // size first would, in preview of a program above 1920x1080, flip the
    // canvas there and back on every call: each flip drops the rendered
    // drawing and reloads every picture overlay.
    updateDecoderTargetSizes(router->isRunning());
}

void FramePipeline::setChannelPlayback(int channel, qint64 positionMs, bool playing)
{
    if (channel >= 0 && channel < kChannels)
        channelDecoders[channel]->setPlayback(positionMs, playing);
}

qint64 FramePipeline::channelPlayingAtMs(int channel) const
{
    // -1 for a channel out of range.
    return channel >= 0 && channel < kChannels ? channelDecoders[channel]->playingAtMs() : -1;
}

void FramePipeline::setChannelLooping(int channel, bool loop)
{
    if (channel >= 0 && channel < kChannels)
        channelDecoders[channel]->setLooping(loop);
}

qint64 FramePipeline::channelDurationMs(int channel) const
{
    if (channel < 0 || channel >= kChannels)
        return -1;
    return channelDecoders[channel]->sourceDurationMs();
}

// ---------------------------------------------------------------------------
// Overlay-video slots

int FramePipeline::overlaySlotForMedia(int mediaId) const
{
    // Unbound slots hold -1, so a negative id is turned away before the search.
    if (mediaId < 0)
        return -1;
    for (int k = 0; k < kOverlaySlots; ++k) {
        if (overlayMediaIds[k].load() == mediaId)
            return k;
    }
    return -1;
}

QSize FramePipeline::overlayDecodeSize(int mediaId, QSize canvas) const
{
    if (!overlayManager)
        return QSize();
    for (const MediaOverlayData& media : overlayManager->mediaOverlays()) {
        if (media.id == mediaId && media.kind == MediaOverlayData::kVideo) {
            return QSize(scaledDimension(canvas.width(), media.rect.width()),
                         scaledDimension(canvas.height(), media.rect.height()));
        }
    }
    return QSize();
}

// The same id with the same path returns true without a restart; another path releases the slot
// first. The first free slot is taken, and a full set returns false.
bool FramePipeline::registerOverlayVideo(int mediaId, const QString& path)
{
    if (mediaId < 0 || path.isEmpty() || !overlayPool)
        return false;
    const int bound = overlaySlotForMedia(mediaId);
    if (bound >= 0) {
        if (overlayPaths[bound] == path)
            return true;
        releaseOverlayVideoSlot(mediaId);
    }
    int slot = -1;
    for (int k = 0; k < kOverlaySlots; ++k) {
        if (overlayMediaIds[k].load() < 0) {
            slot = k;
            break;
        }
    }
    if (slot < 0) {
        qWarning() << "FramePipeline: overlay video slots full (max" << kOverlaySlots << ")";
        return false;
    }

    FFmpegVideoDecoder* decoder = overlayDecoders[slot].get();
    // Bound with release before the source is set, so the first frame's acquire load finds the id.
    overlayMediaIds[slot].store(mediaId, std::memory_order_release);
    overlayPaths[slot] = path;
    // Starts at the pool size and is replaced by the box size measured against the channel pool's
    // canvas.
    QSize size(overlayPool->width(), overlayPool->height());
    const QSize boxSize = overlayDecodeSize(mediaId, QSize(channelPool->width(), channelPool->height()));
    if (boxSize.isValid())
        size = boxSize;
    decoder->setOutputSize(size.width(), size.height());
    // Any earlier connection goes first, so each slot holds one. The lambda captures this
    // registration's id for its finish report.
    if (overlayEndedConnections[slot])
        disconnect(overlayEndedConnections[slot]);
    decoder->audioEnabled.store(true);
    decoder->setSource(path);
    overlayEndedConnections[slot] = connect(
        decoder, &FFmpegVideoDecoder::playbackEndedNaturally, this,
        [this, mediaId] { emit overlayPlaybackFinished(mediaId); }, Qt::QueuedConnection);
    return true;
}

void FramePipeline::releaseOverlayVideoSlot(int mediaId)
{
    const int slot = overlaySlotForMedia(mediaId);
    if (slot < 0)
        return;
    if (overlayEndedConnections[slot])
        disconnect(overlayEndedConnections[slot]);
    FFmpegVideoDecoder* decoder = overlayDecoders[slot].get();
    decoder->stopWorkers();
    decoder->audioEnabled.store(false);
    overlayMediaIds[slot].store(-1, std::memory_order_release);
    overlayPaths[slot].clear();
    composer->forgetVideoPicture(mediaId);
    if (overlayManager)
        overlayManager->clearVideoOverlayFrame(mediaId);
    pushOverlaySnapshot();
}

void FramePipeline::setOverlayVideoLooping(int mediaId, bool loop)
{
    const int slot = overlaySlotForMedia(mediaId);
    if (slot >= 0)
        overlayDecoders[slot]->setLooping(loop);
}

void FramePipeline::setOverlayVideoPlayback(int mediaId, qint64 positionMs, bool playing)
{
    const int slot = overlaySlotForMedia(mediaId);
    if (slot >= 0)
        overlayDecoders[slot]->setPlayback(positionMs, playing);
}

void FramePipeline::requestOverlayVideoResync(int mediaId)
{
    const int slot = overlaySlotForMedia(mediaId);
    if (slot >= 0)
        overlayDecoders[slot]->requestSeek();
}

qint64 FramePipeline::overlayDurationMs(int mediaId) const
{
    const int slot = overlaySlotForMedia(mediaId);
    return slot >= 0 ? overlayDecoders[slot]->sourceDurationMs() : -1;
}

// ---------------------------------------------------------------------------
// Audio

void FramePipeline::readChannelAudio(int channel, float* out, int frames)
{
    // out holds two floats per frame. Channels out of range get silence.
    if (!out || frames <= 0)
        return;
    if (channel >= 0 && channel < kChannels && channelDecoders[channel]) {
        channelDecoders[channel]->readAudio(out, frames);
        return;
    }
    std::fill(out, out + 2 * std::size_t(frames), 0.0f);
}

void FramePipeline::readOverlayAudio(int slot, float* out, int frames)
{
    if (!out || frames <= 0)
        return;
    if (slot >= 0 && slot < kOverlaySlots && overlayDecoders[slot]) {
        overlayDecoders[slot]->readAudio(out, frames);
        return;
    }
    std::fill(out, out + 2 * std::size_t(frames), 0.0f);
}

// ---------------------------------------------------------------------------
// Output settings

void FramePipeline::setOutputPath(const QString& path) { router->setOutputPath(path); }

void FramePipeline::setStreamTargets(const std::vector<StreamTarget>& targets) { router->setStreamTargets(targets); }

void FramePipeline::setEncoderOptions(const EncoderOptions& options) { router->setEncoderOptions(options); }

void FramePipeline::setSegmentOptions(bool enabled, qint64 durationMs, qint64 sizeBytes)
{
    // Negative durations and sizes become 0.
    router->setSegmentOptions(SegmentOptions{enabled, std::max<qint64>(0, durationMs), std::max<qint64>(0, sizeBytes)});
}

void FramePipeline::setOutputFps(double fps) { setOutputRate(OutputRate::fromFps(fps)); }

void FramePipeline::setOutputRate(OutputRate value)
{
    // Compares by cross-multiplying instead of dividing. A rate with a zero or negative part, or
    // below kMinFrameRate, becomes kMinFrameRate/1, and one above kMaxFrameRate becomes
    // kMaxFrameRate/1.
    if (value.num <= 0 || value.den <= 0 || value.num < kMinFrameRate * value.den)
        rate = OutputRate{kMinFrameRate, 1};
    else if (value.num > kMaxFrameRate * value.den)
        rate = OutputRate{kMaxFrameRate, 1};
    else
        rate = value;
    router->setRate(rate);
    composer->setOutputRate(rate);
    if (!outputResolutionLocked)
        recomputeEffectiveOutput();
}

// A default rate when there is no router.
OutputRate FramePipeline::outputRate() const { return router ? router->frameRate() : OutputRate{}; }

bool FramePipeline::isOutputRunning() const { return router && router->isRunning(); }

bool FramePipeline::outputHasPicture() const { return router && router->hasPicture(); }

std::shared_ptr<const RecordingFileList> FramePipeline::recordingFiles() const
{
    return router ? router->recordingFiles() : nullptr;
}

// ---------------------------------------------------------------------------
// Output size

QSize FramePipeline::programSourceSize() const
{
    // A channel program uses the display size, not the coded one, and a still image uses the last
    // image's size. Anything else is (-1, -1).
    const int channel = activeChannel.load();
    if (channel >= 0 && channel < kChannels)
        return displaySizes[channel];
    if (programState.programSource == ProgramState::kStillImage)
        return stillImageSize;
    return QSize(-1, -1);
}

void FramePipeline::setOutputResolutionSelection(int width, int height)
{
    // Ignored while locked. A zero or negative side selects automatic sizing.
    if (outputResolutionLocked)
        return;
    OutputResolutionSelection selection;
    if (width <= 0 || height <= 0) {
        selection.mode = OutputResolutionSelection::kAutomatic;
        selection.width = -1;
        selection.height = -1;
    } else {
        selection.mode = OutputResolutionSelection::kCustom;
        selection.width = width;
        selection.height = height;
    }
    resolutionSelection = selection;
    recomputeEffectiveOutput();
}

void FramePipeline::recomputeEffectiveOutput()
{
    if (outputResolutionLocked)
        return;
    // An unusable result is logged and the current output is kept.
    const EffectiveOutput eo =
        resolveEffectiveOutput(programSourceSize(), resolutionSelection, sizeLimit, rate.fps(), kFallbackSize);
    if (usableOutput(eo)) {
        applyEffectiveOutput(eo);
        return;
    }
    qWarning() << "FramePipeline: invalid output resolution selection"
               << QSize(resolutionSelection.width, resolutionSelection.height);
}

// Notifies unless nothing shown has changed. When the size, both flags and the fps are equal, only
// a bitrate change notifies. The pools, canvas and decoders change only with the size, while the
// router is always told.
void FramePipeline::applyEffectiveOutput(const EffectiveOutput& eo)
{
    if (!usableOutput(eo))
        return;
    const OutputResolution& now = effective.resolution;
    const OutputResolution& next = eo.resolution;
    bool notify = true;
    if (next.effective == now.effective && next.usedFallback == now.usedFallback && next.changed == now.changed
        && eo.recommendation.fps == effective.recommendation.fps)
        notify = eo.recommendation.kbps != effective.recommendation.kbps;

    effective = eo;
    const QSize size = next.effective;
    effectiveSizePacked.store(packSize(size.width(), size.height()), std::memory_order_release);

    if (size != QSize(channelPool->width(), channelPool->height())) {
        channelPool->setFrameSize(size.width(), size.height());
        overlayPool->setFrameSize(size.width(), size.height());
        if (overlayManager)
            overlayManager->setCanvasSize(size);
        updateDecoderTargetSizes(router->isRunning());
    }
    router->setFrameSize(size.width(), size.height());
    if (notify)
        emit effectiveOutputResolutionChanged(size, next.usedFallback, next.changed);
}

// While outputs run, the target is the pool size. While they are stopped, it is the pool fitted
// into the preview bounds, at least 2x2, so 3840x2160 becomes 1920x1080 and 1280x720 also becomes
// 1920x1080. The active channel and the overlay boxes follow the target, and the other channels
// stay at the preview size.
void FramePipeline::updateDecoderTargetSizes(bool outputsRunning)
{
    if (!channelPool)
        return;
    const QSize pool(channelPool->width(), channelPool->height());
    QSize target;
    if (outputsRunning) {
        target = pool;
    } else if (pool.width() <= 0 || pool.height() <= 0) {
        target = kPreviewBounds;
    } else {
        target = pool.scaled(kPreviewBounds, Qt::KeepAspectRatio);
        target = QSize(std::max(2, target.width()), std::max(2, target.height()));
    }
    if (overlayManager)
        overlayManager->setCanvasSize(target);
    pushOverlaySnapshot();
    const int channel = activeChannel.load();
    for (int j = 0; j < kChannels; ++j) {
        if (j == channel)
            channelDecoders[j]->setOutputSize(target.width(), target.height());
        else
            channelDecoders[j]->setOutputSize(kPreviewWidth, kPreviewHeight);
    }
    if (!overlayManager)
        return;
    for (int k = 0; k < kOverlaySlots; ++k) {
        const int mediaId = overlayMediaIds[k].load();
        if (mediaId < 0 || !overlayDecoders[k])
            continue;
        const QSize boxSize = overlayDecodeSize(mediaId, target);
        if (boxSize.isValid())
            overlayDecoders[k]->setOutputSize(boxSize.width(), boxSize.height());
    }
}

// Resolves and applies once when unlocked. An unusable result returns (-1, -1) and leaves the
// resolution unlocked. Once locked, recompute and selection changes are ignored until unlock.
QSize FramePipeline::lockOutputResolution()
{
    if (!outputResolutionLocked) {
        const EffectiveOutput eo =
            resolveEffectiveOutput(programSourceSize(), resolutionSelection, sizeLimit, rate.fps(), kFallbackSize);
        if (!usableOutput(eo))
            return QSize(-1, -1);
        applyEffectiveOutput(eo);
    }
    const QSize size = effective.resolution.effective;
    router->setFrameSize(size.width(), size.height());
    outputResolutionLocked = true;
    return size;
}

void FramePipeline::unlockOutputResolution()
{
    if (!outputResolutionLocked)
        return;
    // The recompute catches up with source or rate changes that were ignored while locked.
    outputResolutionLocked = false;
    recomputeEffectiveOutput();
}

// ---------------------------------------------------------------------------
// Output run

bool FramePipeline::startOutputs()
{
    // Cleared so recordingFolderFailure reports only this start.
    startRecordingFailure = MediaFailure{};
    if (!router || shutDown || stopInProgress.load())
        return false;
    const QSize size = lockOutputResolution();
    if (size.width() < 1 || size.height() < 1)
        return false;
    // The decoders switch to the full pool size before the encoder opens.
    updateDecoderTargetSizes(true);
    // The compose thread lays the overlays out while this thread opens the
    // encoder in the router's start.
    const bool preparing = prepareForOutputSize();

    // These callbacks run off this thread. Each posts to this object's thread and checks the
    // pointer again there.
    QPointer<FramePipeline> self(this);
    router->setTransportFailedCallback([self] {
        if (self)
            QMetaObject::invokeMethod(self.data(), "onEncodeTransportFailed", Qt::QueuedConnection);
    });
    router->setRecordingFailedCallback([self](const RecordingFailure& failure) {
        if (!self)
            return;
        QMetaObject::invokeMethod(
            self.data(), handedOver([self, failure] {
                if (self)
                    self->onRecordingFailed(failure);
            }),
            Qt::QueuedConnection);
    });
    router->setStreamStatusCallback([self](int row, const QString& status, const MediaFailure& problem) {
        if (!self)
            return;
        QMetaObject::invokeMethod(
            self.data(), handedOver([self, row, status, problem] {
                if (self)
                    emit self->programStreamStatusChanged(row, status, problem);
            }),
            Qt::QueuedConnection);
    });

    const bool started = router->start();
    // Read whether or not the start succeeded.
    startRecordingFailure = router->lastStartRecordingFailure();
    if (started) {
        // Waits at most kPrepareWait for the prepared composition.
        if (preparing)
            composer->waitForCommands(kPrepareWait);
        return true;
    }
    // A failed start restores the preview sizes and the unlocked resolution.
    updateDecoderTargetSizes(false);
    unlockOutputResolution();
    return false;
}

// Done before the output's clock starts, so the first frames of a run whose
// size differs from the preview's go out on time:
// - one composition renders the texts, scales the pictures and lays out the
//   drawing for the new size (at 4K a third of a second on the compose
//   thread). The frame itself is thrown away;
// - meanwhile the frames in flight get buffers of the new size with their
//   memory there (a fresh 4K buffer costs its first writer up to 100 ms).
// A run at the size the program is composed at already needs neither: its
// frames and their buffers are there. Returns whether the composition was
// posted; the start waits for it.
bool FramePipeline::prepareForOutputSize()
{
    // The composer returns false when no composition is needed, and then nothing is prefaulted.
    if (!composer->prepareForOutputSize())
        return false;
    channelPool->prefault(kFramesInFlightAtStart);
    return true;
}

MediaFailure FramePipeline::recordingFolderFailure() const
{
    return startRecordingFailure;
}

void FramePipeline::stopOutputsAsync()
{
    // exchange makes a second call a no-op while a stop is running. The router is asked to stop
    // here, and the blocking stop runs on the async thread.
    if (!router || stopInProgress.exchange(true))
        return;
    router->requestStop();
    QPointer<FramePipeline> self(this);
    OutputRouter* const task = router.get();
    // Thread owner: FramePipeline
    stopFuture = std::async(std::launch::async, [self, task] {
        task->stop();
        if (self)
            QMetaObject::invokeMethod(self.data(), handedOver([self] {
                if (self)
                    self->finishOutputStop();
            }),
            Qt::QueuedConnection);
    });
}

// Runs on this object's thread after the router stopped: clears the flag, restores the preview
// sizes, unlocks, and reports the stop.
void FramePipeline::finishOutputStop()
{
    stopInProgress.store(false);
    updateDecoderTargetSizes(false);
    unlockOutputResolution();
    emit programOutputStopped();
}

// Waits for a running asynchronous stop, or stops the router directly. It does the same cleanup as
// finishOutputStop but emits nothing.
void FramePipeline::stopOutputsAndWait()
{
    if (stopInProgress.load()) {
        if (stopFuture.valid())
            stopFuture.wait();
        stopInProgress.store(false);
    } else if (router) {
        router->stop();
    }
    updateDecoderTargetSizes(false);
    unlockOutputResolution();
}

void FramePipeline::onEncodeTransportFailed()
{
    stopOutputsAsync();
    // The reason goes with the signal, and the stop itself finishes later.
    emit programOutputTransportFailed(QString::fromUtf8(kTransportFailedReason));
}

void FramePipeline::onRecordingFailed(const RecordingFailure& failure)
{
    // A run that only recorded has nothing left to output.
    if (failure.outputEnded)
        stopOutputsAsync();
    emit programRecordingFailed(failure);
}

// ---------------------------------------------------------------------------
// Audio mixer link

void FramePipeline::setPreviewAudioMixerForOutput(PreviewAudioMixer* mixer)
{
    // A null mixer gives the decoders a null clock. Otherwise the clock reads the mixer's played
    // frames, or 0 once the mixer is gone.
    audioMixer = mixer;
    router->setAudioMixer(mixer);
    std::shared_ptr<std::function<long long()>> clock;
    if (mixer) {
        QPointer<PreviewAudioMixer> guarded(mixer);
        clock = std::make_shared<std::function<long long()>>([guarded]() -> long long {
            const PreviewAudioMixer* m = guarded.data();
            return m ? m->playedFrames() : 0;
        });
    }
    for (auto& decoder : channelDecoders)
        decoder->setAudioClock(clock);
}

void FramePipeline::detachPreviewAudioMixer(PreviewAudioMixer* mixer)
{
    // Only the mixer currently attached is detached.
    if (!mixer || mixer != audioMixer)
        return;
    stopOutputsAndWait(); // the encode worker reads the mixer's tap until it ends
    setPreviewAudioMixerForOutput(nullptr);
}
