/*
 * A panel of overlay items: a button row above a graphics scene, held in a scroll area, that
 * contains video and image overlay items. Adding an item goes through a file dialog and a
 * placement step, both deferred to the event loop, and each new item lands further along a
 * diagonal. The signals of each item are re-emitted as panel signals that carry the item, for the
 * main window to bind or release. videoCount and imageCount follow the items in the scene; they
 * drive the add limits, the enabled state of Apply All and Clear All, and the docked scroll bars.
 * A floating dock scales the view to fit its window.
 */
#include "ui/mediaoverlaywidget.h"

#include "ui/common/filechooser.h"
#include "ui/imageoverlaywidget.h"
#include "ui/common/uitheme.h"
#include "ui/common/uitranslation.h"
#include "ui/videooverlaywidget.h"

#include <QDebug>
#include <QDockWidget>
#include <QGraphicsScene>
#include <QGraphicsView>
#include <QHBoxLayout>
#include <QList>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

using uitranslation::uiText;

namespace {

// New items land on a diagonal that grows with every add from the buttons.
constexpr int kPlacementStep = 30;
// Videos and images start at different offsets so that the first item of each kind does not sit
// exactly on top of the other. The first video goes at (10,10), the next at (40,40), and the first
// image at (20,20).
constexpr int kVideoPlacementStart = 10;
constexpr int kImagePlacementStart = 20;
constexpr int kButtonHeight = 28;
// The size the dock is given when it is docked again.
const QSize kDockedDockSize(680, 420);

QString scrollAreaStyleSheet()
{
    // The arguments fill %1 to %5 in order: the deepest background, the muted gold border, the
    // hover colour for the scroll-bar edges, the handle colour, and the handle hover colour.
    return QStringLiteral("QScrollArea { background:%1; border:1px solid %2; }"
                          "QScrollArea > QWidget > QWidget { background:%1; }"
                          "QScrollBar:horizontal { height:12px; background:%1; border-top:1px solid %3; }"
                          "QScrollBar:vertical { width:12px; background:%1; border-left:1px solid %3; }"
                          "QScrollBar::handle { background:%4; border-radius:4px; margin:2px; }"
                          "QScrollBar::handle:hover { background:%5; }"
                          "QScrollBar::handle:horizontal { min-width:28px; }"
                          "QScrollBar::handle:vertical { min-height:28px; }"
                          "QScrollBar::add-line, QScrollBar::sub-line { width:0px; height:0px; border:none; background:none; }"
                          "QScrollBar::add-page, QScrollBar::sub-page { background:transparent; }"
                          "QAbstractScrollArea::corner { background:%1; }")
        .arg(QLatin1String(uitheme::kBgDeepest), QLatin1String(uitheme::kGoldMuted),
             QLatin1String(uitheme::kBgHover), QLatin1String(uitheme::kBorder),
             QLatin1String(uitheme::kHandleHover));
}

} // namespace

MediaOverlayWidget::MediaOverlayWidget(QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("mediaOverlayPanel"));
    setAttribute(Qt::WA_StyledBackground, true);
    setStyleSheet(QStringLiteral("#mediaOverlayPanel { background-color:%1; }")
                      .arg(QLatin1String(uitheme::kBgDeepest)));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(2, 2, 2, 2);
    layout->setSpacing(6);
    auto* row = new QHBoxLayout;
    row->setSpacing(6);
    addVideoButton = new QPushButton(this);
    addImageButton = new QPushButton(this);
    applyAllButton = new QPushButton(this);
    clearAllButton = new QPushButton(this);
    addVideoButton->setObjectName(QStringLiteral("addVideoButton"));
    addImageButton->setObjectName(QStringLiteral("addImageButton"));
    applyAllButton->setObjectName(QStringLiteral("applyAllButton"));
    clearAllButton->setObjectName(QStringLiteral("clearAllButton"));
    for (QPushButton* b : {addVideoButton, addImageButton, applyAllButton, clearAllButton})
        b->setFixedHeight(kButtonHeight);
    clearAllButton->setStyleSheet(uitheme::clearButtonStyleSheet());
    row->addWidget(addVideoButton);
    row->addWidget(addImageButton);
    row->addStretch();
    row->addWidget(applyAllButton);
    row->addWidget(clearAllButton);
    layout->addLayout(row);

    // The scene rect runs from the origin to referenceSize. Each item receives this rect when it
    // is constructed.
    scene = new QGraphicsScene(QRectF(QPointF(0, 0), QSizeF(referenceSize)), this);
    view = new QGraphicsView(scene);
    view->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // With this minimum size and a scroll area that does not resize its widget, the docked panel
    // shows the scene at full size and scrolls it.
    view->setMinimumSize(referenceSize);
    view->setStyleSheet(QStringLiteral("QGraphicsView { border:none; background:%1; }")
                              .arg(QLatin1String(uitheme::kBgDeepest)));
    scrollArea = new QScrollArea(this);
    scrollArea->setWidgetResizable(false);
    scrollArea->setWidget(view);
    scrollArea->setStyleSheet(scrollAreaStyleSheet());
    layout->addWidget(scrollArea);

    connect(addVideoButton, &QPushButton::clicked, this, [this] { onAddVideoClicked(); });
    connect(addImageButton, &QPushButton::clicked, this, [this] { onAddImageClicked(); });
    connect(applyAllButton, &QPushButton::clicked, this, [this] { applyAllOverlays(); });
    connect(clearAllButton, &QPushButton::clicked, this, [this] { clearAllOverlays(); });

    applyTexts();
    updateButtonsEnabled();
}

MediaOverlayWidget::~MediaOverlayWidget() = default;

void MediaOverlayWidget::applyTexts()
{
    addVideoButton->setText(uiText(chineseUi, "Add Video", "添加视频"));
    addImageButton->setText(uiText(chineseUi, "Add Image", "添加图片"));
    applyAllButton->setText(uiText(chineseUi, "Apply All", "全部叠加"));
    clearAllButton->setText(uiText(chineseUi, "Clear All", "清除全部"));
}

// Re-texts the buttons and passes the language to every video and image item in the scene. When
// there is no scene, only the buttons change.
void MediaOverlayWidget::setChineseUi(bool chinese)
{
    chineseUi = chinese;
    applyTexts();
    if (!scene)
        return;
    for (QGraphicsItem* item : scene->items()) {
        if (auto* video = qgraphicsitem_cast<VideoOverlayWidget*>(item))
            video->setChineseUi(chinese);
        else if (auto* image = qgraphicsitem_cast<ImageOverlayWidget*>(item))
            image->setChineseUi(chinese);
    }
}

void MediaOverlayWidget::showLimitBox(bool video)
{
    const QString text = video ? uiText(chineseUi, "Video overlay limit reached max %1.", "最多叠加 %1 路视频。")
                               : uiText(chineseUi, "Image overlay limit reached max %1.", "最多叠加 %1 路图片。");
    QMessageBox::information(this, uiText(chineseUi, "Overlay Limit", "叠加上限"),
                             text.arg(video ? kMaxVideoOverlays : kMaxImageOverlays));
}

void MediaOverlayWidget::onAddVideoClicked()
{
    // This check happens before the dialog opens. addVideoOverlay checks the limit again after a
    // file has been chosen.
    if (videoCount >= kMaxVideoOverlays) {
        showLimitBox(true);
        return;
    }
    // The dialog opens after the click handler has returned.
    QTimer::singleShot(0, this, [this] { chooseVideoFile(); });
}

void MediaOverlayWidget::chooseVideoFile()
{
    const QString path = filechooser::openFileName(
        this, uiText(chineseUi, "Select Video", "选择视频"), QString(),
        uiText(chineseUi, "Video (*.mp4 *.avi *.mov)", "视频 (*.mp4 *.avi *.mov)"));
    // An empty path means the dialog was cancelled.
    if (path.isEmpty())
        return;
    QTimer::singleShot(0, this, [this, path] {
        // The offset grows only when the add succeeds. A refused add therefore leaves no gap:
        // after two successful adds the third video lands at (70,70).
        const QPointF pos(videoPlacementOffset + kVideoPlacementStart,
                          videoPlacementOffset + kVideoPlacementStart);
        if (addVideoOverlay(path, pos))
            videoPlacementOffset += kPlacementStep;
        else // the limit was reached while the dialog was open (a schedule run)
            showLimitBox(true);
    });
}

void MediaOverlayWidget::onAddImageClicked()
{
    // Same flow as onAddVideoClicked, but for images.
    if (imageCount >= kMaxImageOverlays) {
        showLimitBox(false);
        return;
    }
    QTimer::singleShot(0, this, [this] { chooseImageFile(); });
}

void MediaOverlayWidget::chooseImageFile()
{
    const QString path = filechooser::openFileName(
        this, uiText(chineseUi, "Select Image", "选择图片"), QString(),
        uiText(chineseUi, "Image (*.png *.jpg *.bmp)", "图片 (*.png *.jpg *.bmp)"));
    if (path.isEmpty())
        return;
    QTimer::singleShot(0, this, [this, path] {
        const QPointF pos(imagePlacementOffset + kImagePlacementStart,
                          imagePlacementOffset + kImagePlacementStart);
        if (addImageOverlay(path, pos))
            imagePlacementOffset += kPlacementStep;
        else
            showLimitBox(false);
    });
}

// Returns nullptr for an empty path, when the limit is reached, or when there is no scene. The
// deferred placement treats nullptr as a reason to show the limit box. Otherwise the item is added
// to the scene, positioned, connected, counted and announced, in that order.
VideoOverlayWidget* MediaOverlayWidget::addVideoOverlay(const QString& path, const QPointF& pos)
{
    if (path.isEmpty())
        return nullptr;
    if (videoCount >= kMaxVideoOverlays || !scene) {
        qWarning() << "MediaOverlayWidget: video overlay limit reached (max" << kMaxVideoOverlays << ")";
        return nullptr;
    }
    auto* item = new VideoOverlayWidget(path, scene->sceneRect());
    item->setChineseUi(chineseUi);
    scene->addItem(item);
    item->setPos(pos);

    connect(item, &VideoOverlayWidget::removeRequested, this, [this, item] { removeVideoItem(item); });
    // Forwarded from signal to signal, so the item's own arguments reach the main window
    // unchanged.
    connect(item, &VideoOverlayWidget::overlayApplyRequested, this,
            &MediaOverlayWidget::videoOverlayApplyRequested);
    connect(item, &VideoOverlayWidget::overlayLoopToggled, this,
            [this, item](bool enabled) { emit videoOverlayLoopChanged(item, enabled); });
    connect(item, &VideoOverlayWidget::overlayDetachFromProgramRequested, this,
            [this, item] { emit videoOverlayDetachRequested(item); });

    ++videoCount;
    emit videoOverlayAdded(item);
    updateButtonsEnabled();
    return item;
}

ImageOverlayWidget* MediaOverlayWidget::addImageOverlay(const QString& path, const QPointF& pos)
{
    if (path.isEmpty())
        return nullptr;
    if (imageCount >= kMaxImageOverlays || !scene) {
        qWarning() << "MediaOverlayWidget: image overlay limit reached (max" << kMaxImageOverlays << ")";
        return nullptr;
    }
    auto* item = new ImageOverlayWidget(path, scene->sceneRect());
    item->setChineseUi(chineseUi);
    scene->addItem(item);
    item->setPos(pos);

    // Image removal takes the item out directly, with no remove announcement, unlike video
    // removal.
    connect(item, &ImageOverlayWidget::removeRequested, this, [this, item] { removeImageItem(item); });
    connect(item, &ImageOverlayWidget::overlayApplyRequested, this,
            &MediaOverlayWidget::imageOverlayApplyRequested);
    // The failure is announced while the item still exists, and the item is removed after that.
    connect(item, &ImageOverlayWidget::pictureFailed, this,
            [this](ImageOverlayWidget* failed, const MediaFailure& failure) {
                emit imageOverlayFailed(failed, failure);
                removeImageItem(failed);
            });

    ++imageCount;
    emit imageOverlayAdded(item);
    updateButtonsEnabled();
    return item;
}

void MediaOverlayWidget::removeVideoItem(VideoOverlayWidget* item)
{
    // A second request for an item already taken out must neither announce
    // it again nor lower the count for an item that is gone.
    if (!item || !scene || item->scene() != scene)
        return;
    // Announced first, so the main window can release the program binding
    // while the item still exists.
    emit videoOverlayRemoveRequested(item);
    // Checked again because receivers of the signal run before this line and may have taken the
    // item out of the scene already.
    if (item->scene() != scene)
        return;
    scene->removeItem(item);
    item->deleteLater();
    // std::max keeps the count from going below zero.
    videoCount = std::max(0, videoCount - 1);
    updateButtonsEnabled();
}

void MediaOverlayWidget::removeImageItem(ImageOverlayWidget* item)
{
    if (!item || !scene || item->scene() != scene)
        return;
    scene->removeItem(item);
    item->deleteLater();
    imageCount = std::max(0, imageCount - 1);
    updateButtonsEnabled();
}

void MediaOverlayWidget::applyAllOverlays()
{
    if (!scene)
        return;
    // Bottom-most first: with every item at z 0 that is the order of adding.
    for (QGraphicsItem* item : scene->items(Qt::AscendingOrder)) {
        if (auto* video = qgraphicsitem_cast<VideoOverlayWidget*>(item)) {
            // Each video is set playing before its request, so the emitted isPlaying reflects the
            // state after setPlaying(true).
            video->setPlaying(true);
            emit videoOverlayApplyRequested(video, video->filePath(), video->rectInScene(),
                                            video->positionMs(), video->isPlaying());
        } else if (auto* image = qgraphicsitem_cast<ImageOverlayWidget*>(item)) {
            emit imageOverlayApplyRequested(image, image->filePath(), image->rectInScene(),
                                            image->opacity());
        }
    }
}

void MediaOverlayWidget::clearAllOverlays()
{
    // With no items, nothing is asked.
    if (!scene || videoCount + imageCount < 1)
        return;
    QMessageBox box(this);
    box.setIcon(QMessageBox::NoIcon);
    box.setWindowTitle(uiText(chineseUi, "Clear all overlays", "清除全部叠加"));
    box.setText(uiText(chineseUi, "Remove all overlay videos and images?", "确定移除全部叠加视频和图片吗？"));
    box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
    // No is the default, so pressing Enter does not clear everything.
    box.setDefaultButton(QMessageBox::No);
    box.setStyleSheet(uitheme::confirmationStyleSheet());
    if (box.exec() != QMessageBox::Yes)
        return;
    // A snapshot: removals take items out of the scene while we walk it, but
    // deletion waits for the event loop, so the pointers stay valid.
    const QList<QGraphicsItem*> items = scene->items(Qt::DescendingOrder);
    // Emitting each item's removeRequested sends it down the same path as its own remove button:
    // videos are announced, and both kinds are counted down.
    for (QGraphicsItem* item : items) {
        if (auto* video = qgraphicsitem_cast<VideoOverlayWidget*>(item))
            emit video->removeRequested();
        else if (auto* image = qgraphicsitem_cast<ImageOverlayWidget*>(item))
            emit image->removeRequested();
    }
}

void MediaOverlayWidget::updateButtonsEnabled()
{
    // Adding stays enabled at the limit: the limit box explains the refusal.
    const bool any = videoCount + imageCount > 0;
    applyAllButton->setEnabled(any);
    clearAllButton->setEnabled(any);
    // The scroll bars follow the counts each time the buttons are updated.
    updateDockedScrollBars();
}

void MediaOverlayWidget::updateDockedScrollBars()
{
    if (dock && dock->isFloating() && dock->widget() == this)
        return; // the floating view fits the window and never scrolls
    // Scroll bars are kept off while the panel holds no items, and shown as needed once it holds
    // any.
    const Qt::ScrollBarPolicy policy = videoCount + imageCount > 0 ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff;
    for (QAbstractScrollArea* area : {static_cast<QAbstractScrollArea*>(view),
                                      static_cast<QAbstractScrollArea*>(scrollArea)}) {
        area->setHorizontalScrollBarPolicy(policy);
        area->setVerticalScrollBarPolicy(policy);
    }
}

void MediaOverlayWidget::onDockFloatingChanged(bool floating)
{
    if (floating) {
        // Remembers the dock so that updateDockedScrollBars and docking again can find it.
        dock = qobject_cast<QDockWidget*>(parentWidget());
        scrollArea->setWidgetResizable(true);
        for (QAbstractScrollArea* area : {static_cast<QAbstractScrollArea*>(scrollArea),
                                          static_cast<QAbstractScrollArea*>(view)}) {
            area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
            area->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        }
        // The floating window has its final size only after this event.
        QTimer::singleShot(0, this, [this] { fitViewToWindow(); });
        return;
    }
    view->resetTransform();
    view->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // Only the floating window repaints the whole view: docked, a preview
    // frame repaints its own box again, as before the panel floated.
    view->setViewportUpdateMode(QGraphicsView::MinimalViewportUpdate);
    updateDockedScrollBars();
    scrollArea->setWidgetResizable(false);
    // Uses the dock recorded when the panel last floated.
    if (dock)
        dock->resize(kDockedDockSize);
}

void MediaOverlayWidget::fitViewToWindow()
{
    // The dock is looked up again and the method returns if it is no longer floating, for example
    // when it was docked again before the deferred call ran.
    dock = qobject_cast<QDockWidget*>(parentWidget());
    if (!dock || !dock->isFloating())
        return;
    scrollArea->setWidgetResizable(true);
    scrollArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scrollArea->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view->setAlignment(Qt::AlignCenter);
    view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view->setFrameShape(QFrame::NoFrame);
    view->setRenderHints(view->renderHints() | QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
    view->setViewportUpdateMode(QGraphicsView::FullViewportUpdate);
    view->resetTransform();
    // Scales the whole scene rect into the window, keeping its aspect ratio, and centres it
    // through the AlignCenter set above.
    view->fitInView(scene->sceneRect(), Qt::KeepAspectRatio);
}
