// The output rate: which ratio a frames-per-second figure becomes, its
// interval, and slot times that stay exact over a long run.

#include "base/outputrate.h"

#include <QtTest>

class TestOutputRate : public QObject {
    Q_OBJECT
private slots:
    void fromFps_data();
    void fromFps();
    void slotsDoNotDrift_data();
    void slotsDoNotDrift();
};

void TestOutputRate::fromFps_data()
{
    QTest::addColumn<double>("fps");
    QTest::addColumn<qint64>("num");
    QTest::addColumn<qint64>("den");
    QTest::addColumn<qint64>("intervalNs");
    QTest::addColumn<qint64>("intervalUs");
    QTest::addColumn<int>("wholeFps");
    QTest::newRow("30") << 30.0 << qint64(30) << qint64(1) << qint64(33333333) << qint64(33333) << 30;
    QTest::newRow("60") << 60.0 << qint64(60) << qint64(1) << qint64(16666667) << qint64(16667) << 60;
    QTest::newRow("29.97") << 29.97 << qint64(30000) << qint64(1001) << qint64(33366667) << qint64(33367) << 30;
    QTest::newRow("59.94 as the UI rounds it") << 59.94006 << qint64(60000) << qint64(1001) << qint64(16683333)
                                               << qint64(16683) << 60;
    QTest::newRow("23.976") << 23.976 << qint64(24000) << qint64(1001) << qint64(41708333) << qint64(41708) << 24;
    QTest::newRow("12.5 to the ms") << 12.5 << qint64(12500) << qint64(1000) << qint64(80000000) << qint64(80000)
                                    << 13;
    QTest::newRow("below 1 is 1") << 0.3 << qint64(1) << qint64(1) << qint64(1000000000) << qint64(1000000) << 1;
    QTest::newRow("not a number is 1") << std::nan("") << qint64(1) << qint64(1) << qint64(1000000000)
                                       << qint64(1000000) << 1;
}

void TestOutputRate::fromFps()
{
    QFETCH(double, fps);
    QFETCH(qint64, num);
    QFETCH(qint64, den);
    QFETCH(qint64, intervalNs);
    QFETCH(qint64, intervalUs);
    QFETCH(int, wholeFps);
    const OutputRate rate = OutputRate::fromFps(fps);
    QCOMPARE(qint64(rate.num), num);
    QCOMPARE(qint64(rate.den), den);
    QCOMPARE(qint64(rate.intervalNs()), intervalNs);
    QCOMPARE(qint64(rate.intervalUs()), intervalUs);
    QCOMPARE(rate.wholeFps(), wholeFps);
}

void TestOutputRate::slotsDoNotDrift_data()
{
    QTest::addColumn<qint64>("num");
    QTest::addColumn<qint64>("den");
    QTest::addColumn<qint64>("index");
    QTest::addColumn<qint64>("slotNs");
    // A day of slots: a rounded interval added up would be off by
    // milliseconds; each slot is the exact one to the nearest ns.
    QTest::newRow("30 after a day") << qint64(30) << qint64(1) << qint64(30 * 86400) << qint64(86400000000000);
    QTest::newRow("30, slot 1") << qint64(30) << qint64(1) << qint64(1) << qint64(33333333);
    QTest::newRow("30, slot 2 rounds up") << qint64(30) << qint64(1) << qint64(2) << qint64(66666667);
    QTest::newRow("29.97 after 1001 s") << qint64(30000) << qint64(1001) << qint64(30000) << qint64(1001000000000);
    QTest::newRow("before the start") << qint64(30) << qint64(1) << qint64(-1) << qint64(-33333333);
}

void TestOutputRate::slotsDoNotDrift()
{
    QFETCH(qint64, num);
    QFETCH(qint64, den);
    QFETCH(qint64, index);
    QFETCH(qint64, slotNs);
    const OutputRate rate{num, den};
    const std::int64_t startNs = 7'000'000'000;
    QCOMPARE(qint64(rate.slotNs(startNs, index) - startNs), slotNs);
    // The slot at a time is the one whose time it is, and the one before
    // just before it.
    const std::int64_t atNs = rate.slotNs(startNs, index);
    QCOMPARE(qint64(rate.slotAtOrBefore(startNs, atNs)), index);
    QCOMPARE(qint64(rate.slotAtOrBefore(startNs, atNs - 1)), index - 1);
    QCOMPARE(qint64(rate.slotAtOrAfter(startNs, atNs)), index);
    QCOMPARE(qint64(rate.slotAtOrAfter(startNs, atNs + 1)), index + 1);
    // Nearest: up to the middle between two slots it is the earlier one.
    const std::int64_t middleNs = (atNs + rate.slotNs(startNs, index + 1)) / 2;
    QCOMPARE(qint64(rate.nearestSlot(startNs, middleNs - 1)), index);
    QCOMPARE(qint64(rate.nearestSlot(startNs, middleNs + 1)), index + 1);
    // In the rate's own time base a slot's stamp is its number; in ms, its
    // time to the nearest ms.
    QCOMPARE(qint64(rate.slotStamp(index, den, num)), index);
    const std::int64_t fromZeroNs = rate.slotNs(0, index);
    QCOMPARE(qint64(rate.slotStamp(index, 1, 1000)),
             qint64(fromZeroNs >= 0 ? (fromZeroNs + 500000) / 1000000 : -((-fromZeroNs + 500000) / 1000000)));
}

QTEST_APPLESS_MAIN(TestOutputRate)
#include "tst_outputrate.moc"
