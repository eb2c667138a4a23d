#include "platform/threadpriority.h"

#include "base/exitdrainedpool.h"
#include "base/settingsstore.h"
#include "engine/picturereadpool.h"
#include "support/testsupport.h"

#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <future>
#include <thread>

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

struct Priority {
    int policy = -1;
    int nice = 0;
    QString name;
};

// What the calling thread runs at, as the system tells it.
Priority ownPriority()
{
    Priority p;
    p.policy = sched_getscheduler(0);
    errno = 0;
    p.nice = getpriority(PRIO_PROCESS, id_t(gettid()));
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    p.name = QString::fromLatin1(name);
    return p;
}

// Whether this account may raise a thread above the default by itself; where
// it may not, only rtkit raises (when it runs), and the test cannot know.
bool mayRaise()
{
    bool allowed = false;
    std::thread probe([&] { allowed = setpriority(PRIO_PROCESS, id_t(gettid()), platform::kAirNice) == 0; });
    probe.join();
    return allowed;
}

} // namespace

class TestThreadPriority : public QObject {
    Q_OBJECT

private slots:
    void threadTakesItsRole_data();
    void threadTakesItsRole();
    void backgroundPoolsRunIdle_data();
    void backgroundPoolsRunIdle();
};

void TestThreadPriority::threadTakesItsRole_data()
{
    QTest::addColumn<bool>("bornInBackground");
    QTest::addColumn<bool>("air");

    QTest::newRow("air") << false << true;
    QTest::newRow("background") << false << false;
    // A thread started by a background thread is born idle: the air role
    // must take it out of that policy, not only set its nice value.
    QTest::newRow("air, started by a background thread") << true << true;
}

void TestThreadPriority::threadTakesItsRole()
{
    QFETCH(bool, bornInBackground);
    QFETCH(bool, air);
    const platform::ThreadRole role = air ? platform::ThreadRole::Air : platform::ThreadRole::Background;
    Priority got;
    std::thread parent([&] {
        if (bornInBackground)
            platform::applyThreadRole(platform::ThreadRole::Background);
        std::thread child([&] {
            platform::applyThreadRole(role, "role probe");
            got = ownPriority();
        });
        child.join();
    });
    parent.join();
    QCOMPARE(got.name, QStringLiteral("role probe"));
    if (!air) {
        QCOMPARE(got.policy, SCHED_IDLE);
        return;
    }
    if (!mayRaise()) {
        // rtkit may have raised it; nothing lowered it.
        QVERIFY2(got.nice <= 0, qPrintable(QString::number(got.nice)));
        return;
    }
    QCOMPARE(got.policy, SCHED_OTHER);
    QCOMPARE(got.nice, platform::kAirNice);
}

void TestThreadPriority::backgroundPoolsRunIdle_data()
{
    QTest::addColumn<QString>("pool");
    QTest::newRow("picture reads") << QStringLiteral("picture reads");
    QTest::newRow("a pool drained at the end") << QStringLiteral("drained");
    QTest::newRow("settings writer") << QStringLiteral("settings");
}

void TestThreadPriority::backgroundPoolsRunIdle()
{
    QFETCH(QString, pool);
    // Started from an air thread: a pool's new worker must not inherit it.
    std::promise<int> policy;
    std::future<int> read = policy.get_future();
    const auto readPolicy = [&policy] { policy.set_value(sched_getscheduler(0)); };
    QTemporaryDir dir;
    if (pool == QStringLiteral("settings")) {
        // The writer is made and fed on the GUI thread.
        auto settings = std::make_unique<QSettings>(dir.filePath("s.ini"), QSettings::IniFormat);
        settings->setValue("key", 1);
        settingsstore::syncInBackground(std::move(settings), [&](QSettings&) { readPolicy(); });
    } else {
        QThreadPool* target = pool == QStringLiteral("picture reads")
            ? &pictureReadPool()
            : exitdrainedpool::create("priority test", 1);
        std::thread starter([&] {
            platform::applyThreadRole(platform::ThreadRole::Air);
            target->start(readPolicy);
        });
        starter.join();
    }
    QCOMPARE(read.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    QCOMPARE(read.get(), SCHED_IDLE);
}

QUORB_TEST_MAIN(TestThreadPriority)
#include "tst_threadpriority.moc"
