#pragma once

// Watches for the times the whole machine stops running this process.
//
// A virtual machine whose host takes its cores away stops every thread at
// once, for up to a few hundred milliseconds, even when nothing runs on it.
// A test that checks real-time pacing cannot tell such a stop from a fault of
// ours by its own clock alone. The watch runs one thread on each core the
// process may use, pinned there at real-time priority; each sleeps a
// millisecond at a time and records every wake-up that came late. Our own
// threads cannot hold a real-time thread off its core, so what they record is
// time the machine took. The host may also stop one core and not the others,
// and any thread of ours may have been on it: a window's stops are those of
// any core, overlapping ones merged.
// A pacing test adds what was taken within its window to its tolerance and
// names it in its failure message: a fault of ours still fails it on a machine
// that keeps running.
//
// Threads: the watch threads write the list of stops under m_mutex; any
// thread may read the figures.

#include <QString>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace testsupport {

class MachineStallWatch {
public:
    // A wake-up later than this counts as a stop.
    static constexpr std::int64_t kMinStallNs = 4'000'000;

    MachineStallWatch();
    ~MachineStallWatch();
    MachineStallWatch(const MachineStallWatch&) = delete;
    MachineStallWatch& operator=(const MachineStallWatch&) = delete;

    // steady_clock in nanoseconds, the clock the stops are recorded on.
    static std::int64_t nowNs();

    // Milliseconds the machine stood still between two steady_clock times.
    double stalledMsBetween(std::int64_t fromNs, std::int64_t toNs) const;
    // The longest single stop between two times, in milliseconds.
    double longestStallMsBetween(std::int64_t fromNs, std::int64_t toNs) const;
    // The frame intervals of this length that fit into the stops between two
    // times, each stop's share rounded up: how many frame slots a paced
    // producer can have passed over (or repeated) there.
    int framesStoodStillBetween(std::int64_t fromNs, std::int64_t toNs, double frameIntervalMs) const;
    // Of the gaps between consecutive steady_clock ticks (an event-loop
    // probe's), the longest less the time the machine stood still within it:
    // the longest time a thread of ours held the loop.
    struct Hold {
        double heldMs = 0;
        std::int64_t fromNs = 0;
        std::int64_t toNs = 0;
    };
    Hold longestHold(const std::vector<std::int64_t>& ticksNs) const;
    // Whether the watch threads run at real-time priority; at normal priority
    // a busy process of ours would be counted as a stop of the machine.
    bool realTime() const { return m_realTime.load(); }
    // "the machine stood still 3 times for 310 ms, longest 150 ms" for the
    // window, for failure messages.
    QString describe(std::int64_t fromNs, std::int64_t toNs) const;

private:
    struct Stall {
        std::int64_t fromNs;
        std::int64_t toNs;
    };
    void run(int cpu);
    // Each stop between two times, in milliseconds, cut to the window.
    std::vector<double> stallsMsBetween(std::int64_t fromNs, std::int64_t toNs) const;
    // The stops of every core within the window, cut to it, overlapping
    // ones merged, in time order; m_mutex held.
    std::vector<Stall> mergedWithin(std::int64_t fromNs, std::int64_t toNs) const;

    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_realTime{false};
    mutable std::mutex m_mutex;
    std::vector<Stall> m_stalls; // guarded by m_mutex
    std::vector<std::thread> m_threads;
};

// The process's watch, started on first use: call it before the measured
// window opens (initTestCase is a good place).
MachineStallWatch& machineStallWatch();

} // namespace testsupport
