#pragma once

#include <atomic>
#include <type_traits>
#include <utility>

// Hand-overs between threads that go through Qt: a job started on a
// QThreadPool, a call queued to another thread's objects, a thread's end
// awaited with QThread::wait. Qt orders them with its own locks, and the
// system's Qt is built without the race checker's instrumentation, so the
// checker sees a job's captures and whatever they point to written on one
// thread and read on another with nothing in between. These carry an
// atomic of their own, released by the handing thread once everything is
// written and acquired by the taking thread before it reads anything: an
// order both the language and the checker see, whatever Qt does inside.

// A callable handed to another thread. Each step of its life is a step of
// the order: made, copied or moved (QtConcurrent moves it on the pool's
// thread), run, destroyed; each sees everything done with it before, on
// whichever thread. So the thread that runs it sees what the handing thread
// wrote before it was made, and a caller of a blocking queued call that
// deletes it afterwards sees what the run read.
template <typename F>
class HandedOver {
public:
    explicit HandedOver(F f)
        : job(std::move(f))
    {
        step();
    }
    HandedOver(const HandedOver& other)
        : job((other.step(), other.job))
    {
        other.step();
        step();
    }
    HandedOver(HandedOver&& other) noexcept(std::is_nothrow_move_constructible_v<F>)
        : job((other.step(), std::move(other.job)))
    {
        other.step();
        step();
    }
    ~HandedOver() { step(); }
    HandedOver& operator=(const HandedOver&) = delete;
    HandedOver& operator=(HandedOver&&) = delete;

    decltype(auto) operator()()
    {
        step();
        struct StepAfter {
            const HandedOver* self;
            ~StepAfter() { self->step(); }
        } after{this};
        return job();
    }

private:
    void step() const { steps.fetch_add(1, std::memory_order_acq_rel); }

    mutable std::atomic<unsigned> steps{0};
    F job;
};

template <typename F>
HandedOver<std::decay_t<F>> handedOver(F&& f)
{
    return HandedOver<std::decay_t<F>>(std::forward<F>(f));
}

// A point one thread passes and another waits for through Qt (a thread's
// end seen by QThread::wait, a pool's waitForDone): passed() last on the
// thread that ends, reached() first on the one that waited.
class HandOverPoint {
public:
    void passed() { count.fetch_add(1, std::memory_order_release); }
    void reached() const { (void)count.load(std::memory_order_acquire); }

private:
    std::atomic<unsigned> count{0};
};
