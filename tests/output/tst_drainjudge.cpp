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

} // namespace

Q_DECLARE_METATYPE(Samples)

class TestDrainJudge : public QObject {
    Q_OBJECT

private slots:
    void stalledOnlyAfterNothingIsAcknowledgedForLong_data();
    void stalledOnlyAfterNothingIsAcknowledgedForLong();
};

void TestDrainJudge::stalledOnlyAfterNothingIsAcknowledgedForLong_data()
{
    QTest::addColumn<Samples>("samples");
    // The connection opened with 1000 bytes acknowledged.
    QTest::newRow("a reading receiver acknowledges within every wait")
        << Samples{{0, 1000, true, false}, {1400, 2000, true, false}, {1400, 3000, true, false},
                   {1400, 4000, true, false}, {1400, 5000, true, false}};
    QTest::newRow("nothing acknowledged: lost at the limit, not before")
        << Samples{{0, 1000, true, false}, {1499, 1000, true, false}, {1, 1000, true, true}};
    QTest::newRow("the wait starts at the first sample that finds data waiting")
        << Samples{{0, 1000, false, false}, {700, 1000, true, false}, {1499, 1000, true, false},
                   {1, 1000, true, true}};
    QTest::newRow("an idle connection waits for nothing")
        << Samples{{0, 1000, false, false}, {5000, 1000, false, false}, {5000, 1000, false, false}};
    QTest::newRow("an acknowledgement starts the wait again")
        << Samples{{0, 1000, true, false}, {1400, 1500, true, false}, {1499, 1500, true, false},
                   {1, 1500, true, true}};
    QTest::newRow("everything acknowledged ends the wait")
        << Samples{{0, 1000, true, false}, {1400, 1000, false, false}, {1400, 1000, true, false},
                   {1499, 1000, true, false}, {1, 1000, true, true}};
    QTest::newRow("a receiver found gone stays gone")
        << Samples{{0, 1000, true, false}, {1500, 1000, true, true}, {10, 9000, true, true},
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

QUORB_TEST_MAIN(TestDrainJudge)
#include "tst_drainjudge.moc"
