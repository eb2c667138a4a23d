// When a stream destination over TCP gives its receiver up: the judgement
// over what the socket reports, stepped with a manual clock.

#include "base/clock.h"
#include "output/drainjudge.h"

#include "support/testsupport.h"

#include <QtTest>

namespace {

// What the socket reports some milliseconds after the previous sample, and
// what the judge must say then.
struct Sample {
    int afterMs = 0;
    quint64 acked = 0;
    bool waiting = false;
    bool stalled = false;
};
using Samples = QList<Sample>;

// A stretch of 100 ms steps in which the receiver acknowledges and moves its
// window's edge by so many bytes a step; an edge of -1: the socket reports
// no window.
struct Phase {
    int ms = 0;
    int ackedPerStep = 0;
    int edgePerStep = 0;
};
using Phases = QList<Phase>;

} // namespace

Q_DECLARE_METATYPE(Samples)
Q_DECLARE_METATYPE(Phases)

class TestDrainJudge : public QObject {
    Q_OBJECT

private slots:
    void stalledOnlyAfterNothingIsAcknowledgedForLong_data();
    void stalledOnlyAfterNothingIsAcknowledgedForLong();
    void aReceiverThatFallsBehindIsLost_data();
    void aReceiverThatFallsBehindIsLost();
};

void TestDrainJudge::stalledOnlyAfterNothingIsAcknowledgedForLong_data()
{
    QTest::addColumn<Samples>("samples");
    // The connection opened with 1000 bytes acknowledged.
    QTest::newRow("a reading receiver acknowledges within every wait")
        << Samples{{0, 1000, true, false}, {1200, 2000, true, false}, {1200, 3000, true, false},
                   {1200, 4000, true, false}, {1200, 5000, true, false}};
    QTest::newRow("nothing acknowledged: lost at the limit, not before")
        << Samples{{0, 1000, true, false}, {1249, 1000, true, false}, {1, 1000, true, true}};
    QTest::newRow("the wait starts at the first sample that finds data waiting")
        << Samples{{0, 1000, false, false}, {700, 1000, true, false}, {1249, 1000, true, false},
                   {1, 1000, true, true}};
    QTest::newRow("an idle connection waits for nothing")
        << Samples{{0, 1000, false, false}, {5000, 1000, false, false}, {5000, 1000, false, false}};
    QTest::newRow("an acknowledgement starts the wait again")
        << Samples{{0, 1000, true, false}, {1200, 1500, true, false}, {1249, 1500, true, false},
                   {1, 1500, true, true}};
    QTest::newRow("everything acknowledged ends the wait")
        << Samples{{0, 1000, true, false}, {1200, 1000, false, false}, {1200, 1000, true, false},
                   {1249, 1000, true, false}, {1, 1000, true, true}};
    QTest::newRow("a receiver found gone stays gone")
        << Samples{{0, 1000, true, false}, {1250, 1000, true, true}, {10, 9000, true, true},
                   {10, 9000, false, true}};
}

void TestDrainJudge::stalledOnlyAfterNothingIsAcknowledgedForLong()
{
    QFETCH(Samples, samples);
    ManualClock clock(7000000000);
    DrainJudge judge;
    judge.reset(1000);
    for (int i = 0; i < samples.size(); ++i) {
        const Sample& s = samples[i];
        clock.advanceMs(s.afterMs);
        QVERIFY2(judge.stalled(clock.nowNs(), s.acked, s.waiting) == s.stalled, qPrintable(QString("sample %1").arg(i)));
    }
}

void TestDrainJudge::aReceiverThatFallsBehindIsLost_data()
{
    // After two seconds of a receiver that reads a 100 kB/s stream through a
    // 64 KiB window, with data waiting throughout: when the judge says it is
    // lost, in ms from the end of those two seconds (-1: not within five
    // seconds).
    QTest::addColumn<Phases>("phases");
    QTest::addColumn<int>("lostAtMs");
    QTest::newRow("a reader keeps up") << Phases{{5000, 10000, 10000}} << -1;
    QTest::newRow("a reader that empties its buffer in bursts")
        << Phases{{300, 10000, 0}, {100, 10000, 40000}, {300, 10000, 0}, {100, 10000, 40000},
                  {300, 10000, 0}, {100, 10000, 40000}, {300, 10000, 0}, {100, 10000, 40000}}
        << -1;
    QTest::newRow("a frozen reader whose kernel widens its window a little")
        << Phases{{5000, 10000, 2000}} << 1400;
    QTest::newRow("a frozen reader whose window closes") << Phases{{500, 10000, 1000}, {4500, 0, 0}} << 1300;
    QTest::newRow("a reader slower than the stream") << Phases{{5000, 10000, 7500}} << 1600;
    QTest::newRow("a slow stream's frozen reader") << Phases{{5000, 1000, 0}} << 2100;
    QTest::newRow("a pause shorter than the limit, then the backlog read")
        << Phases{{1100, 10000, 0}, {100, 10000, 120000}, {3800, 10000, 10000}} << -1;
    QTest::newRow("a pause as long as the limit")
        << Phases{{1300, 10000, 0}, {100, 10000, 140000}, {3600, 10000, 10000}} << 1300;
    QTest::newRow("no window reported: only when nothing is acknowledged")
        << Phases{{1000, 10000, -1}, {4000, 0, -1}} << 2300;
}

void TestDrainJudge::aReceiverThatFallsBehindIsLost()
{
    QFETCH(Phases, phases);
    QFETCH(int, lostAtMs);
    ManualClock clock(7000000000);
    DrainJudge judge;
    quint64 acked = 1000;
    quint64 edge = 1000 + 64 * 1024;
    judge.reset(acked);
    for (int ms = 0; ms < 2000; ms += 100) {
        clock.advanceMs(100);
        acked += 10000;
        edge += 10000;
        QVERIFY(!judge.stalled(clock.nowNs(), acked, true, edge));
    }
    int atMs = 0;
    int toldAtMs = -1;
    for (const Phase& phase : phases) {
        for (int ms = 0; ms < phase.ms; ms += 100) {
            clock.advanceMs(100);
            atMs += 100;
            acked += phase.ackedPerStep;
            edge += std::max(phase.edgePerStep, 0);
            const quint64 reported = phase.edgePerStep < 0 ? DrainJudge::kNoWindow : edge;
            if (judge.stalled(clock.nowNs(), acked, true, reported) && toldAtMs < 0)
                toldAtMs = atMs;
        }
    }
    QCOMPARE(toldAtMs, lostAtMs);
}

QUORB_TEST_MAIN(TestDrainJudge)
#include "tst_drainjudge.moc"
