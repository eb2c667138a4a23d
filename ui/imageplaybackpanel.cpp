/*
 * A slideshow panel: a row with a folder field, a browse button, an interval box, a loop toggle
 * and a play button, and under it a graphics view of image thumbnails laid out in a fixed-column
 * grid. Browsing adds every picture file of the chosen folder to the end of the grid. Dragging a
 * thumbnail and releasing it moves it to the cell under its centre, and the whole grid snaps back
 * to cells. Play emits the paths in grid order along with the interval and loop choice. The owner
 * reports the playing state back through setPlaying, which swaps the button's text and locks the
 * interval and loop controls.
 */
#include "ui/imageplaybackpanel.h"

#include "ui/common/filechooser.h"
#include "ui/imageitem.h"
#include "ui/common/uitheme.h"
#include "ui/common/uitranslation.h"

#include <QDir>
#include <QFileDialog>
#include <QGraphicsScene>
#include <QGraphicsView>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

using uitranslation::uiText;

namespace {
constexpr int kRowHeight = 28;

} // namespace

// Returns absolute paths of the folder's files with those extensions, sorted by name without
// regard to case; a missing folder gives an empty list.
QStringList slideshowImagesInFolder(const QString& folder)
{
    // Name filters match without regard to case unless QDir::CaseSensitive is given.
    const QDir dir(folder);
    const QFileInfoList files =
        dir.entryInfoList({QStringLiteral("*.png"), QStringLiteral("*.jpg"), QStringLiteral("*.jpeg"),
                           QStringLiteral("*.bmp"), QStringLiteral("*.gif")},
                          QDir::Files, QDir::Name | QDir::IgnoreCase);
    QStringList paths;
    paths.reserve(files.size());
    for (const QFileInfo& fi : files)
        paths << fi.absoluteFilePath();
    return paths;
}

// Places items row by row; for example, with 4 columns and a 100 px cell, index 6 lies at column
// 2, row 1, which is (200, 100).
QPointF slideshowCellPosition(int index)
{
    const int cell = ImagePlaybackPanel::kCellSize;
    return QPointF((index % ImagePlaybackPanel::kColumns) * cell, (index / ImagePlaybackPanel::kColumns) * cell);
}

// Does the reverse of the cell position. Truncation sends a centre a little left of or above the
// grid into column or row 0. The result is clamped to 0..count-1, so a drop past the last item
// lands at the end; a count of 0 gives 0.
int slideshowDropIndex(QPointF centre, int count)
{
    const int cell = ImagePlaybackPanel::kCellSize;
    const int column = int(std::trunc(centre.x() / cell));
    const int row = int(std::trunc(centre.y() / cell));
    const int index = row * ImagePlaybackPanel::kColumns + column;
    return std::max(0, std::min(index, count - 1));
}

ImagePlaybackPanel::ImagePlaybackPanel(QWidget* parent) : QWidget(parent)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(2, 2, 2, 2);
    layout->setSpacing(6);
    auto* row = new QHBoxLayout;
    row->setSpacing(6);

    folderEdit = new QLineEdit(this);
    folderEdit->setFixedHeight(kRowHeight);
    browseButton = new QPushButton(this);
    browseButton->setFixedHeight(kRowHeight);
    intervalLabel = new QLabel(this);
    intervalLabel->setStyleSheet(
        QStringLiteral("QLabel { color: %1; font-weight: bold; font-size: 13px; background: transparent; }")
            .arg(QLatin1String(uitheme::kGold)));
    intervalSpin = new QSpinBox(this);
    intervalSpin->setFixedHeight(kRowHeight);
    intervalSpin->setFixedWidth(100);
    intervalSpin->setSuffix(QStringLiteral(" ms"));
    intervalSpin->setRange(kMinIntervalMs, kMaxIntervalMs);
    intervalSpin->setValue(kDefaultIntervalMs);
    intervalSpin->setStyleSheet(
        QStringLiteral("QSpinBox { background: %1; border: 1px solid %2; border-radius: 6px; padding: 2px 4px;"
                       " color: %3; font-weight: bold; font-size: 13px; }"
                       "QSpinBox::up-button, QSpinBox::down-button { width: 16px; }"
                       "QSpinBox:disabled { color: %4; }")
            .arg(QLatin1String(uitheme::kBgPanel), QLatin1String(uitheme::kGrey33), QLatin1String(uitheme::kGold),
                 QLatin1String(uitheme::kGrey66)));

    loopButton = new QToolButton(this);
    loopButton->setText(QStringLiteral("↻"));
    loopButton->setToolButtonStyle(Qt::ToolButtonTextOnly);
    loopButton->setAutoRaise(false);
    loopButton->setAccessibleName(QStringLiteral("imageSequenceLoop"));
    loopButton->setCheckable(true);
    // Loop is on until the user turns it off.
    loopButton->setChecked(true);
    loopButton->setFixedSize(30, kRowHeight);
    loopButton->setStyleSheet(
        QStringLiteral("QToolButton { background: %1; color: %2; border: none; border-radius: 4px;"
                       " font-weight: bold; font-size: 16px; padding: 2px; }"
                       "QToolButton:hover { background: %1; }"
                       "QToolButton:checked { color: %3; background: %4; }")
            .arg(QLatin1String(uitheme::kBgPressed), QLatin1String(uitheme::kGrey66), QLatin1String(uitheme::kGold),
                 QLatin1String(uitheme::kBgControl)));
    // The tooltip follows the toggle's state.
    connect(loopButton, &QToolButton::toggled, this, &ImagePlaybackPanel::updateLoopToolTip);
    updateLoopToolTip();

    playButton = new QPushButton(this);
    playButton->setFixedHeight(kRowHeight);
    connect(playButton, &QPushButton::clicked, this, &ImagePlaybackPanel::onPlayClicked);
    // Sets the first text; setChineseUi at the end of the constructor sets it again in the chosen
    // language.
    updatePlayButton();

    row->addWidget(folderEdit);
    row->addWidget(browseButton);
    row->addWidget(intervalLabel);
    row->addWidget(intervalSpin);
    row->addWidget(loopButton);
    row->addWidget(playButton);
    layout->addLayout(row);

    scene = new QGraphicsScene(this);
    view = new QGraphicsView(scene, this);
    // A rubber band on empty space sets the scene's selection, and removeSelectedImages goes by
    // that selection, not by the blue highlight that clicks toggle.
    view->setDragMode(QGraphicsView::RubberBandDrag);
    view->setStyleSheet(QStringLiteral("QGraphicsView { border: 1px solid %1; background: %2; }")
                            .arg(QLatin1String(uitheme::kGoldMuted), QLatin1String(uitheme::kBgDeepest)));
    layout->addWidget(view, 1);

    connect(browseButton, &QPushButton::clicked, this, &ImagePlaybackPanel::addImagesFromDirectory);
    setChineseUi(false);
}

ImagePlaybackPanel::~ImagePlaybackPanel() = default;

void ImagePlaybackPanel::setPlaying(bool on)
{
    playing = on;
    updatePlayButton();
    // Only the settings of the next start lock; folders and the grid stay editable.
    intervalSpin->setEnabled(!on);
    loopButton->setEnabled(!on);
}

void ImagePlaybackPanel::setChineseUi(bool chinese)
{
    // Stored first, because updateLoopToolTip and updatePlayButton read it.
    chineseUi = chinese;
    folderEdit->setPlaceholderText(uiText(chinese, "Image folder", "图片目录"));
    browseButton->setText(uiText(chinese, "Browse", "浏览"));
    browseButton->setToolTip(uiText(chinese, "Select image folder", "选择图片目录"));
    intervalLabel->setText(uiText(chinese, "Interval", "间隔"));
    intervalSpin->setToolTip(uiText(chinese, "Duration per image: 200-10000 ms", "每张图片显示时长：200-10000 ms"));
    updateLoopToolTip();
    updatePlayButton();
}

void ImagePlaybackPanel::updateLoopToolTip()
{
    loopButton->setToolTip(loopButton->isChecked()
                               ? uiText(chineseUi, "Loop on: continue from the first image after the last",
                                        "循环已开启：最后一张结束后从首张继续")
                               : uiText(chineseUi, "Loop off: stop after the last image", "循环已关闭：最后一张结束后停止"));
}

void ImagePlaybackPanel::updatePlayButton()
{
    if (playing) {
        playButton->setText(uiText(chineseUi, "Stop", "停止播放"));
        playButton->setToolTip(uiText(chineseUi, "Stop image playback", "停止图片轮播"));
    } else {
        playButton->setText(uiText(chineseUi, "Play", "播放图片"));
        playButton->setToolTip(uiText(chineseUi, "Play images using the selected interval", "按设定间隔轮播图片"));
    }
}

void ImagePlaybackPanel::addImagesFromDirectory()
{
    const QString folder = filechooser::existingDirectory(
        this, uiText(chineseUi, "Select image folder", "选择图片目录"), QString(), QFileDialog::ShowDirsOnly);
    // A cancelled dialog returns an empty string and leaves the grid as it is.
    if (folder.isEmpty())
        return;
    addImages(folder);
}

void ImagePlaybackPanel::addImages(const QString& folder)
{
    // The new images are added after any already in the grid; the field shows only the most recent
    // folder.
    folderEdit->setText(folder);
    for (const QString& path : slideshowImagesInFolder(folder)) {
        // Each item starts its own thumbnail load when it is built; once added, the scene owns it.
        auto* item = new ImageItem(path);
        scene->addItem(item);
        items.append(item);
        connect(item, &ImageItem::selectedChanged, this, &ImagePlaybackPanel::onItemSelectedChanged);
        connect(item, &ImageItem::endDrag, this, &ImagePlaybackPanel::onItemReleased);
    }
    relayoutItems();
}

void ImagePlaybackPanel::relayoutItems()
{
    // Positions follow list order, so setting them again snaps a dragged item into its cell.
    for (int i = 0; i < items.size(); ++i)
        items[i]->setPos(slideshowCellPosition(i));
}

void ImagePlaybackPanel::onItemSelectedChanged(ImageItem* item, bool selected, bool shiftPressed)
{
    // Without Shift every other highlight is cleared, so a plain click on the only highlighted
    // item turns it off.
    if (!shiftPressed) {
        for (ImageItem* other : std::as_const(items)) {
            if (other != item)
                other->setHighlighted(false);
        }
    }
    item->setHighlighted(selected);
}

void ImagePlaybackPanel::onItemReleased(ImageItem* item)
{
    // An item not in the list, giving -1, is ignored.
    const int current = items.indexOf(item);
    if (current < 0)
        return;
    const QRectF box = item->boundingRect();
    // The centre of the pixmap in the scene; for example, an 80 by 60 thumbnail at (230, 40) has
    // its centre at (270, 70), which with a 100 px cell lies in column 2, row 0.
    const QPointF centre = item->scenePos() + QPointF(box.width() / 2, box.height() / 2);
    const int index = slideshowDropIndex(centre, int(items.size()));
    if (index != current) {
        // Removing and then inserting shifts the items between the two places by one; for example,
        // moving from 1 to 4 moves items 2 to 4 back one place each.
        items.removeAt(current);
        items.insert(index, item);
    }
    // Runs even when the order is unchanged, so an item dropped in its own cell returns to that
    // cell's corner.
    relayoutItems();
}

QList<ImageItem*> ImagePlaybackPanel::selectedItems() const
{
    QList<ImageItem*> selected;
    for (ImageItem* item : items) {
        if (item->isSelected())
            selected.append(item);
    }
    return selected;
}

void ImagePlaybackPanel::removeSelectedImages()
{
    // Deleting the item clears its shared flag, so a thumbnail still loading is dropped.
    for (ImageItem* item : selectedItems()) {
        scene->removeItem(item);
        items.removeOne(item);
        delete item;
    }
    relayoutItems();
}

void ImagePlaybackPanel::onPlayClicked()
{
    // While playing, the button only asks to stop; the state flips only when the owner calls
    // setPlaying.
    if (playing) {
        emit imagePlayStopRequested();
        return;
    }
    QStringList paths;
    paths.reserve(items.size());
    // The paths follow the grid's current order, including any drag reordering; an empty grid
    // sends an empty list.
    for (const ImageItem* item : std::as_const(items))
        paths << item->path();
    emit imagePlayRequested(paths, intervalSpin ? intervalSpin->value() : kDefaultIntervalMs, loopButton->isChecked());
}
