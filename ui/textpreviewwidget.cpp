/*
 * Shows one text record as a draggable label on a black tool window that stands for the canvas.
 * setTextData styles and places the label once. The label's mouse events come to this widget's
 * eventFilter: on a left-button drag it moves the label, keeps it inside the window, updates a
 * coordinate readout and emits positionChanged at each step. While a drag runs, paintEvent also
 * draws red dashed guides through the label's centre.
 */
#include "ui/textpreviewwidget.h"

#include "ui/common/texteffectdialog.h"

#include <QGraphicsDropShadowEffect>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOption>

#include <algorithm>
#include <cmath>

namespace {

constexpr int kShadowBlurRadius = 5;
// The readout sits up and to the right of the label's corner.
const QPoint kReadoutOffset(10, -20);

QString colourNameOrTransparent(bool on, const QColor& colour)
{
    return on ? colour.name(QColor::HexRgb) : QStringLiteral("transparent");
}

} // namespace

// For example, wanted (600, 20) with a 100x30 label in a 640x360 window gives (540, 20). A label
// 700 wide gives min(600, -60) = -60, which max then raises to 0.
QPoint clampTextLabelPosition(QPoint wanted, QSize label, QSize window)
{
    const int x = std::max(0, std::min(wanted.x(), window.width() - label.width()));
    const int y = std::max(0, std::min(wanted.y(), window.height() - label.height()));
    return {x, y};
}

QString textLabelStyleSheet(const TextOverlayData& d)
{
    return QStringLiteral("QLabel { background-color: %1; border: 1px solid %2; }")
        .arg(colourNameOrTransparent(d.backgroundEnabled, d.backgroundColor),
             colourNameOrTransparent(d.outline, d.outlineColor));
}

TextPreviewWidget::TextPreviewWidget(QWidget* parent)
    : QWidget(parent, Qt::Tool)
{
    resize(640, 360);
    setStyleSheet(QStringLiteral("background:black;"));

    label = new QLabel(this);
    // The label must receive presses, and the filter installed here routes them to eventFilter.
    label->setAttribute(Qt::WA_TransparentForMouseEvents, false);
    label->installEventFilter(this);

    readout = new QLabel(this);
    readout->setStyleSheet(QStringLiteral("color:white;background:rgba(0,0,0,150);padding:2px 4px;"));
    readout->hide();
}

void TextPreviewWidget::setTextData(const TextOverlayData& d)
{
    label->setText(d.text);
    label->setFont(styledTextFont(d.font, d.bold, d.italic, d.underline, d.strikeOut));
    label->setStyleSheet(textLabelStyleSheet(d));

    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, d.fontColor);
    // The palette's background colour is set, and auto-fill turned on, only when the record
    // enables a background.
    if (d.backgroundEnabled)
        palette.setColor(QPalette::Window, d.backgroundColor);
    label->setPalette(palette);
    label->setAutoFillBackground(d.backgroundEnabled);

    // A widget carries one graphics effect: the shadow wins over the opacity.
    if (d.shadow) {
        auto* shadow = new QGraphicsDropShadowEffect(label);
        shadow->setOffset(d.shadowOffsetX, d.shadowOffsetY);
        shadow->setBlurRadius(kShadowBlurRadius);
        shadow->setColor(d.shadowColor);
        label->setGraphicsEffect(shadow);
    } else if (d.opacity < 255) {
        auto* fade = new QGraphicsOpacityEffect(label);
        // A negative opacity is clamped to 0. For example, 128 gives about 0.5.
        fade->setOpacity(std::max(0, d.opacity) / 255.0);
        label->setGraphicsEffect(fade);
    } else {
        label->setGraphicsEffect(nullptr);
    }

    label->adjustSize();
    // The window stands for the whole canvas, so fractions scale by its size
    // (640x360 when it opens, which is the reference canvas).
    label->move(int(std::lround(d.posX * width())), int(std::lround(d.posY * height())));
}

bool TextPreviewWidget::eventFilter(QObject* watched, QEvent* event)
{
    if (watched != label)
        return QWidget::eventFilter(watched, event);

    switch (event->type()) {
    case QEvent::MouseButtonPress: {
        auto* me = static_cast<QMouseEvent*>(event);
        if (me->button() != Qt::LeftButton)
            break;
        // The press point in label coordinates, so the label keeps that same point under the
        // cursor while it moves.
        dragOffset = me->position().toPoint();
        dragging = true;
        guides = true;
        readout->show();
        readout->raise();
        return true;
    }
    case QEvent::MouseMove: {
        if (!dragging)
            break;
        auto* me = static_cast<QMouseEvent*>(event);
        // For example, a label at (100, 50) pressed at (10, 5) and moved to (30, 5) goes to (120,
        // 50).
        const QPoint wanted = label->pos() + me->position().toPoint() - dragOffset;
        const QPoint pos = clampTextLabelPosition(wanted, label->size(), size());
        label->move(pos);
        readout->setText(QStringLiteral("X:%1 Y:%2").arg(pos.x()).arg(pos.y()));
        readout->adjustSize();
        readout->move(pos + kReadoutOffset);
        emit positionChanged(pos);
        // Repaints the window so the guides follow the label's new centre.
        update();
        return true;
    }
    case QEvent::MouseButtonRelease: {
        auto* me = static_cast<QMouseEvent*>(event);
        if (me->button() != Qt::LeftButton || !dragging)
            break;
        dragging = false;
        guides = false;
        readout->hide();
        update();
        // The release is not consumed: after the drag ends it still passes to the base filter.
        break;
    }
    default:
        break;
    }
    return QWidget::eventFilter(watched, event);
}

void TextPreviewWidget::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    // The style sheet's black background, as a plain widget would draw it.
    QStyleOption option;
    option.initFrom(this);
    style()->drawPrimitive(QStyle::PE_Widget, &option, &painter, this);

    if (!guides)
        return;
    // The centre uses QRect's inclusive right and bottom edges. For a label at x 100 with width
    // 41, the centre is (100 + 140) / 2 = 120.
    const QRect r = label->geometry();
    const int cx = (r.left() + r.right()) / 2;
    const int cy = (r.top() + r.bottom()) / 2;
    painter.setPen(QPen(Qt::red, 1, Qt::DashLine));
    painter.drawLine(cx, 0, cx, height());
    painter.drawLine(0, cy, width(), cy);
}
