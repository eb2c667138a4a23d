#include "ui/imageoverlaywidget.h"

#include "base/handedrun.h"
#include "engine/loadimagescaled.h"
#include "engine/picturereadpool.h"
#include "ui/common/uitranslation.h"
#include "ui/overlayhandle.h"
#include "platform/threadpriority.h"

#include <QFileInfo>
#include <QFutureWatcher>
#include <QGraphicsPixmapItem>
#include <QHBoxLayout>
#include <QPointer>
#include <QPushButton>
#include <QSlider>
#include <QThreadPool>
#include <QWidget>

#include <algorithm>

using uitranslation::uiText;

namespace {

constexpr double kDefaultEditorWidth = 320.0;

} // namespace

ImageOverlayWidget::ImageOverlayWidget(QString filePath, QRectF sceneRect, QGraphicsItem* parent)
    : OverlayItemBase(std::move(filePath), sceneRect, kToolbarHeight, false, parent)
{
    setCacheMode(NoCache);

    // Until the picture arrives the box is 16:9 and shows a black square.
    editorPixmap = QPixmap(1, 1);
    editorPixmap.fill(Qt::black);
    preview = new QGraphicsPixmapItem(editorPixmap, this);
    // Behind this item, so the selection marks are drawn over the picture.
    preview->setFlag(QGraphicsItem::ItemStacksBehindParent);
    preview->setTransformationMode(Qt::SmoothTransformation);
    // Scaled down once per box: the editor repaints around its video
    // overlays every preview frame, and a smooth scale of the picture each
    // time held the GUI thread while it waited for Qt's worker threads.
    preview->setCacheMode(QGraphicsItem::DeviceCoordinateCache);

    setBar(buildToolbar());

    connect(removeButton, &QPushButton::clicked, this, &ImageOverlayWidget::removeRequested);
    connect(applyButton, &QPushButton::clicked, this, [this] { onApplyClicked(); });
    // The editor previews the opacity; the program gets it only on apply.
    connect(opacitySlider, &QSlider::valueChanged, this, [this](int v) {
        if (preview)
            preview->setOpacity(v / 100.0);
    });

    setChineseUi(false);
    relayoutChildren();
    startAsyncEditorImageLoad(this->filePath());
}

ImageOverlayWidget::~ImageOverlayWidget() = default;

QWidget* ImageOverlayWidget::buildToolbar()
{
    auto* bar = new QWidget;
    bar->setFixedHeight(kToolbarHeight);
    auto* layout = new QHBoxLayout(bar);
    layout->setContentsMargins(4, 2, 4, 2);

    opacitySlider = new QSlider(Qt::Horizontal, bar);
    opacitySlider->setObjectName(QStringLiteral("opacitySlider"));
    opacitySlider->setRange(0, 100);
    opacitySlider->setValue(100);
    applyButton = new QPushButton(bar);
    applyButton->setObjectName(QStringLiteral("applyButton"));
    applyButton->setFixedHeight(kToolbarHeight - 8);
    applyButton->setFixedWidth(70);
    removeButton = new QPushButton(QStringLiteral("✕"), bar);
    removeButton->setObjectName(QStringLiteral("removeButton"));
    removeButton->setFixedSize(28, 28);

    layout->addWidget(opacitySlider);
    layout->addWidget(applyButton);
    layout->addWidget(removeButton);
    return bar;
}

ImageOverlayWidget::EditorPicture ImageOverlayWidget::readEditorPicture(const QString& path)
{
    EditorPicture picture;
    picture.image = loadImageScaled(path, kEditorImageMaxSide, true);
    if (!picture.image.isNull())
        return picture;
    // Asked only after the read failed, so a good picture costs nothing more.
    const QFileInfo info(path);
    if (!info.exists())
        picture.reason = FailureReason::NotFound;
    else if (!info.isFile() || !info.isReadable())
        picture.reason = info.isFile() ? FailureReason::NoPermission : FailureReason::NotAPicture;
    else
        picture.reason = FailureReason::NotAPicture;
    return picture;
}

void ImageOverlayWidget::startAsyncEditorImageLoad(const QString& path)
{
    // The watcher is a child of this item, so it and its connection die with
    // the item; the guard covers a completion already queued at that moment.
    // The task is not cancelled: it finishes on its own and its picture is
    // dropped with the future.
    auto* watcher = new QFutureWatcher<Handed<EditorPicture>>(this);
    const QPointer<ImageOverlayWidget> guard(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [guard, watcher, path] {
        if (!guard)
            return;
        const QFuture<Handed<EditorPicture>> future = watcher->future();
        const EditorPicture picture = future.resultCount() > 0 ? future.result().get() : EditorPicture();
        watcher->deleteLater();
        if (picture.image.isNull()) {
            emit guard->pictureFailed(guard, MediaFailure{MediaTask::OpenSource, path, 0, picture.reason,
                                                          QStringLiteral("read the overlay picture")});
            return;
        }
        guard->setEditorImage(picture.image);
    });
    // Thread owner: pictureReadPool()
    watcher->setFuture(runHandedOver<EditorPicture>(&pictureReadPool(), [path] {
        platform::applyThreadRole(platform::ThreadRole::Background);
        return readEditorPicture(path);
    }));
}

void ImageOverlayWidget::setEditorImage(const QImage& image)
{
    editorPixmap = QPixmap::fromImage(image);
    aspect = double(editorPixmap.width()) / std::max(1, editorPixmap.height());
    if (preview)
        preview->setPixmap(editorPixmap);
    setBox(QRectF(0, 0, kDefaultEditorWidth, kDefaultEditorWidth / aspect));
}

double ImageOverlayWidget::opacity() const
{
    return opacitySlider ? opacitySlider->value() / 100.0 : 1.0;
}

std::optional<int> ImageOverlayWidget::heightForEditorWidth(int width) const
{
    return overlaygeometry::imageHeightForWidth(width, aspect);
}

void ImageOverlayWidget::setChineseUi(bool chinese)
{
    if (opacitySlider)
        opacitySlider->setToolTip(uiText(chinese, "Image overlay opacity", "图片叠加透明度"));
    if (applyButton) {
        applyButton->setText(uiText(chinese, "Overlay", "叠加"));
        applyButton->setToolTip(uiText(chinese, "Apply image overlay", "应用图片叠加"));
    }
    if (removeButton)
        removeButton->setToolTip(uiText(chinese, "Remove image overlay", "移除图片叠加"));
}

std::optional<QRectF> ImageOverlayWidget::resizedBox(OverlayHandle handle, QPointF delta) const
{
    if (handle == OverlayHandle::None)
        return std::nullopt;
    return overlaygeometry::resizeImageBox(box(), handle, delta, aspect);
}

void ImageOverlayWidget::refreshPreview()
{
    if (!preview)
        return;
    // The pixmap is scaled by the item transform, never rescaled itself.
    const double scale = std::min(box().width() / std::max(1, editorPixmap.width()),
                                  box().height() / std::max(1, editorPixmap.height()));
    preview->setScale(scale);
    preview->setPos(box().topLeft());
}

void ImageOverlayWidget::onApplyClicked()
{
    emit overlayApplyRequested(this, filePath(), rectInScene(), opacity());
}
