/*
 * Edits a text overlay's look. TextEffectDialog lays out font, colour, effect and scroll controls,
 * turns their state into a TextOverlayData through currentData, and redraws a preview picture from
 * that data on every change and resize. setTextData loads a record with signals blocked and keeps
 * it twice: as given, which Cancel restores, and as working, which OK replaces with the controls'
 * state. The four colours live in member fields, not in controls, and reach the record only
 * through currentData. renderTextEffectPreview needs only a record and a size.
 */
#include "ui/common/texteffectdialog.h"

#include "base/settingsstore.h"
#include "ui/common/uitheme.h"
#include "ui/common/uitranslation.h"

#include <QCheckBox>
#include <QColorDialog>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFontComboBox>
#include <QFontMetrics>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPushButton>
#include <QSettings>
#include <QSignalBlocker>
#include <QSlider>
#include <QSpinBox>
#include <QVBoxLayout>

#include <algorithm>

using uitranslation::uiText;

namespace {

// Weights on Qt's 1 to 1000 scale; styledTextFont sets one of these two, so a loaded font of any
// other weight, such as 300, comes back as 400.
constexpr int kWeightBold = 700;
constexpr int kWeightNormal = 400;

// Ranges of the controls; a loaded value outside them comes back clamped.
constexpr int kMinPointSize = 6;
// For example, a record with outline width 15 shows 10 in its spin box, and currentData then
// writes 10 back.
constexpr int kMaxPointSize = 200;
constexpr int kMaxOutlineWidth = 10;
constexpr int kMaxPasses = 100;
constexpr int kMaxSpeed = 50;

// The preview's fixed geometry: it shows the style, not the record's layout.
constexpr int kPreviewBackgroundMargin = 6;
// The shadow is drawn 2 px right of and below the text.
constexpr int kPreviewShadowOffset = 2;
// Used when the size asked for has no area, such as that of a label not yet laid out.
const QSize kFallbackPreviewSize(400, 60);

// Returns the swatch's whole sheet; setting it again replaces the previous colour.
QString swatchStyleSheet(const QColor& colour)
{
    // The swatch shows the colour without its alpha; the alpha stays in the record.
    return QStringLiteral("background-color:%1;border:1px solid %2;")
        .arg(colour.name(QColor::HexRgb), QLatin1String(uitheme::kGrey77));
}

// A 34 px square button shown only as its colour; the constructor connects each one to its colour
// picker.
QPushButton* makeSwatch(QWidget* parent, const QColor& colour)
{
    auto* swatch = new QPushButton(parent);
    swatch->setFixedSize(34, 34);
    swatch->setStyleSheet(swatchStyleSheet(colour));
    return swatch;
}

// Right-aligned so each label sits against the field it names.
QLabel* makeFieldLabel(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    return label;
}

} // namespace

// Sets the four flags on a copy of base, overwriting any weight and style base had; family and
// size stay as in base.
QFont styledTextFont(const QFont& base, bool bold, bool italic, bool underline, bool strikeOut)
{
    QFont font = base;
    font.setWeight(QFont::Weight(bold ? kWeightBold : kWeightNormal));
    font.setItalic(italic);
    font.setUnderline(underline);
    font.setStrikeOut(strikeOut);
    return font;
}

// Only the exact code "zh", in any case, gives Chinese; "zh_CN" or an empty value gives English.
bool textEffectDialogIsChinese(const QString& uiLanguage)
{
    return uiLanguage.compare(QLatin1String("zh"), Qt::CaseInsensitive) == 0;
}

// Paints in this order, each over the last: the grey backdrop, the optional background box, the
// shadow, the outline, and then the text in fontColor with the record's opacity as its alpha.
QImage renderTextEffectPreview(const TextOverlayData& d, QSize size)
{
    if (size.width() <= 0 || size.height() <= 0)
        size = kFallbackPreviewSize;
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);

    QPainter painter(&image);
    painter.fillRect(image.rect(), QColor(QLatin1String(uitheme::kGrey20)));

    const QFont font = styledTextFont(d.font, d.bold, d.italic, d.underline, d.strikeOut);
    painter.setFont(font);
    // Measured against the image as paint device, so the sizes match what the painter draws there.
    const QFontMetrics fm(font, &image);
    const int w = fm.horizontalAdvance(d.text);
    // Centres the text. For example, a 400x60 image with text 200 px wide, ascent 14 and descent 4
    // gives x = 100 and baseline y = (60 + 14 - 4) / 2 = 35, so the glyphs span 21 to 39 around
    // the middle line, 30.
    const int x = (size.width() - w) / 2;
    const int y = (size.height() + fm.ascent() - fm.descent()) / 2;

    if (d.backgroundEnabled) {
        const int m = kPreviewBackgroundMargin;
        // The box reaches from m above the ascent to m below the descent, and its colour keeps its
        // own alpha.
        painter.fillRect(QRect(x - m, y - fm.ascent() - m, w + 2 * m, fm.height() + 2 * m), d.backgroundColor);
    }
    if (d.shadow) {
        painter.setPen(d.shadowColor);
        // The shadow uses shadowColor as it is; the opacity applies only to the main text.
        painter.drawText(x + kPreviewShadowOffset, y + kPreviewShadowOffset, d.text);
    }
    if (d.outline) {
        QPainterPath path;
        path.addText(x, y, font, d.text);
        // Stroked, never filled; the pen is centred on the glyph outlines, so half its width falls
        // inside the glyphs, where the text drawn next lies over it.
        painter.strokePath(path, QPen(d.outlineColor, d.outlineWidth));
    }
    QColor textColour = d.fontColor;
    // opacity replaces fontColor's own alpha, and a value out of range is clamped, e.g. 300 draws
    // as 255.
    textColour.setAlpha(std::clamp(d.opacity, 0, 255));
    painter.setPen(textColour);
    painter.drawText(x, y, d.text);
    return image;
}

TextEffectDialog::TextEffectDialog(QWidget* parent)
    : QDialog(parent)
{
    // The language is read once; every text of the dialog is set in this constructor, so the
    // dialog keeps that language while it lives.
    QSettings settings(settingsstore::kOrganisation, settingsstore::kApplication);
    // A missing setting reads as "en", which gives English.
    chineseUi = textEffectDialogIsChinese(settings.value(QStringLiteral("ui_language"), QStringLiteral("en")).toString());

    setWindowTitle(uiText(chineseUi, "Text Effects", "文字特效"));
    setMinimumSize(620, 540);
    resize(700, 600);
    // Set on the dialog itself, so its rules reach every child made below.
    applyArrangementStyle();

    auto* main = new QVBoxLayout(this);
    main->setContentsMargins(16, 16, 16, 14);
    main->setSpacing(12);

    preview = new QLabel(this);
    preview->setObjectName(QStringLiteral("previewLabel"));
    preview->setMinimumHeight(96);
    // The picture is drawn at the label's size; ignoring its size hint keeps
    // the picture from holding the dialog at its largest size.
    preview->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    preview->setStyleSheet(QStringLiteral("background:%1;border:1px solid %2;border-radius:5px;")
                                 .arg(QLatin1String(uitheme::kBgPreview), QLatin1String(uitheme::kBorder)));
    preview->setAlignment(Qt::AlignCenter);
    main->addWidget(preview);

    // Font style.
    auto* fontGroup = new QGroupBox(uiText(chineseUi, "Font Style", "字体样式"), this);
    auto* fontLayout = new QVBoxLayout(fontGroup);
    auto* fontRow = new QHBoxLayout;
    fontRow->setSpacing(8);
    fontBox = new QFontComboBox(fontGroup);
    fontBox->setMinimumWidth(260);
    fontBox->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    sizeBox = new QSpinBox(fontGroup);
    // A font set in pixels reports pointSize -1, which the range turns into 6 when setTextData
    // loads it.
    sizeBox->setRange(kMinPointSize, kMaxPointSize);
    sizeBox->setFixedWidth(88);
    fontRow->addWidget(new QLabel(uiText(chineseUi, "Font:", "字体："), fontGroup));
    fontRow->addWidget(fontBox);
    fontRow->addStretch(1);
    fontRow->addWidget(new QLabel(uiText(chineseUi, "Size:", "字号："), fontGroup));
    fontRow->addWidget(sizeBox);
    auto* styleRow = new QHBoxLayout;
    styleRow->setSpacing(16);
    boldBox = new QCheckBox(uiText(chineseUi, "Bold", "粗体"), fontGroup);
    italicBox = new QCheckBox(uiText(chineseUi, "Italic", "斜体"), fontGroup);
    underlineBox = new QCheckBox(uiText(chineseUi, "Underline", "下划线"), fontGroup);
    strikeOutBox = new QCheckBox(uiText(chineseUi, "Strikeout", "删除线"), fontGroup);
    for (QCheckBox* box : {boldBox, italicBox, underlineBox, strikeOutBox})
        styleRow->addWidget(box);
    styleRow->addStretch();
    fontLayout->addLayout(fontRow);
    fontLayout->addLayout(styleRow);
    main->addWidget(fontGroup);

    // Colours and effects.
    // A single ampersand would turn into a mnemonic underline.
    auto* colourGroup = new QGroupBox(uiText(chineseUi, "Colors && Effects", "颜色与效果"), this);
    auto* grid = new QGridLayout(colourGroup);
    grid->setHorizontalSpacing(12);
    grid->setVerticalSpacing(10);
    // Column 2 stays empty and takes the spare width, pushing columns 3 and 4 to the right as a
    // second set of fields.
    grid->setColumnStretch(2, 1);
    fontColorSwatch = makeSwatch(colourGroup, fontColor);
    backgroundBox = new QCheckBox(uiText(chineseUi, "Background", "背景"), colourGroup);
    backgroundSwatch = makeSwatch(colourGroup, backgroundColor);
    shadowBox = new QCheckBox(uiText(chineseUi, "Shadow", "阴影"), colourGroup);
    shadowSwatch = makeSwatch(colourGroup, shadowColor);
    outlineBox = new QCheckBox(uiText(chineseUi, "Outline", "描边"), colourGroup);
    outlineSwatch = makeSwatch(colourGroup, outlineColor);
    outlineWidthBox = new QSpinBox(colourGroup);
    // A record with outline width 0 loads as 1, the floor of this range.
    outlineWidthBox->setRange(1, kMaxOutlineWidth);
    outlineWidthBox->setMinimumWidth(88);
    opacitySlider = new QSlider(Qt::Horizontal, colourGroup);
    // Matches the 0 to 255 alpha the preview gives the text.
    opacitySlider->setRange(0, 255);
    opacitySlider->setFixedWidth(190);
    grid->addWidget(new QLabel(uiText(chineseUi, "Text:", "文字："), colourGroup), 0, 0);
    grid->addWidget(fontColorSwatch, 0, 1);
    grid->addWidget(backgroundBox, 0, 3);
    grid->addWidget(backgroundSwatch, 0, 4);
    grid->addWidget(shadowBox, 1, 0);
    grid->addWidget(shadowSwatch, 1, 1);
    grid->addWidget(outlineBox, 1, 3);
    grid->addWidget(outlineSwatch, 1, 4);
    grid->addWidget(new QLabel(uiText(chineseUi, "Width:", "宽度："), colourGroup), 2, 0);
    grid->addWidget(outlineWidthBox, 2, 1);
    grid->addWidget(new QLabel(uiText(chineseUi, "Opacity:", "不透明度："), colourGroup), 2, 3);
    grid->addWidget(opacitySlider, 2, 4);
    main->addWidget(colourGroup);

    // Scrolling.
    auto* scrollGroup = new QGroupBox(uiText(chineseUi, "Scroll", "滚动"), this);
    auto* scrollLayout = new QHBoxLayout(scrollGroup);
    scrollLayout->setSpacing(10);
    scrollBox = new QCheckBox(uiText(chineseUi, "Enable", "启用"), scrollGroup);
    directionBox = new QComboBox(scrollGroup);
    // currentData and setTextData go by the index, not by the item data, so the record's direction
    // is the item's position in this list.
    directionBox->addItem(uiText(chineseUi, "None", "无"), TextOverlayData::kScrollNone);
    directionBox->addItem(uiText(chineseUi, "Left to Right", "从左到右"), TextOverlayData::kScrollLeftToRight);
    directionBox->addItem(uiText(chineseUi, "Right to Left", "从右到左"), TextOverlayData::kScrollRightToLeft);
    directionBox->setMinimumWidth(140);
    passesBox = new QSpinBox(scrollGroup);
    passesBox->setRange(1, kMaxPasses);
    passesBox->setMinimumWidth(72);
    passesBox->setToolTip(uiText(chineseUi,
                                   "Number of complete passes. After the last pass, the text remains off-screen.",
                                   "完整滚动的次数；最后一次结束后文字停留在画面外。"));
    speedBox = new QSpinBox(scrollGroup);
    speedBox->setRange(1, kMaxSpeed);
    speedBox->setMinimumWidth(72);
    speedBox->setToolTip(uiText(chineseUi, "Scroll speed (higher is faster).", "滚动速度（数值越大越快）。"));
    auto* inner = new QHBoxLayout;
    inner->setSpacing(5);
    inner->addWidget(makeFieldLabel(uiText(chineseUi, "Direction:", "方向："), scrollGroup));
    inner->addWidget(directionBox);
    inner->addWidget(makeFieldLabel(uiText(chineseUi, "Passes:", "次数："), scrollGroup));
    inner->addWidget(passesBox);
    inner->addWidget(makeFieldLabel(uiText(chineseUi, "Speed:", "速度："), scrollGroup));
    inner->addWidget(speedBox);
    scrollLayout->addWidget(scrollBox);
    scrollLayout->addLayout(inner);
    scrollLayout->addStretch();
    main->addWidget(scrollGroup);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    // Set by hand so the buttons follow this dialog's language, whatever catalogue Qt has
    // installed.
    buttons->button(QDialogButtonBox::Ok)->setText(uiText(chineseUi, "OK", "确定"));
    buttons->button(QDialogButtonBox::Cancel)->setText(uiText(chineseUi, "Cancel", "取消"));
    main->addWidget(buttons);

    // OK and Cancel pass through onAccept and onReject, so working is set before the dialog
    // closes.
    connect(buttons, &QDialogButtonBox::accepted, this, &TextEffectDialog::onAccept);
    connect(buttons, &QDialogButtonBox::rejected, this, &TextEffectDialog::onReject);
    connect(fontColorSwatch, &QPushButton::clicked, this, &TextEffectDialog::chooseFontColor);
    connect(backgroundSwatch, &QPushButton::clicked, this, &TextEffectDialog::chooseBackgroundColor);
    connect(shadowSwatch, &QPushButton::clicked, this, &TextEffectDialog::chooseShadowColor);
    connect(outlineSwatch, &QPushButton::clicked, this, &TextEffectDialog::chooseOutlineColor);

    // Every change, scroll controls included, redraws the whole picture from currentData.
    connect(fontBox, &QFontComboBox::currentFontChanged, this, &TextEffectDialog::updatePreview);
    for (QSpinBox* box : {sizeBox, outlineWidthBox, passesBox, speedBox})
        connect(box, &QSpinBox::valueChanged, this, &TextEffectDialog::updatePreview);
    for (QCheckBox* box : {boldBox, italicBox, underlineBox, strikeOutBox, backgroundBox, shadowBox,
                           outlineBox, scrollBox})
        connect(box, &QCheckBox::toggled, this, &TextEffectDialog::updatePreview);
    connect(opacitySlider, &QSlider::valueChanged, this, &TextEffectDialog::updatePreview);
    connect(directionBox, &QComboBox::currentIndexChanged, this, &TextEffectDialog::updatePreview);
}

void TextEffectDialog::setTextData(const TextOverlayData& data)
{
    // given is kept for onReject. working is the base that currentData copies, so fields that no
    // control edits, such as the text, pass through unchanged.
    given = data;
    working = data;

    {
        // One preview at the end instead of one per control.
        const QSignalBlocker b1(fontBox), b2(sizeBox), b3(boldBox), b4(italicBox), b5(underlineBox),
            b6(strikeOutBox), b7(backgroundBox), b8(shadowBox), b9(outlineBox), b10(outlineWidthBox),
            b11(opacitySlider), b12(scrollBox), b13(directionBox), b14(passesBox), b15(speedBox);

        fontBox->setCurrentFont(data.font);
        sizeBox->setValue(data.font.pointSize());
        boldBox->setChecked(data.bold);
        italicBox->setChecked(data.italic);
        underlineBox->setChecked(data.underline);
        strikeOutBox->setChecked(data.strikeOut);

        // The colour fields have no signals; their swatches are restyled here by hand.
        fontColor = data.fontColor;
        backgroundBox->setChecked(data.backgroundEnabled);
        backgroundColor = data.backgroundColor;
        shadowBox->setChecked(data.shadow);
        shadowColor = data.shadowColor;
        outlineBox->setChecked(data.outline);
        outlineColor = data.outlineColor;
        outlineWidthBox->setValue(data.outlineWidth);
        fontColorSwatch->setStyleSheet(swatchStyleSheet(fontColor));
        backgroundSwatch->setStyleSheet(swatchStyleSheet(backgroundColor));
        shadowSwatch->setStyleSheet(swatchStyleSheet(shadowColor));
        outlineSwatch->setStyleSheet(swatchStyleSheet(outlineColor));

        opacitySlider->setValue(data.opacity);
        scrollBox->setChecked(data.scrollable);
        // Clamps the direction into the list: e.g. 7 with three items selects index 2, and a
        // negative value selects index 0.
        directionBox->setCurrentIndex(std::max(0, std::min(data.scrollDirection, directionBox->count() - 1)));
        passesBox->setValue(data.scrollTimes);
        speedBox->setValue(data.scrollStep);
    }
    // One redraw, once every control holds the record's values.
    updatePreview();
}

TextOverlayData TextEffectDialog::currentData() const
{
    TextOverlayData d = working;
    QFont font = fontBox->currentFont();
    // The size box decides the point size, whatever the chosen family's font carried.
    font.setPointSize(sizeBox->value());
    d.bold = boldBox->isChecked();
    d.italic = italicBox->isChecked();
    d.underline = underlineBox->isChecked();
    d.strikeOut = strikeOutBox->isChecked();
    // The style flags are stored both as flags and in the font, so d.font alone draws styled.
    d.font = styledTextFont(font, d.bold, d.italic, d.underline, d.strikeOut);
    d.fontColor = fontColor;
    d.backgroundEnabled = backgroundBox->isChecked();
    d.backgroundColor = backgroundColor;
    d.shadow = shadowBox->isChecked();
    d.shadowColor = shadowColor;
    d.outline = outlineBox->isChecked();
    d.outlineColor = outlineColor;
    d.outlineWidth = outlineWidthBox->value();
    d.opacity = opacitySlider->value();
    d.scrollable = scrollBox->isChecked();
    // The index is stored as the direction.
    d.scrollDirection = directionBox->currentIndex();
    d.scrollTimes = passesBox->value();
    d.scrollStep = speedBox->value();
    return d;
}

void TextEffectDialog::updatePreview()
{
    // Drawn at the label's current size rather than scaled, so resizeEvent must redraw it.
    preview->setPixmap(QPixmap::fromImage(renderTextEffectPreview(currentData(), preview->size())));
}

void TextEffectDialog::pickColor(QColor& colour, QPushButton* swatch)
{
    // The alpha chosen here is kept even though the swatch does not show it. A cancelled picker
    // returns an invalid colour, which leaves the colour and the swatch as they were.
    const QColor chosen = QColorDialog::getColor(colour, this, QString(), QColorDialog::ShowAlphaChannel);
    if (!chosen.isValid())
        return;
    colour = chosen;
    swatch->setStyleSheet(swatchStyleSheet(colour));
    updatePreview();
}

void TextEffectDialog::chooseFontColor()
{
    pickColor(fontColor, fontColorSwatch);
}

void TextEffectDialog::chooseBackgroundColor()
{
    pickColor(backgroundColor, backgroundSwatch);
}

void TextEffectDialog::chooseShadowColor()
{
    pickColor(shadowColor, shadowSwatch);
}

void TextEffectDialog::chooseOutlineColor()
{
    pickColor(outlineColor, outlineSwatch);
}

void TextEffectDialog::onAccept()
{
    // Takes the controls' state at the moment OK is pressed.
    working = currentData();
    accept();
}

void TextEffectDialog::onReject()
{
    // Cancel leaves working as setTextData received it.
    working = given;
    reject();
}

void TextEffectDialog::resizeEvent(QResizeEvent* event)
{
    // Base handling first, then a picture at the new label size.
    QDialog::resizeEvent(event);
    updatePreview();
}

// In the sheet, %1 is the gold used for text and %2 the darkest background; the edit rule writes
// its text colour as white directly.
void TextEffectDialog::applyArrangementStyle()
{
    // The arrangement editor's sheet; its rules for arrHint, arrangementCard
    // and scrollInner match nothing here but keep the two windows alike.
    const QString sheet =
        QStringLiteral(
            "QDialog { background: %2; color: %1; font-family: \"Segoe UI\", \"Microsoft YaHei\"; font-size: 13px; }"
            "QLabel#arrHint { color: %8; font-size: 12px; }"
            "QLabel { color: %1; }"
            "QFrame#arrangementCard { background: %3; border: 1px solid %4; border-radius: 8px; }"
            "QGroupBox { background:%3; font-weight:600; border:1px solid %4; border-radius:6px; margin-top:9px;"
            " padding:12px 10px 8px 10px; color:%1; }"
            "QGroupBox::title { subcontrol-origin: margin; left: 10px; top: 0px; padding: 0 4px; color: %1; }"
            "QPushButton { background:%5; color:%1; border:1px solid %6; border-radius:4px; padding:5px 10px;"
            " font-weight:600; }"
            "QPushButton:hover { background: %7; }"
            "QPushButton:pressed { background: %9; }"
            "QPushButton:checked { background: %10; }"
            "QLineEdit, QSpinBox, QDoubleSpinBox, QComboBox, QDateEdit, QDateTimeEdit { background-color: %3;"
            " border: 1px solid %6; padding: 6px; border-radius: 4px; color: white; min-height: 20px; }"
            "QScrollArea { background: %2; border: none; }"
            "QWidget#scrollInner { background: %2; }"
            "QCheckBox { color: %1; spacing: 6px; }"
            "QSpinBox::up-button, QSpinBox::down-button, QDoubleSpinBox::up-button, QDoubleSpinBox::down-button"
            " { width: 16px; }"
            "QComboBox { color: %1; }"
            "QComboBox QAbstractItemView { color: %1; background-color: %11; selection-background-color: %12;"
            " selection-color: white; }"
            "QSlider::groove:horizontal { height:4px; background:%4; border-radius:2px; }"
            "QSlider::handle:horizontal { width:14px; margin:-5px 0; background:%1; border-radius:7px; }"
            "QDialogButtonBox QPushButton { min-width:88px; min-height:28px; }")
            .arg(QLatin1String(uitheme::kGold), QLatin1String(uitheme::kBgDeepest), QLatin1String(uitheme::kBgPanel),
                 QLatin1String(uitheme::kBgHover), QLatin1String(uitheme::kBgControl), QLatin1String(uitheme::kBorder),
                 QLatin1String(uitheme::kBgPressed), QLatin1String(uitheme::kTextHint),
                 QLatin1String(uitheme::kBgButtonPressed), QLatin1String(uitheme::kBgChecked),
                 QLatin1String(uitheme::kGrey2B), QLatin1String(uitheme::kGrey3A));
    // The gold check box rules come last, so where they and the sheet's QCheckBox rule select
    // alike, theirs win.
    setStyleSheet(sheet + uitheme::goldCheckBoxStyleSheet(14, 6, 0));
}
