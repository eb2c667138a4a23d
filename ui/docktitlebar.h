#pragma once

// The title bar of a panel's dock, docked and floating alike: the dock's
// title in the dark theme, a float button and a close button, and for a
// panel whose floating window may fill the screen a maximise button while it
// floats. With a bar of its own a floating dock has no window manager frame,
// so this is the only title bar the operator sees. Presses on the bar away
// from its buttons are left to the dock, which drags, docks and floats it
// by them as it does with its own bar.
//
// GUI thread only.

#include <QWidget>

class QDockWidget;
class QLabel;
class QToolButton;

class DockTitleBar : public QWidget {
    Q_OBJECT
public:
    // dock: not owned; the parent, and the bar is its title bar widget.
    DockTitleBar(QDockWidget* dock, bool maximizable);

    void setChineseUi(bool chinese);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void refresh();

    QDockWidget* dock; // not owned: the parent
    bool maximizable;
    bool chineseUi = false;
    QLabel* title = nullptr;
    QToolButton* floatToggle = nullptr;
    QToolButton* maximizeToggle = nullptr;
    QToolButton* closer = nullptr;
};
