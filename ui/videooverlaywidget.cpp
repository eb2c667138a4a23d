/*
 * A graphics scene item for one video overlay: a pixmap child shows the latest preview picture
 * stretched to the item's box, and a widget bar of play, stop, loop, position, volume, remove and
 * attach controls belongs to it. Bars are not built in the constructor: each new item joins a
 * shared queue, and single-shot timers build one bar per pass of the event loop, skipping items
 * already destroyed. Until its bar exists the item keeps language, attach state, play state and
 * position in fields, and buildBarNow applies them. Operator actions leave as signals, while the
 * setters change the controls under signal blockers and emit nothing.
 */
#include "ui/videooverlaywidget.h"

#include "engine/picturefit.h"
#include "ui/common/uitheme.h"
#include "ui/common/uitranslation.h"
#include "ui/overlayhandle.h"

#include <QCoreApplication>
#include <QGraphicsPixmapItem>
#include <QHBoxLayout>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <limits>

using uitranslation::uiText;

namespace {

// The volume slider's start value, and what localVolume reports while no bar exists.
constexpr int kDefaultLocalVolume = 20;

const QString kPlaySymbol = QStringLiteral("▶");
const QString kPauseSymbol = QStringLiteral("⏸");

const QString kPlayButtonStyle = uitheme::greyButtonStyleSheet("padding:0px; border-radius:4px; font-size:14px;");
const QString kAttachButtonStyle = uitheme::greyButtonStyleSheet("padding:2px; border-radius:4px; font-size:14px;")
                                   + uitheme::greyButtonCheckedStyleSheet();

// Rounded half away from zero and kept inside int, as a pixmap size needs.
int roundedSide(double v)
{
    // `!(r > 0)` also catches NaN, so it gives 0 like zero and negative sides; for example 0.4
    // gives 0, 2.5 gives 3 and 1e12 gives INT_MAX.
    const double r = std::round(v);
    if (!(r > 0))
        return 0;
    return r >= double(std::numeric_limits<int>::max()) ? std::numeric_limits<int>::max() : int(r);
}

// Items whose bar is still to be built, oldest first.
QList<QPointer<VideoOverlayWidget>>& queuedBars()
{
    // Shared by every item; a QPointer turns null when its item is destroyed before its turn, and
    // buildNextQueuedBar drops it.
    static QList<QPointer<VideoOverlayWidget>> queue;
    return queue;
}

void scheduleBarTurn(void (*build)())
{
    // A timer, not a posted call: Qt delivers calls posted while it delivers
    // posted calls in the same pass, and the bars would all come in one
    // block again. A due timer fires once per pass of the loop, after the
    // repaint the last bar posted.
    QTimer::singleShot(1, Qt::PreciseTimer, QCoreApplication::instance(), build);
}

} // namespace

VideoOverlayWidget::VideoOverlayWidget(QString filePath, QRectF sceneRect, QGraphicsItem* parent)
    : OverlayItemBase(std::move(filePath), sceneRect, kBarHeight, true, parent)
{
    setCacheMode(DeviceCoordinateCache);
    setAcceptedMouseButtons(Qt::LeftButton);

    preview = new QGraphicsPixmapItem(this);
    // Behind this item, so the selection marks are drawn over the picture.
    preview->setFlag(QGraphicsItem::ItemStacksBehindParent);
    preview->setPos(0, 0);
    relayoutChildren();

    // Only the item that makes the queue non-empty starts a timer; buildNextQueuedBar reschedules
    // itself while items remain, so one chain of turns runs at a time.
    queuedBars().append(this);
    if (queuedBars().size() == 1)
        scheduleBarTurn(&VideoOverlayWidget::buildNextQueuedBar);
}

VideoOverlayWidget::~VideoOverlayWidget() = default;

void VideoOverlayWidget::buildNextQueuedBar()
{
    QList<QPointer<VideoOverlayWidget>>& queue = queuedBars();
    // Null entries are dropped until one live item is found, so each turn builds at most one bar.
    while (!queue.isEmpty()) {
        const QPointer<VideoOverlayWidget> item = queue.takeFirst();
        if (item) {
            item->buildBarNow();
            break;
        }
    }
    if (!queue.isEmpty())
        scheduleBarTurn(&VideoOverlayWidget::buildNextQueuedBar);
}

void VideoOverlayWidget::buildBarNow()
{
    // A second call does nothing: playButton is set only by buildControlBar, which must run before
    // the connects below use its pointers.
    if (playButton)
        return;
    setBar(buildControlBar());

    connect(playButton, &QPushButton::clicked, this, [this] { onPlayClicked(); });
    connect(stopButton, &QPushButton::clicked, this, [this] { onStopClicked(); });
    connect(positionSlider, &QSlider::valueChanged, this, [this](int v) { onPositionValueChanged(v); });
    connect(positionSlider, &QSlider::sliderReleased, this, [this] { onPositionReleased(); });
    connect(removeButton, &QPushButton::clicked, this, &VideoOverlayWidget::removeRequested);
    connect(loopButton, &QPushButton::toggled, this, &VideoOverlayWidget::overlayLoopToggled);
    connect(volumeSlider, &QSlider::valueChanged, this, &VideoOverlayWidget::overlayLocalVolumeChanged);
    connect(attachButton, &QPushButton::toggled, this, [this](bool checked) { onAttachToggled(checked); });

    // What the item was told before its bar existed.
    setChineseUi(chineseUi);
    setAttachChecked(attachChecked);
    showPlayState();
    showPosition();
    relayoutChildren();
}

QWidget* VideoOverlayWidget::buildControlBar()
{
    auto* bar = new QWidget;
    bar->setFixedHeight(kBarHeight);
    auto* layout = new QHBoxLayout(bar);
    layout->setContentsMargins(1, 1, 1, 1);
    layout->setSpacing(2);

    // Square buttons of a fixed side, named so they can be found by object name.
    auto button = [bar](const char* name, const QString& text, int side) {
        auto* b = new QPushButton(text, bar);
        b->setObjectName(QLatin1String(name));
        b->setFixedSize(side, side);
        return b;
    };
    playButton = button("playButton", kPlaySymbol, 24);
    playButton->setStyleSheet(kPlayButtonStyle);
    stopButton = button("stopButton", QStringLiteral("■"), 24);
    loopButton = button("loopButton", QStringLiteral("↻"), 24);
    loopButton->setCheckable(true);

    positionSlider = new QSlider(Qt::Horizontal, bar);
    positionSlider->setObjectName(QStringLiteral("positionSlider"));
    // Per-mille of the duration, the scale showPosition and positionForSliderValue both use.
    positionSlider->setRange(0, 1000);
    positionSlider->setValue(0);
    volumeSlider = new QSlider(Qt::Horizontal, bar);
    volumeSlider->setObjectName(QStringLiteral("volumeSlider"));
    volumeSlider->setRange(0, 100);
    volumeSlider->setValue(kDefaultLocalVolume);

    removeButton = button("removeButton", QStringLiteral("✕"), 24);
    attachButton = button("attachButton", QStringLiteral("📺"), 26);
    attachButton->setCheckable(true);
    attachButton->setStyleSheet(kAttachButtonStyle);

    layout->addWidget(playButton, 0);
    layout->addWidget(stopButton, 0);
    layout->addWidget(loopButton, 0);
    layout->addWidget(positionSlider, 3);
    layout->addWidget(volumeSlider, 1);
    layout->addWidget(removeButton, 0);
    layout->addWidget(attachButton, 0);
    return bar;
}

void VideoOverlayWidget::bindProgramOverlay(int id)
{
    overlayId = id;
}

void VideoOverlayWidget::setAttachChecked(bool checked)
{
    attachChecked = checked;
    if (attachButton) {
        const QSignalBlocker block(attachButton);
        attachButton->setChecked(checked);
    }
    updateAttachButton();
}

bool VideoOverlayWidget::isLoopEnabled() const
{
    return loopButton ? loopButton->isChecked() : false;
}

int VideoOverlayWidget::localVolume() const
{
    return volumeSlider ? volumeSlider->value() : kDefaultLocalVolume;
}

void VideoOverlayWidget::setPreviewFrame(const QImage& frame, qint64 positionMs)
{
    // The position follows frames only while playing, so a paused item keeps the position the
    // operator set; a null frame still moves it but leaves the picture.
    if (playing)
        currentPositionMs = positionMs;
    if (!preview || frame.isNull())
        return;
    previewImage = frame;
    refreshPreview();
    showPosition();
}

void VideoOverlayWidget::showPosition()
{
    if (mediaDurationMs > 0 && positionSlider && !positionSlider->isSliderDown()) {
        // For example 30 000 ms of 120 000 gives 250, and a position past the end stays at 1000.
        // This is skipped while the operator holds the slider, so frames do not pull it away.
        const qint64 perMille = std::clamp<qint64>(currentPositionMs * 1000 / mediaDurationMs, 0, 1000);
        const QSignalBlocker block(positionSlider);
        positionSlider->setValue(int(perMille));
    }
}

void VideoOverlayWidget::resetPreview()
{
    // Unlike onStopClicked, this emits nothing to the decoder.
    playing = false;
    currentPositionMs = 0;
    showPlayState();
    if (positionSlider) {
        const QSignalBlocker block(positionSlider);
        positionSlider->setValue(0);
    }
    previewImage = QImage();
    refreshPreview();
}

void VideoOverlayWidget::setPlaying(bool on)
{
    playing = on;
    showPlayState();
}

void VideoOverlayWidget::setChineseUi(bool chinese)
{
    chineseUi = chinese;
    if (playButton)
        playButton->setToolTip(uiText(chinese, "Play / Pause", "播放 / 暂停"));
    if (stopButton)
        stopButton->setToolTip(uiText(chinese, "Stop", "停止"));
    if (positionSlider)
        positionSlider->setToolTip(uiText(chinese, "Playback position", "播放进度"));
    if (volumeSlider)
        volumeSlider->setToolTip(uiText(chinese, "Overlay monitor volume", "叠加监听音量"));
    if (removeButton)
        removeButton->setToolTip(uiText(chinese, "Remove overlay", "移除叠加"));
    if (loopButton)
        loopButton->setToolTip(uiText(chinese, "Loop overlay playback", "循环播放叠加"));
    updateAttachButton();
}

std::optional<int> VideoOverlayWidget::heightForEditorWidth(int width) const
{
    return overlaygeometry::videoHeightForWidth(width);
}

std::optional<QRectF> VideoOverlayWidget::resizedBox(OverlayHandle handle, QPointF delta) const
{
    // A press outside the box (None) reshapes too: it puts a box narrowed
    // from outside back on the drag floors.
    return overlaygeometry::resizeVideoBox(box(), handle, delta);
}

void VideoOverlayWidget::refreshPreview()
{
    if (!preview)
        return;
    // An empty box draws nothing and the old pixmap stays shown.
    const QSize target(roundedSide(box().width()), roundedSide(box().height()));
    if (target.width() < 1 || target.height() < 1)
        return;
    QPixmap pixmap;
    // With no picture the box is filled black at its own size.
    if (previewImage.isNull()) {
        pixmap = QPixmap(target);
        pixmap.fill(Qt::black);
    } else {
        // Scaled in one pass of our own: Qt's scaling waits for its worker
        // threads, and this runs for every overlay frame.
        // The pipeline's thumbnails are RGB32 already.
        const QImage picture = previewImage.convertToFormat(QImage::Format_RGB32);
        pixmap = QPixmap::fromImage(picturefit::stretched(picture.constBits(), picture.size(), picture.bytesPerLine(),
                                                          picturefit::PixelOrder::Bgra, target));
    }
    preview->setPixmap(pixmap);
    // Placed at the box's top left on every refresh, as the box may have moved since the last one.
    preview->setPos(box().topLeft());
}

void VideoOverlayWidget::updateAttachButton()
{
    if (!attachButton)
        return;
    attachButton->setToolTip(attachButton->isChecked()
                                   ? uiText(chineseUi, "Detach from program output", "取消叠加")
                                   : uiText(chineseUi, "Add to program output", "叠加到节目输出"));
}

void VideoOverlayWidget::showPlayState()
{
    if (playButton)
        playButton->setText(playing ? kPauseSymbol : kPlaySymbol);
}

void VideoOverlayWidget::onPlayClicked()
{
    // The button's state changes first; the request asks the decoder to match it at the current
    // position.
    playing = !playing;
    showPlayState();
    emit overlayDecoderSyncRequested(currentPositionMs, playing);
}

void VideoOverlayWidget::onStopClicked()
{
    playing = false;
    currentPositionMs = 0;
    previewImage = QImage();
    showPlayState();
    {
        // No null check is needed: this slot is connected only in buildBarNow, after the slider
        // exists.
        const QSignalBlocker block(positionSlider);
        positionSlider->setValue(0);
    }
    refreshPreview();
    // The decoder is sent position 0, paused, matching the cleared preview.
    emit overlayDecoderSyncRequested(0, false);
}

qint64 VideoOverlayWidget::positionForSliderValue(int value) const
{
    // Per-mille of the duration; an unknown duration keeps the position.
    return mediaDurationMs > 0 ? qint64(value) * mediaDurationMs / 1000 : currentPositionMs;
}

void VideoOverlayWidget::onPositionValueChanged(int value)
{
    // Only the operator's own drag seeks; keys and page steps wait for the
    // next frame to put the slider back.
    if (!positionSlider->isSliderDown())
        return;
    currentPositionMs = positionForSliderValue(value);
    emit overlayDecoderSyncRequested(currentPositionMs, playing);
}

void VideoOverlayWidget::onPositionReleased()
{
    // The release resends the final value, so the decoder ends on where the drag stopped even if
    // that value was already sent during the drag.
    currentPositionMs = positionForSliderValue(positionSlider->value());
    emit overlayDecoderSyncRequested(currentPositionMs, playing);
}

void VideoOverlayWidget::onAttachToggled(bool checked)
{
    // Unchecking only asks for a detach; play state and position are left as they are.
    if (!checked) {
        emit overlayDetachFromProgramRequested();
        return;
    }
    // An overlay goes on program playing; the apply carries that state, so
    // no separate decoder request is sent.
    if (!playing) {
        playing = true;
        showPlayState();
    }
    // The request carries this item, its file, its rectangle in the scene, the current position
    // and the playing state, now always true.
    emit overlayApplyRequested(this, filePath(), rectInScene(), currentPositionMs, playing);
}
