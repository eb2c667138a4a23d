// The output rate's grid over a long run, as the slot clock, the media clock
// and the encoder sink keep it: at every rate, slot 10^6 lies exactly where
// OutputRate puts it, never where an interval added up a million times
// would. Each part is stepped by hand on a manual clock; nothing waits.

#include "base/clock.h"
#include "base/outputrate.h"
#include "output/mediaclock.h"
#include "output/slotclock.h"

#include "support/encodersinkdriver.h"
#include "support/encodersinktestaccess.h"
#include "support/testsupport.h"

#include <QTemporaryDir>
#include <QtTest>

#include <deque>

namespace {

constexpr std::int64_t kStartNs = 50'000'000'000;
constexpr std::int64_t kLongRun = 1'000'000;

// A picture's time on the grid, off by up to a third of an interval either
// way (the jitter of a machine that takes pictures up late or early), in a
// pattern that repeats every seven pictures.
std::int64_t jitteredNs(OutputRate rate, std::int64_t slot)
{
    static constexpr int kThirds[] = {0, 1, -1, 0, -1, 1, 1};
    return kStartNs + rate.slotNs(0, slot) + kThirds[slot % 7] * rate.intervalNs() / 3;
}

void addRates()
{
    QTest::addColumn<qint64>("num");
    QTest::addColumn<qint64>("den");
    QTest::newRow("30/1") << qint64(30) << qint64(1);
    QTest::newRow("30000/1001") << qint64(30000) << qint64(1001);
    QTest::newRow("24000/1001") << qint64(24000) << qint64(1001);
    QTest::newRow("60/1") << qint64(60) << qint64(1);
    QTest::newRow("25/1") << qint64(25) << qint64(1);
    QTest::newRow("60000/1001") << qint64(60000) << qint64(1001);
}

} // namespace

class TestSlotGrid : public QObject {
    Q_OBJECT

private slots:
    void slotClockKeepsTheGrid_data() { addRates(); }
    void slotClockKeepsTheGrid();
    void mediaClockStampsTheGrid_data() { addRates(); }
    void mediaClockStampsTheGrid();
    void sinkStampsTheGrid_data() { addRates(); }
    void sinkStampsTheGrid();
};

void TestSlotGrid::slotClockKeepsTheGrid()
{
    QFETCH(qint64, num);
    QFETCH(qint64, den);
    const OutputRate rate{num, den};
    // A source at the output's rate, its pictures due on a grid of their
    // own a little after the output's start; each slot is taken up at its
    // take-up time with what is due by then.
    const std::int64_t sourceStartNs = kStartNs + rate.intervalNs() / 5;
    const auto dueOf = [&](std::int64_t picture) { return rate.slotNs(sourceStartNs, picture); };
    auto frame = std::make_shared<FrameToken>();
    frame->sourceIntervalNs = rate.intervalNs();
    ManualClock clock(dueOf(0));
    SlotClock slotClock(rate);
    slotClock.start(dueOf(0));
    std::deque<QueuedPicture> queue;
    std::int64_t nextPicture = 0;
    // Once the slots have found the source's phase, each lies where the
    // rate's grid puts it plus one offset that no later slot changes.
    constexpr std::int64_t kSettled = 64;
    std::int64_t offsetNs = 0;
    for (std::int64_t slot = 0; slot <= kLongRun; ++slot) {
        clock.setNs(slotClock.takeUpNs());
        while (dueOf(nextPicture) <= clock.nowNs())
            queue.push_back(QueuedPicture{frame, 1, dueOf(nextPicture++)});
        const std::int64_t slotNs = slotClock.slotNs();
        SlotClock::Taken taken;
        SlotClock::Wait wait;
        QVERIFY2(slotClock.take(queue, 1, false, false, taken, wait), qPrintable(QString("slot %1 waited").arg(slot)));
        if (slot < kSettled)
            continue;
        if (slot == kSettled)
            offsetNs = slotNs - rate.slotNs(0, slot);
        if (slotNs - rate.slotNs(0, slot) != offsetNs || taken.repeat || taken.passedOver != 0)
            QFAIL(qPrintable(QString("slot %1 at %2 ns, the grid's %3 ns; repeat %4, passed over %5")
                                 .arg(slot)
                                 .arg(slotNs)
                                 .arg(rate.slotNs(0, slot) + offsetNs)
                                 .arg(taken.repeat)
                                 .arg(taken.passedOver)));
    }
}

void TestSlotGrid::mediaClockStampsTheGrid()
{
    QFETCH(qint64, num);
    QFETCH(qint64, den);
    const OutputRate rate{num, den};
    // The recording's encoder stamps in slots, an FLV stream's in ms.
    const AVRational slotBase{int(den), int(num)};
    const AVRational msBase{1, 1000};
    // Pictures taken up by the clock, jittered around their slots, and
    // pictures the router hands over on the slot after the last.
    MediaClock byClock;
    MediaClock byClockMs;
    MediaClock fillIn;
    ManualClock clock(kStartNs);
    for (std::int64_t slot = 0; slot <= kLongRun; ++slot) {
        clock.setNs(jitteredNs(rate, slot));
        const MediaClock::Picture stamped = byClock.stampPicture(clock.nowNs(), false, slotBase, rate, true);
        const MediaClock::Picture stampedMs = byClockMs.stampPicture(clock.nowNs(), false, msBase, rate, true);
        const MediaClock::Picture filled = fillIn.stampFillIn(clock.nowNs(), slotBase, rate);
        const std::int64_t msOfSlot = rate.slotStamp(slot, 1, 1000);
        if (stamped.passedOver || stamped.pts != slot || stampedMs.passedOver || stampedMs.pts != msOfSlot
            || filled.pts != slot)
            QFAIL(qPrintable(QString("slot %1: stamped %2 (%3 ms), filled in %4; the grid's %1 (%5 ms)")
                                 .arg(slot)
                                 .arg(stamped.passedOver ? -1 : stamped.pts)
                                 .arg(stampedMs.passedOver ? -1 : stampedMs.pts)
                                 .arg(filled.pts)
                                 .arg(msOfSlot)));
    }
    // The media time at the last picture is its slot's, to the ns: the
    // sound pulled up to it is the sound of exactly that many slotClock.
    QVERIFY(byClock.mediaNs() >= rate.slotNs(0, kLongRun));
    QCOMPARE(qint64(fillIn.mediaNs()), qint64(rate.slotNs(0, kLongRun)));
    QCOMPARE(qint64(fillIn.lastPictureEndNs(rate)), qint64(rate.slotNs(0, kLongRun + 1)));
    // Drained after a stop, each picture lasts one interval of the grid:
    // ten of them move the media time by ten intervals to the ns.
    const std::int64_t originBeforeNs = byClock.originNs();
    for (std::int64_t slot = kLongRun + 1; slot <= kLongRun + 10; ++slot) {
        QCOMPARE(qint64(fillIn.stampPicture(clock.nowNs(), true, slotBase, rate).pts), qint64(slot));
        QCOMPARE(qint64(byClock.stampPicture(clock.nowNs(), true, slotBase, rate).pts), qint64(slot));
    }
    QCOMPARE(qint64(originBeforeNs - byClock.originNs()), qint64(rate.slotNs(0, 10)));
    QCOMPARE(qint64(fillIn.mediaNs()), qint64(rate.slotNs(0, kLongRun + 10)));
}

void TestSlotGrid::sinkStampsTheGrid()
{
    QFETCH(qint64, num);
    QFETCH(qint64, den);
    const OutputRate rate{num, den};
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    ManualClock clock(kStartNs);
    testsupport::RecordingSink rec(clock);
    FfmpegEncoderSink& sink = rec.sink;
    QVERIFY(sink.configure(dir.filePath("grid.mkv"), {}, rate));
    sink.setEncoderOptions({0, 2, EncoderOptions::SoftwareOnly, 0});
    QVERIFY(sink.probeEncoder(64, 48));
    // The run is a million slots old: the media clock stepped through them
    // above; here the sink takes it as it stands and must hand the encoder
    // the grid's stamps from there on, whichever way a picture comes. (No
    // program sound: a million slots of it would be made up as silence.)
    constexpr std::int64_t kFirst = kLongRun - 4;
    EncoderSinkTestAccess::placeMediaClock(sink, rate, kStartNs, kFirst - 1);
    for (std::int64_t slot = kFirst; slot <= kLongRun + 4; ++slot) {
        clock.setNs(jitteredNs(rate, slot));
        FrameTokenPtr frame = testsupport::makeRgbaFrame(64, 48, int(slot % 1000));
        // Alternately as the router hands a picture (its time given, on the
        // slot after the last) and as a caller that gives none.
        if (slot % 2 == 0) {
            sink.setPictureTime(clock.nowNs());
            sink.setPictureFillsIn();
        }
        sink.encodeFrame(frame, nullptr, 0, 1);
        const AVRational base = EncoderSinkTestAccess::videoTimeBase(sink);
        QCOMPARE(qint64(EncoderSinkTestAccess::lastPts(sink)), qint64(rate.slotStamp(slot, base.num, base.den)));
    }
    sink.close();
    QCOMPARE(rec.fatalCalls.load(), 0);
}

QUORB_TEST_MAIN(TestSlotGrid)
#include "tst_slotgrid.moc"
