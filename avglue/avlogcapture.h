#pragma once

// What the library said about one piece of work: the lines FFmpeg logs on a
// thread while a capture lives there, at every level down to its debug
// lines (how far a protocol got tells why it stopped: an RTMP server that
// closes the connection when asked to publish has refused the stream key).
// A connection opens and writes on the thread that asked for it, so its
// lines are told apart from what other threads' work logged at the same
// time, and each line names the context that logged it, so the lines of one
// protocol's connection are told apart from those of another under it;
// FFmpeg's error codes alone lose the reason (a TLS failure or an RTMP
// server's refusal comes back as a plain input/output error). The process's
// log hook (app/) hands every line to noteLogLine, whatever level the log
// keeps.
//
// Threads: a capture belongs to the thread that made it; noteLogLine runs on
// whichever thread logs.

#include <QByteArray>

#include <cstdarg>
#include <vector>

namespace av {

struct LoggedLine {
    QByteArray context;           // the name of what logged it ("tls", "rtmp", ...), as the log's prefix has it
    int level = 0;                // FFmpeg's level
    QByteArray text;              // the line, without its prefix; secrets may be in it: never log it
    const void* object = nullptr; // the context itself (one connection's protocol); only compared, never read
};

class ThreadLogCapture {
public:
    // Becomes the capture of the calling thread until it ends; a capture
    // made inside another one takes the lines while it lives.
    ThreadLogCapture();
    ~ThreadLogCapture();
    ThreadLogCapture(const ThreadLogCapture&) = delete;
    ThreadLogCapture& operator=(const ThreadLogCapture&) = delete;

    const std::vector<LoggedLine>& lines() const { return captured; }

private:
    friend void noteLogLine(void*, int, const char*, va_list);
    ThreadLogCapture* outer;
    std::vector<LoggedLine> captured;
    std::size_t detailLines = 0; // of those, the lines below a warning
};

// Keeps a line in the calling thread's capture, if it has one. For the
// process's FFmpeg log hook, with the hook's arguments.
void noteLogLine(void* context, int level, const char* format, va_list arguments);

} // namespace av
