#pragma once

#include <QObject>

class QPushButton;
class QWidget;

// Keeps a group box's float button in the box's top-right corner (2 px in)
// whenever the box is resized, and keeps the box's contents below the
// button, so the button covers none of the panel's own buttons. Installed on
// the host, child of the host. GUI thread only.
class FloatButtonEventFilter : public QObject {
    Q_OBJECT
public:
    FloatButtonEventFilter(QPushButton* button, QWidget* host, QObject* parent);

    // The least room between the button's lower edge and the contents.
    static constexpr int kContentsGap = 2;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void placeButton();

    QPushButton* button; // not owned: a child of host
    QWidget* host;       // not owned: also the parent
    int layoutTopMargin = -1; // the host layout's own top margin, before any room was added
};
