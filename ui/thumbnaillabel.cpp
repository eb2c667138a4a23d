#include "ui/thumbnaillabel.h"

#include <QPainter>
#include <QStyle>

void ThumbnailLabel::setPicture(const QPixmap& picture)
{
    shown = picture;
    // A picture of the label's own size covers every pixel of it: the label
    // then stands for all that lies under it, and a new picture repaints the
    // label alone instead of the window and the widgets under it first (six
    // layers of a channel strip's thumbnail, thirty times a second). Without
    // one, Qt paints the background, which it does only for a label that
    // does not cover everything itself.
    setAttribute(Qt::WA_OpaquePaintEvent, !shown.isNull() && shown.size() == size());
    update();
}

void ThumbnailLabel::paintEvent(QPaintEvent* event)
{
    QLabel::paintEvent(event);
    if (shown.isNull())
        return;
    QPainter painter(this);
    style()->drawItemPixmap(&painter, contentsRect(), Qt::AlignCenter, shown);
}
