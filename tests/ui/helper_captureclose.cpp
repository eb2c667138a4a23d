// Closes the main window while a channel's capture library call is blocked,
// and prints what happened, one "name yes|no" line each:
//   blocked          the library's call began and blocked
//   close-returned   the window's close returned while that call still
//                    blocked
//   call-ended       (mode "release") with the window deleted, the call let
//                    go, and the capture's handle was destroyed after it
// and "close-ms N", how long the close took. Then it returns from main with
// the call still blocked (mode "stuck") or ended: the process must end
// either way.
// The test copies it next to a fake capture library (the program looks for
// the library beside itself) whose picture call creates GATE/entered, then
// blocks until GATE/open exists, and whose handle's destruction creates
// GATE/destroyed.
//
// Usage: helper_captureclose SOURCE GATE stuck|release

#include "support/mainwindowtestaccess.h"

#include "ui/videoinputpanel.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <cstdio>
#include <functional>
#include <memory>

namespace {

constexpr int kBlockedWaitMs = 60000;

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

void say(const char* name, bool yes)
{
    std::printf("%s %s\n", name, yes ? "yes" : "no");
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    if (argc < 4)
        return 2;
    const QString source = QString::fromLocal8Bit(argv[1]);
    const QString gate = QString::fromLocal8Bit(argv[2]);
    const bool release = QString::fromLocal8Bit(argv[3]) == QLatin1String("release");
    const QString open = gate + "/open";

    auto window = std::make_unique<MainWindow>();
    window->show();
    MainWindowTestAccess(*window).channelPanels()[0]->setSource(source);
    const bool blocked = waitFor([&] { return QFile::exists(gate + "/entered"); }, kBlockedWaitMs);
    say("blocked", blocked);
    if (!blocked)
        return 1;

    QElapsedTimer closing;
    closing.start();
    window->close();
    const qint64 closeMs = closing.elapsed();
    say("close-returned", !QFile::exists(open));
    std::printf("close-ms %lld\n", static_cast<long long>(closeMs));
    std::fflush(stdout);
    if (!release)
        return 0;

    window.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QFile(open).open(QIODevice::WriteOnly);
    say("call-ended", waitFor([&] { return QFile::exists(gate + "/destroyed"); }, kBlockedWaitMs));
    return 0;
}
