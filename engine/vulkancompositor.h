#pragma once

#include "engine/frametoken.h"
#include "engine/textoverlaydata.h"

#include <QHash>
#include <QImage>
#include <QList>
#include <QPointF>
#include <QRect>
#include <QString>

#include <cstddef>
#include <memory>
#include <vector>

class BandWorkers;
class FramePool;
class OverlayManager;
class OverlaySnapshot;
class QPainter;
class QThread;

// Paints the overlay model over program frames: media overlays, then text,
// then the drawing layer, at the frame's own pixel size. CPU painting with
// QPainter; an optional OpenGL path (offscreen framebuffer plus read-back) is
// used when QUORB_ENABLE_GL_READBACK_COMPOSITOR is a non-zero number.
//
// Threads: one composing thread at a time (the GUI thread, or the program
// composer's thread it is handed to): it owns the paint caches below and
// reads only immutable overlay snapshots. The OpenGL surface is created and
// destroyed on the GUI thread; the context goes to whichever thread
// handGpuTo names, which alone makes it current. The pool is shared with
// decoder threads through its own locking. Inside compose, the band threads
// compose rows of the token side by side with the composing thread: they
// only read what compose prepared before starting them and write their own
// rows, and compose waits for them before it touches anything again.
class VulkanCompositor {
public:
    static constexpr const char* kGlEnvironmentVariable = "QUORB_ENABLE_GL_READBACK_COMPOSITOR";
    // The read-back costs a full frame transfer; below this many visible
    // overlays the CPU path is cheaper.
    static constexpr int kMinOverlaysForGl = 3;

    // `pool` is not owned and must outlive the compositor.
    explicit VulkanCompositor(FramePool* pool);
    ~VulkanCompositor();
    VulkanCompositor(const VulkanCompositor&) = delete;
    VulkanCompositor& operator=(const VulkanCompositor&) = delete;

    // The composed frame (a new pooled frame with the base's ptsUs), or `base`
    // itself when nothing is to be painted, the base is not a valid RGBA
    // frame, or no pooled frame is free.
    FrameTokenPtr compose(FrameTokenPtr base, const OverlaySnapshot* overlays);
    // The same from the model as it is now (GUI thread).
    FrameTokenPtr compose(FrameTokenPtr base, OverlayManager* overlays);
    FrameTokenPtr compose(FrameTokenPtr base, std::nullptr_t)
    {
        return compose(std::move(base), static_cast<const OverlaySnapshot*>(nullptr));
    }

    // Hands the OpenGL context to `thread`; called on the thread holding it.
    // Where the platform cannot make a context current off the GUI thread,
    // the OpenGL path is given up and composition stays on the CPU.
    void handGpuTo(QThread* thread);

    // Whether the OpenGL path could be set up at construction.
    bool gpuReady() const;
    // Whether the last composed frame came from the OpenGL path (diagnostics).
    bool lastFrameUsedGpu() const { return lastUsedGpu; }

    // How the painted picture stores its channels. The CPU path paints on the
    // frame's RGBA bytes seen as Qt's native premultiplied ARGB32 (red and
    // blue exchanged), where Qt's fast blending paths work; every source is
    // prepared with the same exchange, so per-channel blending gives the
    // same bytes as painting on RGBA. The OpenGL path paints true colours.
    enum class ChannelOrder { Native, Exchanged };

    // Paints the three overlay layers onto a W x H picture.
    void paintOverlays(QPainter& painter, int width, int height, const OverlaySnapshot& model,
                       ChannelOrder order = ChannelOrder::Native);
    void paintOverlays(QPainter& painter, int width, int height, OverlayManager& model,
                       ChannelOrder order = ChannelOrder::Native);

private:
    struct GpuState;

    struct DrawingChunks;

    // One text overlay drawn once (background, shadow, outline, text, with
    // its opacity) and blitted on every frame until something it shows changes.
    // Glyph outlines cost milliseconds per text and frame; a blit does not.
    struct TextSprite {
        QString key;
        QImage image;
        QImage exchanged; // `image` with red and blue exchanged, made when first needed
        QPointF boxInSprite; // where the text box's top-left corner lies in the image
        double textWidth = 0;
        double lineHeight = 0;
        quint64 lastUse = 0;
    };
    // A picture prepared once for drawing: scaled to the size it is drawn at
    // and converted for the channel order painted in.
    struct PreparedPicture {
        qint64 sourceKey = 0;
        QSize size;
        ChannelOrder order = ChannelOrder::Native;
        QImage image;
        quint64 lastUse = 0;
    };
    // One picture of the media or text layers where it goes on the frame:
    // every one is drawn unscaled at whole pixels.
    struct Placement {
        QImage image;
        QPoint topLeft;
        double opacity = 1.0;
        bool text = false;
        bool clipped = false;
        QRectF clip;
    };
    // The part of a placement composeRows blends.
    struct RowBox {
        const Placement* placed;
        QRect area; // on the frame, clipped to it and to the placement's clip
    };

    const QImage& prepared(PreparedPicture& slot, const QImage& source, QSize size, ChannelOrder order);
    // Fills `placements` with the media and text layers, bottom first.
    void placeMediaAndText(int width, int height, const OverlaySnapshot& model, ChannelOrder order);
    void placeMedia(int width, int height, const OverlaySnapshot& model, ChannelOrder order);
    void placeText(int width, int height, const OverlaySnapshot& model, const TextOverlayData& t, ChannelOrder order);
    void paintMediaAndText(QPainter& painter, int width, int height, const OverlaySnapshot& model, ChannelOrder order);
    // Brings drawingChunks up to date; false when nothing is drawn at this size.
    bool updateDrawingChunks(const OverlaySnapshot& model, QSize size);
    bool composeRows(const FrameToken& base, FrameToken& token, const OverlaySnapshot& model);
    TextSprite& textSprite(const TextOverlayData& t, int height, QPointF boxOrigin, const QString& key);
    template <typename Cache>
    void dropUnused(Cache& cache);
    // The drawing at `size`: the snapshot's rendering when it has that
    // size, else one rendered here from its strokes and kept.
    const QImage& drawingAt(const OverlaySnapshot& model, QSize size, const QList<QRect>** areas);

    bool composeGpu(const OverlaySnapshot& overlays, const FrameToken& base, FrameToken& token);
    bool ensureFbo(int width, int height);
    void initGpuPath();

    FramePool* pool; // not owned
    std::unique_ptr<GpuState> gpu;
    bool lastUsedGpu = false;

    quint64 paintCount = 0;
    QHash<int, TextSprite> textSprites;       // by text overlay id
    QHash<int, PreparedPicture> mediaPictures; // by media overlay id
    PreparedPicture drawingLayer;
    // The drawing rendered here at a size the snapshot did not have.
    QImage ownDrawing;
    QList<QRect> ownDrawingAreas;
    quint64 ownDrawingRevision = 0;
    std::vector<Placement> placements; // of the frame being composed
    std::vector<RowBox> rowBoxes; // the placements as composeRows blends them
    std::unique_ptr<DrawingChunks> drawingChunks;
    std::unique_ptr<BandWorkers> bandThreads; // made by composeRows when first needed
};
