/*
 * Builds the themed warning box. NoticeBox keeps two wording functions and a language flag, and
 * remakes the title and text from them whenever either changes. showStyledWarning styles one box,
 * fixes its message label's width, hands it the wording and runs it modally.
 */
#include "ui/common/styledwarning.h"

#include "ui/common/uitheme.h"

#include <QLabel>
#include <QMessageBox>
#include <QPalette>

namespace {

// Lies within the 360 to 560 px the style sheet allows the message label, so the fixed width set
// below agrees with the sheet.
constexpr int kMessageWidth = 560;

QString warningStyleSheet()
{
    return QStringLiteral(
               "QMessageBox { background-color: %1; color: %2; }"
               "QMessageBox QLabel { color: %2; background: transparent; }"
               "QMessageBox QLabel#qt_msgbox_label { min-width: 360px; max-width: 560px; }"
               "QMessageBox QPushButton { min-width: 84px; min-height: 32px; background-color: %3; color: %4;"
               " border: 1px solid %5; border-radius: 6px; padding: 4px 14px; font-weight: 600; }"
               "QMessageBox QPushButton:hover { background-color: %6; }"
               "QMessageBox QPushButton:pressed { background-color: %7; }")
        .arg(QLatin1String(uitheme::kBgPanel), QLatin1String(uitheme::kTextBright), QLatin1String(uitheme::kBgControl),
             QLatin1String(uitheme::kGold), QLatin1String(uitheme::kGoldMuted), QLatin1String(uitheme::kBgPressed),
             QLatin1String(uitheme::kBgPressedDark));
}

} // namespace

NoticeBox::NoticeBox(QMessageBox::Icon icon, QWidget* parent)
    : QMessageBox(icon, QString(), QString(), QMessageBox::Ok, parent)
{
    // Texts from the wording functions are shown as written and are never read as rich text.
    setTextFormat(Qt::PlainText);
}

void NoticeBox::setWording(Wording title, Wording text, bool inChinese)
{
    titleWording = std::move(title);
    textWording = std::move(text);
    chinese = inChinese;
    applyWording();
}

void NoticeBox::setChineseUi(bool inChinese)
{
    // Same language: no rewording and no resize.
    if (inChinese == chinese)
        return;
    chinese = inChinese;
    applyWording();
}

void NoticeBox::applyWording()
{
    setWindowTitle(titleWording ? titleWording(chinese) : QString());
    setText(textWording ? textWording(chinese) : QString());
    // A text wrapped at a fixed width takes the height its words need in
    // this language.
    auto* label = findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
    // Only a word-wrapped label whose minimum width equals its maximum, as showStyledWarning makes
    // it, gets its height recomputed; a NoticeBox left unstyled keeps Qt's own layout.
    if (label && label->wordWrap() && label->minimumWidth() == label->maximumWidth())
        label->setMinimumHeight(label->heightForWidth(label->maximumWidth()));
    // Fits the box to the new title and text after a language switch.
    adjustSize();
}

void showStyledWarning(QWidget* parent, bool chinese, NoticeBox::Wording title, NoticeBox::Wording text)
{
    NoticeBox box(QMessageBox::Warning, parent);
    box.setStyleSheet(warningStyleSheet());

    QPalette palette = box.palette();
    palette.setColor(QPalette::Window, QColor(QLatin1String(uitheme::kBgPanel)));
    palette.setColor(QPalette::WindowText, QColor(QLatin1String(uitheme::kTextBright)));
    palette.setColor(QPalette::Text, QColor(QLatin1String(uitheme::kTextBright)));
    palette.setColor(QPalette::ButtonText, QColor(QLatin1String(uitheme::kGold)));
    box.setPalette(palette);
    // Has the box paint its own background from the palette's Window colour.
    box.setAutoFillBackground(true);

    // Long texts wrap at a fixed width instead of stretching the box.
    if (auto* label = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_label"))) {
        label->setWordWrap(true);
        label->setFixedWidth(kMessageWidth);
        label->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    }
    // Worded only after the label is fixed in width, so the height check in applyWording applies
    // on this first wording too.
    box.setWording(std::move(title), std::move(text), chinese);
    box.exec();
}
