#pragma once

#include <atomic>
#include <memory>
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
    // The acquiring load comes first: the checker looks at a read-modify-write
    // before it takes the order the write joins.
    void step() const
    {
        (void)steps.load(std::memory_order_acquire);
        steps.fetch_add(1, std::memory_order_acq_rel);
    }

    mutable std::atomic<unsigned> steps{0};
    F job;
};

template <typename F>
HandedOver<std::decay_t<F>> handedOver(F&& f)
{
    return HandedOver<std::decay_t<F>>(std::forward<F>(f));
}

// A value handed back through Qt: a QFuture's result, stored by the pool's
// thread and read or taken on the GUI thread. Made, copied, moved, read and
// destroyed as steps of one order, as HandedOver is. Each copy steps an atomic
// of its own first (which orders the reads of the copy's own fields), then an
// order all copies share, so the thread that stored a copy can step it once
// more after Qt has given its own lock back (order()), and the thread that
// destroys the stored copy with the future sees that too.
template <typename T>
class Handed {
public:
    // A handle on the order a value's copies share.
    class Order {
    public:
        void step() const { stepOn(*shared); }

    private:
        friend class Handed;
        explicit Order(std::shared_ptr<std::atomic<unsigned>> s)
            : shared(std::move(s))
        {
        }
        std::shared_ptr<std::atomic<unsigned>> shared;
    };

    Handed() { step(); }
    Handed(T v)
        : value(std::move(v))
    {
        step();
    }
    Handed(const Handed& other)
        : shared((other.step(), other.shared))
        , value(other.value)
    {
        step();
    }
    Handed(Handed&& other) noexcept(std::is_nothrow_move_constructible_v<T>)
        : shared((other.step(), other.shared))
        , value(std::move(other.value))
    {
        step();
    }
    ~Handed() { step(); }
    Handed& operator=(const Handed&) = delete;
    Handed& operator=(Handed&&) = delete;

    // Read on the thread that holds this copy.
    const T& get() const
    {
        step();
        return value;
    }
    T take()
    {
        step();
        T taken = std::move(value);
        step();
        return taken;
    }
    Order order() const
    {
        step();
        return Order(shared);
    }

private:
    // The acquiring load comes first: the checker looks at a read-modify-write
    // before it takes the order the write joins.
    static void stepOn(std::atomic<unsigned>& s)
    {
        (void)s.load(std::memory_order_acquire);
        s.fetch_add(1, std::memory_order_acq_rel);
    }
    void step() const
    {
        stepOn(own);
        stepOn(*shared);
    }

    mutable std::atomic<unsigned> own{0};
    std::shared_ptr<std::atomic<unsigned>> shared = std::make_shared<std::atomic<unsigned>>(0);
    T value;
};

// A point one thread passes and another waits for through Qt (a thread's
// end seen by QThread::wait, a pool's waitForDone): passed() last on the
// thread that ends, reached() first on the one that waited.
class HandOverPoint {
public:
    void passed()
    {
        (void)count.load(std::memory_order_acquire);
        count.fetch_add(1, std::memory_order_release);
    }
    void reached() const { (void)count.load(std::memory_order_acquire); }

private:
    std::atomic<unsigned> count{0};
};
