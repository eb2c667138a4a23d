#pragma once

class QThreadPool;

// The threads that read overlay pictures (and free the slideshow's), kept
// apart from Qt's global pool: the raster engine splits big scales and draws
// of the GUI thread across the global pool and waits for them, so a few
// full-size pictures decoding there would hold the window until they are
// read. Lives as long as the program; the application's end drains it (see
// base/exitdrainedpool.h). GUI thread, at first use after the application
// object exists.
QThreadPool& pictureReadPool();
