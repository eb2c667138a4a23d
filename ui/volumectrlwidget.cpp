/*
 * Builds the audio mixer panel: one column per overlay channel, each with a title, a percent label
 * and an LED slider, plus a fixed-width output column for the monitor volume. Moving a slider
 * rewrites the label above it and emits either the channel's program volume or the monitor volume.
 * setChineseUi sets every title and tooltip, and the getters read the sliders directly.
 */
#include "ui/volumectrlwidget.h"

#include "ui/ledslider.h"
#include "ui/common/uitheme.h"
#include "ui/common/uitranslation.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

using uitranslation::uiText;

namespace {
const char* const kGroupStyle = "QGroupBox { color:white; font-weight:bold; }";
const char* const kTitleStyle = "color:white; font-weight:bold;";
const char* const kValueStyle = "color:white; font-size:12px;";

// Formats a slider value as a percentage, e.g. 75 becomes "75%".
QString percentText(int v)
{
    return QString::number(v) + QLatin1Char('%');
}
} // namespace

VolumeCtrlWidget::VolumeCtrlWidget(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("audioMixerPanel"));
    // The ID selector matches only this panel's object name, so child widgets keep their own
    // backgrounds.
    setStyleSheet(QStringLiteral("#audioMixerPanel { background-color:%1; }").arg(QLatin1String(uitheme::kBgDeepest)));
    auto* layout = new QHBoxLayout(this);
    layout->setSpacing(10);
    layout->setContentsMargins(8, 8, 8, 8);

    overlayGroup = new QGroupBox(this);
    overlayGroup->setStyleSheet(QLatin1String(kGroupStyle));
    overlayGroup->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    // The overlay group takes all the spare width (stretch 1); the output group below gets stretch
    // 0.
    layout->addWidget(overlayGroup, 1);
    auto* columns = new QHBoxLayout(overlayGroup);
    columns->setContentsMargins(8, 12, 8, 8);
    columns->setSpacing(10);
    for (int c = 0; c < kOverlayChannels; ++c) {
        auto* column = new QVBoxLayout;
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(6);
        overlayTitleLabels[c] = new QLabel(overlayGroup);
        overlayTitleLabels[c]->setAlignment(Qt::AlignHCenter);
        overlayTitleLabels[c]->setStyleSheet(QLatin1String(kTitleStyle));
        // The label starts at the initial volume so it shows a value even before the slider
        // reports one.
        overlayValueLabels[c] = new QLabel(percentText(kInitialOverlayVolume), overlayGroup);
        overlayValueLabels[c]->setAlignment(Qt::AlignHCenter);
        overlayValueLabels[c]->setStyleSheet(QLatin1String(kValueStyle));
        overlaySliders[c] = new LedSlider(overlayGroup);
        column->addWidget(overlayTitleLabels[c]);
        column->addWidget(overlayValueLabels[c]);
        column->addWidget(overlaySliders[c], 1, Qt::AlignHCenter);
        columns->addLayout(column);
        // c is captured by value, so each lambda updates its own column's label and emits its own
        // channel index.
        connect(overlaySliders[c], &LedSlider::valueChanged, this, [this, c](int v) {
            overlayValueLabels[c]->setText(percentText(v));
            emit inputVolumeChanged(c, v);
        });
        // The connection already exists here, so any valueChanged the slider sends for the initial
        // value updates the label and reaches inputVolumeChanged listeners.
        overlaySliders[c]->setValue(kInitialOverlayVolume);
    }

    outputGroup = new QGroupBox(this);
    outputGroup->setStyleSheet(QLatin1String(kGroupStyle));
    outputGroup->setMinimumWidth(124);
    outputGroup->setMaximumWidth(140);
    // Width stays between 124 and 140 pixels whatever the window width, while the height still
    // expands.
    outputGroup->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
    layout->addWidget(outputGroup, 0, Qt::AlignRight);
    auto* output = new QVBoxLayout(outputGroup);
    output->setContentsMargins(8, 12, 8, 8);
    output->setSpacing(6);
    output->setAlignment(Qt::AlignHCenter);
    outputTitleLabel = new QLabel(outputGroup);
    outputTitleLabel->setAlignment(Qt::AlignHCenter);
    outputTitleLabel->setStyleSheet(QLatin1String(kTitleStyle));
    outputValueLabel = new QLabel(percentText(kInitialMonitorVolume), outputGroup);
    outputValueLabel->setAlignment(Qt::AlignHCenter);
    outputValueLabel->setStyleSheet(QLatin1String(kValueStyle));
    monitorSlider = new LedSlider(outputGroup);
    // This is set before the connection below, so this initial value reaches no
    // previewVolumeChanged listener; the label was built from the same constant.
    monitorSlider->setValue(kInitialMonitorVolume);
    output->addWidget(outputTitleLabel);
    output->addWidget(outputValueLabel);
    output->addWidget(monitorSlider, 1, Qt::AlignHCenter);
    connect(monitorSlider, &LedSlider::valueChanged, this, [this](int v) {
        outputValueLabel->setText(percentText(v));
        emit previewVolumeChanged(v);
    });

    // The title labels are created without text; this call fills them and every tooltip, in
    // English.
    setChineseUi(false);
}

void VolumeCtrlWidget::setChineseUi(bool chinese)
{
    chineseUi = chinese;
    overlayGroup->setTitle(uiText(chinese, "Overlay", "叠加"));
    overlayGroup->setToolTip(uiText(chinese,
                                    "Volume of the four overlay video audio tracks in the program mix. Local "
                                    "overlay monitoring is adjusted on each overlay strip.",
                                    "四路叠加视频解码音进入节目合成时的音量；各叠加本地监听请在叠加条上调节。"));
    for (int c = 0; c < kOverlayChannels; ++c) {
        // Channels are shown counting from one, so channel 0 is titled "OL 1".
        const int n = c + 1;
        overlayTitleLabels[c]->setText(uiText(chinese, "OL %1", "叠 %1").arg(n));
        overlaySliders[c]->setToolTip(
            uiText(chinese, "Overlay %1 program volume", "叠加 %1 节目音量").arg(n));
    }
    outputGroup->setTitle(uiText(chinese, "Output", "输出"));
    outputTitleLabel->setText(uiText(chinese, "Output", "输出"));
    monitorSlider->setToolTip(uiText(chinese, "Program output monitor volume", "节目输出监听音量"));
}

int VolumeCtrlWidget::previewVolume() const
{
    return monitorSlider->value();
}

int VolumeCtrlWidget::inputVolume(int channel) const
{
    // An out-of-range channel, e.g. -1 or kOverlayChannels, yields 100 rather than reading any
    // slider.
    if (channel < 0 || channel >= kOverlayChannels)
        return 100;
    return overlaySliders[channel]->value();
}
