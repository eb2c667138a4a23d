#pragma once

#include <QFont>
#include <QList>
#include <QObject>
#include <QStringList>

#include <atomic>
#include <memory>

class Clock;
class QThreadPool;
class QTimer;
class QWidget;

// Does, a slice per event-loop turn, what the first switch to Chinese would
// otherwise do in the one turn that repaints the whole window: loading the
// fallback fonts that hold Chinese characters for every font the window uses,
// shaping those characters and rasterising their glyphs. That turn took 20 to
// 50 ms the first time and 5 ms once the glyphs were drawn before. Font
// engines and their glyphs are cached per thread, so the glyphs are drawn on
// the GUI thread, in slices of a few milliseconds. What all threads share,
// finding the fallback fonts and reading their files, is done first by
// drawing the same texts once on a thread of its own: a slice that was the
// first to need a fallback font held the GUI thread for tens of
// milliseconds, three quarters of it that shared part.
//
// The font thread runs at idle priority, so on a busy machine it may take
// minutes: nothing here ever waits for it. Stopping, starting over or
// destroying the warm-up cancels the run under way, which ends at its next
// line (or is left behind at the program's end, see exitdrainedpool.h).
//
// GUI thread only; the font thread only draws on an image of its own.
class GlyphWarmup : public QObject {
public:
    // fontPool: where the shared part is drawn; null for the program's own
    // one-thread pool. A test passes a pool it holds up. clock: what a
    // slice's length is read on (not owned; outlives the warm-up); null for
    // the steady clock.
    explicit GlyphWarmup(QObject* parent = nullptr, QThreadPool* fontPool = nullptr, const Clock* clock = nullptr);
    ~GlyphWarmup() override;

    // Starts over with the fonts of root and every widget under it, drawing
    // every character of `texts` that is not plain ASCII.
    void start(const QWidget* root, const QStringList& texts);
    bool finished() const { return nextFont >= fonts.size(); }
    // Stops the slices (a slice runs on this thread) and forgets the font
    // thread's run; start() begins again.
    void stop();

private:
    void runSlice();
    void forgetFontRun();

    QTimer* sliceTimer = nullptr;
    QThreadPool* fontPool = nullptr;
    const Clock* clock = nullptr;
    QObject* fontRun = nullptr; // watches the font thread's run; the slices start when it ends
    std::shared_ptr<std::atomic<bool>> fontRunCancelled; // set here, read by the font thread
    QList<QFont> fonts;
    QStringList lines; // the characters, a few dozen a line
    qsizetype nextFont = 0;
    qsizetype nextLine = 0;
};
