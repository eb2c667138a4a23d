// The main window offscreen: its menus, docks and drawing toolbar, the layout
// reset, and the UI language switch.

#include "support/mainwindowtestaccess.h"

#include "base/settingsstore.h"
#include "engine/doodlecanvas.h"
#include "support/filechoice.h"
#include "support/testsupport.h"
#include "ui/mainwindow.h"
#include "ui/imageplaybackpanel.h"
#include "ui/mediaoverlaywidget.h"
#include "ui/outputsettingswidget.h"
#include "ui/previewwidget.h"
#include "ui/textpanel.h"
#include "ui/common/uitheme.h"
#include "ui/videoinputpanel.h"
#include "ui/volumectrlwidget.h"

#include <QAbstractButton>
#include <QAction>
#include <QColorDialog>
#include <QDockWidget>
#include <QFileDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QSettings>
#include <QSplitter>
#include <QToolBar>

#include <memory>

namespace {

// Reads the same organisation and application settings the window writes to. The value is invalid
// when nothing was stored.
QVariant storedLanguage()
{
    QSettings s(settingsstore::kOrganisation, settingsstore::kApplication);
    return s.value("ui_language");
}

// Top-level menu titles keep their '&' mnemonic marks, and the expected lists include them.
QStringList menuTitles(QMenuBar* bar)
{
    QStringList titles;
    for (QAction* action : bar->actions())
        titles << action->text();
    return titles;
}

// Finds the output path field by its accessible name; returns null when there is none, which
// callers check.
QLineEdit* recordPathEdit(OutputSettingsWidget* panel)
{
    for (QLineEdit* edit : panel->findChildren<QLineEdit*>()) {
        if (edit->accessibleName() == "Output file")
            return edit;
    }
    return nullptr;
}

// Looks at direct children only, so a "⧈" button nested deeper inside the panel is not mistaken
// for the group's float button.
QPushButton* floatButton(QGroupBox* group)
{
    for (QPushButton* button : group->findChildren<QPushButton*>(Qt::FindDirectChildrenOnly)) {
        if (button->text() == QString("⧈"))
            return button;
    }
    return nullptr;
}

// What dropping a floating dock on one of the window's dock areas does.
void dockIntoWindow(QMainWindow& window, QDockWidget* dock)
{
    // Adding the dock to an area and then clearing its floating flag reproduces the state a
    // finished drop leaves.
    window.addDockWidget(Qt::RightDockWidgetArea, dock);
    dock->setFloating(false);
}

// Every text a panel shows: texts, titles, tool tips and placeholders.
QStringList shownTexts(QWidget* root)
{
    // One widget can add several entries (a tool tip plus a text or title), and empty strings are
    // kept. Only the lookups below use the list, so the extra entries do no harm.
    QStringList texts;
    QList<QWidget*> widgets = root->findChildren<QWidget*>();
    widgets.prepend(root);
    for (QWidget* w : widgets) {
        texts << w->toolTip();
        if (auto* label = qobject_cast<QLabel*>(w))
            texts << label->text();
        if (auto* button = qobject_cast<QAbstractButton*>(w))
            texts << button->text();
        if (auto* group = qobject_cast<QGroupBox*>(w))
            texts << group->title();
        if (auto* edit = qobject_cast<QLineEdit*>(w))
            texts << edit->placeholderText();
    }
    return texts;
}

bool showsTextStartingWith(QWidget* root, const QString& start)
{
    // Matches on a prefix, because some texts carry more after the part being checked.
    for (const QString& text : shownTexts(root)) {
        if (text.startsWith(start))
            return true;
    }
    return false;
}

// The tips come in findChildren order, and the expected lists below depend on that order.
QStringList toolBarTips(QToolBar* bar)
{
    QStringList tips;
    for (QPushButton* button : bar->findChildren<QPushButton*>())
        tips << button->toolTip();
    return tips;
}

} // namespace

// Each slot builds its window into `window`. init clears the stored language first and cleanup
// destroys the window, so no state carries from one test to the next.
class TestMainWindow : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void buildsMenusDocksAndToolbarInEnglish();
    void storedLanguageChoosesStartLanguage_data();
    void storedLanguageChoosesStartLanguage();
    void switchReachesMenusGroupsDocksAndTips();
    void switchReachesEveryPanel_data();
    void switchReachesEveryPanel();
    void choosingActiveLanguageWritesNothing();
    void laterMessageBoxComesUpConverted();
    void qtDialogsFollowTheUiLanguage_data();
    void qtDialogsFollowTheUiLanguage();
    void lineEditTextIsNotTranslated();
    void textsSetAfterAConversionStillFollow_data();
    void textsSetAfterAConversionStillFollow();
    void pictureLabelKeepsPictureThroughSwitches();

    void drawingToolButtons_data();
    void drawingToolButtons();
    void drawingToolsActionFollowsToolbar();
    void colourDialogOpensOnRed();
    void resetLayoutSplitsSplitter();
    void failedDrawingSaveIsReported();

    void openOutputFolderEnablement_data();
    void openOutputFolderEnablement();
    void unopenableOutputFolderWarns_data();
    void unopenableOutputFolderWarns();
    void floatingPanelReturnsToItsGroup_data();
    void floatingPanelReturnsToItsGroup();
    void dockingFloatingPanelSizesItBeforeReturn();
    void closingWithShownDocksShutsDownCleanly();
    void closingFloatingPreviewReturnsItCentred();
    void floatingOverlayEditorIsToldWhenItsWindowCloses();

private:
    std::unique_ptr<MainWindow> makeWindow();
    std::unique_ptr<MainWindow> window;
};

void TestMainWindow::init()
{
    initQuorbelResources();
    // Storing an invalid value leaves no language setting, which is why a test can later check
    // that nothing was written.
    testsupport::storeUiLanguage(QVariant());
}

void TestMainWindow::cleanup()
{
    // Destroys the window before the next init clears the settings again.
    window.reset();
}

std::unique_ptr<MainWindow> TestMainWindow::makeWindow()
{
    auto w = std::make_unique<MainWindow>();
    QCoreApplication::processEvents(); // the layout reset queued by the constructor
    return w;
}

void TestMainWindow::buildsMenusDocksAndToolbarInEnglish()
{
    window = makeWindow();
    MainWindowTestAccess a(*window);

    QCOMPARE(window->windowTitle(), QString("quOrbel Pro"));
    QVERIFY(window->isVisible());
    // The window opens maximised, which is why resetLayoutSplitsSplitter calls showNormal first.
    QVERIFY(window->windowState() & Qt::WindowMaximized);
    QCOMPARE(menuTitles(window->menuBar()), QStringList({"&File", "&View", "&Tools", "&Help"}));

    QStringList fileEntries;
    for (QAction* action : a.fileMenu()->actions())
        fileEntries << (action->isSeparator() ? "|" : action->text());
    QCOMPARE(fileEntries, QStringList({"Export Drawing...", "Open Output Folder", "|", "E&xit"}));
    QStringList toolsEntries;
    for (QAction* action : a.toolsMenu()->actions())
        toolsEntries << (action->isSeparator() ? "|" : action->text());
    QCOMPARE(toolsEntries, QStringList({"Program Scheduling...", "|", "Language", "|", "Network Proxy..."}));
    QCOMPARE(a.languageMenu()->actions().size(), 2);
    QCOMPARE(a.englishAction()->text(), QString("English"));
    QCOMPARE(a.chineseAction()->text(), QString("中文"));
    QVERIFY(a.englishAction()->isChecked());
    QVERIFY(!a.chineseAction()->isChecked());
    QCOMPARE(a.helpMenu()->actions().size(), 2);
    QCOMPARE(a.aboutAction()->text(), QString("About quOrbel"));
    // With About and Quit roles, Qt can move these entries to the platform's application menu; the
    // proxy entry must stay where it is.
    QCOMPARE(a.aboutAction()->menuRole(), QAction::AboutRole);
    QCOMPARE(a.exitAction()->menuRole(), QAction::QuitRole);
    QCOMPARE(a.networkProxyAction()->menuRole(), QAction::NoRole);

    // No panel floats at start: every dock hidden and titled.
    const QList<std::pair<QDockWidget*, QString>> docks{{a.textOverlayDock(), "Text Overlay"},
                                                        {a.videoOverlayDock(), "Video Overlay"},
                                                        {a.imagePlaybackDock(), "Image Playback"},
                                                        {a.programPreviewDock(), "Output Preview"}};
    // A dock that was never shown also has no dock area.
    for (const auto& [dock, title] : docks) {
        QVERIFY(!dock->isVisible());
        QCOMPARE(dock->windowTitle(), title);
        QCOMPARE(window->dockWidgetArea(dock), Qt::NoDockWidgetArea);
    }
    QCOMPARE(a.audioMixerGroup()->title(), QString("Audio Mixer"));

    // The tips are written in Chinese and reach English through the table.
    QCOMPARE(toolBarTips(a.drawingToolBar()),
             QStringList({"Pick Color", "Pen", "Line", "Rectangle", "Ellipse", "Polygon", "Curve", "Undo", "Clear",
                          "Save"}));
    QVERIFY(a.drawingToolBar()->isVisible());
    QVERIFY(a.drawingToolsAction()->isChecked());
}

// The rows show that only a value naming Chinese with an underscore or none ("ZH", "Zh_CN")
// selects Chinese, in any letter case. A hyphenated "zh-cn", like "en" or no value at all, gives
// English.
void TestMainWindow::storedLanguageChoosesStartLanguage_data()
{
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<QString>("fileTitle");
    QTest::newRow("absent") << QVariant() << "&File";
    QTest::newRow("en") << QVariant("en") << "&File";
    QTest::newRow("zh-cn with a hyphen") << QVariant("zh-cn") << "&File";
    QTest::newRow("ZH") << QVariant("ZH") << "文件(&F)";
    QTest::newRow("Zh_CN") << QVariant("Zh_CN") << "文件(&F)";
}

void TestMainWindow::storedLanguageChoosesStartLanguage()
{
    QFETCH(QVariant, stored);
    QFETCH(QString, fileTitle);
    testsupport::storeUiLanguage(stored);
    window = makeWindow();
    QCOMPARE(MainWindowTestAccess(*window).fileMenu()->title(), fileTitle);
}

void TestMainWindow::switchReachesMenusGroupsDocksAndTips()
{
    window = makeWindow();
    MainWindowTestAccess a(*window);

    // Triggering the Chinese entry stores "zh" and reports language index 1. The same switch
    // reaches menus, actions, group and dock titles, and the toolbar tips.
    a.chineseAction()->trigger();
    QCOMPARE(storedLanguage().toString(), QString("zh"));
    QCOMPARE(a.uiLanguage(), 1);
    QCOMPARE(menuTitles(window->menuBar()), QStringList({"文件(&F)", "视图(&V)", "工具(&T)", "帮助(&H)"}));
    QCOMPARE(a.openOutputFolderAction()->text(), QString("打开输出目录"));
    QCOMPARE(a.languageMenu()->title(), QString("语言"));
    QCOMPARE(a.visitWebsiteAction()->text(), QString("访问网站"));
    QCOMPARE(a.outputSettingsGroup()->title(), QString("输出设置"));
    QCOMPARE(a.programPreviewDock()->windowTitle(), QString("输出预览"));
    QCOMPARE(a.drawingToolBar()->windowTitle(), QString("画板工具"));
    QCOMPARE(toolBarTips(a.drawingToolBar()),
             QStringList({"颜色选择", "画笔", "直线", "矩形", "椭圆", "多边形", "曲线", "撤销", "清除", "保存"}));
    QVERIFY(a.chineseAction()->isChecked());
    QVERIFY(!a.englishAction()->isChecked());

    a.englishAction()->trigger();
    // Switching back stores "en", so each switch writes the settings.
    QCOMPARE(storedLanguage().toString(), QString("en"));
    QCOMPARE(menuTitles(window->menuBar()), QStringList({"&File", "&View", "&Tools", "&Help"}));
    QCOMPARE(a.textOverlayGroup()->title(), QString("Text Overlay"));
    QCOMPARE(toolBarTips(a.drawingToolBar()).mid(0, 2), QStringList({"Pick Color", "Pen"}));
}

void TestMainWindow::switchReachesEveryPanel_data()
{
    // Texts each panel sets itself (not reachable through the shared table).
    QTest::addColumn<QString>("panel");
    QTest::addColumn<QString>("english");
    QTest::addColumn<QString>("chinese");
    QTest::newRow("output settings") << "output" << "Segment recording" << "录制分段";
    QTest::newRow("text overlay list") << "text" << "Add a new text overlay row" << "添加一行文字叠加";
    QTest::newRow("audio mixer") << "mixer" << "Volume of the four overlay video audio tracks" << "四路叠加视频解码音";
    QTest::newRow("slideshow") << "images" << "Duration per image: 200-10000 ms" << "每张图片显示时长：200-10000 ms";
    QTest::newRow("overlay editor") << "overlays" << "Add Video" << "添加视频";
    // addRow names the strips 1 to 4, while their keys strip0 to strip3 match the channelPanels
    // indexes.
    for (int channel = 0; channel < 4; ++channel)
        QTest::addRow("channel strip %d", channel + 1) << QString("strip%1").arg(channel) << "Select file or URL"
                                                      << "选择文件或 URL";
}

void TestMainWindow::switchReachesEveryPanel()
{
    QFETCH(QString, panel);
    QFETCH(QString, english);
    QFETCH(QString, chinese);
    window = makeWindow();
    MainWindowTestAccess a(*window);
    const QHash<QString, QWidget*> panels{{"output", a.outputSettings()},
                                         {"text", a.textPanel()},
                                         {"mixer", a.volumeCtrl()},
                                         {"images", a.imagePlaybackPanel()},
                                         {"overlays", a.mediaOverlayPanel()},
                                         {"strip0", a.channelPanels()[0]},
                                         {"strip1", a.channelPanels()[1]},
                                         {"strip2", a.channelPanels()[2]},
                                         {"strip3", a.channelPanels()[3]}};
    // `value` returns null for a key not in the hash, which the QVERIFY catches.
    QWidget* root = panels.value(panel);
    QVERIFY(root);
    QVERIFY2(showsTextStartingWith(root, english), qPrintable(shownTexts(root).join(" | ")));
    a.chineseAction()->trigger();
    QVERIFY2(showsTextStartingWith(root, chinese), qPrintable(shownTexts(root).join(" | ")));
    // After the switch the English text must be gone, not just joined by a Chinese one.
    QVERIFY(!showsTextStartingWith(root, english));
    a.englishAction()->trigger();
    QVERIFY(showsTextStartingWith(root, english));
}

void TestMainWindow::choosingActiveLanguageWritesNothing()
{
    window = makeWindow();
    MainWindowTestAccess a(*window);
    // A text the switch would convert shows whether a retranslation ran.
    a.audioMixerGroup()->setTitle("调音台");
    // Asking for the language already active stores nothing (the setting stays invalid from init)
    // and converts nothing (the Chinese title stays as it was).
    window->setUiLanguage(MainWindow::kEnglish);
    QVERIFY(!storedLanguage().isValid());
    QCOMPARE(a.audioMixerGroup()->title(), QString("调音台"));
}

void TestMainWindow::laterMessageBoxComesUpConverted()
{
    window = makeWindow();
    // A box written in Chinese comes up in English, because the window starts in English.
    QMessageBox box(QMessageBox::Warning, "错误", "请选择视频", QMessageBox::Ok, window.get());
    box.setInformativeText("Please add at least one valid base clip.");
    box.show();
    QCOMPARE(box.windowTitle(), QString("Error"));
    QLabel* label = box.findChild<QLabel*>("qt_msgbox_label");
    QVERIFY(label);
    QCOMPARE(label->text(), QString("Please select a video"));

    // Switching to Chinese gives back the original texts, and converts the informative text that
    // was written in English. So the conversion works in both directions on a box that is already
    // open.
    MainWindowTestAccess(*window).chineseAction()->trigger();
    QCOMPARE(box.windowTitle(), QString("错误"));
    QCOMPARE(label->text(), QString("请选择视频"));
    QLabel* informative = box.findChild<QLabel*>("qt_msgbox_informativelabel");
    QVERIFY(informative);
    QCOMPARE(informative->text(), QString("请至少添加一个有效基底片段。"));
}

namespace {

// One of Qt's own dialogs, open and not modal, with nothing of ours in it.
std::unique_ptr<QWidget> openQtDialog(const QString& kind, QWidget* parent)
{
    std::unique_ptr<QWidget> dialog;
    if (kind == "message box") {
        dialog = std::make_unique<QMessageBox>(
            QMessageBox::Question, "x", "x", QMessageBox::Yes | QMessageBox::No | QMessageBox::Ok | QMessageBox::Cancel,
            parent);
    } else if (kind == "file dialog") {
        auto file = std::make_unique<QFileDialog>(parent);
        // Without the native dialog, the dialog is built from Qt widgets that shownTexts can read
        // offscreen; the colour dialog below is set the same way.
        file->setOption(QFileDialog::DontUseNativeDialog);
        file->setAcceptMode(QFileDialog::AcceptOpen);
        dialog = std::move(file);
    } else {
        auto colour = std::make_unique<QColorDialog>(parent);
        colour->setOption(QColorDialog::DontUseNativeDialog);
        dialog = std::move(colour);
    }
    dialog->show();
    return dialog;
}

// Compared without their mnemonic marks: Qt gives a file dialog's accept
// button one when it builds the dialog and none when it retranslates it.
QString missingTexts(QWidget* dialog, const QStringList& expected)
{
    QStringList shown = shownTexts(dialog);
    shown.replaceInStrings("&", "");
    QStringList missing;
    for (const QString& text : expected) {
        if (!shown.contains(QString(text).remove('&')))
            missing << text;
    }
    // Returns an empty string on success, or a message that lists what is missing and what is
    // shown. The result serves both as the condition and as the failure text.
    return missing.isEmpty() ? QString() : missing.join(", ") + " not among: " + shown.join(" | ");
}

} // namespace

void TestMainWindow::qtDialogsFollowTheUiLanguage_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("storedChinese");
    QTest::addColumn<QStringList>("english");
    QTest::addColumn<QStringList>("chinese");
    const QStringList boxEnglish{"&Yes", "&No", "OK", "Cancel"};
    const QStringList boxChinese{"是(&Y)", "否(&N)", "确定", "取消"};
    QTest::newRow("message box, switched to Chinese") << "message box" << false << boxEnglish << boxChinese;
    // With Chinese stored, the window starts in Chinese, and triggering the Chinese entry is then
    // a choice of the active language.
    QTest::newRow("message box, Chinese from the start") << "message box" << true << boxEnglish << boxChinese;
    QTest::newRow("file dialog") << "file dialog" << false
                                 << QStringList{"Look in:", "File &name:", "Files of type:", "Open", "Cancel"}
                                 << QStringList{"查找范围：", "文件名称(&N)：", "文件类型：", "打开", "取消"};
    QTest::newRow("colour dialog") << "colour dialog" << false
                                   << QStringList{"&Basic colors", "&Custom colors", "OK", "Cancel"}
                                   << QStringList{"基本颜色(&B)", "自定义颜色(&C)", "确定", "取消"};
}

void TestMainWindow::qtDialogsFollowTheUiLanguage()
{
    QFETCH(QString, kind);
    QFETCH(bool, storedChinese);
    QFETCH(QStringList, english);
    QFETCH(QStringList, chinese);
    if (storedChinese)
        testsupport::storeUiLanguage("zh");
    window = makeWindow();
    MainWindowTestAccess a(*window);
    a.chineseAction()->trigger();
    std::unique_ptr<QWidget> dialog = openQtDialog(kind, window.get());
    // QTRY, because the dialog's own retranslation may arrive through the event loop.
    QTRY_VERIFY2(missingTexts(dialog.get(), chinese).isEmpty(), qPrintable(missingTexts(dialog.get(), chinese)));

    // The open dialog turns English with the window, and so does the next one.
    a.englishAction()->trigger();
    QTRY_VERIFY2(missingTexts(dialog.get(), english).isEmpty(), qPrintable(missingTexts(dialog.get(), english)));
    // Replacing the pointer destroys the first dialog before the new one is checked.
    dialog = openQtDialog(kind, window.get());
    QVERIFY2(missingTexts(dialog.get(), english).isEmpty(), qPrintable(missingTexts(dialog.get(), english)));
}

void TestMainWindow::lineEditTextIsNotTranslated()
{
    window = makeWindow();
    // A separate top-level widget, not a child of the window: the conversion reaches it anyway.
    QWidget top;
    auto* edit = new QLineEdit("Channel 3", &top);
    edit->setPlaceholderText("Image folder path");
    top.show();
    MainWindowTestAccess(*window).chineseAction()->trigger();
    QCOMPARE(edit->text(), QString("Channel 3"));
    // The user's text in the field stays as typed; only the placeholder is converted.
    QCOMPARE(edit->placeholderText(), QString("图片目录路径"));
}

// How a Chinese text reaches a window whose texts were already converted.
enum class LateText { NewChild, LabelShownAgain, ParentShownAgain };
// Registers the enum with the meta-type system, which addColumn and QFETCH need.
Q_DECLARE_METATYPE(LateText)

void TestMainWindow::textsSetAfterAConversionStillFollow_data()
{
    QTest::addColumn<LateText>("late");
    QTest::newRow("a label added later") << LateText::NewChild;
    QTest::newRow("a label given a text while hidden") << LateText::LabelShownAgain;
    QTest::newRow("a window shown again") << LateText::ParentShownAgain;
}

// `top` is shown, and so converted, while the window is in English. Each case then brings in a
// Chinese text, and the test checks that it still comes up in English.
void TestMainWindow::textsSetAfterAConversionStillFollow()
{
    QFETCH(LateText, late);
    window = makeWindow();
    QWidget top;
    auto* label = new QLabel("Audio Mixer", &top);
    top.show();
    QVERIFY(QTest::qWaitForWindowExposed(&top));

    QLabel* checked = label;
    switch (late) {
    case LateText::NewChild:
        checked = new QLabel("调音台", &top);
        checked->show();
        break;
    case LateText::LabelShownAgain:
        label->hide();
        label->setText("调音台");
        label->show();
        break;
    case LateText::ParentShownAgain:
        top.hide();
        label->setText("调音台");
        top.show();
        break;
    }
    QCOMPARE(checked->text(), QString("Audio Mixer"));
    // A switch still reaches it, and the way back too.
    MainWindowTestAccess(*window).chineseAction()->trigger();
    QCOMPARE(checked->text(), QString("调音台"));
    MainWindowTestAccess(*window).englishAction()->trigger();
    QCOMPARE(checked->text(), QString("Audio Mixer"));
}

void TestMainWindow::pictureLabelKeepsPictureThroughSwitches()
{
    window = makeWindow();
    QWidget top;
    auto* picture = new QLabel(&top);
    QPixmap pixmap(32, 18);
    pixmap.fill(Qt::green);
    picture->setPixmap(pixmap);
    auto* caption = new QLabel("Channel 1", &top);
    top.show();
    // Sends an explicit Polish event to the picture label before the switches, so the label has
    // been polished when the conversion runs.
    QEvent polish(QEvent::Polish);
    QCoreApplication::sendEvent(picture, &polish);
    MainWindowTestAccess a(*window);
    a.chineseAction()->trigger();
    QCOMPARE(caption->text(), QString("通道1"));
    a.englishAction()->trigger();
    QCOMPARE(caption->text(), QString("Channel 1"));
    picture->hide();
    picture->show();
    // After two switches and a hide and show, the label still has its 32x18 pixmap.
    QVERIFY(!picture->pixmap().isNull());
    QCOMPARE(picture->pixmap().size(), QSize(32, 18));
}

void TestMainWindow::drawingToolButtons_data()
{
    // Clicks on tool numbers; then which button is checked (0: none) and the
    // canvas tool.
    QTest::addColumn<QList<int>>("clicks");
    QTest::addColumn<int>("checked");
    QTest::addColumn<int>("canvasTool");
    // Tools 1 to 6 are the buttons after the colour picker: Pen, Line, Rectangle, Ellipse, Polygon
    // and Curve. Clicking a checked tool unchecks it and leaves canvas tool 0; clicking another
    // tool moves the check to that tool.
    QTest::newRow("pen") << QList<int>{1} << 1 << 1;
    QTest::newRow("pen again unchecks, no tool") << QList<int>{1, 1} << 0 << 0;
    QTest::newRow("line while pen checked") << QList<int>{1, 2} << 2 << 2;
    QTest::newRow("curve after rectangle") << QList<int>{3, 6} << 6 << 6;
    QTest::newRow("polygon, ellipse, ellipse") << QList<int>{5, 4, 4} << 0 << 0;
}

void TestMainWindow::drawingToolButtons()
{
    QFETCH(QList<int>, clicks);
    QFETCH(int, checked);
    QFETCH(int, canvasTool);
    window = makeWindow();
    MainWindowTestAccess a(*window);
    for (int tool : clicks)
        QTest::mouseClick(a.drawingToolButton(tool), Qt::LeftButton);
    // Exactly the expected button is checked, or none when `checked` is 0.
    for (int tool = 1; tool <= 6; ++tool)
        QCOMPARE(a.drawingToolButton(tool)->isChecked(), tool == checked);
    QCOMPARE(a.doodleCanvas()->currentTool(), canvasTool);
}

void TestMainWindow::drawingToolsActionFollowsToolbar()
{
    window = makeWindow();
    MainWindowTestAccess a(*window);
    a.drawingToolsAction()->trigger();
    QVERIFY(!a.drawingToolBar()->isVisible());
    QVERIFY(!a.drawingToolsAction()->isChecked());
    a.drawingToolsAction()->trigger();
    QVERIFY(a.drawingToolBar()->isVisible());
    // Closing the toolbar directly also unchecks the action, and the layout reset shows the
    // toolbar again and checks the action.
    a.drawingToolBar()->close();
    QVERIFY(!a.drawingToolsAction()->isChecked());
    a.resetLayoutAction()->trigger();
    QVERIFY(a.drawingToolBar()->isVisible());
    QVERIFY(a.drawingToolsAction()->isChecked());
}

void TestMainWindow::colourDialogOpensOnRed()
{
    window = makeWindow();
    MainWindowTestAccess a(*window);
    QPushButton* colourButton = nullptr;
    for (QPushButton* button : a.drawingToolBar()->findChildren<QPushButton*>()) {
        if (button->text() == QString("🎨"))
            colourButton = button;
    }
    QVERIFY(colourButton);
    // Whatever colour was picked before, the dialog starts on red.
    for (const QColor pick : {QColor(Qt::blue), QColor(Qt::green)}) {
        QColor initial;
        // The handler runs once the colour dialog opens modally. It records the starting colour,
        // then picks a colour and accepts, so the click returns.
        testsupport::onNextModal([&](QWidget* modal) {
            auto* dialog = qobject_cast<QColorDialog*>(modal);
            QVERIFY(dialog);
            initial = dialog->currentColor();
            dialog->setCurrentColor(pick);
            QMetaObject::invokeMethod(dialog, "accept");
        });
        colourButton->click();
        QCOMPARE(initial, QColor(Qt::red));
    }
}

void TestMainWindow::resetLayoutSplitsSplitter()
{
    window = makeWindow();
    MainWindowTestAccess a(*window);
    // Leaves the maximised state so that the resize takes effect.
    window->showNormal();
    window->resize(2400, 920);
    QCoreApplication::processEvents();
    a.topSplitter()->setSizes({100, 100, 100});
    a.resetWorkspaceLayout();
    const int w = a.topSplitter()->width();
    const QList<int> sizes = a.topSplitter()->sizes();
    // Wide enough that no pane's minimum width interferes. The splitter
    // hands out the handles' room and the remainder itself; the panes keep
    // 3 : 4 : 3.
    QVERIFY(w >= 2300);
    QCOMPARE(sizes.size(), 3);
    // Checks 3:4 between the outer and middle panes with a tolerance of 12. For example, 690 and
    // 920 give 2760 on both sides.
    QVERIFY2(qAbs(sizes[0] * 4 - sizes[1] * 3) <= 12, qPrintable(QString::number(sizes[0]) + " " + QString::number(sizes[1])));
    QCOMPARE(sizes[0], sizes[2]);
    // The pane widths plus the handles fill the splitter, with up to 12 pixels left unaccounted
    // for.
    QVERIFY(sizes[0] + sizes[1] + sizes[2] <= w);
    QVERIFY(sizes[0] + sizes[1] + sizes[2] >= w - 12);
}

void TestMainWindow::failedDrawingSaveIsReported()
{
    window = makeWindow();
    MainWindowTestAccess a(*window);
    // Switches to Chinese so the failure message can be checked in Chinese.
    a.chineseAction()->trigger();
    // Nothing is drawn and the folder does not exist: the save fails.
    const QString target = QDir::tempPath() + "/no-such-folder-quorbel/drawing.png";
    QString title;
    QString text;
    testsupport::onNextModal([&](QWidget* modal) {
        auto* dialog = qobject_cast<QFileDialog*>(modal);
        QVERIFY(dialog);
        // The warning handler is registered before the path is chosen, because accepting the file
        // dialog leads straight to the failed save and its message box.
        testsupport::onNextModal([&](QWidget* warning) {
            auto* box = qobject_cast<QMessageBox*>(warning);
            QVERIFY(box);
            title = box->windowTitle();
            text = box->text();
            box->accept();
        });
        testsupport::chooseInFileDialog(dialog, target);
    });
    a.exportDrawingAction()->trigger();
    QCOMPARE(title, QString("保存PNG"));
    QVERIFY2(text.startsWith("无法保存画板图片"), qPrintable(text));
    // The failed save must not create the file.
    QVERIFY(!QFile::exists(target));
}

void TestMainWindow::openOutputFolderEnablement_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("enabled");
    QTest::newRow("empty") << "" << false;
    QTest::newRow("spaces only") << "   " << false;
    QTest::newRow("a path") << "/tmp/out.mp4" << true;
    QTest::newRow("a path with blanks around") << "  /tmp/out.mp4 " << true;
}

void TestMainWindow::openOutputFolderEnablement()
{
    QFETCH(QString, path);
    QFETCH(bool, enabled);
    window = makeWindow();
    MainWindowTestAccess a(*window);
    QLineEdit* edit = recordPathEdit(a.outputSettings());
    QVERIFY(edit);
    // The path is trimmed before the test: blanks alone disable the action, and blanks around a
    // path do not.
    edit->setText(path);
    // Emitted directly, because the action's enabled state is refreshed when the File menu is
    // about to show.
    emit a.fileMenu()->aboutToShow();
    QCOMPARE(a.openOutputFolderAction()->isEnabled(), enabled);
}

void TestMainWindow::unopenableOutputFolderWarns_data()
{
    QTest::addColumn<bool>("chinese");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text");
    QTest::newRow("English") << false << "Output Folder" << "Unable to open the output folder.";
    QTest::newRow("Chinese") << true << "输出目录" << "无法打开输出目录。";
}

void TestMainWindow::unopenableOutputFolderWarns()
{
    QFETCH(bool, chinese);
    QFETCH(QString, title);
    QFETCH(QString, text);
    window = makeWindow();
    MainWindowTestAccess a(*window);
    if (chinese)
        a.chineseAction()->trigger();
    // The file's folder does not exist, so opening it fails and the warning must appear.
    recordPathEdit(a.outputSettings())->setText(QDir::tempPath() + "/no-such-folder-quorbel/take1.mp4");

    QString shownTitle;
    QString shownText;
    bool wordWrap = false;
    testsupport::onNextModal([&](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        QVERIFY(box);
        shownTitle = box->windowTitle();
        shownText = box->text();
        if (QLabel* label = box->findChild<QLabel*>("qt_msgbox_label"))
            wordWrap = label->wordWrap();
        box->accept();
    });
    a.openOutputFolderAction()->trigger();
    QCOMPARE(shownTitle, title);
    QCOMPARE(shownText, text);
    // The warning text must wrap inside the box.
    QVERIFY(wordWrap);

    // An empty path does nothing at all.
    recordPathEdit(a.outputSettings())->setText("  ");
    bool shown = false;
    // Any dialog that does come up is closed so the test cannot hang; the 400 ms wait outlasts the
    // 300 passed to the handler.
    testsupport::onNextModal([&](QWidget* modal) { shown = true; modal->close(); }, 300);
    a.openOutputFolderAction()->trigger();
    QTest::qWait(400);
    QVERIFY(!shown);
}

void TestMainWindow::floatingPanelReturnsToItsGroup_data()
{
    // How the floating dock goes away.
    QTest::addColumn<QString>("how");
    QTest::newRow("dock closed") << "close";
    QTest::newRow("dock hidden") << "hide";
    QTest::newRow("layout reset") << "reset";
    QTest::newRow("dock docked") << "dock";
}

void TestMainWindow::floatingPanelReturnsToItsGroup()
{
    QFETCH(QString, how);
    window = makeWindow();
    MainWindowTestAccess a(*window);
    QWidget* panel = a.textPanel();
    QGroupBox* group = a.textOverlayGroup();
    QDockWidget* dock = a.textOverlayDock();
    QPushButton* button = floatButton(group);
    QVERIFY(button);
    QCOMPARE(button->size(), QSize(20, 20));
    // The float button is 20x20, at the group's top-right corner with a 2-pixel margin: x is the
    // group width minus 22, and y is 2.
    QCOMPARE(button->pos(), QPoint(group->width() - 22, 2));

    button->click();
    QCOMPARE(dock->widget(), panel);
    QVERIFY(dock->isFloating());
    QVERIFY(dock->isVisible());
    // A second click while it floats changes nothing.
    button->click();
    QCOMPARE(dock->widget(), panel);
    QVERIFY(dock->isFloating());
    QVERIFY(dock->isVisible());

    if (how == "close")
        dock->close();
    else if (how == "hide")
        dock->hide();
    else if (how == "reset")
        a.resetLayoutAction()->trigger();
    else
        dockIntoWindow(*window, dock);
    // However the dock goes away, the panel returns to its group's layout and the dock no longer
    // holds it.
    QCOMPARE(panel->parentWidget(), group);
    QVERIFY(group->layout()->indexOf(panel) >= 0);
    QVERIFY(dock->widget() != panel);

    // A docked dock leaves the window once docking is over, no empty pane
    // staying behind.
    if (how == "dock") {
        // The dock hides only after docking finishes, so QTRY waits for it.
        QTRY_VERIFY(!dock->isVisible());
        QCOMPARE(window->dockWidgetArea(dock), Qt::NoDockWidgetArea);
        QCOMPARE(panel->parentWidget(), group);
    }

    // And it floats again from there.
    button->click();
    QCOMPARE(dock->widget(), panel);
    QVERIFY(dock->isVisible());
}

void TestMainWindow::dockingFloatingPanelSizesItBeforeReturn()
{
    window = makeWindow();
    MainWindowTestAccess a(*window);
    QDockWidget* dock = a.textOverlayDock();
    floatButton(a.textOverlayGroup())->click();
    a.textPanel()->resize(900, 700);
    // The dock and panel sizes are checked right after the dock is docked.
    dockIntoWindow(*window, dock);
    // Before the group's layout takes the panel over again.
    QCOMPARE(dock->size(), QSize(680, 420));
    QCOMPARE(a.textPanel()->size(), QSize(640, 360));
    QCOMPARE(a.textPanel()->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
    QCOMPARE(a.textPanel()->sizePolicy().verticalPolicy(), QSizePolicy::Expanding);
    QCOMPARE(a.textPanel()->parentWidget(), a.textOverlayGroup());
}

void TestMainWindow::closingWithShownDocksShutsDownCleanly()
{
    // One panel floating, one dock docked in the window: both docks hide
    // while the window is torn down.
    window = makeWindow();
    MainWindowTestAccess a(*window);
    floatButton(a.textOverlayGroup())->click();
    window->addDockWidget(Qt::LeftDockWidgetArea, a.imagePlaybackDock());
    a.imagePlaybackDock()->setFloating(false);
    a.imagePlaybackDock()->show();
    QPointer<QWidget> panel = a.textPanel();
    window->close();
    window.reset();
    // The panel is destroyed with the window, so the QPointer becomes null.
    QVERIFY(panel.isNull());
}

void TestMainWindow::closingFloatingPreviewReturnsItCentred()
{
    window = makeWindow();
    MainWindowTestAccess a(*window);
    QWidget* preview = a.programPreview();
    QGroupBox* group = a.programPreviewGroup();
    QDockWidget* dock = a.programPreviewDock();
    floatButton(group)->click();
    QCOMPARE(dock->widget(), preview);
    // A window of its own with no frame of the window manager's: its own
    // title bar offers maximising and closing.
    QVERIFY(dock->windowFlags() & Qt::FramelessWindowHint);
    QVERIFY(dock->titleBarWidget());
    // The title bar buttons are found by object name and must be visible inside the dock.
    for (const char* name : {"dockMaximizeButton", "dockCloseButton"}) {
        auto* button = dock->titleBarWidget()->findChild<QAbstractButton*>(name);
        QVERIFY2(button && button->isVisibleTo(dock), name);
    }

    // Whatever the operator did to the splitter meanwhile.
    a.topSplitter()->setStretchFactor(1, 9);
    preview->setMinimumSize(10, 10);
    dock->close();
    QCOMPARE(preview->parentWidget(), group);
    auto* layout = qobject_cast<QBoxLayout*>(group->layout());
    const int index = layout->indexOf(preview);
    QVERIFY(index >= 0);
    QCOMPARE(layout->itemAt(index)->alignment(), Qt::AlignCenter);
    // Closing the dock restores the preview's 640x360 minimum, overriding the 10x10 set above. It
    // also restores the groups' 3:4:3 stretches, overriding the stretch factor of 9.
    QCOMPARE(preview->minimumSize(), QSize(640, 360));
    QCOMPARE(group->sizePolicy().horizontalStretch(), 4);
    QCOMPARE(a.outputSettingsGroup()->sizePolicy().horizontalStretch(), 3);
    QCOMPARE(a.audioMixerGroup()->sizePolicy().horizontalStretch(), 3);
}

void TestMainWindow::floatingOverlayEditorIsToldWhenItsWindowCloses()
{
    window = makeWindow();
    MainWindowTestAccess a(*window);
    QDockWidget* dock = a.videoOverlayDock();
    auto* scroll = a.mediaOverlayPanel()->findChild<QScrollArea*>();
    QVERIFY(scroll);
    floatButton(a.videoOverlayGroup())->click();
    QVERIFY(dock->isFloating());
    // The dock's window carries a "dockPtr" property that points back to the dock.
    QCOMPARE(dock->window()->property("dockPtr").value<QDockWidget*>(), dock);
    // Floating: the editor fills its window.
    QVERIFY(scroll->widgetResizable());
    QCOMPARE(scroll->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);

    dock->close();
    // Returned to its group, the editor no longer resizes with the scroll area.
    QVERIFY(!scroll->widgetResizable());
    // Docked again at scale 1; the canvas is empty, so nothing to scroll.
    QCOMPARE(scroll->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    QCOMPARE(a.mediaOverlayPanel()->parentWidget(), a.videoOverlayGroup());

    // Floating again (the dock never stopped floating, so only a change of
    // its window's state fits the editor), then the layout reset brings it
    // home the same way.
    floatButton(a.videoOverlayGroup())->click();
    QCOMPARE(dock->widget(), a.mediaOverlayPanel());
    // Maximising the floating dock changes its window's state, and the test checks that the editor
    // fits the window again.
    dock->showMaximized();
    QVERIFY(scroll->widgetResizable());
    a.resetLayoutAction()->trigger();
    QVERIFY(!scroll->widgetResizable());
    QCOMPARE(a.mediaOverlayPanel()->parentWidget(), a.videoOverlayGroup());
}

QUORB_TEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
