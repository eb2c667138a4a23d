#pragma once

// What the widget tests read of the overlay editor: its image items, and
// the deletions Qt posts for later.

#include "ui/imageoverlaywidget.h"
#include "ui/mediaoverlaywidget.h"

#include <QCoreApplication>
#include <QEvent>
#include <QGraphicsItem>
#include <QGraphicsScene>

namespace testsupport {

// Image items of the overlay editor, found in its scene by their item type;
// -1 when the editor has no scene.
inline int imageItems(MediaOverlayWidget* panel)
{
    auto* scene = panel->findChild<QGraphicsScene*>();
    if (!scene)
        return -1;
    int n = 0;
    for (QGraphicsItem* item : scene->items())
        n += item->type() == ImageOverlayWidget::Type ? 1 : 0;
    return n;
}

// Runs the deletions posted with deleteLater, so removed items are gone.
inline void flushDeferredDeletes()
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
}

} // namespace testsupport
