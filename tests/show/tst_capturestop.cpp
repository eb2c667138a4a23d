// Stopping a channel never waits on the GUI thread for a window capture
// library whose call is blocked (one that gives no picture may hold it for
// many seconds): the stop and the next load return at once, and the channel
// plays its new load once the call lets go. Run in a helper placed beside a
// fake library, since the program looks for the library beside itself.

#include "support/testsupport.h"
#include "support/testwindows.h"
#include "support/xvfb.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Blocks its first picture call until GATE/open exists (saying so with
// GATE/entered); gives up after 20 s (GATE/gaveup), which only a stop that
// waits for the call lets happen; then hands out 8x8 pictures.
const char* const kBlockingLibrary = R"(
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <unistd.h>
#define X extern "C" __attribute__((visibility("default")))
static bool exists(const std::string& p) { return access(p.c_str(), F_OK) == 0; }
static void touch(const std::string& p) { if (FILE* f = std::fopen(p.c_str(), "w")) std::fclose(f); }
X void* wgc_capture_create(unsigned long w) { return (void*)w; }
X void* wgc_capture_create_monitor(unsigned long m) { return (void*)m; }
X void wgc_capture_destroy(void*) {}
X int wgc_capture_copy_bgra(void*, unsigned char* d, int cap, int* w, int* h, long long* t) {
    const std::string gate = GATE;
    if (!exists(gate + "/open") && !exists(gate + "/gaveup")) {
        touch(gate + "/entered");
        for (int waited = 0; !exists(gate + "/open"); waited += 10) {
            if (waited >= 20000) { touch(gate + "/gaveup"); return -1; }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    *w = 8; *h = 8;
    for (int i = 0; i < 8 * 8 * 4 && i < cap; ++i) d[i] = 0x80;
    *t = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now().time_since_epoch()).count();
    return 0;
}
)";

} // namespace

class TestCaptureStop : public QObject {
    Q_OBJECT
private slots:
    void stopNeverWaitsForABlockedLibraryCall();
};

void TestCaptureStop::stopNeverWaitsForABlockedLibraryCall()
{
    testsupport::PeerProcess xvfb;
    QString error;
    const QString display = testsupport::startXvfb(xvfb, &error, "640x480x24");
    QVERIFY2(!display.isEmpty(), qPrintable("needs Xvfb (package xvfb): " + error));
    testsupport::TestWindows windows(display);
    QVERIFY(windows.ok());
    const xcb_window_t window = windows.create("captured");

    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString appDir = root.path() + "/app";
    const QString gate = root.path() + "/gate";
    QVERIFY(QDir().mkpath(appDir) && QDir().mkpath(gate));
    const QString helper = appDir + "/helper_capturestop";
    QVERIFY(QFile::copy(QString(QUORB_TEST_BIN_DIR) + "/helper_capturestop", helper));
    QProcess compiler;
    compiler.start("g++", {"-shared", "-fPIC", QString("-DGATE=\"%1\"").arg(gate), "-x", "c++", "-", "-o",
                           appDir + "/libwgccapture.so"});
    QVERIFY2(compiler.waitForStarted(), "needs g++");
    compiler.write(kBlockingLibrary);
    compiler.closeWriteChannel();
    QVERIFY(compiler.waitForFinished(60000));
    QVERIFY2(compiler.exitCode() == 0, compiler.readAllStandardError().constData());

    QProcess run;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", display);
    env.insert("QT_QPA_PLATFORM", "offscreen");
    run.setProcessEnvironment(env);
    run.start(helper, {QString("wgc://capture?hwnd=%1").arg(window), gate});
    QVERIFY(run.waitForFinished(180000));
    const QString out = QString::fromUtf8(run.readAllStandardOutput());
    QCOMPARE(run.exitStatus(), QProcess::NormalExit);
    QCOMPARE(run.exitCode(), 0);
    QStringList said;
    for (const QString& line : out.split('\n', Qt::SkipEmptyParts)) {
        if (line.endsWith(" yes") || line.endsWith(" no"))
            said << line;
    }
    QCOMPARE(said, (QStringList{"blocked yes", "stop-returned yes", "load-returned yes", "pictures-again yes"}));
}

QUORB_TEST_MAIN(TestCaptureStop)
#include "tst_capturestop.moc"
