#pragma once

#include <atomic>
#include <cstdint>

// The time every timing decision reads, in nanoseconds. The program reads
// the steady clock (Clock::steady()); a test hands a component a ManualClock
// instead and steps it by hand, so that what the component decides depends
// only on the steps, never on how busy the machine is.
//
// A decision object takes the time it decides on as an argument (nowNs); its
// owner reads that time from the Clock it was given. Components keep a
// pointer to their clock: the clock outlives them (the steady clock lives for
// the whole process; a test's ManualClock outlives what it drives).
class Clock {
public:
    virtual ~Clock() = default;
    // Any thread.
    virtual std::int64_t nowNs() const = 0;
    std::int64_t nowUs() const { return nowNs() / 1000; }
    std::int64_t nowMs() const { return nowNs() / 1000000; }

    // The process's steady clock, the same epoch as steadyNowNs().
    static const Clock& steady();
};

// A clock that moves only when told. Any thread may read it; the test's
// thread steps it.
class ManualClock final : public Clock {
public:
    explicit ManualClock(std::int64_t startNs = 0) : m_nowNs(startNs) {}
    std::int64_t nowNs() const override { return m_nowNs.load(std::memory_order_acquire); }
    void setNs(std::int64_t ns) { m_nowNs.store(ns, std::memory_order_release); }
    void advanceNs(std::int64_t ns) { m_nowNs.fetch_add(ns, std::memory_order_acq_rel); }
    void advanceMs(std::int64_t ms) { advanceNs(ms * 1000000); }

private:
    std::atomic<std::int64_t> m_nowNs;
};
