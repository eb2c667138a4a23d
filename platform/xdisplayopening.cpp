#include "platform/xdisplayopening.h"

namespace platform {

namespace {

std::mutex& openingLock()
{
    // Never destroyed: a capture call left to end alone may still open a
    // connection while the process exits.
    static std::mutex* lock = new std::mutex;
    return *lock;
}

} // namespace

xcb_connection_t* connectXDisplay(const char* displayName, int* screenNumber)
{
    const std::lock_guard hold(openingLock());
    return xcb_connect(displayName, screenNumber);
}

XDisplayOpening::XDisplayOpening() : lock(openingLock()) {}

XDisplayOpening::~XDisplayOpening() = default;

} // namespace platform
