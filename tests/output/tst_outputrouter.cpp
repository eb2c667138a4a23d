#include "output/outputrouter.h"
#include "base/programaudiotap.h"
#include "base/steadyclock.h"

#include "support/continuity.h"
#include "support/fakeencodersink.h"
#include "support/logcapture.h"
#include "support/testsupport.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <numeric>
#include <mutex>
#include <thread>

using testsupport::FakeEncoderSink;

namespace {

FrameTokenPtr frameAt(std::int64_t ptsUs)
{
    auto frame = std::make_shared<FrameToken>();
    frame->ptsUs = ptsUs;
    frame->width = 2;
    frame->height = 2;
    frame->bytesPerLine = 8;
    frame->data = QByteArray(16, '\0');
    return frame;
}

// The last picture the sink was given is `pts`.
bool lastEncodedIs(const FakeEncoderSink& sink, std::int64_t pts)
{
    const auto encoded = sink.encoded();
    return !encoded.empty() && encoded.back().ptsUs == pts;
}

std::vector<std::int64_t> ptsOf(const std::vector<FakeEncoderSink::Encoded>& encoded)
{
    std::vector<std::int64_t> out;
    for (const auto& e : encoded)
        out.push_back(e.ptsUs);
    return out;
}

// What the sink was given, slot by slot, up to the first slot of picture
// `last`: the pictures and their picture times.
struct SlotsTaken {
    std::vector<std::int64_t> pictures;
    std::vector<std::int64_t> timesNs;
};

SlotsTaken slotsUpTo(const FakeEncoderSink& sink, std::int64_t last)
{
    SlotsTaken out;
    for (const auto& e : sink.encoded()) {
        out.pictures.push_back(e.ptsUs);
        out.timesNs.push_back(e.pictureNs);
        if (e.ptsUs == last)
            break;
    }
    return out;
}

// Pictures 0 to count - 1, in order.
std::vector<std::int64_t> firstPictures(int count)
{
    std::vector<std::int64_t> out(std::size_t(count), 0);
    std::iota(out.begin(), out.end(), 0);
    return out;
}

QString listText(const std::vector<std::int64_t>& values)
{
    QStringList parts;
    for (auto v : values)
        parts << QString::number(v);
    return parts.join(',');
}

// A clock the test steps by hand, which notes the encode worker's readings
// of it. The worker reads the time before each slot it takes up and again
// each time it wakes from waiting for one: two readings of the same time
// with nothing encoded between them mean it found no slot due and waits.
// Which picture goes into which slot depends only on the pictures' times
// and the slots'; waiting for the worker between the steps only keeps it
// from falling so far behind that its queue overflows.
class SteppedClock final : public Clock {
public:
    explicit SteppedClock(std::int64_t startNs) : now(startNs) {}

    std::int64_t nowNs() const override
    {
        const std::int64_t t = now.load();
        if (std::this_thread::get_id() != testThread && encodedCount) {
            std::lock_guard<std::mutex> lock(mutex);
            workerReads.emplace_back(t, encodedCount());
        }
        return t;
    }
    void setNs(std::int64_t ns)
    {
        std::lock_guard<std::mutex> lock(mutex);
        workerReads.clear();
        now.store(ns);
    }
    void advanceNs(std::int64_t ns) { setNs(now.load() + ns); }
    // Waits until the worker has read the time as it stands twice, with
    // nothing encoded between.
    bool waitWorkerIdle() const
    {
        return QTest::qWaitFor(
            [this] {
                std::lock_guard<std::mutex> lock(mutex);
                const std::size_t n = workerReads.size();
                return n >= 2 && workerReads[n - 1].first == now.load()
                    && workerReads[n - 2].first == now.load() && workerReads[n - 1].second == workerReads[n - 2].second;
            },
            30000);
    }

    std::function<std::size_t()> encodedCount; // set before the run starts

private:
    std::atomic<std::int64_t> now;
    const std::thread::id testThread = std::this_thread::get_id();
    mutable std::mutex mutex;
    mutable std::vector<std::pair<std::int64_t, std::size_t>> workerReads; // since the last step; guarded by mutex
};

// A router whose runs all use one fake sink, on `clock` (which outlives it).
struct RouterFixture {
    explicit RouterFixture(const Clock& clock = Clock::steady())
        : router(
              [this] {
                  ++sinksMade;
                  return std::shared_ptr<IEncoderSink>(sink);
              },
              clock)
    {
    }
    // A router on a clock the test steps.
    explicit RouterFixture(SteppedClock& clock)
        : RouterFixture(static_cast<const Clock&>(clock))
    {
        clock.encodedCount = [this] { return sink->encoded().size(); };
    }

    std::shared_ptr<FakeEncoderSink> sink = std::make_shared<FakeEncoderSink>();
    int sinksMade = 0;
    OutputRouter router;
    QTemporaryDir dir;

    void recordOnly(int width = 1920, int height = 1080)
    {
        router.setOutputPath(dir.filePath("out.mp4"));
        router.setStreamTargets({});
        router.setFrameSize(width, height);
    }
    void streamOnly(double fps = 30.0)
    {
        router.setOutputPath(QString());
        router.setStreamTargets({StreamTarget{"rtmp://127.0.0.1/live/x", "flv", 0}});
        router.setRate(OutputRate::fromFps(fps));
    }
};

} // namespace

class TestOutputRouter : public QObject {
    Q_OBJECT

private slots:
    void queueDepth_data();
    void queueDepth();
    void dropPolicy_data();
    void dropPolicy();
    void aPictureReplacesOnlyThePictureItNames_data();
    void aPictureReplacesOnlyThePictureItNames();
    void repeatsLastFrameThroughASwitch_data();
    void repeatsLastFrameThroughASwitch();
    void pacedFollowsTheProgramsPhase();
    void aLatePictureStillTakesItsOwnSlot();
    void theFirstPictureIsPreparedWhileItWaitsForItsSlot();
    void newSourcesFirstPictureTakesItsSlot_data();
    void newSourcesFirstPictureTakesItsSlot();
    void slotsSampleEverySourceEvenly_data();
    void slotsSampleEverySourceEvenly();
    void sourceSwitchCarriesOverQueuedFrames_data();
    void sourceSwitchCarriesOverQueuedFrames();
    void startFailures_data();
    void startFailures();
    void unwritableFolderWithStreamsGoesStreamOnly();
    void startHandsSettingsAndCallbacksToSink();
    void requestStopRefusesFurtherFrames();
    void arrivalTimeCountsOnlyTakenFrames();
    void stopWhileSinkBlocksReturnsPromptly();
    void recordsThroughTheFfmpegSink();
    void runEndLogsWhatItCounted_data();
    void runEndLogsWhatItCounted();
};

void TestOutputRouter::queueDepth_data()
{
    QTest::addColumn<bool>("streaming");
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::addColumn<qint64>("depth");
    QTest::newRow("streams, any size") << true << 7680 << 4320 << qint64(4);
    QTest::newRow("record 1080p") << false << 1920 << 1080 << qint64(32);
    QTest::newRow("record 1440p") << false << 2560 << 1440 << qint64(32);
    QTest::newRow("record 4K") << false << 3840 << 2160 << qint64(8);
    QTest::newRow("record 8K") << false << 7680 << 4320 << qint64(3);
    QTest::newRow("record, size follows program") << false << 0 << 0 << qint64(32);
}

void TestOutputRouter::queueDepth()
{
    QFETCH(bool, streaming);
    QFETCH(int, width);
    QFETCH(int, height);
    QFETCH(qint64, depth);
    QCOMPARE(OutputRouter::queueDepthFor(streaming, width, height), depth);

    // The bound a real run uses is the same.
    RouterFixture f;
    if (streaming) {
        f.streamOnly();
        f.router.setFrameSize(width, height);
    } else {
        f.recordOnly(width, height);
    }
    QVERIFY(f.router.start());
    QCOMPARE(f.router.maxQueueDepth(), depth);
    f.router.stop();
}

void TestOutputRouter::dropPolicy_data()
{
    QTest::addColumn<bool>("streaming");
    QTest::addColumn<int>("submitted"); // frames 1..n behind a blocked frame 0
    QTest::addColumn<bool>("oneSlot");  // all of them due within one slot, else a slot apart
    QTest::addColumn<int>("dropped");
    QTest::addColumn<QString>("kept"); // frames still queued

    // Streams keep the newest four.
    QTest::newRow("stream evicts oldest") << true << 6 << false << 2 << "3,4,5,6";
    // A recording keeps its older frames and the newest arrival.
    QTest::newRow("recording evicts newest queued") << false << 5 << false << 2 << "1,2,5";
    QTest::newRow("recording within bound") << false << 3 << false << 0 << "1,2,3";
    // Of pictures due within one slot only the newest can go out: the
    // others let their pixels go at once and fill no queue.
    QTest::newRow("stream, one slot") << true << 6 << true << 0 << "6";
    QTest::newRow("recording, one slot") << false << 5 << true << 0 << "5";
}

void TestOutputRouter::dropPolicy()
{
    QFETCH(bool, streaming);
    QFETCH(int, submitted);
    QFETCH(bool, oneSlot);
    QFETCH(int, dropped);
    QFETCH(QString, kept);

    // The clock is stepped by hand: the pictures come a slot apart, or all
    // at one time, however the machine runs the test.
    constexpr std::int64_t kSlotNs = 10'000'000;
    ManualClock clock(1'000'000'000'000);
    RouterFixture f(clock);
    if (streaming)
        f.streamOnly(100.0);
    else
        f.recordOnly(7680, 4320); // bound 3
    f.router.setRate(OutputRate::fromFps(100.0));
    f.sink->closeGate();
    QVERIFY(f.router.start());

    f.router.submitFrame(frameAt(0));
    // Frame 0's slot is taken up an interval and a half after it.
    clock.advanceNs(kSlotNs * 3 / 2);
    QVERIFY(f.sink->waitEncodeEntered(30000));

    std::vector<std::weak_ptr<FrameToken>> watched;
    if (dropped > 0)
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("encode queue overloaded"));
    for (int i = 1; i <= submitted; ++i) {
        if (!oneSlot)
            clock.advanceNs(kSlotNs * 6 / 5);
        FrameTokenPtr frame = frameAt(i);
        watched.push_back(frame);
        f.router.submitFrame(std::move(frame));
    }
    QCOMPARE(f.router.droppedFrames(), std::uint64_t(dropped));
    std::vector<std::int64_t> alive;
    for (int i = 0; i < submitted; ++i) {
        if (!watched[i].expired())
            alive.push_back(i + 1);
    }
    QCOMPARE(listText(alive), kept);

    // Once the encoder goes on, the newest goes out after what went before,
    // and every slot has a picture.
    f.sink->openGate();
    clock.advanceNs(kSlotNs * (submitted + 3));
    QTRY_VERIFY_WITH_TIMEOUT(lastEncodedIs(*f.sink, submitted), kEventuallyMs);
    f.router.stop();
    const auto encoded = f.sink->encoded();
    for (std::size_t k = 1; k < encoded.size(); ++k)
        QVERIFY2(encoded[k].ptsUs >= encoded[k - 1].ptsUs, qPrintable(listText(ptsOf(encoded))));
    for (const auto& e : encoded)
        QVERIFY(e.onNextSlot);
}

void TestOutputRouter::aPictureReplacesOnlyThePictureItNames_data()
{
    // While picture A is encoded, B (due in the next slot) and C (due in
    // the one after) are queued, both stamped 40000 us. Which pictures go
    // out, in order, a picture repeated in a slot counted once.
    QTest::addColumn<QString>("cReplaces"); // the picture C names as the one it was composed in place of
    QTest::addColumn<QString>("sent");
    QTest::newRow("C replaces B, still queued: B never goes out") << "B" << "A C";
    QTest::newRow("C of its own, the same stamp: both go out") << "" << "A B C";
    QTest::newRow("C replaces A, already taken: B stays") << "A" << "A B C";
}

// A queued picture is replaced only by one that names it: equal stamps say
// nothing about which picture is which. The router's clock is stepped by
// hand, so every slot takes exactly the pictures due by its time.
void TestOutputRouter::aPictureReplacesOnlyThePictureItNames()
{
    QFETCH(QString, cReplaces);
    QFETCH(QString, sent);
    constexpr std::int64_t kMs = 1'000'000;
    constexpr std::int64_t kStartNs = 10'000 * kMs;
    ManualClock clock(kStartNs);
    RouterFixture f(clock);
    f.recordOnly();
    f.sink->closeGate();
    QVERIFY(f.router.start());
    // 30 fps: A's slot is at +16.7 ms, taken up at +50 ms; the next ones at
    // +50 ms and +83.3 ms.
    const FrameTokenPtr a = frameAt(0);
    f.router.submitFrame(a);
    clock.setNs(kStartNs + 50 * kMs);
    QVERIFY(f.sink->waitEncodeEntered(30000));

    clock.setNs(kStartNs + 90 * kMs);
    FrameTokenPtr b = frameAt(40000);
    FrameTokenPtr c = frameAt(40000);
    b->dueNs = kStartNs + 40 * kMs;
    c->dueNs = kStartNs + 70 * kMs;
    const std::map<QString, std::uint64_t> ids{{"A", a->pictureId}, {"B", b->pictureId}, {"C", c->pictureId}};
    c->replacesPictureId = cReplaces.isEmpty() ? 0 : ids.at(cReplaces);
    std::weak_ptr<FrameToken> bWatch = b;
    f.router.submitFrame(std::move(b));
    f.router.submitFrame(std::move(c));
    // A replaced picture lets its pixels go at once.
    QCOMPARE(bWatch.expired(), cReplaces == "B");

    f.sink->openGate();
    clock.setNs(kStartNs + 120 * kMs); // slot 2 taken up; slot 3 not yet
    QVERIFY(f.sink->waitEncodedCount(3, 30000));
    QCOMPARE(f.router.droppedFrames(), std::uint64_t(0));
    f.router.stop();
    QStringList names;
    for (const auto& e : f.sink->encoded()) {
        const auto it = std::find_if(ids.begin(), ids.end(), [&](const auto& id) { return id.second == e.pictureId; });
        const QString name = it == ids.end() ? QStringLiteral("?") : it->first;
        if (names.isEmpty() || names.back() != name)
            names << name;
    }
    QCOMPARE(names.join(' '), sent);
    QCOMPARE(f.sink->encoded().size(), std::size_t(3));
}

void TestOutputRouter::repeatsLastFrameThroughASwitch_data()
{
    QTest::addColumn<bool>("streaming");
    QTest::newRow("streaming (paced)") << true;
    QTest::newRow("recording alone") << false;
}

void TestOutputRouter::repeatsLastFrameThroughASwitch()
{
    // A program source that sends nothing, before and after a switch to a
    // channel that never sends a picture: the output goes on at the frame
    // rate with the last picture on every output, until a new one comes.
    QFETCH(bool, streaming);
    RouterFixture f;
    if (streaming) {
        f.streamOnly(50.0);
    } else {
        f.recordOnly(320, 240);
        f.router.setRate(OutputRate::fromFps(50.0));
    }
    QVERIFY(f.router.start());
    f.router.submitFrame(frameAt(7));
    // At 20 ms per frame the one frame goes out again and again.
    QVERIFY(f.sink->waitEncodedCount(5, 30000));
    for (const auto& e : f.sink->encoded()) {
        QCOMPARE(e.ptsUs, qint64(7));
        QCOMPARE(e.generation, qint64(1));
    }
    // Every send after the first one repeated the picture, and says so.
    QVERIFY(f.router.repeatedFrames() >= 4);
    QCOMPARE(f.router.droppedFrames(), std::uint64_t(0));

    f.router.resetTimeline();
    QCOMPARE(f.sink->sessions(), 1);
    const int countAtSwitch = int(f.sink->encoded().size());
    QVERIFY2(f.sink->waitEncodedCount(countAtSwitch + 5, 30000), "the output stopped at the switch");
    for (const auto& e : f.sink->encoded())
        QCOMPARE(e.ptsUs, qint64(7));

    const auto before = f.sink->encoded().size();
    f.router.submitFrame(frameAt(9));
    QTRY_VERIFY_WITH_TIMEOUT(f.sink->encoded().back().ptsUs == 9, kEventuallyMs);
    const auto after = f.sink->encoded();
    const auto first9 = std::find_if(after.begin() + std::ptrdiff_t(before), after.end(),
                                     [](const auto& e) { return e.ptsUs == 9; });
    QCOMPARE(first9->generation, qint64(2));
    f.router.stop();
}

void TestOutputRouter::pacedFollowsTheProgramsPhase()
{
    // The program composes at the output rate by its own clock, its frames
    // landing a few milliseconds either side of the worker's slots. Each
    // frame goes out once, none is repeated, and each is stamped with the
    // time it came in, not the time the worker took it.
    constexpr int kFrames = 45;
    constexpr std::int64_t kIntervalNs = 33333333;
    SteppedClock clock(1'000'000'000'000);
    RouterFixture f(clock);
    f.streamOnly(30.0);
    QVERIFY(f.router.start());
    const std::int64_t startNs = clock.nowNs();
    std::vector<std::int64_t> submittedNs;
    for (int i = 0; i < kFrames; ++i) {
        const std::int64_t jitterNs = i == 0 ? 0 : (i % 2 ? 4000000 : -4000000);
        clock.setNs(startNs + i * kIntervalNs + jitterNs);
        submittedNs.push_back(clock.nowNs());
        f.router.submitFrame(frameAt(i));
        QVERIFY(clock.waitWorkerIdle());
    }
    // The last one's slot.
    clock.advanceNs(2 * kIntervalNs);
    QVERIFY(clock.waitWorkerIdle());
    f.router.stop();

    const SlotsTaken sent = slotsUpTo(*f.sink, kFrames - 1);
    QCOMPARE(listText(sent.pictures), listText(firstPictures(kFrames)));
    QCOMPARE(listText(sent.timesNs), listText(submittedNs));
    QCOMPARE(f.router.droppedFrames(), std::uint64_t(0));
}

void TestOutputRouter::aLatePictureStillTakesItsOwnSlot()
{
    // Pictures due one interval apart, each composed a millisecond after
    // its due time, but one that comes two intervals late, past its slot's
    // take-up (the composition waited for a busy machine): its slot waits
    // for it, so every picture goes out once, in its own slot, stamped
    // with its due time, and nothing is repeated.
    constexpr int kFrames = 45;
    constexpr int kLate = 30;
    constexpr std::int64_t kIntervalNs = 33333333;
    SteppedClock clock(1'000'000'000'000);
    RouterFixture f(clock);
    f.streamOnly(30.0);
    QVERIFY(f.router.start());
    const std::int64_t startNs = clock.nowNs();
    std::vector<std::int64_t> dueNs;
    std::int64_t arrivalNs = 0;
    for (int i = 0; i < kFrames; ++i) {
        dueNs.push_back(startNs + i * kIntervalNs);
        arrivalNs = std::max(arrivalNs, dueNs.back() + (i == kLate ? 2 * kIntervalNs : 1000000));
        // The slots taken up before it comes.
        while (clock.nowNs() + kIntervalNs / 3 < arrivalNs) {
            clock.advanceNs(kIntervalNs / 3);
            QVERIFY(clock.waitWorkerIdle());
        }
        clock.setNs(arrivalNs);
        auto frame = frameAt(i);
        frame->dueNs = dueNs.back();
        f.router.submitFrame(frame);
        QVERIFY(clock.waitWorkerIdle());
    }
    clock.advanceNs(2 * kIntervalNs);
    QVERIFY(clock.waitWorkerIdle());
    f.router.stop();

    const SlotsTaken sent = slotsUpTo(*f.sink, kFrames - 1);
    QCOMPARE(listText(sent.pictures), listText(firstPictures(kFrames)));
    QCOMPARE(listText(sent.timesNs), listText(dueNs));
    QCOMPARE(f.router.repeatedFrames(), std::uint64_t(0));
    QCOMPARE(f.router.droppedFrames(), std::uint64_t(0));
}

void TestOutputRouter::newSourcesFirstPictureTakesItsSlot_data()
{
    QTest::addColumn<double>("lateBy"); // after its slot, in intervals
    QTest::addColumn<QString>("around");  // the pictures sent around the cut

    // Waited for: the new source follows the old one's last picture at once.
    QTest::newRow("a third of an interval late") << 0.3 << "7,8,100,101,102,103";
    // Too late to wait for: the slots would move more than an interval off
    // the sound. The old source's last picture is repeated once, and the
    // new source's pictures go one a slot after it.
    QTest::newRow("two thirds of an interval late") << 0.7 << "7,8,8,100,101,102";
}

void TestOutputRouter::newSourcesFirstPictureTakesItsSlot()
{
    // A source at the program's rate, its pictures half an interval before
    // the slots, is cut to another whose first picture comes after the slot
    // that follows the cut.
    QFETCH(double, lateBy);
    QFETCH(QString, around);
    constexpr int kFps = 20;
    constexpr std::int64_t kIntervalNs = 1'000'000'000 / kFps;
    SteppedClock clock(1'000'000'000'000);
    RouterFixture f(clock);
    f.streamOnly(kFps);
    f.router.setOutputPath(f.dir.filePath("out.mp4"));
    QVERIFY(f.router.start());
    const std::int64_t startNs = clock.nowNs();
    for (int i = 0; i <= 8; ++i) {
        clock.setNs(startNs + i * kIntervalNs);
        f.router.submitFrame(frameAt(i));
        QVERIFY(clock.waitWorkerIdle());
    }
    f.router.resetTimeline();
    // The slot after the cut is at 9.5 intervals.
    const auto firstNs = startNs + std::int64_t((9.5 + lateBy) * kIntervalNs);
    for (int i = 0; i < 5; ++i) {
        clock.setNs(firstNs + i * kIntervalNs);
        f.router.submitFrame(frameAt(100 + i));
        QVERIFY(clock.waitWorkerIdle());
    }
    clock.advanceNs(2 * kIntervalNs);
    QVERIFY(clock.waitWorkerIdle());
    f.router.stop();

    const auto sent = ptsOf(f.sink->encoded());
    const auto at = std::find(sent.begin(), sent.end(), 7);
    QVERIFY2(std::distance(at, sent.end()) >= 6, qPrintable(listText(sent)));
    QCOMPARE(listText({at, at + 6}), around);
}

void TestOutputRouter::slotsSampleEverySourceEvenly_data()
{
    QTest::addColumn<double>("sourceFps");
    QTest::addColumn<double>("programFps");
    QTest::addColumn<int>("jitterMs"); // each picture this much early or late, in turn
    QTest::addColumn<int>("heldEvery"); // every so many pictures the encoder is held two intervals
    QTest::addColumn<bool>("streams");  // beside the recording

    QTest::newRow("24 into 30") << 24.0 << 30.0 << 0 << 0 << true;
    QTest::newRow("24 into 30, recording alone") << 24.0 << 30.0 << 0 << 0 << false;
    QTest::newRow("60 into 30") << 60.0 << 30.0 << 0 << 0 << true;
    QTest::newRow("30 into 60") << 30.0 << 60.0 << 0 << 0 << true;
    QTest::newRow("29.97 into 30") << 30000.0 / 1001 << 30.0 << 0 << 0 << true;
    // Jitter of a busy machine, within half an interval: one picture a slot.
    QTest::newRow("30 into 30, jitter 10 ms") << 30.0 << 30.0 << 10 << 0 << true;
    // An encoder that falls behind now and then: the slots it missed are
    // filled by the pictures composed by their time, not by those there
    // when it takes them up.
    QTest::newRow("30 into 30, encoder falls behind") << 30.0 << 30.0 << 0 << 7 << true;
    QTest::newRow("24 into 30, encoder falls behind") << 24.0 << 30.0 << 0 << 7 << false;
}

void TestOutputRouter::slotsSampleEverySourceEvenly()
{
    QFETCH(double, sourceFps);
    QFETCH(double, programFps);
    QFETCH(int, jitterMs);
    QFETCH(int, heldEvery);
    QFETCH(bool, streams);
    const auto intervalNs = std::llround(1e9 / sourceFps);
    const auto programIntervalNs = std::llround(1e9 / programFps);
    SteppedClock clock(1'000'000'000'000);
    RouterFixture f(clock);
    if (streams) {
        f.streamOnly(programFps);
    } else {
        f.recordOnly(320, 240);
        f.router.setRate(OutputRate::fromFps(programFps));
    }
    f.router.setOutputPath(f.dir.filePath("out.mp4"));
    QVERIFY(f.router.start());
    const int pictures = int(2.5 * sourceFps);
    const std::int64_t startNs = clock.nowNs();
    // The encoder is held from the slot after a picture until the program's
    // clock has gone two of its intervals on: the slots due meanwhile are
    // taken up late, all at once.
    std::int64_t heldUntilNs = -1;
    for (int i = 0; i < pictures; ++i) {
        const std::int64_t jitterNs = std::int64_t(i % 2 ? jitterMs : -jitterMs) * 1000000;
        clock.setNs(startNs + i * intervalNs + jitterNs + std::int64_t(jitterMs) * 1000000);
        if (heldUntilNs >= 0 && clock.nowNs() >= heldUntilNs) {
            f.sink->openGate();
            heldUntilNs = -1;
        }
        f.router.submitFrame(frameAt(i));
        if (heldUntilNs < 0)
            QVERIFY(clock.waitWorkerIdle());
        if (heldEvery > 0 && i > 0 && i % heldEvery == 0 && heldUntilNs < 0) {
            f.sink->closeGate();
            heldUntilNs = clock.nowNs() + 2 * programIntervalNs;
        }
    }
    f.sink->openGate();
    clock.advanceNs(3 * programIntervalNs);
    QVERIFY(clock.waitWorkerIdle());
    f.router.stop();
    QCOMPARE(f.router.droppedFrames(), std::uint64_t(0));

    std::vector<int> counters; // up to the last picture's first slot
    for (const auto& e : f.sink->encoded()) {
        QVERIFY(e.onNextSlot);
        counters.push_back(int(e.ptsUs));
        if (e.ptsUs == pictures - 1)
            break;
    }
    QCOMPARE(counters.back(), pictures - 1);
    // The first few slots find the source's rate and phase.
    const int settling = int(programFps / 3);
    QVERIFY(int(counters.size()) > 2 * settling);
    // The source's last picture goes out at the slot that would have
    // taken the next one, whichever it is: a faster source's end comes off
    // its cadence there.
    const continuity::Cadence cadence = continuity::judgeCadence(
        std::vector<int>(counters.begin() + settling, counters.end() - 1), programFps / sourceFps, 0);
    QVERIFY2(cadence.back == 0 && cadence.errors == 0,
             qPrintable(QString("%1 out of cadence, %2 back: %3").arg(cadence.errors).arg(cadence.back).arg(cadence.where)));
    // From the first picture to the last, one slot each interval (the first
    // slot half an interval after the first picture, the last picture's
    // up to a slot after its time).
    const double seconds = (pictures - 1) / sourceFps;
    QVERIFY2(std::abs(double(counters.size()) - seconds * programFps) <= 2,
             qPrintable(QString("%1 slots for %2 s").arg(counters.size()).arg(seconds)));
}

void TestOutputRouter::sourceSwitchCarriesOverQueuedFrames_data()
{
    // The program's stamps never go back at a switch: what was queued
    // before it goes out on every output, in order, before the new source.
    QTest::addColumn<bool>("recording");
    QTest::addColumn<QString>("expected");
    QTest::newRow("recording and streaming") << true << "0,1,2,3";
    QTest::newRow("streaming only") << false << "0,1,2,3";
}

void TestOutputRouter::sourceSwitchCarriesOverQueuedFrames()
{
    QFETCH(bool, recording);
    QFETCH(QString, expected);

    RouterFixture f;
    f.streamOnly(1000.0);
    if (recording)
        f.router.setOutputPath(f.dir.filePath("rec.mp4"));
    f.sink->closeGate();
    QVERIFY(f.router.start());
    f.router.submitFrame(frameAt(0));
    QVERIFY(f.sink->waitEncodeEntered(30000));
    // More than a slot apart: each has a slot of its own.
    f.router.submitFrame(frameAt(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    f.router.submitFrame(frameAt(2));

    // The switch waits for the sink, which is busy with frame 0.
    std::thread opener([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        f.sink->openGate();
    });
    f.router.resetTimeline();
    opener.join();
    f.router.submitFrame(frameAt(3));

    QTRY_VERIFY_WITH_TIMEOUT(lastEncodedIs(*f.sink, 3), kEventuallyMs);
    f.router.stop();
    // Repeats fill the slots between them.
    std::vector<FakeEncoderSink::Encoded> encoded;
    for (const auto& e : f.sink->encoded()) {
        if (encoded.empty() || encoded.back().ptsUs != e.ptsUs)
            encoded.push_back(e);
    }
    QCOMPARE(listText(ptsOf(encoded)), expected);
    QCOMPARE(encoded[3].generation, qint64(2));
    QCOMPARE(encoded[1].generation, qint64(1));
    QCOMPARE(encoded[2].generation, qint64(1));
}

void TestOutputRouter::startFailures_data()
{
    QTest::addColumn<bool>("withPath");
    QTest::addColumn<bool>("configureOk");
    QTest::addColumn<bool>("probeOk");
    QTest::addColumn<bool>("unwritable");
    QTest::addColumn<QString>("warning");
    QTest::addColumn<int>("sinksMade");
    QTest::newRow("nothing to write") << false << true << true << false << QString() << 0;
    QTest::newRow("sink refuses configuration") << true << false << true << false << QString() << 1;
    QTest::newRow("no encoder for the size") << true << true << false << false
                                             << "OutputRouter: selected encoder does not support 3840 x 2160 @ 30"
                                             << 1;
    QTest::newRow("recording folder unwritable")
        << true << true << true << true << "OutputRouter: output directory not writable or cannot be created:" << 0;
}

void TestOutputRouter::startFailures()
{
    QFETCH(bool, withPath);
    QFETCH(bool, configureOk);
    QFETCH(bool, probeOk);
    QFETCH(bool, unwritable);
    QFETCH(QString, warning);
    QFETCH(int, sinksMade);

    RouterFixture f;
    f.sink->configureResult = configureOk;
    f.sink->probeResult = probeOk;
    f.router.setFrameSize(3840, 2160);
    if (withPath) {
        QString path = f.dir.filePath("out.mp4");
        if (unwritable) {
            // A plain file where the folder should be: mkpath fails even as root.
            QFile blocker(f.dir.filePath("blocker"));
            QVERIFY(blocker.open(QIODevice::WriteOnly));
            path = f.dir.filePath("blocker/sub/out.mp4");
        }
        f.router.setOutputPath(path);
    }
    if (!warning.isEmpty())
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^" + QRegularExpression::escape(warning)));
    QVERIFY(!f.router.start());
    QVERIFY(!f.router.isRunning());
    QCOMPARE(f.sinksMade, sinksMade);
    f.router.submitFrame(frameAt(1));
    QCOMPARE(f.router.droppedFrames(), std::uint64_t(0));
}

void TestOutputRouter::unwritableFolderWithStreamsGoesStreamOnly()
{
    RouterFixture f;
    f.streamOnly();
    QFile blocker(f.dir.filePath("blocker"));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    f.router.setOutputPath(f.dir.filePath("blocker/out.mp4"));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("output directory not writable"));
    QVERIFY(f.router.start());
    QVERIFY(f.router.lastStartSkippedRecording());
    QVERIFY(f.sink->recordPath.isEmpty());
    QCOMPARE(int(f.sink->targets.size()), 1);
    f.router.stop();

    // A later start that can record clears the flag.
    f.router.setOutputPath(f.dir.filePath("ok/out.mp4"));
    QVERIFY(f.router.start());
    QVERIFY(!f.router.lastStartSkippedRecording());
    QCOMPARE(f.sink->recordPath, f.dir.filePath("ok/out.mp4"));
    f.router.stop();
}

void TestOutputRouter::startHandsSettingsAndCallbacksToSink()
{
    RouterFixture f;
    f.recordOnly(1280, 720);
    f.router.setRate(OutputRate{25, 1});
    f.router.setFrameSize(-5, 720);
    const EncoderOptions options{6000, 3, EncoderOptions::SoftwareOnly, EncoderOptions::Performance};
    f.router.setEncoderOptions(options);
    f.router.setSegmentOptions(SegmentOptions{false, 1000, 2000});
    int failures = 0;
    QList<QPair<int, QString>> statuses;
    f.router.setTransportFailedCallback([&] { ++failures; });
    f.router.setStreamStatusCallback(
        [&](int row, const QString& s, const MediaFailure&) { statuses.append({row, s}); });
    QVERIFY(f.router.start());

    QVERIFY(f.sink->rate == (OutputRate{25, 1}));
    QCOMPARE(f.sink->width, 0);
    QCOMPARE(f.sink->height, 720);
    QVERIFY(f.sink->encoderOptions == options);
    QCOMPARE(f.sink->segments.enabled, false);
    QCOMPARE(f.sink->segments.durationMs, qint64(1000));
    QCOMPARE(f.sink->segments.sizeBytes, qint64(2000));

    QVERIFY(f.sink->fatalError);
    f.sink->fatalError();
    QCOMPARE(failures, 1);
    f.sink->status(2, "online", MediaFailure{});
    QCOMPARE(statuses.size(), 1);
    QCOMPARE(statuses[0].first, 2);
    QCOMPARE(statuses[0].second, QString("online"));

    // Without a mixer the program audio is silence of exactly frames x 2 samples.
    std::vector<std::int16_t> audio(2 * 256 + 2, 0x5555);
    QCOMPARE(f.sink->audioPull(audio.data(), 256, ProgramAudioTap::kNoTime), 256);
    for (int i = 0; i < 512; ++i)
        QCOMPARE(audio[i], std::int16_t(0));
    QCOMPARE(audio[512], std::int16_t(0x5555));
    f.router.stop();

    // No fatal callback is installed when none was given.
    f.router.setTransportFailedCallback(nullptr);
    f.sink = std::make_shared<FakeEncoderSink>();
    QVERIFY(f.router.start());
    QVERIFY(!f.sink->fatalError);
    f.router.stop();
}

void TestOutputRouter::requestStopRefusesFurtherFrames()
{
    RouterFixture f;
    f.streamOnly();
    QVERIFY(f.router.start());
    QVERIFY(f.router.isRunning());
    f.router.requestStop();
    QVERIFY(!f.router.isRunning());
    QCOMPARE(f.sink->aborts(), 1);

    FrameTokenPtr late = frameAt(5);
    std::weak_ptr<FrameToken> watch = late;
    f.router.submitFrame(std::move(late));
    QVERIFY(watch.expired());

    f.router.stop();
    QCOMPARE(f.sink->closes(), 1);
    QVERIFY(f.sink->encoded().empty());
}

void TestOutputRouter::arrivalTimeCountsOnlyTakenFrames()
{
    RouterFixture f;
    f.streamOnly();
    f.router.submitFrame(frameAt(0)); // no run yet: refused
    QCOMPARE(f.router.lastArrivalNs(), std::int64_t(0));

    QVERIFY(f.router.start());
    const std::int64_t before = steadyNowNs();
    f.router.submitFrame(frameAt(0));
    const std::int64_t after = steadyNowNs();
    const std::int64_t arrived = f.router.lastArrivalNs();
    QVERIFY2(arrived >= before && arrived <= after, qPrintable(QString::number(arrived - before)));

    f.router.requestStop();
    f.router.submitFrame(frameAt(40000)); // stopping: refused
    QCOMPARE(f.router.lastArrivalNs(), arrived);
    f.router.stop();
}

void TestOutputRouter::stopWhileSinkBlocksReturnsPromptly()
{
    RouterFixture f;
    f.recordOnly();
    f.sink->closeGate(); // like a sink stuck in a network write until aborted
    QVERIFY(f.router.start());
    f.router.submitFrame(frameAt(0));
    f.router.submitFrame(frameAt(1));
    QVERIFY(f.sink->waitEncodeEntered(30000));

    // The stop aborts the sink, which lets the blocked encode go: a stop
    // that waited for the encode would wait for good.
    QElapsedTimer timer;
    timer.start();
    f.router.stop();
    qInfo("stop took %lld ms", qint64(timer.elapsed()));
    QVERIFY2(timer.elapsed() < 30000, qPrintable(QString("stop took %1 ms").arg(timer.elapsed())));
    QCOMPARE(f.sink->closes(), 1);
    QVERIFY(!f.router.isRunning());
    QVERIFY(f.sink->encoded().empty());
}

void TestOutputRouter::theFirstPictureIsPreparedWhileItWaitsForItsSlot()
{
    // The run's first picture opens the sink's outputs while it waits for
    // its slot, not on the slot: once, before anything is encoded.
    constexpr std::int64_t kIntervalNs = 33333333;
    SteppedClock clock(1'000'000'000'000);
    RouterFixture f(clock);
    f.streamOnly(30.0);
    std::uint64_t nextId = 1;
    const auto submit = [&] {
        FrameTokenPtr frame = frameAt(std::int64_t(nextId));
        frame->pictureId = nextId++;
        f.router.submitFrame(std::move(frame));
    };
    QVERIFY(f.router.start());
    submit();
    QVERIFY(clock.waitWorkerIdle());
    QCOMPARE(f.sink->encoded().size(), std::size_t(0)); // its slot has not come
    for (int i = 0; i < 4; ++i) {
        clock.advanceNs(kIntervalNs);
        submit();
        if (i == 1)
            f.router.resetTimeline(); // a cut is no new run
        QVERIFY(clock.waitWorkerIdle());
    }
    f.router.stop();
    const auto encoded = f.sink->encoded();
    QVERIFY(encoded.size() >= 3);
    QCOMPARE(encoded.front().pictureId, std::uint64_t(1));
    using Prepared = std::vector<std::pair<std::uint64_t, std::size_t>>;
    QCOMPARE(f.sink->prepared(), (Prepared{{1, 0}}));
}

void TestOutputRouter::recordsThroughTheFfmpegSink()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("rec/out.mp4");
    OutputRouter router;
    router.setOutputPath(path);
    router.setSegmentOptions(SegmentOptions{false, 0, 0});
    router.setFrameSize(320, 180);
    router.setRate(OutputRate::fromFps(30.0));
    QVERIFY(router.start());
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < 30; ++i) {
        auto frame = std::make_shared<FrameToken>();
        frame->width = 320;
        frame->height = 180;
        frame->bytesPerLine = 320 * 4;
        frame->data = QByteArray(320 * 4 * 180, char(i * 8));
        frame->ptsUs = clock.nsecsElapsed() / 1000;
        router.submitFrame(std::move(frame));
        QTest::qWait(33);
    }
    router.stop();

    const QJsonObject probe = testsupport::ffprobe(path);
    bool video = false, audio = false;
    for (const auto& value : probe.value("streams").toArray()) {
        const QJsonObject stream = value.toObject();
        if (stream.value("codec_type").toString() == "video") {
            video = true;
            QCOMPARE(stream.value("width").toInt(), 320);
            QCOMPARE(stream.value("height").toInt(), 180);
        }
        audio = audio || stream.value("codec_type").toString() == "audio";
    }
    QVERIFY2(video && audio, qPrintable(path + " lacks a stream"));
}

void TestOutputRouter::runEndLogsWhatItCounted_data()
{
    QTest::addColumn<double>("sourceFps"); // into 30
    QTest::addColumn<int>("pictures");
    QTest::addColumn<int>("held"); // composed while the encoder holds the first picture
    QTest::addColumn<QString>("line");
    const QString p = "OutputRouter: run ended after ";
    QTest::newRow("one picture a slot")
        << 30.0 << 12 << 0
        << p + "12 slots: 12 (100.0%) new pictures, 0 (0.0%) repeated; of 12 pictures composed 0 (0.0%) passed over, "
               "0 (0.0%) dropped";
    // Of two pictures due by a slot the older never goes out.
    QTest::newRow("a source twice as fast")
        << 60.0 << 24 << 0
        << p + "13 slots: 13 (100.0%) new pictures, 0 (0.0%) repeated; of 24 pictures composed 11 (45.8%) passed "
               "over, 0 (0.0%) dropped";
    QTest::newRow("a source half as fast")
        << 15.0 << 6 << 0
        << p + "11 slots: 6 (54.5%) new pictures, 5 (45.5%) repeated; of 6 pictures composed 0 (0.0%) passed over, "
               "0 (0.0%) dropped";
    // The queue holds four for a stream: of the six composed while the
    // encoder holds the first picture, the oldest two go.
    QTest::newRow("pictures held up behind the encoder")
        << 30.0 << 12 << 6
        << p + "12 slots: 10 (83.3%) new pictures, 2 (16.7%) repeated; of 12 pictures composed 0 (0.0%) passed over, "
               "2 (16.7%) dropped";
}

// A run on a stepped clock ends with one line of what it counted, whatever
// the machine did meanwhile.
void TestOutputRouter::runEndLogsWhatItCounted()
{
    QFETCH(double, sourceFps);
    QFETCH(int, pictures);
    QFETCH(int, held);
    QFETCH(QString, line);
    constexpr std::int64_t kSlotNs = 33'333'333;
    const std::int64_t intervalNs = std::llround(1e9 / sourceFps);
    SteppedClock clock(1'000'000'000'000);
    RouterFixture f(clock);
    f.streamOnly(30.0);
    if (held > 0)
        f.sink->closeGate();
    testsupport::LogCapture log;
    QVERIFY(f.router.start());
    const std::int64_t startNs = clock.nowNs();
    for (int i = 0; i < pictures; ++i) {
        clock.setNs(std::max(clock.nowNs(), startNs + i * intervalNs));
        f.router.submitFrame(frameAt(i));
        if (i == 0 && held > 0) {
            // The first picture's slot is taken up an interval and a half
            // after it; its encode holds the worker.
            clock.advanceNs(kSlotNs * 3 / 2);
            QVERIFY(f.sink->waitEncodeEntered(30000));
        }
        if (i == held)
            f.sink->openGate();
        if (i >= held)
            QVERIFY(clock.waitWorkerIdle());
    }
    // The last picture's slot, and one more.
    clock.advanceNs(2 * kSlotNs);
    QVERIFY(clock.waitWorkerIdle());
    f.router.stop();
    QCOMPARE(log.messages().filter("OutputRouter: run ended"), QStringList{line});
}

QUORB_TEST_MAIN(TestOutputRouter)
#include "tst_outputrouter.moc"
