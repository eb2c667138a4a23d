/*
 * Detects spans when the whole machine stopped running the test. One thread for each allowed CPU,
 * pinned to that CPU and asked for the lowest real-time priority, sleeps in 1 ms ticks and records
 * a stall whenever a tick wakes more than kMinStallNs late. The queries clip the recorded stalls
 * to a window, merge overlaps across CPUs and report a total, the longest stall, a list, or a
 * count of lost frame intervals, so a timing test can set aside time when the machine itself was
 * frozen. One shared instance lives for the rest of the process.
 */
#include "machinestallwatch.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cmath>
#include <chrono>

namespace testsupport {

namespace {
constexpr std::int64_t kTickNs = 1'000'000;
} // namespace

MachineStallWatch::MachineStallWatch()
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    // Only CPUs this process may use get a watcher, so a narrower affinity mask yields fewer
    // threads.
    sched_getaffinity(0, sizeof allowed, &allowed);
    bool realTime = true;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &allowed))
            continue;
        m_threads.emplace_back([this, cpu] { run(cpu); });
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        pthread_setaffinity_np(m_threads.back().native_handle(), sizeof one, &one);
        sched_param param{};
        param.sched_priority = sched_get_priority_min(SCHED_FIFO);
        // m_realTime ends true only if every thread got SCHED_FIFO; a single refusal marks the
        // whole watch as running at normal priority.
        realTime = pthread_setschedparam(m_threads.back().native_handle(), SCHED_FIFO, &param) == 0 && realTime;
    }
    m_realTime = realTime;
}

MachineStallWatch::~MachineStallWatch()
{
    // Each thread sees the flag at its next tick and leaves its loop, so the joins end within
    // about a tick.
    m_stop = true;
    for (std::thread& thread : m_threads)
        thread.join();
}

std::int64_t MachineStallWatch::nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void MachineStallWatch::run(int cpu)
{
    // The first tick may still run on another core, before the pinning.
    std::this_thread::sleep_for(std::chrono::nanoseconds(kTickNs));
    std::int64_t last = nowNs();
    while (!m_stop.load()) {
        std::this_thread::sleep_for(std::chrono::nanoseconds(kTickNs));
        const std::int64_t now = nowNs();
        // A 1 ms tick that took 6 ms is 5 ms late; it counts only if that exceeds kMinStallNs and
        // the thread woke on its own CPU, so a wake on another core is not taken for a stall.
        if (now - last - kTickNs > kMinStallNs && sched_getcpu() == cpu) {
            const std::lock_guard lock(m_mutex);
            // The stall spans from when the tick should have ended to when it did.
            m_stalls.push_back({last + kTickNs, now});
        }
        last = now;
    }
}

// Reads m_stalls without locking; every caller shown already holds m_mutex.
std::vector<MachineStallWatch::Stall> MachineStallWatch::mergedWithin(std::int64_t fromNs, std::int64_t toNs) const
{
    std::vector<Stall> within;
    for (const Stall& s : m_stalls) {
        // Clips each stall to the window; a stall wholly outside leaves an empty or negative span
        // and is dropped.
        const Stall cut{std::max(s.fromNs, fromNs), std::min(s.toNs, toNs)};
        if (cut.toNs > cut.fromNs)
            within.push_back(cut);
    }
    std::sort(within.begin(), within.end(), [](const Stall& a, const Stall& b) { return a.fromNs < b.fromNs; });
    std::vector<Stall> merged;
    for (const Stall& s : within) {
        // Stalls seen by several CPUs at once overlap, and merging counts them once: spans of
        // 10..15 ms and 12..20 ms become 10..20 ms.
        if (!merged.empty() && s.fromNs <= merged.back().toNs)
            merged.back().toNs = std::max(merged.back().toNs, s.toNs);
        else
            merged.push_back(s);
    }
    return merged;
}

double MachineStallWatch::stalledMsBetween(std::int64_t fromNs, std::int64_t toNs) const
{
    const std::lock_guard lock(m_mutex);
    std::int64_t total = 0;
    for (const Stall& s : mergedWithin(fromNs, toNs))
        total += s.toNs - s.fromNs;
    return total / 1e6;
}

double MachineStallWatch::longestStallMsBetween(std::int64_t fromNs, std::int64_t toNs) const
{
    const std::lock_guard lock(m_mutex);
    std::int64_t longest = 0;
    for (const Stall& s : mergedWithin(fromNs, toNs))
        longest = std::max(longest, s.toNs - s.fromNs);
    return longest / 1e6;
}

std::vector<double> MachineStallWatch::stallsMsBetween(std::int64_t fromNs, std::int64_t toNs) const
{
    const std::lock_guard lock(m_mutex);
    std::vector<double> stalls;
    for (const Stall& s : mergedWithin(fromNs, toNs))
        stalls.push_back((s.toNs - s.fromNs) / 1e6);
    return stalls;
}

int MachineStallWatch::framesStoodStillBetween(std::int64_t fromNs, std::int64_t toNs, double frameIntervalMs) const
{
    int frames = 0;
    // Each stall is rounded up to whole frames: at 16.7 ms per frame a 20 ms stall counts as 2.
    for (const double ms : stallsMsBetween(fromNs, toNs))
        frames += int(std::ceil(ms / frameIntervalMs));
    return frames;
}

MachineStallWatch::Hold MachineStallWatch::longestHold(const std::vector<std::int64_t>& ticksNs) const
{
    Hold longest;
    // Fewer than two ticks leave the default Hold.
    for (std::size_t i = 1; i < ticksNs.size(); ++i) {
        // Wall time between ticks minus the machine's stalled time in that span: ticks 50 ms apart
        // with 30 ms stalled count as a 20 ms hold.
        const double heldMs = (ticksNs[i] - ticksNs[i - 1]) / 1e6 - stalledMsBetween(ticksNs[i - 1], ticksNs[i]);
        if (heldMs > longest.heldMs)
            longest = {heldMs, ticksNs[i - 1], ticksNs[i]};
    }
    return longest;
}

QString MachineStallWatch::describe(std::int64_t fromNs, std::int64_t toNs) const
{
    return QString("the machine stood still %1 times for %2 ms, longest %3 ms%4")
        .arg(stallsMsBetween(fromNs, toNs).size())
        .arg(stalledMsBetween(fromNs, toNs), 0, 'f', 0)
        .arg(longestStallMsBetween(fromNs, toNs), 0, 'f', 0)
        .arg(m_realTime.load() ? "" : " (watched at normal priority)");
}

MachineStallWatch& machineStallWatch()
{
    // Built on first use and kept until exit, so its threads run for the rest of the process.
    static MachineStallWatch watch;
    return watch;
}

} // namespace testsupport
