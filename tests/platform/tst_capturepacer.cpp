#include "platform/capturepacer.h"

#include "support/testsupport.h"

#include <QtTest>

// When a monitor capture copies its next picture, at stepped times: one
// picture per refresh at most, only after the screen changed, and a grab
// that waits no longer than its deadline.
class TestCapturePacer : public QObject {
    Q_OBJECT

private slots:
    void step_data();
    void step();
};

void TestCapturePacer::step_data()
{
    // A 60 Hz monitor; µs of the capture's clock. `grabbedAtUs` < 0: no
    // picture copied since the opening.
    QTest::addColumn<qint64>("grabbedAtUs");
    QTest::addColumn<qint64>("nowUs");
    QTest::addColumn<qint64>("deadlineUs");
    QTest::addColumn<bool>("changed");
    QTest::addColumn<QString>("expected");
    QTest::newRow("the first picture at once") << qint64(-1) << qint64(5) << qint64(25005) << true << "grab";
    QTest::newRow("the first picture of a still screen waits for a change")
        << qint64(-1) << qint64(5) << qint64(25005) << false << "wait 25005";
    QTest::newRow("a change within the refresh waits for it")
        << qint64(1000) << qint64(5000) << qint64(30000) << true << "wait 17666";
    QTest::newRow("a change at the refresh") << qint64(1000) << qint64(17666) << qint64(30000) << true << "grab";
    QTest::newRow("a change just before the refresh")
        << qint64(1000) << qint64(17665) << qint64(30000) << true << "wait 17666";
    QTest::newRow("the deadline before the refresh")
        << qint64(1000) << qint64(5000) << qint64(10000) << true << "wait 10000";
    QTest::newRow("no change by the deadline") << qint64(1000) << qint64(30000) << qint64(30000) << false
                                               << "timed out";
    QTest::newRow("a change due at the deadline") << qint64(1000) << qint64(30000) << qint64(30000) << true
                                                  << "grab";
    QTest::newRow("no change after the refresh") << qint64(1000) << qint64(20000) << qint64(30000) << false
                                                 << "wait 30000";
}

void TestCapturePacer::step()
{
    QFETCH(qint64, grabbedAtUs);
    QFETCH(qint64, nowUs);
    QFETCH(qint64, deadlineUs);
    QFETCH(bool, changed);
    QFETCH(QString, expected);

    CapturePacer pacer(16666);
    if (grabbedAtUs >= 0)
        pacer.grabbed(grabbedAtUs);
    const CapturePacer::Step step = pacer.step(nowUs, deadlineUs, changed);
    const QString got = step.kind == CapturePacer::Step::Grab       ? QString("grab")
                        : step.kind == CapturePacer::Step::TimedOut ? QString("timed out")
                                                                    : QString("wait %1").arg(step.untilUs);
    QCOMPARE(got, expected);

    // An opening again forgets the last picture: a change goes out at once.
    pacer.restart(16666);
    QCOMPARE(int(pacer.step(nowUs, deadlineUs, true).kind), int(CapturePacer::Step::Grab));
}

QUORB_TEST_MAIN(TestCapturePacer)
#include "tst_capturepacer.moc"
