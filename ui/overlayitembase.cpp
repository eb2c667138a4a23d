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

OverlayItemBase::OverlayItemBase(QString filePath, QRectF sceneRect, int barHeight, bool centreMark,
                                 QGraphicsItem* parent)
    : QGraphicsObject(parent), m_filePath(std::move(filePath)), m_sceneBounds(sceneRect), m_barHeight(barHeight),
      m_centreMark(centreMark)
{
    // Not movable: the item moves and resizes itself from its own handles.
    setFlags(ItemIsSelectable | ItemIsFocusable | ItemSendsGeometryChanges);
    setAcceptHoverEvents(true);
}

OverlayItemBase::~OverlayItemBase() = default;

QRectF OverlayItemBase::rectInScene() const
{
    return QRectF(mapToScene(m_box.topLeft()), m_box.size());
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
    setBox(QRectF(m_box.topLeft(), QSizeF(width, *height)));
}

QRectF OverlayItemBase::boundingRect() const
{
    return QRectF(m_box.x() - kMargin, m_box.y() - kMargin, m_box.width() + 2 * kMargin,
                  m_box.height() + m_barHeight + 3 * kMargin);
}

void OverlayItemBase::paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget*)
{
    // The preview and the bar are child items and draw themselves.
    if (option->state & QStyle::State_Selected)
        overlaygeometry::paintSelection(painter, m_box, m_centreMark);
}

void OverlayItemBase::setBox(const QRectF& box)
{
    prepareGeometryChange();
    m_box = box;
    relayoutChildren();
}

void OverlayItemBase::setBar(QWidget* bar)
{
    m_barHolder = new QGraphicsProxyWidget(this);
    m_barHolder->setWidget(bar);
}

void OverlayItemBase::relayoutChildren()
{
    refreshPreview();
    if (m_barHolder) {
        m_barHolder->setPos(m_box.x(), m_box.y() + m_box.height() + kMargin);
        if (QWidget* bar = m_barHolder->widget())
            bar->setFixedWidth(int(m_box.width()));
    }
    update();
}

void OverlayItemBase::hoverMoveEvent(QGraphicsSceneHoverEvent* event)
{
    setCursorForHit(int(overlaygeometry::hitTest(m_box, event->pos())));
}

void OverlayItemBase::mousePressEvent(QGraphicsSceneMouseEvent* event)
{
    // The base handler is skipped on purpose: it would clear the selection
    // of the other items.
    m_activeHandle = int(overlaygeometry::hitTest(m_box, event->pos()));
    m_lastMousePos = event->pos();
    setSelected(true);
    event->accept();
}

void OverlayItemBase::mouseMoveEvent(QGraphicsSceneMouseEvent* event)
{
    const QPointF delta = event->pos() - m_lastMousePos;
    m_lastMousePos = event->pos();
    const auto handle = static_cast<OverlayHandle>(m_activeHandle);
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
    m_activeHandle = int(OverlayHandle::None);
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
    setPos(overlaygeometry::clampToScene(pos(), m_box, m_sceneBounds, kMargin + m_barHeight));
}
