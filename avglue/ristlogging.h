#pragma once

// FFmpeg's RIST protocol (5.1) hands librist a log callback whose argument
// is the connection's own context, and librist keeps the first such
// settings as its process-wide ones, used by its socket code, long after
// that connection is closed and freed: the next RIST open then logs through
// freed memory. Setting the process-wide settings ourselves, to a callback
// that needs no context, keeps FFmpeg's from ever becoming them.
//
// Threads: any thread, before any open of a rist:// address.

namespace av {

void keepRistLoggingOwnCallback();

} // namespace av
