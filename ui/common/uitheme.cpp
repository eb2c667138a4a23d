#include "ui/common/uitheme.h"

#include <QApplication>
#include <QEvent>
#include <QFontMetrics>
#include <QLineEdit>
#include <QPalette>
#include <QProxyStyle>
#include <QTextLayout>
#include <QtGlobal>
#include <QtMath>

#include <algorithm>
#include <array>
#include <map>
#include <utility>

namespace uitheme {

namespace {

// A read-only field's clear button would offer an edit it refuses. The
// filter takes the button away while the field is read-only and gives it
// back when the field becomes editable; the property remembers that the
// field had one.
constexpr const char* kClearButtonWhenEditable = "clearButtonWhenEditable";

// The standard icons a file dialog asks the style for as it is made.
constexpr std::array kFileDialogIcons{QStyle::SP_ArrowBack,         QStyle::SP_ArrowForward,
                                      QStyle::SP_FileDialogToParent, QStyle::SP_FileDialogNewFolder,
                                      QStyle::SP_FileDialogListView, QStyle::SP_FileDialogDetailedView,
                                      QStyle::SP_DirIcon,            QStyle::SP_DirHomeIcon,
                                      QStyle::SP_DriveHDIcon,        QStyle::SP_ComputerIcon};

// The application's style, which makes each of those icons once. Qt's style
// reads and decodes every picture of a standard icon each time it is asked
// for one: making a file dialog took twice as long, on the GUI thread while
// the show runs, as with its ten icons kept. The icons depend only on the
// layout direction (the arrows turn) when no option is given.
class FileDialogIconCache final : public QProxyStyle {
public:
    QIcon standardIcon(StandardPixmap which, const QStyleOption* option, const QWidget* widget) const override
    {
        if (option || std::find(kFileDialogIcons.begin(), kFileDialogIcons.end(), which) == kFileDialogIcons.end())
            return QProxyStyle::standardIcon(which, option, widget);
        const std::pair key(which, QGuiApplication::isRightToLeft());
        auto found = icons.find(key);
        if (found == icons.end())
            found = icons.emplace(key, QProxyStyle::standardIcon(which, nullptr, widget)).first;
        return found->second;
    }

private:
    mutable std::map<std::pair<StandardPixmap, bool>, QIcon> icons;
};

class ReadOnlyClearButtonFilter : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        const QEvent::Type type = event->type();
        if (type != QEvent::ReadOnlyChange && type != QEvent::Polish)
            return false;
        auto* edit = qobject_cast<QLineEdit*>(watched);
        if (!edit)
            return false;
        if (edit->isReadOnly() && edit->isClearButtonEnabled()) {
            edit->setProperty(kClearButtonWhenEditable, true);
            edit->setClearButtonEnabled(false);
        } else if (!edit->isReadOnly() && edit->property(kClearButtonWhenEditable).toBool()) {
            edit->setProperty(kClearButtonWhenEditable, QVariant());
            edit->setClearButtonEnabled(true);
        }
        return false;
    }
};

QColor colour(const char* name)
{
    return QColor(QLatin1String(name));
}

} // namespace

QString goldCheckBoxStyleSheet(int indicatorPx, int spacingPx, int paddingPx)
{
    return QStringLiteral(
               "QCheckBox { color: %1; spacing: %2px; padding: %3px; }"
               "QCheckBox::indicator { width: %4px; height: %4px; border: 1px solid %1; background-color: transparent; }"
               "QCheckBox::indicator:hover { border: 1px solid orange; }"
               "QCheckBox::indicator:checked { border: 1px solid %1; background-color: transparent; image: url(%5); }"
               "QCheckBox:disabled { color: %6; }"
               "QCheckBox::indicator:disabled, QCheckBox::indicator:checked:disabled { border: 1px solid %6; }")
        .arg(QLatin1String(kGold))
        .arg(spacingPx)
        .arg(paddingPx)
        .arg(indicatorPx)
        .arg(QLatin1String(kTickImage), QLatin1String(kTextDisabled));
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
    // The red tint says "this removes everything": a disabled button has
    // nothing to remove and greys out as every other disabled button does.
    return QStringLiteral("QPushButton { color:%1;border:1px solid %2; }"
                          "QPushButton:hover { color:%3;background:%4; }"
                          "QPushButton:disabled { color:%5;border:1px solid %6; }")
        .arg(QLatin1String(kClearText), QLatin1String(kClearBorder), QLatin1String(kClearHoverText),
             QLatin1String(kClearHoverBg), QLatin1String(kTextDisabled), QLatin1String(kBorderDisabled));
}

QString goldListStyleSheet()
{
    return QStringLiteral("QComboBox { color: %1; background-color: %2; }"
                          "QComboBox QAbstractItemView { color: %1; background-color: %3;"
                          " selection-background-color: %2; selection-color: %1; }")
               .arg(QLatin1String(kGold), QLatin1String(kBgControl), QLatin1String(kBgDeepest))
           + disabledControlStyleSheet();
}

QString dropDownArrowStyleSheet()
{
    return QStringLiteral("QComboBox::drop-down { border: none; width: %1px; }"
                          "QComboBox::down-arrow { image: url(%2); }"
                          "QComboBox::down-arrow:disabled { image: url(%3); }")
        .arg(kDropDownWidth)
        .arg(QLatin1String(kDropDownArrowImage), QLatin1String(kDropDownArrowDisabledImage));
}

QString disabledTextStyleSheet()
{
    return QStringLiteral("QLabel:disabled, QAbstractButton:disabled, QGroupBox:disabled, QComboBox:disabled,"
                          " QLineEdit:disabled, QAbstractSpinBox:disabled { color: %1; }")
        .arg(QLatin1String(kTextDisabled));
}

QString disabledControlStyleSheet()
{
    return disabledTextStyleSheet()
           + QStringLiteral("QPushButton:disabled { background-color: %1; }"
                            "QComboBox:disabled, QLineEdit:disabled, QAbstractSpinBox:disabled"
                            " { background-color: %2; border-color: %3; }")
                 .arg(QLatin1String(kBgDisabledButton), QLatin1String(kBgDisabled), QLatin1String(kBorderDisabled));
}

namespace {

// The style sheet sets the placeholder colour each time it polishes the
// field (when it is shown, and again when it turns read-only or back): the
// hint colour goes in after it.
class HintPlaceholder : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        const QEvent::Type type = event->type();
        if (type != QEvent::Polish && type != QEvent::ReadOnlyChange && type != QEvent::StyleChange
            && type != QEvent::PaletteChange)
            return false;
        auto* field = static_cast<QWidget*>(watched);
        QPalette palette = field->palette();
        const QColor hint = colour(kTextHint);
        if (palette.color(QPalette::Active, QPalette::PlaceholderText) == hint
            && palette.color(QPalette::Inactive, QPalette::PlaceholderText) == hint)
            return false;
        for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive})
            palette.setColor(group, QPalette::PlaceholderText, hint);
        field->setPalette(palette);
        return false;
    }
};

} // namespace

void useHintPlaceholder(QLineEdit* field)
{
    field->installEventFilter(new HintPlaceholder(field));
}

QPalette applicationPalette()
{
    QPalette p;
    p.setColor(QPalette::Window, colour(kBgDeepest));
    p.setColor(QPalette::WindowText, colour(kTextLight));
    p.setColor(QPalette::Base, colour(kBgPanel));
    p.setColor(QPalette::AlternateBase, colour(kBgRaisedDark));
    p.setColor(QPalette::Text, colour(kTextLight));
    p.setColor(QPalette::PlaceholderText, colour(kTextHint));
    p.setColor(QPalette::Button, colour(kBgControl));
    p.setColor(QPalette::ButtonText, colour(kTextLight));
    p.setColor(QPalette::BrightText, colour(kTextBright));
    p.setColor(QPalette::ToolTipBase, colour(kBgControl));
    p.setColor(QPalette::ToolTipText, colour(kTextLight));
    p.setColor(QPalette::Highlight, colour(kBgChecked));
    p.setColor(QPalette::HighlightedText, colour(kTextBright));
    p.setColor(QPalette::Link, colour(kGold));
    p.setColor(QPalette::LinkVisited, colour(kGoldBright));
    // The frames Qt's own style draws from these.
    p.setColor(QPalette::Light, colour(kBorderHover));
    p.setColor(QPalette::Midlight, colour(kBorder));
    p.setColor(QPalette::Mid, colour(kBorderSoft));
    p.setColor(QPalette::Dark, colour(kBgVideo));
    p.setColor(QPalette::Shadow, colour(kBgVideo));

    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText,
                                     QPalette::PlaceholderText, QPalette::HighlightedText})
        p.setColor(QPalette::Disabled, role, colour(kTextDisabled));
    p.setColor(QPalette::Disabled, QPalette::Base, colour(kBgDisabled));
    p.setColor(QPalette::Disabled, QPalette::Button, colour(kBgDisabledButton));
    p.setColor(QPalette::Disabled, QPalette::Highlight, colour(kBgDisabled));
    return p;
}

QString applicationStyleSheet()
{
    return QStringLiteral("QToolTip { color: %1; background-color: %2; border: 1px solid %3; padding: 2px; }"
                          "QMessageBox QLabel { color: %4; }")
               .arg(QLatin1String(kTextLight), QLatin1String(kBgControl), QLatin1String(kBorder),
                    QLatin1String(kTextBright))
           + dropDownArrowStyleSheet() + disabledTextStyleSheet();
}

void installApplicationTheme(QApplication& app)
{
    static bool installedOnce = false;
    if (!std::exchange(installedOnce, true)) {
        // Made now, before any window: a file dialog opened while the show
        // runs then finds its icons made.
        QApplication::setStyle(new FileDialogIconCache);
        for (const QStyle::StandardPixmap icon : kFileDialogIcons)
            QApplication::style()->standardIcon(icon);
        app.installEventFilter(new ReadOnlyClearButtonFilter(&app));
    }
    QApplication::setPalette(applicationPalette());
    app.setStyleSheet(applicationStyleSheet());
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
