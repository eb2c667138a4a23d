/*
 * Answers the compositor's questions about a frozen overlay state and keeps video pictures at
 * their box size. Lookups by id fall back to one shared null image, so callers always get a
 * reference that stays valid. keepVideoPicture scales a frame into its box and copies it into
 * pixels nobody else holds. The buffers overload rotates the picture in use and two spares, so a
 * picture another holder still reads is never written over.
 */
#include "engine/overlaysnapshot.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>
#include <utility>

namespace {

const QImage& emptyImage()
{
    // A function-local static, so each missing id returns a reference to the same null image,
    // which lives until the program ends.
    static const QImage empty;
    return empty;
}

// Whether `picture` may take `frame`'s pixels in place: same size and
// format, and nobody else holds it.
bool takesPixelsOf(const QImage& picture, const QImage& frame)
{
    if (picture.size() != frame.size() || picture.format() != frame.format() || !picture.isDetached())
        return false;
    // The last other holder let it go on its own thread: its reads of the
    // pixels come before our writes.
    std::atomic_thread_fence(std::memory_order_acquire);
    return true;
}

} // namespace

const QImage& OverlaySnapshot::imageOverlayImage(int id) const
{
    const auto it = imagePictures.constFind(id);
    return it == imagePictures.cend() ? emptyImage() : it.value();
}

const QImage& OverlaySnapshot::videoOverlayFrame(int id) const
{
    const auto it = videoPictures.constFind(id);
    return it == videoPictures.cend() ? emptyImage() : it.value();
}

bool OverlaySnapshot::hasMediaOverlay(int id) const
{
    return std::any_of(media.cbegin(), media.cend(), [id](const MediaOverlayData& m) { return m.id == id; });
}

qint64 OverlaySnapshot::textScrollElapsedUs(int id) const
{
    const auto it = std::find_if(texts.cbegin(), texts.cend(), [id](const TextOverlayData& t) { return t.id == id; });
    const auto start = scrollStartNs.constFind(id);
    // Zero when the id has no text overlay, that overlay does not scroll, it has no start time, or
    // no clock was set.
    if (it == texts.cend() || !it->scrolls() || start == scrollStartNs.cend() || !clock)
        return 0;
    // Nanoseconds to microseconds: a start 2,500,000 ns ago gives 2500.
    return (clock->nowNs() - start.value()) / 1000;
}

bool OverlaySnapshot::hasVisibleOverlays() const
{
    if (hasDoodleStrokes())
        return true;
    for (const MediaOverlayData& m : media) {
        if (!m.visible || m.path.isEmpty())
            continue;
        // A visible media overlay counts only once a picture is stored for it, so a video with no
        // frame yet shows nothing.
        if (m.kind == MediaOverlayData::kImage && !imageOverlayImage(m.id).isNull())
            return true;
        if (m.kind == MediaOverlayData::kVideo && !videoOverlayFrame(m.id).isNull())
            return true;
    }
    return std::any_of(texts.cbegin(), texts.cend(),
                       [](const TextOverlayData& t) { return t.enabled && !t.text.isEmpty(); });
}

int OverlaySnapshot::visibleOverlayCount() const
{
    // The drawing counts as one overlay however many strokes it has; media count by their visible
    // flag alone, without the path and picture checks of hasVisibleOverlays.
    int n = hasDoodleStrokes() ? 1 : 0;
    n += int(std::count_if(texts.cbegin(), texts.cend(),
                           [](const TextOverlayData& t) { return t.enabled && !t.text.isEmpty(); }));
    n += int(std::count_if(media.cbegin(), media.cend(), [](const MediaOverlayData& m) { return m.visible; }));
    return n;
}

QSize videoOverlayBox(const MediaOverlayData& video, QSize canvas, QSize frame)
{
    if (video.kind != MediaOverlayData::kVideo || video.rect.width() <= 0 || video.rect.height() <= 0)
        return frame;
    // The rect is a fraction of the canvas: a width of 0.25 on a 1920-wide canvas gives 480. The
    // clamp keeps each side between 1 and the canvas size.
    return QSize(std::clamp(qRound(canvas.width() * video.rect.width()), 1, canvas.width()),
                 std::clamp(qRound(canvas.height() * video.rect.height()), 1, canvas.height()));
}

void keepVideoPicture(QImage& kept, const QImage& frame, QSize box)
{
    // Scaling keeps the aspect ratio, so the result may be smaller than the box on one side.
    const QImage boxed = box == frame.size() ? frame : frame.scaled(box, Qt::KeepAspectRatio, Qt::FastTransformation);
    // Scaling made a new image that already owns its pixels, so it is kept without another copy.
    if (boxed.constBits() != frame.constBits()) {
        kept = boxed;
        return;
    }
    if (takesPixelsOf(kept, boxed)) {
        // Row by row when the frame's rows are padded.
        uchar* const to = kept.bits();
        if (kept.bytesPerLine() == boxed.bytesPerLine()) {
            std::memcpy(to, boxed.constBits(), size_t(boxed.sizeInBytes()));
            return;
        }
        // Copies only each row's pixel bytes, skipping either side's padding: a 100-pixel RGB32
        // row is 400 bytes even when a line is 416.
        const size_t rowBytes = size_t(boxed.width()) * size_t(boxed.depth() / 8);
        for (int y = 0; y < boxed.height(); ++y)
            std::memcpy(to + qsizetype(y) * kept.bytesPerLine(), boxed.constScanLine(y), rowBytes);
        return;
    }
    // kept is shared, or differs in size or format, so a fresh copy detaches from the frame's
    // buffer.
    kept = boxed.copy();
}

void keepVideoPicture(VideoPictureBuffers& buffers, const QImage& frame, QSize box)
{
    if (box == frame.size() && !takesPixelsOf(buffers.current, frame)) {
        // The picture in use becomes the newest spare, unchanged for its
        // holders; the frame goes into a spare they have let go, or else
        // the oldest goes and a new picture is made.
        auto& spares = buffers.spares;
        auto chosen =
            std::find_if(spares.begin(), spares.end(), [&](const QImage& spare) { return takesPixelsOf(spare, frame); });
        if (chosen == spares.end())
            chosen = std::prev(spares.end());
        // Moves the chosen spare to the front and shifts the others back, then swaps it with
        // current. With chosen at spares[1], current becomes that spare and the old current
        // becomes spares[0], the newest spare, leaving the last one the oldest.
        std::rotate(spares.begin(), chosen, std::next(chosen));
        std::swap(buffers.current, spares.front());
    }
    // Current is now either free to take the pixels in place, or a held picture that gets a fresh
    // copy.
    keepVideoPicture(buffers.current, frame, box);
}
