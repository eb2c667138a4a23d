/*
 * Static forwarders that give a test the slideshow panel's private folder loader, its item list,
 * its scene and view, and its interval, loop, play, browse and folder controls. With them a test
 * can load a folder directly, then drive or inspect the same widgets a user would.
 */
#pragma once

// Reaches the slideshow panel's pictures and controls the way only a test
// needs to.

#include "ui/imageitem.h"
#include "ui/imageplaybackpanel.h"

#include <QGraphicsScene>
#include <QGraphicsView>
#include <QLineEdit>
#include <QList>
#include <QPushButton>
#include <QSpinBox>
#include <QString>
#include <QToolButton>

class ImagePlaybackPanelTestAccess {
public:
    // Calls the panel's own loader on the caller's thread with the folder given.
    static void addImages(ImagePlaybackPanel& p, const QString& folder) { p.addImages(folder); }
    static const QList<ImageItem*>& items(const ImagePlaybackPanel& p) { return p.items; }
    static QGraphicsView* view(const ImagePlaybackPanel& p) { return p.view; }
    static QGraphicsScene* scene(const ImagePlaybackPanel& p) { return p.scene; }
    static QSpinBox* interval(const ImagePlaybackPanel& p) { return p.intervalSpin; }
    static QToolButton* loop(const ImagePlaybackPanel& p) { return p.loopButton; }
    static QPushButton* play(const ImagePlaybackPanel& p) { return p.playButton; }
    static QPushButton* browse(const ImagePlaybackPanel& p) { return p.browseButton; }
    static QLineEdit* folder(const ImagePlaybackPanel& p) { return p.folderEdit; }
};
