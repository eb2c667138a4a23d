#include "platform/threadpriority.h"

#include "base/settingsstore.h"
#include "engine/compositioncontroller.h"
#include "show/programdirector.h"
#include "ui/glyphwarmup.h"
#include "support/programdirectortestaccess.h"
#include "support/testsupport.h"

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusError>
#include <QImage>
#include <QSettings>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QWidget>
#include <QtTest>

#include <atomic>
#include <cstdint>
#include <future>
#include <thread>

#include <linux/capability.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

struct Priority {
    int policy = -1;
    int nice = 0;
    QString name;
    qulonglong tid = 0;
    unsigned long long sliceNs = 0; // 0: the kernel tells no slice
};

// The slice a thread that asks for none runs with; 0 where the kernel
// tells none (and takes none asked for).
unsigned long long defaultSlice()
{
    unsigned long long slice = 0;
    std::thread probe([&] { slice = testsupport::threadSliceNs(0); });
    probe.join();
    return slice;
}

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
    p.tid = qulonglong(gettid());
    p.sliceNs = testsupport::threadSliceNs(0);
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

// Takes CAP_SYS_NICE from the calling thread alone (capabilities are per
// thread), so that it may raise itself no further than an ordinary user.
bool dropNiceCapability()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &header, data) != 0)
        return false;
    data[CAP_SYS_NICE / 32].effective &= ~(1u << (CAP_SYS_NICE % 32));
    data[CAP_SYS_NICE / 32].permitted &= ~(1u << (CAP_SYS_NICE % 32));
    return syscall(SYS_capset, &header, data) == 0 && setpriority(PRIO_PROCESS, id_t(gettid()), -1) != 0;
}

} // namespace

// Stands in for rtkit on a private bus: raises the thread it is asked for,
// or refuses as rtkit does when polkit says no.
class FakeRealtimeKit : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.RealtimeKit1")

public:
    bool refuse = false;
    std::atomic<qulonglong> askedThread{0};
    std::atomic<int> askedPriority{0};

public slots:
    void MakeThreadHighPriority(qulonglong thread, int priority)
    {
        askedThread = thread;
        askedPriority = priority;
        if (refuse)
            sendErrorReply(QDBusError::AccessDenied, QStringLiteral("not authorized"));
        else
            setpriority(PRIO_PROCESS, id_t(thread), priority);
    }
};

class TestThreadPriority : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void threadTakesItsRole_data();
    void threadTakesItsRole();
    void codecThreadsStartInTheirRole_data();
    void codecThreadsStartInTheirRole();
    void backgroundWorkRunsLowered_data();
    void backgroundWorkRunsLowered();
    // In this order: once the service is found missing, it is not asked
    // again.
    void unprivilegedAirThreadAsksTheRealtimeService();
    void refusedRaiseLeavesTheDefault();
    void missingRealtimeServiceLeavesTheDefault();

private:
    // The priority a thread without the right to raise itself ends at.
    Priority unprivilegedAir();

    QTemporaryDir busDir;
    testsupport::PeerProcess bus;
    FakeRealtimeKit service;
};

void TestThreadPriority::initTestCase()
{
    const QString address = QStringLiteral("unix:path=%1/bus").arg(busDir.path());
    QVERIFY2(bus.start(QStringLiteral("dbus-daemon"),
                       {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--address=") + address},
                       0, testsupport::PeerProcess::Wait::None),
             qPrintable(bus.errorString()));
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(busDir.filePath("bus")), kEventuallyMs);
    // The program asks on the system bus: here it is the private one.
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", address.toUtf8());
    QDBusConnection connection = QDBusConnection::connectToBus(address, QStringLiteral("fake rtkit"));
    QVERIFY2(connection.isConnected(), qPrintable(connection.lastError().message()));
    QVERIFY(connection.registerObject(QStringLiteral("/org/freedesktop/RealtimeKit1"), &service,
                                      QDBusConnection::ExportAllSlots));
    QVERIFY(connection.registerService(QStringLiteral("org.freedesktop.RealtimeKit1")));
}

void TestThreadPriority::cleanupTestCase() { bus.stop(); }

Priority TestThreadPriority::unprivilegedAir()
{
    std::atomic<bool> done{false};
    bool dropped = false;
    Priority got;
    std::thread thread([&] {
        dropped = dropNiceCapability();
        if (dropped) {
            platform::applyThreadRole(platform::ThreadRole::Air);
            got = ownPriority();
        }
        done = true;
    });
    // The service answers on this thread.
    const bool ended = QTest::qWaitFor([&] { return done.load(); }, 10000);
    thread.join();
    if (!ended || !dropped)
        qWarning("the thread could not give up its right to raise itself");
    return ended && dropped ? got : Priority{};
}

void TestThreadPriority::unprivilegedAirThreadAsksTheRealtimeService()
{
    const Priority got = unprivilegedAir();
    QCOMPARE(got.policy, SCHED_OTHER);
    QCOMPARE(service.askedThread.load(), got.tid);
    QCOMPARE(service.askedPriority.load(), platform::kAirNice);
    QCOMPARE(got.nice, platform::kAirNice);
}

void TestThreadPriority::refusedRaiseLeavesTheDefault()
{
    service.refuse = true;
    const Priority got = unprivilegedAir();
    service.refuse = false;
    QCOMPARE(got.policy, SCHED_OTHER);
    QCOMPARE(service.askedThread.load(), got.tid);
    QCOMPARE(got.nice, 0);
    // The short slice needs no right to raise.
    if (defaultSlice() != 0)
        QCOMPARE(got.sliceNs, platform::kAirSliceNs);
}

void TestThreadPriority::missingRealtimeServiceLeavesTheDefault()
{
    QVERIFY(QDBusConnection(QStringLiteral("fake rtkit")).unregisterService(QStringLiteral("org.freedesktop.RealtimeKit1")));
    service.askedThread = 0;
    const Priority got = unprivilegedAir();
    QCOMPARE(got.policy, SCHED_OTHER);
    QCOMPARE(got.nice, 0);
    QCOMPARE(service.askedThread.load(), 0ull);
}

void TestThreadPriority::threadTakesItsRole_data()
{
    QTest::addColumn<bool>("bornInBackground");
    QTest::addColumn<platform::ThreadRole>("role");

    QTest::newRow("air") << false << platform::ThreadRole::Air;
    QTest::newRow("air worker") << false << platform::ThreadRole::AirWorker;
    QTest::newRow("background") << false << platform::ThreadRole::Background;
    QTest::newRow("air, started by a background thread") << true << platform::ThreadRole::Air;
    // A thread born idle (a Qt pool's idle priority) leaves that policy: the
    // background role is an ordinary one, never idle.
    QTest::newRow("background, born idle") << true << platform::ThreadRole::Background;
}

void TestThreadPriority::threadTakesItsRole()
{
    QFETCH(bool, bornInBackground);
    QFETCH(platform::ThreadRole, role);
    Priority got;
    std::thread parent([&] {
        if (bornInBackground && role == platform::ThreadRole::Background) {
            sched_param param{};
            QCOMPARE(sched_setscheduler(0, SCHED_IDLE, &param), 0);
        } else if (bornInBackground) {
            platform::applyThreadRole(platform::ThreadRole::Background);
        }
        std::thread child([&] {
            platform::applyThreadRole(role, "role probe");
            got = ownPriority();
        });
        child.join();
    });
    parent.join();
    QCOMPARE(got.name, QStringLiteral("role probe"));
    if (role == platform::ThreadRole::Background) {
        // Below the default, but never idle: a busy machine leaves an idle
        // thread stopped for a second, inside whatever lock it holds. An
        // account without the right to raise may not leave the idle policy
        // it was born in.
        if (!bornInBackground || mayRaise())
            QCOMPARE(got.policy, SCHED_OTHER);
        QCOMPARE(got.nice, platform::kBackgroundNice);
        return;
    }
    if (!mayRaise()) {
        // rtkit may have raised it; nothing lowered it.
        QVERIFY2(got.nice <= 0, qPrintable(QString::number(got.nice)));
        return;
    }
    QCOMPARE(got.policy, SCHED_OTHER);
    QCOMPARE(got.nice, platform::kAirNice);
    if (defaultSlice() != 0)
        QCOMPARE(got.sliceNs, role == platform::ThreadRole::Air ? platform::kAirSliceNs : defaultSlice());
}

void TestThreadPriority::codecThreadsStartInTheirRole_data()
{
    QTest::addColumn<int>("openerRole"); // -1: the default, as the GUI thread
    QTest::addColumn<platform::ThreadRole>("role");
    const platform::ThreadRole air = platform::ThreadRole::Air;
    const platform::ThreadRole worker = platform::ThreadRole::AirWorker;
    QTest::newRow("air, opened on the GUI thread") << -1 << air;
    QTest::newRow("air, opened on a background thread") << int(platform::ThreadRole::Background) << air;
    QTest::newRow("air workers, opened on the GUI thread") << -1 << worker;
    QTest::newRow("air workers, opened on an air thread") << int(air) << worker;
    QTest::newRow("air workers, opened on a background thread") << int(platform::ThreadRole::Background) << worker;
}

void TestThreadPriority::codecThreadsStartInTheirRole()
{
    QFETCH(int, openerRole);
    QFETCH(platform::ThreadRole, role);
    Priority before;
    Priority after;
    Priority worker;
    std::thread opener([&] {
        if (openerRole >= 0)
            platform::applyThreadRole(platform::ThreadRole(openerRole));
        before = ownPriority();
        {
            const platform::StartingThreadsAs codec(role, "codec worker");
            std::thread codecThread([&] { worker = ownPriority(); });
            codecThread.join();
        }
        after = ownPriority();
    });
    opener.join();
    // The opener is as it was, slice and all.
    QCOMPARE(after.policy, before.policy);
    QCOMPARE(after.nice, before.nice);
    QCOMPARE(after.sliceNs, before.sliceNs);
    QCOMPARE(after.name, before.name);
    QCOMPARE(worker.name, QStringLiteral("codec worker"));
    // Its codec's threads are on air, never idle, with the role's slice
    // whatever the opener's.
    QCOMPARE(worker.policy, SCHED_OTHER);
    if (defaultSlice() != 0)
        QCOMPARE(worker.sliceNs, role == platform::ThreadRole::Air ? platform::kAirSliceNs : defaultSlice());
    if (mayRaise())
        QCOMPARE(worker.nice, platform::kAirNice);
}

void TestThreadPriority::backgroundWorkRunsLowered_data()
{
    QTest::addColumn<QString>("work");
    QTest::newRow("settings writer") << QStringLiteral("settings");
    QTest::newRow("glyph warm-up") << QStringLiteral("glyphs");
    QTest::newRow("slideshow reads") << QStringLiteral("slideshow");
}

// A pool's worker is born at the priority of the thread that starts it (the
// GUI thread's, or an air thread's): the background task brings it down.
void TestThreadPriority::backgroundWorkRunsLowered()
{
    QFETCH(QString, work);
    std::promise<Priority> ran;
    std::future<Priority> read = ran.get_future();
    const auto readOwn = [&ran] { ran.set_value(ownPriority()); };
    QTemporaryDir dir;
    QThreadPool pool;
    pool.setMaxThreadCount(1);
    pool.setExpiryTimeout(-1);
    if (work == QStringLiteral("settings")) {
        // The writer is made and fed on the GUI thread, at the default.
        auto settings = std::make_unique<QSettings>(dir.filePath("s.ini"), QSettings::IniFormat);
        settings->setValue("key", 1);
        settingsstore::syncInBackground(std::move(settings), [&](QSettings&) { readOwn(); });
    } else if (work == QStringLiteral("slideshow")) {
        // The readers are started from the GUI thread; once every picture
        // is read, a probe on one of them reads what it was left at (an
        // idle pool thread takes the next task before a new one is born).
        QStringList paths;
        for (int i = 0; i < 4; ++i) {
            paths << dir.filePath(QStringLiteral("p%1.png").arg(i));
            QImage picture(320, 180, QImage::Format_RGB32);
            picture.fill(Qt::darkCyan);
            QVERIFY(picture.save(paths.last()));
        }
        CompositionController composition;
        ProgramDirector director(nullptr, &composition, nullptr);
        director.startImagePlayback(paths, 3600000, true, true);
        QTRY_VERIFY_WITH_TIMEOUT(!ProgramDirectorTestAccess::slideshowLoading(director), 30000);
        ProgramDirectorTestAccess::slideshowPool(director).start(readOwn);
        QCOMPARE(read.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    } else {
        // The warm-up's one thread is started from an air thread; once its
        // run is done, a probe on that same thread reads what it was left at.
        QWidget root;
        GlyphWarmup warmup(nullptr, &pool);
        // (Waiting for the pool itself would end its threads.)
        std::promise<void> born;
        std::thread([&pool, &born] {
            platform::applyThreadRole(platform::ThreadRole::Air);
            pool.start([&born] { born.set_value(); }); // the pool's thread, born raised
        }).join();
        born.get_future().wait();
        // Letters the window's own font has: no fallback font is looked
        // for, which at background priority on a busy machine took minutes.
        warmup.start(&root, {QStringLiteral("caf\u00e9 na\u00efve \u00fcber")});
        QVERIFY(!warmup.finished());
        QTRY_VERIFY_WITH_TIMEOUT(warmup.finished(), kEventuallyMs);
        pool.start(readOwn);
    }
    QCOMPARE(read.wait_for(std::chrono::milliseconds(kEventuallyMs)), std::future_status::ready);
    const Priority got = read.get();
    QCOMPARE(got.policy, SCHED_OTHER);
    QCOMPARE(got.nice, platform::kBackgroundNice);
}

QUORB_TEST_MAIN(TestThreadPriority)
#include "tst_threadpriority.moc"
