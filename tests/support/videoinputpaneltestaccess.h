#pragma once

// Reaches a channel strip's controls and its thumbnail the way only a test
// needs to.

#include "ui/thumbnaillabel.h"
#include "ui/videoinputpanel.h"

#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QSlider>
#include <QString>
#include <QTest>

class VideoInputPanelTestAccess {
public:
    explicit VideoInputPanelTestAccess(VideoInputPanel& p) : p(p) {}
    QString title() const { return p.titleLabel->text(); }
    QLabel* video() const { return p.videoLabel; }
    // The picture the thumbnail shows.
    QPixmap shown() const { return p.videoLabel->picture(); }
    QPushButton* source() const { return p.sourceButton; }
    QPushButton* play() const { return p.playButton; }
    QPushButton* stop() const { return p.stopButton; }
    QPushButton* loop() const { return p.loopToggle; }
    QPushButton* output() const { return p.outputToggle; }
    QSlider* seek() const { return p.seekSlider; }
    QSlider* volume() const { return p.volumeSlider; }
    QImage lastFrame() const { return p.lastFrame; }
    QLabel* noSignal() const { return p.noSignalBadge; }
    QLabel* opening() const { return p.openingBadge; }
    // The clock the badges are shown by, set before a source is loaded.
    void setClock(const Clock& clock) { p.clock = &clock; }
    // What the strip does when its wait for a slow open fires.
    void openingWaitFires() { p.showOpeningWhenDue(); }
    // Waits until the thumbnailer has shown the newest frame handed over.
    bool waitForThumbnail() const
    {
        return QTest::qWaitFor([this] { return !p.thumbnailing && !p.pendingFrame; }, 5000);
    }

private:
    VideoInputPanel& p;
};
