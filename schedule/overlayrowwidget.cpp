/*
 * An editor row for one overlay clip: its times, its kind (text, video or image), the media path
 * or the text with its effects, and its placement in whole pixels of the reference canvas. The
 * clip holds placement as fractions of the picture; showFraction records each fraction together
 * with the pixel value it produced, and fractionOf returns that exact fraction unless the box now
 * reads otherwise, so loading and saving an untouched row loses nothing to rounding. A kind change
 * goes through updateKindVisibility, which also drops the media state of the other kinds; loadClip
 * therefore sets the kind first, then the path, then the boxes. toClip reads everything back
 * against the window's base time.
 */
#include "schedule/overlayrowwidget.h"

#include "engine/canvasgeometry.h"
#include "schedule/arrangementfile.h"
#include "schedule/cliprowcommon.h"
#include "ui/common/elidedpathedit.h"
#include "ui/common/filechooser.h"
#include "schedule/programarrangementwindow.h"
#include "schedule/scheduledatetimewidget.h"
#include "ui/common/texteffectdialog.h"
#include "ui/common/uitranslation.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDate>
#include <QDoubleSpinBox>
#include <QFileInfo>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTime>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

using uitranslation::uiText;

namespace {

// Positions and sizes in whole pixels of the reference canvas.
constexpr int kPixelMax = 2000;
// Default x and y of a new row, in reference-canvas pixels, until a clip is loaded.
constexpr int kPositionDefault = 12;
// Smallest width and height the size boxes accept.
constexpr int kSizeMin = 16;
constexpr int kWidthDefault = 320;
constexpr int kHeightDefault = 180;
constexpr double kOpacityStep = 0.05;
constexpr int kOpacityDecimals = 2;
constexpr int kIdEditWidth = 80;
// An empty or tiny text still gets a box as large as the smallest media box.
constexpr int kMinTextBoxPx = kSizeMin;
// A text's opacity is held as 0 to 255; it is divided by this to show on the 0 to 1 opacity box.
constexpr int kOpaque = 255;
constexpr int kTextFontPointSize = 28;
constexpr char kTextFontFamily[] = "Microsoft YaHei";

// Clamped to the box first, so that any double a file held converts safely;
// the box would clamp the result to the same value.
int roundedForBox(double value, const QSpinBox* box)
{
    // Example: a file holding 1e12 for x is clamped to the box maximum before lround, so the int
    // conversion cannot overflow; 12.5 rounds away from zero to 13.
    return int(std::lround(std::clamp(value, double(box->minimum()), double(box->maximum()))));
}

// The renderer divides by the viewport; a record from the dialog or an older
// file may carry 0 or the "unset" -1.
void keepViewportPositive(TextOverlayData& data)
{
    // Each axis is checked on its own; 1 is the value a new row starts with.
    if (data.scrollViewportWidth <= 0)
        data.scrollViewportWidth = 1;
    if (data.scrollViewportHeight <= 0)
        data.scrollViewportHeight = 1;
}

// QSpinBox keeps the value inside minimum to kPixelMax, so a value outside that range is clamped
// by the box.
QSpinBox* makePixelBox(QWidget* parent, int minimum, int value)
{
    auto* box = new QSpinBox(parent);
    box->setRange(minimum, kPixelMax);
    box->setValue(value);
    return box;
}

} // namespace

// Static texts are written in Chinese here; the window translates them. The constructor ends by
// calling updateKindVisibility so the widgets match the first kind, text.
OverlayRowWidget::OverlayRowWidget(ProgramArrangementWindow* window, QWidget* parent)
    : QFrame(parent), window(window)
{
    // A new row's text starts white at 28 points with a viewport of 1 on both axes, so the
    // renderer never divides by zero before the effects dialog is opened.
    textData.font = QFont(QString::fromLatin1(kTextFontFamily), kTextFontPointSize);
    textData.fontColor = Qt::white;
    textData.scrollViewportWidth = 1.0;
    textData.scrollViewportHeight = 1.0;

    setFrameShape(QFrame::StyledPanel);
    // The window's style sheet draws frames of this name as cards.
    setObjectName(QStringLiteral("arrangementCard"));

    auto* rowLayout = new QVBoxLayout(this);
    rowLayout->setContentsMargins(10, 8, 10, 8);
    rowLayout->setSpacing(8);

    // A new row runs from 00:00 to 01:00 local time today; loadClip replaces both.
    const QDate today = QDate::currentDate();

    auto* timeLine = new QHBoxLayout;
    {
        // The id stays hidden: the window names the rows itself.
        auto* idLabel = new QLabel(QStringLiteral("ID"), this);
        // Hidden, yet still the carrier of the clip id: loadClip writes it and toClip reads it
        // back.
        idEdit = new QLineEdit(this);
        idEdit->setPlaceholderText(QStringLiteral("id"));
        idEdit->setFixedWidth(kIdEditWidth);
        idLabel->hide();
        idEdit->hide();
        startEdit = new ScheduleDateTimeWidget(this);
        startEdit->setDateTime(QDateTime(today, QTime(0, 0), Qt::LocalTime));
        endEdit = new ScheduleDateTimeWidget(this);
        endEdit->setDateTime(QDateTime(today, QTime(1, 0), Qt::LocalTime));
        // Checked means the clip has no end; toClip then gives an end of 0.
        untilStoppedCheck = new QCheckBox(QStringLiteral("持续"), this);
        timeLine->addWidget(idLabel);
        timeLine->addWidget(idEdit);
        timeLine->addWidget(new QLabel(QStringLiteral("开始"), this));
        timeLine->addWidget(startEdit, 1);
        timeLine->addWidget(new QLabel(QStringLiteral("结束"), this));
        timeLine->addWidget(endEdit, 1);
        timeLine->addWidget(untilStoppedCheck);
    }
    rowLayout->addLayout(timeLine);

    auto* advancedButton = new QPushButton(QStringLiteral("高级设置"), this);
    auto* contentLine = new QHBoxLayout;
    {
        kindCombo = new QComboBox(this);
        kindCombo->addItem(QStringLiteral("文字"), OverlayClipKind::Text);
        kindCombo->addItem(QStringLiteral("视频"), OverlayClipKind::Video);
        kindCombo->addItem(QStringLiteral("图片"), OverlayClipKind::Image);
        // The main window converts the item texts when the language
        // changes; the width follows them instead of keeping the first one.
        kindCombo->setSizeAdjustPolicy(QComboBox::AdjustToContents);
        textEdit = new QLineEdit(this);
        textEdit->setPlaceholderText(QStringLiteral("叠加文字内容"));
        effectsButton = new QPushButton(QStringLiteral("文字特效…"), this);
        videoButton = new QPushButton(QStringLiteral("选择视频…"), this);
        imageButton = new QPushButton(QStringLiteral("选择图片…"), this);
        pathEdit = new ElidedPathEdit(this);
        pathEdit->setPlaceholderText(QStringLiteral("视频文件路径 / 单张叠加图片路径"));
        advancedButton->setCheckable(true);
        deleteButton = new QPushButton(QStringLiteral("删除"), this);
        contentLine->addWidget(new QLabel(QStringLiteral("叠加"), this));
        contentLine->addWidget(kindCombo);
        contentLine->addWidget(textEdit, 1);
        contentLine->addWidget(effectsButton);
        contentLine->addWidget(videoButton);
        contentLine->addWidget(imageButton);
        contentLine->addWidget(pathEdit, 1);
        contentLine->addWidget(advancedButton);
        contentLine->addWidget(deleteButton);
    }
    rowLayout->addLayout(contentLine);

    auto* advancedPanel = new QWidget(this);
    {
        auto* layout = new QHBoxLayout(advancedPanel);
        layout->setContentsMargins(0, 0, 0, 0);
        xSpin = makePixelBox(advancedPanel, 0, kPositionDefault);
        ySpin = makePixelBox(advancedPanel, 0, kPositionDefault);
        wLabel = new QLabel(QStringLiteral("W"), advancedPanel);
        wSpin = makePixelBox(advancedPanel, kSizeMin, kWidthDefault);
        hLabel = new QLabel(QStringLiteral("H"), advancedPanel);
        hSpin = makePixelBox(advancedPanel, kSizeMin, kHeightDefault);
        opacitySpin = new QDoubleSpinBox(advancedPanel);
        opacitySpin->setDecimals(kOpacityDecimals);
        opacitySpin->setRange(0.0, 1.0);
        opacitySpin->setSingleStep(kOpacityStep);
        opacitySpin->setValue(1.0);
        layout->addWidget(new QLabel(QStringLiteral("X"), advancedPanel));
        layout->addWidget(xSpin);
        layout->addWidget(new QLabel(QStringLiteral("Y"), advancedPanel));
        layout->addWidget(ySpin);
        layout->addWidget(wLabel);
        layout->addWidget(wSpin);
        layout->addWidget(hLabel);
        layout->addWidget(hSpin);
        layout->addWidget(new QLabel(QStringLiteral("Opacity"), advancedPanel));
        layout->addWidget(opacitySpin);
        layout->addStretch();
    }
    // Hidden until advancedButton is checked; toggling the button shows and hides it.
    advancedPanel->hide();
    rowLayout->addWidget(advancedPanel);

    scrollPanel = new QWidget(this);
    {
        auto* layout = new QHBoxLayout(scrollPanel);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(10);
        scrollCheck = new QCheckBox(QStringLiteral("横向滚动"), scrollPanel);
        directionCombo = new QComboBox(scrollPanel);
        directionCombo->addItem(QStringLiteral("无"), TextOverlayData::kScrollNone);
        directionCombo->addItem(QStringLiteral("左→右"), TextOverlayData::kScrollLeftToRight);
        directionCombo->addItem(QStringLiteral("右→左"), TextOverlayData::kScrollRightToLeft);
        directionCombo->setSizeAdjustPolicy(QComboBox::AdjustToContents);
        layout->addWidget(new QLabel(QStringLiteral("文字滚动"), scrollPanel));
        layout->addWidget(scrollCheck);
        layout->addWidget(new QLabel(QStringLiteral("方向"), scrollPanel));
        layout->addWidget(directionCombo);
        layout->addStretch();
    }
    rowLayout->addWidget(scrollPanel);

    untilStoppedCheck->setObjectName(QLatin1String(kClipRowCheckName));
    scrollCheck->setObjectName(QLatin1String(kClipRowCheckName));
    kindCombo->setObjectName(QLatin1String(kClipRowKindListName));
    directionCombo->setObjectName(QLatin1String(kClipRowDirectionListName));

    connect(advancedButton, &QPushButton::toggled, advancedPanel, &QWidget::setVisible);
    // The end field is usable only while the clip has an end; showClipTimes relies on this
    // connection to disable it when it checks the box.
    connect(untilStoppedCheck, &QCheckBox::toggled, endEdit, [this](bool checked) { endEdit->setEnabled(!checked); });
    connect(kindCombo, &QComboBox::currentIndexChanged, this, [this] { updateKindVisibility(); });
    connect(videoButton, &QPushButton::clicked, this, [this] { onBrowseOverlayVideo(); });
    connect(imageButton, &QPushButton::clicked, this, [this] { onBrowseOverlayImage(); });
    connect(effectsButton, &QPushButton::clicked, this, [this] { onEditTextEffects(); });
    // Index 1 is the first real direction, left to right, after the "none" entry at index 0.
    connect(scrollCheck, &QCheckBox::toggled, directionCombo, [this](bool checked) {
        directionCombo->setEnabled(checked);
        // Scrolling asked for without a direction: offer the first one.
        if (checked && directionCombo->currentData().toInt() == TextOverlayData::kScrollNone)
            directionCombo->setCurrentIndex(1);
    });
    // The window removes the row; a row without a window ignores the click.
    connect(deleteButton, &QPushButton::clicked, this, [this] {
        if (this->window)
            this->window->removeOverlayRow(this);
    });

    updateKindVisibility();
}

int OverlayRowWidget::currentKind() const
{
    // The OverlayClipKind value stored as item data, not the index, so translating or re-sizing
    // the item texts does not change it.
    return kindCombo->currentData().toInt();
}

// Example: a fraction f shown as 213 pixels records {f, 213}; while the box still reads 213,
// fractionOf gives back f itself rather than 213 divided by the reference length.
void OverlayRowWidget::showFraction(QSpinBox* box, ShownFraction& shown, double fraction, double referenceLength)
{
    box->setValue(roundedForBox(fraction * referenceLength, box));
    shown = {fraction, box->value()};
}

// Example: shown {f, 213}: box at 213 returns f; changed to 214 and back to 213 still returns f;
// left at 214 returns 214 / referenceLength.
double OverlayRowWidget::fractionOf(const QSpinBox* box, const ShownFraction& shown, double referenceLength)
{
    // Compared by what the box shows, so an edit taken back counts as none.
    return box->value() == shown.pixels ? shown.fraction : box->value() / referenceLength;
}

QRectF OverlayRowWidget::rectFromBoxes() const
{
    // Each axis is divided by its own reference length; for a text clip toClip replaces the size
    // with the measured text box.
    return QRectF(fractionOf(xSpin, shownX, kReferenceCanvasWidth), fractionOf(ySpin, shownY, kReferenceCanvasHeight),
                  fractionOf(wSpin, shownW, kReferenceCanvasWidth), fractionOf(hSpin, shownH, kReferenceCanvasHeight));
}

void OverlayRowWidget::showWidgetsForKind()
{
    const int kind = currentKind();
    const bool text = kind == OverlayClipKind::Text;
    textEdit->setVisible(text);
    effectsButton->setVisible(text);
    scrollPanel->setVisible(text);
    videoButton->setVisible(kind == OverlayClipKind::Video);
    imageButton->setVisible(kind == OverlayClipKind::Image);
    // A text has no path and no size of its own to edit: its box is measured from the font in
    // toClip.
    for (QWidget* w : {static_cast<QWidget*>(pathEdit), static_cast<QWidget*>(wLabel),
                       static_cast<QWidget*>(wSpin), static_cast<QWidget*>(hLabel), static_cast<QWidget*>(hSpin)})
        w->setVisible(!text);
    // The clip's opacity reaches only image overlays; a text keeps its own.
    opacitySpin->setEnabled(kind == OverlayClipKind::Image);
}

// Runs on every kind change, including the one loadClip triggers before it sets the new path.
void OverlayRowWidget::updateKindVisibility()
{
    showWidgetsForKind();
    // pathEdit keeps showing the dropped file until something else is chosen.
    switch (currentKind()) {
    case OverlayClipKind::Text:
        path.clear();
        imageDirectory.clear();
        break;
    case OverlayClipKind::Video:
        imageDirectory.clear();
        break;
    default:
        path.clear();
        break;
    }
}

void OverlayRowWidget::browseMediaFile(const QString& title, const QString& filter)
{
    // Opens in the folder of the current path, or the chooser's default when there is none.
    const QString startFolder = path.isEmpty() ? QString() : QFileInfo(path).absolutePath();
    const QString file = filechooser::openFileName(this, title, startFolder, filter);
    // A cancelled dialog leaves path, folder and field as they were.
    if (file.isEmpty())
        return;
    // Whether it exists is checked when the window builds the arrangement.
    path = file;
    // A chosen file replaces any legacy folder the clip named.
    imageDirectory.clear();
    pathEdit->setText(file);
}

void OverlayRowWidget::onBrowseOverlayVideo()
{
    const bool chinese = clipRowChineseUi(window);
    browseMediaFile(uiText(chinese, "Select overlay video", "选择叠加视频"),
                    uiText(chinese, "Video (*.mp4 *.avi *.mov *.mkv);;All Files (*)",
                           "视频 (*.mp4 *.avi *.mov *.mkv);;所有文件 (*)"));
}

void OverlayRowWidget::onBrowseOverlayImage()
{
    const bool chinese = clipRowChineseUi(window);
    browseMediaFile(uiText(chinese, "Select overlay image", "选择叠加图片"),
                    uiText(chinese, "Image (*.png *.jpg *.jpeg *.bmp *.webp *.gif);;All Files (*)",
                           "图片 (*.png *.jpg *.jpeg *.bmp *.webp *.gif);;所有文件 (*)"));
}

TextOverlayData OverlayRowWidget::textDataFromWidgets() const
{
    // Starts from the effects last accepted, then takes the text, position and scroll from the
    // widgets; opacity stays as textData holds it, since the opacity box is disabled for text.
    TextOverlayData data = textData;
    data.text = textEdit->text();
    data.posX = fractionOf(xSpin, shownX, kReferenceCanvasWidth);
    data.posY = fractionOf(ySpin, shownY, kReferenceCanvasHeight);
    data.scrollable = scrollCheck->isChecked();
    // With scrolling unchecked kScrollNone is stored, whatever the direction list shows.
    data.scrollDirection = data.scrollable ? directionCombo->currentData().toInt() : TextOverlayData::kScrollNone;
    return data;
}

void OverlayRowWidget::showTextData(const TextOverlayData& data)
{
    textEdit->setText(data.text);
    showFraction(xSpin, shownX, data.posX, kReferenceCanvasWidth);
    showFraction(ySpin, shownY, data.posY, kReferenceCanvasHeight);
    // Display only: 255 shows 1.00 and 128 shows 0.50; the box is disabled for text and never read
    // back into the text.
    opacitySpin->setValue(std::clamp(double(data.opacity) / kOpaque, 0.0, 1.0));
    scrollCheck->setChecked(data.scrollable);
    // A direction not in the list leaves the list at its current entry.
    const int direction = directionCombo->findData(data.scrollDirection);
    if (direction >= 0)
        directionCombo->setCurrentIndex(direction);
    directionCombo->setEnabled(data.scrollable);
}

void OverlayRowWidget::onEditTextEffects()
{
    // Takes the widgets' current edits first, so the dialog opens on what the row shows and a
    // cancel keeps them.
    textData = textDataFromWidgets();
    TextEffectDialog dialog(this);
    dialog.setTextData(textData);
    if (dialog.exec() != QDialog::Accepted)
        return;
    // The accepted data replaces everything, then its position and scroll are pushed back into the
    // widgets.
    textData = dialog.currentData();
    keepViewportPositive(textData);
    showTextData(textData);
}

OverlayClip OverlayRowWidget::toClip(const QDateTime& base) const
{
    OverlayClip clip;
    // Trimmed only; the row does not check it for emptiness or duplicates.
    clip.id = idEdit->text().trimmed();
    clip.startMs = clipStartMs(base, startEdit);
    clip.endMs = clipEndMs(base, endEdit, untilStoppedCheck);
    clip.overlayKind = currentKind();
    // Read for every kind; of the overlays, only the image binding passes it on.
    clip.opacity = opacitySpin->value();

    QRectF rect = rectFromBoxes();
    if (clip.overlayKind == OverlayClipKind::Text) {
        clip.textData = textDataFromWidgets();
        keepViewportPositive(clip.textData);
        // A text is placed by its position alone; the box only gives the
        // clip a rectangle of the text's drawn size.
        const TextOverlayData& d = clip.textData;
        const QFontMetrics metrics(styledTextFont(d.font, d.bold, d.italic, d.underline, d.strikeOut));
        // Example: a text drawn 90 pixels wide and 10 high gets a 90 by 16 box, converted to
        // fractions like the media boxes.
        const int boxWidth = std::max(kMinTextBoxPx, metrics.horizontalAdvance(d.text));
        const int boxHeight = std::max(kMinTextBoxPx, metrics.height());
        rect.setSize(fromReferenceCanvasRect(QRectF(0, 0, boxWidth, boxHeight)).size());
    } else {
        // Only an image path is trimmed; a video path may be any source text.
        clip.path = clip.overlayKind == OverlayClipKind::Video ? path : path.trimmed();
    }
    // x and y come from the boxes for every kind; for text they are the same fractions as posX and
    // posY.
    clip.x = rect.x();
    clip.y = rect.y();
    clip.w = rect.width();
    clip.h = rect.height();
    return clip;
}

void OverlayRowWidget::loadClip(const OverlayClip& clip, const QDateTime& base)
{
    idEdit->setText(clip.id);
    showClipTimes(base, clip.startMs, clip.endMs, startEdit, endEdit, untilStoppedCheck);
    // Any kind value other than video or image is loaded as text.
    const bool media = clip.overlayKind == OverlayClipKind::Video || clip.overlayKind == OverlayClipKind::Image;
    // Not blocked: the change drops the media state of the previous kind.
    kindCombo->setCurrentIndex(kindCombo->findData(media ? clip.overlayKind : int(OverlayClipKind::Text)));
    // Cleared after the kind change, which keeps part of the previous state, so nothing of the
    // row's former clip survives.
    path.clear();
    imageDirectory.clear();

    if (clip.overlayKind == OverlayClipKind::Video) {
        path = clip.path;
        pathEdit->setText(path);
    } else if (clip.overlayKind == OverlayClipKind::Image) {
        if (!clip.path.isEmpty()) {
            path = clip.path;
            pathEdit->setText(path);
        } else if (!clip.imageDirectory.isEmpty()) {
            // An older clip named a folder: it shows that folder's first image.
            imageDirectory = clip.imageDirectory;
            // Only the first file in name order is shown; the folder itself stays in
            // imageDirectory.
            const QStringList files = listImageFiles(imageDirectory);
            if (!files.isEmpty()) {
                path = files.first();
                pathEdit->setText(path);
            } else {
                // path stays empty here, so toClip gives an image clip without a path.
                pathEdit->setText(uiText(clipRowChineseUi(window), "%1 (legacy folder, no available image)",
                                         "%1（旧版目录，无可用图片）")
                                      .arg(imageDirectory));
            }
        } else {
            pathEdit->clear();
        }
    }

    // Width and height are shown for every kind; for text they stay hidden and toClip replaces
    // them.
    showFraction(wSpin, shownW, clip.w, kReferenceCanvasWidth);
    showFraction(hSpin, shownH, clip.h, kReferenceCanvasHeight);
    // A media clip is placed by its x and y; a text by the position inside its text data.
    if (media) {
        showFraction(xSpin, shownX, clip.x, kReferenceCanvasWidth);
        showFraction(ySpin, shownY, clip.y, kReferenceCanvasHeight);
        opacitySpin->setValue(clip.opacity);
    } else {
        // The effects come with the clip and are kept for the dialog and for toClip.
        textData = clip.textData;
        showTextData(textData);
    }
    // Only the widgets: the path and folder just loaded stay.
    showWidgetsForKind();
}
