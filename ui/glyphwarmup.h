#pragma once

#include <QFont>
#include <QList>
#include <QObject>
#include <QStringList>

class QTimer;
class QWidget;

// Does, a slice per event-loop turn, what the first switch to Chinese would
// otherwise do in the one turn that repaints the whole window: loading the
// fallback fonts that hold Chinese characters for every font the window uses,
// shaping those characters and rasterising their glyphs. That turn took 20 to
// 50 ms the first time and 5 ms once the glyphs were drawn before. Font
// engines and their glyphs are cached per thread, so this runs on the GUI
// thread, in slices of a few milliseconds.
//
// GUI thread only.
class GlyphWarmup : public QObject {
public:
    explicit GlyphWarmup(QObject* parent = nullptr);

    // Starts over with the fonts of root and every widget under it, drawing
    // every character of `texts` that is not plain ASCII.
    void start(const QWidget* root, const QStringList& texts);
    bool finished() const { return nextFont >= fonts.size(); }

private:
    void runSlice();

    QTimer* sliceTimer = nullptr;
    QList<QFont> fonts;
    QStringList lines; // the characters, a few dozen a line
    qsizetype nextFont = 0;
    qsizetype nextLine = 0;
};
