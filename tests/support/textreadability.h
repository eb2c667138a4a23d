#pragma once

// What an operator reads at a glance, measured on the pixels a window draws:
// the texts its visible widgets show, their contrast against what is behind
// them (WCAG 2.x relative luminance), whether they fit their widgets, and
// whether they are written in one language. Each check returns one line per
// failure, naming the widget by class, object name and text.
//
// GUI thread only.

#include <QColor>
#include <QFont>
#include <QImage>
#include <QList>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QWidget>

namespace testsupport {

// WCAG 2.x: relative luminance of an sRGB colour, and the contrast ratio of
// two colours (1 to 21).
double relativeLuminance(const QColor& colour);
double contrastRatio(const QColor& a, const QColor& b);

// The least contrast a text needs: 4.5:1, or 3:1 for a disabled control.
inline constexpr double kMinimumTextContrast = 4.5;
inline constexpr double kMinimumDisabledTextContrast = 3.0;

// One text as a widget draws it. The rectangles are in the coordinates of
// `host` (the widget itself, or an item view's viewport for its items):
// `glyphs` is where the characters fall, `area` the surface they are drawn
// on (the most frequent colour there is taken as the background).
struct ShownText {
    QPointer<QWidget> widget;
    QPointer<QWidget> host;
    QString kind; // "text", "placeholder", "title", "item"
    QString text;
    QRect glyphs;
    QRect area;
    // The area before the parts out of view are cut away: the room the
    // text has.
    QRect room;
    QFont font;
    bool enabled = true;
    // Whether the text must fit its area: false for item texts and for
    // widgets that carry the dynamic property elidesText=true.
    bool mustFit = true;
};

// Every text the visible widgets under `root` (root included) draw: labels,
// buttons, line edits (text or placeholder), combo boxes (current text),
// group box titles and the visible items of item views. Texts made only of
// emoji pictures are left out: they are drawn in their own colours.
QList<ShownText> shownTexts(QWidget* root);

// The colours of a text in an image: the background is the most frequent
// colour in `area`, the text the pixel in `glyphs` farthest from it in
// luminance. No text pixels gives the background for both (ratio 1).
struct MeasuredText {
    QColor text;
    QColor background;
    double ratio = 1.0;
};
MeasuredText measureText(const QImage& image, const QRect& glyphs, const QRect& area);

// "QLabel 'name' in Parent: "text"": the class, the object name (or that of
// the nearest named ancestor) and the text, for failure lists.
QString describeText(const ShownText& shown);

// Texts under `root` whose contrast is below the minimum, measured on a grab
// of the window each text is in.
QStringList contrastFailures(QWidget* root);

// Texts under `root` that do not fit their area by font metrics, across or
// down; widgets that elide on purpose are left out.
QStringList fitFailures(QWidget* root);

// Whether the text holds a CJK character (U+3000-U+9FFF, U+FF00-U+FFEF).
bool hasCjkCharacter(const QString& text);

// Texts under `root` with a CJK character, except the texts in `allowed`.
QStringList cjkFailures(QWidget* root, const QStringList& allowed = {});

// Tool tips of the visible widgets under `root` written in English for a
// Chinese window: Latin words and no CJK character. A field whose tool tip
// repeats its own contents (a path or address the operator typed) shows
// data, not a text of ours (with its secrets cut), and is left out, as are the texts in `allowed`.
QStringList englishToolTipFailures(QWidget* root, const QStringList& allowed = {});

} // namespace testsupport
