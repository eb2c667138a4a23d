#include "ui/common/elidedpathedit.h"

#include <QPainter>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QToolButton>

#include <algorithm>

namespace {

// QLineEdit keeps this much room between its contents rectangle and the text.
constexpr int kLineEditTextMarginPx = 2;

} // namespace

ElidedPathEdit::ElidedPathEdit(Use use, QWidget* parent)
    : QLineEdit(parent)
    , ownsToolTip(use == Use::ReadOnlyPath)
{
    setReadOnly(use == Use::ReadOnlyPath);
    setProperty("elidesText", true);
    connect(this, &QLineEdit::textChanged, this, [this] { updateToolTip(); });
}

QRect ElidedPathEdit::textArea(const QStyleOptionFrame& panel) const
{
    const QRect contents = style()->subElementRect(QStyle::SE_LineEditContents, &panel, this);
    QRect area = contents.marginsRemoved(textMargins()).adjusted(kLineEditTextMarginPx, 0, -kLineEditTextMarginPx, 0);
    // The clear button sits inside the frame, right of the text.
    for (const QToolButton* button : findChildren<QToolButton*>(Qt::FindDirectChildrenOnly)) {
        if (button->isVisible() && button->x() > area.center().x())
            area.setRight(std::min(area.right(), button->x() - kLineEditTextMarginPx));
    }
    return area;
}

QRect ElidedPathEdit::textArea() const
{
    QStyleOptionFrame panel;
    initStyleOption(&panel);
    return textArea(panel);
}

QString ElidedPathEdit::shownText() const
{
    return fontMetrics().elidedText(text(), Qt::ElideMiddle, textArea().width());
}

void ElidedPathEdit::updateToolTip()
{
    if (!ownsToolTip)
        return;
    const QString tip = shownText() == text() ? QString() : text();
    if (tip != toolTip())
        setToolTip(tip);
}

void ElidedPathEdit::resizeEvent(QResizeEvent* event)
{
    QLineEdit::resizeEvent(event);
    updateToolTip();
}

void ElidedPathEdit::paintEvent(QPaintEvent* event)
{
    const QString shown = shownText();
    if (hasFocus() || shown == text()) {
        QLineEdit::paintEvent(event);
        return;
    }
    // The frame as the line edit draws it (style sheet included), then the
    // elided text where the line edit would put its text.
    QPainter painter(this);
    QStyleOptionFrame panel;
    initStyleOption(&panel);
    style()->drawPrimitive(QStyle::PE_PanelLineEdit, &panel, &painter, this);
    painter.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::Text));
    painter.drawText(textArea(panel), int(Qt::AlignLeft | Qt::AlignVCenter), shown);
}
