#include "ui/thumbnaillabel.h"

#include <QPainter>
#include <QStyle>

void ThumbnailLabel::setPicture(const QPixmap& picture)
{
    shown = picture;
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
