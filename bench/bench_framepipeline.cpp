// The frame pipeline under four channels delivering at 60 fps while output
// runs into a sink that only counts:
//  1. GUI-thread time per program frame (compose with a text overlay and
//     submit) and hand-off latency from a decoder thread to the composed
//     program frame, beside a memcpy of one frame;
//  2. resident memory with the channel pool at 1080p, 4K and 8K: peak, and
//     growth between the first and the last quarter of the run, beside the
//     pool's own cap of live frames.
// Usage: bench_framepipeline [seconds per size, default 5; 600 for the long run]

#include "bench/benchmemory.h"
#include "show/framepipeline.h"
#include "engine/framepool.h"
#include "engine/overlaymanager.h"
#include "engine/textoverlaydata.h"
#include "output/iencodersink.h"
#include "support/framepipelinetestaccess.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QGuiApplication>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using SteadyClock = std::chrono::steady_clock;

// Returns steady-clock microseconds since that clock's epoch, so only differences mean anything;
// feeders stamp frames with it and main subtracts the stamp to get hand-off latency in the same
// clock.
std::int64_t nowUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(SteadyClock::now().time_since_epoch()).count();
}

// A sink whose only effect is counting encodeFrame calls; main prints the count as "encoded"
// beside the number of program frames the handler saw.
class CountingSink : public IEncoderSink {
public:
    // Atomic so main can load it while encodeFrame increments it, whichever thread makes that
    // call.
    std::atomic<long long> frames{0};
    bool configure(const QString&, const std::vector<StreamTarget>&, OutputRate) override { return true; }
    void setOutputSize(int, int) override {}
    void setEncoderOptions(const EncoderOptions&) override {}
    void setSegmentation(const SegmentOptions&) override {}
    bool probeEncoder(int, int) override { return true; }
    void setAudioPullCallback(AudioPullCallback) override {}
    void setFatalErrorCallback(std::function<void()>) override {}
    void setStatusCallback(StatusCallback) override {}
    void encodeFrame(FrameTokenPtr&, const std::int16_t*, int, std::int64_t) override { ++frames; }
    void setPictureTime(std::int64_t) override {}
    void setPictureFillsIn() override {}
    void abort() override {}
    void startNewSession() override {}
    void close() override {}
};

// VmRSS is the current resident set; VmHWM in peakResidentKb is the high-water mark since the
// process started, so each size's printed peak also covers every earlier size.
long residentKb() { return bench::procKiB("/proc/self/status", "VmRSS:"); }
long peakResidentKb() { return bench::procKiB("/proc/self/status", "VmHWM:"); }

// Four decoder-like threads, each delivering one frame of the pool's size
// every 1/60 s, stamped with the time of delivery.
class Feeders {
public:
    // Each thread keeps an absolute deadline 16667 us ahead and sleeps until it, so time spent
    // filling does not push later frames back; when acquire yields no frame, that interval is
    // skipped and the schedule still advances.
    Feeders(FramePipeline& pipeline, FramePool& pool)
    {
        for (int j = 0; j < 4; ++j) {
            threads.emplace_back([this, &pipeline, &pool, j] {
                auto next = SteadyClock::now();
                while (!stop.load()) {
                    next += std::chrono::microseconds(16667);
                    if (FrameTokenPtr frame = pool.acquire()) {
                        const auto [w, h] = pool.frameSize();
                        frame->width = w;
                        frame->height = h;
                        frame->bytesPerLine = w * 4;
                        // Grows the buffer only when it is too small: after a switch from 1080p to
                        // 4K, a token holding 8294400 bytes is resized to 33177600.
                        if (frame->data.size() < qsizetype(w) * h * 4)
                            frame->data.resize(qsizetype(w) * h * 4);
                        // Touch every page, as a decoder writing the picture would.
                        char* bytes = frame->data.data();
                        // One write per 4096-byte page: 2025 writes for an 8294400-byte 1080p
                        // frame.
                        for (qsizetype at = 0; at < frame->data.size(); at += 4096)
                            bytes[at] = char(0x40 + j);
                        // The programFrameReady handler in main reads ptsUs on the program frame
                        // and subtracts it from nowUs to get hand-off latency.
                        frame->ptsUs = nowUs();
                        pipeline.onChannelFrame(j, std::move(frame));
                    }
                    std::this_thread::sleep_until(next);
                }
            });
        }
    }
    // Stop is raised first, then each thread is joined, so destruction can wait up to one frame
    // interval for a thread sleeping to its next deadline.
    ~Feeders()
    {
        stop.store(true);
        for (auto& t : threads)
            t.join();
    }

private:
    // Written by the destroying thread and read by all four feeders, hence atomic.
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
};

// Asleep while nothing is due, as the application's own loop is.
void runEventLoopFor(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Sorts a copy and takes index floor(p * n), clamped to n - 1: with 300 samples, p 0.99 gives
// index 297 and p 0.5 gives 150; an empty set gives 0.
double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, std::size_t(p * double(v.size())))];
}

} // namespace

int main(int argc, char** argv)
{
    // Set before QGuiApplication is constructed so it starts without a display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const int seconds = argc > 1 ? std::max(1, atoi(argv[1])) : 5;

    auto sink = std::make_shared<CountingSink>();
    OverlayManager overlays;
    TextOverlayData text;
    text.id = 1;
    text.text = QStringLiteral("QUOrbel benchmark overlay");
    overlays.setTextOverlay(text);

    // The factory hands out the same CountingSink each time, so every output adds to one counter.
    FramePipeline pipeline([sink] { return std::shared_ptr<IEncoderSink>(sink); }, nullptr);
    ProgramState state;
    state.programSource = 1;
    pipeline.applyProgramState(state, &overlays);
    pipeline.setOutputFps(60);
    pipeline.setStreamTargets({StreamTarget{"rtmp://127.0.0.1/live/bench", "flv", 0}});
    // The same pool serves every size; feeders read pool.frameSize for each frame.
    FramePool& pool = FramePipelineTestAccess::channelPool(pipeline);

    // 1. GUI time and hand-off latency at 1080p.
    pipeline.setOutputResolutionSelection(1920, 1080);
    if (!pipeline.startOutputs()) {
        std::fprintf(stderr, "output did not start\n");
        return 1;
    }
    std::vector<double> guiUs, latencyUs;
    SteadyClock::time_point baseAt;
    // GUI time is measured from the latest baseFrameReady to the following programFrameReady, so
    // it depends on the base signal coming first for each frame.
    QObject::connect(&pipeline, &FramePipeline::baseFrameReady, [&](FrameTokenPtr) { baseAt = SteadyClock::now(); });
    QObject::connect(&pipeline, &FramePipeline::programFrameReady, [&](FrameTokenPtr f) {
        guiUs.push_back(std::chrono::duration<double, std::micro>(SteadyClock::now() - baseAt).count());
        latencyUs.push_back(double(nowUs() - f->ptsUs));
    });
    {
        // Feeders live only in this block; its end stops and joins them, and the 50 ms loop after
        // it lets frames still in flight be handled.
        Feeders feeders(pipeline, pool);
        runEventLoopFor(seconds * 1000);
    }
    runEventLoopFor(50);

    std::vector<char> a(1920 * 1080 * 4, 1), b(a.size());
    const int copies = 200;
    const auto c0 = SteadyClock::now();
    for (int i = 0; i < copies; ++i) {
        a[std::size_t(i)] = char(i);
        std::memcpy(b.data(), a.data(), a.size());
    }
    // Average over 200 copies, as the reference for the GUI time per frame.
    const double memcpyUs = std::chrono::duration<double, std::micro>(SteadyClock::now() - c0).count() / copies;
    const double guiMedian = percentile(guiUs, 0.5);
    std::printf("program frames: %zu in %d s (encoded %lld)\n", guiUs.size(), seconds, sink->frames.load());
    std::printf("GUI time per program frame: median %.1f us, p99 %.1f us; memcpy of one 1080p frame %.1f us "
                "(ratio %.2f)\n",
                guiMedian, percentile(guiUs, 0.99), memcpyUs, memcpyUs > 0 ? guiMedian / memcpyUs : 0.0);
    // A ratio of 1.0 would mean the median frame reaches the program one full 60 fps interval
    // after delivery.
    std::printf("hand-off latency decoder -> program frame: median %.0f us, p99 %.0f us; frame interval 16667 us "
                "(ratio %.3f)\n",
                percentile(latencyUs, 0.5), percentile(latencyUs, 0.99), percentile(latencyUs, 0.5) / 16667.0);
    pipeline.stopOutputsAndWait();

    // 2. Memory with the pool at each output size.
    const QSize sizes[] = {{1920, 1080}, {3840, 2160}, {7680, 4320}};
    for (const QSize& size : sizes) {
        pipeline.setOutputResolutionSelection(size.width(), size.height());
        if (!pipeline.startOutputs()) {
            std::fprintf(stderr, "output did not start at %dx%d\n", size.width(), size.height());
            return 1;
        }
        long firstQuarter = 0, lastQuarter = 0;
        {
            Feeders feeders(pipeline, pool);
            // With the default 5 seconds, a quarter is 1250 ms; RSS is sampled after the first
            // quarter and again after the remaining three.
            const int quarterMs = seconds * 250;
            runEventLoopFor(quarterMs);
            firstQuarter = residentKb();
            runEventLoopFor(quarterMs * 3);
            lastQuarter = residentKb();
        }
        runEventLoopFor(50);
        pipeline.stopOutputsAndWait();
        // 1920 x 1080 x 4 bytes is about 7.91 MB per frame; the cap multiplies that by the pool's
        // maxLive.
        const double frameMb = double(size.width()) * size.height() * 4 / (1024.0 * 1024.0);
        const double capMb = frameMb * pool.maxLive();
        std::printf("%dx%d: peak RSS %.0f MB, growth first->last quarter %+.1f MB; pool cap %d frames = %.0f MB "
                    "(peak/cap %.2f)\n",
                    size.width(), size.height(), peakResidentKb() / 1024.0, (lastQuarter - firstQuarter) / 1024.0,
                    pool.maxLive(), capMb, capMb > 0 ? (peakResidentKb() / 1024.0) / capMb : 0.0);
    }
    return 0;
}
