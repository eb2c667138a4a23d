#include "base/clock.h"
#include "engine/framepool.h"
#include "engine/overlaysnapshot.h"
#include "engine/textoverlaydata.h"
#include "engine/programcomposer.h"
#include "support/testsupport.h"

#include <QElapsedTimer>
#include <QList>
#include <QSize>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace {

FrameTokenPtr frameOf(QSize size)
{
    auto frame = std::make_shared<FrameToken>();
    frame->width = size.width();
    frame->height = size.height();
    frame->bytesPerLine = size.width() * 4;
    frame->data = QByteArray(size.width() * 4 * size.height(), '\x7f');
    return frame;
}

FrameTokenPtr frameFilledWith(QSize size, char byte)
{
    FrameTokenPtr frame = frameOf(size);
    frame->data.fill(byte);
    return frame;
}

// A caption over the whole canvas: something to draw, so a program picture
// is composed anew rather than its base passed on.
std::shared_ptr<OverlaySnapshot> captionOver(QSize canvas)
{
    auto overlays = std::make_shared<OverlaySnapshot>();
    overlays->canvas = canvas;
    TextOverlayData caption;
    caption.id = 1;
    caption.text = QStringLiteral("ON AIR");
    overlays->texts.append(caption);
    return overlays;
}

} // namespace

class TestProgramComposer : public QObject {
    Q_OBJECT
private slots:
    void outputSizeIsPreparedOnlyWhenNotComposedAtIt_data();
    void outputSizeIsPreparedOnlyWhenNotComposedAtIt();
    void videoOverlayPicturesKeepTheirPixelsWhileHeld_data();
    void videoOverlayPicturesKeepTheirPixelsWhileHeld();
    void cutWhileComposingDropsThePicture();
    void recompositionNeverFollowsANewerPicture_data();
    void recompositionNeverFollowsANewerPicture();
    void recompositionStandsInPlaceOfItsBasesPicture_data();
    void recompositionStandsInPlaceOfItsBasesPicture();
    void latePictureCopiesKeepTheirOwnTimes();
};

void TestProgramComposer::outputSizeIsPreparedOnlyWhenNotComposedAtIt_data()
{
    QTest::addColumn<QSize>("composedAt"); // invalid: nothing composed
    QTest::addColumn<QSize>("outputSize");
    QTest::addColumn<bool>("prepared");
    QTest::newRow("nothing composed yet") << QSize() << QSize(1920, 1080) << true;
    QTest::newRow("composed at the output size") << QSize(1920, 1080) << QSize(1920, 1080) << false;
    QTest::newRow("output larger than the preview") << QSize(1920, 1080) << QSize(3840, 2160) << true;
    QTest::newRow("output smaller than the preview") << QSize(1920, 1080) << QSize(1280, 720) << true;
    QTest::newRow("program picture smaller than the output") << QSize(640, 360) << QSize(1920, 1080) << true;
}

// A start lays the overlays out at the output size by a throwaway
// composition on the compose thread, and waits for it. Where the program is
// composed at that size already the layout is there, and the start has
// nothing to wait for.
void TestProgramComposer::outputSizeIsPreparedOnlyWhenNotComposedAtIt()
{
    QFETCH(QSize, composedAt);
    QFETCH(QSize, outputSize);
    QFETCH(bool, prepared);

    FramePool pool(8, 1920, 1080);
    ProgramComposer composer(&pool, ProgramComposer::Hooks{});
    if (composedAt.isValid()) {
        composer.putBase(frameOf(composedAt), composer.cuts());
        QTRY_COMPARE(composer.publishedFrames(), std::uint64_t(1));
    }
    pool.setFrameSize(outputSize.width(), outputSize.height());
    QCOMPARE(composer.prepareForOutputSize(), prepared);
    QVERIFY(composer.waitForCommands(std::chrono::seconds(5)));
    QCOMPARE(composer.publishedFrames(), std::uint64_t(composedAt.isValid() ? 1 : 0)); // nothing of it is published
}

void TestProgramComposer::videoOverlayPicturesKeepTheirPixelsWhileHeld_data()
{
    // Which of the pictures handed over the window still holds when the
    // next frame comes: k is the picture's number.
    QTest::addColumn<int>("keepEvery"); // keeps picture k when k % keepEvery == 0
    QTest::addColumn<bool>("keepsNewestOnly");
    QTest::newRow("every picture held") << 1 << false;
    QTest::newRow("only the newest held") << 1 << true;
    QTest::newRow("every other picture held") << 2 << false;
    QTest::newRow("every third picture held") << 3 << false;
}

// The compose thread hands each video overlay picture to the window and
// copies later frames into pictures nobody holds any more: a picture the
// window (or anyone) still holds never changes under it.
void TestProgramComposer::videoOverlayPicturesKeepTheirPixelsWhileHeld()
{
    QFETCH(int, keepEvery);
    QFETCH(bool, keepsNewestOnly);
    constexpr int kMediaId = 7;
    constexpr int kFrames = 9;
    const QSize box(32, 18); // the overlay's rectangle on a 64x36 canvas

    std::mutex received;
    QList<QImage> handed; // guarded by `received`
    ProgramComposer::Hooks hooks;
    hooks.overlayBound = [](int, int mediaId) { return mediaId == kMediaId; };
    hooks.overlayPicture = [&](int, ProgramComposer::OverlayPicture&& picture) {
        std::lock_guard lock(received);
        handed.append(picture.picture);
    };
    FramePool pool(4, 64, 36);
    ProgramComposer composer(&pool, hooks);
    auto overlays = std::make_shared<OverlaySnapshot>();
    overlays->canvas = QSize(64, 36);
    MediaOverlayData video;
    video.id = kMediaId;
    video.kind = MediaOverlayData::kVideo;
    video.path = QStringLiteral("clip.mp4");
    video.rect = QRectF(0, 0, 0.5, 0.5);
    overlays->media = {video};
    composer.setOverlays(overlays);

    QList<QImage> held(kFrames); // by picture number; null once let go
    const auto handedCount = [&] {
        std::lock_guard lock(received);
        return handed.size();
    };
    for (int k = 0; k < kFrames; ++k) {
        composer.putOverlayFrame(0, kMediaId, frameFilledWith(box, char(10 + k)));
        QTRY_COMPARE(handedCount(), k + 1);
        {
            std::lock_guard lock(received);
            held[k] = std::exchange(handed[k], QImage());
        }
        QCOMPARE(held[k].size(), box);
        for (int j = 0; j <= k; ++j) {
            if (!held[j].isNull())
                QVERIFY2(held[j].constBits()[0] == uchar(10 + j) && held[j].constBits()[held[j].sizeInBytes() - 1] == uchar(10 + j),
                         qPrintable(QString("picture %1 changed by frame %2").arg(j).arg(k)));
        }
        // Let go of what the window no longer keeps.
        for (int j = 0; j <= k; ++j) {
            const bool keep = keepsNewestOnly ? j == k : j % keepEvery == 0;
            if (!keep)
                held[j] = QImage();
        }
    }
}

// A cut that comes while a picture of the old source is being composed: the
// picture was taken before the cut, so it must not go out after it. The
// overlays make each composition long enough (a 4K frame under four
// half-transparent pictures) for the cut to land inside it.
void TestProgramComposer::cutWhileComposingDropsThePicture()
{
    const QSize size(3840, 2160);
    constexpr int kRounds = 6;

    std::atomic<int> publishedAfterItsCut{0};
    std::atomic<int> published{0};
    ProgramComposer* current = nullptr; // set before the first frame
    ProgramComposer::Hooks hooks;
    hooks.published = [&](ProgramComposer::Published&& p) {
        // Under the lock cut() takes: the count is the one the world sees.
        if (p.cuts != current->cuts())
            ++publishedAfterItsCut;
        ++published;
    };
    FramePool pool(8, size.width(), size.height());
    ProgramComposer composer(&pool, hooks);
    current = &composer;

    auto overlays = std::make_shared<OverlaySnapshot>();
    overlays->canvas = size;
    for (int id = 1; id <= 4; ++id) {
        MediaOverlayData picture;
        picture.id = id;
        picture.kind = MediaOverlayData::kImage;
        picture.path = QString("picture%1.png").arg(id);
        picture.rect = QRectF(0, 0, 1, 1);
        picture.opacity = 0.5;
        overlays->media.append(picture);
        QImage image(size, QImage::Format_ARGB32_Premultiplied);
        image.fill(QColor(40 * id, 255 - 40 * id, 90, 200));
        overlays->imagePictures.insert(id, image);
    }
    composer.setOverlays(overlays);

    // How long one composition takes here.
    QElapsedTimer clock;
    std::vector<qint64> takes;
    for (int k = 0; k < 3; ++k) {
        const int before = published.load();
        clock.start();
        composer.putBase(frameOf(size), composer.cuts());
        QTRY_VERIFY_WITH_TIMEOUT(published.load() == before + 1, kEventuallyMs);
        takes.push_back(clock.nsecsElapsed());
    }
    std::sort(takes.begin(), takes.end());
    const auto composing = std::chrono::nanoseconds(takes.front());
    QVERIFY2(composing >= std::chrono::milliseconds(6),
             qPrintable(QString("a composition takes only %1 ms").arg(takes.front() / 1e6)));

    for (int round = 0; round < kRounds; ++round) {
        composer.putBase(frameOf(size), composer.cuts());
        // The compose thread has taken the frame and is composing it.
        std::this_thread::sleep_for(composing / 3);
        composer.cut(false);
        QVERIFY(composer.waitForCommands(std::chrono::seconds(10)));
    }
    QCOMPARE(publishedAfterItsCut.load(), 0);
}

void TestProgramComposer::recompositionNeverFollowsANewerPicture_data()
{
    QTest::addColumn<int>("asked"); // what the window asks for while picture 1 is handed over
    QTest::newRow("picture 1 again, taken up with picture 2") << 0;
    QTest::newRow("picture 1 again, after picture 2 was taken up") << 1;
    QTest::newRow("the idle picture") << 2;
}

// While the compose thread hands picture 1 over to the output, the window
// asks for that picture to be composed again (it had not seen picture 2
// yet), or for the idle picture (the output had no picture yet).
// The program gets 1, then 2: never 1 twice, nor anything older between or
// after them.
void TestProgramComposer::recompositionNeverFollowsANewerPicture()
{
    QFETCH(int, asked);
    const QSize size(64, 36);
    std::mutex mutex;
    std::condition_variable changed;
    bool holding = true; // the compose thread waits in the hand-over of picture 1
    bool held = false;
    std::vector<std::int64_t> sent; // the fill of each picture published: which one it was
    ProgramComposer::Hooks hooks;
    hooks.submit = [&](const FrameTokenPtr& program) {
        std::unique_lock lock(mutex);
        sent.push_back(program ? program->data.at(0) : -1);
        held = true;
        changed.notify_all();
        changed.wait(lock, [&] { return !holding; });
    };
    FramePool pool(8, size.width(), size.height());
    ProgramComposer composer(&pool, hooks);
    const auto release = [&] {
        std::lock_guard lock(mutex);
        holding = false;
        changed.notify_all();
    };

    const FrameTokenPtr first = frameFilledWith(size, 1);
    const FrameTokenPtr second = frameFilledWith(size, 2);
    first->ptsUs = 1000000;
    second->ptsUs = 1033333;
    composer.putBase(first, composer.cuts());
    {
        std::unique_lock lock(mutex);
        QVERIFY(changed.wait_for(lock, std::chrono::seconds(5), [&] { return held; }));
    }
    if (asked == 0) {
        composer.recompose(first);
        composer.putBase(second, composer.cuts());
        release();
    } else if (asked == 1) {
        composer.putBase(second, composer.cuts());
        release();
        QTRY_COMPARE(composer.publishedFrames(), std::uint64_t(2));
        composer.recompose(first);
    } else {
        composer.submitBlank(1000);
        release();
        QVERIFY(composer.waitForCommands(std::chrono::seconds(5)));
        composer.putBase(second, composer.cuts());
    }
    QVERIFY(composer.waitForCommands(std::chrono::seconds(5)));
    QTRY_COMPARE(composer.publishedFrames(), std::uint64_t(2));
    QTest::qWait(50);
    std::lock_guard lock(mutex);
    QCOMPARE(QList<std::int64_t>(sent.begin(), sent.end()), (QList<std::int64_t>{1, 2}));
}

namespace {

// What the output was handed: each picture's stamp and due time, read once
// every hand-over is done, and the tokens themselves.
struct Handed {
    std::mutex mutex;
    std::vector<FrameTokenPtr> frames; // guarded by mutex

    ProgramComposer::Hooks hooks()
    {
        ProgramComposer::Hooks h;
        h.submit = [this](const FrameTokenPtr& program) {
            std::lock_guard lock(mutex);
            frames.push_back(program);
        };
        return h;
    }
    // "stamp@due" of each picture, due times in ms after `originNs`.
    QString times(std::int64_t originNs)
    {
        std::lock_guard lock(mutex);
        QStringList out;
        for (const FrameTokenPtr& f : frames)
            out << QString("%1@%2").arg(f->ptsUs).arg(f->dueNs ? (f->dueNs - originNs) / 1000000 : -1);
        return out.join(' ');
    }
};

} // namespace

void TestProgramComposer::recompositionStandsInPlaceOfItsBasesPicture_data()
{
    // Steps, one after the other: P a new picture of the channel, R its
    // last one composed again, A its last one handed out again at another
    // size (a new picture naming it), a the one before handed out again.
    // Every picture is stamped 40000 us and due at +40 ms. For each program picture handed to the output, which one
    // before it (0 the first) it stands in place of; - for none.
    QTest::addColumn<QString>("steps");
    QTest::addColumn<bool>("drawn"); // an overlay drawn: the program picture is composed anew
    QTest::addColumn<QString>("replaces");
    QTest::newRow("composed again") << "P R" << false << "- 0";
    QTest::newRow("composed again twice: the second in place of the first") << "P R R" << false << "- 0 1";
    QTest::newRow("composed again twice, drawn anew") << "P R R" << true << "- 0 1";
    QTest::newRow("two pictures of one stamp: each its own") << "P P" << false << "- -";
    QTest::newRow("the second of one stamp composed again") << "P P R" << true << "- - 1";
    QTest::newRow("handed out again at another size") << "P A" << false << "- 0";
    QTest::newRow("handed out again at another size, drawn anew") << "P A" << true << "- 0";
    QTest::newRow("handed out again twice") << "P A A" << false << "- 0 1";
    QTest::newRow("an older one handed out again: its own") << "P P a" << false << "- - -";
}

// A picture composed again for an overlay's sake stands where its base was
// due (the output's slots sample the source by that time, and one due at 0,
// or at its arrival, would look late and move them) and names the picture
// it replaces; a picture of the channel replaces none, whatever its stamp.
void TestProgramComposer::recompositionStandsInPlaceOfItsBasesPicture()
{
    QFETCH(QString, steps);
    QFETCH(bool, drawn);
    QFETCH(QString, replaces);
    const QSize size(64, 36);
    Handed handed;
    FramePool pool(8, size.width(), size.height());
    ProgramComposer composer(&pool, handed.hooks());
    if (drawn)
        composer.setOverlays(captionOver(size));
    const std::int64_t originNs = 9'000'000'000;
    std::vector<FrameTokenPtr> bases;
    std::uint64_t published = 0;
    for (const QString& step : steps.split(' ')) {
        if (step == "P" || step == "A" || step == "a") {
            const std::uint64_t standsFor =
                step == "P" ? 0 : bases[bases.size() - (step == "A" ? 1 : 2)]->pictureId;
            bases.push_back(frameOf(size));
            bases.back()->ptsUs = 40000;
            bases.back()->dueNs = originNs + 40'000'000;
            bases.back()->replacesPictureId = standsFor;
            composer.putBase(bases.back(), composer.cuts());
        } else {
            composer.recompose(bases.back());
        }
        QVERIFY(composer.waitForCommands(std::chrono::seconds(5)));
        ++published;
        QTRY_COMPARE(composer.publishedFrames(), published);
    }
    QStringList times(steps.split(' ').size(), QStringLiteral("40000@40"));
    QCOMPARE(handed.times(originNs), times.join(' '));
    std::lock_guard lock(handed.mutex);
    QStringList replaced;
    for (const FrameTokenPtr& f : handed.frames) {
        const auto it = std::find_if(handed.frames.begin(), handed.frames.end(),
                                     [&](const FrameTokenPtr& g) { return g->pictureId == f->replacesPictureId; });
        replaced << (f->replacesPictureId == 0 ? QStringLiteral("-")
                     : it == handed.frames.end() ? QStringLiteral("?")
                                                 : QString::number(it - handed.frames.begin()));
        // A program picture is never the channel's own, whose time stays the source's.
        for (const FrameTokenPtr& base : bases)
            QVERIFY(f->pictureId != base->pictureId);
    }
    QCOMPARE(replaced.join(' '), replaces);
}

// A still picture made late for three grid points goes out three times, one
// interval apart, at those points, as three pictures that replace none. The
// first copy has the very times the picture itself had before it is stamped
// (its source's stamp, after a step back of the program's time line, and
// the clock's first point, 0) and must still be a copy: were it the picture
// itself, stamping it would move it too.
void TestProgramComposer::latePictureCopiesKeepTheirOwnTimes()
{
    const QSize size(64, 36);
    Handed handed;
    FramePool pool(8, size.width(), size.height());
    ProgramComposer composer(&pool, handed.hooks());
    composer.setOutputRate(OutputRate{30, 1});
    composer.setOverlays(captionOver(size));
    QImage picture(size, QImage::Format_RGBA8888);
    picture.fill(Qt::darkGreen);

    constexpr std::int64_t kStepUs = 33333;
    constexpr std::int64_t kX = 1'000'000;
    const ManualClock clock(0);
    composer.submitImage(picture, kX);
    composer.submitImage(picture, kX - kStepUs); // the time line steps back: two intervals ahead from now
    const std::int64_t first = clock.nowNs();
    composer.submitImage(picture, kX + 2 * kStepUs,
                         {first, first + 33'333'333, first + 66'666'667});
    QVERIFY(composer.waitForCommands(std::chrono::seconds(5)));
    std::lock_guard lock(handed.mutex);
    QCOMPARE(handed.frames.size(), std::size_t(5));
    QStringList due;
    for (std::size_t k = 2; k < 5; ++k)
        due << QString::number(handed.frames[k]->dueNs);
    QCOMPARE(due.join(' '), QString("0 33333333 66666667"));
    // Stamped in order, each a picture of its own.
    QVERIFY(handed.frames[2]->ptsUs < handed.frames[3]->ptsUs);
    QVERIFY(handed.frames[3]->ptsUs < handed.frames[4]->ptsUs);
    QVERIFY(handed.frames[2] != handed.frames[4]);
    QVERIFY(handed.frames[2]->pictureId != handed.frames[3]->pictureId);
    QVERIFY(handed.frames[2]->pictureId != handed.frames[4]->pictureId);
    QVERIFY(handed.frames[3]->pictureId != handed.frames[4]->pictureId);
    for (std::size_t k = 2; k < 5; ++k)
        QCOMPARE(handed.frames[k]->replacesPictureId, std::uint64_t(0));
}

QUORB_TEST_MAIN(TestProgramComposer)
#include "tst_programcomposer.moc"
