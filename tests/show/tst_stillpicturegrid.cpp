// The grid of due times of the still pictures the GUI thread sends while the
// output runs, called at made-up times.

#include "show/stillpicturegrid.h"

#include <QRegularExpression>
#include <QtTest>

class TestStillPictureGrid : public QObject {
    Q_OBJECT
private slots:
    void givesEachPointOnce_data();
    void givesEachPointOnce();
};

void TestStillPictureGrid::givesEachPointOnce_data()
{
    // Calls as "time in ms" (a tick) or "time in ms!" (a new picture, the
    // last point again when none passed); each call's due times in ms,
    // calls apart by "|".
    QTest::addColumn<double>("fps");
    QTest::addColumn<QString>("calls");
    QTest::addColumn<QString>("due");
    QTest::newRow("ticks twice a frame") << 30.0 << "0 16 33 34 50 67 70" << "0|||33.3||66.7|";
    QTest::newRow("a late tick gives the points it missed")
        << 30.0 << "0 16 120" << "0||33.3,66.7,100";
    QTest::newRow("at most three behind") << 30.0 << "0 300" << "0|233.3,266.7,300";
    QTest::newRow("a new picture in the same cell") << 30.0 << "0 40! 41! 45" << "0|33.3|33.3|";
    QTest::newRow("a new rate starts again") << 60.0 << "0 20 20.5" << "0|16.7|";
}

void TestStillPictureGrid::givesEachPointOnce()
{
    QFETCH(double, fps);
    QFETCH(QString, calls);
    QFETCH(QString, due);
    StillPictureGrid grid;
    const std::int64_t originNs = 5'000'000'000;
    QStringList given;
    for (QString call : calls.split(' ')) {
        const bool again = call.endsWith('!');
        call.remove('!');
        QStringList times;
        for (const std::int64_t t : grid.due(originNs + std::llround(call.toDouble() * 1e6), OutputRate::fromFps(fps), again))
            times << QString::number(double(t - originNs) / 1e6, 'f', 1).remove(QRegularExpression("\\.0$"));
        given << times.join(',');
    }
    QCOMPARE(given.join('|'), due);

    // Another rate on the same grid starts a new one at the call's time.
    const std::vector<std::int64_t> restarted = grid.due(originNs + 1'000'000'000, OutputRate::fromFps(fps * 2), false);
    QCOMPARE(restarted.size(), std::size_t(1));
    QCOMPARE(restarted.front(), originNs + 1'000'000'000);
}

QTEST_APPLESS_MAIN(TestStillPictureGrid)
#include "tst_stillpicturegrid.moc"
