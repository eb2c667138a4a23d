/*
 * A thumbnail item for the slideshow grid. It shows a dark placeholder square at once and hands
 * its path to a shared loader, which decodes a scaled copy on a two-thread pool and applies it on
 * the GUI thread only if the item still exists. Mouse presses ask the owner to toggle the item's
 * highlight, drags move the item so the grabbed point stays under the pointer, and a release
 * reports the end of the drag. A highlighted item paints a blue frame over its pixmap.
 */
#include "ui/imageitem.h"

#include "base/handover.h"
#include "engine/loadimagescaled.h"
#include "platform/threadpriority.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QGraphicsSceneMouseEvent>
#include <QPainter>
#include <QPen>
#include <QPixmap>
#include <QPointer>
#include <QThreadPool>

namespace {
constexpr int kThumbnailThreads = 2;
constexpr int kThumbnailThreadExpiryMs = 5000;
const QColor kPlaceholderColour(32, 32, 32);
const QColor kHighlightColour(Qt::blue);
constexpr int kHighlightWidth = 3;
} // namespace

// Owns the thumbnail pool and receives the finished thumbnails on the GUI
// thread. It lives under the application object, so it outlives every item;
// its destructor and the application's aboutToQuit drop queued loads and wait
// for running ones, so no task runs once the application is gone.
class ThumbnailLoader : public QObject {
public:
    // GUI thread.
    static ThumbnailLoader* instance()
    {
        // The QPointer becomes null once the loader is deleted with its parent, so a later call
        // makes a new loader.
        QPointer<ThumbnailLoader>& loader = slot();
        if (!loader) {
            QCoreApplication* app = QCoreApplication::instance();
            // With no application object the loader has no parent, and neither shutdown hook is
            // connected.
            loader = new ThumbnailLoader(app);
            if (app) {
                connect(app, &QCoreApplication::aboutToQuit, loader, &ThumbnailLoader::shutDown);
                // A program may also end without the event loop's aboutToQuit:
                // post routines run first thing in the application's destructor.
                qAddPostRoutine([] {
                    if (ThumbnailLoader* l = current())
                        l->shutDown();
                });
            }
        }
        return loader;
    }

    // GUI thread.
    void load(ImageItem* item)
    {
        QPointer<ImageItem> guard(item);
        // The flag is shared with the task and outlives the item, whose destructor clears it. The
        // task checks it before decoding and again before posting, so no work is done for a
        // deleted item.
        std::shared_ptr<std::atomic<bool>> alive = item->alive;
        const QString path = item->filePath;
        // The task holds only copies of the path, the flag and the guard; it never touches the
        // item itself.
        pool.start(handedOver([this, guard, alive, path] {
            platform::applyThreadRole(platform::ThreadRole::Background);
            if (!alive->load(std::memory_order_acquire))
                return;
            QImage img = loadImageScaled(path, ImageItem::kDecodeSide, true);
            if (!alive->load(std::memory_order_acquire))
                return;
            // The guard is read only on the GUI thread, where items are deleted.
            QMetaObject::invokeMethod(
                this,
                handedOver([guard, img = std::move(img)] {
                    if (guard)
                        guard->applyThumbnail(img);
                }),
                Qt::QueuedConnection);
        }));
    }

private:
    static QPointer<ThumbnailLoader>& slot()
    {
        static QPointer<ThumbnailLoader> loader;
        return loader;
    }
    static ThumbnailLoader* current() { return slot().data(); }

    explicit ThumbnailLoader(QObject* parent) : QObject(parent)
    {
        pool.setMaxThreadCount(kThumbnailThreads);
        pool.setExpiryTimeout(kThumbnailThreadExpiryMs);
    }

    ~ThumbnailLoader() override { shutDown(); }

    // Drops loads still queued and blocks until running ones end. It may run up to three times
    // (aboutToQuit, the post routine, the destructor); a later call finds the pool empty.
    void shutDown()
    {
        pool.clear();
        pool.waitForDone();
    }

    // Thread owner: ui/imageitem.cpp
    QThreadPool pool;
};

ImageItem::ImageItem(const QString& path, QGraphicsItem* parent)
    : QGraphicsPixmapItem(parent), filePath(path), alive(std::make_shared<std::atomic<bool>>(true))
{
    QPixmap placeholder(kPlaceholderSide, kPlaceholderSide);
    placeholder.fill(kPlaceholderColour);
    setPixmap(placeholder);
    setToolTip(QFileInfo(path).fileName());
    setFlag(QGraphicsItem::ItemIsSelectable);
    setFlag(QGraphicsItem::ItemSendsScenePositionChanges);
    setAcceptHoverEvents(true);
    // The load starts before the item is in a scene; the pixmap is replaced later, on the GUI
    // thread.
    ThumbnailLoader::instance()->load(this);
}

ImageItem::~ImageItem()
{
    // The release store pairs with the task's acquire loads.
    alive->store(false, std::memory_order_release);
}

void ImageItem::setHighlighted(bool on)
{
    highlighted = on;
    update();
}

void ImageItem::applyThumbnail(QImage img)
{
    // A failed decode leaves the placeholder in place.
    if (img.isNull())
        return;
    // Fits the decode inside a kThumbnailSide square while keeping its shape; for example, a 400
    // by 200 image fitted to a 100 square becomes 100 by 50.
    setPixmap(QPixmap::fromImage(
        img.scaled(kThumbnailSide, kThumbnailSide, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
}

void ImageItem::paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget* widget)
{
    QGraphicsPixmapItem::paint(painter, option, widget);
    if (!highlighted)
        return;
    painter->save();
    painter->setPen(QPen(kHighlightColour, kHighlightWidth, Qt::SolidLine));
    painter->setBrush(Qt::NoBrush);
    painter->drawRect(boundingRect());
    painter->restore();
}

void ImageItem::mousePressEvent(QGraphicsSceneMouseEvent* event)
{
    if (event->button() == Qt::LeftButton) {
        pressPos = event->pos();
        dragging = true;
        // Sends the opposite of the current highlight, so each click asks for a toggle; the panel
        // decides, using the Shift state, what else to clear.
        emit selectedChanged(this, !highlighted, event->modifiers() & Qt::ShiftModifier);
    }
    QGraphicsPixmapItem::mousePressEvent(event);
}

void ImageItem::mouseMoveEvent(QGraphicsSceneMouseEvent* event)
{
    if (dragging) {
        // Keeps the grabbed point under the pointer.
        const QPointF delta = event->scenePos() - mapToScene(pressPos);
        setPos(pos() + delta);
        emit moveDrag(this, pos());
    }
    QGraphicsPixmapItem::mouseMoveEvent(event);
}

void ImageItem::mouseReleaseEvent(QGraphicsSceneMouseEvent* event)
{
    if (dragging) {
        dragging = false;
        // Sent once per drag; the panel then reorders the grid from the item's new position.
        emit endDrag(this);
    }
    QGraphicsPixmapItem::mouseReleaseEvent(event);
}

void ImageItem::hoverEnterEvent(QGraphicsSceneHoverEvent* event)
{
    setToolTip(QFileInfo(filePath).fileName());
    QGraphicsPixmapItem::hoverEnterEvent(event);
}
