/*
 * Paints drawing strokes into an image and finds which parts of a painted layer hold anything.
 * Stroke points are scaled by the target's width and height, and pen widths by its shorter side.
 * Lines, rectangles, ellipses and curves are built from a stroke's first and last points only;
 * polygons and freehand strokes use every point. drawnAreas then scans the painted layer tile by
 * tile, so later blending can skip empty tiles.
 */
#include "engine/doodlestroke.h"

#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>
#include <QRect>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {
// The curve tool bends upwards by this share of the picture height.
constexpr double kCurveLift = 0.22;
} // namespace

// Tiles of the drawing layer that hold any non-transparent pixel, merged
// into runs along each band. Strokes are thin, so most of a full-frame layer
// is empty, and blending only these runs saves most of a full-frame pass on
// every composed frame.
QList<QRect> drawnAreas(const QImage& layer)
{
    // A 1920-wide layer gives 30 columns; a 1000-wide one gives 16, the last only 40 pixels wide,
    // which the min(w, ...) at the rectangle's right edge clips.
    constexpr int kTileW = 64;
    constexpr int kTileH = 32;
    QList<QRect> areas;
    const int w = layer.width();
    const int columns = (w + kTileW - 1) / kTileW;
    std::vector<char> used(size_t(columns), 0);
    for (int top = 0; top < layer.height(); top += kTileH) {
        std::fill(used.begin(), used.end(), 0);
        const int bottom = std::min(layer.height(), top + kTileH);
        for (int y = top; y < bottom; ++y) {
            const auto* line = reinterpret_cast<const QRgb*>(layer.constScanLine(y));
            for (int x = 0; x < w; ++x)
                if (qAlpha(line[x]) != 0)
                    used[size_t(x / kTileW)] = 1;
        }
        for (int c = 0; c < columns;) {
            if (!used[size_t(c)]) {
                ++c;
                continue;
            }
            const int first = c;
            while (c < columns && used[size_t(c)])
                ++c;
            // Columns first to c-1 are all used: used tiles 2, 3 and 4 give a rectangle at x 128,
            // 192 wide.
            areas.append(QRect(first * kTileW, top, std::min(w, c * kTileW) - first * kTileW, bottom - top));
        }
    }
    return areas;
}

void paintDoodleStrokes(QImage& target, const QList<DoodleStroke>& strokes)
{
    const int w = target.width();
    const int h = target.height();
    if (w < 1 || h < 1)
        return;
    const int shorter = std::min(w, h);
    // The default width 3/360 on 1920x1080 gives a 9-pixel pen; the max with 1.0 below keeps the
    // thinnest strokes visible.
    const double scale = shorter < 2 ? 1.0 : double(shorter);

    QPainter p(&target);
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setBrush(Qt::NoBrush);
    for (const DoodleStroke& s : strokes) {
        if (s.points.isEmpty())
            continue;
        QPolygonF pts;
        pts.reserve(s.points.size());
        for (const QPointF& n : s.points)
            pts.append(QPointF(n.x() * w, n.y() * h));

        const bool eraser = s.kind == DoodleStroke::kEraser;
        // Clear mode sets the covered pixels, alpha included, to zero, so erased parts read as
        // empty to drawnAreas.
        p.setCompositionMode(eraser ? QPainter::CompositionMode_Clear : QPainter::CompositionMode_SourceOver);
        const double penWidth = std::max(s.width * scale, 1.0);
        p.setPen(QPen(QBrush(eraser ? QColor(Qt::transparent) : s.colour), penWidth, Qt::SolidLine, Qt::RoundCap,
                      Qt::RoundJoin));

        const QPointF first = pts.first();
        const QPointF last = pts.last();
        switch (s.kind) {
        case DoodleStroke::kLine:
            p.drawLine(first, last);
            break;
        case DoodleStroke::kRectangle:
            p.drawRect(QRectF(first, last).normalized());
            break;
        case DoodleStroke::kEllipse:
            p.drawEllipse(QRectF(first, last).normalized());
            break;
        case DoodleStroke::kPolygon:
            if (pts.size() >= 2)
                p.drawPolygon(pts, Qt::OddEvenFill);
            break;
        case DoodleStroke::kCurve: {
            // The control point sits midway across, above the higher endpoint by 0.22 of the
            // height: endpoints at y 500 and 600 on a 1080-high picture put it near y 262.
            const QPointF control((first.x() + last.x()) * 0.5, std::min(first.y(), last.y()) - h * kCurveLift);
            QPainterPath path(first);
            path.quadTo(control, last);
            p.drawPath(path);
            break;
        }
        default:
            // Freehand and any unknown kind draw a lone point as a dot and otherwise join all
            // points in order.
            if (pts.size() == 1)
                p.drawPoint(first);
            else
                p.drawPolyline(pts);
            break;
        }
    }
    p.end();
}
