#include "ui/videooverlaywidget.h"

#include "ui/common/uitheme.h"
#include "ui/common/uitranslation.h"
#include "ui/overlayhandle.h"

#include <QGraphicsPixmapItem>
#include <QHBoxLayout>
#include <QPixmap>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <limits>

using uitranslation::uiText;

namespace {

constexpr int kDefaultLocalVolume = 20;

const QString kPlaySymbol = QStringLiteral("▶");
const QString kPauseSymbol = QStringLiteral("⏸");

const QString kPlayButtonStyle = uitheme::greyButtonStyleSheet("padding:0px; border-radius:4px; font-size:14px;");
const QString kAttachButtonStyle = uitheme::greyButtonStyleSheet("padding:2px; border-radius:4px; font-size:14px;")
                                   + uitheme::greyButtonCheckedStyleSheet();

// Rounded half away from zero and kept inside int, as a pixmap size needs.
int roundedSide(double v)
{
    const double r = std::round(v);
    if (!(r > 0))
        return 0;
    return r >= double(std::numeric_limits<int>::max()) ? std::numeric_limits<int>::max() : int(r);
}

} // namespace

VideoOverlayWidget::VideoOverlayWidget(QString filePath, QRectF sceneRect, QGraphicsItem* parent)
    : OverlayItemBase(std::move(filePath), sceneRect, kBarHeight, true, parent)
{
    setCacheMode(DeviceCoordinateCache);
    setAcceptedMouseButtons(Qt::LeftButton);

    m_preview = new QGraphicsPixmapItem(this);
    // Behind this item, so the selection marks are drawn over the picture.
    m_preview->setFlag(QGraphicsItem::ItemStacksBehindParent);
    m_preview->setPos(0, 0);
    refreshPreview();

    setBar(buildControlBar());

    connect(m_playButton, &QPushButton::clicked, this, [this] { onPlayClicked(); });
    connect(m_stopButton, &QPushButton::clicked, this, [this] { onStopClicked(); });
    connect(m_positionSlider, &QSlider::valueChanged, this, [this](int v) { onPositionValueChanged(v); });
    connect(m_positionSlider, &QSlider::sliderReleased, this, [this] { onPositionReleased(); });
    connect(m_removeButton, &QPushButton::clicked, this, &VideoOverlayWidget::removeRequested);
    connect(m_loopButton, &QPushButton::toggled, this, &VideoOverlayWidget::overlayLoopToggled);
    connect(m_volumeSlider, &QSlider::valueChanged, this, &VideoOverlayWidget::overlayLocalVolumeChanged);
    connect(m_attachButton, &QPushButton::toggled, this, [this](bool checked) { onAttachToggled(checked); });

    setChineseUi(false);
    relayoutChildren();
}

VideoOverlayWidget::~VideoOverlayWidget() = default;

QWidget* VideoOverlayWidget::buildControlBar()
{
    auto* bar = new QWidget;
    bar->setFixedHeight(kBarHeight);
    auto* layout = new QHBoxLayout(bar);
    layout->setContentsMargins(1, 1, 1, 1);
    layout->setSpacing(2);

    auto button = [bar](const char* name, const QString& text, int side) {
        auto* b = new QPushButton(text, bar);
        b->setObjectName(QLatin1String(name));
        b->setFixedSize(side, side);
        return b;
    };
    m_playButton = button("playButton", kPlaySymbol, 24);
    m_playButton->setStyleSheet(kPlayButtonStyle);
    m_stopButton = button("stopButton", QStringLiteral("■"), 24);
    m_loopButton = button("loopButton", QStringLiteral("↻"), 24);
    m_loopButton->setCheckable(true);

    m_positionSlider = new QSlider(Qt::Horizontal, bar);
    m_positionSlider->setObjectName(QStringLiteral("positionSlider"));
    m_positionSlider->setRange(0, 1000);
    m_positionSlider->setValue(0);
    m_volumeSlider = new QSlider(Qt::Horizontal, bar);
    m_volumeSlider->setObjectName(QStringLiteral("volumeSlider"));
    m_volumeSlider->setRange(0, 100);
    m_volumeSlider->setValue(kDefaultLocalVolume);

    m_removeButton = button("removeButton", QStringLiteral("✕"), 24);
    m_attachButton = button("attachButton", QStringLiteral("📺"), 26);
    m_attachButton->setCheckable(true);
    m_attachButton->setStyleSheet(kAttachButtonStyle);

    layout->addWidget(m_playButton, 0);
    layout->addWidget(m_stopButton, 0);
    layout->addWidget(m_loopButton, 0);
    layout->addWidget(m_positionSlider, 3);
    layout->addWidget(m_volumeSlider, 1);
    layout->addWidget(m_removeButton, 0);
    layout->addWidget(m_attachButton, 0);
    return bar;
}

void VideoOverlayWidget::bindProgramOverlay(int overlayId)
{
    m_overlayId = overlayId;
}

void VideoOverlayWidget::setAttachChecked(bool checked)
{
    m_attachChecked = checked;
    if (m_attachButton) {
        const QSignalBlocker block(m_attachButton);
        m_attachButton->setChecked(checked);
    }
    updateAttachButton();
}

bool VideoOverlayWidget::isLoopEnabled() const
{
    return m_loopButton ? m_loopButton->isChecked() : false;
}

int VideoOverlayWidget::localVolume() const
{
    return m_volumeSlider ? m_volumeSlider->value() : kDefaultLocalVolume;
}

void VideoOverlayWidget::setPreviewFrame(const QImage& frame, qint64 positionMs)
{
    if (m_playing)
        m_positionMs = positionMs;
    if (!m_preview || frame.isNull())
        return;
    m_previewImage = frame;
    refreshPreview();
    if (m_durationMs > 0 && m_positionSlider && !m_positionSlider->isSliderDown()) {
        const qint64 perMille = std::clamp<qint64>(m_positionMs * 1000 / m_durationMs, 0, 1000);
        const QSignalBlocker block(m_positionSlider);
        m_positionSlider->setValue(int(perMille));
    }
}

void VideoOverlayWidget::resetPreview()
{
    m_playing = false;
    m_positionMs = 0;
    showPlayState();
    if (m_positionSlider) {
        const QSignalBlocker block(m_positionSlider);
        m_positionSlider->setValue(0);
    }
    m_previewImage = QImage();
    refreshPreview();
}

void VideoOverlayWidget::setPlaying(bool playing)
{
    m_playing = playing;
    showPlayState();
}

void VideoOverlayWidget::setChineseUi(bool chinese)
{
    m_chineseUi = chinese;
    if (m_playButton)
        m_playButton->setToolTip(uiText(chinese, "Play / Pause", "播放 / 暂停"));
    if (m_stopButton)
        m_stopButton->setToolTip(uiText(chinese, "Stop", "停止"));
    if (m_positionSlider)
        m_positionSlider->setToolTip(uiText(chinese, "Playback position", "播放进度"));
    if (m_volumeSlider)
        m_volumeSlider->setToolTip(uiText(chinese, "Overlay monitor volume", "叠加监听音量"));
    if (m_removeButton)
        m_removeButton->setToolTip(uiText(chinese, "Remove overlay", "移除叠加"));
    if (m_loopButton)
        m_loopButton->setToolTip(uiText(chinese, "Loop overlay playback", "循环播放叠加"));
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
    if (!m_preview)
        return;
    const QSize target(roundedSide(box().width()), roundedSide(box().height()));
    if (target.width() < 1 || target.height() < 1)
        return;
    QPixmap pixmap;
    if (m_previewImage.isNull()) {
        pixmap = QPixmap(target);
        pixmap.fill(Qt::black);
    } else {
        pixmap = QPixmap::fromImage(
            m_previewImage.scaled(target, Qt::IgnoreAspectRatio, Qt::FastTransformation));
    }
    m_preview->setPixmap(pixmap);
    m_preview->setPos(box().topLeft());
}

void VideoOverlayWidget::updateAttachButton()
{
    if (!m_attachButton)
        return;
    m_attachButton->setToolTip(m_attachButton->isChecked()
                                   ? uiText(m_chineseUi, "Detach from program output", "取消叠加")
                                   : uiText(m_chineseUi, "Add to program output", "叠加到节目输出"));
}

void VideoOverlayWidget::showPlayState()
{
    if (m_playButton)
        m_playButton->setText(m_playing ? kPauseSymbol : kPlaySymbol);
}

void VideoOverlayWidget::onPlayClicked()
{
    m_playing = !m_playing;
    showPlayState();
    emit overlayDecoderSyncRequested(m_positionMs, m_playing);
}

void VideoOverlayWidget::onStopClicked()
{
    m_playing = false;
    m_positionMs = 0;
    m_previewImage = QImage();
    showPlayState();
    {
        const QSignalBlocker block(m_positionSlider);
        m_positionSlider->setValue(0);
    }
    refreshPreview();
    emit overlayDecoderSyncRequested(0, false);
}

qint64 VideoOverlayWidget::positionForSliderValue(int value) const
{
    // Per-mille of the duration; an unknown duration keeps the position.
    return m_durationMs > 0 ? qint64(value) * m_durationMs / 1000 : m_positionMs;
}

void VideoOverlayWidget::onPositionValueChanged(int value)
{
    // Only the operator's own drag seeks; keys and page steps wait for the
    // next frame to put the slider back.
    if (!m_positionSlider->isSliderDown())
        return;
    m_positionMs = positionForSliderValue(value);
    emit overlayDecoderSyncRequested(m_positionMs, m_playing);
}

void VideoOverlayWidget::onPositionReleased()
{
    m_positionMs = positionForSliderValue(m_positionSlider->value());
    emit overlayDecoderSyncRequested(m_positionMs, m_playing);
}

void VideoOverlayWidget::onAttachToggled(bool checked)
{
    if (!checked) {
        emit overlayDetachFromProgramRequested();
        return;
    }
    // An overlay goes on program playing; the apply carries that state, so
    // no separate decoder request is sent.
    if (!m_playing) {
        m_playing = true;
        showPlayState();
    }
    emit overlayApplyRequested(this, filePath(), rectInScene(), m_positionMs, m_playing);
}
