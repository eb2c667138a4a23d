// The glyph warm-up draws ahead, on the GUI thread, what the first switch to
// Chinese would draw in one turn: it must give the event loop its turns
// while it works, end on its own, and not start at all when there is
// nothing to draw.

#include "ui/glyphwarmup.h"

#include "base/clock.h"
#include "support/testsupport.h"

#include <QLabel>
#include <QPushButton>
#include <QSemaphore>
#include <QThreadPool>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <QtTest>

#include <atomic>
#include <memory>

namespace {

// A window with a few fonts, as the main window has.
std::unique_ptr<QWidget> windowWithFonts()
{
    auto root = std::make_unique<QWidget>();
    auto* layout = new QVBoxLayout(root.get());
    for (const int pixels : {11, 13, 16, 20}) {
        auto* label = new QLabel(QStringLiteral("label"), root.get());
        QFont font = label->font();
        font.setPixelSize(pixels);
        font.setBold(pixels == 16);
        label->setFont(font);
        layout->addWidget(label);
    }
    layout->addWidget(new QPushButton(QStringLiteral("button"), root.get()));
    return root;
}

// The first 200 CJK unified ideographs: each of the window's fonts
// rasterises them in many slices, whatever the build (a line of them takes
// about a slice's few milliseconds on its own). Not more: the font thread
// draws them all first at background priority, which a machine with every
// core busy (and a sanitizer's build) slows tenfold; 1536 of them took
// minutes.
QStringList manyChineseTexts()
{
    QStringList texts;
    QString text;
    for (char32_t c = 0x4E00; c < 0x4EC8; ++c) {
        text.append(QString::fromUcs4(&c, 1));
        if (text.size() == 40) {
            texts.append(text);
            text.clear();
        }
    }
    return texts;
}

// A clock on which every slice's length is over at its first reading after
// the start: each reading is a second later than the one before, as on a
// machine where making a slice's canvas takes all of it.
class SpentClock final : public Clock {
public:
    std::int64_t nowNs() const override { return readings.fetch_add(1) * 1000000000LL; }
    mutable std::atomic<std::int64_t> readings{0};
};

// A one-thread pool whose thread the test holds: the font run waits behind
// it for as long as the test says, as it waits for a core on a busy machine.
// The hold ends by itself after a minute, so a wait for the run fails the
// test instead of hanging it.
class HeldPool {
public:
    HeldPool()
    {
        pool.setMaxThreadCount(1);
        pool.start([this] { endedByItself = !released.tryAcquire(1, kEventuallyMs); });
    }
    ~HeldPool()
    {
        release();
        pool.waitForDone();
        // The hold's last write, read here, orders its end before what
        // follows for the race checker too (it does not see Qt's wait).
        (void)endedByItself.load(std::memory_order_acquire);
    }
    void release()
    {
        if (!isReleased) {
            isReleased = true;
            released.release();
        }
    }
    QThreadPool* get() { return &pool; }
    std::atomic<bool> endedByItself{false};

private:
    QThreadPool pool;
    QSemaphore released;
    bool isReleased = false;
};

} // namespace

class TestGlyphWarmup : public QObject {
    Q_OBJECT

private slots:
    void givesTheEventLoopItsTurnsAndEnds()
    {
        const std::unique_ptr<QWidget> root = windowWithFonts();
        GlyphWarmup warmup;
        warmup.start(root.get(), manyChineseTexts());
        QVERIFY(!warmup.finished());

        // Queued after the warm-up's first slice: it runs while the
        // warm-up still has work left, not after all of it.
        bool ranDuringWarmup = false;
        QTimer::singleShot(0, &warmup, [&] { ranDuringWarmup = !warmup.finished(); });
        QTRY_VERIFY_WITH_TIMEOUT(warmup.finished(), kEventuallyMs);
        QVERIFY(ranDuringWarmup);
    }

    void everySliceDrawsALine()
    {
        // Each slice reads its start and, after one line, that its length
        // is over (the last slice ends with the work instead): one line a
        // slice. A slice that drew nothing while its length was over would
        // never end the warm-up.
        const std::unique_ptr<QWidget> root = windowWithFonts();
        SpentClock clock;
        GlyphWarmup warmup(nullptr, nullptr, &clock);
        const QStringList texts = manyChineseTexts().mid(0, 2); // 80 characters: 3 lines a font
        warmup.start(root.get(), texts);
        QTRY_VERIFY_WITH_TIMEOUT(warmup.finished(), kEventuallyMs);
        const std::int64_t lines = 3 * 5; // a font of the window's and one of each label's
        QCOMPARE(clock.readings.load(), 2 * lines - 1);
    }

    void nothingToDraw_data()
    {
        QTest::addColumn<bool>("withWindow");
        QTest::addColumn<QStringList>("texts");
        QTest::newRow("plain ASCII texts") << true << QStringList{QStringLiteral("Output Settings"), QStringLiteral("Start")};
        QTest::newRow("no texts") << true << QStringList{};
        QTest::newRow("no window") << false << QStringList{QStringLiteral("输出设置")};
    }

    void nothingToDraw()
    {
        QFETCH(bool, withWindow);
        QFETCH(QStringList, texts);
        const std::unique_ptr<QWidget> root = windowWithFonts();
        GlyphWarmup warmup;
        warmup.start(withWindow ? root.get() : nullptr, texts);
        QVERIFY(warmup.finished());
    }

    void startingOverAfterTheWindowIsGone()
    {
        // The fonts are copied at the start: the widgets may go away while
        // the slices run.
        auto root = windowWithFonts();
        GlyphWarmup warmup;
        warmup.start(root.get(), manyChineseTexts().mid(0, 4));
        root.reset();
        QTRY_VERIFY_WITH_TIMEOUT(warmup.finished(), kEventuallyMs);
    }

    void destroyedWhileTheFontThreadDraws()
    {
        const std::unique_ptr<QWidget> root = windowWithFonts();
        {
            GlyphWarmup warmup;
            warmup.start(root.get(), manyChineseTexts());
        }
        // The thread's end must not reach the warm-up that is gone.
        QTest::qWait(50);
    }

    void neverWaitsForAFontRunThatHasNoCore_data()
    {
        QTest::addColumn<QString>("action");
        QTest::newRow("destroyed") << QStringLiteral("destroyed");
        QTest::newRow("stopped") << QStringLiteral("stopped");
        QTest::newRow("started over") << QStringLiteral("started over");
    }

    void neverWaitsForAFontRunThatHasNoCore()
    {
        // Were it waited for, the action would return only once the pool is
        // let go, which here comes after the action: the test would hang.
        QFETCH(QString, action);
        const std::unique_ptr<QWidget> root = windowWithFonts();
        // On the heap: the race checker does not see the pool's end through
        // Qt, and would take a later row's hold on the same stack for a race.
        const auto heldPool = std::make_unique<HeldPool>();
        HeldPool& held = *heldPool;
        auto warmup = std::make_unique<GlyphWarmup>(nullptr, held.get());
        warmup->start(root.get(), manyChineseTexts().mid(0, 2));
        QVERIFY(!warmup->finished());
        if (action == "destroyed") {
            warmup.reset();
        } else if (action == "stopped") {
            warmup->stop();
        } else {
            warmup->start(root.get(), manyChineseTexts().mid(2, 2));
        }
        QVERIFY2(!held.endedByItself, "the action waited for the font run");
        held.release();
        QTRY_VERIFY(held.get()->activeThreadCount() == 0);
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        if (action == "stopped") {
            // The forgotten run's end starts no slices.
            QTest::qWait(100);
            QVERIFY(!warmup->finished());
        } else if (action == "started over") {
            // Only the newest run's end starts the slices, and they finish.
            QTRY_VERIFY(warmup->finished());
        }
    }
};

QTEST_MAIN(TestGlyphWarmup)
#include "tst_glyphwarmup.moc"
