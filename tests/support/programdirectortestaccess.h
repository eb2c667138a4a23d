/*
 * Static test-only reads of a ProgramDirector's private clock, timers and slideshow state, plus a
 * way to run one still-picture pump tick by hand.
 */
#pragma once

// The one way tests reach inside the program director.

#include "show/programdirector.h"

#include <QColor>
#include <QSize>

struct ProgramDirectorTestAccess {
    static ProgramClock& programClock(ProgramDirector& d) { return d.programClock; }
    static QTimer* compositionTimer(const ProgramDirector& d) { return d.compositionTimer; }
    static QTimer* slideshowTimer(const ProgramDirector& d) { return d.slideshowTimer; }
    static int slideshowIndex(const ProgramDirector& d) { return d.slideshowIndex; }
    static int slideshowImageCount(const ProgramDirector& d) { return int(d.slideshowImages.size()); }
    static bool slideshowLoading(const ProgramDirector& d) { return d.slideshowLoading; }
    // value(i) gives an empty image for an index out of range. In that case the color comes from a
    // null image, and slideshowImageSize below gives 0x0.
    static QColor slideshowImageColor(const ProgramDirector& d, int i) { return d.slideshowImages.value(i).pixelColor(0, 0); }
    static QSize slideshowImageSize(const ProgramDirector& d, int i) { return d.slideshowImages.value(i).size(); }
    // One tick of the still-picture pump, as its timer would give it.
    static void pumpStillPicture(ProgramDirector& d) { d.pumpStillPicture(); }
    static QThreadPool& slideshowPool(ProgramDirector& d) { return d.slideshowPool; }
};
