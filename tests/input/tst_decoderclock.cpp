// The decoder's timing decisions outside a file's pacing, on a clock the
// test steps: when a lost live source is opened again, and where a
// capture's time starts. Each runs on the test's thread, and its waits pass
// by stepping the clock, so what comes out depends on the steps alone.

#include "input/decodertestkit.h"
#include "input/livesoundsync.h"
#include "input/pictureoutlet.h"
#include "input/playbackrequest.h"
#include "input/reopenbackoff.h"
#include "input/screencapture.h"
#include "input/soundqueue.h"
#include "input/sourcecontext.h"

#include <QtTest>

#include <vector>

namespace {

constexpr std::int64_t kSecondUs = 1000000;

// A decoder's parts, without its threads: what a capture is lent.
struct Parts {
    explicit Parts(const Clock& clock)
        : pool(4, 64, 36),
          outlet(&pool, generation, request.shownMs),
          context{clock,
                  request,
                  outlet,
                  sound,
                  liveSync,
                  [this](const MediaFailure& f) { failures.push_back(f); },
                  [](const QString&) {},
                  [] {},
                  audioEnabled,
                  openedVideoThreads,
                  extraDecodeUs}
    {
        outlet.setClock(clock);
        outlet.setFrameCallback(pictures.callback());
        request.stopRequested = false;
        request.playing = true;
    }

    FramePool pool;
    PictureCollector pictures;
    std::atomic<std::uint64_t> generation{1};
    PlaybackRequest request;
    PictureOutlet outlet;
    SoundQueue sound;
    LiveSoundSync liveSync;
    std::atomic<bool> audioEnabled{true};
    std::atomic<int> openedVideoThreads{0};
    std::atomic<std::int64_t> extraDecodeUs{0};
    std::vector<MediaFailure> failures;
    SourceContext context;
};

} // namespace

class TestDecoderClock : public QObject {
    Q_OBJECT
private slots:
    void reopenAttemptsFollowTheClock_data();
    void reopenAttemptsFollowTheClock();
    void reopenWaitEndsAtStop();
    void captureTimeStartsAtTheClock_data();
    void captureTimeStartsAtTheClock();
};

void TestDecoderClock::reopenAttemptsFollowTheClock_data()
{
    // openUs: how long each failed attempt takes on the clock; pausePercent:
    // how much of each pause the clock moves (a machine that wakes its
    // sleeper early, or a sleep that the clock sees shorter): the attempts
    // still come exactly when they are due by the clock, never by the
    // number of pauses.
    QTest::addColumn<std::int64_t>("openUs");
    QTest::addColumn<int>("pausePercent");
    QTest::newRow("instant opens") << std::int64_t(0) << 100;
    QTest::newRow("opens that take 700 ms") << std::int64_t(700000) << 100;
    QTest::newRow("pauses the clock sees shorter") << std::int64_t(0) << 40;
    QTest::newRow("slow opens, short pauses") << std::int64_t(2500000) << 10;
}

void TestDecoderClock::reopenAttemptsFollowTheClock()
{
    QFETCH(std::int64_t, openUs);
    QFETCH(int, pausePercent);
    ManualClock clock(7 * kSecondUs * 1000);
    const ReopenBackOff backOff(clock, [&](std::int64_t us) {
        QVERIFY(us > 0 && us <= ReopenBackOff::kLookEveryUs);
        clock.advanceNs(std::max<std::int64_t>(1, us * pausePercent / 100) * 1000);
    });
    const std::atomic<bool> stop{false};
    // The loss at 7 s, then 14 failed attempts.
    std::int64_t expectedUs = clock.nowUs();
    for (int attempt = 1; attempt <= 14; ++attempt) {
        QVERIFY(backOff.waitForAttempt(attempt, stop));
        expectedUs += attempt <= ReopenBackOff::kQuickAttempts ? kSecondUs : 3 * kSecondUs;
        QCOMPARE(clock.nowUs(), expectedUs);
        clock.advanceNs(openUs * 1000);
        expectedUs += openUs;
    }
}

void TestDecoderClock::reopenWaitEndsAtStop()
{
    // A stop raised during the wait ends it at the next look, long before
    // the attempt is due, and no attempt follows.
    ManualClock clock;
    std::atomic<bool> stop{false};
    int pauses = 0;
    const ReopenBackOff backOff(clock, [&](std::int64_t us) {
        clock.advanceNs(us * 1000);
        if (++pauses == 3)
            stop = true;
    });
    QVERIFY(!backOff.waitForAttempt(1, stop));
    QCOMPARE(clock.nowUs(), 3 * ReopenBackOff::kLookEveryUs);
}

void TestDecoderClock::captureTimeStartsAtTheClock_data()
{
    // The capture begins at 5 s on the decoder's clock, which then moves on
    // by setUpUs before the first turn; each picture is stamped by its
    // source on the same clock.
    QTest::addColumn<std::int64_t>("setUpUs");
    QTest::addColumn<std::vector<std::int64_t>>("stampsUs");
    QTest::addColumn<std::vector<std::int64_t>>("ptsUs");
    QTest::newRow("pictures after the start")
        << std::int64_t(0) << std::vector<std::int64_t>{5000000, 5040000, 5080000}
        << std::vector<std::int64_t>{0, 40000, 80000};
    QTest::newRow("a slow set-up counts") << std::int64_t(1500000) << std::vector<std::int64_t>{6500000, 6533333}
                                          << std::vector<std::int64_t>{1500000, 1533333};
    QTest::newRow("a picture from before the start is at its start")
        << std::int64_t(0) << std::vector<std::int64_t>{4990000, 5010000} << std::vector<std::int64_t>{0, 10000};
}

void TestDecoderClock::captureTimeStartsAtTheClock()
{
    QFETCH(std::int64_t, setUpUs);
    QFETCH(std::vector<std::int64_t>, stampsUs);
    QFETCH(std::vector<std::int64_t>, ptsUs);
    ManualClock clock(5 * kSecondUs * 1000);
    Parts parts(clock);
    ScreenCapture capture(parts.context, QStringLiteral("desktop://0"));
    clock.advanceNs(setUpUs * 1000);
    std::vector<std::uint8_t> bgra(16 * 16 * 4, 0xff);
    std::size_t turn = 0;
    capture.runLoop([&] {
        if (turn == stampsUs.size())
            return ScreenCapture::Turn::end();
        // Handed over as it is stamped.
        const std::int64_t stampUs = stampsUs[turn++];
        clock.setNs(std::max(clock.nowNs(), stampUs * 1000));
        return ScreenCapture::Turn::picture(bgra.data(), 16, 16, stampUs);
    });
    const std::vector<PictureCollector::Picture> got = parts.pictures.pictures();
    QCOMPARE(got.size(), ptsUs.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        QCOMPARE(got[i].ptsUs, ptsUs[i]);
        // Due when handed out, on the same clock as its time.
        QCOMPARE(got[i].dueUs, std::max(5 * kSecondUs + setUpUs, stampsUs[i]));
    }
    QVERIFY(parts.failures.empty());
}

QTEST_GUILESS_MAIN(TestDecoderClock)
#include "tst_decoderclock.moc"
