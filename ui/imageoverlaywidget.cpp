#include "ui/imageoverlaywidget.h"

#include "engine/loadimagescaled.h"
#include "ui/common/uitranslation.h"
#include "ui/overlayhandle.h"

#include <QFutureWatcher>
#include <QGraphicsPixmapItem>
#include <QHBoxLayout>
#include <QPointer>
#include <QPushButton>
#include <QSlider>
#include <QThreadPool>
#include <QWidget>
#include <QtConcurrent/QtConcurrentRun>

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
    m_editorPixmap = QPixmap(1, 1);
    m_editorPixmap.fill(Qt::black);
    m_preview = new QGraphicsPixmapItem(m_editorPixmap, this);
    // Behind this item, so the selection marks are drawn over the picture.
    m_preview->setFlag(QGraphicsItem::ItemStacksBehindParent);
    m_preview->setTransformationMode(Qt::SmoothTransformation);

    setBar(buildToolbar());

    connect(m_removeButton, &QPushButton::clicked, this, &ImageOverlayWidget::removeRequested);
    connect(m_applyButton, &QPushButton::clicked, this, [this] { onApplyClicked(); });
    // The editor previews the opacity; the program gets it only on apply.
    connect(m_opacitySlider, &QSlider::valueChanged, this, [this](int v) {
        if (m_preview)
            m_preview->setOpacity(v / 100.0);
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

    m_opacitySlider = new QSlider(Qt::Horizontal, bar);
    m_opacitySlider->setObjectName(QStringLiteral("opacitySlider"));
    m_opacitySlider->setRange(0, 100);
    m_opacitySlider->setValue(100);
    m_applyButton = new QPushButton(bar);
    m_applyButton->setObjectName(QStringLiteral("applyButton"));
    m_applyButton->setFixedHeight(kToolbarHeight - 8);
    m_applyButton->setFixedWidth(70);
    m_removeButton = new QPushButton(QStringLiteral("✕"), bar);
    m_removeButton->setObjectName(QStringLiteral("removeButton"));
    m_removeButton->setFixedSize(28, 28);

    layout->addWidget(m_opacitySlider);
    layout->addWidget(m_applyButton);
    layout->addWidget(m_removeButton);
    return bar;
}

void ImageOverlayWidget::startAsyncEditorImageLoad(const QString& path)
{
    // The watcher is a child of this item, so it and its connection die with
    // the item; the guard covers a completion already queued at that moment.
    // The task is not cancelled: it finishes on its own and its picture is
    // dropped with the future.
    auto* watcher = new QFutureWatcher<QImage>(this);
    const QPointer<ImageOverlayWidget> guard(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [guard, watcher] {
        if (!guard)
            return;
        const QFuture<QImage> future = watcher->future();
        const QImage image = future.resultCount() > 0 ? future.result() : QImage();
        watcher->deleteLater();
        guard->setEditorImage(image);
    });
    watcher->setFuture(QtConcurrent::run(QThreadPool::globalInstance(), [path] {
        return loadImageScaled(path, kEditorImageMaxSide, true);
    }));
}

void ImageOverlayWidget::setEditorImage(const QImage& image)
{
    // An unreadable picture keeps the 16:9 box with its black square.
    if (image.isNull())
        return;
    m_editorPixmap = QPixmap::fromImage(image);
    m_aspect = double(m_editorPixmap.width()) / std::max(1, m_editorPixmap.height());
    if (m_preview)
        m_preview->setPixmap(m_editorPixmap);
    setBox(QRectF(0, 0, kDefaultEditorWidth, kDefaultEditorWidth / m_aspect));
}

double ImageOverlayWidget::opacity() const
{
    return m_opacitySlider ? m_opacitySlider->value() / 100.0 : 1.0;
}

std::optional<int> ImageOverlayWidget::heightForEditorWidth(int width) const
{
    return overlaygeometry::imageHeightForWidth(width, m_aspect);
}

void ImageOverlayWidget::setChineseUi(bool chinese)
{
    if (m_opacitySlider)
        m_opacitySlider->setToolTip(uiText(chinese, "Image overlay opacity", "图片叠加透明度"));
    if (m_applyButton) {
        m_applyButton->setText(uiText(chinese, "Overlay", "叠加"));
        m_applyButton->setToolTip(uiText(chinese, "Apply image overlay", "应用图片叠加"));
    }
    if (m_removeButton)
        m_removeButton->setToolTip(uiText(chinese, "Remove image overlay", "移除图片叠加"));
}

std::optional<QRectF> ImageOverlayWidget::resizedBox(OverlayHandle handle, QPointF delta) const
{
    if (handle == OverlayHandle::None)
        return std::nullopt;
    return overlaygeometry::resizeImageBox(box(), handle, delta, m_aspect);
}

void ImageOverlayWidget::refreshPreview()
{
    if (!m_preview)
        return;
    // The pixmap is scaled by the item transform, never rescaled itself.
    const double scale = std::min(box().width() / std::max(1, m_editorPixmap.width()),
                                  box().height() / std::max(1, m_editorPixmap.height()));
    m_preview->setScale(scale);
    m_preview->setPos(box().topLeft());
}

void ImageOverlayWidget::onApplyClicked()
{
    emit overlayApplyRequested(this, filePath(), rectInScene(), opacity());
}
