// The main window's UI language: the stored flag, the window's own texts,
// the panels' texts and the conversion of every other static text.

#include "ui/mainwindow.h"

#include "base/settingsstore.h"
#include "ui/networkproxydialog.h"
#include "schedule/programarrangementwindow.h"
#include "ui/aboutdialog.h"
#include "ui/docktitlebar.h"
#include "ui/imageplaybackpanel.h"
#include "ui/mediaoverlaywidget.h"
#include "ui/outputsettingswidget.h"
#include "ui/textpanel.h"
#include "ui/videoinputpanel.h"
#include "ui/volumectrlwidget.h"
#include "ui/common/qtdialogtranslation.h"
#include "ui/common/styledwarning.h"
#include "ui/common/uitranslation.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDockWidget>
#include <QEvent>
#include <QGroupBox>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPixmap>
#include <QSettings>
#include <QToolBar>

#include <memory>

using uitranslation::uiText;

namespace {

const char* const kLogoResource = ":/resources/images/logo.png";

// Converts one text property in place. A text is written back only when the
// conversion changed it: QLabel::setText with the same text would still drop
// the label's picture, and Show and Polish reach every label many times.
template <typename Getter, typename Setter>
void convertText(const MainWindow& window, Getter get, Setter set)
{
    const QString text = get();
    const QString converted = window.translateUiText(text);
    if (converted != text)
        set(converted);
}

// One English text can stand for two Chinese ones ("Clear" for "清除" and
// "清空"), so a button remembers the Chinese text it was created with and
// gets exactly that back when the language returns to Chinese.
const char* const kChineseTextProperty = "quorbelChineseText";

void convertButtonText(QAbstractButton* button, bool chinese)
{
    const QString text = button->text();
    const QString converted = uitranslation::translateUiText(text, chinese);
    if (converted == text)
        return;
    if (!chinese) {
        button->setProperty(kChineseTextProperty, text);
        button->setText(converted);
        return;
    }
    const QString remembered = button->property(kChineseTextProperty).toString();
    const bool sameText = !remembered.isEmpty() && uitranslation::translateUiText(remembered, false) == text;
    button->setText(sameText ? remembered : converted);
}

// The language a widget and everything under it were last converted to. A
// widget's Show and Polish reach each of its descendants too, so walking the
// subtree on every one of them is work over the subtree's size times its
// depth: with a thousand arrangement rows that froze the window for seconds.
// A subtree converted to the current language is not walked again; a
// language switch converts every tree anew, and the stored language no
// longer matches.
const char* const kTreeLanguageProperty = "quorbelTreeLanguage";

bool treeConvertedTo(const QObject* object, int language)
{
    bool ok = false;
    const int stored = object->property(kTreeLanguageProperty).toInt(&ok);
    return ok && stored == language;
}

} // namespace

void MainWindow::loadUiLanguage()
{
    uiLanguage = uitranslation::storedLanguageIsChinese() ? kChinese : kEnglish;
}

void MainWindow::setUiLanguage(int language)
{
    if (language == uiLanguage)
        return;
    uiLanguage = language;
    auto settings = std::make_unique<QSettings>(settingsstore::kOrganisation, settingsstore::kApplication);
    settings->setValue(QLatin1String(uitranslation::kLanguageKey),
                       language == kChinese ? QStringLiteral("zh") : QStringLiteral("en"));
    settingsstore::syncInBackground(std::move(settings));
    retranslateUi();
}

void MainWindow::retranslateUi()
{
    const bool zh = uiLanguage == kChinese;
    // Qt's own buttons and dialogs, open ones included (through the
    // LanguageChange event this sends).
    qtdialogtranslation::useChinese(zh);

    setWindowTitle(QStringLiteral("quOrbel Pro"));
    const QPixmap logo(QString::fromLatin1(kLogoResource));
    if (!logo.isNull())
        setWindowIcon(QIcon(logo));

    outputSettingsGroup->setTitle(uiText(zh, "Output Settings", "输出设置"));
    programPreviewGroup->setTitle(uiText(zh, "Output Preview", "输出预览"));
    audioMixerGroup->setTitle(uiText(zh, "Audio Mixer", "调音台"));
    textOverlayGroup->setTitle(uiText(zh, "Text Overlay", "文字叠加"));
    textOverlayDock->setWindowTitle(uiText(zh, "Text Overlay", "文字叠加"));
    videoOverlayGroup->setTitle(uiText(zh, "Video Overlay", "视频叠加"));
    videoOverlayDock->setWindowTitle(uiText(zh, "Video Overlay", "视频叠加"));
    imagePlaybackGroup->setTitle(uiText(zh, "Image Playback", "图片播放"));
    imagePlaybackDock->setWindowTitle(uiText(zh, "Image Playback", "图片播放"));
    programPreviewDock->setWindowTitle(uiText(zh, "Output Preview", "输出预览"));
    for (DockTitleBar* bar : findChildren<DockTitleBar*>())
        bar->setChineseUi(zh);

    fileMenu->setTitle(uiText(zh, "&File", "文件(&F)"));
    exportDrawingAction->setText(uiText(zh, "Export Drawing...", "导出画板..."));
    openOutputFolderAction->setText(uiText(zh, "Open Output Folder", "打开输出目录"));
    exitAction->setText(uiText(zh, "E&xit", "退出(&X)"));
    viewMenu->setTitle(uiText(zh, "&View", "视图(&V)"));
    drawingToolsAction->setText(uiText(zh, "Drawing Tools", "画板工具"));
    drawingToolBar->setWindowTitle(uiText(zh, "Drawing Tools", "画板工具"));
    resetLayoutAction->setText(uiText(zh, "Reset Workspace Layout", "重置工作区布局"));
    toolsMenu->setTitle(uiText(zh, "&Tools", "工具(&T)"));
    programSchedulingAction->setText(uiText(zh, "Program Scheduling...", "节目编排..."));
    networkProxyAction->setText(uiText(zh, "Network Proxy...", "网络代理..."));
    helpMenu->setTitle(uiText(zh, "&Help", "帮助(&H)"));
    languageMenu->setTitle(uiText(zh, "Language", "语言"));

    englishAction->setChecked(!zh);
    chineseAction->setChecked(zh);

    visitWebsiteAction->setText(uiText(zh, "Visit Website", "访问网站"));
    aboutAction->setText(uiText(zh, "About quOrbel", "关于 quOrbel"));

    if (outputSettings)
        outputSettings->setChineseUi(zh);
    if (textPanel)
        textPanel->setChineseUi(zh);
    if (mediaOverlayPanel)
        mediaOverlayPanel->setChineseUi(zh);
    if (volumeCtrl)
        volumeCtrl->setChineseUi(zh);
    for (VideoInputPanel* strip : channelPanels) {
        if (strip)
            strip->setChineseUi(zh);
    }
    if (imagePlaybackPanel)
        imagePlaybackPanel->setChineseUi(zh);
    applyLanguageToArrangementWindow();
    // An open dialog: the texts it sets from now on.
    for (NetworkProxyDialog* dialog : findChildren<NetworkProxyDialog*>())
        dialog->setChineseUi(zh);
    for (AboutDialog* dialog : findChildren<AboutDialog*>())
        dialog->setChineseUi(zh);
    // An open notice (the failure notice, a warning box): its title and
    // text worded again from what it tells.
    for (NoticeBox* notice : findChildren<NoticeBox*>())
        notice->setChineseUi(zh);

    // Every other static text, in this window and in every other top-level
    // window (floating docks, dialogs open now).
    retranslateWidgetTree(this);
    const QWidgetList topLevels = QApplication::topLevelWidgets();
    for (QWidget* widget : topLevels)
        retranslateWidgetTree(widget);
}

void MainWindow::applyLanguageToArrangementWindow()
{
    ProgramArrangementWindow* window = programArrangementWindow;
    if (!window)
        return;
    const bool zh = uiLanguage == kChinese;
    window->chineseUi = zh;
    window->updateSummary();
    window->setArrangementRunning(window->running);
    window->setWindowTitle(uiText(zh, "Program Scheduling", "节目编排"));
}

QString MainWindow::translateUiText(const QString& text) const
{
    return uitranslation::translateUiText(text, uiLanguage == kChinese);
}

void MainWindow::retranslateWidget(QObject* object) const
{
    if (!object)
        return;
    const MainWindow& self = *this;
    if (auto* menu = qobject_cast<QMenu*>(object))
        convertText(self, [menu] { return menu->title(); }, [menu](const QString& t) { menu->setTitle(t); });
    if (auto* action = qobject_cast<QAction*>(object)) {
        convertText(self, [action] { return action->text(); }, [action](const QString& t) { action->setText(t); });
        convertText(self, [action] { return action->toolTip(); },
                    [action](const QString& t) { action->setToolTip(t); });
    }
    if (auto* group = qobject_cast<QGroupBox*>(object))
        convertText(self, [group] { return group->title(); }, [group](const QString& t) { group->setTitle(t); });
    if (auto* label = qobject_cast<QLabel*>(object))
        convertText(self, [label] { return label->text(); }, [label](const QString& t) { label->setText(t); });
    if (auto* button = qobject_cast<QAbstractButton*>(object)) {
        convertButtonText(button, uiLanguage == kChinese);
        convertText(self, [button] { return button->toolTip(); },
                    [button](const QString& t) { button->setToolTip(t); });
    }
    if (auto* edit = qobject_cast<QLineEdit*>(object))
        convertText(self, [edit] { return edit->placeholderText(); },
                    [edit](const QString& t) { edit->setPlaceholderText(t); });
    if (auto* combo = qobject_cast<QComboBox*>(object)) {
        for (int i = 0; i < combo->count(); ++i)
            convertText(self, [combo, i] { return combo->itemText(i); },
                        [combo, i](const QString& t) { combo->setItemText(i, t); });
    }
    if (auto* dock = qobject_cast<QDockWidget*>(object))
        convertText(self, [dock] { return dock->windowTitle(); }, [dock](const QString& t) { dock->setWindowTitle(t); });
    if (object->isWidgetType()) {
        auto* widget = static_cast<QWidget*>(object);
        convertText(self, [widget] { return widget->windowTitle(); },
                    [widget](const QString& t) { widget->setWindowTitle(t); });
        convertText(self, [widget] { return widget->toolTip(); }, [widget](const QString& t) { widget->setToolTip(t); });
    }
}

void MainWindow::retranslateWidgetTree(QObject* root) const
{
    if (!root)
        return;
    retranslateWidget(root);
    const QList<QObject*> descendants = root->findChildren<QObject*>();
    for (QObject* object : descendants)
        retranslateWidget(object);
    const QVariant language(uiLanguage);
    if (root->isWidgetType())
        root->setProperty(kTreeLanguageProperty, language);
    for (QObject* object : descendants) {
        if (object->isWidgetType() && !treeConvertedTo(object, uiLanguage))
            object->setProperty(kTreeLanguageProperty, language);
    }
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event)
{
    if (watched != this && !watched->isWidgetType())
        return false;
    switch (event->type()) {
    case QEvent::Show:
    case QEvent::Polish:
        // The widget's own texts may have been set since; its subtree only
        // when not converted yet (see kTreeLanguageProperty).
        if (treeConvertedTo(watched, uiLanguage))
            retranslateWidget(watched);
        else
            retranslateWidgetTree(watched);
        break;
    case QEvent::Close:
    case QEvent::WindowStateChange:
        // The only events it acts on; its property lookup is too dear for
        // every event of every widget.
        dockEventFilter(watched, event);
        break;
    default:
        break;
    }
    return false;
}
