#pragma once

// Shared pieces of the decoder tests: white-box access to the decoder's
// request state, a thread-safe picture collector and a signal recorder.

#include "engine/framepool.h"
#include "input/ffmpegvideodecoder.h"
#include "base/clock.h"
#include "base/steadyclock.h"
#include "support/logcapture.h"
#include "support/testsupport.h"

#include <QElapsedTimer>
#include <QMutex>
#include <QMutexLocker>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

struct FFmpegVideoDecoderProbe {
    static void pushAudio(FFmpegVideoDecoder& d, const float* samples, int frames) { d.sound.push(samples, frames); }
    static void pushAudioAt(FFmpegVideoDecoder& d, const float* samples, int frames, std::int64_t mediaUs)
    {
        d.sound.push(samples, frames, mediaUs);
    }
    // The state a file session keeps while it plays: its sound heard by
    // `clock` (not yet anchored: no picture shown yet).
    static void followPictureClock(FFmpegVideoDecoder& d, const FilePacer& clock)
    {
        d.sound.followPictures(true);
        d.sound.setPictureClock(clock);
    }
    // Some of the queued stretch counts as read already.
    static void markSoundHeard(FFmpegVideoDecoder& d)
    {
        std::lock_guard lock(d.sound.mutex);
        d.sound.soundHeard = true;
    }
    static std::int64_t queuedAudioFrames(FFmpegVideoDecoder& d) { return d.sound.queuedFrames(); }
    // How long a network source may send nothing before its signal counts
    // as lost; GUI thread, before the source is set.
    static void setNoSignalWait(FFmpegVideoDecoder& d, int ms) { d.noSignalAfterMs = ms; }
    static bool newestAudioFrame(FFmpegVideoDecoder& d, float* pair)
    {
        std::lock_guard lock(d.sound.mutex);
        if (d.sound.queue.size() < 2)
            return false;
        pair[0] = d.sound.queue[d.sound.queue.size() - 2];
        pair[1] = d.sound.queue.back();
        return true;
    }
    static void appendBounded(std::deque<av::PacketPtr>& queue, std::uint64_t& bytes, AVPacket* packet)
    {
        LiveStream::appendBounded(queue, bytes, av::PacketPtr(packet));
    }
    // The live drop rule with its inputs set up.
    struct DropCase {
        bool deviceAudioMaster = false;
        std::int64_t newestAudioUs = FFmpegVideoDecoder::kNoPts;
        bool separateAudio = false;
        bool withClock = false;
    };
    static void setDropState(FFmpegVideoDecoder& d, const DropCase& c, std::shared_ptr<std::function<long long()>> clock)
    {
        d.liveSync.restart();
        d.liveSync.setDeviceSoundLeads(c.deviceAudioMaster);
        d.liveSync.newestSoundUs = c.newestAudioUs;
        d.liveSync.setSeparateSound(c.separateAudio);
        d.setAudioClock(c.withClock ? std::move(clock) : nullptr);
    }
    static bool shouldDropFrame(FFmpegVideoDecoder& d, qint64 ptsUs) { return d.liveSync.dropsPicture(ptsUs); }
    // Converts one software picture without a stream, blocking acquire, into
    // the decoder's pool (the one it was made with).
    static bool convert(FFmpegVideoDecoder& d, AVFrame* frame, FramePool* pool, QSize target)
    {
        Q_ASSERT(pool == d.outlet.framePool());
        PictureOutlet::Conversion with;
        return d.outlet.convertAndDeliver(frame, with, target, true) != 0;
    }
    static void clearAudio(FFmpegVideoDecoder& d, bool fadeIn) { d.sound.clear(fadeIn); }
    // Each file picture takes this much longer to decode (0: as fast as it can).
    static void setDecodeDelay(FFmpegVideoDecoder& d, std::int64_t us) { d.extraDecodeUs = us; }
    // Threads of the open video decoder, read from its codec context.
    static int videoDecoderThreads(const FFmpegVideoDecoder& d) { return d.openedVideoThreads.load(); }
    static void deliverCaptured(FFmpegVideoDecoder& d, const std::uint8_t* bgra, int w, int h, int stride,
                                FramePool* pool, QSize target, std::int64_t ptsUs)
    {
        Q_ASSERT(pool == d.outlet.framePool());
        av::SwsPtr scaler;
        d.outlet.deliverCaptured(bgra, w, h, stride, scaler, target, ptsUs);
    }
};

// Collects what the frame callback receives, on any thread. Can hold the
// callback inside itself to keep a decode thread busy.
class PictureCollector {
public:
    struct Picture {
        std::uint64_t generation;
        std::int64_t ptsUs;
        int width;
        int height;
        std::int64_t arrivalUs; // steady clock, or the driven clock (see driveClock)
        std::int64_t dueUs;     // the time the decoder stamped it due at
        std::uint64_t id;       // its pictureId
        std::uint64_t replaces; // the picture it stands for again, 0 for none
    };

    std::function<void(FrameTokenPtr)> callback()
    {
        return [this](FrameTokenPtr token) {
            std::unique_lock lock(m_mutex);
            const std::int64_t arrivalUs = m_clock ? m_clock->nowUs() : steadyNowNs() / 1000;
            const std::int64_t dueUs = token->dueNs / 1000;
            m_pictures.push_back({token->generation, token->ptsUs, token->width, token->height, arrivalUs, dueUs,
                                  token->pictureId, token->replacesPictureId});
            std::int64_t stallUs = token->ptsUs == m_stallPtsUs ? m_stallUs : 0;
            if (m_slowLeft > 0) {
                --m_slowLeft;
                stallUs += m_slowUs;
            }
            if (m_clock) {
                m_clock->advanceNs(stallUs * 1000);
                const std::int64_t nextUs = std::max(m_clock->nowUs() + m_costUs, dueUs + m_intervalUs);
                m_clock->setNs(nextUs * 1000);
            } else if (stallUs > 0) {
                // Inside the callback, as a slow sink holds the decode thread.
                lock.unlock();
                std::this_thread::sleep_for(std::chrono::microseconds(stallUs));
                lock.lock();
            }
            m_last = std::move(token);
            if (m_hold) {
                m_held = true;
                m_changed.notify_all();
                m_changed.wait(lock, [this] { return !m_hold; });
                m_held = false;
            }
        };
    }
    std::vector<Picture> pictures() const
    {
        std::lock_guard lock(m_mutex);
        return m_pictures;
    }
    int count() const
    {
        std::lock_guard lock(m_mutex);
        return int(m_pictures.size());
    }
    int countOfGeneration(std::uint64_t generation) const
    {
        std::lock_guard lock(m_mutex);
        return int(std::count_if(m_pictures.begin(), m_pictures.end(),
                                 [&](const Picture& p) { return p.generation == generation; }));
    }
    FrameTokenPtr last() const
    {
        std::lock_guard lock(m_mutex);
        return m_last;
    }
    void clear()
    {
        std::lock_guard lock(m_mutex);
        m_pictures.clear();
        m_last.reset();
    }
    // Every picture at ptsUs keeps the callback for stallUs. Set before the
    // pictures come.
    void stallOn(std::int64_t ptsUs, std::int64_t stallUs)
    {
        std::lock_guard lock(m_mutex);
        m_stallPtsUs = ptsUs;
        m_stallUs = stallUs;
    }
    // Each of the next `count` pictures keeps the callback for eachUs, as a
    // decoder that has not warmed up takes longer than a frame interval.
    void slowNext(int count, std::int64_t eachUs)
    {
        std::lock_guard lock(m_mutex);
        m_slowLeft = count;
        m_slowUs = eachUs;
    }
    // The decoder reads `clock`, which then moves only here, by the
    // picture: a stall counts on it instead of holding the decode thread,
    // and the next picture is taken up costUs later, or at its turn
    // (intervalUs after this one's due time) when that is later, as the
    // decoder waiting for it would take it up. Set before the pictures come;
    // the clip's pictures must be exactly intervalUs apart, or the decoder
    // would wait for a time that never comes.
    void driveClock(ManualClock* clock, std::int64_t costUs, std::int64_t intervalUs)
    {
        std::lock_guard lock(m_mutex);
        m_clock = clock;
        m_costUs = costUs;
        m_intervalUs = intervalUs;
    }
    // The next picture stays inside the callback until release().
    void holdNext()
    {
        std::lock_guard lock(m_mutex);
        m_hold = true;
    }
    bool waitHeld(int timeoutMs)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return m_held; });
    }
    void release()
    {
        {
            std::lock_guard lock(m_mutex);
            m_hold = false;
            m_last.reset();
        }
        m_changed.notify_all();
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Picture> m_pictures;
    FrameTokenPtr m_last;
    bool m_hold = false;
    bool m_held = false;
    std::int64_t m_stallPtsUs = -1;
    std::int64_t m_stallUs = 0;
    int m_slowLeft = 0;
    std::int64_t m_slowUs = 0;
    ManualClock* m_clock = nullptr;
    std::int64_t m_costUs = 0;
    std::int64_t m_intervalUs = 0;
};

// Records the decoder's signals on the test thread (queued from the
// worker threads that emit them).
class SignalRecorder : public QObject {
public:
    struct Info {
        int codedW, codedH, displayW, displayH;
        qulonglong generation;
    };
    explicit SignalRecorder(FFmpegVideoDecoder* d)
    {
        connect(d, &FFmpegVideoDecoder::decodeError, this, [this](const QString& m) { errors << m; },
                Qt::QueuedConnection);
        connect(
            d, &FFmpegVideoDecoder::sourceFailed, this,
            [this](const MediaFailure& f) {
                errors << f.step;
                failures.push_back(f);
            },
            Qt::QueuedConnection);
        connect(d, &FFmpegVideoDecoder::sourceVideoInfoChanged, this,
                [this](int cw, int ch, int dw, int dh, qulonglong g) { infos.push_back({cw, ch, dw, dh, g}); },
                Qt::QueuedConnection);
        connect(d, &FFmpegVideoDecoder::playbackEndedNaturally, this, [this] { ++ended; }, Qt::QueuedConnection);
    }
    QStringList errors; // the technical texts of both error signals
    std::vector<MediaFailure> failures;
    std::vector<Info> infos;
    int ended = 0;
};

// One decoder with its pool, its picture collector and its signal recorder,
// torn down in that order's reverse (the decoder joins its threads before
// the collector and the pool go).
struct DecoderRig {
    explicit DecoderRig(QSize poolSize = QSize(640, 360))
        : pool(8, poolSize.width(), poolSize.height()), decoder(&pool), recorder(&decoder)
    {
        decoder.setFrameCallback(pictures.callback());
    }
    // Sets the playback request, then the source.
    void open(const QString& source, bool playing = true)
    {
        decoder.setPlayback(0, playing);
        decoder.setSource(source);
    }

    FramePool pool;
    PictureCollector pictures;
    FFmpegVideoDecoder decoder;
    SignalRecorder recorder;
};

// Pulls a decoder's sound as the mixer does, 10 ms every 10 ms of the steady
// clock on its own thread, and keeps the left channel of what it got.
// `WhenQueued` waits, before a pull, until the decoder has queued what it
// takes (at most a second): a decoder that a busy machine keeps from
// running runs dry in real time, which is the benchmarks' to count, while
// sound it queues wrongly (silence played, or a hole filled with it) is
// heard all the same.
class SoundTap {
public:
    enum class Pull { OnTime, WhenQueued };
    explicit SoundTap(FFmpegVideoDecoder& d, Pull p = Pull::OnTime) : decoder(d), pull(p), thread([this] { run(); }) {}
    ~SoundTap() { stop(); }
    SoundTap(const SoundTap&) = delete;
    SoundTap& operator=(const SoundTap&) = delete;

    void stop()
    {
        stopping = true;
        if (thread.joinable())
            thread.join();
    }
    // What was pulled from the first sound on (the silence before the
    // decoder's first picture is left out).
    std::vector<float> heard() const
    {
        std::lock_guard lock(mutex);
        auto first = std::find_if(left.begin(), left.end(), [](float v) { return std::abs(v) > 1e-4f; });
        return std::vector<float>(first, left.end());
    }

private:
    static constexpr int kTickFrames = FFmpegVideoDecoder::kOutputSampleRate / 100;

    void run()
    {
        std::vector<float> buffer(2 * kTickFrames);
        auto due = std::chrono::steady_clock::now();
        while (!stopping) {
            due += std::chrono::milliseconds(10);
            std::this_thread::sleep_until(due);
            if (pull == Pull::WhenQueued) {
                const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(1);
                bool waited = false;
                while (!stopping && FFmpegVideoDecoderProbe::queuedAudioFrames(decoder) < kTickFrames
                       && std::chrono::steady_clock::now() < giveUp) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    waited = true;
                }
                if (waited)
                    due = std::chrono::steady_clock::now();
            }
            decoder.readAudio(buffer.data(), kTickFrames);
            std::lock_guard lock(mutex);
            for (int i = 0; i < kTickFrames; ++i)
                left.push_back(buffer[std::size_t(2 * i)]);
        }
    }

    FFmpegVideoDecoder& decoder;
    const Pull pull;
    std::atomic<bool> stopping{false};
    mutable std::mutex mutex;
    std::vector<float> left; // guarded by mutex
    std::thread thread;
};

namespace decodertest {

// Reads the decoder's audio queue until a sample differs from silence.
inline bool audioArrives(FFmpegVideoDecoder& d, int timeoutMs)
{
    std::vector<float> buffer(960);
    return QTest::qWaitFor(
        [&] {
            d.readAudio(buffer.data(), 480);
            return std::any_of(buffer.begin(), buffer.end(), [](float v) { return std::abs(v) > 1e-4f; });
        },
        timeoutMs);
}

} // namespace decodertest
