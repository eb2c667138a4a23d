/*
 * Test-only reads of a PreviewWidget's private picture and conversion state: the last converted
 * image, a conversion count, and whether a frame is pending or scheduled.
 */
#pragma once

// Reaches the program preview's picture and conversion state the way only a
// test needs to.

#include "ui/previewwidget.h"

#include <QImage>
#include <QLabel>
#include <QSize>
#include <QWidget>

class PreviewWidgetTestAccess {
public:
    static const QImage& currentImage(const PreviewWidget& w) { return w.currentImage; }
    static QSize pictureSize(const PreviewWidget& w) { return w.pictureSize; }
    static int conversions(const PreviewWidget& w) { return w.conversions; }
    static bool hasPending(const PreviewWidget& w) { return bool(w.pendingFrame); }
    static bool scheduled(const PreviewWidget& w) { return w.conversionScheduled; }
    static QWidget* layer(PreviewWidget& w)
    {
        // The first direct child widget other than the label; nullptr when the label is the only
        // child.
        for (QWidget* child : w.findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            if (child != w.label)
                return child;
        }
        return nullptr;
    }
    static QLabel* label(PreviewWidget& w) { return w.label; }
};
