// The shapes the operator reads controls by, measured in both languages on
// the window and dialogs as they open: every drop-down list draws its arrow,
// a float button covers no control of its panel, labels sit on their
// field's middle line, button texts keep room from the edges, the empty
// overlay canvas shows no scroll bars, a disabled Clear All greys out, and
// an empty camera list says that none was found.

#include "support/mainwindowtestaccess.h"
#include "uitestkit.h"

#include "ui/networkproxydialog.h"
#include "net/networkproxysettings.h"
#include "support/proxypeers.h"
#include "support/testsupport.h"
#include "support/textreadability.h"
#include "ui/common/texteffectdialog.h"
#include "ui/common/uitheme.h"
#include "ui/imageoverlaywidget.h"
#include "ui/imageplaybackpanel.h"
#include "ui/mainwindow.h"
#include "ui/mediaoverlaywidget.h"
#include "ui/sourcedialog.h"
#include "ui/textpanel.h"

#include <QAbstractSpinBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QGroupBox>
#include <QHash>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

// An arrow is a small shape, light on the field: this many pixels in the
// drop-down's strip that stand out from the strip's own colour.
constexpr int kMinArrowPixels = 6;
// The contrast a strip pixel must reach against the strip's most frequent colour to count as part
// of the arrow.
constexpr double kArrowContrast = 3.0;
// Room between a button's edge and its text, on either side.
constexpr int kMinTextRoom = 4;
// How far a label's middle may lie from its field's.
constexpr int kMaxMiddleOffset = 3;

// Returns the first push button under root, searched through all descendants, whose text equals
// the given text exactly, or nullptr when none matches.
QPushButton* buttonWithText(QWidget* root, const QString& text)
{
    for (QPushButton* button : root->findChildren<QPushButton*>()) {
        if (button->text() == text)
            return button;
    }
    return nullptr;
}

// The pixels of a combo box's drop-down strip (inside its border) that
// stand out from the strip's most frequent colour.
int arrowPixels(QComboBox* combo)
{
    // The grab is converted to RGB32 so each pixel() is a plain packed colour that can serve as a
    // hash key.
    const QImage image = combo->grab().toImage().convertToFormat(QImage::Format_RGB32);
    // The strip lies at the right end of the grab, 2 px in from the right edge and from the top
    // and bottom, which skips the border. For a 200x30 grab with a drop-down width of 20, x runs
    // 178 to 197 and y runs 2 to 27.
    const QRect strip(image.width() - uitheme::kDropDownWidth - 2, 2, uitheme::kDropDownWidth, image.height() - 4);
    // First pass: count how often each colour occurs in the strip.
    QHash<QRgb, int> counts;
    for (int y = strip.top(); y <= strip.bottom(); ++y) {
        for (int x = strip.left(); x <= strip.right(); ++x)
            ++counts[image.pixel(x, y)];
    }
    // The strip's background is its most frequent colour. The strict comparison keeps the first
    // maximum met, and hash order decides which colour that is when counts tie.
    QRgb background = 0;
    int most = 0;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        if (it.value() > most) {
            most = it.value();
            background = it.key();
        }
    }
    // Second pass: only pixels at or above kArrowContrast against that background count, so faint
    // anti-aliased shades beside the arrow are not counted.
    int standing = 0;
    for (int y = strip.top(); y <= strip.bottom(); ++y) {
        for (int x = strip.left(); x <= strip.right(); ++x) {
            if (testsupport::contrastRatio(QColor(image.pixel(x, y)), QColor(background)) >= kArrowContrast)
                ++standing;
        }
    }
    return standing;
}

// Lists every visible combo box under root whose strip has fewer than kMinArrowPixels standing
// pixels. Each entry gives the current text and the count, for the failure message. Hidden combos
// are skipped because they are not drawn.
QStringList combosWithoutArrow(QWidget* root)
{
    QStringList missing;
    for (QComboBox* combo : root->findChildren<QComboBox*>()) {
        if (!combo->isVisible())
            continue;
        // Each combo is grabbed on its own.
        const int pixels = arrowPixels(combo);
        if (pixels < kMinArrowPixels)
            missing << QStringLiteral("\"%1\" (%2 pixels)").arg(combo->currentText()).arg(pixels);
    }
    return missing;
}

// Capture lister handed to SourceDialog: it ignores its argument and returns default-constructed
// choices, so the dialogs in these tests list no devices.
CaptureChoices noDevices(CaptureLists) { return {}; }

} // namespace

// UI layout tests. One MainWindow is kept across test functions and rows, and it is rebuilt only
// when a row asks for another language. Dialogs are built per row.
class TestUiLayout : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();

    void dropDownsShowArrow_data();
    void dropDownsShowArrow();
    void floatButtonsCoverNoControl_data();
    void floatButtonsCoverNoControl();
    void labelsSitOnFieldMiddle_data();
    void labelsSitOnFieldMiddle();
    void buttonTextsKeepRoom_data();
    void buttonTextsKeepRoom();
    void emptyOverlayCanvasHasNoScrollBars();
    void disabledClearAllGreysOut_data();
    void disabledClearAllGreysOut();
    void emptyCameraListSaysNoneFound_data();
    void emptyCameraListSaysNoneFound();

private:
    // Returns the cached window in the language, building a fresh one when there is none or when
    // it was built in another language.
    MainWindow& windowIn(const QString& language);
    // Owned here, and it lives until the test object goes or the language changes.
    std::unique_ptr<MainWindow> window;
    // The language the cached window was built in, compared by windowIn.
    QString windowLanguage;
};

// The theme is installed before any widget is built, so every grab shows the themed colours. Proxy
// configuration is cleared and the mode set to Off, so proxy dialogs open from a known state.
void TestUiLayout::initTestCase()
{
    uitheme::installApplicationTheme(*qApp);
    testsupport::clearProxyConfiguration();
    NetworkProxySettings::setMode(NetworkProxySettings::Off);
}

// Runs after every test function. Storing "en" keeps a language stored by a row that builds its
// own dialogs from carrying over. The cached window itself is left as it is.
void TestUiLayout::cleanup()
{
    testsupport::storeUiLanguage("en");
}

MainWindow& TestUiLayout::windowIn(const QString& language)
{
    // Rebuild on first use or on a language change. Otherwise the window is reused with whatever
    // size and panels the previous test left.
    if (!window || windowLanguage != language) {
        // The old window is destroyed before the language is stored and the new one is built, so
        // two main windows never exist at once.
        window.reset();
        // The language is stored before the window is constructed. The rebuild relies on this
        // order for the new window to come up in that language.
        testsupport::storeUiLanguage(language);
        window = std::make_unique<MainWindow>();
        windowLanguage = language;
        // Built at 1600x920, the size most rows measure at.
        window->resize(1600, 920);
        window->show();
        // A window that is not exposed only logs a warning here. The checks that follow then fail
        // on their own measurements.
        if (!QTest::qWaitForWindowExposed(window.get()))
            qWarning() << "the main window was not exposed";
        // The workspace is put back to its default arrangement, and 200 ms are given for the
        // layout and the first paints.
        MainWindowTestAccess(*window).resetWorkspaceLayout();
        QTest::qWait(200);
    }
    return *window;
}

// 2 languages × 4 places gives 8 rows.
void TestUiLayout::dropDownsShowArrow_data()
{
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("place");
    for (const QString language : {"en", "zh"}) {
        for (const QString place : {"main window", "network proxy", "source chooser", "text effects"})
            QTest::newRow(qPrintable(language + " " + place)) << language << place;
    }
}

void TestUiLayout::dropDownsShowArrow()
{
    QFETCH(QString, language);
    QFETCH(QString, place);
    // Only NetworkProxyDialog takes the language as a flag. The other dialogs are built while the
    // window's language is stored.
    const bool zh = language == "zh";
    MainWindow& w = windowIn(language);
    QStringList missing;
    if (place == "main window") {
        missing = combosWithoutArrow(&w);
    } else {
        // The dialog is a child of the window but owned by the unique_ptr, so it is deleted at the
        // end of the row and the window is reused.
        std::unique_ptr<QDialog> dialog;
        if (place == "network proxy")
            dialog = std::make_unique<NetworkProxyDialog>(zh, &w);
        else if (place == "source chooser")
            dialog = std::make_unique<SourceDialog>(&w, noDevices);
        else
            dialog = std::make_unique<TextEffectDialog>(&w);
        dialog->show();
        QVERIFY(QTest::qWaitForWindowExposed(dialog.get()));
        missing = combosWithoutArrow(dialog.get());
        // Each dialog must hold at least one combo box, so an empty list of failures cannot come
        // from a dialog with nothing to check.
        QVERIFY(!dialog->findChildren<QComboBox*>().isEmpty());
    }
    QVERIFY2(missing.isEmpty(), qPrintable("drop-down lists without an arrow: " + missing.join(", ")));
}

// 2 languages × 3 window sizes gives 6 rows.
void TestUiLayout::floatButtonsCoverNoControl_data()
{
    QTest::addColumn<QString>("language");
    QTest::addColumn<QSize>("size");
    for (const QString language : {"en", "zh"}) {
        QTest::newRow(qPrintable(language + " 1600x920")) << language << QSize(1600, 920);
        QTest::newRow(qPrintable(language + " 1920x1080")) << language << QSize(1920, 1080);
        QTest::newRow(qPrintable(language + " 1280x720")) << language << QSize(1280, 720);
    }
}

// In each group box that shows a float button, every visible control is tested for overlap with
// that button, in the group's coordinates.
void TestUiLayout::floatButtonsCoverNoControl()
{
    QFETCH(QString, language);
    QFETCH(QSize, size);
    MainWindow& w = windowIn(language);
    MainWindowTestAccess a(w);
    // A text row, so its buttons are measured too.
    if (!a.textPanel()->findChild<QPushButton*>("effectButton"))
        a.textPanel()->findChild<QPushButton*>("addButton")->click();
    // The window is resized after the text row exists, and 150 ms let the layout settle at the new
    // size.
    w.resize(size);
    QTest::qWait(150);
    QStringList covered;
    int groups = 0;
    for (QGroupBox* group : w.findChildren<QGroupBox*>()) {
        // The float button is found by its text inside the group. Groups without a visible one are
        // not counted.
        QPushButton* floatButton = buttonWithText(group, QStringLiteral("⧈"));
        if (!floatButton || !floatButton->isVisible())
            continue;
        ++groups;
        // The button's rectangle as its geometry, relative to its parent.
        const QRect button = floatButton->geometry();
        for (QWidget* control : group->findChildren<QWidget*>()) {
            // Only these kinds count as controls: any abstract button (check boxes and tool
            // buttons included), line edits, spin boxes, combos, labels and scroll areas. Plain
            // container widgets may span the button and are ignored.
            const bool isControl = qobject_cast<QAbstractButton*>(control) || qobject_cast<QLineEdit*>(control)
                                   || qobject_cast<QAbstractSpinBox*>(control) || qobject_cast<QComboBox*>(control)
                                   || qobject_cast<QLabel*>(control) || qobject_cast<QAbstractScrollArea*>(control);
            if (control == floatButton || !isControl || !control->isVisible())
                continue;
            // Each control's origin is mapped into the group, so nested controls are compared in
            // the same coordinates.
            const QRect r(control->mapTo(group, QPoint(0, 0)), control->size());
            // Any overlap, even one pixel, is reported with the size of the overlapping area.
            // Buttons are named by their text, other controls by object name.
            if (r.intersects(button))
                covered << QStringLiteral("%1 \"%2\" under the float button of \"%3\" by %4x%5 px")
                               .arg(QString::fromLatin1(control->metaObject()->className()),
                                    qobject_cast<QAbstractButton*>(control)
                                        ? static_cast<QAbstractButton*>(control)->text()
                                        : control->objectName(),
                                    group->title())
                               .arg(r.intersected(button).width())
                               .arg(r.intersected(button).height());
        }
    }
    // Exactly four groups must show a float button, at every size and in both languages.
    QCOMPARE(groups, 4);
    QVERIFY2(covered.isEmpty(), qPrintable(covered.join("\n")));
}

// Two dialogs in two languages gives 4 rows.
void TestUiLayout::labelsSitOnFieldMiddle_data()
{
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("dialog");
    for (const QString language : {"en", "zh"}) {
        QTest::newRow(qPrintable(language + " network proxy")) << language << "network proxy";
        QTest::newRow(qPrintable(language + " source chooser")) << language << "source chooser";
    }
}

// These dialogs are built without a parent, so the language is stored directly instead of going
// through windowIn.
void TestUiLayout::labelsSitOnFieldMiddle()
{
    QFETCH(QString, language);
    QFETCH(QString, dialog);
    const bool zh = language == "zh";
    testsupport::storeUiLanguage(language);
    QStringList off;
    if (dialog == "network proxy") {
        NetworkProxyDialog d(zh, nullptr);
        d.show();
        QVERIFY(QTest::qWaitForWindowExposed(&d));
        int rows = 0;
        for (QLabel* label : d.findChildren<QLabel*>()) {
            // Only labels with a buddy are form rows. Other labels in the dialog are skipped.
            QWidget* field = label->buddy();
            if (!field)
                continue;
            ++rows;
            // Vertical centres are compared in dialog coordinates. A label middle at 45 and a
            // field middle at 49 give −4: its absolute value exceeds 3, so it is reported as "-4
            // px".
            const int labelMiddle = label->mapTo(&d, label->rect().center()).y();
            const int fieldMiddle = field->mapTo(&d, field->rect().center()).y();
            if (qAbs(labelMiddle - fieldMiddle) > kMaxMiddleOffset)
                off << QStringLiteral("\"%1\" %2 px from its field's middle").arg(label->text()).arg(labelMiddle - fieldMiddle);
        }
        // The proxy dialog must have exactly three buddied labels.
        QCOMPARE(rows, 3);
    } else {
        // The label names the list right below it, whatever room the
        // dialog has.
        SourceDialog d(nullptr, noDevices);
        d.show();
        QVERIFY(QTest::qWaitForWindowExposed(&d));
        SourceDialogTestAccess access(d);
        // The label is found by its exact text in the row's language. When several match, the last
        // one found is used.
        const QString text = zh ? QStringLiteral("源类型：") : QStringLiteral("Source type:");
        QLabel* label = nullptr;
        for (QLabel* candidate : d.findChildren<QLabel*>()) {
            if (candidate->text() == text)
                label = candidate;
        }
        QVERIFY(label);
        // One tight and one roomy size. The gap must stay small at both.
        for (const QSize size : {QSize(560, 280), QSize(700, 520)}) {
            d.resize(size);
            QTest::qWait(50);
            // The bottom of the text is taken as the label's centre plus half the font height, not
            // the label's box. A label stretched taller than its text is judged by where its text
            // is drawn.
            const int textBottom = label->geometry().center().y() + label->fontMetrics().height() / 2;
            const int gap = access.sourceType()->geometry().top() - textBottom;
            // The allowed gap is the layout spacing plus 2 × kMaxMiddleOffset. With a spacing of
            // 6, a gap of 12 passes and 13 is reported.
            if (gap > 2 * kMaxMiddleOffset + d.layout()->spacing())
                off << QStringLiteral("\"%1\" %2 px above its list at %3x%4")
                           .arg(text)
                           .arg(gap)
                           .arg(size.width())
                           .arg(size.height());
        }
    }
    QVERIFY2(off.isEmpty(), qPrintable(off.join("\n")));
}

void TestUiLayout::buttonTextsKeepRoom_data()
{
    QTest::addColumn<QString>("language");
    QTest::newRow("en") << "en";
    QTest::newRow("zh") << "zh";
}

// Measures the horizontal room around the text of the text panel's row buttons, the image playback
// buttons and the media overlay buttons, then the source chooser's browse button.
void TestUiLayout::buttonTextsKeepRoom()
{
    QFETCH(QString, language);
    MainWindow& w = windowIn(language);
    MainWindowTestAccess a(w);
    // Adds a text row when none exists, so its row buttons are there to measure.
    if (!a.textPanel()->findChild<QPushButton*>("effectButton"))
        a.textPanel()->findChild<QPushButton*>("addButton")->click();
    w.resize(1600, 920);
    QTest::qWait(150);
    QList<QPushButton*> buttons;
    // A name with no matching button adds nullptr to the list, and the QVERIFY in the loop stops
    // the test on it.
    for (const char* name : {"effectButton", "previewButton", "applyButton", "deleteButton"})
        buttons << a.textPanel()->findChild<QPushButton*>(QLatin1String(name));
    buttons << a.imagePlaybackPanel()->findChildren<QPushButton*>();
    for (QPushButton* b : a.mediaOverlayPanel()->findChildren<QPushButton*>())
        buttons << b;
    QStringList tight;
    for (QPushButton* button : std::as_const(buttons)) {
        QVERIFY(button);
        // Hidden buttons and buttons without text are skipped.
        if (!button->isVisible() || button->text().isEmpty())
            continue;
        const int textWidth = QFontMetrics(button->font()).horizontalAdvance(button->text());
        // Room per side is half the button's width left after the text's advance, with integer
        // division. A width of 80 and text of 71 give 4 and pass; text of 73 gives 3 and is
        // reported.
        const int room = (button->width() - textWidth) / 2;
        if (room < kMinTextRoom)
            tight << QStringLiteral("\"%1\": %2 px each side").arg(button->text()).arg(room);
    }
    QVERIFY2(tight.isEmpty(), qPrintable("texts close to their buttons' edges: " + tight.join(", ")));

    // The browse button sits in a source chooser built on its own, without the main window.
    SourceDialog chooser(nullptr, noDevices);
    chooser.show();
    QVERIFY(QTest::qWaitForWindowExposed(&chooser));
    QPushButton* browse = SourceDialogTestAccess(chooser).browse();
    const int room = (browse->width() - QFontMetrics(browse->font()).horizontalAdvance(browse->text())) / 2;
    QVERIFY2(room >= kMinTextRoom, qPrintable(QString::number(room)));
}

void TestUiLayout::emptyOverlayCanvasHasNoScrollBars()
{
    MainWindow& w = windowIn("en");
    MainWindowTestAccess a(w);
    MediaOverlayWidget* panel = a.mediaOverlayPanel();
    // The canvas is the panel's scroll area. The test stops here if there is none.
    auto* area = panel->findChild<QScrollArea*>();
    QVERIFY(area);
    auto barsShown = [area] {
        return area->horizontalScrollBar()->isVisible() || area->verticalScrollBar()->isVisible();
    };
    // Precondition for the rest: the viewport is narrower than 640 px. The overlay added below,
    // 320x180 placed at 300,200, is then expected to call for scroll bars.
    QVERIFY2(area->viewport()->width() < 640, "the docked canvas does not need scrolling here");
    QVERIFY2(!barsShown(), "scroll bars around an empty canvas");

    // The picture file lives in a temporary directory that is removed when the test returns.
    QTemporaryDir dir;
    const QString picture = dir.filePath("overlay.png");
    QImage image(320, 180, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    QVERIFY(image.save(picture));
    ImageOverlayWidget* item = panel->addImageOverlay(picture, QPointF(300, 200));
    QVERIFY(item);
    // The bars may appear only after a later layout pass, so this polls up to QTRY's default
    // timeout instead of checking once.
    QTRY_VERIFY2(barsShown(), "a canvas with an overlay out of view cannot be scrolled to it");

    // The removal is requested through the item's signal, as the item does for itself. Once the
    // canvas is empty again, both bars must go.
    emit item->removeRequested();
    QTRY_VERIFY2(!barsShown(), "scroll bars stay after the last overlay went");
}

void TestUiLayout::disabledClearAllGreysOut_data()
{
    QTest::addColumn<QString>("panel");
    QTest::newRow("text overlay") << "text overlay";
    QTest::newRow("video overlay") << "video overlay";
}

void TestUiLayout::disabledClearAllGreysOut()
{
    QFETCH(QString, panel);
    MainWindow& w = windowIn("en");
    MainWindowTestAccess a(w);
    // The cast gives both branches of the conditional the type QWidget*.
    QWidget* host = panel == "text overlay" ? static_cast<QWidget*>(a.textPanel()) : a.mediaOverlayPanel();
    auto* clear = host->findChild<QPushButton*>("clearAllButton");
    QVERIFY(clear);
    // The button's own state is restored after measuring, so later tests see the panel as it was.
    const bool wasEnabled = clear->isEnabled();
    // Sets the state, waits 20 ms for the repaint, then grabs the button. It returns the measure
    // of its first shown text and the colour of its left-edge pixel at half height as the border.
    // Without shown text, the measure is default-constructed.
    auto look = [clear](bool enabled) {
        clear->setEnabled(enabled);
        QTest::qWait(20);
        const QImage image = clear->grab().toImage().convertToFormat(QImage::Format_RGB32);
        const QList<testsupport::ShownText> texts = testsupport::shownTexts(clear);
        const testsupport::MeasuredText text =
            texts.isEmpty() ? testsupport::MeasuredText{} : testsupport::measureText(image, texts[0].glyphs, clear->rect());
        // For a button 30 px tall, the border colour is read at x 0, y 15.
        return std::pair(text, QColor(image.pixel(0, image.height() / 2)));
    };
    const auto [enabledText, enabledBorder] = look(true);
    const auto [disabledText, disabledBorder] = look(false);
    clear->setEnabled(wasEnabled);
    const QString seen = QStringLiteral("text %1 (%2:1) border %3 enabled; text %4 (%5:1) border %6 disabled")
                             .arg(enabledText.text.name())
                             .arg(enabledText.ratio, 0, 'f', 2)
                             .arg(enabledBorder.name(), disabledText.text.name())
                             .arg(disabledText.ratio, 0, 'f', 2)
                             .arg(disabledBorder.name());
    // The enabled border must be exactly the theme's Clear border colour.
    QVERIFY2(enabledBorder == QColor(uitheme::kClearBorder), qPrintable(seen));
    // A disabled text must stay readable, but at 0.8 of the enabled contrast or less. With 10:1
    // enabled, the disabled text may reach at most 8:1.
    QVERIFY2(disabledText.ratio >= testsupport::kMinimumDisabledTextContrast, qPrintable("unreadable: " + seen));
    QVERIFY2(disabledText.ratio <= enabledText.ratio * 0.8, qPrintable("text looks enabled: " + seen));
    // The border must change colour too, not only the text.
    QVERIFY2(disabledBorder != enabledBorder, qPrintable("border looks enabled: " + seen));
}

void TestUiLayout::emptyCameraListSaysNoneFound_data()
{
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("shown");
    QTest::newRow("en") << "en" << "No camera found";
    QTest::newRow("zh") << "zh" << "未找到摄像头";
}

// With no devices listed, the camera list is empty, shows a placeholder in the row's language and
// has no current row.
void TestUiLayout::emptyCameraListSaysNoneFound()
{
    QFETCH(QString, language);
    QFETCH(QString, shown);
    testsupport::storeUiLanguage(language);
    SourceDialog d(nullptr, noDevices);
    SourceDialogTestAccess access(d);
    // The dialog's lists must be ready before a source type is chosen by index.
    QVERIFY(access.waitForLists());
    access.sourceType()->setCurrentIndex(2);
    d.show();
    QVERIFY(QTest::qWaitForWindowExposed(&d));
    QCOMPARE(access.cameras()->count(), 0);
    QCOMPARE(access.cameras()->placeholderText(), shown);
    QCOMPARE(access.cameras()->currentIndex(), -1);
    // Saying so adds no row: the page still yields nothing to open.
    QCOMPARE(d.selectedSource(), QString());
}

QUORB_TEST_MAIN(TestUiLayout)
#include "tst_uilayout.moc"
