/*
 * Records each encodeFrame call and can hold it behind a gate. A call counts its entry, waits
 * until the gate opens or abort() arrives, then records the frame's stamp, its generation, the
 * picture time last set and when the call began. The waits for entry or a count share one
 * condition variable that is notified on each change. configure keeps the rate as a double, and
 * setEncoderOptions spreads the options into separate fields for the test to read.
 */
#include "fakeroutersink.h"

#include "base/steadyclock.h"

#include <chrono>

namespace testsupport {

void FakeRouterSink::closeGate()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_gateClosed = true;
}

void FakeRouterSink::openGate()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_gateClosed = false;
    }
    m_changed.notify_all();
}

bool FakeRouterSink::waitEncodedCount(int count, int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // Returns false if the count is not reached within timeoutMs; the predicate also absorbs
    // spurious wakeups.
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [&] { return int(m_encoded.size()) >= count; });
}

bool FakeRouterSink::waitEncodeEntered(int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_entered > 0; });
}

std::vector<FakeRouterSink::Encoded> FakeRouterSink::encoded() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_encoded;
}

bool FakeRouterSink::configure(const QString& path, const std::vector<StreamTarget>& t, double rate)
{
    recordPath = path;
    targets = t;
    fps = rate;
    return configureResult;
}

void FakeRouterSink::setOutputSize(int w, int h)
{
    width = w;
    height = h;
}

void FakeRouterSink::setEncoderOptions(const EncoderOptions& options)
{
    bitrateKbps = options.videoBitrateKbps;
    keyframeSeconds = options.keyframeIntervalSeconds;
    encoderMode = options.encoderMode;
    qualityPreset = options.qualityPreset;
}

void FakeRouterSink::setSegmentation(const SegmentOptions& options) { segments = options; }

bool FakeRouterSink::probeEncoder(int, int) { return probeResult; }

void FakeRouterSink::encodeFrame(FrameTokenPtr& frame, const std::int16_t*, int, std::int64_t generation)
{
    // Read before the lock and the gate, so it is the time of the call even when the gate held it.
    const std::int64_t takenNs = steadyNowNs();
    std::unique_lock<std::mutex> lock(m_mutex);
    ++m_entered;
    m_changed.notify_all();
    // abort() wakes a held call even while the gate stays closed.
    m_changed.wait(lock, [&] { return !m_gateClosed || m_aborted; });
    if (m_aborted)
        return;
    // A null frame is recorded with ptsUs -1.
    m_encoded.push_back(Encoded{frame ? frame->ptsUs : -1, generation, m_pictureNs, takenNs});
    m_changed.notify_all();
}

void FakeRouterSink::abort()
{
    // An atomic, counted outside the lock; each call counts, though only the first one changes
    // m_aborted.
    ++m_aborts;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_aborted = true;
    }
    m_changed.notify_all();
}

} // namespace testsupport
