// The main window's floating panels on a real X server with openbox, driven
// with the mouse through xdotool: a floated panel opens over its group with
// one dark title bar (its own, none of the window manager's), and
// every way back (dragging it onto an edge of the window, a double click on
// its title, the title's float button) puts the panel into its group and
// leaves no dock in the window. Screenshots before and after each return
// are kept in the build tree to be looked at.

#include "support/mainwindowtestaccess.h"

#include "support/testsupport.h"
#include "support/xvfb.h"
#include "ui/imageplaybackpanel.h"
#include "ui/mainwindow.h"
#include "ui/mediaoverlaywidget.h"
#include "ui/outputsettingswidget.h"
#include "ui/previewwidget.h"
#include "ui/textpanel.h"
#include "ui/common/uitheme.h"

#include <QAbstractButton>
#include <QDockWidget>
#include <QGroupBox>
#include <QLabel>
#include <QMenuBar>
#include <QPushButton>
#include <QScreen>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <memory>

namespace {

bool xdotool(const QStringList& args)
{
    QByteArray out;
    return testsupport::runProgram("xdotool", args, &out, 10000) == 0;
}

// Not --sync: that waits for a change and so for ever when the pointer is
// already there.
bool moveMouse(const QPoint& global)
{
    if (!xdotool({"mousemove", QString::number(global.x()), QString::number(global.y())}))
        return false;
    QTest::qWait(30);
    return true;
}

QPushButton* floatButton(QGroupBox* group)
{
    for (QPushButton* button : group->findChildren<QPushButton*>(Qt::FindDirectChildrenOnly)) {
        if (button->text() == QString("⧈"))
            return button;
    }
    return nullptr;
}

QRect globalRect(const QWidget* widget)
{
    return {widget->mapToGlobal(QPoint(0, 0)), widget->size()};
}

// A point of a floating dock's own title bar, left of its buttons.
QPoint titlePoint(const QDockWidget* dock)
{
    return dock->mapToGlobal(QPoint(dock->width() / 3, 8));
}

struct Panel {
    QWidget* panel;
    QGroupBox* group;
    QDockWidget* dock;
};

QString rectText(const QRect& r)
{
    return QString("%1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
}

// Where the X server has the dock's own window (inside any frame of the
// window manager): what the operator sees. Qt's idea of a re-created
// frameless window's position can lag behind it under openbox.
QRect shownRect(const QDockWidget* dock)
{
    QByteArray out;
    if (testsupport::runProgram("xwininfo", {"-id", QString::number(dock->winId())}, &out) != 0)
        return {};
    auto field = [&out](const char* name) {
        const int at = out.indexOf(name);
        return at < 0 ? -1 : out.mid(at + int(qstrlen(name))).split('\n').first().trimmed().toInt();
    };
    return {field("Absolute upper-left X:"), field("Absolute upper-left Y:"), field("Width:"), field("Height:")};
}

// _NET_FRAME_EXTENTS of the dock's window: the left, right, top and bottom
// of what the window manager draws around it (its title bar is the top).
QList<int> frameExtents(const QDockWidget* dock)
{
    QByteArray out;
    if (testsupport::runProgram("xprop", {"-id", QString::number(dock->winId()), "_NET_FRAME_EXTENTS"}, &out) != 0)
        return {};
    const int eq = out.indexOf('=');
    if (eq < 0)
        return {};
    QList<int> sides;
    for (const QByteArray& part : out.mid(eq + 1).split(','))
        sides << part.trimmed().toInt();
    return sides;
}

// WCAG's relative luminance and contrast ratio.
double luminance(QRgb p)
{
    auto channel = [](int v) {
        const double c = v / 255.0;
        return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(qRed(p)) + 0.7152 * channel(qGreen(p)) + 0.0722 * channel(qBlue(p));
}

double contrast(QRgb a, QRgb b)
{
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QString whereIs(const Panel& p)
{
    return "dock " + rectText(shownRect(p.dock)) + ", group " + rectText(globalRect(p.group));
}

Panel panelNamed(MainWindowTestAccess& a, const QString& name)
{
    if (name == "text")
        return {a.textPanel(), a.textOverlayGroup(), a.textOverlayDock()};
    if (name == "video")
        return {a.mediaOverlayPanel(), a.videoOverlayGroup(), a.videoOverlayDock()};
    if (name == "image")
        return {a.imagePlaybackPanel(), a.imagePlaybackGroup(), a.imagePlaybackDock()};
    return {a.programPreview(), a.programPreviewGroup(), a.programPreviewDock()};
}

} // namespace

class TestMainWindowDocking : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void floatedPanelOpensOverItsGroup_data();
    void floatedPanelOpensOverItsGroup();
    void floatingWindowMaximisesFromItsTitleBar_data();
    void floatingWindowMaximisesFromItsTitleBar();
    void dockedPanelReturnsAndLeavesNoDock_data();
    void dockedPanelReturnsAndLeavesNoDock();

private:
    // Clicks the group's float button and waits for the dock's window.
    bool floatByButton(const Panel& p);
    void dragTitleTo(QDockWidget* dock, const QPoint& target);
    void saveShot(const QString& name);

    std::unique_ptr<MainWindow> window;
};

void TestMainWindowDocking::init()
{
    initQuorbelResources();
    testsupport::storeUiLanguage(QStringLiteral("en"));
    window = std::make_unique<MainWindow>();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    // The layout reset queued by the constructor, and the window maximised
    // by openbox.
    QTRY_VERIFY(window->isMaximized());
    QTest::qWait(300);
}

void TestMainWindowDocking::cleanup()
{
    xdotool({"mouseup", "1"});
    window.reset();
}

bool TestMainWindowDocking::floatByButton(const Panel& p)
{
    QPushButton* button = floatButton(p.group);
    if (!button || !moveMouse(button->mapToGlobal(button->rect().center())) || !xdotool({"click", "1"}))
        return false;
    if (!QTest::qWaitFor([&] { return p.dock->widget() == p.panel && p.dock->isVisible(); }, 5000)
        || !QTest::qWaitForWindowExposed(p.dock))
        return false;
    QTest::qWait(300); // placed and framed by the window manager
    return true;
}

void TestMainWindowDocking::dragTitleTo(QDockWidget* dock, const QPoint& target)
{
    const QPoint start = titlePoint(dock);
    QVERIFY(moveMouse(start));
    QTest::qWait(100);
    QVERIFY(xdotool({"mousedown", "1"}));
    QTest::qWait(100);
    // In steps, as a hand moves: the dock follows the pointer, and the
    // window shows where it would land once the pointer rests near an edge.
    const int steps = 12;
    for (int i = 1; i <= steps; ++i) {
        QVERIFY(moveMouse(start + (target - start) * i / steps));
        QTest::qWait(40);
    }
    // Resting there, with the small tremor that makes every move a new
    // position.
    for (int i = 0; i < 3; ++i) {
        QVERIFY(moveMouse(target + QPoint((i + 1) % 2, 0)));
        QTest::qWait(150);
    }
    QVERIFY(xdotool({"mouseup", "1"}));
}

void TestMainWindowDocking::saveShot(const QString& name)
{
    const QString path = testsupport::screenshotDir() + "/docking_" + name + ".png";
    QVERIFY(window->screen()->grabWindow(0).save(path));
    qInfo() << "screenshot:" << path;
}

void TestMainWindowDocking::floatedPanelOpensOverItsGroup_data()
{
    QTest::addColumn<QString>("panel");
    QTest::newRow("text overlay") << "text";
    QTest::newRow("video overlay (own window frame)") << "video";
    QTest::newRow("image playback") << "image";
    QTest::newRow("output preview (own window frame)") << "preview";
}

void TestMainWindowDocking::floatedPanelOpensOverItsGroup()
{
    QFETCH(QString, panel);
    MainWindowTestAccess a(*window);
    const Panel p = panelNamed(a, panel);
    const QRect group = globalRect(p.group);
    const QRect menuBar = globalRect(window->menuBar());
    QVERIFY(floatByButton(p));
    QVERIFY(p.dock->isFloating());
    saveShot("floating_" + panel);

    // Over its group, whole on the screen, clear of the menu bar.
    const QRect shown = shownRect(p.dock);
    const QString where = whereIs(p);
    QVERIFY2(shown.contains(group.center()), qPrintable(where));
    QVERIFY2(p.dock->screen()->availableGeometry().contains(shown), qPrintable(where));
    QVERIFY2(shown.top() > menuBar.bottom(), qPrintable(where));

    // One title bar: the window manager draws none over the dock's own.
    const QList<int> frame = frameExtents(p.dock);
    QCOMPARE(frame.size(), 4);
    QCOMPARE(frame.at(2), 0);
    // And that one is dark, with its title readable on it.
    QWidget* bar = p.dock->titleBarWidget();
    QVERIFY(bar && bar->isVisible());
    auto* title = bar->findChild<QLabel*>();
    QVERIFY(title);
    QCOMPARE(title->text(), p.dock->windowTitle());
    const QImage shot = window->screen()->grabWindow(0).toImage();
    const QRect barRect(bar->mapToGlobal(QPoint(0, 0)), bar->size());
    const QRgb background = shot.pixel(barRect.left() + 2, barRect.top() + 2);
    QVERIFY2(luminance(background) < 0.05, qPrintable(QColor(background).name()));
    const QRect titleRect(title->mapToGlobal(QPoint(0, 0)), title->size());
    double best = 1.0;
    for (int y = titleRect.top(); y <= titleRect.bottom(); ++y)
        for (int x = titleRect.left(); x <= titleRect.right(); ++x)
            best = std::max(best, contrast(shot.pixel(x, y), background));
    QVERIFY2(best >= 4.5, qPrintable(QString::number(best)));
}

void TestMainWindowDocking::floatingWindowMaximisesFromItsTitleBar_data()
{
    QTest::addColumn<QString>("panel");
    QTest::newRow("video overlay") << "video";
    QTest::newRow("output preview") << "preview";
}

void TestMainWindowDocking::floatingWindowMaximisesFromItsTitleBar()
{
    QFETCH(QString, panel);
    MainWindowTestAccess a(*window);
    const Panel p = panelNamed(a, panel);
    QVERIFY(floatByButton(p));
    const QRect normal = shownRect(p.dock);
    auto* maximize = p.dock->titleBarWidget()->findChild<QAbstractButton*>("dockMaximizeButton");
    QVERIFY(maximize && maximize->isVisible());

    QVERIFY(moveMouse(maximize->mapToGlobal(maximize->rect().center())));
    QVERIFY(xdotool({"click", "1"}));
    QTRY_VERIFY(p.dock->isMaximized());
    const QRect free = p.dock->screen()->availableGeometry();
    QTRY_COMPARE(shownRect(p.dock), free);
    // Qt learns the new place later than the X server has it; the button is
    // pressed where Qt then draws it.
    QTRY_COMPARE(globalRect(p.dock), free);
    QVERIFY(p.dock->isFloating());
    QTest::qWait(300);
    saveShot("maximised_" + panel);

    QVERIFY(moveMouse(maximize->mapToGlobal(maximize->rect().center())));
    QVERIFY(xdotool({"click", "1"}));
    QTRY_VERIFY(!p.dock->isMaximized());
    QTRY_COMPARE(shownRect(p.dock).size(), normal.size());
}

void TestMainWindowDocking::dockedPanelReturnsAndLeavesNoDock_data()
{
    QTest::addColumn<QString>("panel");
    QTest::addColumn<QString>("how");
    QTest::newRow("text overlay dragged onto the left edge") << "text" << "left";
    QTest::newRow("text overlay dragged onto the right edge") << "text" << "right";
    QTest::newRow("text overlay, title double-clicked") << "text" << "double-click";
    QTest::newRow("text overlay, title float button") << "text" << "float button";
    QTest::newRow("image playback dragged onto the left edge") << "image" << "left";
    QTest::newRow("video overlay, title double-clicked") << "video" << "double-click";
}

void TestMainWindowDocking::dockedPanelReturnsAndLeavesNoDock()
{
    QFETCH(QString, panel);
    QFETCH(QString, how);
    MainWindowTestAccess a(*window);
    const Panel p = panelNamed(a, panel);
    // The space the window's own panes have, which a dock left behind takes
    // from them.
    const QRect central = window->centralWidget()->geometry();
    const int outputWidth = a.outputSettings()->width();
    QVERIFY(floatByButton(p));
    const QString shot = QString(panel + "_" + how).replace(' ', '_');
    saveShot(shot + "_before");

    const QRect inWindow = globalRect(window->centralWidget());
    if (how == "left") {
        dragTitleTo(p.dock, QPoint(inWindow.left() + 8, inWindow.center().y()));
    } else if (how == "right") {
        dragTitleTo(p.dock, QPoint(inWindow.right() - 8, inWindow.center().y()));
    } else if (how == "double-click") {
        QVERIFY(moveMouse(titlePoint(p.dock)));
        QVERIFY(xdotool({"click", "--repeat", "2", "--delay", "80", "1"}));
    } else {
        auto* button = p.dock->titleBarWidget()->findChild<QAbstractButton*>("dockFloatButton");
        QVERIFY(button);
        QVERIFY(button->isVisible());
        QVERIFY(moveMouse(button->mapToGlobal(button->rect().center())));
        QVERIFY(xdotool({"click", "1"}));
    }
    if (QTest::currentTestFailed())
        return;

    QTRY_COMPARE(p.panel->parentWidget(), p.group);
    QTRY_VERIFY(!p.dock->isVisible());
    QCOMPARE(window->dockWidgetArea(p.dock), Qt::NoDockWidgetArea);
    QVERIFY(p.dock->widget() != p.panel);
    QTRY_COMPARE(window->centralWidget()->geometry(), central);
    QTRY_COMPARE(a.outputSettings()->width(), outputWidth);
    QTest::qWait(300);
    saveShot(shot + "_after");
    QCOMPARE(window->centralWidget()->geometry(), central);

    // And it floats again, over its group.
    QVERIFY(floatByButton(p));
    saveShot(shot + "_again");
    QVERIFY(p.dock->isFloating());
    QVERIFY2(shownRect(p.dock).contains(globalRect(p.group).center()), qPrintable(whereIs(p)));
}

int main(int argc, char** argv)
{
    testsupport::ScopedTestHome home;
    testsupport::PeerProcess xvfb;
    testsupport::PeerProcess openbox;
    if (!testsupport::startDesktopForQt(xvfb, openbox))
        return 1;
    QApplication app(argc, argv);
    TestMainWindowDocking tc;
    QTEST_SET_MAIN_SOURCE_PATH
    const int rc = QTest::qExec(&tc, argc, argv);
    openbox.stop();
    xvfb.stop();
    return rc;
}

#include "tst_mainwindowdocking.moc"
