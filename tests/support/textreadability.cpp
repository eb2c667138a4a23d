/*
 * Finds the texts a widget tree shows and checks them: contrast in a grab of their windows, room
 * to fit, characters hasCjkCharacter() matches outside an allowed list, and tool tips in Latin
 * words. shownTexts() walks the root and its visible descendants and turns labels, buttons, line
 * edits, lists, group boxes, item views and menu bars into ShownText records. Each record holds
 * the rectangle where the style draws the text and a glyph box from font metrics, both later
 * clipped to what is visible. contrastFailures() grabs each window once and lets measureText()
 * pick the colours, while fitFailures() compares the needed size with the unclipped room. Each
 * check returns failure lines made by describeText().
 */
#include "support/textreadability.h"

#include "base/secrettext.h"

#include <QAbstractItemView>
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QGroupBox>
#include <QHash>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPainterPath>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QStyle>
#include <QStyleOption>
#include <QTextDocumentFragment>
#include <QToolButton>

#include <array>
#include <cmath>

namespace testsupport {

namespace {

// Caps on the cells read from an item view, so a large model costs at most 200 rows by 8 columns,
// 1600 cells.
constexpr int kMaxItemRows = 200;
constexpr int kMaxItemColumns = 8;
// QLineEdit keeps this much room on each side of its text.
constexpr int kLineEditTextMargin = 2;
// Anti-aliased ink this far past a clip is not missed.
constexpr double kInkSlack = 0.25;
// A ratio this close under the minimum is rounding, not a failure.
constexpr double kRatioSlack = 0.005;

// Built once on first use: each 8-bit channel value mapped through the sRGB curve to linear light.
// For example 10 is 0.0392, at most 0.04045, so it gives 0.0392 / 12.92 ≈ 0.00304; 255 gives 1.0.
const std::array<double, 256>& linearChannel()
{
    static const std::array<double, 256> table = [] {
        std::array<double, 256> t{};
        for (int i = 0; i < 256; ++i) {
            const double c = i / 255.0;
            t[i] = c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
        }
        return t;
    }();
    return table;
}

double luminanceOf(QRgb p)
{
    const auto& t = linearChannel();
    // Weighted sum of the linear channels: white gives 1.0, black 0, pure green 0.7152.
    return 0.2126 * t[qRed(p)] + 0.7152 * t[qGreen(p)] + 0.0722 * t[qBlue(p)];
}

// True only when the text has at least one character that is not a space and every such character,
// 0xfe0f aside, is at or above 0x1f000; an empty or all-space text gives false. shownTexts() drops
// such texts from every check.
bool onlyPictures(const QString& text)
{
    bool any = false;
    for (const uint code : text.toUcs4()) {
        if (QChar::isSpace(code) || code == 0xfe0f)
            continue;
        if (code < 0x1f000)
            return false;
        any = true;
    }
    return any;
}

QString plainText(const QLabel* label)
{
    const QString text = label->text();
    // Rich text is turned into what is read, so "<b>Save</b>" is measured as "Save".
    const bool rich = label->textFormat() == Qt::RichText
                      || (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(text));
    return rich ? QTextDocumentFragment::fromHtml(text).toPlainText() : text;
}

int textFlags(Qt::Alignment alignment, bool wrap = false)
{
    // TextShowMnemonic measures "&File" as the drawn "File" rather than with its ampersand.
    return int(alignment) | Qt::TextShowMnemonic | (wrap ? Qt::TextWordWrap : 0);
}

QRect glyphRect(const QFont& font, const QRect& area, int flags, const QString& text)
{
    // Clipped to the area, so the glyph box never reaches past where the text may be drawn.
    return QFontMetrics(font).boundingRect(area, flags, text).intersected(area);
}

// Fills everything but room, which shownTexts() sets; a widget with a true "elidesText" property
// is excused from the fit check.
ShownText makeText(QWidget* w, QWidget* host, const QString& kind, const QString& text, const QRect& area,
                   Qt::Alignment alignment, bool wrap = false)
{
    ShownText s;
    s.widget = w;
    s.host = host;
    s.kind = kind;
    s.text = text;
    s.area = area;
    s.font = w->font();
    s.glyphs = glyphRect(s.font, area, textFlags(alignment, wrap), text);
    s.enabled = w->isEnabled();
    s.mustFit = !w->property("elidesText").toBool();
    return s;
}

void addButtonText(QAbstractButton* b, QList<ShownText>& out)
{
    const QString text = b->text();
    if (text.isEmpty())
        return;
    QStyleOptionButton opt;
    opt.initFrom(b);
    opt.text = text;
    if (auto* check = qobject_cast<QCheckBox*>(b)) {
        const QRect area = b->style()->subElementRect(QStyle::SE_CheckBoxContents, &opt, check);
        out.append(makeText(b, b, "text", text, area, Qt::AlignLeft | Qt::AlignVCenter));
    } else if (auto* radio = qobject_cast<QRadioButton*>(b)) {
        const QRect area = b->style()->subElementRect(QStyle::SE_RadioButtonContents, &opt, radio);
        out.append(makeText(b, b, "text", text, area, Qt::AlignLeft | Qt::AlignVCenter));
    } else if (qobject_cast<QPushButton*>(b)) {
        const QRect area = b->style()->subElementRect(QStyle::SE_PushButtonContents, &opt, b);
        out.append(makeText(b, b, "text", text, area, Qt::AlignCenter));
    } else if (auto* tool = qobject_cast<QToolButton*>(b)) {
        // A tool button that shows only its icon draws no text, so its text is not checked.
        if (tool->toolButtonStyle() == Qt::ToolButtonIconOnly && !tool->icon().isNull())
            return;
        out.append(makeText(b, b, "text", text, b->contentsRect(), Qt::AlignCenter));
    }
}

void addLineEditText(QLineEdit* edit, QList<ShownText>& out)
{
    const bool placeholder = edit->text().isEmpty();
    // displayText() is the text as the field shows it, so a password field is measured with its
    // mask characters.
    const QString text = placeholder ? edit->placeholderText() : edit->displayText();
    if (text.isEmpty())
        return;
    // Where QLineEdit draws and clips its text: the style's contents
    // rectangle (inside a style sheet's border and padding), less the
    // text margins.
    QStyleOptionFrame opt;
    opt.initFrom(edit);
    opt.rect = edit->contentsRect();
    opt.lineWidth = edit->hasFrame() ? edit->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &opt, edit) : 0;
    opt.midLineWidth = 0;
    opt.state |= QStyle::State_Sunken;
    if (edit->isReadOnly())
        opt.state |= QStyle::State_ReadOnly;
    QRect area =
        edit->style()->subElementRect(QStyle::SE_LineEditContents, &opt, edit).marginsRemoved(edit->textMargins());
    // Trims kLineEditTextMargin off the left and right only, not the top and bottom.
    area.adjust(kLineEditTextMargin, 0, -kLineEditTextMargin, 0);
    ShownText s = makeText(edit, edit, placeholder ? "placeholder" : "text", text, area, edit->alignment());
    // A typed text longer than the field scrolls inside it, by design.
    s.mustFit = s.mustFit && placeholder;
    out.append(s);
}

void addComboText(QComboBox* combo, QList<ShownText>& out)
{
    // An editable combo draws its text in its own line edit, which the walk reaches as a separate
    // child.
    if (combo->isEditable() || combo->currentText().isEmpty())
        return;
    QStyleOptionComboBox opt;
    opt.initFrom(combo);
    opt.editable = false;
    opt.frame = combo->hasFrame();
    opt.currentText = combo->currentText();
    const QRect area =
        combo->style()->subControlRect(QStyle::CC_ComboBox, &opt, QStyle::SC_ComboBoxEditField, combo);
    ShownText s = makeText(combo, combo, "text", combo->currentText(), area, Qt::AlignLeft | Qt::AlignVCenter);
    // A list's current text is cut by the list's own width, by design.
    s.mustFit = false;
    out.append(s);
}

void addGroupTitle(QGroupBox* group, QList<ShownText>& out)
{
    if (group->title().isEmpty())
        return;
    QStyleOptionGroupBox opt;
    opt.initFrom(group);
    opt.text = group->title();
    opt.textAlignment = group->alignment();
    opt.lineWidth = 1;
    opt.subControls = QStyle::SC_GroupBoxFrame | QStyle::SC_GroupBoxLabel;
    if (group->isCheckable())
        opt.subControls |= QStyle::SC_GroupBoxCheckBox;
    if (group->isFlat())
        opt.features |= QStyleOptionFrame::Flat;
    const QRect label = group->style()->subControlRect(QStyle::CC_GroupBox, &opt, QStyle::SC_GroupBoxLabel, group);
    // The label rectangle is clipped to the group box so a title placed partly outside it is
    // judged only where it can be seen.
    ShownText s = makeText(group, group, "title", group->title(), label.intersected(group->rect()), Qt::AlignCenter);
    // The style sizes the title's box from the title itself.
    s.mustFit = false;
    out.append(s);
}

// Item cells have no font-metric glyph box: the whole cell stands for it and nothing here has to
// fit. The host is the viewport because visualRect() is in viewport coordinates, and cells off the
// viewport are skipped.
void addItemTexts(QAbstractItemView* view, QList<ShownText>& out)
{
    const QAbstractItemModel* model = view->model();
    if (!model)
        return;
    QWidget* viewport = view->viewport();
    const QModelIndex root = view->rootIndex();
    const int rows = std::min(model->rowCount(root), kMaxItemRows);
    const int columns = std::min(model->columnCount(root), kMaxItemColumns);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < columns; ++c) {
            const QModelIndex index = model->index(r, c, root);
            const QString text = index.data(Qt::DisplayRole).toString();
            const QRect cell = view->visualRect(index);
            if (text.isEmpty() || !cell.intersects(viewport->rect()))
                continue;
            ShownText s;
            s.widget = view;
            s.host = viewport;
            s.kind = "item";
            s.text = text;
            s.area = cell;
            s.glyphs = cell;
            s.font = view->font();
            // An item reads as disabled when either the view or the item's own flags say so.
            s.enabled = view->isEnabled() && (model->flags(index) & Qt::ItemIsEnabled);
            s.mustFit = false;
            out.append(s);
        }
    }
}

void addMenuBarTitles(QMenuBar* bar, QList<ShownText>& out)
{
    for (QAction* action : bar->actions()) {
        if (!action->isVisible() || action->text().isEmpty())
            continue;
        // Each title is measured in the cell the bar gives its action, and hidden or empty actions
        // add nothing.
        const QRect cell = bar->actionGeometry(action);
        ShownText s = makeText(bar, bar, "menu", action->text(), cell, Qt::AlignCenter);
        s.mustFit = false;
        s.enabled = bar->isEnabled() && action->isEnabled();
        out.append(s);
    }
}

// The menus behind a menu bar, with their submenus: what the operator reads
// when opening them.
void collectMenuTexts(const QMenu* menu, QStringList& out)
{
    // Depth-first: a menu's title comes before its items, and a submenu's texts replace the action
    // that opens it.
    out << menu->title();
    for (QAction* action : menu->actions()) {
        if (!action->isVisible() || action->isSeparator())
            continue;
        if (action->menu())
            collectMenuTexts(action->menu(), out);
        else
            out << action->text();
    }
}

// The text as drawn: "&&" shows one ampersand, a single one underlines the
// next character.
QString withoutMnemonics(const QString& text)
{
    QString out;
    for (int i = 0; i < text.size(); ++i) {
        // "A&&B" skips the first ampersand and keeps the second, giving "A&B"; "&File" gives
        // "File"; a lone trailing ampersand is kept.
        if (text[i] == QLatin1Char('&') && i + 1 < text.size())
            ++i;
        out += text[i];
    }
    return out;
}

bool shown(const QWidget* w)
{
    // Visible with some part not covered or clipped, so a widget hidden behind a scroll area's
    // edge is not read.
    return w->isVisible() && !w->visibleRegion().isEmpty();
}

QString widgetName(const QWidget* w)
{
    if (!w->objectName().isEmpty())
        return QStringLiteral("'%1'").arg(w->objectName());
    if (!w->accessibleName().isEmpty())
        return QStringLiteral("(accessible '%1')").arg(w->accessibleName());
    for (const QWidget* up = w->parentWidget(); up; up = up->parentWidget()) {
        if (!up->objectName().isEmpty() && !up->objectName().startsWith(QLatin1String("qt_")))
            return QStringLiteral("in %1 '%2'").arg(QString::fromLatin1(up->metaObject()->className()),
                                                    up->objectName());
    }
    return QStringLiteral("in %1").arg(QString::fromLatin1(w->window()->metaObject()->className()));
}

} // namespace

double relativeLuminance(const QColor& colour)
{
    return luminanceOf(colour.rgb());
}

double contrastRatio(const QColor& a, const QColor& b)
{
    const double la = relativeLuminance(a);
    const double lb = relativeLuminance(b);
    // Brighter over darker, each plus 0.05: white on black is 1.05 / 0.05 = 21, a colour on itself
    // is 1.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QList<ShownText> shownTexts(QWidget* root)
{
    // The root is checked too, first; the else-if chain means each widget adds texts of one kind
    // only.
    QList<QWidget*> widgets = root->findChildren<QWidget*>();
    widgets.prepend(root);
    QList<ShownText> out;
    for (QWidget* w : std::as_const(widgets)) {
        if (!shown(w))
            continue;
        if (auto* label = qobject_cast<QLabel*>(w)) {
            const QString text = plainText(label);
            if (!text.isEmpty())
                out.append(makeText(w, w, "text", text, label->contentsRect(), label->alignment(),
                                    label->wordWrap()));
        } else if (auto* button = qobject_cast<QAbstractButton*>(w)) {
            addButtonText(button, out);
        } else if (auto* edit = qobject_cast<QLineEdit*>(w)) {
            addLineEditText(edit, out);
        } else if (auto* combo = qobject_cast<QComboBox*>(w)) {
            addComboText(combo, out);
        } else if (auto* group = qobject_cast<QGroupBox*>(w)) {
            addGroupTitle(group, out);
        } else if (auto* view = qobject_cast<QAbstractItemView*>(w)) {
            addItemTexts(view, out);
        } else if (auto* bar = qobject_cast<QMenuBar*>(w)) {
            addMenuBarTitles(bar, out);
        }
    }
    QList<ShownText> kept;
    for (ShownText& s : out) {
        // room keeps the whole area before clipping, so fitFailures() judges the widget's own
        // space even when part of it is scrolled away; records with no visible glyphs or area are
        // dropped.
        if (onlyPictures(s.text))
            continue;
        s.room = s.area;
        const QRect visible = s.host->visibleRegion().boundingRect();
        s.glyphs = s.glyphs.intersected(visible);
        s.area = s.area.intersected(visible);
        if (!s.glyphs.isEmpty() && !s.area.isEmpty())
            kept.append(s);
    }
    return kept;
}

MeasuredText measureText(const QImage& image, const QRect& glyphs, const QRect& area)
{
    MeasuredText m;
    // When the glyph box lies outside the image, the loop below does not run, so text stays equal
    // to background and the ratio is 1.
    const QRect a = area.intersected(image.rect());
    const QRect g = glyphs.intersected(image.rect());
    if (a.isEmpty())
        return m;
    QHash<QRgb, int> counts;
    // Alpha is forced opaque so colours differing only in alpha count as one.
    QRgb background = image.pixel(a.topLeft()) | 0xff000000u;
    int best = 0;
    for (int y = a.top(); y <= a.bottom(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = a.left(); x <= a.right(); ++x) {
            const QRgb p = line[x] | 0xff000000u;
            // The background is the colour seen most often in the area; on a tie the colour that
            // first reached the count keeps it.
            const int n = ++counts[p];
            if (n > best) {
                best = n;
                background = p;
            }
        }
    }
    const double lb = luminanceOf(background);
    QRgb text = background;
    double farthest = 0.0;
    // The text colour is the glyph-box pixel whose luminance is farthest from the background's, so
    // anti-aliased edges never hide the strongest ink.
    for (int y = g.top(); y <= g.bottom(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = g.left(); x <= g.right(); ++x) {
            const QRgb p = line[x] | 0xff000000u;
            const double d = std::abs(luminanceOf(p) - lb);
            if (d > farthest) {
                farthest = d;
                text = p;
            }
        }
    }
    m.text = QColor::fromRgb(text);
    m.background = QColor::fromRgb(background);
    m.ratio = contrastRatio(m.text, m.background);
    return m;
}

QString describeText(const ShownText& s)
{
    const QWidget* w = s.widget;
    if (!w)
        return QStringLiteral("(gone) \"%1\"").arg(s.text);
    QString text = s.text;
    // Newlines become spaces so each failure stays on one report line.
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return QStringLiteral("%1 %2 %3 \"%4\"")
        .arg(QString::fromLatin1(w->metaObject()->className()), widgetName(w), s.kind, text);
}

QStringList contrastFailures(QWidget* root)
{
    QHash<QWidget*, QImage> grabs;
    QStringList failures;
    for (const ShownText& s : shownTexts(root)) {
        QWidget* window = s.host->window();
        // Each window is grabbed once per call and converted to RGB32 so its scan lines can be
        // read as QRgb.
        if (!grabs.contains(window))
            grabs.insert(window, window->grab().toImage().convertToFormat(QImage::Format_RGB32));
        const QImage& image = grabs[window];
        const qreal scale = image.devicePixelRatio();
        const QPoint offset = s.host->mapTo(window, QPoint(0, 0));
        // Host coordinates go to window coordinates, then to device pixels with the origin floored
        // and the size ceiled: (3,5,10,7) at scale 1.5 becomes (4,7,15,11).
        auto toImage = [&](const QRect& r) {
            const QRect moved = r.translated(offset);
            return QRect(qFloor(moved.x() * scale), qFloor(moved.y() * scale), qCeil(moved.width() * scale),
                         qCeil(moved.height() * scale));
        };
        const MeasuredText m = measureText(image, toImage(s.glyphs), toImage(s.area));
        const double minimum = s.enabled ? kMinimumTextContrast : kMinimumDisabledTextContrast;
        // kRatioSlack lets a ratio 0.004 under the minimum pass while 0.006 under fails; disabled
        // text has its own minimum.
        if (m.ratio + kRatioSlack < minimum) {
            failures << QStringLiteral("%1%2: %3 on %4 is %5:1, needs %6:1")
                            .arg(describeText(s), s.enabled ? QString() : QStringLiteral(" (disabled)"),
                                 m.text.name(), m.background.name())
                            .arg(m.ratio, 0, 'f', 2)
                            .arg(minimum, 0, 'f', 1);
        }
    }
    return failures;
}

QStringList fitFailures(QWidget* root)
{
    QStringList failures;
    for (const ShownText& s : shownTexts(root)) {
        if (!s.mustFit || !s.widget)
            continue;
        // Texts excused from fitting, and those whose widget is gone, are skipped.
        const QFontMetrics fm(s.font);
        const auto* label = qobject_cast<const QLabel*>(s.widget.data());
        const bool wrap = label && label->wordWrap();
        const QRect bound =
            fm.boundingRect(QRect(0, 0, wrap ? s.room.width() : 100000, 100000), textFlags(Qt::AlignLeft, wrap), s.text);
        const QString drawn = withoutMnemonics(s.text);
        // A text counts as one line when it has no newline and either does not wrap or its advance
        // fits the room.
        const bool oneLine =
            !drawn.contains(QLatin1Char('\n')) && (!wrap || fm.horizontalAdvance(drawn) <= s.room.width());
        // On one line what counts is the ink of the glyphs, fallback fonts
        // included: side bearings and a font's empty leading may be cut.
        QPainterPath ink;
        ink.addText(0, 0, s.font, drawn);
        const QSize needed = oneLine ? QSize(qCeil(ink.boundingRect().width()), qCeil(ink.boundingRect().height()))
                                     : QSize(bound.width(), bound.height() - fm.leading());
        const QRect area = s.room;
        // One pixel of excess is tolerated: needing 101 in 100 passes, 102 fails.
        bool cut = needed.width() > area.width() + 1 || needed.height() > area.height() + 1;
        if (qobject_cast<const QLineEdit*>(s.widget.data())) {
            // A line edit clips to its contents and centres the line of its
            // own font there, whatever the glyphs of a fallback font need.
            const int lineTop = area.y() + (area.height() - fm.height() + 1) / 2;
            const QRectF placed = ink.boundingRect().translated(area.x(), lineTop + fm.ascent());
            cut = cut || placed.top() < area.y() - kInkSlack || placed.bottom() > area.y() + area.height() + kInkSlack;
        }
        if (cut) {
            failures << QStringLiteral("%1: needs %2x%3, has %4x%5")
                            .arg(describeText(s))
                            .arg(needed.width())
                            .arg(needed.height())
                            .arg(area.width())
                            .arg(area.height());
        }
    }
    return failures;
}

bool hasCjkCharacter(const QString& text)
{
    // Each UTF-16 unit is tested on its own against the two ranges.
    for (const QChar ch : text) {
        const ushort u = ch.unicode();
        if ((u >= 0x3000 && u <= 0x9fff) || (u >= 0xff00 && u <= 0xffef))
            return true;
    }
    return false;
}

// Shown texts and every menu behind a menu bar, whose items are read though not open; an allowed
// text must match exactly.
QStringList cjkFailures(QWidget* root, const QStringList& allowed)
{
    QStringList failures;
    for (const ShownText& s : shownTexts(root)) {
        if (hasCjkCharacter(s.text) && !allowed.contains(s.text))
            failures << describeText(s);
    }
    // Menus are walked separately because a closed menu is not shown and so adds nothing to
    // shownTexts().
    QList<QMenuBar*> bars = root->findChildren<QMenuBar*>();
    for (QMenuBar* bar : std::as_const(bars)) {
        QStringList texts;
        for (QAction* action : bar->actions()) {
            if (action->menu())
                collectMenuTexts(action->menu(), texts);
        }
        for (const QString& text : std::as_const(texts)) {
            if (hasCjkCharacter(text) && !allowed.contains(text))
                failures << QStringLiteral("QMenu item \"%1\"").arg(text);
        }
    }
    return failures;
}

// Flags a visible widget's tool tip that has two Latin letters in a row, no character
// hasCjkCharacter() matches, and no exact match in allowed; "Open file" is flagged, a lone "A" is
// not.
QStringList englishToolTipFailures(QWidget* root, const QStringList& allowed)
{
    // Static so the expression is compiled once for every call.
    static const QRegularExpression kLatinWord(QStringLiteral("[A-Za-z]{2,}"));
    QStringList failures;
    QList<QWidget*> widgets = root->findChildren<QWidget*>();
    widgets.prepend(root);
    for (QWidget* w : std::as_const(widgets)) {
        const QString tip = w->toolTip();
        if (!w->isVisible() || tip.isEmpty() || hasCjkCharacter(tip) || !tip.contains(kLatinWord)
            || allowed.contains(tip))
            continue;
        // A line edit whose tip equals its own trimmed text passed through streamurl::redactUrl()
        // is not flagged.
        if (auto* edit = qobject_cast<QLineEdit*>(w);
            edit && streamurl::redactUrl(edit->text().trimmed()) == tip.trimmed())
            continue;
        failures << QStringLiteral("%1 %2 tool tip \"%3\"")
                        .arg(QString::fromLatin1(w->metaObject()->className()), widgetName(w), tip);
    }
    return failures;
}

} // namespace testsupport
