// When an SRT destination gives its receiver up: the judgement over the
// socket's packet counters, stepped with a manual clock.

#include "base/clock.h"
#include "output/srtackjudge.h"

#include "support/testsupport.h"

#include <QtTest>

namespace {

// What the socket's counters say some milliseconds after the previous
// sample, and what the judge must say then.
struct Sample {
    int afterMs = 0;
    qint64 acked = 0;
    qint64 sent = 0;
    bool silent = false;
};
using Samples = QList<Sample>;

} // namespace

Q_DECLARE_METATYPE(Samples)

class TestSrtAckJudge : public QObject {
    Q_OBJECT

private slots:
    void silentOnlyAfterNothingIsAcknowledgedForLong_data();
    void silentOnlyAfterNothingIsAcknowledgedForLong();
};

void TestSrtAckJudge::silentOnlyAfterNothingIsAcknowledgedForLong_data()
{
    QTest::addColumn<Samples>("samples");
    // The connection opened with 10 packets acknowledged of 12 sent.
    QTest::newRow("a receiver that hears acknowledges between the samples")
        << Samples{{0, 10, 20, false}, {1100, 20, 40, false}, {1100, 40, 60, false}, {1100, 60, 80, false}};
    QTest::newRow("nothing acknowledged: silent at the limit, not before")
        << Samples{{0, 10, 20, false}, {1199, 10, 30, false}, {1, 10, 30, true}};
    // Packets sent at the opening but none since do not start the wait.
    QTest::newRow("the wait starts at the first sample that finds packets sent")
        << Samples{{0, 10, 12, false}, {700, 10, 12, false}, {1199, 10, 20, false}, {1199, 10, 30, false},
                   {1, 10, 30, true}};
    QTest::newRow("an idle sender waits for nothing")
        << Samples{{0, 10, 12, false}, {5000, 10, 12, false}, {5000, 10, 12, false}};
    // The packets that go out with an acknowledgement are heard with it;
    // the next ones sent start the wait again.
    QTest::newRow("an acknowledgement ends the wait")
        << Samples{{0, 10, 20, false}, {1100, 11, 30, false}, {100, 11, 40, false}, {1199, 11, 40, false},
                   {1, 11, 40, true}};
    QTest::newRow("the wait goes on while packets keep going out")
        << Samples{{0, 10, 20, false}, {400, 10, 30, false}, {400, 10, 40, false}, {399, 10, 50, false},
                   {1, 10, 60, true}};
    // Once the receiver answers again the connection is heard.
    QTest::newRow("an acknowledgement after the limit clears it")
        << Samples{{0, 10, 20, false}, {1200, 10, 30, true}, {10, 30, 40, false}};
}

void TestSrtAckJudge::silentOnlyAfterNothingIsAcknowledgedForLong()
{
    QFETCH(Samples, samples);
    ManualClock clock(7000000000);
    SrtAckJudge judge;
    judge.reset(10, 12);
    for (int i = 0; i < samples.size(); ++i) {
        const Sample& s = samples[i];
        clock.advanceMs(s.afterMs);
        QVERIFY2(judge.silent(clock.nowNs(), s.acked, s.sent) == s.silent, qPrintable(QString("sample %1").arg(i)));
    }
}

QUORB_TEST_MAIN(TestSrtAckJudge)
#include "tst_srtackjudge.moc"
