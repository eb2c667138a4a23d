#include "base/clock.h"
#include "input/signalwatch.h"
#include "support/testsupport.h"

#include <QtTest>

// When a network source's "No signal" comes and goes, on a clock the test
// steps by hand: the watch is looked at after every step, and every change
// it tells is checked with the time it came.

class TestSignalWatch : public QObject {
    Q_OBJECT
private slots:
    void changes_data();
    void changes();
};

void TestSignalWatch::changes_data()
{
    // Steps: "<n>" ms pass; "picture" comes; "due" (the source plays and is
    // open) or "not due" (opening, paused, ended); "restart" (a new source).
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QStringList>("told"); // "lost at <ms>", "back at <ms>"
    QTest::newRow("pictures keep coming") << QStringList{"due", "4000", "picture", "4000", "picture", "4999"}
                                          << QStringList{};
    QTest::newRow("5 s without a picture once open")
        << QStringList{"due", "4999", "1"} << QStringList{"lost at 5000"};
    QTest::newRow("counted from the last picture")
        << QStringList{"due", "3000", "picture", "4999", "1"} << QStringList{"lost at 8000"};
    QTest::newRow("told once while it stays quiet")
        << QStringList{"due", "5000", "1000", "60000"} << QStringList{"lost at 5000"};
    QTest::newRow("pictures again end it")
        << QStringList{"due", "5000", "500", "picture", "4999"} << QStringList{"lost at 5000", "back at 5500"};
    QTest::newRow("lost again 5 s after the last")
        << QStringList{"due", "5000", "500", "picture", "5000"}
        << QStringList{"lost at 5000", "back at 5500", "lost at 10500"};
    QTest::newRow("a slow open is no loss")
        << QStringList{"not due", "10000", "due", "4999", "1"} << QStringList{"lost at 15000"};
    QTest::newRow("a pause is no loss, and the wait starts again on play")
        << QStringList{"due", "3000", "not due", "10000", "due", "4999", "1"} << QStringList{"lost at 18000"};
    QTest::newRow("a loss told stays told while paused")
        << QStringList{"due", "5000", "not due", "10000"} << QStringList{"lost at 5000"};
    QTest::newRow("a new source ends a loss and waits again")
        << QStringList{"due", "5000", "restart", "4999", "1"}
        << QStringList{"lost at 5000", "back at 5000", "lost at 10000"};
}

void TestSignalWatch::changes()
{
    QFETCH(QStringList, steps);
    QFETCH(QStringList, told);
    const std::int64_t startNs = 7000000000;
    ManualClock clock(startNs);
    SignalWatch watch(5000000);
    watch.restart(clock.nowUs());
    bool due = false;
    std::int64_t lastPictureUs = 0;
    QStringList changes;
    const auto tell = [&](bool lost) {
        changes << QString("%1 at %2").arg(lost ? "lost" : "back").arg((clock.nowNs() - startNs) / 1000000);
    };
    for (const QString& step : steps) {
        if (step == "due" || step == "not due")
            due = step == "due";
        else if (step == "picture")
            lastPictureUs = clock.nowUs();
        else if (step == "restart" && watch.restart(clock.nowUs()))
            tell(false);
        else if (step != "restart")
            clock.advanceMs(step.toLongLong());
        if (watch.look(clock.nowUs(), due, lastPictureUs))
            tell(watch.signalLost());
    }
    QCOMPARE(changes, told);
}

QUORB_TEST_MAIN(TestSignalWatch)
#include "tst_signalwatch.moc"
