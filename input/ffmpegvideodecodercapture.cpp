// The decoder's monitor and window captures, the one loop they share, and the
// conversion of captured BGRA pictures into pooled RGBA tokens.

#include "input/ffmpegvideodecoder.h"

#include "engine/framepool.h"
#include "engine/outputsizepolicy.h"
#include "input/capturesource.h"
#include "input/wgccaptureloader.h"
#include "base/steadyclock.h"
#include "platform/desktopduplicator.h"
#include "platform/displaylist.h"
#include "platform/threadpriority.h"
#include "platform/toplevelwindows.h"
#include "platform/xcbsupport.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr int kWindowBufferBytes = 33177600;   // 3840 x 2160 x 4
constexpr int kMonitorBufferBytes = 141557760; // 8192 x 4320 x 4
constexpr int kNoPictureWaitUs = 1500;
// After a passing failure of the library: long enough that a library
// failing for good does not spin a core.
constexpr int kTransientWaitUs = 5000;
constexpr int kPausedTurnMs = 12;

void sleepUs(int us)
{
    std::this_thread::sleep_for(std::chrono::microseconds(us));
}

MediaFailure captureFailure(MediaTask task, const QString& source, FailureReason reason, const QString& step)
{
    return MediaFailure{task, source, 0, reason, step};
}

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
    return width >= 1 && height >= 1 && std::int64_t(width) * height * 4 <= std::int64_t(capacityBytes);
}

// A capture's pictures are stamped on the steady clock, which counts from
// the machine's start; their media time is the time since the capture began.
std::int64_t sinceCaptureStart(std::int64_t timestampUs, std::int64_t startUs)
{
    return std::max<std::int64_t>(0, timestampUs - startUs);
}

std::int64_t captureStartUs()
{
    return steadyNowNs() / 1000;
}

// One capture's calls into the capture library, made on a thread of their
// own. A library call may block for as long as the library likes (one
// that gets no picture has held a call for many seconds, and one may never
// return); the decode thread waits for a call only while the decoder is not
// stopping, and then leaves it to its thread. Everything a call reads or
// writes is here, not on the decode thread's stack or in the decoder,
// which may be gone by the time the call returns: the call thread keeps
// this alive, and destroys the handle once the capture has left and no
// call runs.
class LibraryCalls {
public:
    enum class Call { None, Create, CreateMonitor, Copy };

    LibraryCalls(const WgcCaptureFunctions& functions, int capacityBytes)
        : fns(functions), buffer(std::size_t(capacityBytes), 0)
    {
    }

    static std::shared_ptr<LibraryCalls> start(const WgcCaptureFunctions& functions, int capacityBytes)
    {
        auto calls = std::make_shared<LibraryCalls>(functions, capacityBytes);
        // Detached: it ends after the call that runs when the capture
        // leaves, which nothing waits for.
        // Thread owner: FFmpegVideoDecoder
        std::thread([calls] { calls->run(); }).detach();
        return calls;
    }

    // Decode thread: makes the call and waits for it, looking at `stop`
    // every turn. True once the call returned, its results in the fields
    // below; false when `stop` was raised first (the call is then left).
    bool make(Call call, std::uintptr_t callTarget, const std::atomic<bool>& stop)
    {
        std::unique_lock lock(mutex);
        wanted = call;
        target = callTarget;
        done = false;
        changed.notify_all();
        while (!changed.wait_for(lock, std::chrono::milliseconds(kPausedTurnMs), [this] { return done; })) {
            if (stop.load())
                return false;
        }
        return true;
    }

    // Decode thread, once: no call is made from here on.
    void leave()
    {
        {
            std::lock_guard lock(mutex);
            left = true;
        }
        changed.notify_all();
    }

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
    void run()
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
            case Call::Create:
                handle = fns.create(callTarget);
                break;
            case Call::CreateMonitor:
                handle = fns.createMonitor(callTarget);
                break;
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

    // Guarded by mutex.
    std::mutex mutex;
    std::condition_variable changed;
    Call wanted = Call::None;
    std::uintptr_t target = 0;
    bool done = false;
    bool left = false;
};

void fillOpaqueBlack(FrameToken& token)
{
    auto* words = reinterpret_cast<std::uint32_t*>(token.data.data());
    std::fill(words, words + std::size_t(token.data.size()) / 4, 0xff000000u);
}

} // namespace

void FFmpegVideoDecoder::deliverCapturedFrame(const std::uint8_t* bgra, int width, int height, int stride,
                                              av::SwsPtr& scaler, FramePool* framePool, QSize target,
                                              FFmpegVideoDecoder* decoder, std::int64_t timestampUs)
{
    if (!bgra || width < 1 || height < 1 || std::int64_t(stride) < std::int64_t(width) * 4 || !framePool ||
        !decoder)
        return;
    decoder->updateSourceInfo(width, height, width, height);
    const int tw = target.width();
    const int th = target.height();
    if (tw < 1 || th < 1)
        return;
    const QSize fitted = fitEvenSize(QSize(width, height), target, true);
    const int fw = fitted.width();
    const int fh = fitted.height();
    if (fw <= 0 || fh <= 0 || fw > tw || fh > th)
        return;
    // The cached context frees the old one when it makes a new one.
    scaler.reset(sws_getCachedContext(scaler.release(), width, height, AV_PIX_FMT_BGRA, fw, fh, AV_PIX_FMT_RGBA,
                                      SWS_LANCZOS, nullptr, nullptr, nullptr));
    if (!scaler)
        return;
    FrameTokenPtr token = framePool->tryAcquire();
    if (!token)
        return;
    token->width = tw;
    token->height = th;
    token->pixelFormat = FrameToken::kRgba8888;
    token->bytesPerLine = tw * 4;
    const qsizetype bytes = qsizetype(tw) * 4 * th;
    if (token->data.size() != bytes)
        token->data.resize(bytes);
    token->data.detach();
    if (fw != tw || fh != th)
        fillOpaqueBlack(*token);

    auto* base = reinterpret_cast<std::uint8_t*>(token->data.data());
    std::uint8_t* dst = base + std::size_t((th - fh) / 2) * token->bytesPerLine + std::size_t((tw - fw) / 2) * 4;
    const std::uint8_t* srcPlanes[4] = {bgra, nullptr, nullptr, nullptr};
    const int srcStrides[4] = {stride, 0, 0, 0};
    std::uint8_t* dstPlanes[4] = {dst, nullptr, nullptr, nullptr};
    const int dstStrides[4] = {token->bytesPerLine, 0, 0, 0};
    sws_scale(scaler.get(), srcPlanes, srcStrides, 0, height, dstPlanes, dstStrides);
    token->ptsUs = timestampUs;
    decoder->deliverFrame(std::move(token));
}

void FFmpegVideoDecoder::runCaptureLoop(std::int64_t startUs, const std::function<CaptureTurn()>& grab,
                                        const std::function<void()>& whilePaused)
{
    av::SwsPtr scaler;
    while (!stopRequested.load()) {
        if (flushAudioRequested.exchange(false))
            clearAudio(false);
        if (!playing.load()) {
            if (whilePaused)
                whilePaused();
            std::this_thread::sleep_for(std::chrono::milliseconds(kPausedTurnMs));
            continue;
        }
        if (seekRequested.exchange(false)) {
            videoOriginUs = kNoPts;
            clockOriginFrames = kNoPts;
        }
        const CaptureTurn turn = grab();
        if (turn.kind == CaptureTurn::End)
            break;
        if (turn.kind == CaptureTurn::Wait) {
            if (turn.waitUs > 0)
                sleepUs(turn.waitUs);
            continue;
        }
        const std::int64_t mediaUs = sinceCaptureStart(turn.timestampUs, startUs);
        if (!stopRequested.load() && playing.load() && !shouldDropFrame(mediaUs))
            deliverCapturedFrame(turn.bgra, turn.width, turn.height, turn.width * 4, scaler, pool,
                                 effectiveOutputSize(), this, mediaUs);
    }
}

FFmpegVideoDecoder::LibraryCaptureEnd FFmpegVideoDecoder::runLibraryCapture(const QString& source, bool monitor,
                                                                            std::uintptr_t target, int capacityBytes,
                                                                            int transientWaitUs, std::int64_t startUs)
{
    const std::shared_ptr<LibraryCalls> calls = LibraryCalls::start(wgcCaptureLoader().functions(), capacityBytes);
    struct Leave {
        LibraryCalls& calls;
        ~Leave() { calls.leave(); }
    } leave{*calls};
    if (!calls->make(monitor ? LibraryCalls::Call::CreateMonitor : LibraryCalls::Call::Create, target,
                     stopRequested))
        return LibraryCaptureEnd::Ended;
    if (!calls->handle)
        return LibraryCaptureEnd::NoHandle;
    bool gone = false;
    runCaptureLoop(startUs, [&]() -> CaptureTurn {
        if (!calls->make(LibraryCalls::Call::Copy, 0, stopRequested))
            return CaptureTurn::end();
        int r = calls->result;
        const int width = calls->width;
        const int height = calls->height;
        // Never trust the size further than the buffer reaches.
        if (r == wgcresult::kOk && (width >= 1 || height >= 1) && !fitsCapacity(width, height, capacityBytes))
            r = wgcresult::kTooLarge;
        if (r == wgcresult::kNoNewPicture)
            return CaptureTurn::waitFor(kNoPictureWaitUs);
        if (r == wgcresult::kTooLarge) {
            postSourceFailed(captureFailure(MediaTask::ReadSource, source, FailureReason::PictureTooLarge,
                                            QStringLiteral("picture of %1x%2 beyond the %3-byte capture buffer")
                                                .arg(width)
                                                .arg(height)
                                                .arg(capacityBytes)));
            return CaptureTurn::end();
        }
        if (r == wgcresult::kSourceGone) {
            gone = true;
            return CaptureTurn::end();
        }
        if (r != wgcresult::kOk)
            return CaptureTurn::waitFor(transientWaitUs);
        if (width < 1 || height < 1)
            return CaptureTurn::waitFor(0);
        return CaptureTurn::picture(calls->buffer.data(), width, height, calls->timestampUs);
    });
    return gone ? LibraryCaptureEnd::SourceGone : LibraryCaptureEnd::Ended;
}

void FFmpegVideoDecoder::runWindowCapture(const QString& source)
{
    const std::int64_t startUs = captureStartUs();
    auto fail = [this, &source](FailureReason reason, const QString& step) {
        postSourceFailed(captureFailure(MediaTask::OpenSource, source, reason, step));
    };
    QString error;
    if (!ensureWgcCaptureLoaded(&error)) {
        fail(FailureReason::CaptureLibraryMissing, error);
        return;
    }
    const WgcCaptureFunctions fns = wgcCaptureLoader().functions();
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
    const quint64 target = topLevelAncestor(window);
    if (target == 0) {
        fail(FailureReason::NoSuchWindow, QStringLiteral("window 0x%1 not found").arg(window, 0, 16));
        return;
    }
    switch (runLibraryCapture(source, false, std::uintptr_t(target), kWindowBufferBytes, kTransientWaitUs, startUs)) {
    case LibraryCaptureEnd::NoHandle:
        fail(FailureReason::WindowCaptureUnsupported, QStringLiteral("wgc_capture_create failed"));
        break;
    case LibraryCaptureEnd::SourceGone:
        postSourceFailed(captureFailure(MediaTask::ReadSource, source, FailureReason::NoSuchWindow,
                                        QStringLiteral("window closed during capture")));
        break;
    case LibraryCaptureEnd::Ended:
        break;
    }
}

void FFmpegVideoDecoder::runDesktopCapture(const QString& source)
{
    const std::int64_t startUs = captureStartUs();
    const int index = captureMonitorIndexOf(source);
    if (captureWantsLibraryOf(source) && ensureWgcCaptureLoaded(nullptr)) {
        const WgcCaptureFunctions fns = wgcCaptureLoader().functions();
        const quintptr monitor = fns.createMonitor && fns.destroy && fns.copyBgra ? monitorForOutputIndex(index) : 0;
        if (monitor && runLibraryCapture(source, true, std::uintptr_t(monitor), kMonitorBufferBytes,
                                         kTransientWaitUs, startUs) == LibraryCaptureEnd::Ended)
            return;
    }
    // Without the library, when it cannot take this monitor, or when the
    // monitor left the display during its capture, the duplicator takes over
    // silently: it captures the output that has this number now, or reports
    // that there is none.
    DesktopDuplicator duplicator;
    QString error;
    if (const auto opened = duplicator.open(index, &error); opened != DesktopDuplicator::OpenError::None) {
        postSourceFailed(captureFailure(MediaTask::OpenSource, source, reasonForDuplicator(opened), error));
        return;
    }
    std::vector<std::uint8_t> pixels;
    runCaptureLoop(
        startUs,
        [&]() -> CaptureTurn {
            int width = 0;
            int height = 0;
            std::uint64_t timestampUs = 0;
            if (duplicator.grabFrame(&pixels, &width, &height, &timestampUs))
                return CaptureTurn::picture(pixels.data(), width, height, std::int64_t(timestampUs));
            if (!duplicator.takeAccessLost())
                return CaptureTurn::waitFor(kNoPictureWaitUs);
            duplicator.release();
            if (const auto reopened = duplicator.open(index, &error);
                reopened != DesktopDuplicator::OpenError::None) {
                postSourceFailed(
                    captureFailure(MediaTask::ReadSource, source, reasonForDuplicator(reopened), error));
                return CaptureTurn::end();
            }
            return CaptureTurn::waitFor(kNoPictureWaitUs);
        },
        [&] { duplicator.drainFrames(); });
    duplicator.release();
}
