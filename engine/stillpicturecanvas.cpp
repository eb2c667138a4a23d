#include "engine/stillpicturecanvas.h"

#include <QPainter>
#include <QRect>

QImage stillPictureCanvas(const QImage& image, QSize canvas)
{
    if (image.isNull() || canvas.isEmpty())
        return {};
    QImage result(canvas, QImage::Format_RGBA8888);
    result.fill(Qt::black);
    const QSize scaled = image.size().scaled(canvas, Qt::KeepAspectRatio);
    QPainter painter(&result);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    painter.drawImage(QRect(QPoint((canvas.width() - scaled.width()) / 2, (canvas.height() - scaled.height()) / 2),
                            scaled),
                      image, image.rect());
    painter.end();
    // Every pixel is opaque (painted over black), so the bytes read the same
    // as RGBX; that format marks a finished canvas without a copy.
    result.reinterpretAsFormat(QImage::Format_RGBX8888);
    return result;
}

bool isStillPictureCanvas(const QImage& image, QSize canvas)
{
    return !canvas.isEmpty() && image.size() == canvas && image.format() == QImage::Format_RGBX8888;
}
