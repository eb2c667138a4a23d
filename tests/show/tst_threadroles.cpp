#include "engine/overlaymanager.h"
#include "platform/threadpriority.h"
#include "show/framepipeline.h"
#include "show/previewaudio.h"
#include "output/streamtarget.h"
#include "support/programfeed.h"
#include "support/testsupport.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <cstdint>
#include <map>
#include <thread>

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

struct Task {
    pid_t tid = 0;
    QString name;
    int policy = -1;
    int nice = 0;
    unsigned long long sliceNs = 0; // 0: the kernel tells no slice
};


// Every thread of this process, by its name in the task list.
std::multimap<QString, Task> ownThreads()
{
    std::multimap<QString, Task> tasks;
    const QStringList ids = QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& id : ids) {
        QFile comm(QStringLiteral("/proc/self/task/%1/comm").arg(id));
        if (!comm.open(QIODevice::ReadOnly))
            continue; // ended meanwhile
        Task task;
        task.name = QString::fromLatin1(comm.readAll()).trimmed();
        const pid_t tid = pid_t(id.toInt());
        task.tid = tid;
        task.policy = sched_getscheduler(tid);
        errno = 0;
        task.nice = getpriority(PRIO_PROCESS, id_t(tid));
        task.sliceNs = testsupport::threadSliceNs(tid);
        if (task.policy >= 0)
            tasks.emplace(task.name, task);
    }
    return tasks;
}

bool mayRaise()
{
    bool allowed = false;
    std::thread probe([&] { allowed = setpriority(PRIO_PROCESS, id_t(gettid()), platform::kAirNice) == 0; });
    probe.join();
    return allowed;
}

} // namespace

// The threads of a running show, as the system schedules them: those that
// put the program on air ahead of the window's.
class TestThreadRoles : public QObject {
    Q_OBJECT

private slots:
    void airThreadsOfARunningShow();
};

void TestThreadRoles::airThreadsOfARunningShow()
{
    const QString clip = testsupport::clipWithAudio(4, 640, 360, 30);
    QVERIFY(!clip.isEmpty());
    QTemporaryDir dir;
    OverlayManager overlays;
    FramePipeline pipeline;
    PreviewAudio audio(&pipeline);
    QVERIFY2(testsupport::playClipAsProgram(pipeline, &overlays, clip), "the program channel delivered no frames");

    pipeline.setOutputResolutionSelection(1280, 720);
    pipeline.setOutputFps(30);
    const QString recording = dir.filePath("recording.mp4");
    pipeline.setOutputPath(recording);
    pipeline.setSegmentOptions(false, 0, 0);
    pipeline.setStreamTargets(
        {StreamTarget{QStringLiteral("udp://127.0.0.1:%1").arg(testsupport::freeUdpPort()), "mpegts", 0}});
    QVERIFY(pipeline.startOutputs());
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(recording), kEventuallyMs);
    // Each thread starts when its part of the output first has work, which
    // on a busy machine may come after the recording's first bytes. The air
    // threads ask for a short slice, the decoders' frame threads, which work
    // ahead, keep the kernel's. The decoder and the scaler start threads of
    // their own only at some picture sizes.
    const QStringList air = {"program compose", "bands", "encode", "video encoder", "recording", "destination",
                             "decoder control", "decode", "preview audio"};
    const QStringList airWhereStarted = {"encoder scaler"};
    const QStringList workersWhereStarted = {"video decoder"};
    const auto allRunning = [&] {
        const std::multimap<QString, Task> now = ownThreads();
        return std::all_of(air.begin(), air.end(), [&](const QString& name) { return now.count(name) > 0; });
    };
    QTRY_VERIFY(allRunning());

    const std::multimap<QString, Task> tasks = ownThreads();
    const bool raised = mayRaise();
    const unsigned long long kernelSlice = testsupport::threadSliceNs(pid_t(gettid()));
    const bool slices = kernelSlice != 0;
    QStringList wrong;
    const auto check = [&](const QString& name, unsigned long long slice) {
        const auto [from, to] = tasks.equal_range(name);
        for (auto it = from; it != to; ++it) {
            const Task& t = it->second;
            if (t.policy != SCHED_OTHER || (raised ? t.nice != platform::kAirNice : t.nice > 0)
                || (slices && t.sliceNs != slice))
                wrong << QStringLiteral("%1: policy %2, nice %3, slice %4 ns")
                             .arg(name)
                             .arg(t.policy)
                             .arg(t.nice)
                             .arg(t.sliceNs);
        }
    };
    for (const QString& name : air + airWhereStarted)
        check(name, platform::kAirSliceNs);
    for (const QString& name : workersWhereStarted)
        check(name, kernelSlice);

    // The GUI thread itself keeps the default: the window is not on air.
    errno = 0;
    if (getpriority(PRIO_PROCESS, id_t(gettid())) != 0 || sched_getscheduler(0) != SCHED_OTHER
        || (slices && kernelSlice == platform::kAirSliceNs))
        wrong << QStringLiteral("the GUI thread does not run at the default");

    QSignalSpy stopped(&pipeline, &FramePipeline::programOutputStopped);
    pipeline.stopOutputsAsync();
    QTRY_VERIFY_WITH_TIMEOUT(!stopped.isEmpty(), kEventuallyMs);
    QVERIFY(audio.shutDown());
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join(QStringLiteral("; "))));
}

QUORB_TEST_MAIN(TestThreadRoles)
#include "tst_threadroles.moc"
