// The output's slots, stepped by hand: a source's pictures come at their
// due times on a manual clock, each slot is taken up at its time (or late,
// as by an encoder that fell behind), and the test reads which picture went
// into which slot. Nothing here waits, so the verdict is the same however
// busy the machine is.

#include "base/clock.h"
#include "output/slotclock.h"

#include <QtTest>

#include <algorithm>
#include <cmath>
#include <deque>
#include <map>
#include <set>
#include <vector>

namespace {

constexpr std::int64_t kStartNs = 10'000'000'000;
constexpr std::int64_t kComposeNs = 3'000'000; // from a picture's due time to its arrival

struct Source {
    double fps = 30;
    // Added to the due times in turn (jitter of the source's clock).
    std::vector<std::int64_t> jitterNs{0};
    std::int64_t generation = 1;
    // Its picture numbered firstPicture is due at originNs.
    std::int64_t originNs = kStartNs;
    int firstPicture = 0;
    // Whether its pictures carry its nominal rate.
    bool rateGiven = true;
};

// Slots as the encode worker takes them up, pictures as the source hands
// them over; the picture's number is its stamp.
class SlotRun {
public:
    SlotRun(OutputRate rate, Source s)
        : slotClock(rate)
        , source(std::move(s))
        , clock(kStartNs)
    {
    }

    std::int64_t dueOf(int picture) const
    {
        return source.originNs + std::llround(double(picture - source.firstPicture) * 1e9 / source.fps)
            + source.jitterNs[std::size_t(picture) % source.jitterNs.size()];
    }

    // When the next picture comes: composed kComposeNs after its due time,
    // or later where the test holds it up, and never before the one before
    // it (the pictures are composed one after the other).
    std::int64_t nextArrivalNs() const
    {
        const auto held = lateNs.find(next);
        return std::max(dueOf(next) + kComposeNs + (held == lateNs.end() ? 0 : held->second), lastArrivalNs);
    }

    void arriveBy(std::int64_t nowNs)
    {
        while (nextArrivalNs() <= nowNs) {
            lastArrivalNs = nextArrivalNs();
            if (!missing.count(next)) {
                auto frame = std::make_shared<FrameToken>();
                frame->ptsUs = next;
                frame->sourceIntervalNs = source.rateGiven ? std::llround(1e9 / source.fps) : 0;
                queue.push_back(QueuedPicture{frame, source.generation, dueOf(next)});
            }
            ++next;
        }
    }

    // Takes up `count` slots; the encoder is busy for `busyNs` before the
    // slot numbered `busyBefore`, and takes up the slots it missed then at
    // once.
    void takeSlots(int count, int busyBefore = -1, std::int64_t busyNs = 0)
    {
        if (!slotClock.started()) {
            clock.setNs(dueOf(0) + kComposeNs);
            arriveBy(clock.nowNs());
            slotClock.start(queue.front().presentNs);
        }
        for (int k = 0; k < count; ++k) {
            if (int(shown.size()) == busyBefore)
                clock.advanceNs(busyNs);
            clock.setNs(std::max(clock.nowNs(), slotClock.takeUpNs()));
            arriveBy(clock.nowNs());
            SlotClock::Taken taken;
            SlotClock::Wait wait;
            slotTimesNs.push_back(slotClock.slotNs());
            if (!slotClock.take(queue, source.generation, false, false, taken, wait)) {
                // Until a picture due by then comes, or the wait's end.
                std::int64_t endNs = wait.untilNs;
                if (!missing.count(next) && dueOf(next) <= wait.dueByNs)
                    endNs = std::min(endNs, nextArrivalNs());
                clock.setNs(std::max(clock.nowNs(), endNs));
                arriveBy(clock.nowNs());
                slotClock.take(queue, source.generation, false, true, taken, wait);
            }
            takenAtNs.push_back(clock.nowNs());
            shown.push_back(taken.picture.frame ? int(taken.picture.frame->ptsUs) : -1);
            repeats.push_back(taken.repeat);
            passedOver += taken.passedOver;
        }
    }

    SlotClock slotClock;
    Source source;
    ManualClock clock;
    std::deque<QueuedPicture> queue;
    int next = 0;
    std::int64_t lastArrivalNs = 0;
    std::map<int, std::int64_t> lateNs; // pictures composed this much later
    std::set<int> missing;              // pictures that never come
    std::vector<int> shown; // the picture of each slot
    std::vector<bool> repeats;
    std::vector<std::int64_t> slotTimesNs; // each slot's time
    std::vector<std::int64_t> takenAtNs;   // when it was taken up
    std::size_t passedOver = 0;
};

// How many slots each picture took, in order, from slot `from` on (the first
// and the last picture left out: the run cuts them; the first kept when
// `firstWhole`).
QString runLengths(const std::vector<int>& shown, std::size_t from, bool firstWhole = false)
{
    QStringList runs;
    std::size_t k = from;
    while (!firstWhole && k < shown.size() && shown[k] == shown[from])
        ++k;
    while (k < shown.size()) {
        std::size_t end = k;
        while (end < shown.size() && shown[end] == shown[k])
            ++end;
        if (end == shown.size())
            break;
        runs << QString::number(end - k);
        k = end;
    }
    return runs.join(',');
}

// The pictures' steps from slot to slot, from slot `from` on.
QString steps(const std::vector<int>& shown, std::size_t from)
{
    QStringList out;
    for (std::size_t k = from + 1; k < shown.size(); ++k)
        out << QString::number(shown[k] - shown[k - 1]);
    return out.join(',');
}

// Whether `runs` is `pattern` over and over, starting anywhere in it.
bool followsPattern(const QString& runs, const QString& pattern)
{
    const QStringList got = runs.split(',');
    const QStringList want = pattern.split(',');
    for (int r = 0; r < want.size(); ++r) {
        bool all = true;
        for (int i = 0; i < got.size() && all; ++i)
            all = got[i] == want[(i + r) % want.size()];
        if (all)
            return true;
    }
    return false;
}

QString repeated(const QString& pattern, int times)
{
    QStringList out;
    for (int i = 0; i < times; ++i)
        out << pattern;
    return out.join(',');
}

} // namespace

class TestSlotClock : public QObject {
    Q_OBJECT
private slots:
    void cadence_data();
    void cadence();
    void driftingSourceStepsOnce();
    void lateEncoderFillsTheSlotsItMissed();
    void slotWaitsOnlyForAPictureDueByIt_data();
    void slotWaitsOnlyForAPictureDueByIt();
    void cutWaitsForTheNewSourcesFirstPicture();
    void oldSourcesQueuedPicturesKeepTheirSlotsThroughACut_data();
    void oldSourcesQueuedPicturesKeepTheirSlotsThroughACut();
    void newSourceKeepsItsCadenceFromItsFirstPicture_data();
    void newSourceKeepsItsCadenceFromItsFirstPicture();
};

void TestSlotClock::cadence_data()
{
    QTest::addColumn<double>("sourceFps");
    QTest::addColumn<qint64>("outputFps");
    QTest::addColumn<QList<qint64>>("jitterMs");
    // The slots each picture takes, once the slots have found the source's
    // phase (from the second second on).
    QTest::addColumn<QString>("pattern");

    QTest::newRow("30 into 30") << 30.0 << qint64(30) << QList<qint64>{0} << "1";
    QTest::newRow("30 into 30, jitter of a third of a frame")
        << 30.0 << qint64(30) << QList<qint64>{0, 11, -11, 5, -9, 10} << "1";
    QTest::newRow("24 into 30") << 24.0 << qint64(30) << QList<qint64>{0} << "1,1,1,2";
    QTest::newRow("24 into 30, jitter") << 24.0 << qint64(30) << QList<qint64>{0, 4, -4, 3} << "1,1,1,2";
    QTest::newRow("25 into 30") << 25.0 << qint64(30) << QList<qint64>{0} << "1,1,1,1,2";
    QTest::newRow("30 into 60") << 30.0 << qint64(60) << QList<qint64>{0} << "2";
}

void TestSlotClock::cadence()
{
    QFETCH(double, sourceFps);
    QFETCH(qint64, outputFps);
    QFETCH(QList<qint64>, jitterMs);
    QFETCH(QString, pattern);
    Source source{sourceFps, {}};
    for (const qint64 ms : jitterMs)
        source.jitterNs.push_back(ms * 1'000'000);
    SlotRun run(OutputRate{outputFps, 1}, source);
    run.takeSlots(int(3 * outputFps));

    // Every picture goes out, in order, none passed over.
    for (std::size_t k = 1; k < run.shown.size(); ++k)
        QVERIFY2(run.shown[k] - run.shown[k - 1] <= 1, qPrintable(steps(run.shown, 0)));
    QCOMPARE(run.passedOver, std::size_t(0));
    // The cadence from the second second on: the pattern, in some phase.
    const QString lengths = runLengths(run.shown, std::size_t(outputFps));
    QVERIFY2(lengths.count(',') >= 20 && followsPattern(lengths, pattern),
             qPrintable(QString("runs %1, expected %2 over and over").arg(lengths, pattern)));
}

void TestSlotClock::driftingSourceStepsOnce()
{
    // 60 into 30 takes every second picture; 29.97 into 30 runs a slot
    // behind every 1001 slots: the slots drift until their bound and step
    // back once, one picture twice, and never skip one.
    SlotRun sixty(OutputRate{30, 1}, Source{60.0});
    sixty.takeSlots(90);
    QCOMPARE(steps(sixty.shown, 30), repeated("2", 59));

    SlotRun drifting(OutputRate{30, 1}, Source{30000.0 / 1001});
    drifting.takeSlots(1400);
    const QString moved = steps(drifting.shown, 30);
    QCOMPARE(moved.count('0'), 1);
    QVERIFY(!moved.contains('2'));
    QCOMPARE(drifting.passedOver, std::size_t(0));
}

void TestSlotClock::lateEncoderFillsTheSlotsItMissed()
{
    // The encoder stands still for 4.5 intervals after slot 39, then
    // takes up the slots it missed at once: each still gets the picture due
    // by its own time, and none is repeated or passed over.
    const std::int64_t intervalNs = OutputRate{30, 1}.intervalNs();
    SlotRun run(OutputRate{30, 1}, Source{30.0});
    run.takeSlots(80, 40, intervalNs * 9 / 2);
    QCOMPARE(steps(run.shown, 0), repeated("1", 79));
    QVERIFY(std::none_of(run.repeats.begin(), run.repeats.end(), [](bool r) { return r; }));
    QCOMPARE(run.passedOver, std::size_t(0));
    // The missed slots were taken up together, after their time.
    QCOMPARE(run.takenAtNs[40], run.takenAtNs[43]);
    QVERIFY(run.takenAtNs[40] >= run.slotTimesNs[43] + intervalNs);
    QVERIFY(run.takenAtNs[44] > run.takenAtNs[43]);
}

void TestSlotClock::slotWaitsOnlyForAPictureDueByIt_data()
{
    QTest::addColumn<double>("sourceFps");
    QTest::addColumn<qint64>("outputFps");
    // The picture due at about slot 45 is composed this much late (-1: it
    // never comes; -2: nor any after it).
    QTest::addColumn<qint64>("lateMs");
    QTest::addColumn<int>("repeats");    // -1: the slots show exactly what they show with every picture in time
    QTest::addColumn<int>("passedOver"); // more than with every picture in time
    QTest::addColumn<int>("slotsWaited"); // slots taken up after their take-up time

    QTest::newRow("30 into 30, in time") << 30.0 << qint64(30) << qint64(0) << -1 << 0 << 0;
    QTest::newRow("24 into 30, in time") << 24.0 << qint64(30) << qint64(0) << -1 << 0 << 0;
    QTest::newRow("25 into 30, in time") << 25.0 << qint64(30) << qint64(0) << -1 << 0 << 0;
    QTest::newRow("60 into 30, in time") << 60.0 << qint64(30) << qint64(0) << -1 << 0 << 0;
    QTest::newRow("30 into 60, in time") << 30.0 << qint64(60) << qint64(0) << -1 << 0 << 0;
    // Late beyond the slot's take-up, within one interval after it.
    QTest::newRow("30 into 30, two intervals late") << 30.0 << qint64(30) << qint64(67) << -1 << 0 << 1;
    QTest::newRow("24 into 30, 60 ms late") << 24.0 << qint64(30) << qint64(60) << -1 << 0 << 1;
    QTest::newRow("30 into 60, 30 ms late") << 30.0 << qint64(60) << qint64(30) << -1 << 0 << 1;
    // Later still: the slots it missed repeat the picture before it, as
    // many as without the wait.
    QTest::newRow("30 into 30, four intervals late") << 30.0 << qint64(30) << qint64(133) << 3 << 3 << 1;
    // A picture that never comes, the next one in time: nothing waits.
    QTest::newRow("30 into 30, one picture missing") << 30.0 << qint64(30) << qint64(-1) << 1 << 0 << 0;
    // A source that stops: one slot waits, the ones after do not.
    QTest::newRow("30 into 30, the source stops") << 30.0 << qint64(30) << qint64(-2) << 15 << 0 << 1;
}

void TestSlotClock::slotWaitsOnlyForAPictureDueByIt()
{
    // A slot whose picture is due by its time but not there when it is
    // taken up (its composition waited for a busy machine) waits up to one
    // interval more for it; a slot no picture is due by (a slower source's
    // cadence, a picture that will not come) is taken up at its time.
    QFETCH(double, sourceFps);
    QFETCH(qint64, outputFps);
    QFETCH(qint64, lateMs);
    QFETCH(int, repeats);
    QFETCH(int, passedOver);
    QFETCH(int, slotsWaited);
    const OutputRate rate{outputFps, 1};
    constexpr int kSlots = 60;
    const int held = int(45 * sourceFps / double(outputFps));

    SlotRun inTime(rate, Source{sourceFps});
    inTime.takeSlots(kSlots);
    SlotRun run(rate, Source{sourceFps});
    if (lateMs > 0)
        run.lateNs[held] = lateMs * 1'000'000;
    for (int p = held; lateMs < 0 && p < (lateMs == -1 ? held + 1 : held + kSlots); ++p)
        run.missing.insert(p);
    run.takeSlots(kSlots);

    const QString shown = steps(run.shown, 0);
    if (repeats < 0) {
        QCOMPARE(shown, steps(inTime.shown, 0));
    } else {
        QCOMPARE(int(std::count(run.repeats.begin(), run.repeats.end(), true)), repeats);
    }
    QVERIFY2(int(run.passedOver - inTime.passedOver) == passedOver, qPrintable(shown));
    int waited = 0;
    for (std::size_t k = 1; k < run.shown.size(); ++k) {
        const std::int64_t takeUpNs = std::max(run.slotTimesNs[k] + rate.intervalNs(), run.takenAtNs[k - 1]);
        QVERIFY2(run.takenAtNs[k] <= takeUpNs + rate.intervalNs(), qPrintable(QString("slot %1").arg(k)));
        waited += run.takenAtNs[k] > takeUpNs ? 1 : 0;
    }
    QCOMPARE(waited, slotsWaited);
}

void TestSlotClock::cutWaitsForTheNewSourcesFirstPicture()
{
    // A cut to a source whose first picture is due a third of an interval
    // after the slot: the slot waits for it rather than repeating the old
    // source's last picture just before it.
    const OutputRate rate{30, 1};
    SlotRun run(rate, Source{30.0});
    run.takeSlots(30);
    run.queue.clear();
    const std::int64_t slotNs = run.slotClock.slotNs();
    auto first = std::make_shared<FrameToken>();
    first->ptsUs = 1000;
    SlotClock::Taken taken;
    SlotClock::Wait wait;
    QVERIFY(!run.slotClock.take(run.queue, 2, false, false, taken, wait));
    QVERIFY(wait.dueByNs > slotNs);
    QVERIFY(wait.untilNs > wait.dueByNs);
    run.queue.push_back(QueuedPicture{first, 2, slotNs + rate.intervalNs() / 3});
    QVERIFY(run.slotClock.take(run.queue, 2, false, true, taken, wait));
    QCOMPARE(taken.picture.frame->ptsUs, 1000);
    QVERIFY(!taken.repeat);

    // Nothing of the new source by then: the old last picture again.
    SlotRun silent(rate, Source{30.0});
    silent.takeSlots(30);
    silent.queue.clear();
    QVERIFY(!silent.slotClock.take(silent.queue, 2, false, false, taken, wait));
    QVERIFY(silent.slotClock.take(silent.queue, 2, false, true, taken, wait));
    QVERIFY(taken.repeat);
    QCOMPARE(int(taken.picture.frame->ptsUs), silent.shown.back());
}

void TestSlotClock::oldSourcesQueuedPicturesKeepTheirSlotsThroughACut_data()
{
    QTest::addColumn<double>("sourceFps");
    QTest::addColumn<qint64>("outputFps");
    // The cut comes this many slots after a picture's first slot.
    QTest::addColumn<int>("slotsBeforeCut");
    QTest::addColumn<QList<qint64>>("jitterMs");

    for (const auto& [name, jitter] : {std::pair{"", QList<qint64>{0}}, std::pair{", jitter", QList<qint64>{0, -2, 1, -3}}}) {
        QTest::addRow("30 into 60, cut in a picture's first slot%s", name) << 30.0 << qint64(60) << 0 << jitter;
        QTest::addRow("30 into 60, cut in its second slot%s", name) << 30.0 << qint64(60) << 1 << jitter;
        QTest::addRow("24 into 30%s", name) << 24.0 << qint64(30) << 0 << jitter;
    }
}

void TestSlotClock::oldSourcesQueuedPicturesKeepTheirSlotsThroughACut()
{
    // A cut while the old source's next picture is already queued but due
    // only at a later slot: the pictures composed before the cut still go
    // out in their own slots, so the old source keeps its cadence to its
    // last picture. Only once none of them is left is the new source's
    // first picture waited for.
    QFETCH(double, sourceFps);
    QFETCH(qint64, outputFps);
    QFETCH(int, slotsBeforeCut);
    QFETCH(QList<qint64>, jitterMs);
    Source source{sourceFps, {}};
    for (const qint64 ms : jitterMs)
        source.jitterNs.push_back(ms * 1'000'000);
    SlotRun run(OutputRate{outputFps, 1}, source);
    run.takeSlots(60);
    // Up to the slot where the last picture went out for the first time.
    while (run.shown.back() == run.shown[run.shown.size() - 2])
        run.takeSlots(1);
    run.takeSlots(slotsBeforeCut);
    const std::size_t cutAt = run.shown.size();
    const std::vector<int> before = run.shown;

    // The same source stands for the old one's queued pictures and the new
    // one's after the cut: every picture keeps its due time, so the slots
    // must show exactly what they would without the cut.
    SlotRun plain(OutputRate{outputFps, 1}, source);
    plain.takeSlots(int(cutAt) + 8);
    QCOMPARE(std::vector<int>(plain.shown.begin(), plain.shown.begin() + std::ptrdiff_t(cutAt)), before);

    // The old source's next picture was composed ahead of its time.
    run.arriveBy(run.dueOf(run.next) + kComposeNs);
    run.source.generation = 2;
    const int firstNew = run.next;
    run.takeSlots(8);
    // The old source's queued pictures, each in its own slot, as without the cut.
    for (std::size_t k = cutAt; k < run.shown.size() && run.shown[k] < firstNew; ++k)
        QVERIFY2(run.shown[k] == plain.shown[k],
                 qPrintable(QString("slot %1 after the cut: picture %2, without the cut %3")
                                .arg(k - cutAt).arg(run.shown[k]).arg(plain.shown[k])));
    // And then the new source, nothing passed over.
    QVERIFY2(std::find(run.shown.begin(), run.shown.end(), firstNew) != run.shown.end(),
             qPrintable(steps(run.shown, cutAt - 1)));
    QCOMPARE(run.passedOver, std::size_t(0));
}

void TestSlotClock::newSourceKeepsItsCadenceFromItsFirstPicture_data()
{
    QTest::addColumn<double>("sourceFps");
    QTest::addColumn<qint64>("outputFps");
    QTest::addColumn<bool>("rateGiven");

    const struct {
        double source;
        qint64 output;
    } rates[] = {{60, 30}, {50, 30}, {24, 30}, {25, 30}, {30, 30}, {30, 60}, {24, 60}, {60, 60}, {50, 25}};
    for (const auto& [source, output] : rates)
        QTest::addRow("%g into %lld", source, static_cast<long long>(output)) << source << output << true;
    // A source that tells no rate counts as one at the program's.
    QTest::addRow("30 into 30, no rate given") << 30.0 << qint64(30) << false;
}

void TestSlotClock::newSourceKeepsItsCadenceFromItsFirstPicture()
{
    // A cut to a source of another rate, its first picture due anywhere
    // within a slot, its clock a little uneven: from that first picture on,
    // each picture holds as many slots as its rate gives (a slower source),
    // or each slot steps on by as many pictures (a faster one). A slot put
    // where one of its pictures is due would let the jitter decide, and a
    // picture would take one slot too many or too few before the slots have
    // read the source's phase from its pictures.
    QFETCH(double, sourceFps);
    QFETCH(qint64, outputFps);
    QFETCH(bool, rateGiven);
    const OutputRate rate{outputFps, 1};
    const double perSlot = sourceFps / double(outputFps); // pictures a slot
    const bool faster = perSlot > 1 + 1e-9;
    const double per = faster ? perSlot : 1 / perSlot;
    const int low = int(std::floor(per + 1e-6));
    const int high = int(std::ceil(per - 1e-6));

    for (int sixteenth = 0; sixteenth < 16; ++sixteenth) {
        SlotRun run(rate, Source{30.0, {0, -1'000'000, 2'000'000, -2'000'000}});
        run.takeSlots(40);
        Source next{sourceFps, {0, 1'500'000, -1'500'000, 500'000, -500'000}, 2};
        next.originNs = run.clock.nowNs() + rate.intervalNs() * sixteenth / 16;
        next.firstPicture = run.next;
        next.rateGiven = rateGiven;
        run.source = next;
        const int firstNew = run.next;
        run.takeSlots(int(2 * outputFps));

        // From the new source's first picture shown: its pictures due right
        // at two slots' times may pass its very first over.
        const auto at = std::find_if(run.shown.begin(), run.shown.end(), [&](int p) { return p >= firstNew; });
        QVERIFY2(at != run.shown.end() && *at <= firstNew + 1, qPrintable(steps(run.shown, 39)));
        const std::vector<int> shown(at, run.shown.end());
        const QString where = QString("first picture %1/16 of a slot in: steps %2").arg(sixteenth).arg(steps(shown, 0));
        if (faster) {
            for (std::size_t k = 1; k < shown.size(); ++k)
                QVERIFY2(shown[k] - shown[k - 1] >= low && shown[k] - shown[k - 1] <= high, qPrintable(where));
        } else {
            // Each picture's slots from the first on, and none passed over.
            for (const QString& held : runLengths(shown, 0, true).split(','))
                QVERIFY2(held.toInt() >= low && held.toInt() <= high, qPrintable(where));
            for (std::size_t k = 1; k < shown.size(); ++k)
                QVERIFY2(shown[k] - shown[k - 1] <= 1, qPrintable(where));
        }
    }
}

QTEST_APPLESS_MAIN(TestSlotClock)
#include "tst_slotclock.moc"
