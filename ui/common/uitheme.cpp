#include "ui/common/uitheme.h"

#include <QFontMetrics>
#include <QTextLayout>
#include <QtGlobal>
#include <QtMath>

#include <algorithm>

namespace uitheme {

QString goldCheckBoxStyleSheet(int indicatorPx, int spacingPx, int paddingPx)
{
    return QStringLiteral(
               "QCheckBox { color: %1; spacing: %2px; padding: %3px; }"
               "QCheckBox::indicator { width: %4px; height: %4px; border: 1px solid %1; background-color: transparent; }"
               "QCheckBox::indicator:hover { border: 1px solid orange; }"
               "QCheckBox::indicator:checked { border: 1px solid %1; background-color: transparent; image: url(%5); }")
        .arg(QLatin1String(kGold))
        .arg(spacingPx)
        .arg(paddingPx)
        .arg(indicatorPx)
        .arg(QLatin1String(kTickImage));
}

int textLineHeight(const QFont& font)
{
    // Latin capitals and descenders, and Chinese characters of the texts, so
    // the layout picks the fallback font as it does for the real texts.
    QTextLayout layout(QStringLiteral("Ág输出地址"), font);
    layout.beginLayout();
    const QTextLine line = layout.createLine();
    layout.endLayout();
    return std::max(QFontMetrics(font).height(), qCeil(line.height()));
}

int fieldHeight(const QFont& font)
{
    return textLineHeight(font) + 2 * (kFieldPaddingY + kFieldBorder);
}

QString goldDialogStyleSheet()
{
    return QStringLiteral("QDialog { background-color: %1; color: %2; }")
        .arg(QLatin1String(kBgPanel), QLatin1String(kGold));
}

QString goldDialogButtonStyleSheet()
{
    // No min-width or min-height: a style sheet's minimum becomes the
    // button's own minimum size, and a layout short of room squeezes a longer
    // text down to it. The padding alone gives the buttons their height.
    return QStringLiteral("QPushButton { background-color: %1; color: %2;"
                          " border: 1px solid %3; border-radius: 6px; padding: 9px 14px; }"
                          "QPushButton:hover { background-color: %4; }"
                          "QPushButton:pressed { background-color: %5; }")
        .arg(QLatin1String(kBgControl), QLatin1String(kGold), QLatin1String(kGoldMuted), QLatin1String(kBgPressed),
             QLatin1String(kBgPressedDark));
}

QString goldLabelStyleSheet()
{
    return QStringLiteral("QLabel { color: %1; background: transparent; }").arg(QLatin1String(kGold));
}

QString greyButtonStyleSheet(const char* declarations)
{
    return QStringLiteral("QPushButton { background:%1; color:white; %2 }QPushButton:hover { background:%3; }")
        .arg(QLatin1String(kGrey33), QLatin1String(declarations), QLatin1String(kGrey44));
}

QString greyButtonCheckedStyleSheet()
{
    return QStringLiteral("QPushButton:checked { background:%1; }").arg(QLatin1String(kGrey66));
}

QString confirmationStyleSheet()
{
    return QStringLiteral("QMessageBox { background:%1; }"
                          "QLabel#qt_msgbox_label { color:%2; min-width:320px; }"
                          "QPushButton { min-width:84px; min-height:28px; background:%3; color:%2; "
                          "border:1px solid %4; border-radius:4px; padding:4px 10px; }"
                          "QPushButton:hover { background:%5; }"
                          "QPushButton:default { border:1px solid %6; }")
        .arg(QLatin1String(kBgDeepest), QLatin1String(kGold), QLatin1String(kBgControl), QLatin1String(kBorder),
             QLatin1String(kBgPressed), QLatin1String(kGoldMuted));
}

QString clearButtonStyleSheet()
{
    return QStringLiteral("QPushButton { color:%1;border:1px solid %2; }"
                          "QPushButton:hover { color:%3;background:%4; }")
        .arg(QLatin1String(kClearText), QLatin1String(kClearBorder), QLatin1String(kClearHoverText),
             QLatin1String(kClearHoverBg));
}

} // namespace uitheme

// Q_INIT_RESOURCE must be used outside any namespace.
static void initResourcesOnce()
{
    Q_INIT_RESOURCE(quorbel);
}

void initQuorbelResources()
{
    static const bool done = [] {
        initResourcesOnce();
        return true;
    }();
    (void)done;
}
