// When a stream destination over TCP gives its receiver up: the judgement
// over what the socket reports, stepped with a manual clock.

#include "base/clock.h"
#include "output/drainjudge.h"

#include "support/testsupport.h"

#include <QtTest>

namespace {

// What the socket reports some milliseconds after the previous sample (the
// bytes acknowledged, the right edge of the receiver's window, whether data
// waits), and what the judge must say then. The receiver's window scale is
// 128 bytes.
struct Sample {
    int afterMs = 0;
    quint64 acked = 0;
    quint64 edge = 0;
    bool waiting = false;
    bool stalled = false;
};
using Samples = QList<Sample>;

constexpr quint64 kSlack = 128;

} // namespace

Q_DECLARE_METATYPE(Samples)

class TestDrainJudge : public QObject {
    Q_OBJECT

private slots:
    void lostOnlyAfterTheWindowStandsStillForLong_data();
    void lostOnlyAfterTheWindowStandsStillForLong();
};

void TestDrainJudge::lostOnlyAfterTheWindowStandsStillForLong_data()
{
    QTest::addColumn<Samples>("samples");
    // The connection opened with 1000 bytes acknowledged and a window up to
    // byte 65000.
    QTest::newRow("a reading receiver moves its window's edge within every wait")
        << Samples{{0, 1000, 65000, true, false}, {1400, 2000, 66000, true, false},
                   {1400, 3000, 67000, false, false}, {1400, 4000, 68000, true, false},
                   {1400, 5000, 69000, true, false}};
    QTest::newRow("a frozen receiver still acknowledging into its buffer: lost at the limit, not before")
        << Samples{{0, 1000, 65000, true, false}, {500, 9000, 65000, false, false},
                   {500, 17000, 65000, true, false}, {499, 25000, 65000, false, false},
                   {1, 33000, 65000, false, true}};
    QTest::newRow("nothing acknowledged and the window shut")
        << Samples{{0, 65000, 65000, true, false}, {1499, 65000, 65000, true, false},
                   {1, 65000, 65000, true, true}};
    QTest::newRow("the edge's rounding to the window scale is no read")
        << Samples{{0, 1000, 65000, true, false}, {700, 5000, 65127, true, false},
                   {700, 9000, 65050, true, false}, {100, 13000, 65127, true, true}};
    QTest::newRow("the wait starts when data is first carried")
        << Samples{{0, 1000, 65000, false, false}, {700, 1000, 65000, false, false},
                   {700, 2000, 65000, false, false}, {1499, 3000, 65000, true, false},
                   {1, 3000, 65000, true, true}};
    QTest::newRow("an idle connection waits for nothing")
        << Samples{{0, 1000, 65000, false, false}, {5000, 1000, 65000, false, false},
                   {5000, 1000, 65000, false, false}};
    QTest::newRow("a read starts the wait again")
        << Samples{{0, 1000, 65000, true, false}, {1400, 1500, 70000, true, false},
                   {1499, 2000, 70000, true, false}, {1, 2500, 70000, true, true}};
    QTest::newRow("a window opened again after it was shut is a read")
        << Samples{{0, 65000, 65000, true, false}, {1400, 65000, 65000, true, false},
                   {99, 65000, 90000, true, false}, {1400, 80000, 90000, true, false}};
    QTest::newRow("a receiver found gone stays gone")
        << Samples{{0, 1000, 65000, true, false}, {1500, 1000, 65000, true, true},
                   {10, 9000, 99000, true, true}, {10, 9000, 99000, false, true}};
}

void TestDrainJudge::lostOnlyAfterTheWindowStandsStillForLong()
{
    QFETCH(Samples, samples);
    ManualClock clock(7000000000);
    DrainJudge judge;
    judge.reset(samples.front().acked, samples.front().edge);
    for (int i = 0; i < samples.size(); ++i) {
        const Sample& s = samples[i];
        clock.advanceMs(s.afterMs);
        QVERIFY2(judge.stalled(clock.nowNs(), s.acked, s.edge, kSlack, s.waiting) == s.stalled,
                 qPrintable(QString("sample %1").arg(i)));
    }
}

QUORB_TEST_MAIN(TestDrainJudge)
#include "tst_drainjudge.moc"
