// Stopping a channel never waits on the GUI thread for a window capture
// library whose call is blocked (one that gives no picture may hold it for
// many seconds): the stop and the next load return at once, and the channel
// plays its new load once the call lets go. Closing the main window waits
// for such a call neither: the close returns and the program ends while the
// call blocks, and a call that lets go after the window is gone ends
// without the decoder it was made for. Each runs in a helper placed beside
// a fake library, since the program looks for the library beside itself.

#include "support/testsupport.h"
#include "support/testwindows.h"
#include "support/xvfb.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

// Blocks its first picture call until GATE/open exists (saying so with
// GATE/entered); gives up after GIVE_UP_MS (GATE/gaveup) unless that is 0,
// which only a stop that waits for the call lets happen; then hands out 8x8
// pictures. Destroying a handle creates GATE/destroyed.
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
X void wgc_capture_destroy(void*) { touch(std::string(GATE) + "/destroyed"); }
X int wgc_capture_copy_bgra(void*, unsigned char* d, int cap, int* w, int* h, long long* t) {
    const std::string gate = GATE;
    if (!exists(gate + "/open") && !exists(gate + "/gaveup")) {
        touch(gate + "/entered");
        for (int waited = 0; !exists(gate + "/open"); waited += 10) {
            if (GIVE_UP_MS > 0 && waited >= GIVE_UP_MS) { touch(gate + "/gaveup"); return -1; }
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

// An X server with one window to capture, and a folder holding a helper
// program beside the fake library.
struct BlockedCaptureApp {
    testsupport::PeerProcess xvfb;
    QString display;
    std::unique_ptr<testsupport::TestWindows> windows;
    QString source; // captures the window
    QTemporaryDir root;
    QString gate;
    QString helper;

    // giveUpMs 0: the library's call never gives up.
    void make(const QString& helperName, int giveUpMs)
    {
        QString error;
        display = testsupport::startXvfb(xvfb, &error, "640x480x24");
        QVERIFY2(!display.isEmpty(), qPrintable("needs Xvfb (package xvfb): " + error));
        windows = std::make_unique<testsupport::TestWindows>(display);
        QVERIFY(windows->ok());
        source = QString("wgc://capture?hwnd=%1").arg(windows->create("captured"));

        QVERIFY(root.isValid());
        const QString appDir = root.path() + "/app";
        gate = root.path() + "/gate";
        QVERIFY(QDir().mkpath(appDir) && QDir().mkpath(gate));
        helper = appDir + "/" + helperName;
        QVERIFY(QFile::copy(QString(QUORB_TEST_BIN_DIR) + "/" + helperName, helper));
        QProcess compiler;
        compiler.start("g++", {"-shared", "-fPIC", QString("-DGATE=\"%1\"").arg(gate),
                               QString("-DGIVE_UP_MS=%1").arg(giveUpMs), "-x", "c++", "-", "-o",
                               appDir + "/libwgccapture.so"});
        QVERIFY2(compiler.waitForStarted(), "needs g++");
        compiler.write(kBlockingLibrary);
        compiler.closeWriteChannel();
        QVERIFY(compiler.waitForFinished(60000));
        QVERIFY2(compiler.exitCode() == 0, compiler.readAllStandardError().constData());
    }

    void start(QProcess& run, const QStringList& arguments) const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", display);
        env.insert("QT_QPA_PLATFORM", "offscreen");
        run.setProcessEnvironment(env);
        run.start(helper, arguments);
    }
};

// The helper's "name yes|no" lines.
QStringList saidLines(const QString& out)
{
    QStringList said;
    for (const QString& line : out.split('\n', Qt::SkipEmptyParts)) {
        if (line.endsWith(" yes") || line.endsWith(" no"))
            said << line;
    }
    return said;
}

} // namespace

class TestCaptureStop : public QObject {
    Q_OBJECT
private slots:
    void stopNeverWaitsForABlockedLibraryCall();
    void closeNeverWaitsForABlockedLibraryCall_data();
    void closeNeverWaitsForABlockedLibraryCall();
};

void TestCaptureStop::stopNeverWaitsForABlockedLibraryCall()
{
    BlockedCaptureApp app;
    // A stop that waited for the call would still end, when it gives up.
    app.make("helper_capturestop", 20000);
    if (QTest::currentTestFailed())
        return;
    QProcess run;
    app.start(run, {app.source, app.gate});
    QVERIFY(run.waitForFinished(180000));
    const QString out = QString::fromUtf8(run.readAllStandardOutput());
    QCOMPARE(run.exitStatus(), QProcess::NormalExit);
    QCOMPARE(run.exitCode(), 0);
    QCOMPARE(saidLines(out),
             (QStringList{"blocked yes", "stop-returned yes", "load-returned yes", "pictures-again yes"}));
}

void TestCaptureStop::closeNeverWaitsForABlockedLibraryCall_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QStringList>("said");
    // The program ends while the call still blocks, as it would for ever.
    QTest::newRow("call never returns") << "stuck" << QStringList{"blocked yes", "close-returned yes"};
    // The call returns once the window and its decoders are gone; under the
    // address sanitizer a touch of what they freed ends the helper.
    QTest::newRow("call returns after the window is gone")
        << "release" << QStringList{"blocked yes", "close-returned yes", "call-ended yes"};
}

void TestCaptureStop::closeNeverWaitsForABlockedLibraryCall()
{
    QFETCH(QString, mode);
    QFETCH(QStringList, said);
    BlockedCaptureApp app;
    // The call never gives up: a close that waited for it would never end.
    app.make("helper_captureclose", 0);
    if (QTest::currentTestFailed())
        return;
    QProcess run;
    app.start(run, {app.source, app.gate, mode});
    // The helper waits up to a minute for the call to begin and, released,
    // for it to end; a close that waited for the call would keep it running
    // past any bound.
    const bool ended = run.waitForFinished(3 * kEventuallyMs);
    const QString out = QString::fromUtf8(run.readAllStandardOutput());
    const QString err = QString::fromUtf8(run.readAllStandardError());
    QVERIFY2(ended, qPrintable("the helper did not end; it said:\n" + out));
    QCOMPARE(run.exitStatus(), QProcess::NormalExit);
    QVERIFY2(run.exitCode() == 0, qPrintable(QString("exit code %1\n%2").arg(run.exitCode()).arg(err.right(4000))));
    QCOMPARE(saidLines(out), said);
    // The close is asked to end within 2 s; checked with room for a machine
    // busy on every core, against a call that never ends by itself.
    const QRegularExpressionMatch closeMs = QRegularExpression("close-ms (\\d+)").match(out);
    QVERIFY(closeMs.hasMatch());
    qInfo().noquote() << "the close took" << closeMs.captured(1) << "ms";
    QVERIFY2(closeMs.captured(1).toLongLong() < kEventuallyMs / 2, qPrintable(out));
}

QUORB_TEST_MAIN(TestCaptureStop)
#include "tst_capturestop.moc"
