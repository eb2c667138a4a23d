#pragma once

class QThreadPool;

// The worker pools of the program's own that live as long as the program (the
// picture reads, the capture-list reads) and end with it: the application's
// destruction drains them - queued tasks are dropped, running ones waited for
// up to kExitWaitMs each, and the pools' threads end. A task still running
// after that (a read of a wedged device) is left behind with its pool and
// named in the log, so an exit never hangs on it.
//
// Made and drained on the GUI thread; tasks are started from any thread.

namespace exitdrainedpool {

constexpr int kExitWaitMs = 3000;

// A pool drained at the application's end; name goes into the log line of a
// task that outlives the wait. Needs the application object; the pool is
// never deleted (a pool left with a wedged task cannot be).
QThreadPool* create(const char* name, int maxThreads, int expiryTimeoutMs = 30000);

// Drains every pool made by create, now. The application's destruction calls
// it; a pool keeps working afterwards and is drained again then.
void drainAll();

} // namespace exitdrainedpool
