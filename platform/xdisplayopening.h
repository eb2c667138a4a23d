#pragma once

// Opening a connection to an X display, one at a time in the process.
//
// Every opening asks libXau for the display's credentials, and libXau keeps
// the credentials file's name in one static buffer that each asking thread
// frees, allocates again and writes (XauFileName): two openings at once, on
// two threads, race inside it. So every X opening the program makes goes
// through here, under one process-wide lock; only the opening is held, never
// what is done with the connection afterwards.
//
// The window capture library opens its own connections inside its create
// calls and is called through its C entry points alone, which cannot hand
// it this lock: the program holds an XDisplayOpening around those calls.
// The library takes its own copy of the lock around its openings as well,
// for callers that load it without the program's.
//
// Threads: any. A connection returned belongs to the caller's thread, as
// xcb's do.

#include <xcb/xcb.h>

#include <mutex>

namespace platform {

// xcb_connect under the X opening lock: displayName null opens $DISPLAY.
// Never null; a failed opening is an errored connection, to be freed with
// xcb_disconnect like any other.
xcb_connection_t* connectXDisplay(const char* displayName, int* screenNumber);

// Holds the X opening lock for as long as it lives, around a call that opens
// X connections of its own (Qt's first OpenGL context, the capture
// library's create calls). Never held around a call that may open X through
// connectXDisplay, which would wait for itself.
class XDisplayOpening {
public:
    XDisplayOpening();
    ~XDisplayOpening();
    XDisplayOpening(const XDisplayOpening&) = delete;
    XDisplayOpening& operator=(const XDisplayOpening&) = delete;

private:
    std::unique_lock<std::mutex> lock;
};

} // namespace platform
