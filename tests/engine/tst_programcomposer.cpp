#include "engine/framepool.h"
#include "engine/programcomposer.h"
#include "support/testsupport.h"

#include <QSize>

#include <chrono>
#include <memory>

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

} // namespace

class TestProgramComposer : public QObject {
    Q_OBJECT
private slots:
    void outputSizeIsPreparedOnlyWhenNotComposedAtIt_data();
    void outputSizeIsPreparedOnlyWhenNotComposedAtIt();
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

QUORB_TEST_MAIN(TestProgramComposer)
#include "tst_programcomposer.moc"
