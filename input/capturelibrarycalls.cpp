#include "input/capturelibrarycalls.h"

#include "platform/threadpriority.h"
#include "platform/xdisplayopening.h"

#include <chrono>
#include <thread>

namespace {

// How often a wait for a call looks at the stop request.
constexpr auto kStopLook = std::chrono::milliseconds(12);

} // namespace

CaptureLibraryCalls::CaptureLibraryCalls(const WgcCaptureFunctions& functions, int capacityBytes)
    : fns(functions), buffer(std::size_t(capacityBytes), 0)
{
}

std::shared_ptr<CaptureLibraryCalls> CaptureLibraryCalls::start(const WgcCaptureFunctions& functions,
                                                                int capacityBytes)
{
    auto calls = std::make_shared<CaptureLibraryCalls>(functions, capacityBytes);
    // Detached: it ends after the call that runs when the capture
    // leaves, which nothing waits for.
    // Thread owner: FFmpegVideoDecoder
    std::thread([calls] { calls->run(); }).detach();
    return calls;
}

bool CaptureLibraryCalls::make(Call call, std::uintptr_t callTarget, const std::atomic<bool>& stop)
{
    std::unique_lock lock(mutex);
    wanted = call;
    target = callTarget;
    done = false;
    changed.notify_all();
    while (!changed.wait_for(lock, kStopLook, [this] { return done; })) {
        if (stop.load())
            return false;
    }
    return true;
}

void CaptureLibraryCalls::leave()
{
    {
        std::lock_guard lock(mutex);
        left = true;
    }
    changed.notify_all();
}

void CaptureLibraryCalls::run()
{
    platform::applyThreadRole(platform::ThreadRole::Air, "capture call");
    for (;;) {
        Call call = Call::None;
        std::uintptr_t callTarget = 0;
        {
            std::unique_lock lock(mutex);
            changed.wait(lock, [this] { return wanted != Call::None || left; });
            if (left)
                break;
            call = wanted;
            callTarget = target;
        }
        switch (call) {
        case Call::Create: {
            // The library opens its X connection in here, and may still be
            // doing so when its capture has left and the next capture opens
            // one.
            const platform::XDisplayOpening opening;
            handle = fns.create(callTarget);
            break;
        }
        case Call::CreateMonitor: {
            const platform::XDisplayOpening opening;
            handle = fns.createMonitor(callTarget);
            break;
        }
        case Call::Copy:
            width = 0;
            height = 0;
            timestampUs = 0;
            result = fns.copyBgra(handle, buffer.data(), int(buffer.size()), &width, &height, &timestampUs);
            break;
        case Call::None:
            break;
        }
        std::lock_guard lock(mutex);
        wanted = Call::None;
        done = true;
        changed.notify_all();
    }
    if (handle)
        fns.destroy(handle);
}
