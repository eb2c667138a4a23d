// The arrangement editor as the main window keeps it: one window, shown
// again in the current language with its run state, closed and destroyed
// with the main window, and starting real runs on its runner.

#include "support/mainwindowtestaccess.h"

#include "schedule/arrangementwindowtestkit.h"
#include "support/testsupport.h"
#include "ui/mainwindow.h"
#include "ui/videoinputpanel.h"

#include <QAction>
#include <QComboBox>
#include <QPointer>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

class TestMainWindowArrangementWindow : public QObject {
    Q_OBJECT
private slots:
    void init();
    void createdOnceAndReused();
    void textsFollowTheLanguage();
    void runStateSurvivesLanguageSwitch();
    void destroyedWithTheMainWindow();
    void startFromWindowReachesTheRunner();
};

void TestMainWindowArrangementWindow::init()
{
    // Every test starts by storing an empty value as the UI language, so a language stored earlier
    // (textsFollowTheLanguage stores "zh") does not carry into the next MainWindow built.
    testsupport::storeUiLanguage(QVariant());
}

void TestMainWindowArrangementWindow::createdOnceAndReused()
{
    MainWindow w;
    MainWindowTestAccess access(w);
    // The editor does not exist until the scheduling action is first triggered.
    QVERIFY(!access.programArrangementWindow());

    access.programSchedulingAction()->trigger();
    // A QPointer turns null if the window object is deleted, so the checks below can tell a hidden
    // window from a destroyed one.
    QPointer<ProgramArrangementWindow> window = access.programArrangementWindow();
    QVERIFY(window);
    QVERIFY(window->isVisible());
    // The editor has no parent widget and is a top-level window of its own, which is why
    // destroyedWithTheMainWindow checks its lifetime separately.
    QVERIFY(!window->parentWidget());
    QVERIFY(window->isWindow());
    ProgramArrangementWindowTestAccess a(*window);
    // An overlay row is added before closing so that the reopened window can be shown to be the
    // same object with its rows kept. A fresh editor has one base row and no overlays, so the
    // summary then reads "Base 1  |  Overlay 1".
    window->onAddOverlayRow();

    window->close();
    QVERIFY(window); // closing only hides it
    QVERIFY(!window->isVisible());

    access.programSchedulingAction()->trigger();
    QCOMPARE(access.programArrangementWindow(), window.data());
    QVERIFY(window->isVisible());
    QCOMPARE(a.overlayIds(), QStringList{"o1"});
    QCOMPARE(a.summaryLabel()->text(), QStringLiteral("Base 1  |  Overlay 1"));

    // Closing the main window closes the editor too.
    w.close();
    // Only visibility is checked here: w still exists, so the window object is still alive.
    QVERIFY(!window->isVisible());
}

void TestMainWindowArrangementWindow::textsFollowTheLanguage()
{
    testsupport::storeUiLanguage("zh");
    MainWindow w;
    MainWindowTestAccess access(w);
    access.programSchedulingAction()->trigger();
    ProgramArrangementWindow* window = access.programArrangementWindow();
    ProgramArrangementWindowTestAccess a(*window);

    // The language "zh" stored before construction sets chineseUi on the editor when it is first
    // shown.
    QVERIFY(window->chineseUi);
    QCOMPARE(window->windowTitle(), QStringLiteral("节目编排"));
    QCOMPARE(a.addSceneButton()->text(), QStringLiteral("＋ 添加基底片段"));
    QCOMPARE(a.summaryLabel()->text(), QStringLiteral("基底 1  |  叠加 0"));
    QCOMPARE(a.runButton()->text(), QStringLiteral("开始编排"));
    QCOMPARE(a.statusLabel()->text(), QStringLiteral("未运行"));
    // Rows loaded and laid out in Chinese.
    ProgramArrangement loaded;
    // One base clip and one text overlay are loaded while the texts are Chinese, so the rows'
    // combo boxes are sized for the Chinese item texts before the switch.
    loaded.sceneClips = {SceneClip{}};
    loaded.sceneClips[0].id = "cam";
    loaded.overlayClips = {OverlayClip{}};
    loaded.overlayClips[0].id = "caption";
    loaded.overlayClips[0].overlayKind = OverlayClipKind::Text;
    window->loadArrangement(loaded);
    // Queued events are run a few times so the new rows are laid out with the Chinese texts.
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();

    // Switching the language retranslates the open editor in place, without re-creating it.
    w.setUiLanguage(MainWindow::kEnglish);
    QVERIFY(!window->chineseUi);
    QCOMPARE(window->windowTitle(), QStringLiteral("Program Scheduling"));
    QCOMPARE(a.addSceneButton()->text(), QStringLiteral("+ Add Base Clip"));
    QCOMPARE(a.addOverlayButton()->text(), QStringLiteral("+ Add Overlay Clip"));
    QCOMPARE(a.sceneGroup()->title(), QStringLiteral("Base Clips"));
    QCOMPARE(a.overlayGroup()->title(), QStringLiteral("Overlay Clips"));
    QCOMPARE(a.importButton()->text(), QStringLiteral("Import JSON..."));
    QCOMPARE(a.exportButton()->text(), QStringLiteral("Export JSON..."));
    QCOMPARE(a.validateButton()->text(), QStringLiteral("Check Schedule"));
    QCOMPARE(a.clearScenesButton()->text(), QStringLiteral("Clear"));
    // The summary now counts the loaded arrangement, one base row and one overlay row, in English.
    QCOMPARE(a.summaryLabel()->text(), QStringLiteral("Base 1  |  Overlay 1"));
    QCOMPARE(a.runButton()->text(), QStringLiteral("Start Schedule"));
    QCOMPARE(a.statusLabel()->text(), QStringLiteral("READY"));

    // The rows' lists, laid out for the Chinese texts, widen to the English.
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
    // The base row's kind list shows its channel, and the overlay row's list shows the Text kind
    // set on it.
    QComboBox* sceneKind = a.sceneRows().first()->kindCombo;
    QComboBox* overlayKind = a.overlayRows().first()->kindCombo;
    QCOMPARE(sceneKind->currentText(), QStringLiteral("Channel 1"));
    QCOMPARE(overlayKind->currentText(), QStringLiteral("Text"));
    for (QComboBox* list : {sceneKind, overlayKind}) {
        // What a list made with the English texts in the same place wants.
        QComboBox probe(list->parentWidget());
        probe.setStyleSheet(list->styleSheet());
        for (int i = 0; i < list->count(); ++i)
            probe.addItem(list->itemText(i));
        QVERIFY2(list->width() >= probe.sizeHint().width(),
                 qPrintable(QStringLiteral("%1 < %2").arg(list->width()).arg(probe.sizeHint().width())));
    }

    w.setUiLanguage(MainWindow::kChinese);
    QCOMPARE(window->windowTitle(), QStringLiteral("节目编排"));
    QCOMPARE(a.addSceneButton()->text(), QStringLiteral("＋ 添加基底片段"));
    // The counts from the loaded arrangement stay at 1 and 1 after switching back to Chinese.
    QCOMPARE(a.summaryLabel()->text(), QStringLiteral("基底 1  |  叠加 1"));
    // "Clear" also stands for "清除" elsewhere; these buttons get their own text back.
    QCOMPARE(a.clearScenesButton()->text(), QStringLiteral("清空"));
    QCOMPARE(a.clearOverlaysButton()->text(), QStringLiteral("清空"));
}

void TestMainWindowArrangementWindow::runStateSurvivesLanguageSwitch()
{
    MainWindow w;
    MainWindowTestAccess access(w);
    access.programSchedulingAction()->trigger();
    ProgramArrangementWindow* window = access.programArrangementWindow();
    ProgramArrangementWindowTestAccess a(*window);
    // The running state is set directly on the window, with no runner involved.
    window->setArrangementRunning(true);

    w.setUiLanguage(MainWindow::kChinese);
    // A language switch keeps the running flag. The run button shows the stop text, and the base
    // clip group stays disabled while the arrangement runs.
    QVERIFY(window->running);
    QCOMPARE(a.runButton()->text(), QStringLiteral("停止编排"));
    QCOMPARE(a.statusLabel()->text(), QStringLiteral("运行中"));
    QVERIFY(!a.sceneGroup()->isEnabled());

    // Shown again: still running, in the current language.
    window->hide();
    // Triggering the action again shows the same hidden window, and it is still running.
    access.programSchedulingAction()->trigger();
    QVERIFY(window->running);
    QCOMPARE(a.runButton()->text(), QStringLiteral("停止编排"));
}

void TestMainWindowArrangementWindow::destroyedWithTheMainWindow()
{
    // The main window is held in a unique_ptr so it can be destroyed partway through the test.
    auto w = std::make_unique<MainWindow>();
    MainWindowTestAccess(*w).programSchedulingAction()->trigger();
    QPointer<ProgramArrangementWindow> window = MainWindowTestAccess(*w).programArrangementWindow();
    QVERIFY(window);
    // Although the editor has no parent widget, destroying the main window deletes it, and the
    // QPointer becomes null.
    w.reset();
    QVERIFY(!window);
}

void TestMainWindowArrangementWindow::startFromWindowReachesTheRunner()
{
    // A real video file is needed. An empty path fails here, before the runner is reached.
    const QString clip = testsupport::clipVideoOnly(1);
    QVERIFY(!clip.isEmpty());
    MainWindow w;
    MainWindowTestAccess access(w);
    access.programSchedulingAction()->trigger();
    ProgramArrangementWindow* window = access.programArrangementWindow();
    ProgramArrangementWindowTestAccess a(*window);

    ProgramArrangement arrangement;
    SceneClip base;
    base.id = "cam";
    base.channel = 1;
    base.sceneVideoPath = clip;
    arrangement.sceneClips = {base};
    window->loadArrangement(arrangement);

    // The spy is attached before the click so it records every emission from the start.
    QSignalSpy spy(&w, &MainWindow::programArrangementRunningChanged);
    a.runButton()->click();
    QVERIFY(w.arrangementRunning());
    QVERIFY(window->running);
    // One start click emits the signal twice, first false and then true, and the test holds to
    // that order.
    QCOMPARE(spy.size(), 2);
    QCOMPARE(spy.at(0).at(0).toBool(), false);
    QCOMPARE(spy.at(1).at(0).toBool(), true);
    // The base clip's channel 1 reaches channelPanels()[1], whose source must be the clip's local
    // file.
    QCOMPARE(access.channelPanels()[1]->sourceUrl().toLocalFile(), clip);

    // A second click on the same button stops the run and restores the English start text.
    a.runButton()->click();
    QVERIFY(!w.arrangementRunning());
    QVERIFY(!window->running);
    QCOMPARE(a.runButton()->text(), QStringLiteral("Start Schedule"));

    // The runner's own stop reaches the window too.
    a.runButton()->click();
    QVERIFY(window->running);
    // Stopping through the main window, not through the button, also clears the window's running
    // flag.
    w.stopProgramArrangement();
    QVERIFY(!window->running);
}

QUORB_TEST_MAIN(TestMainWindowArrangementWindow)
#include "tst_mainwindowarrangementwindow.moc"
