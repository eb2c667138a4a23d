/*
 * Keeps the overlay model: text overlays with their scroll clocks, media overlays with their
 * loaded pictures and latest video frames, and a freehand drawing rendered to the canvas size.
 * Image files load on the shared picture-read pool, and the drawing renders on a one-thread pool.
 * Both report back through queued calls via a shared LoadGate, whose owner pointer the destructor
 * clears under its mutex. Per-id and drawing generation counters drop results that a newer request
 * has overtaken. snapshot copies the whole state, rendering the drawing first, into one shared
 * immutable value.
 */
#include "engine/overlaymanager.h"

#include "base/handover.h"
#include "engine/loadimagescaled.h"
#include "engine/picturereadpool.h"
#include "platform/threadpriority.h"

#include <QDebug>
#include <QThreadPool>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

// Rects within this distance on every coordinate count as equal, so floating-point noise alone is
// not a layout change.
constexpr double kRectTolerance = 1e-6;

// A function-local static lets lookups that find nothing still return a const reference that stays
// valid.
const QImage& emptyImage()
{
    static const QImage empty;
    return empty;
}

bool sameRect(const QRectF& a, const QRectF& b)
{
    return std::abs(a.x() - b.x()) <= kRectTolerance && std::abs(a.y() - b.y()) <= kRectTolerance
        && std::abs(a.width() - b.width()) <= kRectTolerance && std::abs(a.height() - b.height()) <= kRectTolerance;
}

} // namespace

// Registering these types by name lets them travel through queued connections and Q_ARG.
void registerOverlayMetaTypes()
{
    qRegisterMetaType<TextOverlayData>("TextOverlayData");
    qRegisterMetaType<MediaOverlayData>("MediaOverlayData");
    qRegisterMetaType<DoodleStroke>("DoodleStroke");
}

OverlayManager::OverlayManager(QObject* parent)
    : QObject(parent)
    , clock(&Clock::steady())
    , loadGate(std::make_shared<LoadGate>())
    // Thread owner: OverlayManager
    , doodleRenderPool(new QThreadPool(this))
{
    loadGate->owner = this;
    doodleRenderPool->setObjectName(QStringLiteral("drawing render"));
    // With one thread, renders run one at a time, and a newer one waits in the queue, where
    // clear() can still drop it.
    doodleRenderPool->setMaxThreadCount(1);
    registerOverlayMetaTypes();
}

OverlayManager::~OverlayManager()
{
    {
        // Clearing owner under the gate mutex means that a worker already posting finishes before
        // this returns, and any later worker sees null and posts nothing. Workers reach the gate
        // through a weak_ptr, so the gate may outlive this object.
        std::lock_guard lock(loadGate->mutex);
        loadGate->owner = nullptr;
    }
    // At most the one render under way: a canvas's worth of strokes.
    doodleRenderPool->clear();
    doodleRenderPool->waitForDone();
}

void OverlayManager::setClock(const Clock& c)
{
    // Start times read on the old clock mean nothing on the new one, so every scrolling text
    // restarts from now.
    clock = &c;
    const qint64 now = clock->nowNs();
    for (auto it = textScrollClocks.begin(); it != textScrollClocks.end(); ++it)
        it.value() = now;
}

void OverlayManager::startScrollClock(int id, uint key)
{
    textScrollClocks.insert(id, clock->nowNs());
    textScrollKeys.insert(id, key);
}

void OverlayManager::setTextOverlay(const TextOverlayData& d)
{
    // Negative ids are ignored.
    if (d.id < 0)
        return;
    const uint key = textScrollKey(d);
    for (TextOverlayData& existing : textOverlayList) {
        if (existing.id != d.id)
            continue;
        // An id with no stored key reads as 0.
        const uint oldKey = textScrollKeys.value(d.id, 0);
        existing = d;
        // The scroll restarts only when the scroll key changes, so an edit that leaves the key
        // alone keeps the text scrolling from where it is.
        if (key != oldKey)
            startScrollClock(d.id, key);
        emit textOverlaysChanged();
        emit overlayChanged();
        return;
    }
    // Only new ids count against the limit; updates to existing overlays always go through.
    if (textOverlayList.size() >= kMaxTextOverlays) {
        qWarning() << "OverlayManager: max" << kMaxTextOverlays << "text overlays" << "— ignoring id" << d.id;
        return;
    }
    textOverlayList.append(d);
    startScrollClock(d.id, key);
    emit textOverlaysChanged();
    emit overlayChanged();
}

void OverlayManager::removeTextOverlay(int id)
{
    const auto it = std::find_if(textOverlayList.begin(), textOverlayList.end(),
                                 [id](const TextOverlayData& t) { return t.id == id; });
    if (it == textOverlayList.end())
        return;
    textOverlayList.erase(it);
    // Its clock and key go as well, so a later overlay with the same id starts scrolling from
    // zero.
    textScrollClocks.remove(id);
    textScrollKeys.remove(id);
    emit textOverlaysChanged();
    emit overlayChanged();
}

void OverlayManager::clearTextOverlays()
{
    textOverlayList.clear();
    textScrollClocks.clear();
    textScrollKeys.clear();
    emit textOverlaysChanged();
    emit overlayChanged();
}

// The pointer points into mediaOverlayList and is invalid once that list changes.
const MediaOverlayData* OverlayManager::findMedia(int id) const
{
    for (const MediaOverlayData& m : mediaOverlayList)
        if (m.id == id)
            return &m;
    return nullptr;
}

bool OverlayManager::hasMediaOverlay(int id) const { return findMedia(id) != nullptr; }

// Returns true only when something changed. It returns false for a negative id, an identical
// update, or a new overlay beyond kMaxMediaOverlaysPerKind of its kind.
bool OverlayManager::setMediaOverlay(const MediaOverlayData& d)
{
    if (d.id < 0)
        return false;
    for (MediaOverlayData& old : mediaOverlayList) {
        if (old.id != d.id)
            continue;
        const bool sameContent = old.kind == d.kind && old.path == d.path && old.visible == d.visible
            && old.positionMs == d.positionMs && old.playing == d.playing;
        const bool sameLayout = sameRect(old.rect, d.rect) && old.zIndex == d.zIndex && old.opacity == d.opacity;
        if (sameContent && sameLayout)
            return false;
        // Only rect, z-order or opacity differ, so listeners get overlayLayoutChanged rather than
        // overlayChanged.
        const bool layoutOnly = sameContent;
        // An image overlay whose path is unchanged keeps its loaded picture, and no reload starts.
        const bool keepPicture = old.kind == MediaOverlayData::kImage && old.path == d.path;
        old = d;
        if (d.kind != MediaOverlayData::kImage || d.path.isEmpty()) {
            imageCache.remove(d.id);
        } else if (!keepPicture) {
            imageCache.remove(d.id);
            startImageOverlayLoad(d.id, d.path);
        }
        emit mediaOverlaysChanged();
        if (layoutOnly)
            emit overlayLayoutChanged();
        else
            emit overlayChanged();
        return true;
    }
    // The limit is counted per kind, so images and videos each have their own allowance.
    const auto sameKind = std::count_if(mediaOverlayList.cbegin(), mediaOverlayList.cend(),
                                        [&d](const MediaOverlayData& m) { return m.kind == d.kind; });
    if (sameKind >= kMaxMediaOverlaysPerKind) {
        qWarning() << "OverlayManager:" << (d.kind != MediaOverlayData::kImage ? "video" : "image")
                   << "overlay limit reached (max" << kMaxMediaOverlaysPerKind << ")";
        return false;
    }
    mediaOverlayList.append(d);
    if (d.kind == MediaOverlayData::kImage && !d.path.isEmpty())
        startImageOverlayLoad(d.id, d.path);
    emit mediaOverlaysChanged();
    emit overlayChanged();
    return true;
}

void OverlayManager::removeMediaOverlay(int id)
{
    const auto it = std::find_if(mediaOverlayList.begin(), mediaOverlayList.end(),
                                 [id](const MediaOverlayData& m) { return m.id == id; });
    if (it == mediaOverlayList.end())
        return;
    // Everything kept under this id goes with the overlay: its last video frame, its loaded
    // picture and its load generation.
    mediaOverlayList.erase(it);
    videoFrames.remove(id);
    imageCache.remove(id);
    imageLoadGenerations.remove(id);
    emit mediaOverlaysChanged();
    emit overlayChanged();
}

void OverlayManager::dropRenderedDoodle()
{
    doodleCache = QImage();
    doodleCacheSize = QSize(-1, -1);
    doodleCacheAreas.clear();
    doodleStandIn = QImage();
    doodlePendingSize = QSize(-1, -1);
    // Bumping the generation makes a render still under way commit nothing.
    ++doodleRenderGeneration;
}

void OverlayManager::startDoodleRender(const QImage& previous)
{
    if (!hasDoodle || previous.isNull())
        return; // rendered when first asked for
    doodleStandIn = previous;
    doodlePendingSize = canvasSize;
    // The generation, size and strokes are copied so that the worker reads no member of this
    // object.
    const int generation = doodleRenderGeneration;
    const QSize size = canvasSize;
    const QList<DoodleStroke> strokes = doodleStrokes;
    std::weak_ptr<LoadGate> weakGate = loadGate;
    // A render still queued is of an older canvas: its commit would be dropped.
    doodleRenderPool->clear();
    doodleRenderPool->start(
        handedOver([weakGate, generation, size, strokes] {
            QImage layer(size, QImage::Format_ARGB32_Premultiplied);
            if (layer.isNull())
                return;
            layer.fill(Qt::transparent);
            paintDoodleStrokes(layer, strokes);
            // The drawn areas are found on the worker, so the owner's thread does not scan the
            // layer.
            const QList<QRect> areas = drawnAreas(layer);
            const auto gate = weakGate.lock();
            if (!gate)
                return;
            // Posting while holding the gate mutex keeps the destructor from clearing owner
            // between the check and invokeMethod.
            std::lock_guard lock(gate->mutex);
            OverlayManager* owner = gate->owner;
            if (owner)
                QMetaObject::invokeMethod(
                    owner,
                    handedOver([owner, generation, layer, areas] { owner->commitRenderedDoodle(generation, layer, areas); }),
                    Qt::QueuedConnection);
        }),
        0);
}

void OverlayManager::commitRenderedDoodle(int generation, const QImage& layer, const QList<QRect>& areas)
{
    // The result is kept only when no later change bumped the generation and the render's size is
    // still the pending one. Two canvas changes in a row, or a synchronous paint in renderDoodle,
    // therefore drop it.
    if (generation != doodleRenderGeneration || layer.size() != doodlePendingSize)
        return;
    doodleCache = layer;
    doodleCacheSize = layer.size();
    doodleCacheAreas = areas;
    doodleStandIn = QImage();
    doodlePendingSize = QSize(-1, -1);
    emit doodleOverlayChanged();
    emit overlayChanged();
}

void OverlayManager::setDoodleStrokes(const QList<DoodleStroke>& strokes)
{
    doodleStrokes = strokes;
    // The revision is copied into every snapshot. No background render starts here, so the next
    // renderDoodle paints the strokes itself.
    ++drawingRevision;
    dropRenderedDoodle();
    hasDoodle = !doodleStrokes.isEmpty();
    emit doodleOverlayChanged();
    emit overlayChanged();
}

void OverlayManager::setCanvasSize(QSize size)
{
    // Non-positive and unchanged sizes are ignored.
    if (size.width() <= 0 || size.height() <= 0 || size == canvasSize)
        return;
    canvasSize = size;
    // Two changes in a row keep the rendering that was last drawn.
    const QImage previous = doodleCache.isNull() ? doodleStandIn : doodleCache;
    dropRenderedDoodle();
    startDoodleRender(previous);
    // The old pictures stay cached and drawn until the reloads commit.
    for (const MediaOverlayData& m : std::as_const(mediaOverlayList))
        if (m.kind == MediaOverlayData::kImage && !m.path.isEmpty())
            startImageOverlayLoad(m.id, m.path);
}

void OverlayManager::startImageOverlayLoad(int id, const QString& path)
{
    if (id < 0 || path.isEmpty())
        return;
    // Each load takes a new generation for its id, so only the newest load for an overlay can
    // commit.
    const int generation = ++imageLoadGenerations[id];
    // The longest canvas side, kept within kMinImageLoadSide..kMaxImageLoadSide, bounds the loaded
    // picture. A 1920x1080 canvas asks for 1920 when that lies within the bounds.
    const int maxSide = std::clamp(std::max(canvasSize.width(), canvasSize.height()), kMinImageLoadSide,
                                   kMaxImageLoadSide);
    std::weak_ptr<LoadGate> weakGate = loadGate;
    pictureReadPool().start(
        handedOver([weakGate, id, path, generation, maxSide] {
            platform::applyThreadRole(platform::ThreadRole::Background);
            const auto gateAlive = [&weakGate] {
                const auto gate = weakGate.lock();
                if (!gate)
                    return false;
                std::lock_guard lock(gate->mutex);
                return gate->owner != nullptr;
            };
            // Checking first skips decoding the file when the manager is already gone.
            if (!gateAlive())
                return;
            const QImage image = loadImageScaled(path, maxSide, true);
            const auto gate = weakGate.lock();
            if (!gate)
                return;
            std::lock_guard lock(gate->mutex);
            // The call is made by name, so tryCommitImageOverlayCache must stay invokable under
            // that name with these argument types.
            if (gate->owner)
                QMetaObject::invokeMethod(gate->owner, "tryCommitImageOverlayCache", Qt::QueuedConnection,
                                          Q_ARG(int, id), Q_ARG(QString, path), Q_ARG(int, generation),
                                          Q_ARG(QImage, image));
        }),
        0);
}

void OverlayManager::tryCommitImageOverlayCache(int id, QString path, int generation, QImage image)
{
    // A null image from a failed load is dropped, and so is the result of a load that a newer one
    // for the same id has overtaken.
    if (image.isNull() || generation != imageLoadGenerations.value(id, -1))
        return;
    const MediaOverlayData* m = findMedia(id);
    // The overlay may have been removed, turned into a video or pointed at another file while the
    // load ran.
    if (!m || m->kind != MediaOverlayData::kImage || m->path != path)
        return;
    imageCache.insert(id, image);
    emit overlayChanged();
}

void OverlayManager::setVideoOverlayFrame(int id, const QImage& frame) { storeVideoFrame(id, frame, false); }

void OverlayManager::setVideoOverlayPicture(int id, const QImage& picture) { storeVideoFrame(id, picture, true); }

void OverlayManager::storeVideoFrame(int id, const QImage& frame, bool shareAtBoxSize)
{
    // Frames for unknown ids are dropped.
    if (id < 0 || frame.isNull())
        return;
    const MediaOverlayData* m = findMedia(id);
    if (!m)
        return;
    const QSize box = videoOverlayBox(*m, canvasSize, frame.size());
    // A picture already at box size is stored as is, sharing its pixels. Otherwise
    // keepVideoPicture gets the stored entry, which is created empty when missing, together with
    // the box.
    if (shareAtBoxSize && box == frame.size())
        videoFrames[id] = frame;
    else
        keepVideoPicture(videoFrames[id], frame, box);
}

void OverlayManager::clearVideoOverlayFrame(int id) { videoFrames.remove(id); }

const QImage& OverlayManager::videoOverlayFrame(int id) const
{
    const auto it = videoFrames.constFind(id);
    // The reference points into videoFrames and is valid only until that hash changes.
    return it == videoFrames.cend() ? emptyImage() : it.value();
}

const QImage& OverlayManager::imageOverlayImage(int id) const
{
    const auto it = imageCache.constFind(id);
    return it == imageCache.cend() ? emptyImage() : it.value();
}

qint64 OverlayManager::textScrollElapsedUs(int id)
{
    const auto it = std::find_if(textOverlayList.cbegin(), textOverlayList.cend(),
                                 [id](const TextOverlayData& t) { return t.id == id; });
    // Unknown and non-scrolling texts report 0.
    if (it == textOverlayList.cend() || !it->scrolls())
        return 0;
    // A missing clock starts at now, so its first reading is 0.
    if (!textScrollClocks.contains(id))
        startScrollClock(id, textScrollKey(*it));
    // Nanoseconds become microseconds: 2,500,000 ns elapsed reads as 2500.
    return (clock->nowNs() - textScrollClocks.value(id)) / 1000;
}

const QImage& OverlayManager::renderDoodle(QSize size)
{
    // Sizes under 1x1 and an empty drawing give the empty image.
    if (size.width() < 1 || size.height() < 1 || !hasDoodle)
        return emptyImage();
    if (!doodleCache.isNull() && doodleCacheSize == size)
        return doodleCache;
    // While a render for this size is under way, the previous rendering, scaled quickly, is shown
    // in its place.
    if (size == doodlePendingSize && !doodleStandIn.isNull()) {
        // Drawn until the rendering under way commits.
        doodleCache = doodleStandIn.scaled(size, Qt::IgnoreAspectRatio, Qt::FastTransformation);
        doodleStandIn = QImage();
    } else {
        if (size == doodlePendingSize) {
            doodlePendingSize = QSize(-1, -1); // rendered here after all
            ++doodleRenderGeneration;
        }
        doodleCache = QImage(size, QImage::Format_ARGB32_Premultiplied);
        doodleCache.fill(Qt::transparent);
        paintDoodleStrokes(doodleCache, doodleStrokes);
    }
    doodleCacheSize = size;
    // The drawn areas always describe the image cached at this moment.
    doodleCacheAreas = drawnAreas(doodleCache);
    return doodleCache;
}

bool OverlayManager::hasVisibleOverlays() const { return modelState().hasVisibleOverlays(); }

// Returns true for a drawing, an enabled non-empty scrolling text, or a visible video overlay.
bool OverlayManager::hasDynamicOverlays() const
{
    if (hasDoodle)
        return true;
    if (std::any_of(textOverlayList.cbegin(), textOverlayList.cend(),
                    [](const TextOverlayData& t) { return t.enabled && !t.text.isEmpty() && t.scrolls(); }))
        return true;
    return std::any_of(mediaOverlayList.cbegin(), mediaOverlayList.cend(),
                       [](const MediaOverlayData& m) { return m.kind == MediaOverlayData::kVideo && m.visible; });
}

int OverlayManager::visibleOverlayCount() const { return modelState().visibleOverlayCount(); }

OverlaySnapshot OverlayManager::modelState() const
{
    // Qt's containers and QImage share their data on copy, so this snapshot copies no pixels or
    // lists up front.
    OverlaySnapshot state;
    state.texts = textOverlayList;
    state.media = mediaOverlayList;
    state.imagePictures = imageCache;
    state.videoPictures = videoFrames;
    state.strokes = doodleStrokes;
    state.drawingRevision = drawingRevision;
    state.canvas = canvasSize;
    state.scrollStartNs = textScrollClocks;
    state.clock = clock;
    return state;
}

std::shared_ptr<const OverlaySnapshot> OverlayManager::snapshot()
{
    auto state = std::make_shared<OverlaySnapshot>(modelState());
    // The drawing is rendered at the canvas size first, possibly painted right here, so every
    // snapshot with strokes carries the finished layer and its areas.
    if (hasDoodle) {
        state->drawing = renderDoodle(canvasSize);
        state->drawingAreas = doodleCacheAreas;
    }
    return state;
}
