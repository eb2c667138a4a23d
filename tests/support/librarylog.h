#pragma once

// Every line the media library logs while a capture lives, from any
// thread and at every level, with the name of what logged it as the
// line's prefix would give it (empty for a line logged without a
// context). The lines are as the library wrote them, before the program's
// log hook would cut any secret out.

#include <QByteArray>
#include <QList>

namespace testsupport {

struct LibraryLine {
    QByteArray context; // "rist", "librist", ...; empty: no context
    int level = 0;
    QByteArray text; // without its prefix
};

class LibraryLogCapture {
public:
    // Takes FFmpeg's log callback until it ends, then puts the default one back.
    LibraryLogCapture();
    ~LibraryLogCapture();
    LibraryLogCapture(const LibraryLogCapture&) = delete;
    LibraryLogCapture& operator=(const LibraryLogCapture&) = delete;

    QList<LibraryLine> lines() const;
    // The lines holding `text`.
    QList<LibraryLine> holding(const QByteArray& text) const;
    void clear();
};

} // namespace testsupport
