#include "base/exitdrainedpool.h"

#include <QCoreApplication>
#include <QDebug>
#include <QThread>
#include <QThreadPool>

#include <vector>

namespace exitdrainedpool {

namespace {

// GUI thread only.
std::vector<QThreadPool*>& pools()
{
    static std::vector<QThreadPool*> all;
    return all;
}

} // namespace

QThreadPool* create(const char* name, int maxThreads, int expiryTimeoutMs)
{
    static const bool hooked = [] {
        // Post routines run first thing in the application's destructor,
        // whether or not its event loop ran (the tests' has not).
        qAddPostRoutine(drainAll);
        return true;
    }();
    Q_UNUSED(hooked);
    auto* pool = new QThreadPool;
    pool->setObjectName(QString::fromLatin1(name));
    pool->setMaxThreadCount(maxThreads);
    pool->setExpiryTimeout(expiryTimeoutMs);
    // What these pools do only serves the window: each task takes the
    // background role first thing (platform/threadpriority.h).
    pools().push_back(pool);
    return pool;
}

void drainAll()
{
    for (QThreadPool* pool : pools()) {
        pool->clear();
        if (!pool->waitForDone(kExitWaitMs))
            qWarning().noquote() << "Worker pool" << pool->objectName() << "still runs a task after" << kExitWaitMs
                                 << "ms; left behind";
    }
}

} // namespace exitdrainedpool
