/*
 * Turns each decoded FFmpeg frame or captured BGRA buffer into a pooled RGBA token of the
 * requested output size, with the picture fitted inside it, and hands the token to the frame
 * callback. convert does the fitting and scaling for decoded frames, deliverCaptured scales
 * captured pixels itself, and both reach deliver, which stamps the generation, due time and shown
 * time. Sizes are shared between threads as packed 64-bit atomics, so a width and height pair is
 * always read together. The clock and callbacks must be set before the first picture arrives,
 * because deliver and convert use them on worker threads.
 */
#include "input/pictureoutlet.h"

#include "engine/bandworkers.h"
#include "engine/framepool.h"
#include "engine/outputsizepolicy.h"
#include "engine/packedsize.h"
#include "input/decodedpicture.h"
#include "input/mediatime.h"

#include <algorithm>

namespace {

// Writes the same 32-bit word into every whole four-byte pixel of the token's buffer, so the bars
// around a smaller picture all get one value. Any bytes past the last multiple of four stay as
// they were. The caller detaches the data first, so the write never reaches a buffer shared with
// another token.
void fillOpaqueBlack(FrameToken& token)
{
    auto* words = reinterpret_cast<std::uint32_t*>(token.data.data());
    std::fill(words, words + std::size_t(token.data.size()) / 4, 0xff000000u);
}

} // namespace

// These are defined here rather than in the header because the unique_ptr<BandWorkers> member
// needs the complete BandWorkers type where it is destroyed, and only this file includes its
// definition.
PictureOutlet::Conversion::Conversion() = default;
PictureOutlet::Conversion::~Conversion() = default;

PictureOutlet::PictureOutlet(FramePool* framePool, const std::atomic<std::uint64_t>& sourceGeneration,
                             std::atomic<qint64>& shown)
    : pool(framePool), generation(sourceGeneration), shownMs(shown)
{
}

void PictureOutlet::setOutputSize(int width, int height)
{
    if (!pool)
        return;
    // Each side is clamped to between 1 and the pool's frame size, e.g. a pool of 1920x1080 and a
    // request of 4000x0 store 1920x1. Without a pool the request is ignored and the stored size
    // stays as it was.
    const auto [pw, ph] = pool->frameSize();
    requestedSize = packSize(std::max(1, std::min(width, pw)), std::max(1, std::min(height, ph)));
}

QSize PictureOutlet::effectiveOutputSize() const
{
    // The initial stored value of 0 means no size was requested, so the pool's full frame size
    // applies.
    const std::uint64_t requested = requestedSize.load();
    if (requested != 0)
        return unpackSize(requested);
    if (!pool)
        return {};
    const auto [w, h] = pool->frameSize();
    return QSize(w, h);
}

QSize PictureOutlet::codedSourceSize() const { return unpackSize(codedSize.load()); }

QSize PictureOutlet::displaySourceSize() const { return unpackSize(displaySize.load()); }

// After this, the next valid size that updateSourceInfo sees always differs from the stored 0, so
// the new source's size is always reported.
void PictureOutlet::forgetSourceSize()
{
    codedSize = 0;
    displaySize = 0;
}

void PictureOutlet::updateSourceInfo(int codedWidth, int codedHeight, int displayWidth, int displayHeight)
{
    // A size below 1 on any side is dropped, so the published sizes are never replaced by invalid
    // ones.
    if (codedWidth < 1 || codedHeight < 1 || displayWidth < 1 || displayHeight < 1)
        return;
    // Each exchange stores the new size and returns the old one in a single step. The report fires
    // only when one of the sizes changed, e.g. a stream of 1920x1080 pictures reports once, and
    // reports again when a rotation changes the display size. The report runs on the calling
    // worker thread, and only when one is set.
    const std::uint64_t oldCoded = codedSize.exchange(packSize(codedWidth, codedHeight));
    const std::uint64_t oldDisplay = displaySize.exchange(packSize(displayWidth, displayHeight));
    if ((oldCoded != packSize(codedWidth, codedHeight) || oldDisplay != packSize(displayWidth, displayHeight))
        && sourceInfo)
        sourceInfo(codedWidth, codedHeight, displayWidth, displayHeight);
}

void PictureOutlet::deliver(FrameTokenPtr&& frame)
{
    // A null token skips all stamping but still reaches the callback below.
    if (frame) {
        frame->generation = generation.load();
        // A token without a due time is due now on the outlet's clock. Captured pictures take this
        // path, because deliverCaptured leaves dueNs at 0.
        if (frame->dueNs <= 0)
            frame->dueNs = clock->nowNs();
        // The shown time and the last-picture time feed the playback state and the signal watch.
        shownMs = timeunits::usToMs(frame->ptsUs);
        pictureCame();
    }
    if (frameCallback)
        frameCallback(std::move(frame));
}

std::uint64_t PictureOutlet::convertAndDeliver(AVFrame* frame, Conversion& with, QSize target, bool blockingAcquire,
                                               std::int64_t dueNs, std::uint64_t standsFor)
{
    FrameTokenPtr token = convert(frame, with, target, blockingAcquire, dueNs, standsFor);
    if (!token)
        return 0;
    // The id is read before the move, because deliver takes ownership of the token.
    const std::uint64_t id = token->pictureId;
    deliver(std::move(token));
    return id;
}

FrameTokenPtr PictureOutlet::convert(AVFrame* frame, Conversion& with, QSize target, bool blockingAcquire,
                                     std::int64_t dueNs, std::uint64_t standsFor)
{
    if (!frame || !pool)
        return nullptr;
    // A picture with no time of its own to be seen is due when it is taken
    // up, before its conversion's time.
    if (dueNs <= 0)
        dueNs = clock->nowNs();
    // A picture held in a device's memory is copied into with.software. A null result means the
    // copy failed and the picture is dropped.
    frame = decodedpicture::inSystemMemory(frame, with.software.get());
    if (!frame)
        return nullptr;

    const AVStream* stream = with.stream;
    const int q = decodedpicture::quarterTurns(stream);
    // The display size takes in the sample aspect ratio of the frame and of the stream, and the
    // rotation. Without a stream, the stream's ratio is {0,1}.
    const QSize display = decodedpicture::displaySize(frame->width, frame->height, frame->sample_aspect_ratio,
                                                      stream ? stream->sample_aspect_ratio : AVRational{0, 1}, q);
    // The source size is published before the target is checked, so it stays known even while no
    // output size can be used.
    updateSourceInfo(frame->width, frame->height, display.width(), display.height());

    if (target.width() < 1 || target.height() < 1)
        return nullptr;
    // A fitted size that is empty or larger than the target on either side drops the picture
    // instead of overrunning the token.
    const QSize fitted = fitEvenSize(display, target, true);
    if (fitted.width() <= 0 || fitted.height() <= 0 || fitted.width() > target.width()
        || fitted.height() > target.height())
        return nullptr;
    // The scaler is prepared in the frame's own orientation. For an odd number of quarter turns,
    // width and height swap: a fitted size of 608x1080 with q=1 prepares a 1080x608 output.
    if (!decodedpicture::prepareScaler(*frame, with.scaler, (q % 2) ? fitted.transposed() : fitted))
        return nullptr;

    // A blocking caller waits on acquire. Otherwise tryAcquire may return null, and the picture is
    // dropped.
    FrameTokenPtr token = blockingAcquire ? pool->acquire() : pool->tryAcquire();
    if (!token)
        return nullptr;
    // drawInto fills the whole token at the target size. The stamps are set after it, and deliver
    // reads them later.
    decodedpicture::drawInto(*frame, with.scaler.get(), with.bands.get(), q, fitted, target, *token);
    token->ptsUs = mediatime::frameTimeUs(frame, stream);
    token->dueNs = dueNs;
    token->sourceIntervalNs = decodedpicture::nominalIntervalNs(stream);
    // A nonzero standsFor marks this token as a second hand-out of an earlier picture.
    token->replacesPictureId = standsFor;
    return token;
}

void PictureOutlet::deliverCaptured(const std::uint8_t* bgra, int width, int height, int stride, av::SwsPtr& scaler,
                                    QSize target, std::int64_t ptsUs)
{
    // Each row must hold at least width x 4 bytes. The product is taken in 64 bits, so a large
    // width cannot wrap it.
    if (!bgra || width < 1 || height < 1 || std::int64_t(stride) < std::int64_t(width) * 4 || !pool)
        return;
    // A captured picture has no separate display size, so the coded and display sizes are the
    // same.
    updateSourceInfo(width, height, width, height);
    const int tw = target.width();
    const int th = target.height();
    if (tw < 1 || th < 1)
        return;
    const QSize fitted = fitEvenSize(QSize(width, height), target, true);
    const int fw = fitted.width();
    const int fh = fitted.height();
    if (fw <= 0 || fh <= 0 || fw > tw || fh > th)
        return;
    // The cached context frees the old one when it makes a new one.
    scaler.reset(sws_getCachedContext(scaler.release(), width, height, AV_PIX_FMT_BGRA, fw, fh, AV_PIX_FMT_RGBA,
                                      SWS_LANCZOS, nullptr, nullptr, nullptr));
    if (!scaler)
        return;
    // Capture never blocks on the pool. When no token is free, the picture is dropped.
    FrameTokenPtr token = pool->tryAcquire();
    if (!token)
        return;
    // The token always takes the full target size, and its buffer is resized only when its length
    // differs.
    token->width = tw;
    token->height = th;
    token->pixelFormat = FrameToken::kRgba8888;
    token->bytesPerLine = tw * 4;
    const qsizetype bytes = qsizetype(tw) * 4 * th;
    if (token->data.size() != bytes)
        token->data.resize(bytes);
    // The buffer is made unshared before any write, so a copy held elsewhere is not changed.
    token->data.detach();
    if (fw != tw || fh != th)
        fillOpaqueBlack(*token);

    auto* base = reinterpret_cast<std::uint8_t*>(token->data.data());
    // The picture is centred. For a target of 1920x1080 and a fitted size of 1440x1080, the row
    // offset is 0 and the column offset is 240 pixels, which is 960 bytes.
    std::uint8_t* dst = base + std::size_t((th - fh) / 2) * token->bytesPerLine + std::size_t((tw - fw) / 2) * 4;
    const std::uint8_t* srcPlanes[4] = {bgra, nullptr, nullptr, nullptr};
    const int srcStrides[4] = {stride, 0, 0, 0};
    std::uint8_t* dstPlanes[4] = {dst, nullptr, nullptr, nullptr};
    const int dstStrides[4] = {token->bytesPerLine, 0, 0, 0};
    // The destination stride is the full token row, so the scaled rows land inside the bars
    // without overwriting them.
    sws_scale(scaler.get(), srcPlanes, srcStrides, 0, height, dstPlanes, dstStrides);
    token->ptsUs = ptsUs;
    deliver(std::move(token));
}
