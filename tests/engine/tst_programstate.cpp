/*
 * Unit tests for the program's state pieces, run without a pipeline: the composition controller's
 * change signal, the program clock's arithmetic and the canvas geometry helpers. The clock tests
 * feed elapsed nanoseconds directly or step a ManualClock, so each expected position follows from
 * the listed intervals, not from wall time. The geometry tests check a letterboxed fit, mappings
 * that cannot be used, and conversion to and from a reference canvas whose size the expected
 * numbers put at 640 by 360.
 */
#include "base/clock.h"
#include "engine/canvasgeometry.h"
#include "engine/compositioncontroller.h"
#include "engine/programclock.h"
#include "support/testsupport.h"

#include <QRegularExpression>
#include <QSignalSpy>

class TestProgramState : public QObject {
    Q_OBJECT
private slots:
    void controllerEmitsOnlyOnChange();
    void clockTicks_data();
    void clockTicks();
    void clockKeepsTimeOverManyTicks();
    void clockSettersAndStoppedClock();
    void clockReadsItsClock();
    void letterboxFit();
    void unusableMapping();
    void referenceCanvas();
};

// Setting the same source twice emits only once. Clearing to channel 0 with an empty text still
// counts as a change, so the count reaches three.
void TestProgramState::controllerEmitsOnlyOnChange()
{
    CompositionController c;
    QSignalSpy spy(&c, &CompositionController::programStateChanged);
    c.setProgramSource(2, "a.mp4");
    c.setProgramSource(2, "a.mp4");
    QCOMPARE(spy.count(), 1);
    c.setProgramSource(2, "b.mp4");
    QCOMPARE(spy.count(), 2);
    QCOMPARE(c.snapshot().sourceText, QString("b.mp4"));
    c.setProgramSource(0, QString());
    QCOMPARE(spy.count(), 3);
    QCOMPARE(c.programSource(), 0);
    QVERIFY(c.snapshot().sourceText.isEmpty());
}

// A stall of 5 s or more adds nothing, while 4999 ms counts in full. Sub-millisecond remainders
// carry: three 600 µs ticks make 1800 µs, read as 1 ms, and three 33.3 ms ticks make 99.9 ms, read
// as 99.
void TestProgramState::clockTicks_data()
{
    QTest::addColumn<QList<qint64>>("intervalsUs");
    QTest::addColumn<qint64>("position");
    QTest::newRow("one 33 ms tick") << QList<qint64>{33000} << qint64(33);
    QTest::newRow("stall adds nothing") << QList<qint64>{6000000} << qint64(0);
    QTest::newRow("stall of exactly 5 s") << QList<qint64>{5000000} << qint64(0);
    QTest::newRow("4999 ms counts") << QList<qint64>{4999000} << qint64(4999);
    QTest::newRow("stall then tick") << QList<qint64>{6000000, 33000} << qint64(33);
    QTest::newRow("sub-ms intervals accumulate") << QList<qint64>{600, 600, 600} << qint64(1);
    QTest::newRow("33.3 ms thrice") << QList<qint64>{33300, 33300, 33300} << qint64(99);
}

void TestProgramState::clockTicks()
{
    QFETCH(QList<qint64>, intervalsUs);
    QFETCH(qint64, position);
    ProgramClock clock;
    clock.reset(0, true);
    for (qint64 us : intervalsUs)
        clock.addElapsedNs(us * 1000);
    QCOMPARE(clock.positionMs, position);
}

// 300 ticks of 33.3 ms total 9990 ms. A clock that dropped each tick's 0.3 ms fraction would reach
// only 9900, far outside the 2 ms allowed.
void TestProgramState::clockKeepsTimeOverManyTicks()
{
    ProgramClock clock;
    clock.reset(0, true);
    for (int i = 0; i < 300; ++i)
        clock.addElapsedNs(33300000);
    QVERIFY2(qAbs(clock.positionMs - 9990) <= 2, qPrintable(QString::number(clock.positionMs)));
}

void TestProgramState::clockSettersAndStoppedClock()
{
    ProgramClock clock;
    // Negative positions, negative steps and negative resets all clamp to zero.
    clock.setPositionMs(-5);
    QCOMPARE(clock.positionMs, 0);
    clock.advance(-10);
    QCOMPARE(clock.positionMs, 0);
    clock.advance(40);
    QCOMPARE(clock.positionMs, 40);
    clock.tick(); // not running
    QCOMPARE(clock.positionMs, 40);
    clock.reset(-3, false);
    QCOMPARE(clock.positionMs, 0);
    QVERIFY(!clock.running);

    // A second setRunning(true) on a clock that is already running must not restart it, so the 30
    // ms stepped before that call still counts at the next tick.
    ManualClock time(1'000'000'000);
    ProgramClock stepped(time);
    stepped.reset(0, false);
    stepped.setRunning(true);
    time.advanceMs(30);
    stepped.setRunning(true); // already running: the time since the start counts
    stepped.tick();
    QCOMPARE(stepped.positionMs, 30);
}

void TestProgramState::clockReadsItsClock()
{
    // Ticks read the clock they were given: 20.4 ms steps add 204 ms over
    // ten ticks, the fractions carried.
    ManualClock time(5'000'000'000);
    ProgramClock clock(time);
    clock.reset(0, true);
    for (int i = 0; i < 10; ++i) {
        time.advanceNs(20'400'000);
        clock.tick();
    }
    QCOMPARE(clock.positionMs, 204);
}

void TestProgramState::letterboxFit()
{
    // 1920x1080 into 800x600 scales by 800/1920 to 800x450, centred vertically with (600-450)/2 =
    // 75 above it.
    const CanvasMapping m = fitCanvasMapping(QSize(1920, 1080), QRectF(0, 0, 800, 600));
    QVERIFY(m.usable());
    QCOMPARE(m.scaled, QSizeF(800, 450));
    QCOMPARE(m.offset, QPointF(0, 75));
    QCOMPARE(normalizePointInTarget(m, QPointF(400, 300)), QPointF(0.5, 0.5));
    QVERIFY(!targetContains(m, QPointF(400, 50)));
    // A point outside the picture still normalizes, to a value past the edge: y = (50-75)/450 ≈
    // -0.0556.
    const QPointF outside = normalizePointInTarget(m, QPointF(400, 50));
    QCOMPARE(outside.x(), 0.5);
    QVERIFY(qAbs(outside.y() + 0.0556) < 0.0001);
    // A square source in a 200x100 target at (10,20) scales to 100x100 and is centred
    // horizontally: x = 10 + (200-100)/2 = 60.
    const CanvasMapping offsetTarget = fitCanvasMapping(QSize(100, 100), QRectF(10, 20, 200, 100));
    QCOMPARE(offsetTarget.offset, QPointF(60, 20));
    const CanvasMapping identity = canvasMappingForSize(QSize(1920, 1080));
    QCOMPARE(scaleBySize(QSize(1920, 1080), QPointF(0.5, 0.25)), QPointF(960, 270));
    QCOMPARE(denormalizeRect(QSize(1920, 1080), QRectF(0.1, 0.1, 0.5, 0.5)), QRectF(192, 108, 960, 540));
    QVERIFY(identity.usable());
    QCOMPARE(identity.scaled, QSizeF(1920, 1080));
}

void TestProgramState::unusableMapping()
{
    // An empty source size, a zero-width target and a zero canvas each give a mapping that cannot
    // be used. Every value in it is zero, and it contains no point.
    for (const CanvasMapping& m : {fitCanvasMapping(QSize(), QRectF(0, 0, 800, 600)),
                                   fitCanvasMapping(QSize(640, 360), QRectF(0, 0, 0, 600)),
                                   canvasMappingForSize(QSize(0, 0))}) {
        QVERIFY(!m.usable());
        QCOMPARE(m.offset, QPointF(0, 0));
        QCOMPARE(m.scaled, QSizeF(0, 0));
        QCOMPARE(normalizePointInTarget(m, QPointF(10, 10)), QPointF(0, 0));
        QVERIFY(!targetContains(m, QPointF(0, 0)));
    }
}

void TestProgramState::referenceCanvas()
{
    // 12/640 = 0.01875 and 12/360 = 1/30; the second is compared within a tolerance because it is
    // not exact in binary. 320/640 and 180/360 are both 0.5.
    const QRectF r = fromReferenceCanvasRect(QRectF(12, 12, 320, 180));
    QCOMPARE(r.x(), 0.01875);
    QVERIFY(qAbs(r.y() - 1.0 / 30.0) < 1e-12);
    QCOMPARE(r.width(), 0.5);
    QCOMPARE(r.height(), 0.5);
    QCOMPARE(toReferenceCanvasRect(r), QRectF(12, 12, 320, 180));
    QCOMPARE(fromReferenceCanvasPoint(QPointF(320, 90)), QPointF(0.5, 0.25));
    QCOMPARE(toReferenceCanvasPoint(QPointF(0.5, 0.25)), QPointF(320, 90));
    // The scale is the output size over the reference size: 1920/640 = 3 and 2160/360 = 6. An
    // empty size gives 0.
    QCOMPARE(referenceScaleX(QSize(1920, 1080)), 3.0);
    QCOMPARE(referenceScaleY(QSize(3840, 2160)), 6.0);
    QCOMPARE(referenceScaleX(QSize(0, 0)), 0.0);
    QCOMPARE(referenceScaleY(QSize(0, 0)), 0.0);
}

QUORB_TEST_MAIN(TestProgramState)
#include "tst_programstate.moc"
