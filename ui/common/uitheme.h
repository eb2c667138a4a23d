#pragma once

// The application's dark theme: the colours and style-sheet fragments that
// more than one panel uses. Panels build their style sheets from these
// names instead of pasting the literals.

#include <QString>

class QApplication;
class QFont;
class QLineEdit;
class QPalette;

namespace uitheme {

// Accent.
inline constexpr const char* kGold = "#d4af37";        // accent text, borders, ticks
inline constexpr const char* kGoldMuted = "#8c7a4b";   // disabled or secondary accent
inline constexpr const char* kGoldBright = "#e6b84a";  // hovered accent; "connecting"
inline constexpr const char* kGoldPale = "#f3e3a2";    // text typed into the proxy fields
inline constexpr const char* kGoldLight = "#ffe082";   // a pressed spin arrow
inline constexpr const char* kGoldDark = "#9b7f27";    // the arrangement's loop box border
inline constexpr const char* kGoldDeep = "#6f5a19";    // the arrangement's checked loop box
inline constexpr const char* kGoldTint = "#24231c";    // the arrangement's hovered loop box

// Text.
inline constexpr const char* kTextBright = "#f2f2f2";  // warnings and failure notices
inline constexpr const char* kTextLight = "#c9cbd1";   // plain light text
inline constexpr const char* kTextReadOnly = "#c6c2b8";
inline constexpr const char* kTextSpinArrow = "#aeb2bb";
inline constexpr const char* kTextWarmGrey = "#a8a29e"; // a dialog's subtitle
inline constexpr const char* kTextMuted = "#9aa0aa";   // secondary text; "idle"
inline constexpr const char* kTextHint = "#9a9da8";
inline constexpr const char* kTextDimmed = "#737680";  // a disabled gold button
// Any other disabled control's text: dimmer than every enabled text, and
// still 3:1 on every surface below where anti-aliasing thins a stroke.
inline constexpr const char* kTextDisabled = "#80838c";
inline constexpr const char* kTextDisabledField = "#666b70";
inline constexpr const char* kTextError = "#ff9a9a";

// Surfaces, darkest first.
inline constexpr const char* kBgVideo = "#090a0c";     // behind a channel's picture
inline constexpr const char* kBgField = "#0f1115";     // the proxy dialog's fields
inline constexpr const char* kBgPreview = "#101114";   // the text effect preview
inline constexpr const char* kBgReadOnly = "#15171b";
inline constexpr const char* kBgDeepest = "#17191d";   // window and list backgrounds
inline constexpr const char* kBgPanel = "#1a1c20";     // panel backgrounds
inline constexpr const char* kBgDisabled = "#202228";  // a disabled spin or combo box
inline constexpr const char* kBgDisabledButton = "#22242a";
inline constexpr const char* kBgButtonPressed = "#22252d";
inline constexpr const char* kBgPressedDark = "#24262c"; // a pressed dialog button
inline constexpr const char* kBgRaisedDark = "#24272e";
inline constexpr const char* kBgControl = "#2b2d33";   // buttons, combo boxes, edits
inline constexpr const char* kBgHover = "#343840";
inline constexpr const char* kBgPressed = "#3c3f48";
inline constexpr const char* kBgChecked = "#50535f";   // a checked button

// Borders.
inline constexpr const char* kBorderDisabled = "#303238";
inline constexpr const char* kBorderDisabledField = "#34373d";
inline constexpr const char* kBorderSoft = "#3a3e48";
inline constexpr const char* kBorder = "#454a55";
inline constexpr const char* kBorderHover = "#50545e";
inline constexpr const char* kHandleHover = "#5a606d";  // hovered splitter and scroll handles

// The neutral greys of the channel strips, the video overlay items and the
// plain dialogs, by level.
inline constexpr const char* kGrey20 = "#202020";
inline constexpr const char* kGrey2B = "#2b2b2b";
inline constexpr const char* kGrey33 = "#333333";
inline constexpr const char* kGrey3A = "#3a3a3a";
inline constexpr const char* kGrey44 = "#444444";
inline constexpr const char* kGrey55 = "#555555";
inline constexpr const char* kGrey66 = "#666666";
inline constexpr const char* kGrey77 = "#777777";
inline constexpr const char* kGreyCC = "#cccccc";

// Stream states.
inline constexpr const char* kStatusOnline = "#55c878";
inline constexpr const char* kStatusCongested = "#ff9f43";

// The red stop button.
inline constexpr const char* kStopBg = "#5b3434";
inline constexpr const char* kStopText = "#f4d7d7";
inline constexpr const char* kStopBorder = "#8a5050";
inline constexpr const char* kStopHover = "#704040";
inline constexpr const char* kStopDisabledBg = "#3a2b2b";
inline constexpr const char* kStopDisabledText = "#8c7474";
inline constexpr const char* kStopDisabledBorder = "#4a3535";

// The green start button.
inline constexpr const char* kStartBg = "#355b3c";
inline constexpr const char* kStartText = "#d9f4dd";
inline constexpr const char* kStartBorder = "#4f8058";
inline constexpr const char* kStartHover = "#41704a";
inline constexpr const char* kStartDisabledBg = "#29352c";
inline constexpr const char* kStartDisabledText = "#748778";
inline constexpr const char* kStartDisabledBorder = "#35483a";

// The green "running" badge.
inline constexpr const char* kRunningText = "#c9f6d0";
inline constexpr const char* kRunningBg = "#203b27";
inline constexpr const char* kRunningBorder = "#396b45";

// The red-tinted "Clear All" buttons.
inline constexpr const char* kClearText = "#d6a0a0";
inline constexpr const char* kClearBorder = "#574040";
inline constexpr const char* kClearHoverText = "#f0c0c0";
inline constexpr const char* kClearHoverBg = "#493131";

// One-line fields (line edits, spin and combo boxes): the padding above and
// below their text, inside a 1 px border. More would cut the text of a field
// squeezed to the least height its text needs.
inline constexpr int kFieldPaddingY = 2;
inline constexpr int kFieldBorder = 1;

// The height one line of text takes in `font`, counting the taller line of
// the fallback font that draws the Chinese texts: the room a text needs in
// either language, which QFontMetrics of the Latin font alone understates.
int textLineHeight(const QFont& font);
// The least height of a one-line field with the padding and border above.
int fieldHeight(const QFont& font);

// The embedded tick mark shown in a checked check box.
inline constexpr const char* kTickImage = ":/resources/images/tick.png";
// The arrow of every drop-down list, light on the dark fields, and greyed
// as disabled text is.
inline constexpr const char* kDropDownArrowImage = ":/resources/images/dropdown-arrow.png";
inline constexpr const char* kDropDownArrowDisabledImage = ":/resources/images/dropdown-arrow-disabled.png";
inline constexpr int kDropDownWidth = 20;

// Check box in gold with the tick image: indicator of indicatorPx square,
// a 1 px gold border on a transparent background, orange while hovered.
QString goldCheckBoxStyleSheet(int indicatorPx = 18, int spacingPx = 6, int paddingPx = 2);

// The dark dialog with gold text (the proxy and About dialogs): the dialog
// itself, then its gold push buttons with hover and pressed looks.
QString goldDialogStyleSheet();
QString goldDialogButtonStyleSheet();
// A gold label on a transparent background.
QString goldLabelStyleSheet();
// A field whose style sheet sets its text colour draws its placeholder at
// half that colour's strength, below a readable contrast on the dark
// fields: this gives it the hint colour of the palette instead.
void useHintPlaceholder(QLineEdit* field);

// A grey push button of the channel strips and video overlay items: the
// rule's own declarations (padding, radius, font) are `declarations`; grey
// while hovered. The checked look is separate, for the buttons that toggle.
QString greyButtonStyleSheet(const char* declarations);
QString greyButtonCheckedStyleSheet();

// The yes/no box that confirms a "Clear All".
QString confirmationStyleSheet();
// The red-tinted "Clear All" button.
QString clearButtonStyleSheet();

// The gold drop-down list of the output panel and the arrangement rows,
// greyed while disabled.
QString goldListStyleSheet();

// The drop-down button of every combo box: no frame of its own and the
// arrow image. A panel sheet that gives the drop-down a border or width of
// its own hides the style's arrow; the image set here shows through it.
QString dropDownArrowStyleSheet();

// Disabled text for the application sheet: colour only, so that Qt's own
// widgets keep their native frames.
QString disabledTextStyleSheet();
// The disabled look of the buttons and fields a panel's sheet draws itself.
// A panel's own rules outrank the application sheet's, so such a sheet
// appends this after its rules.
QString disabledControlStyleSheet();

// The one dark palette and style sheet of the whole application, so that
// Qt's own dialogs, message boxes and tool tips read like our panels.
QPalette applicationPalette();
QString applicationStyleSheet();
// Installs both on the application, together with the rule that a read-only
// line edit shows no clear button and a style that makes the standard icons
// of Qt's file dialog once, at the call, instead of at every dialog made.
// Call once on the GUI thread, before building any window.
void installApplicationTheme(QApplication& app);

} // namespace uitheme

// Registers the embedded resources of the static library (the tick image).
// Safe to call more than once; the application and widget tests call it
// before building any panel.
void initQuorbelResources();
