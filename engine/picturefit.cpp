/*
 * Scales 32-bit pixel rows by nearest sampling into an RGB32 canvas in one pass. fitted and
 * scaledToFit work out where the picture lands and pass render a canvas and a placement rectangle;
 * stretched places it over the whole target. render builds a column lookup once, then fills each
 * row with black outside the placement and with converted source pixels inside it.
 */
#include "engine/picturefit.h"

#include <algorithm>
#include <utility>
#include <cstdint>
#include <vector>

namespace picturefit {
namespace {

constexpr quint32 kBlack = 0xff000000u;

quint32 rgb32Of(const uchar* p, PixelOrder order)
{
    // Drops the source alpha and makes the pixel opaque; Rgba takes the bytes as R, G, B in order
    // and Bgra takes them reversed.
    return order == PixelOrder::Rgba ? kBlack | (quint32(p[0]) << 16) | (quint32(p[1]) << 8) | p[2]
                                     : kBlack | (quint32(p[2]) << 16) | (quint32(p[1]) << 8) | p[0];
}

// Draws the picture stretched over `place` (inside the canvas) on an
// otherwise black RGB32 canvas: `reuse` when it is one of that size that
// nobody else holds.
QImage render(const uchar* pixels, QSize size, qsizetype bytesPerLine, PixelOrder order, QSize canvas, QRect place,
              QImage reuse)
{
    // Each source row must hold at least width times four bytes, so the reads below stay inside a
    // row.
    if (!pixels || size.isEmpty() || canvas.isEmpty() || bytesPerLine < qsizetype(size.width()) * 4)
        return QImage();
    const bool fits = reuse.size() == canvas && reuse.format() == QImage::Format_RGB32 && reuse.isDetached();
    // The moved-in image is held by nobody else, so bits() below does not copy it.
    QImage out = fits ? std::move(reuse) : QImage(canvas, QImage::Format_RGB32);
    if (out.isNull())
        return out;
    // Source column for each target column, computed once: 1280 target columns over 640 source map
    // columns 0 and 1 to source 0, and column 2 to source 1.
    std::vector<int> columns(std::size_t(place.width()));
    for (int x = 0; x < place.width(); ++x)
        columns[std::size_t(x)] = nearestSource(x, place.width(), size.width());
    uchar* const rows = out.bits(); // one detach for the whole pass
    const qsizetype stride = out.bytesPerLine();
    for (int y = 0; y < canvas.height(); ++y) {
        auto* row = reinterpret_cast<quint32*>(rows + y * stride);
        const int py = y - place.top();
        if (py < 0 || py >= place.height()) {
            std::fill(row, row + canvas.width(), kBlack);
            continue;
        }
        // Source row for this canvas row, measured from the placement's top.
        const uchar* in = pixels + nearestSource(py, place.height(), size.height()) * bytesPerLine;
        std::fill(row, row + place.left(), kBlack);
        quint32* dst = row + place.left();
        for (int x = 0; x < place.width(); ++x)
            dst[x] = rgb32Of(in + std::size_t(columns[std::size_t(x)]) * 4, order);
        std::fill(dst + place.width(), row + canvas.width(), kBlack);
    }
    return out;
}

} // namespace

QImage fitted(const uchar* pixels, QSize size, qsizetype bytesPerLine, PixelOrder order, QSize canvas, QImage reuse)
{
    if (size.isEmpty() || canvas.isEmpty())
        return QImage();
    // Example: 640x480 on 1920x1080 scales to 1440x1080; the bounds keep it at least 1x1 and never
    // larger than the canvas.
    const QSize picture = size.scaled(canvas, Qt::KeepAspectRatio).expandedTo(QSize(1, 1)).boundedTo(canvas);
    // Centred: (1920 - 1440) / 2 = 240 black columns on each side.
    const QPoint topLeft((canvas.width() - picture.width()) / 2, (canvas.height() - picture.height()) / 2);
    return render(pixels, size, bytesPerLine, order, canvas, QRect(topLeft, picture), std::move(reuse));
}

QImage stretched(const uchar* pixels, QSize size, qsizetype bytesPerLine, PixelOrder order, QSize target,
                 QImage reuse)
{
    // The placement covers the whole target, so no black border is drawn.
    return render(pixels, size, bytesPerLine, order, target, QRect(QPoint(0, 0), target), std::move(reuse));
}

QImage scaledToFit(const uchar* pixels, QSize size, qsizetype bytesPerLine, PixelOrder order, QSize box, QImage reuse)
{
    if (size.isEmpty() || box.isEmpty())
        return QImage();
    // The canvas is the picture's own fitted size, so fitted fills it with no border: 1280x720
    // into a 1000x1000 box gives a 1000x562 canvas.
    return fitted(pixels, size, bytesPerLine, order, size.scaled(box, Qt::KeepAspectRatio).expandedTo(QSize(1, 1)),
                  std::move(reuse));
}

} // namespace picturefit
