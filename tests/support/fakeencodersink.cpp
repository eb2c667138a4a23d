/*
 * Records each encodeFrame call the router makes and can hold the encode worker inside it. A call
 * counts its entry, then waits on the shared condition variable until the gate opens or abort()
 * arrives; an aborted call records nothing. The waits for entry or for a count use the same
 * condition variable, so each change made under the mutex notifies all waiters. The configure and
 * set calls only store their arguments for the test to read.
 */
#include "fakeencodersink.h"

#include "base/steadyclock.h"

#include <chrono>
#include <thread>
#include <utility>

namespace testsupport {

void FakeEncoderSink::closeGate()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_gateClosed = true;
}

void FakeEncoderSink::openGate()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_gateClosed = false;
    }
    m_changed.notify_all();
}

bool FakeEncoderSink::waitEncodedCount(int count, int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [&] { return int(m_encoded.size()) >= count; });
}

bool FakeEncoderSink::waitEncodeEntered(int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_entered > 0; });
}

std::vector<FakeEncoderSink::Encoded> FakeEncoderSink::encoded() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_encoded;
}

std::vector<std::pair<std::uint64_t, std::size_t>> FakeEncoderSink::prepared() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_prepared;
}

void FakeEncoderSink::prepare(const FrameToken& first)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Pairs the picture with how many encodes had finished when it was prepared.
    m_prepared.emplace_back(first.pictureId, m_encoded.size());
}

bool FakeEncoderSink::configure(const QString& path, const std::vector<StreamTarget>& t, OutputRate outputRate)
{
    recordPath = path;
    targets = t;
    rate = outputRate;
    return configureResult;
}

void FakeEncoderSink::setOutputSize(int w, int h)
{
    width = w;
    height = h;
}

void FakeEncoderSink::setEncoderOptions(const EncoderOptions& options) { encoderOptions = options; }

void FakeEncoderSink::setSegmentation(const SegmentOptions& options) { segments = options; }

bool FakeEncoderSink::probeEncoder(int, int) { return probeResult; }

void FakeEncoderSink::encodeFrame(FrameTokenPtr& frame, const std::int16_t*, int, std::int64_t generation)
{
    const std::int64_t takenNs = steadyNowNs();
    // The fill-in flag is consumed here, so the next picture records false unless
    // setPictureFillsIn is called again.
    const bool onNextSlot = std::exchange(m_onNextSlot, false);
    // With every set to 3 and 2000 us, calls 3, 6, 9 and so on sleep 2 ms before taking the lock;
    // takenNs was read before the sleep.
    if (m_slowEvery > 0 && ++m_calls % m_slowEvery == 0)
        std::this_thread::sleep_for(std::chrono::microseconds(m_slowUs));
    std::unique_lock<std::mutex> lock(m_mutex);
    // Entry is counted before the gate wait, so waitEncodeEntered succeeds for a call that is
    // still held.
    ++m_entered;
    m_changed.notify_all();
    m_changed.wait(lock, [&] { return !m_gateClosed || m_aborted; });
    // m_aborted is never cleared, so this call and every later one return without recording.
    if (m_aborted)
        return;
    m_encoded.push_back(
        Encoded{frame ? frame->ptsUs : -1, generation, m_pictureNs, takenNs, onNextSlot, frame ? frame->pictureId : 0});
    m_changed.notify_all();
}

void FakeEncoderSink::abort()
{
    ++m_aborts;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_aborted = true;
    }
    m_changed.notify_all();
}

} // namespace testsupport
