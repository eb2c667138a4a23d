// Stream destinations that cannot connect, and a recording that cannot be
// written beside a stream, against real peers: a row that cannot connect
// says "reconnecting" with why (never "congested") and the log says why
// without the key; a receiver that comes back is found; a recording whose
// disk is full or stops taking data never holds up the stream. When the
// attempts fall due is the back-off's, stepped by hand in its own test.

#include "avglue/mediafailure.h"
#include "base/steadyclock.h"
#include "output/ffmpegencodersink.h"
#include "support/encodersinkdriver.h"
#include "support/logcapture.h"
#include "support/nginxrtmp.h"
#include "support/proxypeers.h"
#include "support/socketpeers.h"
#include "support/stallingfifo.h"
#include "support/streamreceivers.h"
#include "support/testsupport.h"

#include <QTemporaryDir>
#include <QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

using namespace testsupport;

Q_DECLARE_METATYPE(FailureReason)

namespace {

constexpr int kWidth = 320;
constexpr int kHeight = 240;
// A receiver that comes back is found within 5 s on a quiet machine (the
// attempts are 4 s apart at most); one never found keeps the row
// reconnecting.
constexpr int kFoundWithinMs = 60000;
// Pictures enough to outlast every test; each ends its run when done.
constexpr int kRunFrames = 30 * 120;

// Records when each datagram reaches a UDP port of 127.0.0.1.
class UdpArrivals {
public:
    UdpArrivals()
    {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0
            || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            return;
        boundPort = ntohs(addr.sin_port);
        thread = std::thread([this] {
            char buffer[65536];
            while (!stopping.load()) {
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, 100) <= 0)
                    continue;
                if (::recv(fd, buffer, sizeof buffer, 0) <= 0)
                    continue;
                std::lock_guard<std::mutex> lock(mutex);
                times.push_back(steadyNowNs());
            }
        });
    }
    ~UdpArrivals()
    {
        stopping = true;
        if (thread.joinable())
            thread.join();
        if (fd >= 0)
            ::close(fd);
    }
    quint16 port() const { return boundPort; }
    std::vector<std::int64_t> arrivals() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return times;
    }

private:
    int fd = -1;
    quint16 boundPort = 0;
    std::atomic<bool> stopping{false};
    mutable std::mutex mutex;
    std::vector<std::int64_t> times; // guarded by mutex
    std::thread thread;
};

} // namespace

class TestNetworkPublishFailures : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        clearProxyConfiguration();
    }
    void failingDestinationSaysWhy_data();
    void failingDestinationSaysWhy();
    void receiverBackIsFound_data();
    void receiverBackIsFound();
    void failingRecordingNeverHoldsUpTheStream_data();
    void failingRecordingNeverHoldsUpTheStream();
};

void TestNetworkPublishFailures::failingDestinationSaysWhy_data()
{
    QTest::addColumn<QString>("url"); // %1: a port where nothing answers
    QTest::addColumn<QString>("muxer");
    QTest::addColumn<FailureReason>("reason");
    QTest::addColumn<QString>("logged");
    QTest::newRow("rtmp, nothing listens") << "rtmp://127.0.0.1:%1/live/KEY1" << "flv"
                                           << FailureReason::ConnectionRefused << "connection refused";
    QTest::newRow("tcp, unknown host") << "tcp://nonexistent.invalid:1234" << "mpegts" << FailureReason::HostNotFound
                                       << "host not found";
    // The caller waits seconds for a listener that never answers; the
    // packets that pile up meanwhile are no congestion.
    QTest::newRow("srt, no listener") << "srt://127.0.0.1:%1?passphrase=KEY1secret" << "mpegts"
                                      << FailureReason::TimedOut << "timed out";
}

void TestNetworkPublishFailures::failingDestinationSaysWhy()
{
    QFETCH(QString, url);
    QFETCH(QString, muxer);
    QFETCH(FailureReason, reason);
    QFETCH(QString, logged);
    RefusingPort refusing;
    if (url.contains("%1"))
        url = url.arg(url.startsWith("srt") ? freeUdpPort() : refusing.port());

    LogCapture log;
    PublishingSink p;
    QVERIFY(p.configure(QString(), {{url, muxer, 1}}));
    RunningSink running(p, kRunFrames, kWidth, kHeight);
    const int second = p.statuses.waitFor(1, "reconnecting", 60000, p.statuses.waitFor(1, "reconnecting", 60000));
    running.stop();
    const QStringList words = p.statuses.words(1);
    QVERIFY2(second > 0, qPrintable(words.join(", ")));
    QVERIFY2(!words.contains("congested"), qPrintable(words.join(", ")));
    for (const StatusRecorder::Entry& e : p.statuses.entries()) {
        if (e.word != "reconnecting")
            continue;
        QCOMPARE(e.problem.task, MediaTask::PublishStream);
        QCOMPARE(e.problem.target, url);
        QCOMPARE(e.problem.reason, reason);
        QVERIFY(e.problem.error != 0);
    }
    const QStringList messages = log.messages();
    QVERIFY2(std::any_of(messages.cbegin(), messages.cend(),
                         [&](const QString& m) { return m.contains("reopen failed") && m.contains(logged); }),
             qPrintable(messages.join('\n')));
    QCOMPARE(log.count("KEY1"), 0);
}

void TestNetworkPublishFailures::receiverBackIsFound_data()
{
    QTest::addColumn<bool>("srt");
    QTest::newRow("rtmp (nginx-rtmp)") << false;
    QTest::newRow("srt (ffmpeg listener)") << true;
}

// Nothing listens for 22 s, long enough for the attempts to be as far apart
// as they get; then the receiver starts on the same port.
void TestNetworkPublishFailures::receiverBackIsFound()
{
    QFETCH(bool, srt);
    QTemporaryDir dir;
    const quint16 port = srt ? freeUdpPort() : freeTcpPort();
    const QString url = srt ? QString("srt://127.0.0.1:%1").arg(port) : QString("rtmp://127.0.0.1:%1/live/back").arg(port);
    PublishingSink p;
    QVERIFY(p.configure(QString(), {{url, srt ? "mpegts" : "flv", 0}}));
    RunningSink running(p, kRunFrames, kWidth, kHeight);
    QVERIFY(p.statuses.waitFor(0, "reconnecting", 60000) >= 0);
    QTest::qWait(22000);

    PeerProcess receiver;
    if (srt) {
        QVERIFY2(receiver.start("ffmpeg",
                                {"-hide_banner", "-nostdin", "-v", "error", "-y", "-i",
                                 QString("srt://127.0.0.1:%1?mode=listener").arg(port), "-c", "copy", "-f", "mpegts",
                                 dir.filePath("back.ts")},
                                port, PeerProcess::Wait::UdpBound),
                 qPrintable(receiver.errorString()));
    } else {
        QVERIFY2(startNginxRtmp(receiver, dir.filePath("nginx"), NginxRtmpPorts{port, 0}),
                 qPrintable(receiver.errorString()));
    }
    const qint64 backMs = p.statuses.elapsedMs();
    const int online = p.statuses.waitFor(0, "online", kFoundWithinMs);
    QVERIFY2(online >= 0, qPrintable(p.statuses.words(0).join(", ")));
    qint64 onlineMs = 0;
    for (const StatusRecorder::Entry& e : p.statuses.entries()) {
        if (e.row == 0 && e.word == "online")
            onlineMs = e.ms;
    }
    running.stop();
    receiver.stop();
    qInfo().noquote() << QString("%1: receiver back to \"online\" in %2 ms").arg(srt ? "SRT" : "RTMP").arg(onlineMs - backMs);
}

void TestNetworkPublishFailures::failingRecordingNeverHoldsUpTheStream_data()
{
    QTest::addColumn<bool>("stalls"); // else the disk fills
    QTest::newRow("disk full") << false;
    QTest::newRow("disk stops taking data") << true;
}

// The recording fails (a full tmpfs refuses every write; a disk that stops
// taking data keeps one write waiting) while a UDP destination streams: the
// stream's pictures and datagrams keep coming while the disk holds the
// recording's write (for the seconds the recording waits before it gives
// up), the recording is ended with a report, and the run goes on.
void TestNetworkPublishFailures::failingRecordingNeverHoldsUpTheStream()
{
    QFETCH(bool, stalls);
    QTemporaryDir dir;
    SmallDisk disk;
    const QString folder = dir.filePath("rec");
    QString recording;
    std::unique_ptr<StallingFifo> fifo;
    if (stalls) {
        recording = dir.filePath("show.ts");
        fifo = std::make_unique<StallingFifo>(recording, 256 * 1024);
        QVERIFY(fifo->ok());
    } else {
        if (!disk.mount(folder, 1024))
            QFAIL(qPrintable(disk.errorString()));
        recording = folder + "/show.mp4";
    }
    UdpArrivals receiver;
    QVERIFY(receiver.port() != 0);

    PublishingSink p;
    QVERIFY(p.configure(recording, {{QString("udp://127.0.0.1:%1?pkt_size=1316").arg(receiver.port()), "mpegts", 0}},
                        2000));
    std::atomic<int> failures{0};
    std::atomic<int> failedAtFrame{-1};
    std::atomic<std::int64_t> failedNs{0};
    std::atomic<int> heldAtFrame{-1}; // the first picture after the disk stopped taking data
    std::atomic<std::int64_t> heldNs{0};
    std::atomic<int> frame{0};
    RecordingProblem problem = RecordingProblem::WriteFailed; // encode thread, read after the run
    p.sink.setRecordingFailedCallback([&](const RecordingFailure& failure) {
        problem = failure.problem;
        failedAtFrame = frame.load();
        failedNs = steadyNowNs();
        ++failures;
        if (fifo)
            fifo->drain();
    });
    SinkRun run;
    run.width = kWidth;
    run.height = kHeight;
    run.noise = true;
    run.frames = 30 * 40;
    run.beforeFrame = [&](int index) {
        frame = index;
        if (fifo && fifo->held() && heldAtFrame.load() < 0 && failedAtFrame.load() < 0) {
            heldNs = steadyNowNs();
            heldAtFrame = index;
        }
        // Three seconds of stream after the recording ended.
        return failedAtFrame.load() < 0 || index < failedAtFrame.load() + 90;
    };
    const int encoded = runSinkOnEncodeThread(p.sink, run);

    QCOMPARE(failures.load(), 1);
    QCOMPARE(problem, stalls ? RecordingProblem::WriteFailed : RecordingProblem::DiskFull);
    QCOMPARE(encoded, failedAtFrame.load() + 90);
    QCOMPARE(p.statuses.words(0), (QStringList{"connecting", "online", "stopped"}));

    const std::vector<std::int64_t> arrivals = receiver.arrivals();
    auto arrivedBetween = [&](std::int64_t fromNs, std::int64_t toNs) {
        return std::count_if(arrivals.begin(), arrivals.end(), [&](std::int64_t t) { return t > fromNs && t < toNs; });
    };
    if (stalls) {
        // A stream held up with the recording would stand still here until
        // the recording gave up: not one picture would pass.
        QVERIFY2(heldAtFrame.load() >= 0, "the disk never stopped taking data");
        const int whileHeld = failedAtFrame.load() - heldAtFrame.load();
        const auto datagramsWhileHeld = arrivedBetween(heldNs.load(), failedNs.load());
        qInfo("while the disk held the recording's write: %d pictures, %lld datagrams in %.1f s", whileHeld,
              qint64(datagramsWhileHeld), double(failedNs.load() - heldNs.load()) / 1e9);
        QVERIFY2(whileHeld >= 15 && datagramsWhileHeld >= 15,
                 qPrintable(QString("%1 pictures and %2 datagrams while the disk held the recording")
                                .arg(whileHeld)
                                .arg(datagramsWhileHeld)));
    }
    // The stream goes on after the recording ended, with the run's last 90
    // pictures (the tail the stop cuts aside).
    const auto datagramsAfter = arrivedBetween(failedNs.load(), std::numeric_limits<std::int64_t>::max());
    QVERIFY2(datagramsAfter >= 30, qPrintable(QString("%1 datagrams after the recording failed").arg(datagramsAfter)));
}

QUORB_TEST_MAIN(TestNetworkPublishFailures)
#include "tst_networkpublishfailures.moc"
