#pragma once

#include <QGraphicsObject>
#include <QPointF>
#include <QRectF>
#include <QString>

#include <optional>

enum class OverlayHandle : int;
class QGraphicsProxyWidget;
class QWidget;

// What the video and image items of the overlay editor share: a box in item
// coordinates with eight resize handles and a body to move by, a bar of
// controls below the box, the selection marks, the cursor over each handle
// and the scene edges a moved item stays inside. A subclass decides how its
// box reshapes and fills the box with its own preview.
//
// GUI thread only.
class OverlayItemBase : public QGraphicsObject {
    Q_OBJECT
public:
    ~OverlayItemBase() override;

    QString filePath() const { return mediaPath; }
    QRectF rectInScene() const;
    // Width set from outside (the schedule); the subclass gives the height.
    void setEditorWidth(int width);

    QRectF boundingRect() const override;
    void paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget* widget) override;

signals:
    void geometryChanged(QRectF rect);
    void removeRequested();

protected:
    // fixedBarHeight: the bar's fixed height, kept inside the scene with the box.
    // withCentreMark: the selection marks include a dot in the box's centre.
    OverlayItemBase(QString filePath, QRectF sceneRect, int fixedBarHeight, bool withCentreMark,
                    QGraphicsItem* parent);

    // The box after a drag of delta on a handle other than the body;
    // nullopt when such a drag leaves the item alone and announces nothing.
    virtual std::optional<QRectF> resizedBox(OverlayHandle handle, QPointF delta) const = 0;
    // The box height for a width set from outside; nullopt refuses the width.
    virtual std::optional<int> heightForEditorWidth(int width) const = 0;
    // Fits the preview child to the current box.
    virtual void refreshPreview() = 0;

    const QRectF& box() const { return boxRect; }
    void setBox(const QRectF& box);
    // Takes the bar into a child proxy item placed below the box.
    void setBar(QWidget* bar);
    void relayoutChildren();

    void hoverMoveEvent(QGraphicsSceneHoverEvent* event) override;
    void mousePressEvent(QGraphicsSceneMouseEvent* event) override;
    void mouseMoveEvent(QGraphicsSceneMouseEvent* event) override;
    void mouseReleaseEvent(QGraphicsSceneMouseEvent* event) override;

private:
    void setCursorForHit(int handle);
    void clampToScene();

    const QString mediaPath;
    const QRectF sceneBounds;
    const int barHeight;
    const bool centreMark;
    QRectF boxRect{0, 0, 320, 180};
    QGraphicsProxyWidget* barHolder = nullptr; // child item, owns the bar
    int activeHandle = 0;
    QPointF lastMousePos;
};
