// A stream destination whose receiver goes away says so, whatever its
// protocol: the receiver is killed or frozen with SIGSTOP (which leaves its
// sockets open) while the stream is online, and the row must turn
// "reconnecting". Where only the destination's watch over the socket can
// know it (SRT, whose library notices a silent peer only after seconds and
// whose writes go on succeeding; a frozen receiver over TCP, whose writes
// block once the buffers are full), the row says the receiver went silent:
// without the watch it would name a failed write, or never turn. How soon
// the watches tell is decided on a clock their own tests step by hand
// (tst_srtackjudge, tst_drainjudge); here the time is only printed. Over UDP
// and RTP nothing answers the sender, so there is nobody to lose: the row
// stays "online" and never claims a loss it cannot know.

#include "base/steadyclock.h"
#include "output/ffmpegencodersink.h"
#include "support/encodersinkdriver.h"
#include "support/nginxrtmp.h"
#include "support/proxypeers.h"
#include "support/streamreceivers.h"
#include "support/testsupport.h"

#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

using namespace testsupport;

namespace {

enum class Dest { Srt, Tcp, Http, Rtmp, Rtmps, Udp, Rtp };

// How long the test waits for "reconnecting". Told within 2 s on a quiet
// machine, a frozen receiver over TCP included; a frozen one whose loss is
// missed keeps the row "online" for good.
constexpr int kToldWithinMs = 60000;
// Why a loss only the destination's watch can know is told.
const QString kSilent = QStringLiteral("receiver silent");
// A killed receiver's kernel resets the connection: the next write fails.
const QString kWrite = QStringLiteral("write");

} // namespace
Q_DECLARE_METATYPE(Dest)

class TestDestinationLoss : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        clearProxyConfiguration();
    }
    void receiverGoneIsTold_data();
    void receiverGoneIsTold();
};

void TestDestinationLoss::receiverGoneIsTold_data()
{
    QTest::addColumn<Dest>("dest");
    QTest::addColumn<int>("fault"); // the signal sent to the receiver
    QTest::addColumn<bool>("lossKnowable");
    QTest::addColumn<QString>("why"); // the step the loss is told by

    QTest::newRow("SRT, receiver killed") << Dest::Srt << int(SIGKILL) << true << kSilent;
    QTest::newRow("SRT, receiver frozen") << Dest::Srt << int(SIGSTOP) << true << kSilent;
    QTest::newRow("TCP, receiver killed") << Dest::Tcp << int(SIGKILL) << true << kWrite;
    QTest::newRow("TCP, receiver frozen") << Dest::Tcp << int(SIGSTOP) << true << kSilent;
    QTest::newRow("HTTP, receiver killed") << Dest::Http << int(SIGKILL) << true << kWrite;
    QTest::newRow("HTTP, receiver frozen") << Dest::Http << int(SIGSTOP) << true << kSilent;
    QTest::newRow("RTMP, server killed") << Dest::Rtmp << int(SIGKILL) << true << kWrite;
    QTest::newRow("RTMP, server frozen") << Dest::Rtmp << int(SIGSTOP) << true << kSilent;
    QTest::newRow("RTMPS, server killed") << Dest::Rtmps << int(SIGKILL) << true << kWrite;
    QTest::newRow("UDP, receiver killed") << Dest::Udp << int(SIGKILL) << false << QString();
    QTest::newRow("RTP, receiver killed") << Dest::Rtp << int(SIGKILL) << false << QString();
}

void TestDestinationLoss::receiverGoneIsTold()
{
    QFETCH(Dest, dest);
    QFETCH(int, fault);
    QFETCH(bool, lossKnowable);
    QFETCH(QString, why);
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
    RunningSink running(p, 30 * 60);

    QVERIFY2(statuses.waitFor(0, "online", 60000) >= 0, qPrintable(statuses.words(0).join(", ")));
    QTest::qWait(2500);
    const int online = statuses.words(0).lastIndexOf("online");
    QCOMPARE(online, statuses.words(0).size() - 1);

    const std::int64_t faultNs = steadyNowNs();
    signalTree(receiverPid, fault);
    if (!lossKnowable) {
        // Time for a loss to be claimed, were it claimed: the row must not.
        QTest::qWait(4000);
        QCOMPARE(statuses.words(0).mid(online), QStringList{"online"});
        return;
    }
    QVERIFY2(statuses.waitFor(0, "reconnecting", kToldWithinMs, online) > online,
             qPrintable(statuses.words(0).join(", ")));
    const StatusRecorder::Entry* told = nullptr;
    const std::vector<StatusRecorder::Entry> entries = statuses.entries();
    for (const StatusRecorder::Entry& e : entries) {
        if (e.row == 0 && e.word == "reconnecting" && e.steadyNs >= faultNs) {
            told = &e;
            break;
        }
    }
    QVERIFY(told);
    qInfo().noquote() << QTest::currentDataTag() << ": \"reconnecting\"" << double(told->steadyNs - faultNs) / 1e6
                      << "ms after the fault, by" << told->problem.step;
    // Why it is retrying goes with it.
    QVERIFY2(told->problem.error < 0, qPrintable(told->problem.step));
    QCOMPARE(told->problem.step, why);
}

QUORB_TEST_MAIN(TestDestinationLoss)
#include "tst_destinationloss.moc"
