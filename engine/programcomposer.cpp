#include "engine/programcomposer.h"

#include "base/timeunits.h"
#include "engine/framepool.h"
#include "engine/overlaysnapshot.h"
#include "engine/packedsize.h"
#include "engine/picturefit.h"
#include "engine/stillpicturecanvas.h"
#include "engine/vulkancompositor.h"
#include "platform/threadpriority.h"

#include <QCoreApplication>
#include <QThread>

#include <chrono>
#include <cstring>
#include <future>

namespace {

void releaseFrameRef(void* info) { delete static_cast<FrameTokenPtr*>(info); }

// A read-only image over the frame's pixels; the image keeps the frame alive.
QImage wrapFrame(const FrameTokenPtr& frame)
{
    auto* ref = new FrameTokenPtr(frame);
    return QImage(reinterpret_cast<const uchar*>(frame->data.constData()), frame->width, frame->height,
                  frame->bytesPerLine, QImage::Format_RGBA8888, releaseFrameRef, ref);
}

const MediaOverlayData* findVideo(const OverlaySnapshot& overlays, int mediaId)
{
    for (const MediaOverlayData& m : overlays.media)
        if (m.id == mediaId && m.kind == MediaOverlayData::kVideo)
            return &m;
    return nullptr;
}

} // namespace

ProgramComposer::ProgramComposer(FramePool* p, Hooks h)
    : pool(p)
    , hooks(std::move(h))
    , compositor(std::make_unique<VulkanCompositor>(p))
{
    // Thread owner: ProgramComposer
    thread = QThread::create([this] {
        platform::applyThreadRole(platform::ThreadRole::Air);
        run();
    });
    thread->setObjectName(QStringLiteral("program compose"));
    compositor->handGpuTo(thread);
    thread->start();
}

ProgramComposer::~ProgramComposer() { stop(); }

void ProgramComposer::stop()
{
    if (!thread)
        return;
    {
        std::lock_guard<std::mutex> lock(inboxMutex);
        stopping = true;
    }
    wake.notify_one();
    thread->wait();
    delete thread;
    thread = nullptr;
    std::deque<Command> unrun;
    std::array<PendingOverlay, kOverlaySlots> unused;
    FrameTokenPtr base;
    {
        // Taken before anything the compose thread touched: the thread took
        // it last, and Qt's wait for the thread orders nothing the race
        // checker sees.
        std::lock_guard<std::mutex> lock(inboxMutex);
        unrun.swap(commands);
        unused.swap(pendingOverlays);
        base = std::move(pendingBase);
    }
    // Only the compose thread used it, and it gave the OpenGL context back:
    // it goes here with its surface and its band threads.
    compositor.reset();
}

// ---------------------------------------------------------------------------
// Producers

void ProgramComposer::putBase(FrameTokenPtr frame, std::uint64_t cutsSeen)
{
    if (!frame)
        return;
    FrameTokenPtr replaced; // released after the unlock
    {
        std::lock_guard<std::mutex> lock(inboxMutex);
        if (stopping)
            return;
        replaced = std::exchange(pendingBase, std::move(frame));
        pendingBaseCuts = cutsSeen;
    }
    wake.notify_one();
}

void ProgramComposer::putOverlayFrame(int slot, int mediaId, FrameTokenPtr frame)
{
    if (slot < 0 || slot >= kOverlaySlots || !frame)
        return;
    PendingOverlay made{mediaId, timeunits::usToMs(frame->ptsUs), {}, {}};
    {
        const QImage image = wrapFrame(frame);
        if (image.isNull())
            return;
        // The decoder gives pictures at the overlay's box size, so the copy
        // is the picture drawn; one whose box has changed since is scaled
        // on the compose thread.
        SlotPictures& kept = slotPictures[size_t(slot)];
        keepVideoPicture(kept.buffers, image, image.size());
        // Scaled here in one pass: Qt's scaling would hand the picture to its
        // worker threads and keep this thread waiting for them.
        kept.thumbnail = picturefit::scaledToFit(image.constBits(), image.size(), image.bytesPerLine(),
                                                 picturefit::PixelOrder::Rgba,
                                                 QSize(kThumbnailWidth, kThumbnailHeight), std::move(kept.thumbnail));
        made.picture = kept.buffers.current;
        made.thumbnail = kept.thumbnail;
    }
    frame.reset(); // the pooled buffer goes back before the wait for the lock
    PendingOverlay replaced;
    {
        std::lock_guard<std::mutex> lock(inboxMutex);
        if (stopping)
            return;
        replaced = std::exchange(pendingOverlays[size_t(slot)], std::move(made));
    }
    wake.notify_one();
}

void ProgramComposer::post(Command command)
{
    {
        std::lock_guard<std::mutex> lock(inboxMutex);
        if (stopping)
            return;
        commands.push_back(std::move(command));
    }
    wake.notify_one();
}

void ProgramComposer::cut(bool newTimeline)
{
    FrameTokenPtr dropped;
    std::lock_guard<std::mutex> submit(submitMutex);
    cutCount.fetch_add(1, std::memory_order_acq_rel);
    {
        std::lock_guard<std::mutex> lock(inboxMutex);
        dropped = std::move(pendingBase);
    }
    if (newTimeline && hooks.resetTimeline)
        hooks.resetTimeline();
}

void ProgramComposer::setOverlays(std::shared_ptr<const OverlaySnapshot> snapshot)
{
    std::shared_ptr<const OverlaySnapshot> replaced;
    {
        std::lock_guard<std::mutex> lock(inboxMutex);
        replaced = std::exchange(pendingSnapshot, std::move(snapshot));
        snapshotPosted = true;
    }
    wake.notify_one();
}

void ProgramComposer::setOutputRate(OutputRate rate)
{
    std::lock_guard<std::mutex> lock(submitMutex);
    outputRate = rate;
}

void ProgramComposer::recompose(FrameTokenPtr base)
{
    if (!base)
        return;
    const std::uint64_t decodedSeen = decodedTaken.load(std::memory_order_acquire);
    const std::uint64_t call = recomposeCalls.fetch_add(1, std::memory_order_acq_rel) + 1;
    post([this, base = std::move(base), cutsSeen = cuts(), decodedSeen, call]() mutable {
        if (recomposeCalls.load(std::memory_order_acquire) != call)
            return; // a later one carries this change too
        // Of the same source: a cut since makes any picture the program's newest.
        const bool older = lastDecoded.valid && lastDecoded.cuts == cutsSeen
            && base->generation == lastDecoded.generation && base->ptsUs < lastDecoded.ptsUs;
        if (decodedTaken.load(std::memory_order_relaxed) == decodedSeen && !older)
            composeAndPublish(std::move(base), cutsSeen, false);
    });
}

void ProgramComposer::submitBlank(std::int64_t ptsUs, std::vector<std::int64_t> dueTimes)
{
    // Left out when a picture was published since: the idle picture is for
    // a program that has none, and after a picture composed meanwhile it
    // would stand between two of the channel's.
    const std::uint64_t publishedSeen = publishedCount.load(std::memory_order_acquire);
    post([this, ptsUs, cutsSeen = cuts(), publishedSeen, dueTimes = std::move(dueTimes)] {
        // A picture due at its own times is the program's until a cut.
        if (dueTimes.empty() && publishedCount.load(std::memory_order_acquire) != publishedSeen)
            return;
        FrameTokenPtr token = uniformFrame(0);
        if (!token)
            return;
        token->ptsUs = ptsUs;
        composeAndPublish(std::move(token), cutsSeen, false, dueTimes);
    });
}

void ProgramComposer::submitImage(const QImage& image, std::int64_t ptsUs, std::vector<std::int64_t> dueTimes)
{
    if (image.isNull())
        return;
    post([this, image, ptsUs, cutsSeen = cuts(), dueTimes = std::move(dueTimes)] {
        composeImage(image, ptsUs, cutsSeen, dueTimes);
    });
}

void ProgramComposer::forgetVideoPicture(int mediaId)
{
    post([this, mediaId] {
        if (videoPictures.remove(mediaId))
            composedOverlays.reset();
    });
}

bool ProgramComposer::prepareForOutputSize()
{
    // Composing at that size keeps the layout for it in the compositor's
    // caches: a throwaway frame would only repeat it.
    const auto [width, height] = pool->frameSize();
    if (composedSize.load(std::memory_order_acquire) == packSize(width, height))
        return false;
    post([this] {
        const OverlaySnapshot* state = overlaysForFrame();
        if (state && state->hasVisibleOverlays()) {
            if (FrameTokenPtr token = uniformFrame(0xff)) // opaque, as decoded pictures are
                compositor->compose(std::move(token), state);
        }
    });
    return true;
}

bool ProgramComposer::waitForCommands(std::chrono::milliseconds limit)
{
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> ran = done->get_future();
    post([done] { done->set_value(); });
    return ran.wait_for(limit) == std::future_status::ready;
}

// ---------------------------------------------------------------------------
// Compose thread

void ProgramComposer::run()
{
    for (;;) {
        std::deque<Command> work;
        std::array<PendingOverlay, kOverlaySlots> overlayFrames;
        std::shared_ptr<const OverlaySnapshot> snapshot;
        bool newSnapshot = false;
        FrameTokenPtr base;
        std::uint64_t baseCuts = 0;
        {
            std::unique_lock<std::mutex> lock(inboxMutex);
            wake.wait(lock, [this] {
                if (stopping || pendingBase || snapshotPosted || !commands.empty())
                    return true;
                for (const PendingOverlay& o : pendingOverlays)
                    if (!o.picture.isNull())
                        return true;
                return false;
            });
            if (stopping)
                break;
            work.swap(commands);
            overlayFrames.swap(pendingOverlays);
            newSnapshot = std::exchange(snapshotPosted, false);
            snapshot = std::move(pendingSnapshot);
            base = std::move(pendingBase);
            baseCuts = pendingBaseCuts;
        }
        // Before the commands: a recomposition waiting with this picture is
        // left out.
        if (base) {
            decodedTaken.fetch_add(1, std::memory_order_acq_rel);
            lastDecoded = {true, baseCuts, base->generation, base->ptsUs};
        }
        if (newSnapshot)
            adoptOverlays(std::move(snapshot));
        for (int k = 0; k < kOverlaySlots; ++k)
            if (!overlayFrames[size_t(k)].picture.isNull())
                takeOverlayFrame(k, std::move(overlayFrames[size_t(k)]));
        for (Command& command : work)
            command();
        work.clear();
        if (base)
            composeAndPublish(std::move(base), baseCuts, true);
    }
    overlays.reset();
    composedOverlays.reset();
    videoPictures.clear();
    compositor->handGpuTo(QCoreApplication::instance() ? QCoreApplication::instance()->thread() : nullptr);
    // The last of this thread that stop() sees (it takes the lock after its
    // wait for the thread's end).
    std::lock_guard<std::mutex> lock(inboxMutex);
}

void ProgramComposer::adoptOverlays(std::shared_ptr<const OverlaySnapshot> snapshot)
{
    overlays = std::move(snapshot);
    composedOverlays.reset();
    // Pictures of overlays that are gone (or are no video now) are dropped.
    for (auto it = videoPictures.begin(); it != videoPictures.end();)
        it = overlays && findVideo(*overlays, it.key()) ? std::next(it) : videoPictures.erase(it);
}

void ProgramComposer::takeOverlayFrame(int slot, PendingOverlay&& pending)
{
    if (!overlays || !hooks.overlayBound || !hooks.overlayBound(slot, pending.mediaId))
        return;
    const MediaOverlayData* video = findVideo(*overlays, pending.mediaId);
    if (!video || pending.picture.isNull())
        return;
    // The merged overlays of the last composition hold the picture in use:
    // let it go first, so that its buffer can take a later picture when
    // nobody else holds it.
    composedOverlays.reset();
    VideoPictureBuffers& buffers = videoPictures[pending.mediaId];
    const QSize box = videoOverlayBox(*video, overlays->canvas, pending.picture.size());
    if (box == pending.picture.size())
        buffers.current = std::move(pending.picture);
    else
        keepVideoPicture(buffers, pending.picture, box);
    if (hooks.overlayPicture)
        hooks.overlayPicture(slot, OverlayPicture{pending.mediaId, pending.ptsMs, buffers.current,
                                                  std::move(pending.thumbnail)});
}

const OverlaySnapshot* ProgramComposer::overlaysForFrame()
{
    if (!overlays)
        return nullptr;
    if (videoPictures.isEmpty())
        return overlays.get();
    if (!composedOverlays) {
        auto merged = std::make_shared<OverlaySnapshot>(*overlays);
        for (auto it = videoPictures.cbegin(); it != videoPictures.cend(); ++it)
            merged->videoPictures.insert(it.key(), it.value().current);
        composedOverlays = std::move(merged);
    }
    return composedOverlays.get();
}

void ProgramComposer::composeAndPublish(FrameTokenPtr base, std::uint64_t cutsSeen, bool decoded,
                                        const std::vector<std::int64_t>& dueTimes)
{
    if (!base || cutsSeen != cuts())
        return;
    const std::int64_t sourcePtsUs = base->ptsUs;
    FrameTokenPtr composed = compositor->compose(base, overlaysForFrame());
    composedSize.store(packSize(base->width, base->height), std::memory_order_release);
    if (!composed)
        return;
    std::lock_guard<std::mutex> lock(submitMutex);
    // The program may have been cut while this one was composed.
    if (cutsSeen != cuts())
        return;
    const std::int64_t stepUs = outputRate.intervalUs();
    // A picture made late for grid points passed goes out for each of them,
    // the older ones as copies sharing its pixels, each stamped as far
    // before it as its grid point lies before the picture's.
    for (std::size_t i = 0; i + 1 < dueTimes.size(); ++i) {
        const std::int64_t behindUs = timeunits::nsToUsRounded(dueTimes.back() - dueTimes[i]);
        // A copy even where its times are the picture's own: the picture
        // itself is stamped again below and goes out as a picture of its own.
        FrameTokenPtr earlier = pictureCopy(composed, stamps.next(sourcePtsUs - behindUs, stepUs), dueTimes[i]);
        if (hooks.submit)
            hooks.submit(std::move(earlier));
    }
    const std::int64_t ptsUs = stamps.next(sourcePtsUs, stepUs);
    // A picture composed again for an overlay's sake stands where its base
    // did: the output then takes it in the base's slot or the next one.
    const std::int64_t dueNs = dueTimes.empty() ? base->dueNs : dueTimes.back();
    // The base picture is shared with the channel's queue and previews,
    // which keep the source's own time; a composed picture is ours alone.
    if (composed == base) {
        composed = pictureCopy(composed, ptsUs, dueNs);
    } else {
        composed->ptsUs = ptsUs;
        composed->dueNs = dueNs;
        composed->sourceIntervalNs = base->sourceIntervalNs;
    }
    // Composed from the base of the last picture again, or from that base
    // handed out again at another size: in its place, while it still waits
    // to go out.
    const bool sameBase = lastComposed.basePictureId == base->pictureId
        || (base->replacesPictureId != 0 && lastComposed.basePictureId == base->replacesPictureId);
    composed->replacesPictureId = sameBase ? lastComposed.pictureId : 0;
    lastComposed = {base->pictureId, composed->pictureId};
    if (hooks.submit)
        hooks.submit(composed);
    publishedCount.fetch_add(1, std::memory_order_acq_rel);
    if (hooks.published)
        hooks.published(Published{decoded ? std::move(base) : FrameTokenPtr(), std::move(composed), cutsSeen});
}

void ProgramComposer::composeImage(const QImage& image, std::int64_t ptsUs, std::uint64_t cutsSeen,
                                   const std::vector<std::int64_t>& dueTimes)
{
    const auto [width, height] = pool->frameSize();
    if (width <= 0 || height <= 0)
        return;
    if (imageCanvas.size() != QSize(width, height) || imageKey != image.cacheKey()) {
        // A picture made into its canvas on a reader's worker is taken as
        // it is: painting a big one here would hold up the program.
        imageCanvas = isStillPictureCanvas(image, QSize(width, height)) ? image
                                                                         : stillPictureCanvas(image, QSize(width, height));
        imageKey = image.cacheKey();
        canvasKey.store(imageCanvas.cacheKey(), std::memory_order_release);
    }

    FrameTokenPtr token = pool->acquire();
    if (!token)
        return;
    const int bpl = int(imageCanvas.bytesPerLine());
    const int bytes = bpl * imageCanvas.height();
    token->width = imageCanvas.width();
    token->height = imageCanvas.height();
    token->pixelFormat = FrameToken::kRgba8888;
    token->bytesPerLine = bpl;
    if (token->data.size() < bytes)
        token->data.resize(bytes);
    std::memcpy(token->data.data(), imageCanvas.constBits(), std::size_t(bytes));
    token->ptsUs = ptsUs;
    composeAndPublish(std::move(token), cutsSeen, false, dueTimes);
}

// A frame of the pool's size with every byte set to `byte`.
FrameTokenPtr ProgramComposer::uniformFrame(unsigned char byte)
{
    const auto [width, height] = pool->frameSize();
    if (width <= 0 || height <= 0)
        return {};
    FrameTokenPtr token = pool->acquire();
    if (!token)
        return {};
    const int bytes = width * 4 * height;
    if (token->data.size() < bytes)
        token->data.resize(bytes);
    std::memset(token->data.data(), byte, std::size_t(bytes));
    token->width = width;
    token->height = height;
    token->pixelFormat = FrameToken::kRgba8888;
    token->bytesPerLine = width * 4;
    return token;
}
