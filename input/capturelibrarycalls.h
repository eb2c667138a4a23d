#pragma once

#include "input/wgccaptureloader.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

// One capture's calls into the capture library, made on a thread of their
// own. A library call may block for as long as the library likes (one
// that gets no picture has held a call for many seconds, and one may never
// return); the decode thread waits for a call only while the decoder is not
// stopping, and then leaves it to its thread. Everything a call reads or
// writes is here, not on the decode thread's stack or in the decoder,
// which may be gone by the time the call returns: the call thread keeps
// this alive, and destroys the handle once the capture has left and no
// call runs. A create call holds the process's X opening lock
// (platform/xdisplayopening.h) while it runs, since the library opens its X
// connection inside it; a picture call holds nothing.
//
// Threads: the decode thread makes the calls and reads their results; the
// capture call thread (detached) runs them. wanted, target, done and left
// are guarded by mutex; the results are written by the call thread while a
// call runs and read by the decode thread once make() returned true.
class CaptureLibraryCalls {
public:
    enum class Call { None, Create, CreateMonitor, Copy };

    CaptureLibraryCalls(const WgcCaptureFunctions& functions, int capacityBytes);

    static std::shared_ptr<CaptureLibraryCalls> start(const WgcCaptureFunctions& functions, int capacityBytes);

    // Decode thread: makes the call and waits for it, looking at `stop`
    // every turn. True once the call returned, its results in the fields
    // below; false when `stop` was raised first (the call is then left).
    bool make(Call call, std::uintptr_t callTarget, const std::atomic<bool>& stop);

    // Decode thread, once: no call is made from here on.
    void leave();

    const WgcCaptureFunctions fns;
    // Written by the call thread while a call runs, read by the decode
    // thread once make() returned true, until its next make().
    void* handle = nullptr;
    std::vector<std::uint8_t> buffer;
    int result = 0;
    int width = 0;
    int height = 0;
    std::int64_t timestampUs = 0;

private:
    void run();

    // Guarded by mutex.
    std::mutex mutex;
    std::condition_variable changed;
    Call wanted = Call::None;
    std::uintptr_t target = 0;
    bool done = false;
    bool left = false;
};
