#pragma once

#include <QLabel>
#include <QPixmap>

// A label that shows a picture centred and unscaled, as QLabel shows its
// pixmap, but takes a new one without asking the layouts above it to run
// again. QLabel::setPixmap always asks, and each layout that runs asks the
// one above it: a channel strip's thumbnail, thirty new pictures a second,
// had the strip's layouts and the window's run again for every one. The
// label's size never depends on its picture.
//
// Threads: the GUI thread only.
class ThumbnailLabel : public QLabel {
public:
    using QLabel::QLabel;

    // Shows `picture` from the next paint on; null shows none, and the
    // label's background instead.
    void setPicture(const QPixmap& picture);
    const QPixmap& picture() const { return shown; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QPixmap shown;
};
