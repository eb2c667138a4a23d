// A stream destination whose receiver goes away says so within 2 s, whatever
// its protocol: the receiver is killed or frozen with SIGSTOP (which leaves
// its sockets open) while the stream is online, and the time from the fault
// to the row's "reconnecting" is measured. A frozen receiver over TCP is
// known only once its receive window has filled, which takes as long as the
// stream needs to fill it: those rows are judged against a bound that the
// window and the judgement fit in many times over, far below the time both
// sides' socket buffers take to fill. Over UDP and RTP nothing answers the
// sender, so there is nobody to lose: the row stays "online" and never claims
// a loss it cannot know.

#include "output/ffmpegencodersink.h"
#include "support/encodersinkdriver.h"
#include "support/machinestallwatch.h"
#include "support/nginxrtmp.h"
#include "support/proxypeers.h"
#include "support/streamreceivers.h"
#include "support/testsupport.h"

#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <csignal>
#include <thread>

using namespace testsupport;

namespace {

enum class Dest { Srt, Tcp, Http, Rtmp, Rtmps, Udp, Rtp };

// The longest a row may keep saying "online" after its receiver is gone.
constexpr int kToldWithinMs = 2000;
// The same for a frozen receiver over TCP, told 3 to 5.5 s after the fault
// at 800 kbit/s (the receiver's window takes most of it); writing on until
// both sides' buffers were full took 10 s and more.
constexpr int kFrozenToldWithinMs = 8000;

} // namespace
Q_DECLARE_METATYPE(Dest)

class TestDestinationLoss : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        clearProxyConfiguration();
        machineStallWatch();
    }
    void receiverGoneIsToldWithinTwoSeconds_data();
    void receiverGoneIsToldWithinTwoSeconds();
};

void TestDestinationLoss::receiverGoneIsToldWithinTwoSeconds_data()
{
    QTest::addColumn<Dest>("dest");
    QTest::addColumn<int>("fault"); // the signal sent to the receiver
    QTest::addColumn<bool>("lossKnowable");
    QTest::addColumn<int>("withinMs");

    QTest::newRow("SRT, receiver killed") << Dest::Srt << int(SIGKILL) << true << kToldWithinMs;
    QTest::newRow("SRT, receiver frozen") << Dest::Srt << int(SIGSTOP) << true << kToldWithinMs;
    QTest::newRow("TCP, receiver killed") << Dest::Tcp << int(SIGKILL) << true << kToldWithinMs;
    QTest::newRow("TCP, receiver frozen") << Dest::Tcp << int(SIGSTOP) << true << kFrozenToldWithinMs;
    QTest::newRow("HTTP, receiver killed") << Dest::Http << int(SIGKILL) << true << kToldWithinMs;
    QTest::newRow("HTTP, receiver frozen") << Dest::Http << int(SIGSTOP) << true << kFrozenToldWithinMs;
    QTest::newRow("RTMP, server killed") << Dest::Rtmp << int(SIGKILL) << true << kToldWithinMs;
    QTest::newRow("RTMP, server frozen") << Dest::Rtmp << int(SIGSTOP) << true << kFrozenToldWithinMs;
    QTest::newRow("RTMPS, server killed") << Dest::Rtmps << int(SIGKILL) << true << kToldWithinMs;
    QTest::newRow("UDP, receiver killed") << Dest::Udp << int(SIGKILL) << false << 0;
    QTest::newRow("RTP, receiver killed") << Dest::Rtp << int(SIGKILL) << false << 0;
}

void TestDestinationLoss::receiverGoneIsToldWithinTwoSeconds()
{
    QFETCH(Dest, dest);
    QFETCH(int, fault);
    QFETCH(bool, lossKnowable);
    QFETCH(int, withinMs);
    QTemporaryDir dir;
    PeerProcess receiver, relay;
    QString url;
    QString muxer = "mpegts";
    if (dest == Dest::Rtmp || dest == Dest::Rtmps) {
        const NginxRtmpPorts ports{freeTcpPort(), dest == Dest::Rtmps ? freeTcpPort() : quint16(0)};
        if (!startNginxRtmp(receiver, dir.path() + "/nginx", ports))
            QFAIL(qPrintable("nginx-rtmp did not start: " + receiver.errorString()));
        url = dest == Dest::Rtmp ? QString("rtmp://127.0.0.1:%1/live/row").arg(ports.rtmp)
                                 : QString("rtmps://127.0.0.1:%1/live/row").arg(ports.rtmps);
        muxer = "flv";
    } else if (dest == Dest::Rtp) {
        const quint16 port = freeUdpPortPair();
        if (!receiver.start("ffmpeg",
                            {"-hide_banner", "-loglevel", "error", "-y", "-i", QString("rtp://127.0.0.1:%1").arg(port),
                             "-c", "copy", "-f", "mpegts", dir.path() + "/rtp.ts"},
                            port, PeerProcess::Wait::UdpBound))
            QFAIL(qPrintable("RTP receiver did not start: " + receiver.errorString()));
        url = QString("rtp://127.0.0.1:%1").arg(port);
    } else {
        const ReceiverKind kind = dest == Dest::Srt   ? ReceiverKind::Srt
                                  : dest == Dest::Tcp ? ReceiverKind::Tcp
                                  : dest == Dest::Udp ? ReceiverKind::Udp
                                                      : ReceiverKind::Http;
        if (!startReceiver(receiver, kind, dir.path() + "/capture.ts", &url, {}, &relay))
            QFAIL(qPrintable("receiver did not start: " + receiver.errorString()
                             + QString::fromUtf8(receiver.output())));
    }
    const qint64 receiverPid = receiver.pid();
    auto resume = qScopeGuard([receiverPid] { signalTree(receiverPid, SIGCONT); });

    PublishingSink p;
    QVERIFY(p.configure(QString(), {StreamTarget{url, muxer, 0}}, 800));
    const StatusRecorder& statuses = p.statuses;
    std::atomic<bool> finish{false};
    SinkRun run;
    run.frames = 30 * 60;
    run.beforeFrame = [&finish](int) { return !finish.load(); };
    std::thread encodeThread([&] { runSinkOnEncodeThread(p.sink, run); });
    auto join = qScopeGuard([&] {
        finish = true;
        encodeThread.join();
    });

    QVERIFY2(statuses.waitFor(0, "online", 15000) >= 0, qPrintable(statuses.words(0).join(", ")));
    QTest::qWait(2500);
    const int online = statuses.words(0).lastIndexOf("online");
    QCOMPARE(online, statuses.words(0).size() - 1);

    const std::int64_t faultNs = MachineStallWatch::nowNs();
    signalTree(receiverPid, fault);
    if (!lossKnowable) {
        QTest::qWait(4000);
        QCOMPARE(statuses.words(0).mid(online), QStringList{"online"});
        return;
    }
    QVERIFY2(statuses.waitFor(0, "reconnecting", withinMs + 8000, online) > online,
             qPrintable(statuses.words(0).join(", ")));
    std::int64_t toldNs = 0;
    for (const StatusRecorder::Entry& e : statuses.entries()) {
        if (e.row == 0 && e.word == "reconnecting" && e.steadyNs >= faultNs) {
            toldNs = e.steadyNs;
            break;
        }
    }
    QVERIFY(toldNs > 0);
    // A stop of the machine in between delays the worker by as long.
    const double stoodStillMs = machineStallWatch().longestStallMsBetween(faultNs, toldNs);
    const double toldAfterMs = double(toldNs - faultNs) / 1e6;
    qInfo().noquote() << QTest::currentDataTag() << ": \"reconnecting\"" << toldAfterMs << "ms after the fault";
    QVERIFY2(toldAfterMs <= withinMs + stoodStillMs,
             qPrintable(QString("told after %1 ms; %2")
                            .arg(toldAfterMs)
                            .arg(machineStallWatch().describe(faultNs, toldNs))));
    // Why it is retrying goes with it.
    for (const StatusRecorder::Entry& e : statuses.entries()) {
        if (e.steadyNs == toldNs)
            QVERIFY2(e.problem.error < 0, qPrintable(e.problem.step));
    }
}

QUORB_TEST_MAIN(TestDestinationLoss)
#include "tst_destinationloss.moc"
