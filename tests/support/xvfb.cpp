#include "support/xvfb.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QThread>

#include <cstdio>

namespace testsupport {

namespace {
constexpr int kFirstDisplay = 100;
constexpr int kDisplaySpan = 400;
constexpr int kStartAttempts = 4;
constexpr int kReadyTimeoutMs = 10000;

bool displayInUse(int n)
{
    return QFileInfo::exists(QString("/tmp/.X%1-lock").arg(n))
        || QFileInfo::exists(QString("/tmp/.X11-unix/X%1").arg(n));
}
} // namespace

int freeX11Display()
{
    // Start at a random point so parallel test processes rarely race for one.
    const int offset = int(QRandomGenerator::global()->bounded(kDisplaySpan));
    for (int i = 0; i < kDisplaySpan; ++i) {
        const int n = kFirstDisplay + (offset + i) % kDisplaySpan;
        if (!displayInUse(n))
            return n;
    }
    return -1;
}

QString startXvfb(PeerProcess& peer, QString* error, const QString& screen, const QStringList& extraArgs)
{
    QString reason = "no free display number";
    for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
        const int n = freeX11Display();
        if (n < 0)
            break;
        const QString display = QString(":%1").arg(n);
        const QStringList args = QStringList{display, "-screen", "0", screen, "-nolisten", "tcp", "+extension", "Composite"}
            + extraArgs;
        if (!peer.start("Xvfb", args, 0, PeerProcess::Wait::None)) {
            reason = peer.errorString();
            break; // not installed: another number will not help
        }
        const QString socket = QString("/tmp/.X11-unix/X%1").arg(n);
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < kReadyTimeoutMs && peer.running() && !QFileInfo::exists(socket))
            QThread::msleep(20);
        // The display is ours only when its lock names our server: a test
        // running beside this one may have taken the same free number first,
        // and ours then ends while that one's socket is there.
        const auto ours = [&] {
            QFile lock(QString("/tmp/.X%1-lock").arg(n));
            return lock.open(QIODevice::ReadOnly) && lock.readAll().trimmed().toLongLong() == peer.pid();
        };
        while (timer.elapsed() < kReadyTimeoutMs && peer.running() && !ours())
            QThread::msleep(20);
        if (peer.running() && QFileInfo::exists(socket) && ours())
            return display;
        peer.stop();
        reason = "Xvfb did not start on " + display + ": " + QString::fromUtf8(peer.output());
    }
    if (error)
        *error = reason;
    return {};
}

bool startDesktopForQt(PeerProcess& xvfb, PeerProcess& openbox)
{
    QString error;
    const QString display = startXvfb(xvfb, &error);
    if (display.isEmpty()) {
        fprintf(stderr, "no X server: %s\n", qPrintable(error));
        return false;
    }
    qputenv("DISPLAY", display.toLocal8Bit());
    qputenv("QT_QPA_PLATFORM", "xcb");
    if (!openbox.start("openbox", {}, 0, PeerProcess::Wait::None)) {
        fprintf(stderr, "openbox: %s\n", qPrintable(openbox.errorString()));
        return false;
    }
    return true;
}

} // namespace testsupport
