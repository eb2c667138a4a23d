// X openings made at the same time on two threads, each through one of the
// program's ways of opening the display: its own connection, and the window
// capture library's create call made on a capture call thread. Each opening
// asks libXau for the display's credentials, and libXau rewrites one static
// buffer on every ask (the credentials file's name), so openings that do
// not wait for one another race inside it: the race checker reports that
// race, and in every build each opening must still get its connection.

#include "input/capturelibrarycalls.h"
#include "input/wgccaptureloader.h"
#include "platform/displaylist.h"
#include "platform/xdisplayopening.h"

#include "support/testsupport.h"
#include "support/xvfb.h"

#include <QtTest>

#include <xcb/xcb.h>

#include <atomic>
#include <latch>
#include <thread>

namespace {

enum class Way { Program, CaptureLibrary };

// Enough openings on each side that, unserialised, two of them meet.
constexpr int kOpenings = 20;

bool openOnce(Way way, const WgcCaptureFunctions& fns, quintptr monitor)
{
    if (way == Way::Program) {
        xcb_connection_t* c = platform::connectXDisplay(nullptr, nullptr);
        const bool ok = !xcb_connection_has_error(c);
        xcb_disconnect(c);
        return ok;
    }
    // The call thread destroys the handle, closing its connection, once
    // the capture has left.
    const auto calls = CaptureLibraryCalls::start(fns, 16);
    const std::atomic<bool> stop{false};
    const bool ok = calls->make(CaptureLibraryCalls::Call::CreateMonitor, monitor, stop) && calls->handle;
    calls->leave();
    return ok;
}

} // namespace

Q_DECLARE_METATYPE(Way)

class TestXDisplayOpenings : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void openingsAtOnce_data();
    void openingsAtOnce();

private:
    testsupport::PeerProcess xvfb;
    // Held open throughout: an X server resets when its last client leaves,
    // and drops the connections that arrive meanwhile.
    xcb_connection_t* keeper = nullptr;
};

void TestXDisplayOpenings::initTestCase()
{
    QString error;
    const QString display = testsupport::startXvfb(xvfb, &error, "640x480x24");
    QVERIFY2(!display.isEmpty(), qPrintable("needs Xvfb (package xvfb): " + error));
    qputenv("DISPLAY", display.toUtf8());
    keeper = platform::connectXDisplay(nullptr, nullptr);
    QVERIFY(!xcb_connection_has_error(keeper));
    // With XAUTHORITY set libXau hands back the variable's own text and
    // writes nothing; without it, it builds the name in its buffer from
    // HOME, the way that races.
    qunsetenv("XAUTHORITY");
    QString loadError;
    QVERIFY2(ensureWgcCaptureLoaded(&loadError), qPrintable(loadError));
    QVERIFY(wgcCaptureLoader().functions().createMonitor);
}

void TestXDisplayOpenings::cleanupTestCase()
{
    if (keeper)
        xcb_disconnect(keeper);
    qunsetenv("DISPLAY");
}

void TestXDisplayOpenings::openingsAtOnce_data()
{
    QTest::addColumn<Way>("first");
    QTest::addColumn<Way>("second");
    QTest::newRow("program beside program") << Way::Program << Way::Program;
    QTest::newRow("capture library beside program") << Way::CaptureLibrary << Way::Program;
    QTest::newRow("capture library beside capture library") << Way::CaptureLibrary << Way::CaptureLibrary;
}

void TestXDisplayOpenings::openingsAtOnce()
{
    QFETCH(Way, first);
    QFETCH(Way, second);
    const WgcCaptureFunctions fns = wgcCaptureLoader().functions();
    const quintptr monitor = monitorForOutputIndex(0);
    QVERIFY(monitor != 0);

    std::latch ready(2);
    std::atomic<int> failed{0};
    const auto openRepeatedly = [&](Way way) {
        ready.arrive_and_wait();
        for (int i = 0; i < kOpenings; ++i) {
            if (!openOnce(way, fns, monitor))
                failed.fetch_add(1);
        }
    };
    std::thread other(openRepeatedly, second);
    openRepeatedly(first);
    other.join();
    QCOMPARE(failed.load(), 0);
}

QUORB_TEST_MAIN(TestXDisplayOpenings)
#include "tst_xdisplayopenings.moc"
