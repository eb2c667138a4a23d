// Stream destinations against failing receivers, in one run of about 45 s:
// one nginx-rtmp is killed and restarted 10 s later, another is frozen with
// SIGSTOP for 30 s (its row says it is reconnecting, and goes on trying until
// the server wakes), a third stays healthy, and a recording runs beside them.

#include "base/steadyclock.h"
#include "output/ffmpegencodersink.h"
#include "output/streampublisher.h"
#include "support/encodersinkdriver.h"
#include "support/encodersinktestaccess.h"
#include "support/nginxrtmp.h"
#include "support/proxypeers.h"
#include "support/streamreceivers.h"
#include "support/testsupport.h"

#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <thread>
#include <tuple>

using namespace testsupport;

namespace {

constexpr int kWidth = 320;
constexpr int kHeight = 240;
// Far more than the run needs: it ends when the test has seen everything.
constexpr int kMaxFrames = 30 * 300;
// Pictures the resumed receiver must have recorded of its new stream before
// the run ends: enough that one late picture moves the measured rate by
// little more than 1 %.
constexpr int kResumedFrames = 150;

// The pictures are handed their slots' times, as the router hands them:
// their stamps run one interval apart however late a busy machine takes
// them up. FLV counts milliseconds.
constexpr double kStepSlack = 0.0015;

// The steps between consecutive video timestamps and their count.
struct Continuity {
    int frames = 0;
    double minStep = 0;
    double maxStep = 0;
    double span = 0;
    bool startsOnKey = false;
};

Continuity continuityOf(const QString& path)
{
    Continuity c;
    const std::vector<ProbedStream> streams = probePackets(path);
    const ProbedStream* video = findStream(streams, "video");
    if (!video || video->packets.empty())
        return c;
    c.frames = int(video->packets.size());
    c.startsOnKey = video->packets.front().key;
    c.minStep = video->packets.size() > 1 ? 1e9 : 0;
    for (std::size_t i = 1; i < video->packets.size(); ++i) {
        const double step = video->packets[i].dts - video->packets[i - 1].dts;
        c.minStep = std::min(c.minStep, step);
        c.maxStep = std::max(c.maxStep, step);
    }
    c.span = video->packets.back().dts - video->packets.front().dts;
    return c;
}

// Waits until the receiver recording into dir has a capture that is not
// one of `before` and holds at least `frames` video packets from a key
// frame. The packets are only probed: decoding beside a live encoder would
// take the machine from it, and its stamps follow the wall clock.
bool waitForNewCapture(const QString& dir, const QStringList& before, int frames, int timeoutMs)
{
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        for (const QString& file : nginxRecordings(dir)) {
            if (before.contains(file))
                continue;
            const Continuity c = continuityOf(file);
            if (c.startsOnKey && c.frames >= frames)
                return true;
        }
        if (waited.elapsed() > timeoutMs)
            return false;
        QTest::qWait(500);
    }
}

// What the encode thread and each destination's worker went through: what
// tells a healthy destination that fell behind its own receiver from one
// held up by another destination on the encode thread's way to it.
struct KeepingUp {
    // Encode thread.
    std::int64_t longestTurnNs = 0; // between two pictures handed to the sink
    std::int64_t lastTurnNs = 0;
    std::vector<StreamPublisher::KeepingUp> rows;

    void note(FfmpegEncoderSink& sink)
    {
        const std::int64_t now = steadyNowNs();
        if (lastTurnNs != 0)
            longestTurnNs = std::max(longestTurnNs, now - lastTurnNs);
        lastTurnNs = now;
        const auto& publishers = EncoderSinkTestAccess::publishers(sink);
        rows.resize(publishers.size());
        for (std::size_t i = 0; i < publishers.size(); ++i)
            rows[i] = publishers[i]->keepingUp();
    }

    // Why `row` lost pictures, if it did.
    QString describe(const StatusRecorder& statuses, std::size_t row) const
    {
        QString text = QString("the encode thread's longest turn %1 ms").arg(longestTurnNs / 1000000);
        std::int64_t longestEnqueueNs = 0;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const StreamPublisher::KeepingUp& r = rows[i];
            longestEnqueueNs = std::max(longestEnqueueNs, r.longestEnqueueNs);
            text += QString("; row %1: %2 queue resets, %3 packets dropped, \"congested\" %4 times, longest "
                            "enqueue %5 ms, longest write %6 ms, a packet taken up %7 ms late")
                        .arg(i)
                        .arg(r.queueResets)
                        .arg(r.droppedPackets)
                        .arg(statuses.words(int(i)).count("congested"))
                        .arg(r.longestEnqueueNs / 1000000.0, 0, 'f', 1)
                        .arg(r.longestWriteNs / 1000000.0, 0, 'f', 1)
                        .arg(r.latestPacketNs / 1000000);
        }
        // The queue holds about 1.3 s of packets: an encode thread held
        // that long on its way to the destinations overflows the healthy
        // one too.
        if (row >= rows.size() || rows[row].droppedPackets == 0)
            text += QString(". Row %1 dropped nothing").arg(row);
        else if (longestEnqueueNs > 500000000)
            text += ". The encode thread was held handing a packet to a destination: one destination held up "
                    "the others";
        else if (longestTurnNs > 1000000000)
            text += ". The encode thread fell behind by itself (encoding or the recording), not inside a "
                    "destination";
        else
            text += QString(". The encode thread kept up: row %1 fell behind on its own worker").arg(row);
        return text;
    }
};

} // namespace

class TestNetworkPublishFaults : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        clearProxyConfiguration();
    }
    void killedAndStalledReceivers();
};

void TestNetworkPublishFaults::killedAndStalledReceivers()
{
    QTemporaryDir dir;
    PeerProcess killed, restarted, stalled, healthy;
    const NginxRtmpPorts killedPorts{freeTcpPort(), 0};
    const NginxRtmpPorts stalledPorts{freeTcpPort(), 0};
    const NginxRtmpPorts healthyPorts{freeTcpPort(), 0};
    if (!startNginxRtmp(killed, dir.path() + "/killed", killedPorts)
        || !startNginxRtmp(stalled, dir.path() + "/stalled", stalledPorts)
        || !startNginxRtmp(healthy, dir.path() + "/healthy", healthyPorts))
        QFAIL(qPrintable("nginx-rtmp did not start: " + killed.errorString() + stalled.errorString()
                         + healthy.errorString()));
    const qint64 stalledPid = stalled.pid();
    auto resume = qScopeGuard([stalledPid] { signalTree(stalledPid, SIGCONT); });

    const std::vector<StreamTarget> targets{
        {QString("rtmp://127.0.0.1:%1/live/killed").arg(killedPorts.rtmp), "flv", 0},
        {QString("rtmp://127.0.0.1:%1/live/stalled").arg(stalledPorts.rtmp), "flv", 1},
        {QString("rtmp://127.0.0.1:%1/live/healthy").arg(healthyPorts.rtmp), "flv", 2}};
    PublishingSink p;
    const QString recording = dir.path() + "/program.mkv";
    QVERIFY(p.configure(recording, targets, 1200));
    StatusRecorder& statuses = p.statuses;

    std::atomic<bool> finish{false};
    std::atomic<int> encoded{0};
    SinkRun run;
    run.width = kWidth;
    run.height = kHeight;
    run.frames = kMaxFrames;
    run.pictureTimes = true;
    KeepingUp keepingUp; // the encode thread's while it runs
    run.beforeFrame = [&](int) {
        keepingUp.note(p.sink);
        return !finish.load();
    };
    std::thread encodeThread([&] { encoded = runSinkOnEncodeThread(p.sink, run); });
    auto join = qScopeGuard([&] {
        finish = true;
        encodeThread.join();
    });

    for (int row = 0; row < 3; ++row)
        QVERIFY2(statuses.waitFor(row, "online", 60000) >= 0, qPrintable(statuses.words(row).join(", ")));
    QTest::qWait(3000);

    // The killed receiver goes away at once; the stalled one keeps its
    // sockets open but reads nothing. The killed one's port is kept from
    // the other tests' peers until its replacement listens there: a peer
    // that took it meanwhile would answer the destination in its place.
    signalTree(killed.pid(), SIGKILL);
    killed.waitFinished(3000);
    PortHold killedPort;
    QVERIFY2(killedPort.hold(killedPorts.rtmp, kEventuallyMs),
             qPrintable("the killed nginx-rtmp's port did not come free: " + killedPort.errorString()));
    signalTree(stalledPid, SIGSTOP);
    QElapsedTimer stall;
    stall.start();
    const int killedOnline = statuses.words(0).lastIndexOf("online");
    const int stalledOnline = statuses.words(1).lastIndexOf("online");

    QTest::qWait(8000);
    const qint64 rssEarly = residentKiB();
    QTest::qWait(2000);
    if (!startNginxRtmp(restarted, dir.path() + "/killed", killedPorts))
        QFAIL(qPrintable("nginx-rtmp did not restart: " + restarted.errorString()));
    killedPort.release();
    const int reconnecting = statuses.words(0).indexOf("reconnecting", killedOnline);
    QVERIFY2(reconnecting > killedOnline, qPrintable(statuses.words(0).join(", ")));
    // Back-off from the failure: 0.4, 1, 2, 4, 4 s: online again within
    // seconds on a quiet machine.
    QVERIFY2(statuses.waitFor(0, "online", 60000, reconnecting) > reconnecting,
             qPrintable(statuses.words(0).join(", ")));

    QTest::qWait(std::max<int>(0, 28000 - int(stall.elapsed())));
    const qint64 rssLate = residentKiB();
    QVERIFY2(statuses.words(1).indexOf("reconnecting", stalledOnline) > stalledOnline,
             qPrintable(statuses.words(1).join(", ")));
    QTest::qWait(std::max<int>(0, 30000 - int(stall.elapsed())));
    const QStringList frozenCaptures = nginxRecordings(dir.path() + "/stalled");
    const int beforeResume = statuses.words(1).size() - 1;
    QVERIFY2(statuses.words(1).mid(beforeResume) == QStringList{"reconnecting"},
             qPrintable(statuses.words(1).join(", ")));
    signalTree(stalledPid, SIGCONT);
    QVERIFY2(statuses.waitFor(1, "online", 60000, beforeResume) > beforeResume,
             qPrintable(statuses.words(1).join(", ")));
    // "online" only says the receiver took the publish; a receiver just
    // woken first works off the frozen connection's backlog. The run goes on
    // until its own recording of the new stream is long enough to judge.
    waitForNewCapture(dir.path() + "/stalled", frozenCaptures, kResumedFrames, 60000);
    finish = true;
    join.dismiss();
    encodeThread.join();
    restarted.stop();
    stalled.stop();
    healthy.stop();

#ifndef __SANITIZE_ADDRESS__ // AddressSanitizer keeps freed memory in quarantine: RSS grows with any churn
    QVERIFY2(rssLate - rssEarly < 20 * 1024,
             qPrintable(QString("resident memory grew from %1 to %2 KiB during the stall").arg(rssEarly).arg(rssLate)));
#endif

    // The recording and the healthy destination lost nothing: a picture at
    // every interval, none stamped backwards.
    const double interval = 1.0 / 30;
    const Continuity file = continuityOf(recording);
    QVERIFY2(file.frames == encoded.load() && file.maxStep < interval + kStepSlack
                 && file.minStep > interval - kStepSlack,
             qPrintable(QString("recording: %1 of %2 frames, steps %3 to %4 s")
                            .arg(file.frames)
                            .arg(encoded.load())
                            .arg(file.minStep)
                            .arg(file.maxStep)));
    const QStringList healthyFiles = nginxRecordings(dir.path() + "/healthy");
    QCOMPARE(healthyFiles.size(), 1);
    const Continuity other = continuityOf(healthyFiles.first());
    QVERIFY2(other.frames >= encoded.load() - 45 && other.maxStep < interval + kStepSlack
                 && other.minStep > interval - kStepSlack,
             qPrintable(QString("healthy destination: %1 of %2 frames, steps %3 to %4 s; %5")
                            .arg(other.frames)
                            .arg(encoded.load())
                            .arg(other.minStep)
                            .arg(other.maxStep)
                            .arg(keepingUp.describe(statuses, 2))));
    qInfo().noquote() << keepingUp.describe(statuses, 2);

    // The restarted and the resumed receivers got a new stream that starts
    // on a key frame and decodes.
    for (const QString& which : {QString("killed"), QString("stalled")}) {
        const QStringList files = nginxRecordings(dir.path() + "/" + which);
        QVERIFY2(files.size() >= 2, qPrintable(which + ": " + files.join(", ")));
        const QString problem = checkCapture(files.last(), kWidth, kHeight, 30.0, 60);
        QVERIFY2(problem.isEmpty(), qPrintable(which + ": " + problem));
    }
    for (int row = 0; row < 3; ++row)
        QCOMPARE(statuses.words(row).last(), QString("stopped"));
}

QUORB_TEST_MAIN(TestNetworkPublishFaults)
#include "tst_networkpublishfaults.moc"
