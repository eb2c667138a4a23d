/*
 * Plays a monitor or window capture as a source. runWindow checks the library, the window and the
 * display, then captures through runLibraryCapture. runDesktop tries the library for the monitor
 * and otherwise falls back to the desktop duplicator. Every path drives runLoop with a grab
 * callback that returns a Turn, and runLoop follows the playback requests and passes pictures to
 * the outlet's deliverCaptured with their time since the capture began. Failures go to
 * context.sourceFailed, except those a caller reports or replaces.
 */
#include "input/screencapture.h"

#include "input/captureclockof.h"
#include "input/capturelibrarycalls.h"
#include "input/capturesource.h"
#include "input/livesoundsync.h"
#include "input/pictureoutlet.h"
#include "input/playbackrequest.h"
#include "input/soundqueue.h"
#include "input/wgccaptureloader.h"
#include "platform/desktopduplicator.h"
#include "platform/displaylist.h"
#include "platform/toplevelwindows.h"
#include "platform/xcbsupport.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

namespace {

constexpr int kWindowBufferBytes = 33177600;   // 3840 x 2160 x 4
constexpr int kMonitorBufferBytes = 141557760; // 8192 x 4320 x 4
// The wait after a turn that brought no new picture.
constexpr int kNoPictureWaitUs = 1500;
// After a passing failure of the library: long enough that a library
// failing for good does not spin a core.
constexpr int kTransientWaitUs = 5000;
// The sleep on each turn while playback is paused.
constexpr auto kPausedTurn = std::chrono::milliseconds(12);

MediaFailure captureFailure(MediaTask task, const QString& source, FailureReason reason, const QString& step)
{
    return MediaFailure{task, source, 0, reason, step};
}

// Only NoDisplay and UnsupportedPixels get reasons of their own. Every other value, None and
// EmptyArea included, is reported as NoSuchMonitor.
FailureReason reasonForDuplicator(DesktopDuplicator::OpenError error)
{
    switch (error) {
    case DesktopDuplicator::OpenError::NoDisplay:
        return FailureReason::NoDisplay;
    case DesktopDuplicator::OpenError::UnsupportedPixels:
        return FailureReason::DisplayUnsupported;
    case DesktopDuplicator::OpenError::NoSuchMonitor:
    case DesktopDuplicator::OpenError::EmptyArea:
    case DesktopDuplicator::OpenError::None:
        break;
    }
    return FailureReason::NoSuchMonitor;
}

// A size the library reported is used only when every byte of it lies in
// the buffer; computed in 64 bits so that no product wraps.
bool fitsCapacity(int width, int height, int capacityBytes)
{
    // For example, 8192 x 4320 x 4 fits the monitor buffer exactly, while a width of 8193 at that
    // height does not.
    return width >= 1 && height >= 1 && std::int64_t(width) * height * 4 <= std::int64_t(capacityBytes);
}

// A capture's pictures are stamped on the clock the decoder's stands for,
// which counts from the machine's start; their media time is the time since
// the capture began.
std::int64_t sinceCaptureStart(std::int64_t timestampUs, std::int64_t startUs)
{
    // A picture stamped before the start gets media time 0. With a start of 5000000 and a stamp of
    // 5040000, the media time is 40000.
    return std::max<std::int64_t>(0, timestampUs - startUs);
}

} // namespace

ScreenCapture::ScreenCapture(const SourceContext& lent, const QString& captured)
    : context(lent), source(captured), startUs(lent.clock.nowUs())
{
}

void ScreenCapture::runLoop(const std::function<Turn()>& grab, const std::function<void()>& whilePaused)
{
    PlaybackRequest& request = context.request;
    // One scaler is kept across every picture of the loop, and deliverCaptured rebuilds it only
    // when the sizes change.
    av::SwsPtr scaler;
    while (!request.stopRequested.load()) {
        // The flag is lowered as it is read, so each flush request clears the sound queue once.
        if (request.flushAudioRequested.exchange(false))
            context.sound.clear(false);
        // While paused, neither grab nor seek is touched. Only the whilePaused callback runs,
        // followed by a fixed sleep.
        if (!request.playing.load()) {
            if (whilePaused)
                whilePaused();
            std::this_thread::sleep_for(kPausedTurn);
            continue;
        }
        // A live capture cannot move in time, so a seek only restarts the sync of sound and
        // pictures.
        if (request.seekRequested.exchange(false))
            context.liveSync.restart();
        const Turn turn = grab();
        if (turn.kind == Turn::End)
            break;
        if (turn.kind == Turn::Wait) {
            if (turn.waitUs > 0)
                std::this_thread::sleep_for(std::chrono::microseconds(turn.waitUs));
            continue;
        }
        const std::int64_t mediaUs = sinceCaptureStart(turn.timestampUs, startUs);
        // Stop and play are checked again because grab may have taken a while. The output size is
        // read for each picture, so a new requested size applies from the next one.
        if (!request.stopRequested.load() && request.playing.load() && !context.liveSync.dropsPicture(mediaUs))
            context.outlet.deliverCaptured(turn.bgra, turn.width, turn.height, turn.width * 4, scaler,
                                           context.outlet.effectiveOutputSize(), mediaUs);
    }
}

ScreenCapture::LibraryEnd ScreenCapture::runLibraryCapture(bool monitor, std::uintptr_t target, int capacityBytes)
{
    const std::atomic<bool>& stop = context.request.stopRequested;
    const std::shared_ptr<CaptureLibraryCalls> calls =
        CaptureLibraryCalls::start(wgcCaptureLoader().functions(), capacityBytes);
    struct Leave {
        CaptureLibraryCalls& calls;
        ~Leave() { calls.leave(); }
    } leave{*calls};
    // A failed create call, for example one cut short by stop, ends the capture as Ended with
    // nothing reported here.
    if (!calls->make(monitor ? CaptureLibraryCalls::Call::CreateMonitor : CaptureLibraryCalls::Call::Create, target,
                     stop))
        return LibraryEnd::Ended;
    if (!calls->handle)
        return LibraryEnd::NoHandle;
    bool gone = false;
    runLoop([&]() -> Turn {
        if (!calls->make(CaptureLibraryCalls::Call::Copy, 0, stop))
            return Turn::end();
        int r = calls->result;
        const int width = calls->width;
        const int height = calls->height;
        // Never trust the size further than the buffer reaches.
        if (r == wgcresult::kOk && (width >= 1 || height >= 1) && !fitsCapacity(width, height, capacityBytes))
            r = wgcresult::kTooLarge;
        if (r == wgcresult::kNoNewPicture)
            return Turn::waitFor(kNoPictureWaitUs);
        if (r == wgcresult::kTooLarge) {
            context.sourceFailed(captureFailure(MediaTask::ReadSource, source, FailureReason::PictureTooLarge,
                                                QStringLiteral("picture of %1x%2 beyond the %3-byte capture buffer")
                                                    .arg(width)
                                                    .arg(height)
                                                    .arg(capacityBytes)));
            return Turn::end();
        }
        // Only a flag is set here, and the caller chooses what to report, if anything.
        if (r == wgcresult::kSourceGone) {
            gone = true;
            return Turn::end();
        }
        // Any other failing result is treated as passing: the loop waits and tries again.
        if (r != wgcresult::kOk)
            return Turn::waitFor(kTransientWaitUs);
        // A success with no size yet takes the next turn at once.
        if (width < 1 || height < 1)
            return Turn::waitFor(0);
        // The buffer belongs to the call thread and stays valid until the next Copy call, which
        // comes with the next turn.
        return Turn::picture(calls->buffer.data(), width, height, calls->timestampUs);
    });
    return gone ? LibraryEnd::SourceGone : LibraryEnd::Ended;
}

void ScreenCapture::runWindow()
{
    auto fail = [this](FailureReason reason, const QString& step) {
        context.sourceFailed(captureFailure(MediaTask::OpenSource, source, reason, step));
    };
    QString error;
    // The library's load error text goes into the failure.
    if (!ensureWgcCaptureLoaded(&error)) {
        fail(FailureReason::CaptureLibraryMissing, error);
        return;
    }
    const WgcCaptureFunctions fns = wgcCaptureLoader().functions();
    // The window path needs the create, destroy and copy entry points.
    if (!fns.create || !fns.destroy || !fns.copyBgra) {
        fail(FailureReason::CaptureLibraryMissing,
             QStringLiteral("%1 lacks its entry points").arg(QLatin1String(kWgcCaptureFileName)));
        return;
    }
    const quint64 window = captureWindowHandleOf(source);
    if (window == 0) {
        fail(FailureReason::NoSuchWindow, QStringLiteral("no valid hwnd item"));
        return;
    }
    // Without a display no handle can be checked; say what is missing.
    if (!XcbConnection().isOpen()) {
        fail(FailureReason::NoDisplay, noXDisplayText());
        return;
    }
    // The capture takes the window's top-level ancestor, not the handle named in the source. A
    // result of 0 means the window was not found.
    const quint64 target = topLevelAncestor(window);
    if (target == 0) {
        fail(FailureReason::NoSuchWindow, QStringLiteral("window 0x%1 not found").arg(window, 0, 16));
        return;
    }
    switch (runLibraryCapture(false, std::uintptr_t(target), kWindowBufferBytes)) {
    // Only the caller reports these two ends. Ended was already reported or was a stop.
    case LibraryEnd::NoHandle:
        fail(FailureReason::WindowCaptureUnsupported, QStringLiteral("wgc_capture_create failed"));
        break;
    case LibraryEnd::SourceGone:
        context.sourceFailed(captureFailure(MediaTask::ReadSource, source, FailureReason::NoSuchWindow,
                                            QStringLiteral("window closed during capture")));
        break;
    case LibraryEnd::Ended:
        break;
    }
}

void ScreenCapture::runDesktop()
{
    const int index = captureMonitorIndexOf(source);
    // The library is loaded without an error text here, because its absence only leads to the
    // duplicator.
    if (captureWantsLibraryOf(source) && ensureWgcCaptureLoaded(nullptr)) {
        const WgcCaptureFunctions fns = wgcCaptureLoader().functions();
        // A monitor handle is looked up only when the library has every entry point the monitor
        // capture needs. Otherwise the handle is 0 and the duplicator is used.
        const quintptr monitor = fns.createMonitor && fns.destroy && fns.copyBgra ? monitorForOutputIndex(index) : 0;
        if (monitor && runLibraryCapture(true, std::uintptr_t(monitor), kMonitorBufferBytes) == LibraryEnd::Ended)
            return;
    }
    // Without the library, when it cannot take this monitor, or when the
    // monitor left the display during its capture, the duplicator takes over
    // silently: it captures the output that has this number now, or reports
    // that there is none.
    // Its pictures are paced and stamped on the decoder's clock, as the
    // capture's start is.
    const CaptureClockOf captureClock(context.clock);
    DesktopDuplicator duplicator(captureClock);
    QString error;
    // If the duplicator cannot open, the whole capture ends with that reason.
    if (const auto opened = duplicator.open(index, &error); opened != DesktopDuplicator::OpenError::None) {
        context.sourceFailed(captureFailure(MediaTask::OpenSource, source, reasonForDuplicator(opened), error));
        return;
    }
    // The grab reuses one pixel buffer, so each picture's pointer is valid only until the next
    // grab.
    std::vector<std::uint8_t> pixels;
    runLoop(
        [&]() -> Turn {
            int width = 0;
            int height = 0;
            std::uint64_t timestampUs = 0;
            if (duplicator.grabFrame(&pixels, &width, &height, &timestampUs))
                return Turn::picture(pixels.data(), width, height, std::int64_t(timestampUs));
            if (!duplicator.takeAccessLost())
                return Turn::waitFor(kNoPictureWaitUs);
            // When access to the display was lost, the duplicator is released and opened again for
            // the same output number. If that fails, the failure is reported and the capture ends.
            duplicator.release();
            if (const auto reopened = duplicator.open(index, &error);
                reopened != DesktopDuplicator::OpenError::None) {
                context.sourceFailed(
                    captureFailure(MediaTask::ReadSource, source, reasonForDuplicator(reopened), error));
                return Turn::end();
            }
            return Turn::waitFor(kNoPictureWaitUs);
        },
        [&] { duplicator.drainFrames(); });
    duplicator.release();
}
