/*
 * Builds the dock's own title bar: a label with the dock's window title and a row of three tool
 * buttons with painted glyphs. The constructor wires each button to a dock action and then watches
 * the dock in two ways: an event filter for title and window-state changes, and the
 * topLevelChanged and featuresChanged signals. Every such change, and setChineseUi, ends in
 * refresh, which re-reads the dock and sets the label text, which buttons show and their tooltips.
 * paintEvent draws the background and a bottom border line.
 */
#include "ui/docktitlebar.h"

#include "ui/common/uitheme.h"
#include "ui/common/uitranslation.h"

#include <QDockWidget>
#include <QEvent>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QToolButton>

#include <algorithm>
#include <functional>

using uitranslation::uiText;

namespace {

// Logical pixels. The 22-pixel buttons leave 10 pixels of width around the 12-pixel glyph.
constexpr int kIconSide = 12;
constexpr int kButtonSide = 22;
// The row's left margin adds 4 to this, so the title starts 8 pixels in while the other sides get
// 4.
constexpr int kBarMargin = 4;

enum class Glyph { Float, Maximize, Close };

// Drawn rather than taken from a font or the style: the same shapes on
// every desktop, in the theme's gold on the dark bar.
QIcon glyphIcon(Glyph glyph, qreal dpr)
{
    // The pixmap has physical size (24×24 at ratio 2) and is tagged with that ratio, so the
    // painter still works in the 12-unit logical box and the strokes stay sharp.
    QPixmap pixmap(QSize(kIconSide, kIconSide) * dpr);
    pixmap.setDevicePixelRatio(dpr);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(QLatin1String(uitheme::kGold)), 1.4));
    // e is 11. With a 1.4-wide pen, offsets of 0.7 put a stroke's outer edge on the box edge, so
    // nothing is clipped.
    const qreal e = kIconSide - 1.0;
    switch (glyph) {
    case Glyph::Float:
        // A front square at the lower left, plus a polyline tracing the visible top and right
        // edges of a second square behind it, shifted up and right.
        p.drawRect(QRectF(0.7, 3.7, 7.6, 7.6));
        p.drawPolyline(QPolygonF({QPointF(3.7, 3.7), QPointF(3.7, 0.7), QPointF(e - 0.3, 0.7), QPointF(e - 0.3, 7.3),
                                  QPointF(8.3, 7.3)}));
        break;
    case Glyph::Maximize:
        p.drawRect(QRectF(0.7, 0.7, e - 1.0, e - 1.0));
        p.drawLine(QPointF(0.7, 2.2), QPointF(e - 0.3, 2.2));
        break;
    case Glyph::Close:
        p.drawLine(QPointF(1.5, 1.5), QPointF(e - 1.5, e - 1.5));
        p.drawLine(QPointF(e - 1.5, 1.5), QPointF(1.5, e - 1.5));
        break;
    }
    p.end();
    return QIcon(pixmap);
}

QString barStyleSheet()
{
    using namespace uitheme;
    return QStringLiteral("QLabel { color: %1; background: transparent; font-weight: bold; }"
                          "QToolButton { background: transparent; border: 1px solid transparent; border-radius: 3px; }"
                          "QToolButton:hover { background: %2; border-color: %3; }"
                          "QToolButton:pressed { background: %4; }")
        .arg(QLatin1String(kGold), QLatin1String(kBgHover), QLatin1String(kBorder), QLatin1String(kBgPressed));
}

} // namespace

// owner is both the QObject parent and the dock every button acts on.
DockTitleBar::DockTitleBar(QDockWidget* owner, bool canMaximize)
    : QWidget(owner), dock(owner), maximizable(canMaximize)
{
    setObjectName(QStringLiteral("dockTitleBar"));
    setStyleSheet(barStyleSheet());

    title = new QLabel(this);
    title->setObjectName(QStringLiteral("dockTitle"));
    // Presses on the title belong to the dock: it drags by them.
    title->setAttribute(Qt::WA_TransparentForMouseEvents);
    // Ignored lets a long title take less room than it asks for, so it cannot force the bar, and
    // so the dock, wider.
    title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);

    // The icons are rendered once, at the ratio current when the bar is built.
    const qreal dpr = devicePixelRatioF();
    // No focus, so a click leaves keyboard focus in the panel. Auto-raise shows a button frame
    // only on hover. Connecting with this as context ties each connection to the bar's lifetime.
    auto makeButton = [this, dpr](const char* name, Glyph glyph, std::function<void()> action) {
        auto* button = new QToolButton(this);
        button->setObjectName(QLatin1String(name));
        button->setIcon(glyphIcon(glyph, dpr));
        button->setIconSize(QSize(kIconSide, kIconSide));
        button->setFixedSize(kButtonSide, kButtonSide);
        button->setFocusPolicy(Qt::NoFocus);
        button->setAutoRaise(true);
        connect(button, &QToolButton::clicked, this, std::move(action));
        return button;
    };
    // The dock's topLevelChanged then runs refresh, which flips this tooltip and the maximise
    // button's visibility.
    floatToggle = makeButton("dockFloatButton", Glyph::Float, [this] { dock->setFloating(!dock->isFloating()); });
    // The button is visible only while the dock floats, so this acts on the floating window. The
    // resulting WindowStateChange reaches refresh through the event filter.
    maximizeToggle = makeButton("dockMaximizeButton", Glyph::Maximize, [this] {
        if (dock->isMaximized())
            dock->showNormal();
        else
            dock->showMaximized();
    });
    closer = makeButton("dockCloseButton", Glyph::Close, [this] { dock->close(); });

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(kBarMargin + 4, kBarMargin, kBarMargin, kBarMargin);
    row->setSpacing(2);
    // Stretch 1 gives the title all the slack, which pushes the buttons to the right edge.
    row->addWidget(title, 1);
    row->addWidget(floatToggle);
    row->addWidget(maximizeToggle);
    row->addWidget(closer);
    // At least as tall as the title's text needs, in either language.
    setMinimumHeight(std::max(kButtonSide, uitheme::textLineHeight(title->font())) + 2 * kBarMargin);

    // No dock signal reports title or window-state changes, hence the filter. The final refresh
    // sets the first state, because no signal fires during construction.
    dock->installEventFilter(this);
    connect(dock, &QDockWidget::topLevelChanged, this, [this] { refresh(); });
    connect(dock, &QDockWidget::featuresChanged, this, [this] { refresh(); });
    refresh();
}

// Only the tooltips depend on the language. The title is the dock's window title as set.
void DockTitleBar::setChineseUi(bool chinese)
{
    chineseUi = chinese;
    refresh();
}

bool DockTitleBar::eventFilter(QObject* watched, QEvent* event)
{
    // The base call returns false, so the dock still receives and handles every event it is sent.
    if (watched == dock && (event->type() == QEvent::WindowTitleChange || event->type() == QEvent::WindowStateChange))
        refresh();
    return QWidget::eventFilter(watched, event);
}

// The style sheet has rules only for the label and the buttons, so the bar's own fill and rule
// line are painted here.
void DockTitleBar::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), QColor(QLatin1String(uitheme::kBgPanel)));
    p.setPen(QColor(QLatin1String(uitheme::kBorder)));
    p.drawLine(rect().bottomLeft(), rect().bottomRight());
}

void DockTitleBar::refresh()
{
    const bool zh = chineseUi;
    title->setText(dock->windowTitle());
    // The float and close buttons follow the dock's Floatable and Closable features. Maximise
    // needs both the constructor flag and a floating dock. Each tooltip names what a click would
    // do now: "Dock" while floating, "Restore" while maximised.
    floatToggle->setVisible(dock->features().testFlag(QDockWidget::DockWidgetFloatable));
    floatToggle->setToolTip(dock->isFloating() ? uiText(zh, "Dock", "停靠") : uiText(zh, "Float", "浮动"));
    maximizeToggle->setVisible(maximizable && dock->isFloating());
    maximizeToggle->setToolTip(dock->isMaximized() ? uiText(zh, "Restore", "还原") : uiText(zh, "Maximize", "最大化"));
    closer->setVisible(dock->features().testFlag(QDockWidget::DockWidgetClosable));
    closer->setToolTip(uiText(zh, "Close", "关闭"));
}
