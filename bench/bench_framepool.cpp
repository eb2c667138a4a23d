// Steady-state cost of taking and returning pooled frames, and heap
// allocations per frame (goal: none), beside a memcpy of one frame.

#include "engine/framepool.h"
#include "engine/framequeue.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace {
// Counts every global operator new in the process across threads; relaxed order suffices because
// only differences of totals are read.
std::atomic<long long> g_allocations{0};
}

// Replacing global new counts heap allocations; a zero-byte request asks malloc for 1 byte so that
// success always yields a non-null pointer, and failure throws bad_alloc as operator new must.
void* operator new(std::size_t n)
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}
// Both the unsized and sized forms go to free, matching the malloc in operator new.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using BenchClock = std::chrono::steady_clock;

// Average nanoseconds per operation: elapsed time since t0 divided by n.
double nsSince(BenchClock::time_point t0, long long n)
{
    return std::chrono::duration<double, std::nano>(BenchClock::now() - t0).count() / double(n);
}

void fill(FrameToken& t, int w, int h)
{
    t.width = w;
    t.height = h;
    t.bytesPerLine = w * 4;
    // The resize keeps the geometry and buffer at w x h x 4 bytes.
    t.data.resize(qsizetype(w) * h * 4); // reuses the buffer once it is large enough
}

} // namespace

int main()
{
    const int w = 1920, h = 1080;
    const long long iterations = 2'000'000;

    // One thread: acquire, size, release.
    FramePool pool(18, w, h);
    // Warm-up: each token is released at the end of the loop body, so allocations from the first
    // sizing fall outside the counted loop.
    for (int i = 0; i < 100; ++i) {
        FrameTokenPtr t = pool.acquire();
        fill(*t, w, h);
    }
    long long allocBefore = g_allocations.load();
    auto t0 = BenchClock::now();
    // Acquire, fill, then release as t leaves scope; any allocation here is counted against the
    // goal of none.
    for (long long i = 0; i < iterations; ++i) {
        FrameTokenPtr t = pool.acquire();
        fill(*t, w, h);
    }
    const double singleNs = nsSince(t0, iterations);
    const long long singleAllocs = g_allocations.load() - allocBefore;

    // Reference: one memcpy of a 1080p RGBA frame.
    std::vector<char> src(size_t(w) * h * 4, 1), dst(size_t(w) * h * 4);
    const int copies = 500;
    t0 = BenchClock::now();
    for (int i = 0; i < copies; ++i) {
        src[size_t(i)] = char(i);
        std::memcpy(dst.data(), src.data(), src.size());
    }
    const double memcpyNs = nsSince(t0, copies);

    // Four producers, one consumer through a newest-wins queue of depth 3.
    FramePool shared(18, w, h);
    FrameQueue queue;
    // Depth 3 newest-wins: the consumer takes only the latest frame.
    queue.init(3);
    std::atomic<bool> stop{false};
    std::atomic<long long> produced{0}, skipped{0}, consumed{0};
    std::vector<std::thread> producers;
    // Warm the pool so that every token has its buffer.
    {
        // Tokens are held together so that distinct tokens are taken and sized, not one token
        // returned and taken again.
        std::vector<FrameTokenPtr> warm;
        for (int i = 0; i < 20; ++i) {
            warm.push_back(shared.acquire());
            fill(*warm.back(), w, h);
        }
    }
    const auto runFor = std::chrono::milliseconds(1500);
    for (int p = 0; p < 4; ++p) {
        producers.emplace_back([&] {
            while (!stop.load(std::memory_order_relaxed)) {
                // tryAcquire does not wait: with the pool at its cap the attempt counts as skipped
                // and the thread yields.
                FrameTokenPtr t = shared.tryAcquire();
                if (!t) {
                    skipped.fetch_add(1, std::memory_order_relaxed);
                    std::this_thread::yield();
                    continue;
                }
                fill(*t, w, h);
                queue.push(std::move(t));
                produced.fetch_add(1, std::memory_order_relaxed);
            }
        });
    }
    std::thread consumer([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            // The token is released when the if ends, returning it to the pool.
            if (FrameTokenPtr t = queue.latest())
                consumed.fetch_add(1, std::memory_order_relaxed);
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // deque chunks settle
    // Allocations and frames are counted only in the 1500 ms window after the settling sleep.
    allocBefore = g_allocations.load();
    const long long producedBefore = produced.load();
    t0 = BenchClock::now();
    std::this_thread::sleep_for(runFor);
    const long long steadyProduced = produced.load() - producedBefore;
    const long long multiAllocs = g_allocations.load() - allocBefore;
    // Wall time divided by frames from all four producers together, so this is throughput per
    // frame rather than the cost of one call; a window with no frames divides by 1.
    const double multiNs = std::chrono::duration<double, std::nano>(BenchClock::now() - t0).count()
                           / double(steadyProduced ? steadyProduced : 1);
    // Stop is raised before joining; every thread checks it on each loop iteration.
    stop = true;
    for (auto& t : producers)
        t.join();
    consumer.join();

    std::printf("frame pool, 1920x1080 RGBA tokens\n");
    std::printf("  reference memcpy of one frame:        %10.1f ns\n", memcpyNs);
    std::printf("  1 thread acquire+release:             %10.1f ns  (ratio to memcpy %.5f)\n", singleNs,
                singleNs / memcpyNs);
    std::printf("  1 thread heap allocations per frame:  %10.4f  (%lld in %lld frames)\n",
                double(singleAllocs) / double(iterations), singleAllocs, iterations);
    std::printf("  4 producers + 1 consumer per frame:   %10.1f ns  (ratio to memcpy %.5f), %lld frames, %lld skipped at cap\n",
                multiNs, multiNs / memcpyNs, steadyProduced, skipped.load());
    std::printf("  4+1 heap allocations per frame:       %10.4f  (%lld in %lld frames)\n",
                double(multiAllocs) / double(steadyProduced ? steadyProduced : 1), multiAllocs, steadyProduced);
    return 0;
}
