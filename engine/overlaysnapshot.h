#pragma once

#include "base/clock.h"
#include "engine/doodlestroke.h"
#include "engine/mediaoverlaydata.h"
#include "engine/textoverlaydata.h"

#include <QHash>
#include <QImage>
#include <QList>
#include <QRect>
#include <QSize>

#include <array>

// What the compositor reads of the overlay model, frozen at one moment: the
// overlays, the pictures they show, the drawing and the scroll clocks. Made
// on the GUI thread (OverlayManager::snapshot) and handed to the compose
// thread as a shared pointer to const, so the model can change while a frame
// is composed from an earlier state.
//
// Threads: immutable once made; any thread may read it. The QImages share
// their pixels with the model (implicit sharing, thread-safe counts); no side
// writes into a shared picture, the model replaces its own instead.
class OverlaySnapshot {
public:
    QList<TextOverlayData> texts;
    QList<MediaOverlayData> media;
    QHash<int, QImage> imagePictures; // by media overlay id
    QHash<int, QImage> videoPictures; // by media overlay id, at their box size
    QList<DoodleStroke> strokes;
    // Counts the model's drawings: equal numbers, equal strokes.
    quint64 drawingRevision = 0;
    // The drawing rendered at `canvas` (or the stand-in while that renders),
    // and the parts of it that hold pixels.
    QImage drawing;
    QList<QRect> drawingAreas;
    QSize canvas{1920, 1080};
    QHash<int, qint64> scrollStartNs; // by text overlay id, on `clock`
    // The model's scroll clock; any thread reads it (not owned; outlives
    // the snapshot).
    const Clock* clock = nullptr;

    const QList<TextOverlayData>& textOverlays() const { return texts; }
    const QList<MediaOverlayData>& mediaOverlays() const { return media; }
    const QImage& imageOverlayImage(int id) const;
    const QImage& videoOverlayFrame(int id) const;
    bool hasMediaOverlay(int id) const;
    bool hasDoodleStrokes() const { return !strokes.isEmpty(); }
    qint64 textScrollElapsedUs(int id) const;
    bool hasVisibleOverlays() const;
    int visibleOverlayCount() const;
};

// The box a video overlay's picture is kept at on `canvas`: the overlay's
// rectangle there, or the frame's own size for an overlay without one.
QSize videoOverlayBox(const MediaOverlayData& video, QSize canvas, QSize frame);

// `frame` scaled into `box` (aspect kept) as a picture of its own, so a
// frame that wraps a pooled decoder buffer is not pinned by the overlay.
// Reuses `kept`'s pixels when they fit and nobody else shares them, whatever
// the padding of the frame's rows.
void keepVideoPicture(QImage& kept, const QImage& frame, QSize box);

// A video overlay's pictures on the thread that makes them: the one in use
// and two spares. Whoever else holds the one in use (the window keeps the
// newest, the compositor caches what it drew) sees it unchanged: a new frame
// goes into a spare nobody holds any more, and a buffer is made only when
// there is none, instead of one for every frame.
struct VideoPictureBuffers {
    QImage current;
    std::array<QImage, 2> spares;
};
void keepVideoPicture(VideoPictureBuffers& buffers, const QImage& frame, QSize box);
