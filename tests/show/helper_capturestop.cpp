// Stops a channel whose capture library call is blocked, then loads the
// channel again, and prints what happened, one "name yes|no" line each:
//   blocked          the library's call began and blocked
//   stop-returned    the stop returned while that call was still blocked
//   load-returned    the new load returned while it was still blocked
//   pictures-again   the new load delivered pictures once the call let go
// The test copies it next to a fake capture library (the program looks for
// the library beside itself) whose picture call creates GATE/entered, then
// blocks until GATE/open exists and hands out small pictures from then on;
// a call blocked for very long gives up (GATE/gaveup), so that a stop that
// waits for the call still ends.
//
// Usage: helper_capturestop SOURCE GATE

#include "support/framepipelinetestaccess.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <cstdio>
#include <functional>

namespace {

constexpr int kBlockedWaitMs = 30000;

bool waitFor(const std::function<bool()>& done, int timeoutMs)
{
    QElapsedTimer wall;
    wall.start();
    while (!done()) {
        if (wall.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents();
        QThread::msleep(10);
    }
    return true;
}

void say(const char* name, bool yes) { std::printf("%s %s\n", name, yes ? "yes" : "no"); }

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    if (argc < 3)
        return 2;
    const QString source = QString::fromLocal8Bit(argv[1]);
    const QString gate = QString::fromLocal8Bit(argv[2]);
    const QString entered = gate + "/entered";
    const QString open = gate + "/open";
    auto openGate = [&] {
        QFile f(open);
        f.open(QIODevice::WriteOnly);
    };

    FramePipeline pipeline;
    pipeline.setChannelPlayback(0, 0, true);
    QString sources[FramePipeline::kChannels] = {source, {}, {}, {}};
    pipeline.setChannelSources(sources);
    const bool blocked = waitFor([&] { return QFile::exists(entered); }, kBlockedWaitMs);
    say("blocked", blocked);
    if (!blocked) {
        openGate();
        pipeline.shutdown();
        return 0;
    }

    // Still blocked: the library's call neither let go nor gave up.
    auto stillBlocked = [&] { return !QFile::exists(open) && !QFile::exists(gate + "/gaveup"); };
    QString none[FramePipeline::kChannels];
    pipeline.setChannelSources(none);
    say("stop-returned", stillBlocked());
    pipeline.setChannelSources(sources);
    say("load-returned", stillBlocked());
    openGate();

    const std::uint64_t expected = FramePipelineTestAccess::expectedGeneration(pipeline, 0);
    say("pictures-again", waitFor(
                              [&] {
                                  const FrameTokenPtr latest = FramePipelineTestAccess::latest(pipeline, 0);
                                  return latest && latest->generation == expected;
                              },
                              kBlockedWaitMs));
    std::fflush(stdout);
    pipeline.shutdown();
    return 0;
}
