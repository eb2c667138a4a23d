// The pure URL helpers of the network side (redaction for log lines, the
// network URL test, the RTMPS ingest upgrade) and the bounded queue of a
// stream destination, driven without a network.

#include "base/clock.h"
#include "output/ffmpegencodersink.h"
#include "output/streampublisher.h"
#include "support/encodersinkdriver.h"
#include "support/logcapture.h"
#include "support/streampublishertestaccess.h"
#include "support/testsupport.h"

#include <QtTest>

#include <atomic>
#include <functional>
#include <vector>

using namespace testsupport;

namespace {

constexpr std::int64_t kMs = 1'000'000;

// A clock that moves one tick each time it is read: a wait that reads it
// until a time comes ends at that time, to the tick, however long the
// machine takes between the reads.
class TickingClock final : public Clock {
public:
    static constexpr std::int64_t kTickNs = 1'000'000;
    explicit TickingClock(std::int64_t startNs, std::int64_t tickNs = kTickNs) : now(startNs), tick(tickNs) {}
    std::int64_t nowNs() const override { return now.fetch_add(ticking.load() ? tick : 0); }
    // The time the next read returns, without moving the clock.
    std::int64_t peekNs() const { return now.load(); }
    void advanceNs(std::int64_t ns) { now.fetch_add(ns); }
    // Stopped, it moves only when advanced: the reads of a packet being
    // queued take no time.
    void setTicking(bool on) { ticking.store(on); }
    std::int64_t tickNs() const { return tick; }

private:
    mutable std::atomic<std::int64_t> now;
    const std::int64_t tick;
    std::atomic<bool> ticking{true};
};

QueueState stateOf(StreamPublisher& target)
{
    return StreamPublisherTestAccess::state(target);
}

// A publisher whose worker never starts: its queue and pacing are driven by hand.
StreamPublisher idlePublisher(const Clock& clock = Clock::steady())
{
    return StreamPublisher(0, "udp://127.0.0.1:9", "mpegts", MuxStreams{}, [](int, const QString&, const MediaFailure&) {},
                           clock);
}

// Stamping facts in milliseconds, for packets made by hand.
av::CodecContextPtr millisecondCodec()
{
    av::CodecContextPtr codec(avcodec_alloc_context3(nullptr));
    codec->time_base = AVRational{1, 1000};
    return codec;
}

// The stamps of the packets a worker is fed: one picture every 40 ms.
constexpr int kCadenceMs = 40;
// The clock's tick while the pacing waits: every time in the runs below
// is a whole number of ticks, so a packet held until its time is let go at
// that time exactly.
constexpr std::int64_t kWorkerTickNs = 5 * kMs;

struct Written {
    std::int64_t stampMs = 0;
    std::int64_t takenNs = 0; // when the worker took it from the queue
    bool backlog = false;     // others were queued behind it then
    std::int64_t sentNs = 0;  // when the pacing let it go
};

// A destination worker's turns, driven by hand: packet i (stamped i x 40 ms)
// is queued once the clock reaches arrivalNs(i); the worker takes the
// oldest, waits until it is due and writes it, the write taking
// writeMs(stamp) of the clock. The clock moves only while the pacing waits
// and by those steps.
std::vector<Written> runWorker(StreamPublisher& target, TickingClock& clock, int packets,
                               const std::function<std::int64_t(int)>& arrivalNs,
                               const std::function<int(std::int64_t)>& writeMs)
{
    const av::CodecContextPtr codec = millisecondCodec();
    av::PacketPtr packet(av_packet_alloc());
    if (av_new_packet(packet.get(), 64) != 0)
        return {};
    std::vector<Written> written;
    int queued = 0;
    clock.setTicking(false);
    for (;;) {
        for (; queued < packets && arrivalNs(queued) <= clock.peekNs(); ++queued) {
            packet->pts = packet->dts = std::int64_t(queued) * kCadenceMs;
            packet->flags = AV_PKT_FLAG_KEY;
            target.enqueue(packet.get(), QueuedPacket::describe(codec.get(), true));
        }
        if (StreamPublisherTestAccess::state(target).size == 0) {
            if (queued == packets)
                break;
            clock.advanceNs(arrivalNs(queued) - clock.peekNs()); // idle until the next comes
            continue;
        }
        Written w;
        const QueuedPacket entry = StreamPublisherTestAccess::takeOldest(target, w.backlog);
        w.stampMs = entry.packet->pts;
        w.takenNs = clock.peekNs();
        clock.setTicking(true);
        const bool due = StreamPublisherTestAccess::waitUntilDue(target, entry, w.backlog);
        clock.setTicking(false);
        if (!due)
            break;
        // The wait's last read let it go.
        w.sentNs = clock.peekNs() - clock.tickNs();
        written.push_back(w);
        clock.advanceNs(writeMs(w.stampMs) * kMs);
    }
    return written;
}

// Every packet written once, in order, none dropped by an overflow.
void verifyAllWritten(StreamPublisher& target, const std::vector<Written>& written, int packets)
{
    const StreamPublisher::KeepingUp kept = target.keepingUp();
    QCOMPARE(kept.queueResets, std::uint64_t(0));
    QCOMPARE(kept.droppedPackets, std::uint64_t(0));
    QCOMPARE(int(written.size()), packets);
    for (int i = 0; i < packets; ++i)
        QCOMPARE(written[i].stampMs, std::int64_t(i) * kCadenceMs);
}

// Each packet let go at `dueNs(i)`, or at once (the wait's first look at
// the clock after taking it) when that had passed.
void verifySentOnTime(const std::vector<Written>& written, const std::function<std::int64_t(int)>& dueNs)
{
    for (int i = 0; i < int(written.size()); ++i) {
        const std::int64_t expectedNs = std::max(dueNs(i), written[i].takenNs + kWorkerTickNs);
        if (written[i].sentNs != expectedNs) {
            QFAIL(qPrintable(QString("packet %1 (stamp %2 ms) sent at %3 ms, expected at %4 ms")
                                 .arg(i)
                                 .arg(written[i].stampMs)
                                 .arg(double(written[i].sentNs) / kMs)
                                 .arg(double(expectedNs) / kMs)));
        }
    }
}

} // namespace

class TestNetworkPublishUrls : public QObject {
    Q_OBJECT

private slots:
    void redactUrl_data();
    void redactUrl();
    void isNetworkOutputUrl_data();
    void isNetworkOutputUrl();
    void upgradeIngest_data();
    void upgradeIngest();
    void overloadDropsQueueUntilKeyFrame();
    void overloadWithoutAConnectionIsNoCongestion_data();
    void overloadWithoutAConnectionIsNoCongestion();
    void reconnectStartsFromTheNewestKeyFrame_data();
    void reconnectStartsFromTheNewestKeyFrame();
    void pacingStartsAgainWhenFarOffTheAnchor_data();
    void pacingStartsAgainWhenFarOffTheAnchor();
    void workerBehindWritesItsBacklog_data();
    void workerBehindWritesItsBacklog();
    void stallUpstreamStartsThePaceAgain();
};

void TestNetworkPublishUrls::redactUrl_data()
{
    QTest::addColumn<QByteArray>("url");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("rtmp key") << QByteArray("rtmp://host/live/key") << QByteArray("rtmp://host/live/***");
    QTest::newRow("no path") << QByteArray("rtmp://host") << QByteArray("rtmp://host");
    QTest::newRow("app only") << QByteArray("rtmp://host/live/") << QByteArray("rtmp://host/live/");
    QTest::newRow("key before trailing slash")
        << QByteArray("rtmp://host/live/sk-123/") << QByteArray("rtmp://host/live/***/");
    QTest::newRow("key query") << QByteArray("rtmps://host:443/app/key?auth=zz")
                               << QByteArray("rtmps://host:443/app/***");
    QTest::newRow("options after a blank") << QByteArray("rtmp://host/live/key live=1")
                                           << QByteArray("rtmp://host/live/***");
    QTest::newRow("rtmpe") << QByteArray("rtmpe://host/live/key") << QByteArray("rtmpe://host/live/***");
    QTest::newRow("user and password") << QByteArray("rtmp://bob:hunter2@host/live/key")
                                       << QByteArray("rtmp://***@host/live/***");
    QTest::newRow("http credentials") << QByteArray("http://u:pw@127.0.0.1:8080/feed.ts")
                                      << QByteArray("http://***@127.0.0.1:8080/***");
    QTest::newRow("srt plain") << QByteArray("srt://host:9000") << QByteArray("srt://host:9000");
    QTest::newRow("srt secrets")
        << QByteArray("srt://127.0.0.1:9000?mode=caller&passphrase=topsecret123&streamid=#!::r=live/k,m=publish")
        << QByteArray("srt://127.0.0.1:9000?mode=caller&passphrase=***&streamid=***");
    QTest::newRow("rist secret") << QByteArray("rist://127.0.0.1:7000?secret=abcdefgh&rist_profile=main")
                                 << QByteArray("rist://127.0.0.1:7000?secret=***&rist_profile=main");
    QTest::newRow("udp credentials kept out") << QByteArray("udp://me:pw@127.0.0.1:5000?pkt_size=1316")
                                              << QByteArray("udp://***@127.0.0.1:5000?pkt_size=1316");
    QTest::newRow("file untouched") << QByteArray("/tmp/rec/show.mp4") << QByteArray("/tmp/rec/show.mp4");
}

void TestNetworkPublishUrls::redactUrl()
{
    QFETCH(QByteArray, url);
    QFETCH(QByteArray, expected);
    QCOMPARE(streamurl::redactUrl(url), expected);
}

void TestNetworkPublishUrls::isNetworkOutputUrl_data()
{
    QTest::addColumn<QByteArray>("url");
    QTest::addColumn<bool>("network");
    QTest::newRow("upper case, blanks") << QByteArray("  RTMP://host/app") << true;
    for (const char* scheme : {"rtmps", "rtmpt", "rtmpe", "http", "https", "udp", "rtp", "srt", "rist", "tcp"})
        QTest::newRow(scheme) << QByteArray(scheme) + "://127.0.0.1:1234/x" << true;
    QTest::newRow("file url") << QByteArray("file:///x.mp4") << false;
    QTest::newRow("drive path") << QByteArray("C:/x.mp4") << false;
    QTest::newRow("scheme without slashes") << QByteArray("rtmp:host") << false;
    QTest::newRow("empty") << QByteArray() << false;
}

void TestNetworkPublishUrls::isNetworkOutputUrl()
{
    QFETCH(QByteArray, url);
    QFETCH(bool, network);
    QCOMPARE(FfmpegEncoderSink::isNetworkOutputUrl(url.constData()), network);
}

void TestNetworkPublishUrls::upgradeIngest_data()
{
    QTest::addColumn<QByteArray>("url");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("no port") << QByteArray("rtmp://a.rtmp.youtube.com/live2/key")
                             << QByteArray("rtmps://a.rtmps.youtube.com:443/live2/key");
    QTest::newRow("port 1935") << QByteArray("RTMP://rtmp.youtube.com:1935/live2/key")
                               << QByteArray("rtmps://rtmps.youtube.com:443/live2/key");
    QTest::newRow("port 8080 kept") << QByteArray("rtmp://b.rtmp.youtube.com:8080/live2/key")
                                    << QByteArray("rtmps://b.rtmps.youtube.com:8080/live2/key");
    QTest::newRow("other host") << QByteArray("rtmp://live.example.com/app/key")
                                << QByteArray("rtmp://live.example.com/app/key");
    QTest::newRow("look-alike host") << QByteArray("rtmp://evilrtmp.youtube.com/live2/key")
                                     << QByteArray("rtmp://evilrtmp.youtube.com/live2/key");
    QTest::newRow("already rtmps") << QByteArray("rtmps://a.rtmps.youtube.com/live2/key")
                                   << QByteArray("rtmps://a.rtmps.youtube.com/live2/key");
}

void TestNetworkPublishUrls::upgradeIngest()
{
    QFETCH(QByteArray, url);
    QFETCH(QByteArray, expected);
    LogCapture log;
    QCOMPARE(FfmpegEncoderSink::upgradeIngestToRtmps(url), expected);
    for (const QString& line : log.messages())
        QVERIFY2(!line.contains("key"), qPrintable(line));
}

// 96 packets queued and one more: the queue is dropped, "congested" told,
// and only a video key frame starts it again.
void TestNetworkPublishUrls::overloadDropsQueueUntilKeyFrame()
{
    QStringList statuses;
    StreamPublisher target(2, "rtmp://127.0.0.1/live/x", "flv", MuxStreams{},
                           [&statuses](int row, const QString& status, const MediaFailure&) {
                               QCOMPARE(row, 2);
                               statuses << status;
                           },
                           Clock::steady());
    // Congestion is told only about a connection that is open.
    StreamPublisherTestAccess::setConnected(target);
    const av::CodecContextPtr codec = millisecondCodec();
    av::PacketPtr packet(av_packet_alloc());
    QVERIFY(av_new_packet(packet.get(), 64) == 0);
    auto push = [&](bool video, bool key, int pts) {
        packet->pts = packet->dts = pts;
        packet->flags = key ? AV_PKT_FLAG_KEY : 0;
        target.enqueue(packet.get(), QueuedPacket::describe(codec.get(), video));
    };

    LogCapture log;
    push(true, true, 0);
    for (int i = 1; i < 96; ++i)
        push(i % 2 == 0, false, i);
    QCOMPARE(stateOf(target).size, std::size_t(96));
    QVERIFY(statuses.isEmpty());

    push(true, false, 96); // overload: everything goes, wait for a key frame
    QueueState s = stateOf(target);
    QCOMPARE(s.size, std::size_t(0));
    QVERIFY(s.congested);
    QVERIFY(s.waitKeyframe);
    QCOMPARE(statuses, QStringList{"congested"});
    QCOMPARE(log.count("network mux queue reset; count 1"), 1);

    push(false, false, 97); // audio waits for the picture
    push(true, false, 98);
    QCOMPARE(stateOf(target).size, std::size_t(0));
    push(true, true, 99);
    push(false, false, 100);
    s = stateOf(target);
    QCOMPARE(s.size, std::size_t(2));
    QVERIFY(s.frontIsKey);
    QVERIFY(!s.waitKeyframe);

    // A key frame arriving on a full queue is kept as the new start.
    for (int i = 0; i < 94; ++i)
        push(false, false, 101 + i);
    push(true, true, 300);
    s = stateOf(target);
    QCOMPARE(s.size, std::size_t(1));
    QVERIFY(s.frontIsKey);
    QCOMPARE(log.count("network mux queue reset; count 2"), 1);
}

// Packets that pile up while the destination connects or reconnects are
// dropped as ever, but the row keeps saying why it retries: no congestion.
void TestNetworkPublishUrls::overloadWithoutAConnectionIsNoCongestion_data()
{
    QTest::addColumn<bool>("wasConnected");
    QTest::newRow("never connected") << false;
    QTest::newRow("connection lost, reconnecting") << true;
}

void TestNetworkPublishUrls::overloadWithoutAConnectionIsNoCongestion()
{
    QFETCH(bool, wasConnected);
    QStringList statuses;
    StreamPublisher target(0, "rtmp://127.0.0.1/live/x", "flv", MuxStreams{},
                           [&statuses](int, const QString& status, const MediaFailure&) { statuses << status; },
                           Clock::steady());
    if (wasConnected) {
        StreamPublisherTestAccess::setConnected(target);
        StreamPublisherTestAccess::dropConnection(target);
    }
    const av::CodecContextPtr codec = millisecondCodec();
    av::PacketPtr packet(av_packet_alloc());
    QVERIFY(av_new_packet(packet.get(), 64) == 0);
    for (int i = 0; i <= 96; ++i) {
        packet->pts = packet->dts = i;
        packet->flags = i == 0 ? AV_PKT_FLAG_KEY : 0;
        target.enqueue(packet.get(), QueuedPacket::describe(codec.get(), true));
    }
    const QueueState s = stateOf(target);
    QCOMPARE(s.size, std::size_t(0));
    QVERIFY(s.waitKeyframe);
    QVERIFY(!s.congested);
    QVERIFY2(statuses.isEmpty(), qPrintable(statuses.join(", ")));
}

void TestNetworkPublishUrls::reconnectStartsFromTheNewestKeyFrame_data()
{
    // K a key frame, p a picture, a sound, in the order they were queued.
    QTest::addColumn<QString>("queued");
    QTest::addColumn<bool>("found");
    QTest::addColumn<int>("left");
    QTest::newRow("two key frames: the older one's group goes") << "Kpapa" "Kap" << true << 3;
    QTest::newRow("one key frame at the front: all stay") << "Kpap" << true << 4;
    QTest::newRow("nothing queued") << "" << false << 0;
}

// Packets that waited behind failed attempts are dropped up to the newest
// key frame, so a new connection does not start that far behind.
void TestNetworkPublishUrls::reconnectStartsFromTheNewestKeyFrame()
{
    QFETCH(QString, queued);
    QFETCH(bool, found);
    QFETCH(int, left);
    StreamPublisher target = idlePublisher();
    const av::CodecContextPtr codec = millisecondCodec();
    av::PacketPtr packet(av_packet_alloc());
    QVERIFY(av_new_packet(packet.get(), 64) == 0);
    for (int i = 0; i < queued.size(); ++i) {
        packet->pts = packet->dts = i;
        packet->flags = queued[i] == 'K' ? AV_PKT_FLAG_KEY : 0;
        target.enqueue(packet.get(), QueuedPacket::describe(codec.get(), queued[i] != 'a'));
    }
    QCOMPARE(StreamPublisherTestAccess::startFromNewestKeyFrame(target), found);
    const QueueState s = stateOf(target);
    QCOMPARE(int(s.size), left);
    QCOMPARE(s.frontIsKey, left > 0);
}

void TestNetworkPublishUrls::pacingStartsAgainWhenFarOffTheAnchor_data()
{
    QTest::addColumn<int>("jumpMs");        // the next packet's time past the anchoring one
    QTest::addColumn<int>("laterMs");       // the clock's time between the two
    QTest::addColumn<bool>("backlog");      // packets are queued behind the next one
    QTest::addColumn<bool>("startsAgain");  // whether the next packet anchors the pace anew
    QTest::newRow("on pace") << 100 << 0 << false << false;
    // A packet dropped congestion left behind: the next key frame is live,
    // seconds past the stale packet the pacing was anchored on.
    QTest::newRow("far ahead: sent now") << 3000 << 0 << false << true;
    QTest::newRow("far ahead with a backlog: sent now") << 3000 << 0 << true << true;
    QTest::newRow("far behind: sent now") << 0 << 400 << false << true;
    // The worker fell behind its own queue: what is queued goes out at
    // once, still on the pace it fell behind.
    QTest::newRow("far behind with a backlog: sent at once, the pace kept") << 0 << 400 << true << false;
    // Within a quarter of a second either way the pace holds.
    QTest::newRow("a little behind: held to the pace") << 0 << 200 << false << false;
}

// The pacing holds each packet until its time past the anchoring packet;
// a packet far off that pace starts it again instead of being held. The
// publisher reads a clock that moves a tick each read, so the time each
// packet is let go is known to the tick.
void TestNetworkPublishUrls::pacingStartsAgainWhenFarOffTheAnchor()
{
    QFETCH(int, jumpMs);
    QFETCH(int, laterMs);
    QFETCH(bool, backlog);
    QFETCH(bool, startsAgain);
    constexpr std::int64_t kTick = TickingClock::kTickNs;
    TickingClock clock(5'000 * kMs);
    StreamPublisher target = idlePublisher(clock);
    const av::CodecContextPtr codec = millisecondCodec();
    auto packetAt = [&](int ms) {
        QueuedPacket entry = QueuedPacket::describe(codec.get(), true);
        entry.packet.reset(av_packet_alloc());
        entry.packet->pts = entry.packet->dts = ms;
        return entry;
    };
    // Each packet is let go once it is due, or at once when it is due
    // already (the publisher's first reading of the clock is when it was
    // called; its last, when it let the packet go).
    auto sendDueAt = [&](const QueuedPacket& entry, std::int64_t dueNs, bool queuedBehind) {
        const std::int64_t calledNs = clock.peekNs();
        if (!StreamPublisherTestAccess::waitUntilDue(target, entry, queuedBehind))
            QTest::qFail("the wait was cut short", __FILE__, __LINE__);
        const std::int64_t sentNs = clock.peekNs() - kTick;
        const std::int64_t expectedNs = std::max(dueNs, calledNs + kTick);
        if (sentNs < expectedNs - 1000 || sentNs >= expectedNs + kTick) {
            QTest::qFail(qPrintable(QString("sent %1 ms after it was due").arg(double(sentNs - dueNs) / kMs)), __FILE__,
                         __LINE__);
        }
        return calledNs;
    };
    const std::int64_t anchorNs = sendDueAt(packetAt(1000), 0, false);
    if (QTest::currentTestFailed())
        return;
    clock.advanceNs(laterMs * kMs);
    const std::int64_t nextDueNs = startsAgain ? 0 : anchorNs + jumpMs * kMs;
    const std::int64_t nextCalledNs = sendDueAt(packetAt(1000 + jumpMs), nextDueNs, backlog);
    if (QTest::currentTestFailed())
        return;
    // The pace goes on from the packet that anchored it.
    const std::int64_t paceFromNs = startsAgain ? nextCalledNs : anchorNs + jumpMs * kMs;
    sendDueAt(packetAt(1000 + jumpMs + 50), paceFromNs + 50 * kMs, false);
}

void TestNetworkPublishUrls::workerBehindWritesItsBacklog_data()
{
    QTest::addColumn<int>("packets");
    QTest::addColumn<QList<int>>("slowWrites"); // the packets whose write holds the worker up
    QTest::addColumn<int>("writeMs");           // for that long
    QTest::newRow("one write of 400 ms") << 30 << QList<int>{4} << 400;
    // Each write leaves 50 packets queued: paced from where the worker
    // stood, the first backlog would still be queued when the second came,
    // and the two overflow the queue.
    QTest::newRow("two writes of 2 s") << 170 << QList<int>{4, 60} << 2000;
}

// A worker held up by its own writes while packets kept coming writes what
// was queued meanwhile at once, then is back on the packets' own pace: the
// queue drains and never overflows.
void TestNetworkPublishUrls::workerBehindWritesItsBacklog()
{
    QFETCH(int, packets);
    QFETCH(QList<int>, slowWrites);
    QFETCH(int, writeMs);
    const std::int64_t startNs = 5'000 * kMs;
    TickingClock clock(startNs, kWorkerTickNs);
    StreamPublisher target = idlePublisher(clock);
    StreamPublisherTestAccess::setConnected(target);
    const auto producedNs = [&](int i) { return startNs + std::int64_t(i) * kCadenceMs * kMs; };
    const std::vector<Written> written =
        runWorker(target, clock, packets, producedNs, [&](std::int64_t stampMs) {
            return slowWrites.contains(int(stampMs / kCadenceMs)) ? writeMs : 0;
        });
    verifyAllWritten(target, written, packets);
    if (QTest::currentTestFailed())
        return;
    // What the test is about: the packet after each slow write was taken
    // far behind its time, with more queued behind it.
    for (int slow : slowWrites) {
        const Written& next = written[slow + 1];
        QVERIFY(next.backlog);
        QVERIFY(next.takenNs - producedNs(slow + 1) > 250 * kMs);
    }
    verifySentOnTime(written, producedNs);
    QCOMPARE(StreamPublisherTestAccess::state(target).size, std::size_t(0));
}

// Nothing came for 400 ms, then a packet alone and the five held back
// behind it: the pace starts again from that packet, and those behind it
// are spread out again, not burst into the destination.
void TestNetworkPublishUrls::stallUpstreamStartsThePaceAgain()
{
    constexpr int kPackets = 25;
    constexpr int kFirstAfterStall = 10;
    constexpr int kHeldBack = 5;
    constexpr std::int64_t kStallNs = 400 * kMs;
    const std::int64_t startNs = 5'000 * kMs;
    TickingClock clock(startNs, kWorkerTickNs);
    StreamPublisher target = idlePublisher(clock);
    StreamPublisherTestAccess::setConnected(target);
    const auto paceNs = [&](int i) { return startNs + std::int64_t(i) * kCadenceMs * kMs; };
    const std::vector<Written> written = runWorker(
        target, clock, kPackets,
        [&](int i) {
            if (i < kFirstAfterStall)
                return paceNs(i);
            if (i == kFirstAfterStall)
                return paceNs(i) + kStallNs;
            // Handed over together right after the worker took the first.
            if (i <= kFirstAfterStall + kHeldBack)
                return paceNs(kFirstAfterStall) + kStallNs + kWorkerTickNs;
            return paceNs(i) + kStallNs;
        },
        [](std::int64_t) { return 0; });
    verifyAllWritten(target, written, kPackets);
    if (QTest::currentTestFailed())
        return;
    QVERIFY(!written[kFirstAfterStall].backlog);
    QVERIFY(written[kFirstAfterStall + 1].backlog);
    verifySentOnTime(written, [&](int i) { return paceNs(i) + (i >= kFirstAfterStall ? kStallNs : 0); });
}

QUORB_TEST_MAIN(TestNetworkPublishUrls)
#include "tst_networkpublishurls.moc"
