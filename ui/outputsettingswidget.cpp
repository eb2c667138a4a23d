/*
 * Builds the output settings panel, which holds the file target, the stream destination rows,
 * segmenting, resolution, gain and the encoder choices. The panel restores every value from the
 * settings store, then writes the store back after each change through syncPrivately. The
 * constructor has a fixed order: build the controls, restore them, lay them out, and only then
 * connect the reactions, so restoring never triggers a save. The owner reads the values through
 * the getters and learns of changes through the emitted signals. While output is active,
 * setOutputActive locks the controls, and the outputrules functions decide texts, colours and the
 * 8K encoder rule.
 */
#include "ui/outputsettingswidget.h"

#include "ui/common/filechooser.h"
#include "base/secrettext.h"
#include "base/settingsstore.h"
#include "engine/outputsizepolicy.h"
#include "ui/outputsettingsrules.h"
#include "ui/common/elidedpathedit.h"
#include "ui/common/uitheme.h"
#include "ui/common/uitranslation.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QSignalBlocker>
#include <QSlider>
#include <QSpinBox>
#include <QStandardPaths>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>
#include <vector>

using uitranslation::uiText;
using uitranslation::translateUiText;

namespace {

// Settings keys; the stream keys take the destination index 0..3.
constexpr const char* kKeyFilePath = "output/filePath";
constexpr const char* kKeyFileEnabled = "output/fileEnabled";
constexpr const char* kKeySegmentEnabled = "output/segmentEnabled";
constexpr const char* kKeySegmentMinutes = "output/segmentMinutes";
constexpr const char* kKeySegmentGiB = "output/segmentGiB";
constexpr const char* kKeyResolution = "output/resolution";
constexpr const char* kKeyGainPercent = "output/gainPercent";
// streamKey fills %1 with the destination index: index 2 with "url" gives "output/streams/2/url".
constexpr const char* kKeyStreamPrefix = "output/streams/%1/";
constexpr const char* kKeyBitrate = "output/bitrateKbps";
constexpr const char* kKeyFollow = "output/bitrateFollowsPreset";
constexpr const char* kKeyFps = "output/fps";
constexpr const char* kKeyKeyframe = "output/keyframeSeconds";
constexpr const char* kKeyEncoderMode = "output/encoderMode";
constexpr const char* kKeyQualityPreset = "output/qualityPreset";

constexpr int kDefaultSegmentMinutes = 30;
constexpr int kDefaultSegmentGiB = 4;
constexpr int kDefaultGainPercent = 100;
constexpr double kDefaultFps = 30.0;
constexpr int kDefaultKeyframeSeconds = 2;
constexpr int kDefaultEncoderMode = 0;   // automatic
constexpr int kDefaultQualityPreset = 1; // balanced
// Index into the encoder list (Auto, Hardware, Software) and the preset list (Performance,
// Balanced, Quality), in the order restoreEncoding fills them.
constexpr int kEncoderHardware = 1;
constexpr int kPresetPerformance = 0;
constexpr int kListEntries = 3; // encoder modes and quality presets

// The bitrate spin box runs from 0 to this value; its minimum of 0 shows the special text "Auto".
constexpr int kMaxBitrateKbps = 200000;
constexpr int kBitrateStepKbps = 500;
// In linear gain this range is 0.25x to 4.00x.
constexpr int kGainMinPercent = 25;
constexpr int kGainMaxPercent = 400;
// Keyboard and wheel steps of the gain slider within this time share one save.
constexpr int kGainSaveDelayMs = 300;

// When restoring, a stored name is matched to this list without regard to case; a name that is not
// found selects index 0, RTMP.
const char* const kProtocols[] = {"RTMP", "RTMPS", "SRT", "RIST", "RTP", "UDP", "HTTP", "TCP"};
// Item data holds these numbers. A stored value missing from the list, such as 45 minutes, gets -1
// from findData, and the max with 0 turns that into the first entry.
constexpr int kSegmentMinutes[] = {5, 15, 30, 60};
constexpr int kSegmentGiB[] = {4, 8, 16};

// Item data of the resolution list. A size of 0x0 means the output follows the canvas.
struct ResolutionItem {
    QSize size;
    const char* text;
};
// Item 0 ("Same as Program") takes its text from the canvas labels.
const ResolutionItem kResolutionItems[] = {
    {{0, 0}, ""},
    {{7680, 4320}, "7680 × 4320 (8K UHD)"},
    {{3840, 2160}, "3840 × 2160 (4K UHD)"},
    {{2560, 1440}, "2560 × 1440 (1440p)"},
    {{1920, 1080}, "1920 × 1080 (1080p)"},
    {{1280, 720}, "1280 × 720 (720p)"},
    {{960, 540}, "960 × 540"},
    {{640, 360}, "640 × 360"},
};

constexpr int kArrowButtonWidth = 16;
// A held arrow button first repeats after this delay, then steps at the interval below.
constexpr int kArrowRepeatDelayMs = 350;
constexpr int kArrowRepeatIntervalMs = 80;
constexpr int kBrowseButtonWidth = 80;
constexpr int kEncodingLabelWidth = 72;
constexpr int kCheckBoxMinSide = 22;
// The panel shares a fixed-height row of the window with eleven rows of its
// own: tight spacing leaves each field the height its text needs.
constexpr int kRowSpacing = 4;
constexpr int kPanelMarginX = 6;
constexpr int kPanelMarginY = 4;

// %1 takes the colour from outputrules::statusColor.
const char* const kStatusStyle = "color:%1;font-size:11px;";

QString goldLabelStyle()
{
    return QStringLiteral("color: %1;padding: 2px;font-weight: bold;").arg(QLatin1String(uitheme::kGold));
}

QString fieldStyleSheet()
{
    using namespace uitheme;
    // The first arg call, with fourteen strings, fills %1 to %14. %15 is read as one two-digit
    // placeholder, so "%15px" stays in place until the second arg call puts the padding number
    // before "px".
    return QStringLiteral(
               "QSpinBox, QComboBox { background-color: %1; border: 1px solid %2; border-radius: 6px;"
               " padding: %15px 3px; color: white; }"
               "QComboBox { padding-right: 16px; }"
               "QComboBox::drop-down { width: 16px; border: none; }"
               "QSpinBox QToolButton { background-color: %3; color: %4; border: none;"
               " border-left: 1px solid %5; font-size: 9px; font-weight: 600; padding: 0; }"
               "QSpinBox QToolButton#spinUp { border-bottom: 1px solid %6; }"
               "QSpinBox QToolButton:hover { background-color: %7; color: %8; }"
               "QSpinBox QToolButton:pressed { background-color: %5; color: %9; }"
               "QSpinBox:hover, QComboBox:hover { border-color: %10; }"
               "QSpinBox:focus { border-color: %8; }"
               "QComboBox:focus { border-color: %10; }"
               "QSpinBox:disabled, QComboBox:disabled { background-color: %11; border-color: %12;"
               " color: %13; }"
               "QComboBox QAbstractItemView { background-color: %14; color: white; border: 1px solid %2;"
               " selection-background-color: %7; selection-color: %8; }")
        .arg(QLatin1String(kBgPanel), QLatin1String(kGrey33), QLatin1String(kBgRaisedDark),
             QLatin1String(kTextSpinArrow), QLatin1String(kBorder), QLatin1String(kBorderSoft),
             QLatin1String(kBgHover), QLatin1String(kGold), QLatin1String(kGoldLight), QLatin1String(kBorderHover),
             QLatin1String(kBgDisabled), QLatin1String(kBorderDisabled), QLatin1String(kGrey77),
             QLatin1String(kBgDeepest))
        .arg(kFieldPaddingY);
}

// Example: index 0 and "enabled" give "output/streams/0/enabled".
QString streamKey(int index, const char* subKey)
{
    return QString::fromLatin1(kKeyStreamPrefix).arg(index) + QLatin1String(subKey);
}

// The store is created on the heap so that syncPrivately can take ownership of it.
std::unique_ptr<QSettings> openStore()
{
    return std::make_unique<QSettings>(settingsstore::kOrganisation, settingsstore::kApplication);
}

// The store holds stream keys inside the URLs: keep its folder private to
// the user, as the registry it stands in for is. Written off this thread: a
// save comes with every change of the panel, also while a recording keeps
// the disk busy.
void syncPrivately(std::unique_ptr<QSettings> s)
{
    // The callback gets the settings once they are written. It limits the folder holding the store
    // file to owner read, write and execute.
    settingsstore::syncInBackground(std::move(s), [](QSettings& written) {
        const QString folder = QFileInfo(written.fileName()).absolutePath();
        QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    });
}

// A spin box whose step buttons are real tool buttons, so they stay visible
// under the dark field style (the style's own arrows vanish there).
class VisibleArrowSpinBox : public QSpinBox {
public:
    // Both buttons are children of the spin box, so Qt deletes them with it.
    VisibleArrowSpinBox()
        : up(new QToolButton(this))
        , down(new QToolButton(this))
    {
        // Hides the style's own arrows; the two tool buttons take their place.
        setButtonSymbols(QAbstractSpinBox::NoButtons);
        setupButton(up, "spinUp", "^");
        setupButton(down, "spinDown", "v");
        // stepBy keeps to the range and the single step, and emits valueChanged like a typed value
        // does.
        QObject::connect(up, &QToolButton::clicked, this, [this] { stepBy(1); });
        QObject::connect(down, &QToolButton::clicked, this, [this] { stepBy(-1); });
    }

protected:
    // Stacks the buttons at the right edge after every resize. With a height of 25, the up button
    // gets 12 px and the down button 13. The text margin keeps the text from running under them.
    void resizeEvent(QResizeEvent* event) override
    {
        QSpinBox::resizeEvent(event);
        const int w = width();
        const int h = height();
        const int half = h / 2;
        up->setGeometry(w - kArrowButtonWidth, 0, kArrowButtonWidth, half);
        down->setGeometry(w - kArrowButtonWidth, half, kArrowButtonWidth, h - half);
        lineEdit()->setTextMargins(0, 0, kArrowButtonWidth, 0);
    }

private:
    // The object names match the #spinUp selector in fieldStyleSheet. NoFocus leaves keyboard
    // focus in the field when an arrow is clicked.
    static void setupButton(QToolButton* button, const char* name, const char* text)
    {
        button->setObjectName(QLatin1String(name));
        button->setText(QLatin1String(text));
        button->setFocusPolicy(Qt::NoFocus);
        button->setAutoRepeat(true);
        button->setAutoRepeatDelay(kArrowRepeatDelayMs);
        button->setAutoRepeatInterval(kArrowRepeatIntervalMs);
    }

    QToolButton* up;
    QToolButton* down;
};

// The tool tip is the only description of the box; retranslateAndRefresh later replaces it with
// the interface-language text.
QCheckBox* makeTextlessCheck(QWidget* parent, const QString& toolTip)
{
    auto* check = new QCheckBox(parent);
    check->setMinimumSize(kCheckBoxMinSide, kCheckBoxMinSide);
    check->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    check->setToolTip(toolTip);
    return check;
}

} // namespace

OutputSettingsWidget::OutputSettingsWidget(QWidget* parent)
    : QWidget(parent)
{
    // Every control gets its restored value before its reaction is
    // connected, so nothing reacts while the panel is being built.
    buildControls();
    restoreFileAndStreams();
    // The null checks in saveOutputSettings skip the resolution, gain and timer parts, so only the
    // restored file and stream values are written back. For example, a stored protocol that was
    // not found is written as RTMP.
    saveOutputSettings(); // the resolution list and gain slider do not exist yet
    restoreResolutionAndGain();
    restoreEncoding();
    buildLayout();
    connectReactions();
    // Sets every text and tool tip and fits the label widths. refreshTargetAvailability then sets
    // which boxes can be ticked and whether Start is enabled.
    retranslateAndRefresh();
    refreshTargetAvailability();
}

OutputSettingsWidget::~OutputSettingsWidget()
{
    // Writes the panel's last state, so any gain still waiting on the save timer is kept.
    saveOutputSettings();
    // QWidget's destructor still closes the window, and the focused field then
    // finishes its editing; its reaction must not reach members already gone.
    const QList<QObject*> children = findChildren<QObject*>();
    for (QObject* child : children)
        disconnect(child, nullptr, this, nullptr);
}

void OutputSettingsWidget::buildControls()
{
    browseButton = new QPushButton(this);
    browseButton->setFixedWidth(kBrowseButtonWidth);

    filePathEdit = new ElidedPathEdit(ElidedPathEdit::Use::EditablePath, this);
    filePathEdit->setClearButtonEnabled(true);
    filePathEdit->setAccessibleName(QStringLiteral("Output file"));

    fileEnabledCheck = makeTextlessCheck(this, QStringLiteral("Enable file recording"));

    for (int i = 0; i < kDestinationCount; ++i) {
        auto* protocol = new QComboBox(this);
        for (const char* name : kProtocols)
            protocol->addItem(QLatin1String(name));
        protocol->setStyleSheet(uitheme::goldListStyleSheet());
        // Every protocol list matches the Browse button's fixed width, so the first column lines
        // up across the rows.
        protocol->setFixedWidth(browseButton->width());
        protocolCombos.append(protocol);

        auto* url = new QLineEdit(this);
        url->setClearButtonEnabled(true);
        url->setMinimumWidth(filePathEdit->minimumWidth());
        url->setMaximumWidth(filePathEdit->maximumWidth());
        url->setAccessibleName(QStringLiteral("Stream URL %1").arg(i + 1));
        urlEdits.append(url);

        streamEnabledChecks.append(
            makeTextlessCheck(this, QStringLiteral("Enable stream destination %1").arg(i + 1)));

        auto* status = new QLabel(this);
        status->setObjectName(QStringLiteral("streamStatus%1").arg(i + 1));
        status->setMinimumWidth(72);
        status->setMaximumWidth(84);
        status->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
        status->setAlignment(Qt::AlignCenter);
        // The status word is kept in a dynamic property; retranslateAndRefresh reads it back to
        // choose the label text in the current language.
        status->setProperty("streamStatus", QStringLiteral("idle"));
        status->setToolTip(QStringLiteral("Stream destination %1 status").arg(i + 1));
        statusLabels.append(status);
        // Kept at the same index as statusLabels; statusToolTip reads the problem for that
        // destination.
        statusProblems.append(MediaFailure{});
    }

    recordingStatusLabel = new QLabel(this);
    recordingStatusLabel->setAlignment(Qt::AlignCenter);
    recordingStatusLabel->setStyleSheet(
        QString::fromLatin1(kStatusStyle).arg(outputrules::statusColor(QStringLiteral("stopped"))));
    recordingStatusLabel->setVisible(false);

    segmentCheck = new QCheckBox(this);
    segmentMinutesCombo = new QComboBox(this);
    for (int minutes : kSegmentMinutes)
        segmentMinutesCombo->addItem(QStringLiteral("%1 min").arg(minutes), minutes);
    segmentSizeCombo = new QComboBox(this);
    for (int gib : kSegmentGiB)
        segmentSizeCombo->addItem(QStringLiteral("%1 GiB").arg(gib), gib);

    startStopButton = new QPushButton(this);
    startStopButton->setMinimumSize(112, 30);
}

// The file and stream controls take their values from the store here; their reactions are not
// connected yet.
void OutputSettingsWidget::restoreFileAndStreams()
{
    auto s = openStore();

    const QString defaultPath = defaultOutputFilePath();
    QString path = s->value(kKeyFilePath, defaultPath).toString();
    // A path equal to the old default, output.mp4 beside the executable, moves to the new default
    // folder, and the store is updated too.
    if (isLegacyDefaultOutputPath(path)) {
        path = defaultPath;
        s->setValue(kKeyFilePath, defaultPath);
    }
    filePathEdit->setText(path);
    fileEnabledCheck->setChecked(s->value(kKeyFileEnabled, true).toBool());

    for (int i = 0; i < kDestinationCount; ++i) {
        const QString protocol = s->value(streamKey(i, "protocol"), QStringLiteral("RTMP")).toString();
        // MatchFixedString compares the whole text without regard to case.
        protocolCombos[i]->setCurrentIndex(std::max(0, protocolCombos[i]->findText(protocol, Qt::MatchFixedString)));
        const QString url = s->value(streamKey(i, "url")).toString();
        urlEdits[i]->setText(url);
        // The tool tip gets the redacted address, never the raw URL, just as it does in the
        // textChanged reaction.
        urlEdits[i]->setToolTip(streamurl::redactUrl(url.trimmed()));
        streamEnabledChecks[i]->setChecked(s->value(streamKey(i, "enabled"), false).toBool());
    }

    segmentCheck->setChecked(s->value(kKeySegmentEnabled, true).toBool());
    const int minutes = s->value(kKeySegmentMinutes, kDefaultSegmentMinutes).toInt();
    segmentMinutesCombo->setCurrentIndex(std::max(0, segmentMinutesCombo->findData(minutes)));
    const int gib = s->value(kKeySegmentGiB, kDefaultSegmentGiB).toInt();
    segmentSizeCombo->setCurrentIndex(std::max(0, segmentSizeCombo->findData(gib)));
    // The duration and size lists can only be changed while segmenting is ticked.
    segmentMinutesCombo->setEnabled(segmentCheck->isChecked());
    segmentSizeCombo->setEnabled(segmentCheck->isChecked());
    syncPrivately(std::move(s));
}

// Creates the resolution, frame rate and gain controls and restores resolution and gain. The frame
// rate is restored later, in restoreEncoding.
void OutputSettingsWidget::restoreResolutionAndGain()
{
    resolutionLabel = new QLabel(this);
    resolutionLabel->setFixedWidth(browseButton->width());
    resolutionLabel->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    resolutionLabel->setStyleSheet(goldLabelStyle());

    resolutionCombo = new QComboBox(this);
    resolutionCombo->setStyleSheet(uitheme::goldListStyleSheet());
    for (const ResolutionItem& item : kResolutionItems)
        resolutionCombo->addItem(QString::fromUtf8(item.text), item.size);

    QSettings s(settingsstore::kOrganisation, settingsstore::kApplication);
    const QSize stored = s.value(kKeyResolution, QSize(0, 0)).toSize();
    // Looks for the item whose size equals the stored one. A stored 0x0 matches item 0. A size
    // with no item, such as 1600x900, leaves the first item that addItem selected, "Same as
    // Program".
    for (int i = 0; i < resolutionCombo->count(); ++i) {
        const QSize size = resolutionCombo->itemData(i).toSize();
        if (size.width() == stored.width() && size.height() == stored.height()) {
            resolutionCombo->setCurrentIndex(i);
            break;
        }
    }

    fpsCombo = new QComboBox(this);
    // outputFps returns this item data, not the text.
    fpsCombo->addItem(QStringLiteral("30 fps"), 30.0);
    fpsCombo->addItem(QStringLiteral("60 fps"), 60.0);
    fpsCombo->setFixedWidth(76);

    gainLabel = new QLabel(this);
    gainLabel->setFixedWidth(browseButton->width());
    gainLabel->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    gainLabel->setStyleSheet(goldLabelStyle());

    gainSlider = new QSlider(Qt::Horizontal, this);
    gainSlider->setRange(kGainMinPercent, kGainMaxPercent);
    // QSlider clamps the value into its range, so a stored 500 shows as 400 (4.00x).
    gainSlider->setValue(s.value(kKeyGainPercent, kDefaultGainPercent).toInt());

    gainValueLabel = new QLabel(this);
    gainValueLabel->setStyleSheet(QStringLiteral("color: %1;").arg(QLatin1String(uitheme::kGold)));
    gainValueLabel->setMinimumWidth(56);
    updateGainLabel();
}

// Creates the encoding controls and restores them. This must run after restoreResolutionAndGain,
// because the recommendation reads the resolution and frame rate lists.
void OutputSettingsWidget::restoreEncoding()
{
    encodingLabel = new QLabel(this);
    encodingLabel->setFixedWidth(kEncodingLabelWidth);
    encodingLabel->setStyleSheet(goldLabelStyle());

    // The spin box has no parent argument in its constructor, so it is parented here, before its
    // size and width are set.
    auto* bitrate = new VisibleArrowSpinBox;
    bitrate->setParent(this);
    bitrate->setRange(0, kMaxBitrateKbps);
    bitrate->setSingleStep(kBitrateStepKbps);
    bitrate->setSuffix(QStringLiteral(" kbps"));
    // The field is at least 108 px wide, or the width of its widest text plus 30 px for the arrow
    // buttons and padding.
    bitrate->setFixedWidth(std::max(108, QFontMetrics(bitrate->font()).horizontalAdvance(QStringLiteral("200000 kbps")) + 30));
    bitrateSpin = bitrate;

    followPresetCheck = new QCheckBox(this);

    auto* keyframe = new VisibleArrowSpinBox;
    keyframe->setParent(this);
    // QSpinBox clamps a stored value outside 1..4 into the range.
    keyframe->setRange(1, 4);
    keyframe->setSuffix(QStringLiteral(" s"));
    keyframe->setFixedWidth(65);
    keyframeSpin = keyframe;

    encoderCombo = new QComboBox(this);
    encoderCombo->addItems({QStringLiteral("Auto"), QStringLiteral("Hardware"), QStringLiteral("Software")});
    encoderCombo->setFixedWidth(96);
    presetCombo = new QComboBox(this);
    presetCombo->addItems({QStringLiteral("Performance"), QStringLiteral("Balanced"), QStringLiteral("Quality")});
    presetCombo->setFixedWidth(116);

    QSettings s(settingsstore::kOrganisation, settingsstore::kApplication);
    const bool bitrateStored = s.contains(kKeyBitrate);
    // This default is computed while the frame rate list is still at index 0, which is 30 fps.
    const int storedBitrate = s.value(kKeyBitrate, recommendedBitrateKbps()).toInt();
    bitrateFollowsPreset = outputrules::bitrateFollowsFromStore(
        bitrateStored, storedBitrate, s.contains(kKeyFollow), s.value(kKeyFollow).toBool());
    // The frame rate is set before applyRecommendedBitrate, so a following bitrate uses the stored
    // frame rate.
    fpsCombo->setCurrentIndex(outputrules::fpsIndexForStored(s.value(kKeyFps, kDefaultFps).toDouble()));

    // The stored value is shown first. If the bitrate follows, applyRecommendedBitrate replaces it
    // with the recommendation for the restored size and frame rate.
    bitrateSpin->setValue(storedBitrate);
    applyRecommendedBitrate();
    followPresetCheck->setChecked(bitrateFollowsPreset);
    // A following bitrate cannot be edited; only clearing the Auto box frees it.
    bitrateSpin->setEnabled(!bitrateFollowsPreset);

    keyframeSpin->setValue(s.value(kKeyKeyframe, kDefaultKeyframeSeconds).toInt());
    // A hand-edited or damaged store must not leave the lists showing nothing.
    encoderCombo->setCurrentIndex(outputrules::listIndexOrDefault(
        s.value(kKeyEncoderMode, kDefaultEncoderMode).toInt(), kListEntries, kDefaultEncoderMode));
    presetCombo->setCurrentIndex(outputrules::listIndexOrDefault(
        s.value(kKeyQualityPreset, kDefaultQualityPreset).toInt(), kListEntries, kDefaultQualityPreset));

    for (QWidget* field : std::initializer_list<QWidget*>{bitrateSpin, keyframeSpin, fpsCombo, encoderCombo,
                                                          presetCombo, segmentMinutesCombo, segmentSizeCombo})
        field->setStyleSheet(fieldStyleSheet());

    // The 8K rule may override a restored encoder or preset. For example, with 8K at 60 fps the
    // lists show Hardware and Performance whatever was stored.
    enforce8KRules();
}

void OutputSettingsWidget::buildLayout()
{
    setStyleSheet(uitheme::goldCheckBoxStyleSheet());

    auto* root = new QVBoxLayout(this);
    root->setSpacing(kRowSpacing);
    root->setContentsMargins(kPanelMarginX, kPanelMarginY, kPanelMarginX, kPanelMarginY);
    // Adds one horizontal row below the previous one, with the given spacing between its widgets.
    auto row = [root](int spacing) {
        auto* layout = new QHBoxLayout;
        layout->setSpacing(spacing);
        root->addLayout(layout);
        return layout;
    };

    QHBoxLayout* resolutionRow = row(8);
    resolutionRow->addWidget(resolutionLabel, 0, Qt::AlignLeft);
    resolutionRow->addWidget(resolutionCombo, 1);
    resolutionRow->addWidget(fpsCombo);

    QHBoxLayout* gainRow = row(8);
    gainRow->addWidget(gainLabel, 0, Qt::AlignLeft);
    gainRow->addWidget(gainSlider, 1);
    gainRow->addWidget(gainValueLabel, 0, Qt::AlignLeft);

    QHBoxLayout* encodingRow = row(6);
    encodingRow->addWidget(encodingLabel);
    encodingRow->addWidget(bitrateSpin);
    encodingRow->addWidget(followPresetCheck);
    encodingRow->addWidget(keyframeSpin);
    encodingRow->addStretch();

    QHBoxLayout* encoderRow = row(6);
    // encodingLabel has a fixed width, so this spacing puts the encoder lists under the bitrate
    // field.
    encoderRow->addSpacing(encodingLabel->width());
    encoderRow->addWidget(encoderCombo);
    encoderRow->addWidget(presetCombo);
    encoderRow->addStretch();

    QHBoxLayout* fileRow = row(8);
    fileRow->addWidget(browseButton, 0, Qt::AlignLeft);
    fileRow->addWidget(filePathEdit, 1);
    fileRow->addWidget(recordingStatusLabel);
    fileRow->addWidget(fileEnabledCheck, 0, Qt::AlignLeft);

    QHBoxLayout* segmentRow = row(8);
    segmentRow->addWidget(segmentCheck);
    segmentRow->addWidget(segmentMinutesCombo);
    segmentRow->addWidget(segmentSizeCombo);
    segmentRow->addStretch();

    for (int i = 0; i < kDestinationCount; ++i) {
        QHBoxLayout* destinationRow = row(8);
        destinationRow->addWidget(protocolCombos[i], 0, Qt::AlignLeft);
        destinationRow->addWidget(urlEdits[i], 1);
        destinationRow->addWidget(statusLabels[i]);
        destinationRow->addWidget(streamEnabledChecks[i], 0, Qt::AlignLeft);
    }

    // The stretch pushes the Start/Stop row to the bottom of the panel.
    root->addStretch();

    QHBoxLayout* startRow = row(8);
    startRow->addStretch();
    startRow->addWidget(startStopButton);
}

void OutputSettingsWidget::connectReactions()
{
    connect(browseButton, &QPushButton::clicked, this, [this] { browseOutputFile(); });
    // editingFinished fires on Enter or on focus loss, so the path is saved and announced once per
    // edit rather than for every key.
    connect(filePathEdit, &QLineEdit::editingFinished, this, [this] {
        refreshTargetAvailability();
        saveOutputSettings();
        emit outputFileChanged(filePathEdit->text());
    });
    // This reaction runs on every key, so the tick box becomes available or unavailable as soon as
    // the path turns empty or non-empty.
    connect(filePathEdit, &QLineEdit::textChanged, this, [this](const QString& text) {
        const QString trimmed = text.trimmed();
        filePathEdit->setToolTip(trimmed);
        fileEnabledCheck->setEnabled(!outputActive && !trimmed.isEmpty());
    });
    connect(fileEnabledCheck, &QCheckBox::toggled, this, [this] {
        refreshTargetAvailability();
        saveOutputSettings();
    });

    for (int i = 0; i < kDestinationCount; ++i) {
        // A new address has not been tried yet, so its status goes back to idle.
        connect(urlEdits[i], &QLineEdit::editingFinished, this, [this, i] {
            refreshTargetAvailability();
            setStreamStatus(i, QStringLiteral("idle"));
            saveOutputSettings();
            emit streamSettingsChanged();
        });
        connect(urlEdits[i], &QLineEdit::textChanged, this, [this, i](const QString& text) {
            const QString trimmed = text.trimmed();
            // The screen may be on air: the tip shows the address without its key.
            urlEdits[i]->setToolTip(streamurl::redactUrl(trimmed));
            streamEnabledChecks[i]->setEnabled(!outputActive && !trimmed.isEmpty());
            // Not blocked: a box that was ticked runs its own reaction.
            if (trimmed.isEmpty())
                streamEnabledChecks[i]->setChecked(false);
        });
        connect(protocolCombos[i], &QComboBox::currentTextChanged, this, [this, i] {
            refreshTargetAvailability();
            setStreamStatus(i, QStringLiteral("idle"));
            // Changing the protocol changes the URL placeholder and the protocol tool tip, which
            // retranslateAndRefresh renews.
            retranslateAndRefresh();
            saveOutputSettings();
            emit streamSettingsChanged();
        });
        connect(streamEnabledChecks[i], &QCheckBox::toggled, this, [this] {
            refreshTargetAvailability();
            saveOutputSettings();
        });
    }

    // The check box and both lists share this reaction. The lists are usable only while segmenting
    // is ticked and no output runs.
    auto segmentChanged = [this] {
        const bool enabled = segmentCheck->isChecked() && !outputActive;
        segmentMinutesCombo->setEnabled(enabled);
        segmentSizeCombo->setEnabled(enabled);
        saveOutputSettings();
        emit encodingSettingsChanged();
    };
    connect(segmentCheck, &QCheckBox::toggled, this, segmentChanged);
    connect(segmentMinutesCombo, &QComboBox::currentIndexChanged, this, segmentChanged);
    connect(segmentSizeCombo, &QComboBox::currentIndexChanged, this, segmentChanged);

    // The recommendation is computed for the new size before the 8K rule is checked, and both
    // setting groups are saved. outputWidth and outputHeight are 0 for "Same as Program".
    connect(resolutionCombo, &QComboBox::currentIndexChanged, this, [this] {
        applyRecommendedBitrate();
        enforce8KRules();
        saveOutputSettings();
        saveEncodingSettings();
        emit outputDimensionsChanged(outputWidth(), outputHeight());
    });
    // The timer batches saves of gain steps. See kGainSaveDelayMs.
    gainSaveTimer = new QTimer(this);
    gainSaveTimer->setSingleShot(true);
    gainSaveTimer->setInterval(kGainSaveDelayMs);
    connect(gainSaveTimer, &QTimer::timeout, this, [this] { saveOutputSettings(); });
    // While the slider is dragged, nothing is saved; sliderReleased saves once. Keyboard and wheel
    // steps restart the timer, so a quick run of steps is saved 300 ms after the last one. The
    // gain is sent on every step, for example 150 as 1.5.
    connect(gainSlider, &QSlider::valueChanged, this, [this](int value) {
        updateGainLabel();
        if (!gainSlider->isSliderDown())
            gainSaveTimer->start();
        emit programRecordLinearGainChanged(static_cast<float>(value) / 100.0f);
    });
    connect(gainSlider, &QSlider::sliderReleased, this, [this] {
        gainSaveTimer->stop();
        saveOutputSettings();
    });
    connect(fpsCombo, &QComboBox::currentIndexChanged, this, [this] {
        applyRecommendedBitrate();
        enforce8KRules();
        saveEncodingSettings();
    });
    // A value the operator types or steps ends following. The check box is blocked so that its
    // toggled reaction does not run again; this reaction already saves.
    connect(bitrateSpin, &QSpinBox::valueChanged, this, [this] {
        if (!updatingBitrate) {
            // A value the operator chose ends following.
            bitrateFollowsPreset = false;
            const QSignalBlocker block(followPresetCheck);
            followPresetCheck->setChecked(false);
        }
        saveEncodingSettings();
    });
    // Ticking Auto applies the recommendation at once. Unticking it keeps the current value and
    // makes the field editable while no output runs.
    connect(followPresetCheck, &QCheckBox::toggled, this, [this](bool checked) {
        bitrateFollowsPreset = checked;
        applyRecommendedBitrate();
        bitrateSpin->setEnabled(!bitrateFollowsPreset && !outputActive);
        saveEncodingSettings();
    });
    connect(keyframeSpin, &QSpinBox::valueChanged, this, [this] { saveEncodingSettings(); });
    // The 8K rule is applied after every choice. In the 8K case it sets the list back to the
    // forced item without signals.
    connect(encoderCombo, &QComboBox::currentIndexChanged, this, [this] {
        enforce8KRules();
        saveEncodingSettings();
    });
    connect(presetCombo, &QComboBox::currentIndexChanged, this, [this] {
        enforce8KRules();
        saveEncodingSettings();
    });
    // The panel only asks to start or stop; the owner runs the output and reports back through
    // setOutputActive and setStopping.
    connect(startStopButton, &QPushButton::clicked, this, [this] {
        if (outputActive)
            emit stopOutputRequested();
        else
            emit startOutputRequested();
    });
}

// --- getters ---------------------------------------------------------------

QString OutputSettingsWidget::outputFilePath() const
{
    return filePathEdit->text();
}

int OutputSettingsWidget::streamDestinationCount() const
{
    return kDestinationCount;
}

QString OutputSettingsWidget::streamProtocol(int index) const
{
    if (index < 0 || index >= kDestinationCount)
        return {};
    return protocolCombos[index]->currentText();
}

QString OutputSettingsWidget::streamUrl(int index) const
{
    if (index < 0 || index >= kDestinationCount)
        return {};
    return urlEdits[index]->text();
}

int OutputSettingsWidget::outputWidth() const
{
    // Returns 0 while "Same as Program" is selected; see effectiveOutputSize for the size actually
    // used.
    return resolutionCombo->currentData().toSize().width();
}

int OutputSettingsWidget::outputHeight() const
{
    return resolutionCombo->currentData().toSize().height();
}

float OutputSettingsWidget::programRecordLinearGain() const
{
    // Example: a slider value of 137 gives 1.37.
    return static_cast<float>(gainSlider->value()) / 100.0f;
}

int OutputSettingsWidget::videoBitrateKbps() const
{
    return bitrateSpin->value();
}

double OutputSettingsWidget::outputFps() const
{
    return fpsCombo->currentData().toDouble();
}

int OutputSettingsWidget::keyframeIntervalSeconds() const
{
    return keyframeSpin->value();
}

int OutputSettingsWidget::encoderMode() const
{
    // The index follows the list order: 0 Auto, 1 Hardware, 2 Software.
    return encoderCombo->currentIndex();
}

int OutputSettingsWidget::qualityPreset() const
{
    return presetCombo->currentIndex();
}

bool OutputSettingsWidget::segmentEnabled() const
{
    return segmentCheck->isChecked();
}

qint64 OutputSettingsWidget::segmentDurationMs() const
{
    // Example: 30 minutes gives 1,800,000 ms.
    return static_cast<qint64>(segmentMinutesCombo->currentData().toInt()) * 60000;
}

qint64 OutputSettingsWidget::segmentSizeBytes() const
{
    // The value is widened to 64 bits before the shift, so 4 GiB gives 4,294,967,296 instead of
    // overflowing an int.
    return static_cast<qint64>(segmentSizeCombo->currentData().toInt()) << 30;
}

bool OutputSettingsWidget::fileRecordingEnabled() const
{
    // A ticked box with an empty or blank path does not count as enabled.
    return fileEnabledCheck->isChecked() && !filePathEdit->text().trimmed().isEmpty();
}

bool OutputSettingsWidget::streamDestinationEnabled(int index) const
{
    if (index < 0 || index >= kDestinationCount)
        return false;
    // Like the file target, a destination counts only when its box is ticked and its URL is not
    // blank.
    return streamEnabledChecks[index]->isChecked() && !urlEdits[index]->text().trimmed().isEmpty();
}

// --- setters ---------------------------------------------------------------

void OutputSettingsWidget::setCanvasSize(QSize size)
{
    // Sizes that are not positive and repeats of the current size are ignored.
    if (size.width() <= 0 || size.height() <= 0 || size == canvasSize)
        return;
    canvasSize = size;
    updateCanvasLabels();
    const QSize chosen = resolutionCombo->currentData().toSize();
    // An explicit resolution does not depend on the canvas, so only "Same as Program" needs a new
    // recommendation and a new 8K check.
    if (chosen.width() > 0 && chosen.height() > 0)
        return;
    applyRecommendedBitrate();
    enforce8KRules();
    emit encodingSettingsChanged();
}

void OutputSettingsWidget::setStopping(bool value)
{
    stopping = value;
    // The button stays disabled until setOutputActive(false) clears stopping and enables it again.
    startStopButton->setEnabled(!stopping);
    refreshStartStop();
}

void OutputSettingsWidget::setChineseUi(bool chinese)
{
    chineseUi = chinese;
    retranslateAndRefresh();
}

void OutputSettingsWidget::setStreamStatus(int index, const QString& status, const MediaFailure& problem)
{
    if (index < 0 || index >= kDestinationCount)
        return;
    QLabel* label = statusLabels[index];
    // The property and the problem are stored before retranslateAndRefresh, which builds the label
    // text and tool tip from them.
    label->setProperty("streamStatus", status);
    statusProblems[index] = problem;
    label->setStyleSheet(QString::fromLatin1(kStatusStyle).arg(outputrules::statusColor(status)));
    retranslateAndRefresh();
}

void OutputSettingsWidget::setRecordingStopped()
{
    // The label stays visible until the next run starts; see setOutputActive.
    recordingStatusLabel->setVisible(true);
    retranslateAndRefresh();
}

void OutputSettingsWidget::setOutputActive(bool active)
{
    // A new run records again.
    if (active && !outputActive)
        recordingStatusLabel->setVisible(false);
    outputActive = active;
    if (!active)
        stopping = false;
    startStopButton->setEnabled(true);

    // The text fields become read-only rather than disabled, while the lists and buttons below are
    // disabled.
    filePathEdit->setReadOnly(active);
    for (QLineEdit* url : std::as_const(urlEdits))
        url->setReadOnly(active);

    QList<QWidget*> locked{browseButton,    resolutionLabel, resolutionCombo, followPresetCheck, keyframeSpin,
                           fpsCombo,        encoderCombo,    presetCombo,     segmentCheck};
    for (QComboBox* protocol : std::as_const(protocolCombos))
        locked.append(protocol);
    for (QWidget* w : std::as_const(locked))
        w->setEnabled(!active);

    // The bitrate field stays locked while it follows the recommendation, even with no output
    // running.
    bitrateSpin->setEnabled(!active && !bitrateFollowsPreset);
    fileEnabledCheck->setEnabled(!active && !filePathEdit->text().trimmed().isEmpty());
    for (int i = 0; i < kDestinationCount; ++i)
        streamEnabledChecks[i]->setEnabled(!active && !urlEdits[i]->text().trimmed().isEmpty());
    segmentMinutesCombo->setEnabled(!active && segmentCheck->isChecked());
    segmentSizeCombo->setEnabled(!active && segmentCheck->isChecked());

    // Of the texts only the button's follow the run.
    refreshStartStop();
    // The encoder and preset lists were just enabled in the locked list above, so the 8K rule has
    // to be applied after it to lock them again where it demands.
    enforce8KRules();
    // After a run ends, this decides again whether Start can be pressed, based on the targets that
    // are set.
    refreshTargetAvailability();
}

// --- rules -------------------------------------------------------------------

QString OutputSettingsWidget::defaultOutputFilePath()
{
    // Falls back from the Movies folder to Documents, then to the home folder. The file is
    // output.mp4 under <location>/<organisation>/<application>.
    QString location = QStandardPaths::writableLocation(QStandardPaths::MoviesLocation);
    if (location.trimmed().isEmpty())
        location = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (location.trimmed().isEmpty())
        location = QDir::homePath();
    const QString folder = QDir(location).filePath(
        QStringLiteral("%1/%2").arg(QLatin1String(settingsstore::kOrganisation), QLatin1String(settingsstore::kApplication)));
    QDir().mkpath(folder); // a failure shows when recording starts
    return QDir(folder).filePath(QStringLiteral("output.mp4"));
}

bool OutputSettingsWidget::isLegacyDefaultOutputPath(const QString& path)
{
    if (path.trimmed().isEmpty())
        return false;
    // The old default is output.mp4 in the executable's folder. Both paths are made absolute and
    // cleaned, then compared without regard to case, so "./Output.MP4" from that folder also
    // matches.
    const QString legacy = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("output.mp4"));
    const QString a = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    const QString b = QDir::cleanPath(QFileInfo(legacy).absoluteFilePath());
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

QSize OutputSettingsWidget::effectiveOutputSize() const
{
    // When the list does not exist yet, or item 0 (0x0) is chosen, the canvas size is used. For
    // example, a 2560x1440 canvas with "Same as Program" gives 2560x1440.
    const QSize chosen = resolutionCombo ? resolutionCombo->currentData().toSize() : QSize();
    if (chosen.width() >= 1 && chosen.height() >= 1)
        return chosen;
    return canvasSize;
}

int OutputSettingsWidget::recommendedBitrateKbps() const
{
    return recommendEncodingSettings(effectiveOutputSize(), outputFps()).kbps;
}

// Does nothing unless the bitrate follows. The blocker keeps the bitrate field's reaction from
// running, so setting the recommendation neither ends following nor saves.
void OutputSettingsWidget::applyRecommendedBitrate()
{
    if (!bitrateFollowsPreset)
        return;
    const QSignalBlocker block(bitrateSpin);
    updatingBitrate = true;
    bitrateSpin->setValue(recommendedBitrateKbps());
    updatingBitrate = false;
}

void OutputSettingsWidget::enforce8KRules()
{
    const outputrules::EightKDecision d =
        outputrules::eightKRule(effectiveOutputSize(), outputFps(), outputActive, chineseUi);
    // The blockers keep these forced changes from running the list reactions, which would apply
    // the rule again and save.
    if (d.forceHardwareEncoder && encoderCombo->currentIndex() != kEncoderHardware) {
        const QSignalBlocker block(encoderCombo);
        encoderCombo->setCurrentIndex(kEncoderHardware);
    }
    if (d.forcePerformancePreset && presetCombo->currentIndex() != kPresetPerformance) {
        const QSignalBlocker block(presetCombo);
        presetCombo->setCurrentIndex(kPresetPerformance);
    }
    encoderCombo->setEnabled(d.encoderEnabled);
    // Outside 8K the decision's tool tips are empty, so these calls clear an earlier 8K tip.
    encoderCombo->setToolTip(d.encoderToolTip);
    presetCombo->setEnabled(d.presetEnabled);
    presetCombo->setToolTip(d.presetToolTip);
}

void OutputSettingsWidget::refreshTargetAvailability()
{
    // The blockers stay in force until the function returns, so unticking a box here does not run
    // its toggled reaction, which would call this function again and save.
    const QSignalBlocker blockFile(fileEnabledCheck);
    std::vector<QSignalBlocker> blockStreams;
    blockStreams.reserve(streamEnabledChecks.size());
    for (QCheckBox* box : std::as_const(streamEnabledChecks))
        blockStreams.emplace_back(box);

    const bool havePath = !filePathEdit->text().trimmed().isEmpty();
    if (!havePath) {
        fileEnabledCheck->setChecked(false);
        fileEnabledCheck->setEnabled(false);
    } else {
        fileEnabledCheck->setEnabled(!outputActive);
    }
    // A target is available when the file is ticked or any destination with a URL is ticked.
    bool available = havePath && fileEnabledCheck->isChecked();

    for (int i = 0; i < kDestinationCount; ++i) {
        QCheckBox* box = streamEnabledChecks[i];
        const bool haveUrl = !urlEdits[i]->text().trimmed().isEmpty();
        if (!haveUrl) {
            box->setChecked(false);
            box->setEnabled(false);
        } else {
            box->setEnabled(!outputActive);
        }
        available = available || (haveUrl && box->isChecked());
    }

    // During a run or a stop the button is left alone, so Stop stays available.
    if (!outputActive && !stopping)
        startStopButton->setEnabled(available);
    emit outputTargetsChanged();
}

void OutputSettingsWidget::saveOutputSettings()
{
    auto s = openStore();
    // Paths and URLs are stored trimmed.
    s->setValue(kKeyFilePath, filePathEdit->text().trimmed());
    s->setValue(kKeyFileEnabled, fileEnabledCheck->isChecked());
    s->setValue(kKeySegmentEnabled, segmentCheck->isChecked());
    s->setValue(kKeySegmentMinutes, segmentMinutesCombo->currentData().toInt());
    s->setValue(kKeySegmentGiB, segmentSizeCombo->currentData().toInt());
    // These null checks let the constructor call this before the resolution list, the slider and
    // the timer exist.
    if (resolutionCombo)
        s->setValue(kKeyResolution, resolutionCombo->currentData().toSize());
    if (gainSlider)
        s->setValue(kKeyGainPercent, gainSlider->value());
    if (gainSaveTimer)
        gainSaveTimer->stop(); // the pending gain is written now
    for (int i = 0; i < kDestinationCount; ++i) {
        s->setValue(streamKey(i, "protocol"), protocolCombos[i]->currentText());
        s->setValue(streamKey(i, "url"), urlEdits[i]->text().trimmed());
        s->setValue(streamKey(i, "enabled"), streamEnabledChecks[i]->isChecked());
    }
    syncPrivately(std::move(s));
}

// Saves the encoding group and then tells the owner that the encoding changed.
void OutputSettingsWidget::saveEncodingSettings()
{
    {
        auto s = openStore();
        s->setValue(kKeyBitrate, bitrateSpin->value());
        s->setValue(kKeyFollow, bitrateFollowsPreset);
        s->setValue(kKeyFps, outputFps());
        s->setValue(kKeyKeyframe, keyframeSpin->value());
        s->setValue(kKeyEncoderMode, encoderCombo->currentIndex());
        s->setValue(kKeyQualityPreset, presetCombo->currentIndex());
        syncPrivately(std::move(s));
    }
    emit encodingSettingsChanged();
}

void OutputSettingsWidget::browseOutputFile()
{
    QString current = filePathEdit->text();
    if (current.trimmed().isEmpty())
        current = defaultOutputFilePath();
    // The dialog starts at output.mp4 in the current file's folder. For example, /x/rec/show.mkv
    // starts the dialog at /x/rec/output.mp4.
    const QString start = QDir(QFileInfo(current).absolutePath()).filePath(QStringLiteral("output.mp4"));
    // Qt's own dialog: the same on every desktop, and a test can answer it.
    const QString answer = filechooser::saveFileName(
        this, uiText(chineseUi, "Output File", "输出文件"), start,
        QStringLiteral("MP4 (*.mp4);;MKV (*.mkv);;AVI (*.avi)"), QFileDialog::DontUseNativeDialog);
    // An empty answer means the dialog was cancelled, and nothing changes.
    if (answer.isEmpty())
        return;
    filePathEdit->setText(answer);
    refreshTargetAvailability();
    saveOutputSettings();
    emit outputFileChanged(answer);
}

// --- texts -------------------------------------------------------------------

void OutputSettingsWidget::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    // A new font or style changes the text sizes, so the label widths and field heights are
    // measured again.
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange)
        fitToText();
}

void OutputSettingsWidget::fitToText()
{
    // Returns until both labels exist.
    if (!resolutionLabel || !gainLabel)
        return;
    // The two row labels share the Browse button's column unless their texts
    // need more, measured in the font and padding they are drawn with.
    resolutionLabel->ensurePolished();
    gainLabel->ensurePolished();
    // Both labels get the same width. For example, if the gain label needs 95 px and the
    // resolution label 70 px, both become 95 px, wider than the button's 80 px.
    const int labelWidth =
        std::max({kBrowseButtonWidth, resolutionLabel->sizeHint().width(), gainLabel->sizeHint().width()});
    resolutionLabel->setFixedWidth(labelWidth);
    gainLabel->setFixedWidth(labelWidth);

    // No field gets less height than its text needs, in either language.
    QList<QWidget*> fields{filePathEdit, resolutionCombo, fpsCombo, bitrateSpin, keyframeSpin,
                           encoderCombo, presetCombo, segmentMinutesCombo, segmentSizeCombo};
    for (int i = 0; i < kDestinationCount; ++i)
        fields << protocolCombos[i] << urlEdits[i];
    for (QWidget* field : std::as_const(fields)) {
        if (field)
            field->setMinimumHeight(uitheme::fieldHeight(field->font()));
    }
}

void OutputSettingsWidget::updateCanvasLabels()
{
    const QString same = uiText(chineseUi, "Same as Program", "与节目相同");
    // With a known canvas, item 0 reads, for example, "Same as Program (1920 x 1080)"; otherwise
    // it reads the bare text.
    if (canvasSize.width() > 0 && canvasSize.height() > 0)
        resolutionCombo->setItemText(0, QStringLiteral("%1 (%2 x %3)").arg(same).arg(canvasSize.width()).arg(canvasSize.height()));
    else
        resolutionCombo->setItemText(0, same);
    resolutionCombo->setToolTip(uiText(chineseUi,
                                       "Recording and streaming use the effective canvas resolution. The resolution "
                                       "is locked while output is active.",
                                       "录制和推流使用当前有效画布分辨率；输出期间分辨率保持锁定。"));
    resolutionLabel->setToolTip(QStringLiteral("%1: %2 x %3")
                                    .arg(uiText(chineseUi, "Current canvas", "当前画布"))
                                    .arg(canvasSize.width())
                                    .arg(canvasSize.height()));
}

void OutputSettingsWidget::refreshStartStop()
{
    // The button's style sheet is set only when it differs from the current one.
    const outputrules::StartStopLook look = outputrules::startStopLook(outputActive, stopping, chineseUi);
    startStopButton->setText(look.text);
    startStopButton->setToolTip(look.toolTip);
    // Setting a style sheet polishes the button again, even the same one.
    if (startStopButton->styleSheet() != look.styleSheet)
        startStopButton->setStyleSheet(look.styleSheet);
}

void OutputSettingsWidget::updateGainLabel()
{
    gainValueLabel->setText(outputrules::gainText(gainSlider->value()));
}

// This runs after a language change and also after status and protocol changes, so every text in
// the panel is rebuilt from the current state.
void OutputSettingsWidget::retranslateAndRefresh()
{
    const bool zh = chineseUi;
    browseButton->setText(uiText(zh, "Browse...", "选择文件..."));
    segmentCheck->setText(uiText(zh, "Segment recording", "录制分段"));
    segmentCheck->setToolTip(uiText(zh, "Start a new file at a keyframe when either limit is reached",
                                    "达到时间或大小限制后在关键帧处开始新文件"));
    resolutionLabel->setText(uiText(zh, "Resolution", "输出分辨率"));
    updateCanvasLabels();
    gainLabel->setText(uiText(zh, "Output Gain", "输出增益"));
    // fitToText runs after the label texts are set, because the widths it gives depend on them.
    fitToText();
    gainSlider->setToolTip(uiText(zh,
                                  "Adjusts the program gain for recording and streaming only. It does not affect "
                                  "channel mixing or monitoring.",
                                  "仅调整录制和推流的节目增益，不影响通道混音或监听。"));
    encodingLabel->setText(uiText(zh, "Encoding", "编码"));
    encodingLabel->setToolTip(uiText(zh, "All enabled destinations share one encoder to minimize CPU/GPU load.",
                                     "所有启用的输出目标共用一个编码器，以降低 CPU/GPU 负载。"));
    // The special text shows in place of 0 kbps.
    bitrateSpin->setSpecialValueText(uiText(zh, "Auto", "自动"));
    bitrateSpin->setToolTip(uiText(zh, "Video bitrate", "视频码率"));
    keyframeSpin->setToolTip(uiText(zh, "Keyframe interval", "关键帧间隔"));
    fpsCombo->setToolTip(uiText(zh, "Output frame rate", "输出帧率"));
    followPresetCheck->setText(uiText(zh, "Auto", "自动"));
    followPresetCheck->setToolTip(uiText(zh,
                                         "Follow the recommended bitrate for the selected resolution and frame rate",
                                         "根据所选分辨率和帧率自动使用推荐码率"));
    encoderCombo->setItemText(0, uiText(zh, "Auto", "自动"));
    encoderCombo->setItemText(1, uiText(zh, "Hardware", "硬件"));
    encoderCombo->setItemText(2, uiText(zh, "Software", "软件"));
    presetCombo->setItemText(0, uiText(zh, "Performance", "性能"));
    presetCombo->setItemText(1, uiText(zh, "Balanced", "均衡"));
    presetCombo->setItemText(2, uiText(zh, "Quality", "质量"));

    refreshStartStop();

    for (int i = 0; i < kDestinationCount; ++i)
        urlEdits[i]->setPlaceholderText(outputrules::urlPlaceholder(protocolCombos[i]->currentText(), i + 1, zh));
    for (QComboBox* protocol : std::as_const(protocolCombos))
        protocol->setToolTip(outputrules::protocolToolTip(protocol->currentText(), zh));
    fileEnabledCheck->setToolTip(translateUiText(QStringLiteral("Enable file recording"), zh));
    for (int i = 0; i < kDestinationCount; ++i) {
        streamEnabledChecks[i]->setToolTip(
            translateUiText(QStringLiteral("Enable stream destination %1").arg(i + 1), zh));
        // The label text comes from the status word stored in the label's property by
        // setStreamStatus.
        statusLabels[i]->setText(outputrules::statusText(statusLabels[i]->property("streamStatus").toString(), zh));
        statusLabels[i]->setToolTip(outputrules::statusToolTip(i + 1, statusProblems[i], zh));
    }
    recordingStatusLabel->setText(uiText(zh, "Recording stopped", "录制已停止"));
    recordingStatusLabel->setToolTip(uiText(zh,
                                            "The recording could not be written and has stopped; the streams go on.",
                                            "录制文件无法写入，录制已停止；推流继续进行。"));

    // The 8K rule is applied again so that its tool tips appear in the new language.
    enforce8KRules();
}
