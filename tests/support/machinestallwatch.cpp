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
    : m_startNs(nowNs())
{
    m_thread = std::thread([this] { run(); });
}

MachineStallWatch::~MachineStallWatch()
{
    m_stop = true;
    m_thread.join();
}

std::int64_t MachineStallWatch::nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void MachineStallWatch::run()
{
    sched_param param{};
    param.sched_priority = sched_get_priority_min(SCHED_FIFO);
    m_realTime = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
    std::int64_t last = nowNs();
    while (!m_stop.load()) {
        std::this_thread::sleep_for(std::chrono::nanoseconds(kTickNs));
        const std::int64_t now = nowNs();
        if (now - last - kTickNs > kMinStallNs) {
            const std::lock_guard lock(m_mutex);
            m_stalls.push_back({last + kTickNs, now});
        }
        last = now;
    }
}

double MachineStallWatch::stalledMsBetween(std::int64_t fromNs, std::int64_t toNs) const
{
    const std::lock_guard lock(m_mutex);
    std::int64_t total = 0;
    for (const Stall& s : m_stalls)
        total += std::max<std::int64_t>(0, std::min(s.toNs, toNs) - std::max(s.fromNs, fromNs));
    return total / 1e6;
}

double MachineStallWatch::longestStallMsBetween(std::int64_t fromNs, std::int64_t toNs) const
{
    const std::lock_guard lock(m_mutex);
    std::int64_t longest = 0;
    for (const Stall& s : m_stalls)
        longest = std::max(longest, std::min(s.toNs, toNs) - std::max(s.fromNs, fromNs));
    return longest / 1e6;
}

int MachineStallWatch::framesStoodStillBetween(std::int64_t fromNs, std::int64_t toNs, double frameIntervalMs) const
{
    const std::lock_guard lock(m_mutex);
    int frames = 0;
    for (const Stall& s : m_stalls) {
        const std::int64_t ns = std::min(s.toNs, toNs) - std::max(s.fromNs, fromNs);
        if (ns > 0)
            frames += int(std::ceil(ns / 1e6 / frameIntervalMs));
    }
    return frames;
}

double MachineStallWatch::stalledMsSinceStart() const
{
    return stalledMsBetween(m_startNs, nowNs());
}

QString MachineStallWatch::describe(std::int64_t fromNs, std::int64_t toNs) const
{
    int count = 0;
    {
        const std::lock_guard lock(m_mutex);
        for (const Stall& s : m_stalls)
            count += s.toNs > fromNs && s.fromNs < toNs;
    }
    return QString("the machine stood still %1 times for %2 ms, longest %3 ms%4")
        .arg(count)
        .arg(stalledMsBetween(fromNs, toNs), 0, 'f', 0)
        .arg(longestStallMsBetween(fromNs, toNs), 0, 'f', 0)
        .arg(m_realTime.load() ? "" : " (watched at normal priority)");
}

MachineStallWatch& machineStallWatch()
{
    static MachineStallWatch watch;
    return watch;
}

} // namespace testsupport
