// Every text the operator can see, read off the pixels: the main window with
// its panels docked and floating, and each dialog and message box it opens,
// in English and in Chinese. Each text has the contrast it needs against
// what is behind it, fits its widget, and is in the UI language; controls
// locked while output or an arrangement runs look disabled. Screenshots of
// the window and a message box are kept in the build tree to be looked at.

#include "support/mainwindowtestaccess.h"
#include "modalanswer.h"
#include "uitestkit.h"

#include "app/updateclient.h"
#include "net/networkproxysettings.h"
#include "schedule/programarrangementwindow.h"
#include "support/fakeupdateserver.h"
#include "support/outputsettingswidgettestaccess.h"
#include "support/proxypeers.h"
#include "support/testsupport.h"
#include "support/textreadability.h"
#include "ui/mainwindow.h"
#include "ui/outputsettingswidget.h"
#include "ui/textpanel.h"
#include "ui/videoinputpanel.h"
#include "ui/common/uitheme.h"

#include <QCheckBox>
#include <QColorDialog>
#include <QComboBox>
#include <QDateEdit>
#include <QDialog>
#include <QDockWidget>
#include <QFileDialog>
#include <QGroupBox>
#include <QLineEdit>
#include <QScopeGuard>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QSpinBox>
#include <QStyle>
#include <QStyleOption>
#include <QToolBar>
#include <QToolButton>
#include <QToolTip>

#include <algorithm>
#include <memory>

using testsupport::contrastFailures;
using testsupport::cjkFailures;
using testsupport::englishToolTipFailures;
using testsupport::fitFailures;

namespace {

// Path at which the fake update server answers. The feed URL is built from it.
const char* const kFeedPath = "/products/version.json";
// Fixed texts in the CJK range that are no Chinese in the English window:
// the language menu names Chinese in Chinese, and the curve tool's button
// shows a wavy dash as its picture.
const QStringList kLanguageNeutral = {QStringLiteral("中文"), QStringLiteral("〰")};

// Puts each line on its own indented line after the failure message. An empty list still yields
// the leading newline and indent.
QString listed(const QStringList& lines)
{
    return QStringLiteral("\n  ") + lines.join(QStringLiteral("\n  "));
}

// Returns the first push button under root whose text matches exactly, or nullptr.
QPushButton* buttonWithText(QWidget* root, const QString& text)
{
    for (QPushButton* button : root->findChildren<QPushButton*>()) {
        if (button->text() == text)
            return button;
    }
    return nullptr;
}

// Returns the first check box under root with exactly this tool tip. Used where a check box is
// told apart only by its tool tip.
QCheckBox* checkWithToolTip(QWidget* root, const QString& toolTip)
{
    for (QCheckBox* check : root->findChildren<QCheckBox*>()) {
        if (check->toolTip() == toolTip)
            return check;
    }
    return nullptr;
}

// The colours of what tells whether a control is on or off (`mark`, in its
// coordinates) against the control's own surface, taken from a grab of its
// window as the other checks are.
testsupport::MeasuredText measureIn(QWidget* w, const QRect& mark)
{
    // The whole window is grabbed, and the widget's mark and rectangle are shifted by the widget's
    // offset within it. A widget at 100,40 moves a mark of 5,3,20,2 to 105,43,20,2.
    QWidget* window = w->window();
    const QImage image = window->grab().toImage().convertToFormat(QImage::Format_RGB32);
    const QPoint offset = w->mapTo(window, QPoint(0, 0));
    return testsupport::measureText(image, mark.translated(offset), w->rect().translated(offset));
}

// That mark: the control's text (or that of a field inside it), or the top
// edge of the indicator of a check box without text (below it the tick of a
// checked box keeps its picture).
QRect markOf(QWidget* w)
{
    // A check box without text is judged by a 2 px strip along the top of its indicator, as the
    // style places it.
    if (auto* check = qobject_cast<QCheckBox*>(w); check && check->text().isEmpty()) {
        QStyleOptionButton opt;
        opt.initFrom(check);
        const QRect indicator = check->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &opt, check);
        return QRect(indicator.left(), indicator.top(), indicator.width(), 2);
    }
    const QList<testsupport::ShownText> texts = testsupport::shownTexts(w);
    // Without any shown text, the whole widget is measured.
    if (texts.isEmpty())
        return w->rect();
    const testsupport::ShownText& first = texts.first();
    // The first text's glyph rectangle is given in its host's coordinates. The host may be a field
    // inside w, so it is moved into w's coordinates.
    return first.glyphs.translated(first.host->mapTo(w, QPoint(0, 0)));
}

} // namespace

// Readability tests. The window is cached by language and by whether it was switched at run time.
// A local fake update server stands in for the update feed throughout the run.
class TestUiReadability : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();

    void measuresPaintedText_data();
    void measuresPaintedText();

    void mainWindowTexts_data();
    void mainWindowTexts();
    void dialogTexts_data();
    void dialogTexts();
    void lockedControlsLookDisabled_data();
    void lockedControlsLookDisabled();
    void readOnlyFieldsShowNoClearButton();

private:
    // The window in `language`: built in it, or built in the other one and
    // switched through Tools > Language.
    MainWindow& windowIn(const QString& language, bool switched = false);
    // Opens the named dialog the way the window does and returns it, or
    // walks it from inside its event loop when it is modal; the failures of
    // each check are added to the lists.
    void walkDialog(const QString& which, const QString& language, QStringList& contrast, QStringList& fits,
                    QStringList& foreign);

    // Owned here and reused across rows until language or switching changes.
    std::unique_ptr<MainWindow> window;
    QString windowLanguage;
    // Whether the cached window reached its language through the Tools > Language actions.
    bool windowSwitched = false;
    // Lives from initTestCase to cleanupTestCase, so every window and dialog built in between can
    // reach it.
    std::unique_ptr<testsupport::FakeUpdateServer> server;
};

// Theme first, then proxy off, then the fake server. The update service is pointed at the server
// before any window is built, so About and the update check talk only to it.
void TestUiReadability::initTestCase()
{
    uitheme::installApplicationTheme(*qApp);
    testsupport::clearProxyConfiguration();
    NetworkProxySettings::setMode(NetworkProxySettings::Off);
    server = std::make_unique<testsupport::FakeUpdateServer>();
    // The test stops if the server cannot listen.
    QVERIFY(server->listen());
    server->answer(kFeedPath, R"({"quOrbelPro": "1.10.0"})");
    UpdateService service;
    service.feedUrl = server->url(kFeedPath);
    service.downloadBaseUrl = server->url("/products/");
    service.productPageUrl = server->url("/");
    setUpdateServiceForTesting(service);
}

void TestUiReadability::cleanupTestCase()
{
    // The window goes before the server it was pointed at.
    window.reset();
    server.reset();
}

MainWindow& TestUiReadability::windowIn(const QString& language, bool switched)
{
    if (!window || windowLanguage != language || windowSwitched != switched) {
        window.reset();
        const bool english = language == "en";
        // A switched window is built in the other language. For "en" with switched set, "zh" is
        // stored and English is triggered below; for "zh" with switched set, "en" is stored.
        // Without switching, the row's language is stored.
        testsupport::storeUiLanguage(english != switched ? "en" : "zh");
        window = std::make_unique<MainWindow>();
        windowLanguage = language;
        windowSwitched = switched;
        if (!QTest::qWaitForWindowExposed(window.get()))
            qWarning() << "the main window was not exposed";
        QTest::qWait(300); // the layout reset and the first paints
        if (switched) {
            MainWindowTestAccess a(*window);
            (english ? a.englishAction() : a.chineseAction())->trigger();
        }
    }
    return *window;
}

void TestUiReadability::measuresPaintedText_data()
{
    // Reference ratios of the WCAG 2.x formula, and the colours of this
    // window: black and white give 21:1, #777777 on white just misses 4.5:1.
    QTest::addColumn<QColor>("text");
    QTest::addColumn<QColor>("background");
    QTest::addColumn<double>("ratio");
    QTest::addColumn<QColor>("frame"); // drawn around the text, outside its glyphs
    QTest::newRow("black on white") << QColor(Qt::black) << QColor(Qt::white) << 21.0 << QColor(Qt::white);
    QTest::newRow("grey 77 on white") << QColor("#777777") << QColor(Qt::white) << 4.48 << QColor(Qt::white);
    QTest::newRow("black on the window, idle label") << QColor(Qt::black) << QColor("#17191d") << 1.19
                                                     << QColor("#17191d");
    QTest::newRow("gold on the window") << QColor("#d4af37") << QColor("#17191d") << 8.37 << QColor("#17191d");
    QTest::newRow("invisible text beside a bright frame")
        << QColor("#17191d") << QColor("#17191d") << 1.0 << QColor(Qt::white);
}

// Checks the contrast formula alone, then draws a text in a frame and checks that measureText
// finds the background, the text colour and the ratio within 0.01.
void TestUiReadability::measuresPaintedText()
{
    QFETCH(QColor, text);
    QFETCH(QColor, background);
    QFETCH(double, ratio);
    QFETCH(QColor, frame);
    QCOMPARE(qRound(testsupport::contrastRatio(text, background) * 100), qRound(ratio * 100));

    // The image is filled with the background, so any pixel the text and frame leave untouched has
    // that colour.
    QImage image(240, 60, QImage::Format_RGB32);
    image.fill(background);
    QFont font;
    font.setPixelSize(24);
    font.setBold(true);
    const QRect area(10, 10, 220, 40);
    QRect glyphs;
    {
        // The painter is scoped so it finishes before the image is measured.
        QPainter p(&image);
        p.setPen(frame);
        // The frame is drawn 4 px outside the area handed to measureText. A bright frame must
        // therefore not be taken for the text.
        p.drawRect(area.adjusted(-4, -4, 4, 4));
        p.setFont(font);
        p.setPen(text);
        // drawText returns the bounding rectangle of the drawn text in glyphs, the rectangle
        // measured. The sample holds both Latin and CJK characters.
        p.drawText(area, Qt::AlignCenter, QStringLiteral("Idle 空闲"), &glyphs);
    }
    const testsupport::MeasuredText m = testsupport::measureText(image, glyphs, area);
    QCOMPARE(m.background, background);
    // When the text has the background's colour (ratio 1.0), the measured text colour is the
    // background itself.
    QCOMPARE(m.text, ratio > 1.0 ? text : background);
    QVERIFY2(qAbs(m.ratio - ratio) < 0.01, qPrintable(QString::number(m.ratio)));
}

// Four rows per language, 8 in all: two docked sizes, floating panels, and a language switched at
// run time.
void TestUiReadability::mainWindowTexts_data()
{
    QTest::addColumn<QString>("language");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<bool>("floating");
    QTest::addColumn<bool>("switched");
    for (const QString& language : {QString("en"), QString("zh")}) {
        const QByteArray tag = language.toLatin1();
        QTest::newRow(tag + " 1600x920 docked") << language << QSize(1600, 920) << false << false;
        QTest::newRow(tag + " 1920x1080 docked") << language << QSize(1920, 1080) << false << false;
        QTest::newRow(tag + " 1600x920 floating") << language << QSize(1600, 920) << true << false;
        QTest::newRow(tag + " switched at run time") << language << QSize(1600, 920) << false << true;
    }
}

void TestUiReadability::mainWindowTexts()
{
    QFETCH(QString, language);
    QFETCH(QSize, size);
    QFETCH(bool, floating);
    QFETCH(bool, switched);
    MainWindow& w = windowIn(language, switched);
    MainWindowTestAccess a(w);
    // The window is shown normal before resizing, so the requested size takes effect, and the
    // layout is reset for every row.
    w.showNormal();
    w.resize(size);
    a.resetWorkspaceLayout();
    if (floating) {
        // Every panel whose float button is visible is made to float, and each floating dock must
        // be exposed before it is measured.
        for (QGroupBox* group : w.findChildren<QGroupBox*>()) {
            if (QPushButton* button = buttonWithText(group, QStringLiteral("⧈")); button && button->isVisible())
                button->click();
        }
        for (QDockWidget* dock : w.findChildren<QDockWidget*>()) {
            if (dock->isFloating())
                QVERIFY(QTest::qWaitForWindowExposed(dock));
        }
    }
    QTest::qWait(200);
    // Only the plain docked 1600x920 row of each language saves a screenshot.
    if (!floating && !switched && size == QSize(1600, 920)) {
        const QString path = testsupport::screenshotDir() + "/readability_mainwindow_" + language + ".png";
        QVERIFY(w.grab().save(path));
        qInfo() << "screenshot:" << path;
    }

    const QStringList contrast = contrastFailures(&w);
    QVERIFY2(contrast.isEmpty(), qPrintable("texts below their contrast:" + listed(contrast)));

    const QStringList cut = fitFailures(&w);
    QVERIFY2(cut.isEmpty(), qPrintable("texts that do not fit:" + listed(cut)));

    // The English window is checked for CJK text, with the neutral exceptions. The Chinese window
    // is checked for English tool tips.
    if (language == "en") {
        const QStringList foreign = cjkFailures(&w, kLanguageNeutral);
        QVERIFY2(foreign.isEmpty(), qPrintable("Chinese texts in the English window:" + listed(foreign)));
    } else {
        // Floating panels are still the window's children.
        const QStringList tips = englishToolTipFailures(&w);
        QVERIFY2(tips.isEmpty(), qPrintable("English tool tips in the Chinese window:" + listed(tips)));
    }

    // The layout is reset again, so floating panels are docked before the next row reuses the
    // window.
    a.resetWorkspaceLayout();
}

// 13 dialogs in two languages gives 26 rows.
void TestUiReadability::dialogTexts_data()
{
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("dialog");
    const QStringList dialogs{"source chooser", "text effects",  "network proxy", "network proxy, none detected",
                              "about",          "confirm update", "file dialog",   "colour dialog",
                              "warning box",    "error box",      "tool tip",      "arrangement editor",
                              "arrangement editor running"};
    for (const QString& language : {QString("en"), QString("zh")}) {
        for (const QString& dialog : dialogs)
            QTest::newRow(qPrintable(language + " " + dialog)) << language << dialog;
    }
}

void TestUiReadability::dialogTexts()
{
    QFETCH(QString, language);
    QFETCH(QString, dialog);
    QStringList contrast, fits, foreign;
    walkDialog(dialog, language, contrast, fits, foreign);
    // A QVERIFY failing inside walkDialog returns only from that helper. Returning here keeps the
    // list checks from adding noise to that failure.
    if (QTest::currentTestFailed())
        return;

    QVERIFY2(contrast.isEmpty(), qPrintable("texts below their contrast:" + listed(contrast)));
    QVERIFY2(fits.isEmpty(), qPrintable("texts that do not fit:" + listed(fits)));
    QVERIFY2(foreign.isEmpty(), qPrintable("texts in the other language:" + listed(foreign)));
}

void TestUiReadability::walkDialog(const QString& which, const QString& language, QStringList& contrast,
                                   QStringList& fits, QStringList& foreign)
{
    MainWindow& w = windowIn(language);
    MainWindowTestAccess a(w);
    bool walked = false;
    // Saves a screenshot named after the dialog, then adds the failures of each check to the
    // caller's lists. The name is copied because replace changes it in place. "network proxy" in
    // zh is saved as readability_network_proxy_zh.png.
    auto walk = [&](QWidget* shown) {
        QTest::qWait(50); // the first paint after the layout settles
        QString name = which;
        const QString shot = testsupport::screenshotDir() + "/readability_" + name.replace(' ', '_') + "_" + language
                             + ".png";
        if (shown->grab().save(shot))
            qInfo() << "screenshot:" << shot;
        contrast << contrastFailures(shown);
        fits << fitFailures(shown);
        // Tool tips are checked for English only in the Chinese window.
        if (language == "zh")
            foreign << englishToolTipFailures(shown);
        walked = true;
    };
    // The dialog is rejected after it is walked, so its modal loop ends and the click or trigger
    // that opened it returns.
    auto walkAndReject = [&](QDialog* d) {
        walk(d);
        d->reject();
    };

    if (which == "source chooser") {
        QPushButton* source = buttonWithText(a.channelPanels()[0], QStringLiteral("📂"));
        QVERIFY(source);
        // The handler is set up before the click, since a modal dialog is answered from inside the
        // event loop that the click starts.
        whenModal<QDialog>(walkAndReject);
        source->click();
    } else if (which == "text effects") {
        TextPanel* panel = a.textPanel();
        // A text row is added, through every button whose text starts with "+ ", when the panel
        // has no effect button yet.
        if (!panel->findChild<QPushButton*>(QStringLiteral("effectButton"))) {
            for (QPushButton* button : panel->findChildren<QPushButton*>()) {
                if (button->text().startsWith(QLatin1String("+ ")))
                    button->click();
            }
        }
        QPushButton* effect = panel->findChild<QPushButton*>(QStringLiteral("effectButton"));
        QVERIFY(effect);
        whenModal<QDialog>(walkAndReject);
        effect->click();
    } else if (which == "network proxy") {
        whenModal<QDialog>(walkAndReject);
        a.networkProxyAction()->trigger();
    } else if (which == "network proxy, none detected") {
        // Empty fields show what a proxy found there would look like, once
        // the detection has answered: the placeholders are walked too.
        NetworkProxySettings::setMode(NetworkProxySettings::Auto);
        // The guard sets the mode back to Off when the branch is left, including when a check
        // inside returns early.
        const auto offAgain = qScopeGuard([] { NetworkProxySettings::setMode(NetworkProxySettings::Off); });
        whenModal<QDialog>([&](QDialog* d) {
            const QList<QLineEdit*> fields = d->findChildren<QLineEdit*>();
            QVERIFY(!fields.isEmpty());
            // Polls until every field is empty and shows a placeholder, that is, until detection
            // has answered.
            QTRY_VERIFY(std::all_of(fields.cbegin(), fields.cend(), [](const QLineEdit* field) {
                return field->text().isEmpty() && !field->placeholderText().isEmpty();
            }));
            walkAndReject(d);
        });
        a.networkProxyAction()->trigger();
    } else if (which == "about") {
        whenModal<QDialog>([&](QDialog* d) {
            auto* updateNow = d->findChild<QPushButton*>(QStringLiteral("updateNowButton"));
            QTRY_VERIFY(updateNow && updateNow->isVisible()); // the newer version is shown
            walkAndReject(d);
        });
        a.aboutAction()->trigger();
    } else if (which == "confirm update") {
        // From About, Update now opens a confirmation box. That box is walked and answered No,
        // then About is rejected.
        whenModal<QDialog>([&](QDialog* d) {
            auto* updateNow = d->findChild<QPushButton*>(QStringLiteral("updateNowButton"));
            QTRY_VERIFY(updateNow && updateNow->isEnabled());
            // This handler is set up before the click that opens the box.
            whenModal<QMessageBox>([&](QMessageBox* box) {
                walk(box);
                box->button(QMessageBox::No)->click();
            });
            updateNow->click();
            d->reject();
        });
        a.aboutAction()->trigger();
    } else if (which == "file dialog") {
        whenModal<QFileDialog>(walkAndReject);
        OutputSettingsWidgetTestAccess(*a.outputSettings()).browse()->click();
    } else if (which == "colour dialog") {
        QPushButton* colour = buttonWithText(a.drawingToolBar(), QStringLiteral("🎨"));
        QVERIFY(colour);
        whenModal<QColorDialog>(walkAndReject);
        colour->click();
    } else if (which == "warning box") {
        // Opening the folder of a recording path whose folder is missing.
        QLineEdit* path = OutputSettingsWidgetTestAccess(*a.outputSettings()).filePath();
        // The recording path is replaced with one whose folder is missing, then put back after the
        // box closes.
        const QString kept = path->text();
        path->setText(QStringLiteral("/nonexistent-quorbel-folder/recording.mp4"));
        whenModal<QMessageBox>([&](QMessageBox* box) {
            walk(box);
            box->accept();
        });
        a.openOutputFolder();
        path->setText(kept);
    } else if (which == "error box") {
        // The error notice is not walked through a modal handler: the window keeps it, and it is
        // walked and hidden directly.
        a.onPipelineError(QStringLiteral("The encoder could not start: the output disk is full."));
        QMessageBox* notice = a.failureNotice();
        QVERIFY(notice && QTest::qWaitForWindowExposed(notice));
        walk(notice);
        notice->hide();
    } else if (which == "tool tip") {
        QWidget* anchor = OutputSettingsWidgetTestAccess(*a.outputSettings()).browse();
        const QString tip = language == "zh" ? QStringLiteral("浏览输出文件") : QStringLiteral("Browse for the output file");
        // The tip is shown 4 px inside the browse button. Its label is then looked for among the
        // top-level widgets by the QTipLabel class and visibility, and retried until it shows.
        QToolTip::showText(anchor->mapToGlobal(QPoint(4, 4)), tip, anchor);
        QWidget* label = nullptr;
        QTRY_VERIFY((label = [] {
            for (QWidget* top : QApplication::topLevelWidgets()) {
                if (top->inherits("QTipLabel") && top->isVisible())
                    return top;
            }
            return static_cast<QWidget*>(nullptr);
        }()));
        walk(label);
        QToolTip::hideText();
    } else if (which.startsWith("arrangement editor")) {
        // In English, the editor was first opened in Chinese: what the
        // language switch leaves behind shows.
        if (language == "en")
            a.chineseAction()->trigger();
        a.programSchedulingAction()->trigger();
        if (language == "en")
            a.englishAction()->trigger();
        ProgramArrangementWindow* editor = a.programArrangementWindow();
        QVERIFY(editor && QTest::qWaitForWindowExposed(editor));
        // The "running" row walks the editor while an arrangement is marked running, and the state
        // is cleared afterwards.
        const bool running = which.endsWith("running");
        editor->setArrangementRunning(running);
        walk(editor);
        // In English the editor is also checked for Chinese left behind by the switch, with no
        // neutral exceptions.
        if (language == "en")
            foreign << cjkFailures(editor);
        editor->setArrangementRunning(false);
        editor->close();
    } else {
        // A row naming no known dialog fails here.
        QFAIL(qPrintable("no such dialog: " + which));
    }
    // Catches a dialog that never opened, since walk then never ran.
    QVERIFY2(walked, qPrintable(which + " was not shown"));
}

// One row per control; all are checked in the English window.
void TestUiReadability::lockedControlsLookDisabled_data()
{
    QTest::addColumn<QString>("control");
    for (const char* control : {"resolution list", "protocol list 1", "protocol list 4", "browse button",
                                "auto bitrate check", "segment check", "file check", "stream check 1",
                                "arrangement date field", "arrangement hour field"})
        QTest::newRow(control) << QString::fromLatin1(control);
}

// Measures a control's mark while enabled and again while locked, by active output or by a running
// arrangement. It then checks that the control is disabled, still readable, and clearly dimmer.
void TestUiReadability::lockedControlsLookDisabled()
{
    QFETCH(QString, control);
    MainWindow& w = windowIn("en");
    MainWindowTestAccess a(w);
    w.showNormal();
    w.resize(1600, 920);
    a.resetWorkspaceLayout();
    OutputSettingsWidget* panel = a.outputSettings();
    OutputSettingsWidgetTestAccess o(*panel);
    o.url(0)->setText(QStringLiteral("rtmp://127.0.0.1/live/readability"));

    const bool arrangement = control.startsWith("arrangement");
    ProgramArrangementWindow* editor = nullptr;
    // The arrangement controls live in the editor window, which is opened for those rows only.
    if (arrangement) {
        a.programSchedulingAction()->trigger();
        editor = a.programArrangementWindow();
        QVERIFY(editor && QTest::qWaitForWindowExposed(editor));
    }
    QWidget* target = nullptr;
    if (control == "resolution list")
        target = o.resolution();
    else if (control == "protocol list 1")
        target = o.protocol(0);
    else if (control == "protocol list 4")
        target = o.protocol(3);
    else if (control == "browse button")
        target = o.browse();
    else if (control == "auto bitrate check")
        target = o.follow();
    else if (control == "segment check")
        target = o.segment();
    else if (control == "file check")
        target = o.fileCheck();
    else if (control == "stream check 1")
        target = checkWithToolTip(panel, QStringLiteral("Enable stream destination 1"));
    else if (control == "arrangement date field")
        target = editor->findChildren<QDateEdit*>().value(0);
    else if (control == "arrangement hour field")
        target = editor->findChildren<QSpinBox*>().value(0);
    // value(0) yields nullptr when the editor has no such field, and a missing control of any kind
    // ends the row here.
    QVERIFY2(target, qPrintable("no " + control));
    // The control must start enabled, or there is no enabled look to compare with.
    QVERIFY(target->isEnabled());
    QTest::qWait(50);
    // The mark is taken once, while enabled, and the same pixels are measured in both states.
    const QRect mark = markOf(target);
    const testsupport::MeasuredText enabled = measureIn(target, mark);

    if (arrangement)
        editor->setArrangementRunning(true);
    else
        panel->setOutputActive(true);
    // Enabled state is read right after locking and asserted only after unlocking, so a failure
    // does not leave the panel or editor locked.
    const bool lockedOff = !target->isEnabled();
    QTest::qWait(50);
    const testsupport::MeasuredText disabled = measureIn(target, mark);
    if (arrangement) {
        editor->setArrangementRunning(false);
        editor->close();
    } else {
        panel->setOutputActive(false);
    }
    o.url(0)->clear();

    QVERIFY2(lockedOff, qPrintable(control + " stays enabled while locked"));
    const QString seen = QStringLiteral("%1 on %2 (%3:1) enabled, %4 on %5 (%6:1) disabled")
                             .arg(enabled.text.name(), enabled.background.name())
                             .arg(enabled.ratio, 0, 'f', 2)
                             .arg(disabled.text.name(), disabled.background.name())
                             .arg(disabled.ratio, 0, 'f', 2);
    // The disabled look must stay at or above the minimum disabled contrast.
    QVERIFY2(disabled.ratio >= testsupport::kMinimumDisabledTextContrast, qPrintable("unreadable: " + seen));
    // Dimmer by a step the eye takes at a glance, not a shade.
    QVERIFY2(disabled.ratio <= enabled.ratio * 0.8, qPrintable("looks the same: " + seen));
}

// Filled output fields must show their clear buttons while editable, none while output runs and
// the fields are read-only, and show them again afterwards.
void TestUiReadability::readOnlyFieldsShowNoClearButton()
{
    MainWindow& w = windowIn("en");
    MainWindowTestAccess a(w);
    OutputSettingsWidgetTestAccess o(*a.outputSettings());
    QList<QLineEdit*> fields{o.filePath(), o.url(0), o.url(3)};
    for (QLineEdit* field : fields)
        field->setText(field->text().isEmpty() ? QStringLiteral("rtmp://127.0.0.1/live/x") : field->text());
    auto clearButtonsShown = [&] {
        QStringList shown;
        for (QLineEdit* field : fields) {
            // A field's clear buttons are its QToolButton children. Each visible one is listed
            // under the field's accessible name.
            for (QToolButton* button : field->findChildren<QToolButton*>()) {
                if (button->isVisible())
                    shown << field->accessibleName();
            }
        }
        return shown;
    };
    // Each field must show a clear button; the check polls because it may appear only after a
    // repaint.
    QTRY_COMPARE(clearButtonsShown().size(), fields.size()); // editable: each can be cleared

    a.outputSettings()->setOutputActive(true);
    QTest::qWait(50);
    const QStringList whileRunning = clearButtonsShown();
    // Every field must be read-only while output is active.
    for (QLineEdit* field : fields)
        QVERIFY(field->isReadOnly());
    // Output is unlocked before the assertion, so a failure does not leave the panel locked for
    // later tests.
    a.outputSettings()->setOutputActive(false);
    QVERIFY2(whileRunning.isEmpty(), qPrintable("clear buttons on read-only fields: " + whileRunning.join(", ")));
    QTRY_COMPARE(clearButtonsShown().size(), fields.size());
}

QUORB_TEST_MAIN(TestUiReadability)
#include "tst_uireadability.moc"
