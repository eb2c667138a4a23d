#include "platform/threadpriority.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDebug>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform {

namespace {

constexpr int kRealtimeKitReplyMs = 1000;

// Set once the service has told us it is not there, so later threads do not
// ask again. Any thread.
std::atomic<bool> realtimeKitAbsent{false};
std::atomic<bool> raiseRefusalLogged{false};
std::atomic<bool> lowerRefusalLogged{false};

// rtkit sets the nice value of one thread of ours on our behalf, once it has
// checked with polkit that the session may.
bool raiseThroughRealtimeKit(pid_t tid, int nice, QString& why)
{
    if (realtimeKitAbsent.load(std::memory_order_relaxed)) {
        why = QStringLiteral("the real-time service is not running");
        return false;
    }
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) {
        realtimeKitAbsent.store(true, std::memory_order_relaxed);
        why = QStringLiteral("no system bus");
        return false;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.RealtimeKit1"), QStringLiteral("/org/freedesktop/RealtimeKit1"),
        QStringLiteral("org.freedesktop.RealtimeKit1"), QStringLiteral("MakeThreadHighPriority"));
    call << quint64(tid) << qint32(nice);
    const QDBusMessage reply = bus.call(call, QDBus::Block, kRealtimeKitReplyMs);
    if (reply.type() != QDBusMessage::ErrorMessage)
        return true;
    why = reply.errorName() + QLatin1Char(' ') + reply.errorMessage();
    if (reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown")
        || reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner"))
        realtimeKitAbsent.store(true, std::memory_order_relaxed);
    return false;
}

// The fair scheduler of Linux 6.12 and later runs a thread that asks for a
// shorter time slice first when it wakes beside busy threads (their slices
// are some 3 ms), instead of after the running one's slice: an air thread
// woken for its picture or its sound then runs within a fraction of a
// millisecond on a busy machine. Any account may ask; older kernels ignore
// it. The nice value is passed as it is.
struct SchedulingAttributes { // the kernel's struct sched_attr, first version
    std::uint32_t size;
    std::uint32_t policy;
    std::uint64_t flags;
    std::int32_t nice;
    std::uint32_t priority;
    std::uint64_t runtime;
    std::uint64_t deadline;
    std::uint64_t period;
};

// 0 asks for the kernel's own slice.
void askForSlice(pid_t tid, std::uint64_t sliceNs)
{
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, id_t(tid));
    if (errno != 0)
        return;
    SchedulingAttributes attr{};
    attr.size = sizeof(attr);
    attr.policy = SCHED_OTHER;
    attr.nice = nice;
    attr.runtime = sliceNs;
    syscall(SYS_sched_setattr, tid, &attr, 0u);
}

// The slice the thread runs with; 0 where the kernel tells none.
std::uint64_t currentSlice(pid_t tid)
{
    SchedulingAttributes attr{};
    if (syscall(SYS_sched_getattr, tid, &attr, unsigned(sizeof(attr)), 0u) != 0)
        return 0;
    return attr.runtime;
}

// sliceNs: kAirSliceNs, or 0 for the kernel's own.
void raise(pid_t tid, std::uint64_t sliceNs)
{
    sched_param param{};
    sched_setscheduler(0, SCHED_OTHER, &param); // out of a background policy it was born with, where allowed
    // A thread started by an air thread is born raised; rtkit limits how
    // often it is asked.
    errno = 0;
    const int now = getpriority(PRIO_PROCESS, id_t(tid));
    if (errno == 0 && now <= kAirNice) {
        askForSlice(tid, sliceNs);
        return;
    }
    if (setpriority(PRIO_PROCESS, id_t(tid), kAirNice) == 0) {
        askForSlice(tid, sliceNs);
        return;
    }
    const int error = errno;
    QString why;
    const bool raised = raiseThroughRealtimeKit(tid, kAirNice, why);
    askForSlice(tid, sliceNs);
    if (raised)
        return;
    if (!raiseRefusalLogged.exchange(true))
        qInfo().noquote().nospace() << "Thread priority: the air threads stay at the default priority (raising it: "
                                    << QString::fromLocal8Bit(std::strerror(error)) << "; through rtkit: " << why
                                    << "); the background threads are lowered";
}

void lower(pid_t tid)
{
    // Out of SCHED_IDLE where the thread was born in it and the account may
    // leave it; lowering the nice value is always allowed.
    if (sched_getscheduler(0) != SCHED_OTHER) {
        sched_param param{};
        sched_setscheduler(0, SCHED_OTHER, &param);
    }
    errno = 0;
    const int now = getpriority(PRIO_PROCESS, id_t(tid));
    if (errno == 0 && now >= kBackgroundNice)
        return;
    if (setpriority(PRIO_PROCESS, id_t(tid), kBackgroundNice) != 0 && !lowerRefusalLogged.exchange(true))
        qInfo().noquote() << "Thread priority: a background thread could not be lowered:"
                          << QString::fromLocal8Bit(std::strerror(errno));
}

} // namespace

void applyThreadRole(ThreadRole role, const char* name)
{
    const pid_t tid = gettid();
    if (name)
        pthread_setname_np(pthread_self(), name);
    switch (role) {
    case ThreadRole::Air: raise(tid, kAirSliceNs); break;
    case ThreadRole::AirWorker: raise(tid, 0); break;
    case ThreadRole::Background: lower(tid); break;
    }
}

StartingThreadsAs::StartingThreadsAs(ThreadRole role, const char* threadsName)
    : policy(sched_getscheduler(0))
    , nice(getpriority(PRIO_PROCESS, id_t(gettid())))
    , shortSlice(currentSlice(gettid()) == kAirSliceNs)
{
    pthread_getname_np(pthread_self(), name, sizeof name);
    applyThreadRole(role, threadsName);
}

StartingThreadsAs::~StartingThreadsAs()
{
    pthread_setname_np(pthread_self(), name);
    // One call puts the policy and the slice back (setting the policy alone
    // leaves the slice as it is); it sets the nice value only under the
    // default policy and SCHED_BATCH, so that is set again after it.
    SchedulingAttributes attr{};
    attr.size = sizeof(attr);
    attr.policy = std::uint32_t(policy);
    attr.nice = nice;
    attr.runtime = shortSlice ? kAirSliceNs : 0;
    if (policy >= 0 && syscall(SYS_sched_setattr, 0, &attr, 0u) != 0) {
        sched_param param{};
        sched_setscheduler(0, policy, &param);
    }
    setpriority(PRIO_PROCESS, id_t(gettid()), nice);
}

} // namespace platform
