#pragma once

#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QPainter>
#include <QSize>

#include <cstring>

namespace testsupport {

// Paints red, green, blue and white quadrants (top-left, top-right,
// bottom-left, bottom-right) over the whole image, so that a misplaced,
// mirrored or channel-swapped picture shows.
inline void paintQuadrants(QImage& image)
{
    QPainter painter(&image);
    const int w = image.width(), h = image.height();
    painter.fillRect(0, 0, w / 2, h / 2, Qt::red);
    painter.fillRect(w / 2, 0, w - w / 2, h / 2, Qt::green);
    painter.fillRect(0, h / 2, w / 2, h - h / 2, Qt::blue);
    painter.fillRect(w / 2, h / 2, w - w / 2, h - h / 2, Qt::white);
}

inline QImage quadrants(QSize size, QImage::Format format = QImage::Format_RGBA8888)
{
    QImage image(size, format);
    paintQuadrants(image);
    return image;
}

// The image's pixel rows, each followed by `padding` bytes: a buffer whose
// row stride is width x 4 + padding.
inline QByteArray rowsWithPadding(const QImage& image, int padding)
{
    const qsizetype stride = qsizetype(image.width()) * 4 + padding;
    QByteArray bytes(stride * image.height(), '\x55');
    for (int y = 0; y < image.height(); ++y)
        std::memcpy(bytes.data() + y * stride, image.constScanLine(y), std::size_t(image.width()) * 4);
    return bytes;
}

} // namespace testsupport
