#pragma once

#include "avglue/mediafailure.h"
#include "ui/overlayitembase.h"

#include <QImage>
#include <QPixmap>
#include <QRectF>
#include <QString>

#include <optional>

class QGraphicsPixmapItem;
class QPushButton;
class QSlider;
class QWidget;

// The editor item of one image overlay: the picture in a box at its own
// aspect ratio, eight resize handles and a toolbar below the box (opacity,
// apply, remove).
//
// A picture that does not read (a missing path, an empty or damaged file,
// a file of another kind) is told through pictureFailed; the item itself
// does nothing more and the panel that made it removes it.
//
// Threads: the editor picture is read, already scaled down, on the picture
// read pool; the task touches only its copy of the path and hands back the
// picture (or why there is none) through a future watcher owned by this
// item. Everything else, including the completion, runs on the GUI thread.
class ImageOverlayWidget : public OverlayItemBase {
    Q_OBJECT
public:
    // Also makes qgraphicsitem_cast work on the item.
    enum { Type = QGraphicsItem::UserType + 102 };
    // Longer side of the picture shown in the editor.
    static constexpr int kEditorImageMaxSide = 1536;

    ImageOverlayWidget(QString filePath, QRectF sceneRect, QGraphicsItem* parent = nullptr);
    ~ImageOverlayWidget() override;

    double opacity() const;
    void setChineseUi(bool chinese);

    int type() const override { return Type; }

signals:
    void overlayApplyRequested(ImageOverlayWidget* self, QString filePath, QRectF rectInScene,
                               double opacity);
    // The picture could not be read; failure names the path and the reason.
    void pictureFailed(ImageOverlayWidget* self, MediaFailure failure);

protected:
    // The height of the width set from outside follows the aspect.
    std::optional<int> heightForEditorWidth(int width) const override;
    std::optional<QRectF> resizedBox(OverlayHandle handle, QPointF delta) const override;
    void refreshPreview() override;

private:
    QWidget* buildToolbar();
    void startAsyncEditorImageLoad(const QString& path);
    void setEditorImage(const QImage& image);
    // What the read of the editor picture gave: the picture, or why none.
    struct EditorPicture {
        QImage image;
        FailureReason reason = FailureReason::Other;
    };
    static EditorPicture readEditorPicture(const QString& path);
    void onApplyClicked();

    static constexpr int kToolbarHeight = 32;

    QPixmap editorPixmap;
    QGraphicsPixmapItem* preview = nullptr; // child item
    QPushButton* removeButton = nullptr;
    QPushButton* applyButton = nullptr;
    QSlider* opacitySlider = nullptr;
    double aspect = 16.0 / 9.0;
};
