#include "base/settingsstore.h"
#include "base/handover.h"

#include <QCoreApplication>
#include <QPointer>
#include <QSettings>
#include <QThread>
#include <QThreadPool>

#include <sys/resource.h>
#include <unistd.h>

namespace settingsstore {

namespace {

// The nice value of platform::kBackgroundNice.
constexpr int kWriterNice = 10;

// One thread, so writes land in order. Owned by the application object,
// whose destruction waits for the writes still queued.
QThreadPool* writer()
{
    static QPointer<QThreadPool> pool;
    QCoreApplication* app = QCoreApplication::instance();
    if (!app)
        return nullptr;
    if (!pool) {
        // Thread owner: base/settingsstore.cpp
        pool = new QThreadPool(app);
        pool->setMaxThreadCount(1);
        pool->setObjectName(QStringLiteral("settings writer"));
    }
    return pool;
}

} // namespace

void syncInBackground(std::unique_ptr<QSettings> settings, std::function<void(QSettings&)> afterSync)
{
    if (!settings)
        return;
    QThreadPool* pool = writer();
    if (!pool || settings->thread() != QThread::currentThread()) {
        settings->sync();
        if (afterSync)
            afterSync(*settings);
        return;
    }
    // The object takes no events from here on (its own deferred write
    // included): the writer thread syncs and deletes it.
    settings->moveToThread(nullptr);
    QSettings* handed = settings.release();
    pool->start(handedOver([handed, afterSync = std::move(afterSync)] {
        // The background's priority (platform::ThreadRole::Background,
        // which this level does not reach): the writer's thread is born at
        // the GUI thread's.
        setpriority(PRIO_PROCESS, id_t(gettid()), kWriterNice);
        std::unique_ptr<QSettings> owned(handed);
        owned->sync();
        if (afterSync)
            afterSync(*owned);
    }));
}

void waitForBackgroundSyncs()
{
    if (QThreadPool* pool = writer())
        pool->waitForDone();
}

} // namespace settingsstore
