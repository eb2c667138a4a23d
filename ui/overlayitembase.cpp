#include "ui/overlayitembase.h"

#include "ui/overlayhandle.h"

#include <QCursor>
#include <QDebug>
#include <QGraphicsProxyWidget>
#include <QGraphicsSceneHoverEvent>
#include <QGraphicsSceneMouseEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionGraphicsItem>
#include <QWidget>

namespace {

constexpr int kMargin = int(overlaygeometry::kItemMargin);

} // namespace

OverlayItemBase::OverlayItemBase(QString filePath, QRectF sceneRect, int fixedBarHeight, bool withCentreMark,
                                 QGraphicsItem* parent)
    : QGraphicsObject(parent), mediaPath(std::move(filePath)), sceneBounds(sceneRect), barHeight(fixedBarHeight),
      centreMark(withCentreMark)
{
    // Not movable: the item moves and resizes itself from its own handles.
    setFlags(ItemIsSelectable | ItemIsFocusable | ItemSendsGeometryChanges);
    setAcceptHoverEvents(true);
}

OverlayItemBase::~OverlayItemBase()
{
    // Qt frees an item's cache first thing in its destructor; an update
    // while the rest of the item and its children go makes a new one that
    // nothing frees (the leak checker found it for an item dragged before
    // its bar came). Without a cache mode no update makes one.
    setCacheMode(NoCache);
    if (barHolder)
        barHolder->setCacheMode(NoCache);
}

QRectF OverlayItemBase::rectInScene() const
{
    return QRectF(mapToScene(boxRect.topLeft()), boxRect.size());
}

void OverlayItemBase::setEditorWidth(int width)
{
    // A box of no area would reach the program as an empty or negative
    // rectangle; keep the current box instead.
    const std::optional<int> height = heightForEditorWidth(width);
    if (!height) {
        qWarning().nospace() << metaObject()->className() << ": ignoring editor width " << width
                             << " (the box would be empty)";
        return;
    }
    setBox(QRectF(boxRect.topLeft(), QSizeF(width, *height)));
}

QRectF OverlayItemBase::boundingRect() const
{
    return QRectF(boxRect.x() - kMargin, boxRect.y() - kMargin, boxRect.width() + 2 * kMargin,
                  boxRect.height() + barHeight + 3 * kMargin);
}

void OverlayItemBase::paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget*)
{
    // The preview and the bar are child items and draw themselves.
    if (option->state & QStyle::State_Selected)
        overlaygeometry::paintSelection(painter, boxRect, centreMark);
}

void OverlayItemBase::setBox(const QRectF& box)
{
    prepareGeometryChange();
    boxRect = box;
    relayoutChildren();
}

void OverlayItemBase::setBar(QWidget* bar)
{
    barHolder = new QGraphicsProxyWidget(this);
    // Drawn once into a picture of its own, and again only where the bar
    // changes: a floating editor repaints its whole view for every preview
    // frame, and rendering the bars' buttons and sliders each time was most
    // of that repaint.
    barHolder->setCacheMode(QGraphicsItem::DeviceCoordinateCache);
    barHolder->setWidget(bar);
}

void OverlayItemBase::relayoutChildren()
{
    refreshPreview();
    if (barHolder) {
        barHolder->setPos(boxRect.x(), boxRect.y() + boxRect.height() + kMargin);
        if (QWidget* bar = barHolder->widget())
            bar->setFixedWidth(int(boxRect.width()));
    }
    update();
}

void OverlayItemBase::hoverMoveEvent(QGraphicsSceneHoverEvent* event)
{
    setCursorForHit(int(overlaygeometry::hitTest(boxRect, event->pos())));
}

void OverlayItemBase::mousePressEvent(QGraphicsSceneMouseEvent* event)
{
    // The base handler is skipped on purpose: it would clear the selection
    // of the other items.
    activeHandle = int(overlaygeometry::hitTest(boxRect, event->pos()));
    lastMousePos = event->pos();
    setSelected(true);
    event->accept();
}

void OverlayItemBase::mouseMoveEvent(QGraphicsSceneMouseEvent* event)
{
    const QPointF delta = event->pos() - lastMousePos;
    lastMousePos = event->pos();
    const auto handle = static_cast<OverlayHandle>(activeHandle);
    if (handle == OverlayHandle::Body) {
        setPos(pos() + (event->scenePos() - event->lastScenePos()));
        clampToScene();
    } else if (const std::optional<QRectF> box = resizedBox(handle, delta)) {
        setBox(*box);
    } else {
        return;
    }
    emit geometryChanged(sceneBoundingRect());
    event->accept();
}

void OverlayItemBase::mouseReleaseEvent(QGraphicsSceneMouseEvent* event)
{
    activeHandle = int(OverlayHandle::None);
    event->accept();
}

void OverlayItemBase::setCursorForHit(int handle)
{
    if (const auto cursor = overlaygeometry::cursorForHandle(handle))
        setCursor(*cursor);
    else
        unsetCursor();
}

void OverlayItemBase::clampToScene()
{
    setPos(overlaygeometry::clampToScene(pos(), boxRect, sceneBounds, kMargin + barHeight));
}
