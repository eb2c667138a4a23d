#include "platform/threadpriority.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDebug>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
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

void raise(pid_t tid)
{
    sched_param param{};
    sched_setscheduler(0, SCHED_OTHER, &param); // out of a background policy it was born with, where allowed
    // A thread started by an air thread is born raised; rtkit limits how
    // often it is asked.
    errno = 0;
    const int now = getpriority(PRIO_PROCESS, id_t(tid));
    if (errno == 0 && now <= kAirNice)
        return;
    if (setpriority(PRIO_PROCESS, id_t(tid), kAirNice) == 0)
        return;
    const int error = errno;
    QString why;
    if (raiseThroughRealtimeKit(tid, kAirNice, why))
        return;
    if (!raiseRefusalLogged.exchange(true))
        qInfo().noquote().nospace() << "Thread priority: the air threads stay at the default priority (raising it: "
                                    << QString::fromLocal8Bit(std::strerror(error)) << "; through rtkit: " << why
                                    << "); the background threads are lowered";
}

void lower(pid_t tid)
{
    sched_param param{};
    if (sched_setscheduler(0, SCHED_IDLE, &param) == 0)
        return;
    const int error = errno;
    if (setpriority(PRIO_PROCESS, id_t(tid), kBackgroundNice) != 0 && !lowerRefusalLogged.exchange(true))
        qInfo().noquote() << "Thread priority: a background thread could not be lowered:"
                          << QString::fromLocal8Bit(std::strerror(error));
}

} // namespace

void applyThreadRole(ThreadRole role, const char* name)
{
    const pid_t tid = gettid();
    if (name)
        pthread_setname_np(pthread_self(), name);
    if (role == ThreadRole::Air)
        raise(tid);
    else
        lower(tid);
}

AirWhileStarting::AirWhileStarting()
    : policy(sched_getscheduler(0))
    , nice(getpriority(PRIO_PROCESS, id_t(gettid())))
{
    applyThreadRole(ThreadRole::Air);
}

AirWhileStarting::~AirWhileStarting()
{
    if (policy >= 0) {
        sched_param param{};
        sched_setscheduler(0, policy, &param);
    }
    setpriority(PRIO_PROCESS, id_t(gettid()), nice);
}

} // namespace platform
