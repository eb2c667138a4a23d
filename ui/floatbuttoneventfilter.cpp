/*
 * Keeps a float button in its host's top-right corner and keeps the host layout's contents clear
 * of it. The filter reacts to the host's resize, style and font changes by moving the button and,
 * when needed, raising the layout's top margin, while remembering the margin the layout first had.
 */
#include "ui/floatbuttoneventfilter.h"

#include <QEvent>
#include <QLayout>
#include <QPushButton>

#include <algorithm>

namespace {
constexpr int kCornerMargin = 2;
}

FloatButtonEventFilter::FloatButtonEventFilter(QPushButton* button, QWidget* host, QObject* parent)
    : QObject(parent), button(button), host(host)
{
}

bool FloatButtonEventFilter::eventFilter(QObject* watched, QEvent* event)
{
    switch (event->type()) {
    case QEvent::Resize:
    case QEvent::StyleChange:
    case QEvent::FontChange:
        if (watched == host)
            placeButton();
        break;
    default:
        break;
    }
    // Always false, so the host still gets every event it is sent.
    return false;
}

void FloatButtonEventFilter::placeButton()
{
    if (!button || !host)
        return;
    button->move(host->width() - button->width() - kCornerMargin, kCornerMargin);
    QLayout* layout = host->layout();
    if (!layout)
        return;
    // The title's height, and with it where the contents begin, comes from
    // the style sheet and the language's font: measured each time.
    QMargins margins = layout->contentsMargins();
    if (layoutTopMargin < 0)
        layoutTopMargin = margins.top();
    // How far the contents must move down from the contents rectangle's top; for example, a 24 px
    // button and a contents top of 16 give 2 + 24 + 2 - 16 = 12, and the larger of that and the
    // first margin wins, so the margin can shrink back later.
    const int below = kCornerMargin + button->height() + kContentsGap - host->contentsRect().top();
    const int top = std::max(layoutTopMargin, below);
    if (top != margins.top()) {
        margins.setTop(top);
        layout->setContentsMargins(margins);
    }
}
