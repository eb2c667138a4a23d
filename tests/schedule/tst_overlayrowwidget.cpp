/*
 * Drives the overlay row editor through loading a clip, editing its widgets and writing a clip
 * back with toClip, measured against a 640 by 360 reference frame: the row shows positions and
 * sizes as whole reference pixels while a clip stores them as fractions of the frame. Data-driven
 * slots pair a loaded clip with what the boxes should show and what toClip should return. The
 * helpers in the anonymous namespace build clips, read the four boxes and measure the expected
 * text box. Each test calls loadClip before inspecting widgets and toClip after, against one base
 * time. The dialog tests create their answering helper before the click that opens the dialog.
 */
#include "schedule/overlayrowwidget.h"

#include "cliprowtestkit.h"
#include "schedule/programarrangementwindow.h"
#include "schedule/scheduledatetimewidget.h"
#include "support/testsupport.h"
#include "ui/common/texteffectdialog.h"
#include "ui/common/uitheme.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFontMetrics>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QtTest>

// Lets data rows carry whole clips through QTest::addColumn and QFETCH, which need the type
// registered with the meta-type system.
Q_DECLARE_METATYPE(OverlayClip)

namespace {

// Clip start and end are millisecond offsets from this fixed noon, so each offset in the data maps
// to one fixed time in the row's date-time edits.
const QDateTime kBase(QDate(2026, 3, 1), QTime(12, 0), Qt::LocalTime);

// The rect is given in fractions of the frame, so 0.5 means 320 pixels across or 180 down. Start
// 5000 and end 65000 give the row a one-minute span that none of the cases below has to set up.
OverlayClip mediaClip(int kind, const QRectF& rect, const QString& path = {})
{
    OverlayClip c;
    c.id = QStringLiteral("logo");
    c.startMs = 5000;
    c.endMs = 65000;
    c.overlayKind = kind;
    c.path = path;
    c.x = rect.x();
    c.y = rect.y();
    c.w = rect.width();
    c.h = rect.height();
    return c;
}

OverlayClip textClip(const TextOverlayData& data)
{
    // The 0.1 by 0.1 rect is what the size boxes show for a text, 64 by 36; a text's position
    // comes from its record, not from this rect.
    OverlayClip c = mediaClip(OverlayClipKind::Text, QRectF(0, 0, 0.1, 0.1));
    c.textData = data;
    return c;
}

// Packs x, y, w and h into one QRect so a data row can state all four shown values in a single
// column.
QRect shownBoxes(const OverlayRowWidget& row)
{
    return QRect(row.xSpin->value(), row.ySpin->value(), row.wSpin->value(), row.hSpin->value());
}

// textData is left out; the media cases only look at the fields that a media clip writes back.
void compareMediaClips(const OverlayClip& actual, const OverlayClip& expected)
{
    QCOMPARE(actual.id, expected.id);
    QCOMPARE(actual.startMs, expected.startMs);
    QCOMPARE(actual.endMs, expected.endMs);
    QCOMPARE(actual.overlayKind, expected.overlayKind);
    QCOMPARE(actual.path, expected.path);
    QCOMPARE(actual.imageDirectory, expected.imageDirectory);
    QCOMPARE(actual.x, expected.x);
    QCOMPARE(actual.y, expected.y);
    QCOMPARE(actual.w, expected.w);
    QCOMPARE(actual.h, expected.h);
    QCOMPARE(actual.opacity, expected.opacity);
}

// The box a text gets: its advance and height in the font as the record's
// flags style it, each at least 16 reference pixels. Built here from the
// flags directly, not through the row's own helper.
QSizeF expectedTextBox(const TextOverlayData& d)
{
    // The flags overwrite the font's own weight and style, so a Black italic font without the bold
    // flag is measured as Normal and upright.
    QFont font = d.font;
    font.setWeight(d.bold ? QFont::Bold : QFont::Normal);
    font.setItalic(d.italic);
    font.setUnderline(d.underline);
    font.setStrikeOut(d.strikeOut);
    const QFontMetrics metrics(font);
    // Each side is at least 16; a single dot at 4 points measures below that in both directions
    // and becomes 16 by 16.
    return QSizeF(std::max(16, metrics.horizontalAdvance(d.text)), std::max(16, metrics.ascent() + metrics.descent()));
}

// Answers the next effects dialog: applies edit to what it shows, then
// presses OK or Cancel. Records what the dialog was given.
std::unique_ptr<ModalAnswer> answerEffectsDialog(std::function<void(TextOverlayData&)> edit, bool accept,
                                                 TextOverlayData* given)
{
    // The returned object must stay alive across the click that opens the dialog; callers keep it
    // in a scope around that click and then check answered().
    return std::make_unique<ModalAnswer>([=](QWidget* modal) {
        auto* dialog = qobject_cast<TextEffectDialog*>(modal);
        // Any other modal is closed unanswered, so it cannot stay open and block the test.
        if (!dialog) {
            modal->close();
            return;
        }
        // given receives the data before edit changes it, so the test can compare what the row
        // passed in with what the widgets showed.
        TextOverlayData d = dialog->currentData();
        *given = d;
        edit(d);
        // The edited record goes back into the dialog before the button press, so an accepted
        // dialog hands the edited values to the row.
        dialog->setTextData(d);
        auto* buttons = dialog->findChild<QDialogButtonBox*>();
        // OK applies the edited record to the row; Cancel must leave the row and its stored record
        // as they were.
        buttons->button(accept ? QDialogButtonBox::Ok : QDialogButtonBox::Cancel)->click();
    });
}

} // namespace

// Each slot builds its own row, mostly with no window, so no state carries over between slots
// apart from the initTestCase setup.
class TestOverlayRowWidget : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void newRowIsText();
    void textBox_data();
    void textBox();
    void mediaRoundTrip_data();
    void mediaRoundTrip();
    void mediaEdits_data();
    void mediaEdits();
    void textRoundTrip_data();
    void textRoundTrip();
    void openEnd();
    void scrollRule();
    void kindSwitches_data();
    void kindSwitches();
    void olderImageFolder_data();
    void olderImageFolder();
    void effectsDialog_data();
    void effectsDialog();
    void browseFiles_data();
    void browseFiles();
};

void TestOverlayRowWidget::initTestCase()
{
    // Resources and the stored language are set once before any row is built, so every row reads
    // the same setting; the labels compared below are the Chinese ones.
    initQuorbelResources();
    testsupport::storeUiLanguage(QVariant());
}

void TestOverlayRowWidget::newRowIsText()
{
    // A fresh row is a text row: the text, effects and scroll widgets are visible, while the path
    // field, the size boxes, the id field and the advanced panel are hidden.
    OverlayRowWidget row(nullptr, nullptr);
    QCOMPARE(row.kindCombo->currentText(), QString("文字"));
    QVERIFY(!row.textEdit->isHidden());
    QVERIFY(!row.effectsButton->isHidden());
    QVERIFY(!row.scrollPanel->isHidden());
    QVERIFY(row.pathEdit->isHidden());
    QVERIFY(row.wSpin->isHidden());
    QVERIFY(row.idEdit->isHidden());
    QVERIFY(row.xSpin->parentWidget()->isHidden()); // the advanced panel
    // The opacity box is disabled for texts; it is enabled only for images, as kindSwitches
    // checks.
    QVERIFY(!row.opacitySpin->isEnabled());
    QCOMPARE(row.directionCombo->currentText(), QString("无"));
    QVERIFY(row.directionCombo->isEnabled());
    // The defaults are 12, 12 for the position and half the frame, 320 by 180, for the size.
    QCOMPARE(shownBoxes(row), QRect(12, 12, 320, 180));

    // Using midnight of today as the base makes the offsets plain: the new row starts at 0 and
    // ends one hour later.
    const QDateTime midnight(QDate::currentDate(), QTime(0, 0), Qt::LocalTime);
    const OverlayClip clip = row.toClip(midnight);
    QCOMPARE(clip.overlayKind, int(OverlayClipKind::Text));
    QCOMPARE(clip.startMs, qint64(0));
    QCOMPARE(clip.endMs, qint64(3600000));
    QCOMPARE(clip.textData.text, QString());
    // 0.01875 is 12 / 640 and posY is 12 / 360, the default position written as fractions.
    QCOMPARE(clip.textData.posX, 0.01875);
    QCOMPARE(clip.textData.posY, 12.0 / 360.0);
    QCOMPARE(clip.textData.font.family(), QString("Microsoft YaHei"));
    QCOMPARE(clip.textData.font.pointSize(), 28);
    QCOMPARE(clip.textData.fontColor, QColor(Qt::white));
    QCOMPARE(clip.textData.scrollViewportWidth, 1.0);
    QCOMPARE(clip.textData.scrollViewportHeight, 1.0);
    QVERIFY(!clip.textData.scrollable);
    QCOMPARE(clip.x, 0.01875);
    // 0.025 is 16 / 640: the empty text measures narrower than 16, so the width is the 16-pixel
    // minimum, while the height comes from the font's ascent plus descent.
    QCOMPARE(clip.w, 0.025);
    QCOMPARE(clip.h, expectedTextBox(clip.textData).height() / 360.0);
    QCOMPARE(clip.opacity, 1.0);
    QVERIFY(clip.path.isEmpty());

    // Without a window the delete button has nobody to ask.
    row.deleteButton->click();
}

void TestOverlayRowWidget::textBox_data()
{
    QTest::addColumn<TextOverlayData>("data");

    TextOverlayData plain;
    // The spaces at both ends check that the text is measured and stored untrimmed.
    plain.text = QStringLiteral(" Breaking news, not trimmed ");
    plain.font = QFont(QStringLiteral("DejaVu Sans"), 20);
    QTest::newRow("plain") << plain;

    TextOverlayData styled = plain;
    styled.bold = styled.italic = styled.underline = styled.strikeOut = true;
    QTest::newRow("bold, italic, underline, strike-out") << styled;

    // The record's flags decide, not the font's own weight.
    TextOverlayData fontOnly = plain;
    // The font says Black and italic but the flags stay off; the expected box must then follow the
    // flags.
    fontOnly.font.setWeight(QFont::Black);
    fontOnly.font.setItalic(true);
    QTest::newRow("bold font without the flag") << fontOnly;

    TextOverlayData tiny = plain;
    tiny.text = QStringLiteral(".");
    // A 4-point dot pushes both sides under the minimum, so the box is 16 by 16.
    tiny.font.setPointSize(4);
    QTest::newRow("tiny text is 16 by 16") << tiny;
}

void TestOverlayRowWidget::textBox()
{
    QFETCH(TextOverlayData, data);
    OverlayRowWidget row(nullptr, nullptr);
    // Loading sets the record, then the position boxes are moved to 64 and 36, which are 0.1 of
    // 640 and 0.1 of 360.
    row.loadClip(textClip(data), kBase);
    row.xSpin->setValue(64);
    row.ySpin->setValue(36);
    const OverlayClip clip = row.toClip(kBase);
    QCOMPARE(clip.textData.text, data.text);
    const QSizeF box = expectedTextBox(data);
    QCOMPARE(clip.x, 0.1);
    QCOMPARE(clip.y, 0.1);
    // A text's width and height come from measuring its text, not from the size boxes, which keep
    // showing the loaded 64.
    QCOMPARE(clip.w, box.width() / 640.0);
    QCOMPARE(clip.h, box.height() / 360.0);
    // The size boxes belong to media clips.
    QCOMPARE(row.wSpin->value(), 64);
}

void TestOverlayRowWidget::mediaRoundTrip_data()
{
    // loaded is what loadClip receives, boxes is what x, y, w and h should show, and expected is
    // what toClip must return.
    QTest::addColumn<OverlayClip>("loaded");
    QTest::addColumn<QRect>("boxes");
    QTest::addColumn<OverlayClip>("expected");

    // What the boxes show is rounded and clamped; the clip gets back what
    // was loaded, since the operator changed nothing.
    {
        // 0.35 x 360 is 125.99999999999999 in doubles.
        const OverlayClip in = mediaClip(OverlayClipKind::Video, QRectF(0.6, 0.6, 0.35, 0.35), "/m/a.mp4");
        // 0.6 of 640 is 384 and 0.6 of 360 is 216; 0.35 of 640 is 224, and 0.35 of 360 rounds up
        // to 126 from just below.
        QTest::newRow("sizes round to the nearest pixel") << in << QRect(384, 216, 224, 126) << in;
    }
    {
        const OverlayClip in = mediaClip(OverlayClipKind::Image, QRectF(0.01, 0.01, 0.01, 0.01), "/p/a.png");
        // 6.4 shows as 6 and 3.6 as 4; both sizes fall below the 16-pixel minimum and show 16, yet
        // the clip keeps 0.01.
        QTest::newRow("hundredths between pixels") << in << QRect(6, 4, 16, 16) << in;
    }
    {
        const OverlayClip in = mediaClip(OverlayClipKind::Image, QRectF(0.5, 0.1, 0.01, 0.5), "/p/a.png");
        // 0.01 of 640 is 6.4, raised to 16 in the box; 0.1 of 360 is 36 and 0.5 gives 320 and 180.
        QTest::newRow("narrow width shows 16") << in << QRect(320, 36, 16, 180) << in;
    }
    {
        const OverlayClip in = mediaClip(OverlayClipKind::Image, QRectF(-0.1, 0.25, 0.5, 0.5), "/p/a.png");
        // -0.1 of 640 is -64, which the box shows as 0; y is 0.25 of 360, which is 90.
        QTest::newRow("negative x shows 0") << in << QRect(0, 90, 320, 180) << in;
    }
    {
        // 2.5, 22.5, 101.875 and 90.9 pixels.
        const OverlayClip in = mediaClip(OverlayClipKind::Video, QRectF(1.0 / 256, 1.0 / 16, 163.0 / 1024, 90.9 / 360),
                                         "/m/a.mp4");
        QTest::newRow("halves away from zero") << in << QRect(3, 23, 102, 91) << in;
    }
    {
        const OverlayClip in = mediaClip(OverlayClipKind::Image, QRectF(4.0, 0, 5.0, 6.0), "/p/a.png");
        // 4 of 640 is 2560, 5 of 640 is 3200 and 6 of 360 is 2160; each shows as the 2000 maximum.
        QTest::newRow("beyond the boxes clamps") << in << QRect(2000, 0, 2000, 2000) << in;
    }
    {
        // The path field still shows the untrimmed text; only toClip trims it for an image.
        OverlayClip in = mediaClip(OverlayClipKind::Image, QRectF(0, 0, 0.5, 0.5), "  /p/a b.png\t");
        in.opacity = 0.35;
        OverlayClip out = in;
        out.path = QStringLiteral("/p/a b.png");
        QTest::newRow("image path trimmed, opacity kept") << in << QRect(0, 0, 320, 180) << out;
    }
    {
        OverlayClip in = mediaClip(OverlayClipKind::Video, QRectF(0, 0, 0.5, 0.5), "  /m/a b.mp4 ");
        in.opacity = 0.4;
        // Opacity is written back for a video although its box is disabled.
        QTest::newRow("video path unchanged, opacity still written") << in << QRect(0, 0, 320, 180) << in;
    }
    {
        OverlayClip in = mediaClip(OverlayClipKind::Image, QRectF(0, 0, 0.5, 0.5), "/p/a.png");
        in.imageDirectory = QStringLiteral("/p");
        // An end equal to the start, 5000 and 5000, is written back unchanged.
        in.endMs = 5000;
        in.id = QStringLiteral(" logo ");
        OverlayClip out = in;
        out.imageDirectory.clear();
        out.id = QStringLiteral("logo");
        // With both a path and a folder loaded, toClip writes the path and clears the folder.
        QTest::newRow("a path wins over the folder, id trimmed, end as start") << in << QRect(0, 0, 320, 180) << out;
    }
    {
        // Kind 7 matches no entry and loads as a text. The start edit keeps whole seconds rounded
        // down, so -1500 ms comes back as -2000.
        OverlayClip in = mediaClip(7, QRectF(0, 0, 0.5, 0.5), "/p/a.png");
        in.startMs = -1500;
        OverlayClip out = mediaClip(OverlayClipKind::Text, QRectF(0, 0, 0.5, 0.5));
        out.startMs = -2000;
        // A text is placed by its record's position, the default 12, 12.
        QTest::newRow("unknown kind loads as text") << in << QRect(12, 12, 320, 180) << out;
    }
}

void TestOverlayRowWidget::mediaRoundTrip()
{
    QFETCH(OverlayClip, loaded);
    QFETCH(QRect, boxes);
    QFETCH(OverlayClip, expected);

    OverlayRowWidget row(nullptr, nullptr);
    row.loadClip(loaded, kBase);
    QCOMPARE(shownBoxes(row), boxes);
    QVERIFY(!row.untilStoppedCheck->isChecked());
    // Media rows check the path field, the opacity box and the clip; a row that loads as text
    // checks only the kind, the start and an empty path.
    if (expected.overlayKind != OverlayClipKind::Text) {
        QCOMPARE(row.pathEdit->text(), loaded.path);
        QCOMPARE(row.opacitySpin->value(), loaded.opacity);
        // The box shows the loaded opacity in both media kinds but is enabled only for images.
        QCOMPARE(row.opacitySpin->isEnabled(), expected.overlayKind == OverlayClipKind::Image);
        compareMediaClips(row.toClip(kBase), expected);
        return;
    }
    const OverlayClip out = row.toClip(kBase);
    QCOMPARE(out.overlayKind, expected.overlayKind);
    QCOMPARE(out.startMs, expected.startMs);
    QVERIFY(out.path.isEmpty());
}

void TestOverlayRowWidget::mediaEdits_data()
{
    QTest::addColumn<QRectF>("loaded");
    QTest::addColumn<QRect>("edited");
    QTest::addColumn<QRectF>("expected");

    // The height 0.35 shows as 126, which the first case moves by one pixel.
    const QRectF hundredths(0.01, 0.01, 0.01, 0.35); // shows 6, 4, 16, 126
    // Only the height changed, so only it becomes 127 / 360; x and y keep 0.01 although the shown
    // 6 and 4 read back as 6 / 640 and 4 / 360.
    QTest::newRow("an edited box converts, the others keep")
        << hundredths << QRect(6, 4, 16, 127) << QRectF(0.01, 0.01, 0.01, 127 / 360.0);
    QTest::newRow("every box edited") << hundredths << QRect(100, 50, 200, 100)
                                      << QRectF(100 / 640.0, 50 / 360.0, 200 / 640.0, 100 / 360.0);
    // The boxes end where loading put them, so all four loaded fractions come back unchanged.
    QTest::newRow("edits taken back keep the loaded fractions") << hundredths << QRect(6, 4, 16, 126) << hundredths;
    // x was shown as the clamped 0; moving it to 1 writes 1 / 640, while y, w and h keep their
    // loaded fractions.
    QTest::newRow("a clamped value moved") << QRectF(-0.1, 0.25, 0.5, 0.5) << QRect(1, 90, 320, 180)
                                           << QRectF(1 / 640.0, 0.25, 0.5, 0.5);
}

void TestOverlayRowWidget::mediaEdits()
{
    QFETCH(QRectF, loaded);
    QFETCH(QRect, edited);
    QFETCH(QRectF, expected);

    OverlayRowWidget row(nullptr, nullptr);
    row.loadClip(mediaClip(OverlayClipKind::Image, loaded, "/p/a.png"), kBase);
    // Every box is moved first, as an operator trying values would.
    for (QSpinBox* box : {row.xSpin, row.ySpin, row.wSpin, row.hSpin})
        box->stepUp();
    // Each box was stepped before these values are set, so a box set back to its loaded value
    // shows that the row goes by the final value, not by whether the box was touched.
    row.xSpin->setValue(edited.x());
    row.ySpin->setValue(edited.y());
    row.wSpin->setValue(edited.width());
    row.hSpin->setValue(edited.height());
    const OverlayClip out = row.toClip(kBase);
    QCOMPARE(QRectF(out.x, out.y, out.w, out.h), expected);
}

void TestOverlayRowWidget::textRoundTrip_data()
{
    QTest::addColumn<TextOverlayData>("loaded");
    QTest::addColumn<QPoint>("shownPos");
    QTest::addColumn<double>("shownOpacity");
    QTest::addColumn<QString>("shownDirection");
    QTest::addColumn<TextOverlayData>("expected");

    TextOverlayData base;
    base.text = QStringLiteral("  Live  ");
    base.posX = 0.3;
    base.posY = 0.5;
    // The colour carries an alpha of 40, which has to survive the round trip.
    base.fontColor = QColor(10, 20, 30, 40);
    base.shadow = true;
    base.outlineWidth = 3;
    base.scrollViewportWidth = 0.8;
    base.scrollViewportHeight = 0.2;
    {
        TextOverlayData in = base;
        // A record opacity of 128 shows as 0.5 in the box.
        in.opacity = 128;
        QTest::newRow("position, opacity and style come back")
            << in << QPoint(192, 180) << 0.5 << QString("无") << in;
    }
    {
        TextOverlayData in = base;
        // Both -1 and 0 are written back as 1 by toClip, while the row's stored record keeps the
        // loaded values.
        in.scrollViewportWidth = -1;
        in.scrollViewportHeight = 0;
        TextOverlayData out = in;
        out.scrollViewportWidth = 1;
        out.scrollViewportHeight = 1;
        QTest::newRow("viewport 0 or below becomes 1") << in << QPoint(192, 180) << 1.0 << QString("无") << out;
    }
    {
        TextOverlayData in = base;
        in.scrollable = true;
        in.scrollDirection = TextOverlayData::kScrollRightToLeft;
        // The combo shows the arrow label of the record's direction.
        QTest::newRow("scrolling right to left") << in << QPoint(192, 180) << 1.0 << QString("右→左") << in;
    }
    {
        // The box chooses a direction when checked; the record's own
        // direction then wins.
        TextOverlayData in = base;
        in.scrollable = true;
        in.scrollDirection = TextOverlayData::kScrollNone;
        // The record's kScrollNone comes back as none, although checking the scroll box by hand
        // selects a direction, as scrollRule shows.
        QTest::newRow("scrollable without direction") << in << QPoint(192, 180) << 1.0 << QString("无") << in;
    }
    {
        TextOverlayData in = base;
        in.scrollable = true;
        // 7 is no known direction; the combo falls to left-to-right and toClip writes that.
        in.scrollDirection = 7;
        TextOverlayData out = in;
        out.scrollDirection = TextOverlayData::kScrollLeftToRight;
        QTest::newRow("unknown direction keeps the list")
            << in << QPoint(192, 180) << 1.0 << QString("左→右") << out;
    }
    {
        TextOverlayData in = base;
        // The combo shows the direction, but with scrolling off toClip writes none.
        in.scrollDirection = TextOverlayData::kScrollLeftToRight;
        TextOverlayData out = in;
        out.scrollDirection = TextOverlayData::kScrollNone;
        QTest::newRow("direction without scrolling is dropped")
            << in << QPoint(192, 180) << 1.0 << QString("左→右") << out;
    }
    {
        // Shown rounded and clamped, written back as loaded.
        TextOverlayData in = base;
        // 1/256 of 640 is 2.5, shown as 3; -0.5 of 360 is -180, shown as 0; 400 shows as 1.0. The
        // record's values are written back unchanged.
        in.posX = 1.0 / 256;
        in.posY = -0.5;
        in.opacity = 400;
        QTest::newRow("half pixel away from zero, clamped") << in << QPoint(3, 0) << 1.0 << QString("无") << in;
    }
    {
        TextOverlayData in = base;
        // 0.01 of 640 is 6.4, shown as 6, and 0.35 of 360 is 126.
        in.posX = 0.01;
        in.posY = 0.35;
        QTest::newRow("hundredths between pixels") << in << QPoint(6, 126) << 1.0 << QString("无") << in;
    }
}

void TestOverlayRowWidget::textRoundTrip()
{
    QFETCH(TextOverlayData, loaded);
    QFETCH(QPoint, shownPos);
    QFETCH(double, shownOpacity);
    QFETCH(QString, shownDirection);
    QFETCH(TextOverlayData, expected);

    OverlayRowWidget row(nullptr, nullptr);
    OverlayClip clip = textClip(loaded);
    // The box must show the record's opacity, so the clip's 0.2 is never shown for a text.
    clip.opacity = 0.2; // a text shows its own opacity
    row.loadClip(clip, kBase);
    QCOMPARE(row.textEdit->text(), loaded.text);
    QCOMPARE(QPoint(row.xSpin->value(), row.ySpin->value()), shownPos);
    QCOMPARE(row.opacitySpin->value(), shownOpacity);
    QVERIFY(!row.opacitySpin->isEnabled());
    QCOMPARE(row.scrollCheck->isChecked(), loaded.scrollable);
    QCOMPARE(row.directionCombo->isEnabled(), loaded.scrollable);
    QCOMPARE(row.directionCombo->currentText(), shownDirection);
    // The size boxes keep the text clip's 0.1 by 0.1 rect, which is 64 by 36.
    QCOMPARE(QSize(row.wSpin->value(), row.hSpin->value()), QSize(64, 36));

    const OverlayClip out = row.toClip(kBase);
    // The clip's own opacity is written from the opacity box, so 0.2 is replaced by the shown
    // value.
    QCOMPARE(out.opacity, shownOpacity);
    const TextOverlayData& d = out.textData;
    QCOMPARE(d.text, expected.text);
    QCOMPARE(d.posX, expected.posX);
    QCOMPARE(d.posY, expected.posY);
    // A text clip's x and y copy the record's position.
    QCOMPARE(QPointF(out.x, out.y), QPointF(expected.posX, expected.posY));
    QCOMPARE(d.opacity, expected.opacity);
    QCOMPARE(d.fontColor, expected.fontColor);
    QCOMPARE(d.shadow, expected.shadow);
    QCOMPARE(d.outlineWidth, expected.outlineWidth);
    QCOMPARE(d.scrollable, expected.scrollable);
    QCOMPARE(d.scrollDirection, expected.scrollDirection);
    QCOMPARE(d.scrollViewportWidth, expected.scrollViewportWidth);
    QCOMPARE(d.scrollViewportHeight, expected.scrollViewportHeight);
    // The row keeps its record as loaded.
    QCOMPARE(row.textData.scrollViewportWidth, loaded.scrollViewportWidth);
}

void TestOverlayRowWidget::openEnd()
{
    OverlayRowWidget row(nullptr, nullptr);
    OverlayClip clip = mediaClip(OverlayClipKind::Video, QRectF(0, 0, 0.5, 0.5), "/m/a.mp4");
    clip.startMs = 1500;
    // An end of -1 loads as open, checking the until-stopped box and disabling the end edit.
    clip.endMs = -1;
    row.loadClip(clip, kBase);
    QVERIFY(row.untilStoppedCheck->isChecked());
    QVERIFY(!row.endEdit->isEnabled());
    // While disabled, the end edit shows the start plus one hour; the start is already truncated
    // to 1000.
    QCOMPARE(kBase.msecsTo(row.endEdit->dateTime()), qint64(1000 + 3600000));
    const OverlayClip out = row.toClip(kBase);
    // Whole seconds rounded down turn 1500 ms into 1000.
    QCOMPARE(out.startMs, qint64(1000));
    // An open end is written back as 0, not as the loaded -1.
    QCOMPARE(out.endMs, qint64(0));
}

void TestOverlayRowWidget::scrollRule()
{
    OverlayRowWidget row(nullptr, nullptr);
    // Checking the box while no direction is set selects left-to-right and enables the combo.
    row.scrollCheck->setChecked(true);
    QCOMPARE(row.directionCombo->currentText(), QString("左→右"));
    QVERIFY(row.directionCombo->isEnabled());
    // Index 2 is right-to-left, as the label compared after unchecking shows.
    row.directionCombo->setCurrentIndex(2);

    // Unchecking disables the combo but keeps its choice; toClip then writes no scrolling and no
    // direction.
    row.scrollCheck->setChecked(false);
    QVERIFY(!row.directionCombo->isEnabled());
    QCOMPARE(row.directionCombo->currentText(), QString("右→左"));
    OverlayClip clip = row.toClip(kBase);
    QVERIFY(!clip.textData.scrollable);
    QCOMPARE(clip.textData.scrollDirection, TextOverlayData::kScrollNone);

    // A chosen direction is not replaced.
    row.scrollCheck->setChecked(true);
    clip = row.toClip(kBase);
    QVERIFY(clip.textData.scrollable);
    QCOMPARE(clip.textData.scrollDirection, TextOverlayData::kScrollRightToLeft);
}

void TestOverlayRowWidget::kindSwitches_data()
{
    QTest::addColumn<OverlayClip>("loaded");
    // indices are kind combo positions set one after another: 0 is text, 1 video and 2 image.
    QTest::addColumn<QList<int>>("indices");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("shown");

    const QRectF rect(0, 0, 0.5, 0.5);
    const OverlayClip video = mediaClip(OverlayClipKind::Video, rect, "/m/a.mp4");
    const OverlayClip image = mediaClip(OverlayClipKind::Image, rect, "/p/a.png");
    // path is what toClip writes; shown is what the path field still displays after the switches.
    QTest::newRow("video to image drops the file, still shown")
        << video << QList<int>{2} << QString() << video.path;
    QTest::newRow("image to video keeps the file") << image << QList<int>{1} << image.path << image.path;
    QTest::newRow("video to text and back drops the file")
        << video << QList<int>{0, 1} << QString() << video.path;
}

void TestOverlayRowWidget::kindSwitches()
{
    QFETCH(OverlayClip, loaded);
    QFETCH(QList<int>, indices);
    QFETCH(QString, path);
    QFETCH(QString, shown);

    OverlayRowWidget row(nullptr, nullptr);
    row.loadClip(loaded, kBase);
    // Each index is set in turn, so the last case passes through text before returning to video.
    for (int index : indices)
        row.kindCombo->setCurrentIndex(index);
    QCOMPARE(row.pathEdit->text(), shown);
    const OverlayClip out = row.toClip(kBase);
    // The written kind is the combo's item data, not its index.
    QCOMPARE(out.overlayKind, row.kindCombo->currentData().toInt());
    QCOMPARE(out.path, path);

    const int kind = out.overlayKind;
    // Text shows the text and scroll widgets; video and image each show only their own browse
    // button; media kinds show the path field and the size boxes.
    QCOMPARE(row.textEdit->isHidden(), kind != OverlayClipKind::Text);
    QCOMPARE(row.scrollPanel->isHidden(), kind != OverlayClipKind::Text);
    QCOMPARE(row.videoButton->isHidden(), kind != OverlayClipKind::Video);
    QCOMPARE(row.imageButton->isHidden(), kind != OverlayClipKind::Image);
    QCOMPARE(row.pathEdit->isHidden(), kind == OverlayClipKind::Text);
    QCOMPARE(row.hSpin->isHidden(), kind == OverlayClipKind::Text);
    QCOMPARE(row.opacitySpin->isEnabled(), kind == OverlayClipKind::Image);
}

void TestOverlayRowWidget::olderImageFolder_data()
{
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<bool>("folderExists");
    QTest::addColumn<QString>("first");
    // The files are written in the order b, a; the row must take the first image by name.
    QTest::newRow("first image by name") << QStringList{"b.png", "a.png"} << true << QString("a.png");
    QTest::newRow("folder without images") << QStringList() << true << QString();
    QTest::newRow("folder gone") << QStringList() << false << QString();
}

void TestOverlayRowWidget::olderImageFolder()
{
    QFETCH(QStringList, files);
    QFETCH(bool, folderExists);
    QFETCH(QString, first);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // The gone folder is never created, and since its case lists no files nothing is written into
    // it.
    const QString folder = folderExists ? dir.path() : dir.path() + "/gone";
    for (const QString& name : files)
        QVERIFY(!writeTinyPng(folder, name).isEmpty());

    OverlayClip clip = mediaClip(OverlayClipKind::Image, QRectF(0, 0, 0.5, 0.5));
    clip.imageDirectory = folder;
    OverlayRowWidget row(nullptr, nullptr);
    row.loadClip(clip, kBase);

    // The expected path is the first image's absolute path, or empty when the folder holds no
    // image or does not exist.
    const QString expectedPath = first.isEmpty() ? QString() : QDir(folder).absoluteFilePath(first);
    QCOMPARE(row.path, expectedPath);
    // With no image found, the field shows the folder followed by a note instead of a path.
    QCOMPARE(row.pathEdit->text(),
             first.isEmpty() ? QStringLiteral("%1（旧版目录，无可用图片）").arg(folder) : expectedPath);
    // The folder is kept while loaded but never written back.
    QCOMPARE(row.imageDirectory, folder);
    // The folder resolved at load is written back as a path, and the folder itself is dropped.
    const OverlayClip out = row.toClip(kBase);
    QCOMPARE(out.path, expectedPath);
    QVERIFY(out.imageDirectory.isEmpty());
}

void TestOverlayRowWidget::effectsDialog_data()
{
    QTest::addColumn<bool>("accept");
    QTest::newRow("accepted") << true;
    QTest::newRow("cancelled") << false;
}

void TestOverlayRowWidget::effectsDialog()
{
    QFETCH(bool, accept);

    OverlayRowWidget row(nullptr, nullptr);
    row.textEdit->setText(QStringLiteral("before"));
    row.xSpin->setValue(100);
    row.ySpin->setValue(50);
    row.scrollCheck->setChecked(true);
    // Index 2 selects right-to-left, which the dialog must receive as the starting direction.
    row.directionCombo->setCurrentIndex(2);

    TextOverlayData given;
    {
        // The answer lives only in this scope, around the click that opens the dialog.
        const auto answer = answerEffectsDialog(
            [](TextOverlayData& d) {
                d.text = QStringLiteral("after");
                d.posX = 0.3;
                d.posY = 0.5;
                d.opacity = 128;
                d.bold = true;
                d.fontColor = QColor(0, 0, 255);
                d.scrollable = true;
                d.scrollDirection = TextOverlayData::kScrollLeftToRight;
                // Invalid viewport sizes are passed back to check that the row stores 1 for both
                // when it accepts.
                d.scrollViewportWidth = -1;
                d.scrollViewportHeight = 0;
            },
            accept, &given);
        row.effectsButton->click();
        QVERIFY(answer->answered());
    }
    // The dialog starts from what the widgets show.
    QCOMPARE(given.text, QString("before"));
    // The dialog's position is 100 / 640 and 50 / 360, taken from the boxes rather than from the
    // row's stored record.
    QCOMPARE(given.posX, 100 / 640.0);
    QCOMPARE(given.posY, 50 / 360.0);
    QVERIFY(given.scrollable);
    QCOMPARE(given.scrollDirection, TextOverlayData::kScrollRightToLeft);
    // The new row's default colour is white, so an unchanged colour shows that Cancel applied
    // nothing.
    QCOMPARE(given.fontColor, QColor(Qt::white));

    const OverlayClip clip = row.toClip(kBase);
    // After Cancel the widgets, the stored record and the written clip all keep the values from
    // before the dialog.
    if (!accept) {
        QCOMPARE(row.textEdit->text(), QString("before"));
        QCOMPARE(QPoint(row.xSpin->value(), row.ySpin->value()), QPoint(100, 50));
        QCOMPARE(row.opacitySpin->value(), 1.0);
        QCOMPARE(row.directionCombo->currentIndex(), 2);
        QCOMPARE(row.textData.text, QString("before"));
        QCOMPARE(clip.textData.fontColor, QColor(Qt::white));
        QVERIFY(!clip.textData.bold);
        return;
    }
    QCOMPARE(row.textEdit->text(), QString("after"));
    // 0.3 of 640 is 192 and 0.5 of 360 is 180; opacity 128 shows as 0.5.
    QCOMPARE(QPoint(row.xSpin->value(), row.ySpin->value()), QPoint(192, 180));
    QCOMPARE(row.opacitySpin->value(), 0.5);
    QVERIFY(row.scrollCheck->isChecked());
    QVERIFY(row.directionCombo->isEnabled());
    // Index 1 is left-to-right, the direction the dialog set.
    QCOMPARE(row.directionCombo->currentIndex(), 1);
    QCOMPARE(row.textData.scrollViewportWidth, 1.0);
    QCOMPARE(row.textData.scrollViewportHeight, 1.0);
    QCOMPARE(clip.textData.text, QString("after"));
    QCOMPARE(clip.textData.posX, 0.3);
    QCOMPARE(clip.textData.posY, 0.5);
    QCOMPARE(clip.textData.opacity, 128);
    QVERIFY(clip.textData.bold);
    QCOMPARE(clip.textData.fontColor, QColor(0, 0, 255));
    QCOMPARE(clip.textData.scrollDirection, TextOverlayData::kScrollLeftToRight);
}

void TestOverlayRowWidget::browseFiles_data()
{
    // Each kind is picked in both languages and cancelled once in Chinese.
    QTest::addColumn<int>("kind");
    QTest::addColumn<bool>("pick");
    QTest::addColumn<bool>("chinese");
    QTest::newRow("video chosen") << int(OverlayClipKind::Video) << true << true;
    QTest::newRow("video chosen, English") << int(OverlayClipKind::Video) << true << false;
    QTest::newRow("video cancelled") << int(OverlayClipKind::Video) << false << true;
    QTest::newRow("image chosen") << int(OverlayClipKind::Image) << true << true;
    QTest::newRow("image chosen, English") << int(OverlayClipKind::Image) << true << false;
    QTest::newRow("image cancelled") << int(OverlayClipKind::Image) << false << true;
}

void TestOverlayRowWidget::browseFiles()
{
    QFETCH(int, kind);
    QFETCH(bool, pick);
    QFETCH(bool, chinese);
    const bool video = kind == OverlayClipKind::Video;

    QTemporaryDir earlier;
    QTemporaryDir chosen;
    QVERIFY(earlier.isValid() && chosen.isValid());
    QString before;
    QString file;
    if (video) {
        before = earlier.path() + "/before.mp4";
        // The picked file sits in another folder and, for videos, has another extension, so a
        // picked path never equals the earlier one.
        file = chosen.path() + "/next.mov";
        QVERIFY(writeEmptyFile(before) && writeEmptyFile(file));
    } else {
        // An older clip: its folder's first image becomes the path.
        before = writeTinyPng(earlier.path(), "before.png");
        // For an image the earlier path comes only from the clip's folder, which loadClip resolves
        // to before.png.
        file = writeTinyPng(chosen.path(), "next.webp");
    }

    // Image clips load with no path and only the older folder.
    OverlayClip clip = mediaClip(kind, QRectF(0, 0, 0.5, 0.5), video ? before : QString());
    if (!video)
        clip.imageDirectory = earlier.path();
    ProgramArrangementWindow window(nullptr, nullptr);
    // chineseUi on the window selects the language of the dialog's title and filters.
    window.chineseUi = chinese;
    // This row is given the window, which the file dialog reads for its labels.
    OverlayRowWidget row(&window, nullptr);
    row.loadClip(clip, kBase);
    QCOMPARE(row.path, before);

    FileDialogSeen seen;
    {
        const auto answer = answerFileDialog(pick ? file : QString(), &seen);
        (video ? row.videoButton : row.imageButton)->click();
    }
    QVERIFY(seen.seen);
    const QString title = chinese ? (video ? QString("选择叠加视频") : QString("选择叠加图片"))
                                  : (video ? QString("Select overlay video") : QString("Select overlay image"));
    const QString kinds = chinese ? (video ? QString("视频 (*.mp4 *.avi *.mov *.mkv)")
                                           : QString("图片 (*.png *.jpg *.jpeg *.bmp *.webp *.gif)"))
                                  : (video ? QString("Video (*.mp4 *.avi *.mov *.mkv)")
                                           : QString("Image (*.png *.jpg *.jpeg *.bmp *.webp *.gif)"));
    QCOMPARE(seen.title, title);
    QCOMPARE(seen.filters, (QStringList{kinds, chinese ? QString("所有文件 (*)") : QString("All Files (*)")}));
    // The dialog opens in the folder of the current path, not in the folder a pick will choose.
    QCOMPARE(seen.startFolder, earlier.path());

    // A cancelled dialog keeps the earlier path in both the field and the clip.
    const QString expected = pick ? file : before;
    QCOMPARE(row.pathEdit->text(), expected);
    QCOMPARE(row.toClip(kBase).path, expected);
    // A video clip has no folder to begin with; an image clip loses its older folder only when a
    // file is picked, while a cancelled pick leaves the folder in place.
    QCOMPARE(row.imageDirectory.isEmpty(), video || pick);
}

QUORB_TEST_MAIN(TestOverlayRowWidget)
#include "tst_overlayrowwidget.moc"
