// A job run on a pool and its result handed back through a future: the
// watcher hears of the end once, whenever the pool lets go of the job.

#include "base/handedrun.h"

#include <QFutureWatcher>
#include <QSemaphore>
#include <QThreadPool>
#include <QtTest>

#include <memory>

class TestHandedRun : public QObject {
    Q_OBJECT

private slots:
    void resultTakenBeforeThePoolLetsGoEndsOnce();
};

namespace {

// Destroyed with the pool's copy of the job, after the job has run: holds
// the pool thread there until the test lets it go.
struct HeldRelease {
    explicit HeldRelease(QSemaphore* release) : release(release) {}
    ~HeldRelease() { release->tryAcquire(1, 10000); }
    QSemaphore* release;
};

} // namespace

void TestHandedRun::resultTakenBeforeThePoolLetsGoEndsOnce()
{
    // The consumer takes the result (which empties the future) while the
    // pool's thread still holds the job; what the pool does with the job
    // afterwards must not end the future a second time, or the second end
    // would find no result to take.
    QThreadPool pool;
    QSemaphore release;
    int ends = 0;
    int taken = -1;
    bool canceled = false;
    QFutureWatcher<Handed<int>> watcher;
    connect(&watcher, &QFutureWatcherBase::finished, this, [&] {
        ++ends;
        canceled = canceled || watcher.future().isCanceled();
        if (ends == 1)
            taken = watcher.future().takeResult().take();
        release.release();
    });
    // Only the job owns it, so it goes with the pool's last copy of the job.
    watcher.setFuture(
        runHandedOver<int>(&pool, [held = std::make_shared<HeldRelease>(&release)]() { return 42; }));

    QTRY_COMPARE(ends, 1);
    pool.waitForDone();
    // Whatever the pool's thread posted on its way out arrives now.
    QTest::qWait(100);
    QCOMPARE(ends, 1);
    QCOMPARE(taken, 42);
    QVERIFY(!canceled);
}

QTEST_MAIN(TestHandedRun)
#include "tst_handedrun.moc"
