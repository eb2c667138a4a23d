// Starting and stopping stream destinations against real receivers: a stop
// while a receiver is frozen, a destination that is not there yet, a
// receiver that hangs up, and a new timeline while streaming.

#include "base/steadyclock.h"
#include "output/ffmpegencodersink.h"
#include "support/encodersinkdriver.h"
#include "support/logcapture.h"
#include "support/nginxrtmp.h"
#include "support/proxypeers.h"
#include "support/streamreceivers.h"
#include "support/testsupport.h"

#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <cmath>
#include <csignal>
#include <thread>

using namespace testsupport;

namespace {

constexpr int kWidth = 320;
constexpr int kHeight = 240;

} // namespace

class TestNetworkPublishStop : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        clearProxyConfiguration();
    }
    void stopWhileReceiverFrozen();
    void receiverAppearsLater();
    void everyReconnectStartsOnAKeyFrame();
    void newTimelineKeepsTimestampsContinuous();
};

void TestNetworkPublishStop::stopWhileReceiverFrozen()
{
    QTemporaryDir dir;
    PeerProcess nginx, udp;
    const NginxRtmpPorts ports{freeTcpPort(), 0};
    if (!startNginxRtmp(nginx, dir.path() + "/nginx", ports))
        QFAIL(qPrintable("nginx-rtmp did not start: " + nginx.errorString()));
    auto resume = qScopeGuard([&nginx] { signalTree(nginx.pid(), SIGCONT); });
    QString udpUrl;
    if (!startReceiver(udp, ReceiverKind::Udp, dir.path() + "/udp.ts", &udpUrl))
        QFAIL(qPrintable("UDP receiver did not start: " + udp.errorString()));

    PublishingSink p;
    const QString recording = dir.path() + "/program.mp4";
    // A high rate of hard-to-compress pictures fills the socket buffers of
    // the frozen receiver within seconds, so the worker blocks in a write.
    QVERIFY(p.configure(recording,
                        {{QString("rtmp://127.0.0.1:%1/live/frozen").arg(ports.rtmp), "flv", 0}, {udpUrl, "mpegts", 1}},
                        8000));
    std::atomic<bool> finish{false};
    std::atomic<std::int64_t> lastFrameNs{0};
    SinkRun run;
    run.width = kWidth;
    run.height = kHeight;
    run.frames = 30 * 60;
    run.noise = true;
    run.beforeFrame = [&](int) {
        if (finish.load())
            return false;
        lastFrameNs = steadyNowNs();
        return true;
    };
    std::atomic<int> encoded{0};
    std::atomic<std::int64_t> returnedNs{0};
    std::thread encodeThread([&] {
        encoded = runSinkOnEncodeThread(p.sink, run);
        returnedNs = steadyNowNs();
    });
    auto join = qScopeGuard([&] {
        finish = true;
        encodeThread.join();
    });
    QVERIFY2(p.statuses.waitFor(0, "online", 60000) >= 0, qPrintable(p.statuses.words(0).join(", ")));
    QTest::qWait(1000);
    signalTree(nginx.pid(), SIGSTOP);
    QTest::qWait(6000);
    finish = true;
    join.dismiss();
    encodeThread.join();

    // The worker blocked in a write to the frozen receiver is released at
    // the stop, within a tenth of a second on a quiet machine; one that is
    // not stays blocked for as long as the receiver stays frozen, which is
    // past the end of the test.
    const qint64 stopMs = (returnedNs.load() - lastFrameNs.load()) / 1000000 - 33;
    qInfo() << "stop took" << stopMs << "ms";
    QVERIFY2(stopMs < 30000, qPrintable(QString("stop took %1 ms").arg(stopMs)));
    QCOMPARE(p.statuses.words(0).last(), QString("stopped"));
    QCOMPARE(p.statuses.words(1).last(), QString("stopped"));
    const QString problem = checkCapture(recording, kWidth, kHeight, 30.0, encoded.load());
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    finishReceiver(udp, 6000);
    const QString udpProblem = checkCapture(dir.path() + "/udp.ts", kWidth, kHeight, 30.0, encoded.load() - 45);
    QVERIFY2(udpProblem.isEmpty(), qPrintable(udpProblem));
}

// Nothing listens at first: "connecting", then "reconnecting" after each
// attempt (1 s and 2 s apart, as the back-off's own test steps them by
// hand); once the receiver is up the row goes online.
void TestNetworkPublishStop::receiverAppearsLater()
{
    QTemporaryDir dir;
    PeerProcess nginx;
    const NginxRtmpPorts ports{freeTcpPort(), 0};
    PublishingSink p;
    LogCapture log;
    QVERIFY(p.configure(QString(), {{QString("rtmp://127.0.0.1:%1/live/later").arg(ports.rtmp), "flv", 3}}));
    RunningSink running(p, 30 * 40, kWidth, kHeight);

    QVERIFY(p.statuses.waitFor(3, "reconnecting", 60000) >= 0);
    // Three attempts have failed before the receiver comes up.
    QVERIFY2(QTest::qWaitFor([&] { return p.statuses.words(3).count("reconnecting") >= 3; }, 60000),
             qPrintable(p.statuses.words(3).join(", ")));
    if (!startNginxRtmp(nginx, dir.path() + "/nginx", ports))
        QFAIL(qPrintable("nginx-rtmp did not start: " + nginx.errorString()));
    QVERIFY2(p.statuses.waitFor(3, "online", 60000) >= 0, qPrintable(p.statuses.words(3).join(", ")));
    // The receiver's recording gets its first pictures.
    QTest::qWait(2500);
    running.stop();
    nginx.stop();

    std::vector<StatusRecorder::Entry> attempts;
    QStringList words;
    for (const StatusRecorder::Entry& e : p.statuses.entries()) {
        words << e.word;
        if (e.word == "reconnecting")
            attempts.push_back(e);
    }
    QVERIFY2(words.size() >= 5 && words[0] == "connecting" && words[1] == "reconnecting"
                 && words.indexOf("online") > 2 && words.last() == "stopped",
             qPrintable(words.join(", ")));
    QVERIFY2(attempts.size() >= 3, qPrintable(words.join(", ")));
    qInfo("attempts %lld ms and %lld ms apart", attempts[1].ms - attempts[0].ms, attempts[2].ms - attempts[1].ms);
    QCOMPARE(log.count("RTMP mux reopen failed, attempt 1 next in 1000 ms"), 1);
    QCOMPARE(log.count("RTMP mux reopen failed, attempt 2"), 0);
    const QStringList files = nginxRecordings(dir.path() + "/nginx");
    QCOMPARE(files.size(), 1);
    const QString problem = checkCapture(files.first(), kWidth, kHeight, 30.0, 45);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
}

// A receiver that hangs up three times: every new connection's stream
// starts on a key frame, whatever picture the encoder is at when the
// sender reconnects.
void TestNetworkPublishStop::everyReconnectStartsOnAKeyFrame()
{
    constexpr int kHangUps = 3;
    QTemporaryDir dir;
    TcpTsCaptures receiver(dir.path(), kHangUps, 2000);
    QVERIFY(receiver.listen());
    PublishingSink p;
    QVERIFY(p.configure(QString(), {{QString("tcp://127.0.0.1:%1").arg(receiver.port()), "mpegts", 0}}));
    RunningSink running(p, 30 * 60, kWidth, kHeight);

    QVERIFY2(QTest::qWaitFor([&] { return receiver.acceptedCount() > kHangUps; }, 60000),
             qPrintable(p.statuses.words(0).join(", ")));
    // The last connection gets its first pictures too.
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                     const QStringList sofar = receiver.files();
                     if (sofar.size() <= kHangUps)
                         return false;
                     const std::vector<ProbedStream> streams = probePackets(sofar.last());
                     const ProbedStream* video = findStream(streams, "video");
                     return video && video->packets.size() >= 2;
                 },
                 60000),
             "the last connection got no pictures");
    running.stop();
    receiver.stop();

    const QStringList captures = receiver.files();
    QCOMPARE(captures.size(), kHangUps + 1);
    for (const QString& capture : captures) {
        const std::vector<ProbedStream> streams = probePackets(capture);
        const ProbedStream* video = findStream(streams, "video");
        QVERIFY2(video && !video->packets.empty(), qPrintable(capture + ": no video"));
        QVERIFY2(video->packets.front().key, qPrintable(capture + " does not start on a key frame"));
    }
}

// A source switch while streaming: every packet of the encode reaches the
// server, the switch brings a key frame, and the receiver's clock never
// jumps.
void TestNetworkPublishStop::newTimelineKeepsTimestampsContinuous()
{
    QTemporaryDir dir;
    PeerProcess nginx;
    const NginxRtmpPorts ports{freeTcpPort(), 0};
    if (!startNginxRtmp(nginx, dir.path() + "/nginx", ports))
        QFAIL(qPrintable("nginx-rtmp did not start: " + nginx.errorString()));
    PublishingSink p;
    // A long key-frame interval: only the forced key frame can resume it.
    QVERIFY(p.configure(QString(), {{QString("rtmp://127.0.0.1:%1/live/switch").arg(ports.rtmp), "flv", 0}}));
    p.sink.setEncoderOptions({1000, 4, EncoderOptions::SoftwareOnly, 0});
    constexpr int kSwitchAt = 100;
    SinkRun run;
    run.width = kWidth;
    run.height = kHeight;
    run.frames = 200;
    run.beforeFrame = [&p](int index) {
        if (index == kSwitchAt)
            p.sink.startNewSession();
        return true;
    };
    run.sequence = [](int index) { return std::int64_t(index < kSwitchAt ? 1 : 2); };
    // Each picture is handed its slot's time, as the router hands it: a
    // picture missing at the switch is a hole in the stamps however late the
    // machine ran the pictures.
    run.pictureTimes = true;
    QCOMPARE(runSinkOnEncodeThread(p.sink, run), 200);
    nginx.stop();

    const QStringList files = nginxRecordings(dir.path() + "/nginx");
    QCOMPARE(files.size(), 1);
    const std::vector<ProbedStream> streams = probePackets(files.first());
    const ProbedStream* video = findStream(streams, "video");
    QVERIFY(video);
    int keyFramesAfterStart = 0;
    for (std::size_t i = 1; i < video->packets.size(); ++i)
        keyFramesAfterStart += video->packets[i].key ? 1 : 0;
    QVERIFY(keyFramesAfterStart >= 1);
    // No picture is missing at the switch and none goes back: the stamps
    // run one interval apart through it. The stop may cut the tail the
    // connection has not sent yet on a busy machine.
    const QString problem = checkCapture(files.first(), kWidth, kHeight, 30.0, 150, false, true);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
}

QUORB_TEST_MAIN(TestNetworkPublishStop)
#include "tst_networkpublishstop.moc"
