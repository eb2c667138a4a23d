#pragma once

#include <QImage>
#include <QSize>

#include <cstdint>

// Video pictures made ready for the screen in one pass on the calling
// thread: scaled by nearest sampling (as Qt::FastTransformation), converted
// to RGB32 and placed. Qt's own scaling (QImage::scaled, a scaling
// QPainter::drawImage) hands even a 640x360 picture to Qt's worker threads
// in pieces and waits for them; on a machine whose cores the show keeps
// busy, the calling thread then waits for those workers to get a core,
// every frame.
//
// Threads: any; the functions share nothing.
namespace picturefit {

// Nearest sampling: the source pixel (column or row) under the centre of
// target pixel `index` when `sourceLength` pixels are spread over
// `targetLength`.
inline int nearestSource(int index, int targetLength, int sourceLength)
{
    return int((std::int64_t(2 * index + 1) * sourceLength) / (2 * std::int64_t(targetLength)));
}

// How the four bytes of a source pixel are ordered in memory.
enum class PixelOrder {
    Rgba, // QImage::Format_RGBA8888, a FrameToken's pixels
    Bgra, // QImage::Format_RGB32 / ARGB32 on a little-endian machine
};

// An RGB32 image of `canvas` size showing the picture scaled to the largest
// size that fits inside it with its aspect ratio kept, centred, on black.
// The alpha of the source is ignored. Null when the picture or the canvas
// is empty, or when `bytesPerLine` is shorter than a row.
//
// Each function draws into `reuse` when it is an RGB32 image of the result's
// size that nobody else holds (pass it moved), and makes a new image
// otherwise: a caller that shows one picture while it makes the next keeps
// two, instead of a new image for every frame.
QImage fitted(const uchar* pixels, QSize size, qsizetype bytesPerLine, PixelOrder order, QSize canvas,
              QImage reuse = QImage());

// The same for a picture that fills its canvas: the picture scaled to fit
// inside `box` with its aspect ratio kept, with no border.
QImage scaledToFit(const uchar* pixels, QSize size, qsizetype bytesPerLine, PixelOrder order, QSize box,
                   QImage reuse = QImage());

// The picture stretched to exactly `target`, its aspect ratio not kept
// (as Qt::IgnoreAspectRatio).
QImage stretched(const uchar* pixels, QSize size, qsizetype bytesPerLine, PixelOrder order, QSize target,
                 QImage reuse = QImage());

} // namespace picturefit
