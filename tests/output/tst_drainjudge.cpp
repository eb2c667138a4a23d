// When a stream destination over TCP gives its receiver up: the judgement
// over what the socket reports, and the watch that reads a real socket for
// it, stepped with a manual clock.

#include "base/clock.h"
#include "output/drainjudge.h"
#include "output/tcppeerwatch.h"

#include "support/testsupport.h"

#include <QElapsedTimer>
#include <QtTest>

extern "C" {
#include <libavformat/avio.h>
}

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

namespace {

// What the socket reports some milliseconds after the previous sample, and
// what the judge must say then.
struct Sample {
    int afterMs = 0;
    quint64 acked = 0;
    bool waiting = false;
    bool stalled = false;
};
using Samples = QList<Sample>;

// A stretch of 100 ms steps in which the receiver acknowledges and moves its
// window's edge by so many bytes a step; an edge of -1: the socket reports
// no window.
struct Phase {
    int ms = 0;
    int ackedPerStep = 0;
    int edgePerStep = 0;
};
using Phases = QList<Phase>;

} // namespace

Q_DECLARE_METATYPE(Samples)
Q_DECLARE_METATYPE(Phases)

class TestDrainJudge : public QObject {
    Q_OBJECT

private slots:
    void stalledOnlyAfterNothingIsAcknowledgedForLong_data();
    void stalledOnlyAfterNothingIsAcknowledgedForLong();
    void aReceiverThatFallsBehindIsLost_data();
    void aReceiverThatFallsBehindIsLost();
    void theWatchJudgesTheWindowTheSocketReports();
};

void TestDrainJudge::stalledOnlyAfterNothingIsAcknowledgedForLong_data()
{
    QTest::addColumn<Samples>("samples");
    // The connection opened with 1000 bytes acknowledged.
    QTest::newRow("a reading receiver acknowledges within every wait")
        << Samples{{0, 1000, true, false}, {1200, 2000, true, false}, {1200, 3000, true, false},
                   {1200, 4000, true, false}, {1200, 5000, true, false}};
    QTest::newRow("nothing acknowledged: lost at the limit, not before")
        << Samples{{0, 1000, true, false}, {1249, 1000, true, false}, {1, 1000, true, true}};
    QTest::newRow("the wait starts at the first sample that finds data waiting")
        << Samples{{0, 1000, false, false}, {700, 1000, true, false}, {1249, 1000, true, false},
                   {1, 1000, true, true}};
    QTest::newRow("an idle connection waits for nothing")
        << Samples{{0, 1000, false, false}, {5000, 1000, false, false}, {5000, 1000, false, false}};
    QTest::newRow("an acknowledgement starts the wait again")
        << Samples{{0, 1000, true, false}, {1200, 1500, true, false}, {1249, 1500, true, false},
                   {1, 1500, true, true}};
    QTest::newRow("everything acknowledged ends the wait")
        << Samples{{0, 1000, true, false}, {1200, 1000, false, false}, {1200, 1000, true, false},
                   {1249, 1000, true, false}, {1, 1000, true, true}};
    QTest::newRow("a receiver found gone stays gone")
        << Samples{{0, 1000, true, false}, {1250, 1000, true, true}, {10, 9000, true, true},
                   {10, 9000, false, true}};
}

void TestDrainJudge::stalledOnlyAfterNothingIsAcknowledgedForLong()
{
    QFETCH(Samples, samples);
    ManualClock clock(7000000000);
    DrainJudge judge;
    judge.reset(1000);
    for (int i = 0; i < samples.size(); ++i) {
        const Sample& s = samples[i];
        clock.advanceMs(s.afterMs);
        QVERIFY2(judge.stalled(clock.nowNs(), s.acked, s.waiting) == s.stalled, qPrintable(QString("sample %1").arg(i)));
    }
}

void TestDrainJudge::aReceiverThatFallsBehindIsLost_data()
{
    // After two seconds of a receiver that reads a 100 kB/s stream through a
    // 64 KiB window, with data waiting throughout: when the judge says it is
    // lost, in ms from the end of those two seconds (-1: not within five
    // seconds).
    QTest::addColumn<Phases>("phases");
    QTest::addColumn<int>("lostAtMs");
    QTest::newRow("a reader keeps up") << Phases{{5000, 10000, 10000}} << -1;
    QTest::newRow("a reader that empties its buffer in bursts")
        << Phases{{300, 10000, 0}, {100, 10000, 40000}, {300, 10000, 0}, {100, 10000, 40000},
                  {300, 10000, 0}, {100, 10000, 40000}, {300, 10000, 0}, {100, 10000, 40000}}
        << -1;
    QTest::newRow("a frozen reader whose kernel widens its window a little")
        << Phases{{5000, 10000, 2000}} << 1400;
    QTest::newRow("a frozen reader whose window closes") << Phases{{500, 10000, 1000}, {4500, 0, 0}} << 1300;
    QTest::newRow("a reader slower than the stream") << Phases{{5000, 10000, 7500}} << 1600;
    QTest::newRow("a slow stream's frozen reader") << Phases{{5000, 1000, 0}} << 2100;
    // Its window fell short by a unit once and stays there while it reads
    // a trickle: too little taken to tell it from a stopped one.
    QTest::newRow("a slow stream's reader whose window stays short")
        << Phases{{300, 3000, 0}, {4700, 100, 100}} << -1;
    QTest::newRow("a pause shorter than the limit, then the backlog read")
        << Phases{{1100, 10000, 0}, {100, 10000, 120000}, {3800, 10000, 10000}} << -1;
    QTest::newRow("a pause as long as the limit")
        << Phases{{1300, 10000, 0}, {100, 10000, 140000}, {3600, 10000, 10000}} << 1300;
    QTest::newRow("no window reported: only when nothing is acknowledged")
        << Phases{{1000, 10000, -1}, {4000, 0, -1}} << 2300;
}

void TestDrainJudge::aReceiverThatFallsBehindIsLost()
{
    QFETCH(Phases, phases);
    QFETCH(int, lostAtMs);
    ManualClock clock(7000000000);
    DrainJudge judge;
    quint64 acked = 1000;
    quint64 edge = 1000 + 64 * 1024;
    judge.reset(acked);
    for (int ms = 0; ms < 2000; ms += 100) {
        clock.advanceMs(100);
        acked += 10000;
        edge += 10000;
        QVERIFY(!judge.stalled(clock.nowNs(), acked, true, edge));
    }
    int atMs = 0;
    int toldAtMs = -1;
    for (const Phase& phase : phases) {
        for (int ms = 0; ms < phase.ms; ms += 100) {
            clock.advanceMs(100);
            atMs += 100;
            acked += phase.ackedPerStep;
            edge += std::max(phase.edgePerStep, 0);
            const quint64 reported = phase.edgePerStep < 0 ? DrainJudge::kNoWindow : edge;
            if (judge.stalled(clock.nowNs(), acked, true, reported) && toldAtMs < 0)
                toldAtMs = atMs;
        }
    }
    QCOMPARE(toldAtMs, lostAtMs);
}

namespace {

// The figures of a socket of ours, as the kernel tells them.
tcp_info socketFigures(int fd)
{
    tcp_info info{};
    socklen_t length = sizeof info;
    ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length);
    return info;
}

// Our end of the connection whose other end is `accepted`.
int connectedEndOf(int accepted)
{
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(accepted, reinterpret_cast<sockaddr*>(&peer), &length) != 0)
        return -1;
    for (int fd = 0; fd < 1024; ++fd) {
        sockaddr_in own{};
        socklen_t ownLength = sizeof own;
        if (fd != accepted && ::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &ownLength) == 0
            && own.sin_family == AF_INET && own.sin_port == peer.sin_port && own.sin_addr.s_addr == peer.sin_addr.s_addr)
            return fd;
    }
    return -1;
}

} // namespace

// A receiver that stops reading with room left in its buffer goes on
// acknowledging everything it is sent: only the window it offers, read from
// the socket, tells it stopped. Each 100 ms step of the manual clock sends
// 64 KiB and waits (on the real clock) until the receiver's kernel
// acknowledged it, so the watch reads settled figures whatever the machine's
// load.
void TestDrainJudge::theWatchJudgesTheWindowTheSocketReports()
{
    constexpr int kChunk = 64 * 1024;
    constexpr int kStepMs = 100;
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    QVERIFY(listener >= 0);
    const auto closeListener = qScopeGuard([listener] { ::close(listener); });
    // A fixed receive buffer: the window the receiver offers does not grow
    // with the stream's rate as the kernel's own sizing would.
    const int receiveBuffer = 1024 * 1024;
    QVERIFY(::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer) == 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    QVERIFY(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
    QVERIFY(::listen(listener, 1) == 0);
    QVERIFY(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0);

    AVIOContext* io = nullptr;
    const QByteArray url = "tcp://127.0.0.1:" + QByteArray::number(ntohs(address.sin_port));
    QVERIFY(avio_open2(&io, url.constData(), AVIO_FLAG_WRITE, nullptr, nullptr) >= 0);
    const auto closeIo = qScopeGuard([&io] { avio_closep(&io); });
    const int receiver = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    QVERIFY(receiver >= 0);
    const auto closeReceiver = qScopeGuard([receiver] { ::close(receiver); });
    const int sender = connectedEndOf(receiver);
    QVERIFY(sender >= 0);

    TcpPeerWatch watch;
    QVERIFY(watch.attach(io));
    ManualClock clock(7000000000);
    const std::vector<unsigned char> chunk(kChunk, 0x5a);
    std::vector<char> drain(kChunk);
    // Sends a chunk, read by the receiver when it reads; true once the
    // receiver's kernel acknowledged all of it.
    const auto step = [&](bool reading) {
        avio_write(io, chunk.data(), kChunk);
        avio_flush(io);
        for (int got = 0; reading && got < kChunk;) {
            const ssize_t r = ::recv(receiver, drain.data(), drain.size(), 0);
            if (r <= 0)
                return false;
            got += int(r);
        }
        QElapsedTimer waited;
        waited.start();
        for (;;) {
            const tcp_info figures = socketFigures(sender);
            if (figures.tcpi_unacked == 0 && figures.tcpi_notsent_bytes == 0)
                return true;
            if (waited.elapsed() > kEventuallyMs)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };

    for (int i = 0; i < 20; ++i) {
        QVERIFY2(step(true), qPrintable(QString("reading, step %1").arg(i)));
        clock.advanceMs(kStepMs);
        QVERIFY2(!watch.peerLost(clock.nowNs()), qPrintable(QString("reading, step %1").arg(i)));
    }
    // The frozen receiver is sent no more than three quarters of its
    // window: everything sent is acknowledged, and nothing waits.
    const int window = int(socketFigures(sender).tcpi_snd_wnd);
    const int frozenSteps = window * 3 / 4 / kChunk;
    QVERIFY2(frozenSteps >= 20, qPrintable(QString("a window of %1 bytes").arg(window)));
    int toldAtMs = -1;
    for (int i = 1; i <= frozenSteps && toldAtMs < 0; ++i) {
        QVERIFY2(step(false), qPrintable(QString("frozen, step %1").arg(i)));
        clock.advanceMs(kStepMs);
        if (watch.peerLost(clock.nowNs()))
            toldAtMs = i * kStepMs;
    }
    qInfo("the frozen receiver told after %d ms of the stepped clock", toldAtMs);
    // An eighth of the window taken (four steps) and the judge's limit on
    // top: told within two seconds of the receiver's freeze.
    QVERIFY2(toldAtMs > 0 && toldAtMs <= 2000,
             qPrintable(QString("told at %1 ms, of %2 ms sent into a window of %3 bytes")
                            .arg(toldAtMs)
                            .arg(frozenSteps * kStepMs)
                            .arg(window)));
}

QUORB_TEST_MAIN(TestDrainJudge)
#include "tst_drainjudge.moc"
