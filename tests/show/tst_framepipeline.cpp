#include "show/framepipeline.h"

#include "base/steadyclock.h"
#include "engine/framepool.h"
#include "engine/overlaymanager.h"
#include "show/previewaudio.h"
#include "engine/previewaudiomixer.h"
#include "engine/stillpicturecanvas.h"
#include "input/ffmpegvideodecoder.h"
#include "output/outputrouter.h"
#include "support/fakeencodersink.h"
#include "support/framepipelinetestaccess.h"
#include "support/testpictures.h"
#include "support/testsupport.h"

#include <QDeadlineTimer>
#include <QPainter>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <utility>
#include <vector>

using testsupport::FakeEncoderSink;

using Access = FramePipelineTestAccess;

namespace {

FrameTokenPtr frameOf(int width, int height, std::int64_t ptsUs, std::uint64_t generation = 0)
{
    auto frame = std::make_shared<FrameToken>();
    frame->width = width;
    frame->height = height;
    frame->bytesPerLine = width * 4;
    frame->data = QByteArray(width * 4 * height, '\x7f');
    frame->ptsUs = ptsUs;
    frame->generation = generation;
    return frame;
}

// Delivers frames the way a decoder thread does: from another thread.
void deliverFromThread(FramePipeline& pipeline, int channel, std::vector<FrameTokenPtr> frames)
{
    std::thread decoder([&] {
        for (auto& frame : frames)
            pipeline.onChannelFrame(channel, std::move(frame));
    });
    decoder.join();
}

ProgramState channelProgram(int channel)
{
    ProgramState state;
    state.programSource = channel + 1;
    return state;
}

// Records the frames of the pipeline's frame signals.
struct FrameLog {
    std::vector<std::int64_t> base;
    std::vector<FrameTokenPtr> program;
    std::vector<std::pair<int, std::int64_t>> previews;

    explicit FrameLog(FramePipeline& p)
    {
        QObject::connect(&p, &FramePipeline::baseFrameReady, &p, [this](FrameTokenPtr f) { base.push_back(f->ptsUs); });
        QObject::connect(&p, &FramePipeline::programFrameReady, &p, [this](FrameTokenPtr f) { program.push_back(f); });
        QObject::connect(&p, &FramePipeline::channelFrameReady, &p,
                         [this](int j, FrameTokenPtr f) { previews.emplace_back(j, f->ptsUs); });
    }
};

// A pipeline whose router encodes into fake sinks.
struct PipelineFixture {
    std::shared_ptr<FakeEncoderSink> sink = std::make_shared<FakeEncoderSink>();
    int sinksMade = 0;
    QTemporaryDir dir;
    FramePipeline pipeline{[this] {
                               ++sinksMade;
                               return std::shared_ptr<IEncoderSink>(sink);
                           },
                           nullptr};

    void recordTo(const QString& name = "out.mp4") { pipeline.setOutputPath(dir.filePath(name)); }
};

const QString kMissingClip = QStringLiteral("/nonexistent/quorbel-test/clip.mp4");

} // namespace

class TestFramePipeline : public QObject {
    Q_OBJECT

private slots:
    void staleGenerationsAreDroppedEverywhere();
    void programTakesOnlyOutputSizedFramesWhileRunning_data();
    void programTakesOnlyOutputSizedFramesWhileRunning();
    void burstOfFramesGivesOnePreview();
    void channelPreviewsAreScaledDownOffTheGuiThread_data();
    void channelPreviewsAreScaledDownOffTheGuiThread();
    void fourChannelsFlushInChannelOrder();
    void pendingProgramFrameDroppedOnSourceSwitch();
    void sourceChangesWhileRunningStartNewTimelines();
    void programStampsNeverGoBack_data();
    void programStampsNeverGoBack();
    void pictureOfTheOldSourceIsNotPublishedAfterACut();
    void busyGuiThreadDoesNotHoldUpTheProgram();
    void recomposeResendsTheNewestOutputSizedFrame();
    void blankFrame();
    void stillImageIsLetterboxedOnce();
    void stillPictureCanvasIsTakenAsItIs_data();
    void stillPictureCanvasIsTakenAsItIs();
    void overlaySlots();
    void overlayFrameForReboundSlotIsDiscarded();
    void outputFpsIsClamped_data();
    void outputFpsIsClamped();
    void selectionSetsEffectiveSize();
    void decoderTargetSizesFollowOutput();
    void programStateKeepsTheDrawingOfALargeProgram();
    void startPreparesTheOverlaysAtTheOutputSize();
    void failedStartUndoesLockAndTargetSizes();
    void startWhileStoppingIsRefusedAndStopSignalsOnce();
    void transportFailureStopsAndReports();
    void unwritableRecordingFolderIsReported();
    void audioReadsOfUnboundSlotsAreSilent();
    void detachingTheRegisteredMixerStopsOutput();
    void mixerOutlivingItsPipelineReadsNothing();
    void shuttingDownThePreviewAudioStopsOutputFirst();
    void destructionWhileEightDecodersDeliver();
};

void TestFramePipeline::staleGenerationsAreDroppedEverywhere()
{
    PipelineFixture f;
    FrameLog log(f.pipeline);
    f.pipeline.applyProgramState(channelProgram(0), nullptr);

    // A channel that never got a source accepts every generation.
    QCOMPARE(Access::expectedGeneration(f.pipeline, 1), std::uint64_t(0));
    f.pipeline.onChannelFrame(1, frameOf(640, 360, 5, 77));
    QVERIFY(Access::latest(f.pipeline, 1));

    const QString sources[4] = {kMissingClip, QString(), QString(), QString()};
    const std::uint64_t before = Access::channelDecoder(f.pipeline, 0)->generation.load();
    f.pipeline.setChannelSources(sources);
    const std::uint64_t expected = Access::expectedGeneration(f.pipeline, 0);
    QCOMPARE(expected, before + 1);

    deliverFromThread(f.pipeline, 0, {frameOf(1920, 1080, 1, expected - 1)});
    QTest::qWait(20);
    QVERIFY(!Access::latest(f.pipeline, 0));
    QVERIFY(log.previews.empty() || log.previews.front().first != 0);
    QVERIFY(log.base.empty());

    // Size reports of the old source are ignored too.
    f.pipeline.onChannelSourceVideoInfoChanged(0, 1280, 720, 1280, 720, expected - 1);
    QCOMPARE(Access::displaySize(f.pipeline, 0), QSize(-1, -1));

    deliverFromThread(f.pipeline, 0, {frameOf(1920, 1080, 2, expected)});
    QTRY_COMPARE_WITH_TIMEOUT(log.base.size(), std::size_t(1), kEventuallyMs);
    QCOMPARE(log.base.front(), std::int64_t(2));
    QVERIFY(Access::latest(f.pipeline, 0));

    // A stop does not wait for the source's threads: a picture of it still
    // on its way is dropped.
    const QString none[4];
    f.pipeline.setChannelSources(none);
    deliverFromThread(f.pipeline, 0, {frameOf(1920, 1080, 3, expected)});
    QTest::qWait(20);
    QVERIFY(!Access::latest(f.pipeline, 0));
}

void TestFramePipeline::programTakesOnlyOutputSizedFramesWhileRunning_data()
{
    QTest::addColumn<bool>("running");
    QTest::addColumn<QSize>("frameSize");
    QTest::addColumn<bool>("reachesProgram");
    QTest::newRow("running, 1080p frame for a 720p output") << true << QSize(1920, 1080) << false;
    QTest::newRow("running, output-sized frame") << true << QSize(1280, 720) << true;
    QTest::newRow("idle, any size") << false << QSize(1920, 1080) << true;
}

void TestFramePipeline::programTakesOnlyOutputSizedFramesWhileRunning()
{
    QFETCH(bool, running);
    QFETCH(QSize, frameSize);
    QFETCH(bool, reachesProgram);

    PipelineFixture f;
    FrameLog log(f.pipeline);
    f.pipeline.applyProgramState(channelProgram(0), nullptr);
    f.pipeline.setOutputResolutionSelection(1280, 720);
    f.recordTo();
    if (running)
        QVERIFY(f.pipeline.startOutputs());

    deliverFromThread(f.pipeline, 0, {frameOf(frameSize.width(), frameSize.height(), 40000)});
    QTRY_COMPARE_WITH_TIMEOUT(log.previews.size(), std::size_t(1), kEventuallyMs);
    // The program frame comes from the compose thread, which a busy or
    // stopped machine may hold past any fixed wait: wait for one that comes,
    // and give one that must not come the same 20 ms as before.
    if (reachesProgram)
        QTRY_COMPARE_WITH_TIMEOUT(log.program.size(), std::size_t(1), kEventuallyMs);
    QTest::qWait(20);
    QVERIFY(Access::latest(f.pipeline, 0));
    QCOMPARE(log.program.size(), std::size_t(reachesProgram ? 1 : 0));
    if (running && reachesProgram)
        QVERIFY(f.sink->waitEncodedCount(1, 2000));
    f.pipeline.stopOutputsAndWait();
}

void TestFramePipeline::burstOfFramesGivesOnePreview()
{
    PipelineFixture f;
    FrameLog log(f.pipeline);
    std::vector<FrameTokenPtr> frames;
    for (int i = 1; i <= 10; ++i)
        frames.push_back(frameOf(640, 360, i));
    deliverFromThread(f.pipeline, 2, std::move(frames));

    QTRY_COMPARE_WITH_TIMEOUT(log.previews.size(), std::size_t(1), kEventuallyMs);
    QTest::qWait(30);
    QCOMPARE(log.previews.size(), std::size_t(1));
    QCOMPARE(log.previews.front(), std::make_pair(2, std::int64_t(10)));
}

void TestFramePipeline::channelPreviewsAreScaledDownOffTheGuiThread_data()
{
    QTest::addColumn<QSize>("frameSize");
    QTest::addColumn<QSize>("previewSize");
    QTest::newRow("1080p") << QSize(1920, 1080) << QSize(640, 360);
    QTest::newRow("4:3") << QSize(1440, 1080) << QSize(480, 360);
    QTest::newRow("tall") << QSize(1080, 1920) << QSize(202, 360);
    QTest::newRow("odd stride and size") << QSize(1001, 333) << QSize(640, 212);
    QTest::newRow("already small") << QSize(640, 360) << QSize(640, 360);
    QTest::newRow("one line") << QSize(4000, 1) << QSize(640, 1);
}

// The thumbnail of an output-sized channel picture reaches the GUI thread
// scaled down, with the picture's stamp and the same picture: a frame of four
// coloured quarters keeps its colours in their corners.
void TestFramePipeline::channelPreviewsAreScaledDownOffTheGuiThread()
{
    QFETCH(QSize, frameSize);
    QFETCH(QSize, previewSize);
    FrameTokenPtr frame = frameOf(frameSize.width(), frameSize.height(), 4321, 0);
    frame->bytesPerLine = frameSize.width() * 4 + 12; // rows with padding
    frame->data = testsupport::rowsWithPadding(testsupport::quadrants(frameSize), 12);

    PipelineFixture f;
    FrameTokenPtr preview;
    QObject::connect(&f.pipeline, &FramePipeline::channelFrameReady, &f.pipeline,
                     [&](int, FrameTokenPtr token) { preview = std::move(token); });
    deliverFromThread(f.pipeline, 1, {frame});
    QTRY_VERIFY_WITH_TIMEOUT(preview, kEventuallyMs);

    QVERIFY(isValidFrameToken(preview));
    QCOMPARE(QSize(preview->width, preview->height), previewSize);
    QCOMPARE(preview->ptsUs, std::int64_t(4321));
    if (previewSize == frameSize)
        QCOMPARE(preview.get(), frame.get()); // passed on, not copied
    const QImage shown(reinterpret_cast<const uchar*>(preview->data.constData()), preview->width, preview->height,
                       preview->bytesPerLine, QImage::Format_RGBA8888);
    const int right = preview->width - 1, bottom = preview->height - 1;
    if (preview->height > 1) {
        QCOMPARE(shown.pixelColor(0, 0), QColor(Qt::red));
        QCOMPARE(shown.pixelColor(right, 0), QColor(Qt::green));
    }
    QCOMPARE(shown.pixelColor(0, bottom), QColor(Qt::blue)); // a single line is all lower half
    QCOMPARE(shown.pixelColor(right, bottom), QColor(Qt::white));
}

void TestFramePipeline::fourChannelsFlushInChannelOrder()
{
    PipelineFixture f;
    FrameLog log(f.pipeline);
    std::thread decoder([&] {
        for (int j : {3, 1, 0, 2})
            f.pipeline.onChannelFrame(j, frameOf(640, 360, 100 + j));
    });
    decoder.join();
    QTRY_COMPARE_WITH_TIMEOUT(log.previews.size(), std::size_t(4), kEventuallyMs);
    for (int j = 0; j < 4; ++j)
        QCOMPARE(log.previews[j], std::make_pair(j, std::int64_t(100 + j)));
}

void TestFramePipeline::pendingProgramFrameDroppedOnSourceSwitch()
{
    PipelineFixture f;
    FrameLog log(f.pipeline);
    f.pipeline.applyProgramState(channelProgram(0), nullptr);
    FrameTokenPtr frame = frameOf(1920, 1080, 9);
    std::weak_ptr<FrameToken> watch = frame;
    deliverFromThread(f.pipeline, 0, {std::move(frame)});
    f.pipeline.applyProgramState(channelProgram(1), nullptr);
    QTest::qWait(30);
    QVERIFY(log.base.empty());
    QVERIFY(log.program.empty());
    // Still held only by the channel's newest-frame queue and the preview.
    QCOMPARE(log.previews.size(), std::size_t(1));
    QVERIFY(Access::latest(f.pipeline, 0));
    Q_UNUSED(watch);
}

void TestFramePipeline::recomposeResendsTheNewestOutputSizedFrame()
{
    OverlayManager overlays;
    PipelineFixture f;
    FrameLog log(f.pipeline);
    f.pipeline.applyProgramState(channelProgram(0), &overlays);
    deliverFromThread(f.pipeline, 0, {frameOf(1920, 1080, 5000)});
    QTRY_COMPARE_WITH_TIMEOUT(log.program.size(), std::size_t(1), kEventuallyMs);

    // Overlay changes reach the program although the channel sends nothing new.
    f.pipeline.recomposeProgram();
    QTRY_COMPARE_WITH_TIMEOUT(log.program.size(), std::size_t(2), kEventuallyMs);
    QCOMPARE(log.program.back()->ptsUs, std::int64_t(5000));
    QCOMPARE(log.base.size(), std::size_t(1));

    // A newest frame of another size is not the program's.
    f.pipeline.setOutputResolutionSelection(1280, 720);
    deliverFromThread(f.pipeline, 0, {frameOf(640, 360, 6000)});
    QTRY_COMPARE_WITH_TIMEOUT(log.previews.size(), std::size_t(2), kEventuallyMs);
    // Before the output runs, the compose thread takes that frame as it is;
    // its program picture may still be on the way.
    QVERIFY(Access::settleProgram(f.pipeline));
    const std::size_t before = log.program.size();
    f.pipeline.recomposeProgram();
    QTest::qWait(50);
    QCOMPARE(log.program.size(), before);
}

void TestFramePipeline::sourceChangesWhileRunningStartNewTimelines()
{
    PipelineFixture f;
    f.pipeline.applyProgramState(channelProgram(0), nullptr);
    f.recordTo();
    QVERIFY(f.pipeline.startOutputs());

    // Same source again: nothing new.
    f.pipeline.applyProgramState(channelProgram(0), nullptr);
    QCOMPARE(f.sink->sessions(), 0);
    // Another channel on program.
    f.pipeline.applyProgramState(channelProgram(1), nullptr);
    QCOMPARE(f.sink->sessions(), 1);
    // A new source on the program channel; one on another channel changes nothing.
    const QString sources[4] = {kMissingClip + ".x", kMissingClip + ".y", QString(), QString()};
    f.pipeline.setChannelSources(sources);
    QCOMPARE(f.sink->sessions(), 2);
    f.pipeline.stopOutputsAndWait();
}

namespace {

enum class Cut { AnotherChannel, NewSourceOnProgramChannel, LoopOfTheChannel, IdlePicture };

} // namespace

Q_DECLARE_METATYPE(Cut)

void TestFramePipeline::programStampsNeverGoBack_data()
{
    QTest::addColumn<Cut>("cut");
    // The sources step 33.3 ms; a time line that goes back continues one
    // output interval after the last stamp, whatever the sources' step.
    QTest::addColumn<double>("outputFps");
    const struct {
        const char* name;
        Cut cut;
    } cuts[] = {{"another channel, its file from 0", Cut::AnotherChannel},
                {"a new file on the program channel", Cut::NewSourceOnProgramChannel},
                {"the channel loops", Cut::LoopOfTheChannel},
                {"the idle picture at the program clock", Cut::IdlePicture}};
    for (const double fps : {30.0, 25.0, 60.0}) {
        for (const auto& [name, cut] : cuts)
            QTest::addRow("%s, output at %g fps", name, fps) << cut << fps;
    }
}

void TestFramePipeline::programStampsNeverGoBack()
{
    QFETCH(Cut, cut);
    QFETCH(double, outputFps);
    PipelineFixture f;
    FrameLog log(f.pipeline);
    f.pipeline.applyProgramState(channelProgram(0), nullptr);
    f.recordTo();
    f.pipeline.setOutputFps(outputFps);
    QVERIFY(f.pipeline.startOutputs());
    QCOMPARE(f.pipeline.outputRate(), OutputRate::fromFps(outputFps));
    const std::int64_t interval = OutputRate::fromFps(outputFps).intervalUs();

    deliverFromThread(f.pipeline, 0, {frameOf(1920, 1080, 5000000)});
    QTRY_COMPARE_WITH_TIMEOUT(log.program.size(), std::size_t(1), kEventuallyMs);
    deliverFromThread(f.pipeline, 0, {frameOf(1920, 1080, 5033333)});
    QTRY_COMPARE_WITH_TIMEOUT(log.program.size(), std::size_t(2), kEventuallyMs);

    // The new time line starts at 0.
    int channel = 0;
    std::uint64_t generation = 0;
    if (cut == Cut::AnotherChannel) {
        channel = 1;
        f.pipeline.applyProgramState(channelProgram(1), nullptr);
    } else if (cut == Cut::NewSourceOnProgramChannel) {
        const QString sources[4] = {kMissingClip, QString(), QString(), QString()};
        f.pipeline.setChannelSources(sources);
        generation = Access::expectedGeneration(f.pipeline, 0);
    }
    // The idle picture is stamped in whole milliseconds.
    const std::int64_t second = cut == Cut::IdlePicture ? 33000 : 33333;
    for (const std::int64_t pts : {std::int64_t(0), second}) {
        const std::size_t before = log.program.size();
        if (cut == Cut::IdlePicture)
            f.pipeline.submitBlankFrame(pts / 1000);
        else
            deliverFromThread(f.pipeline, channel, {frameOf(1920, 1080, pts, generation)});
        QTRY_COMPARE_WITH_TIMEOUT(log.program.size(), before + 1, kEventuallyMs);
    }

    std::vector<std::int64_t> stamps;
    for (const FrameTokenPtr& frame : log.program)
        stamps.push_back(frame->ptsUs);
    const std::vector<std::int64_t> expected{5000000, 5033333, 5033333 + interval, 5033333 + interval + second};
    QCOMPARE(stamps, expected);
    // The pictures shared with the channel keep the source's own time: the
    // program clock and the strip follow it.
    if (cut != Cut::IdlePicture)
        QCOMPARE(log.base, (std::vector<std::int64_t>{5000000, 5033333, 0, 33333}));

    QVERIFY(f.sink->waitEncodedCount(4, 2000));
    f.pipeline.stopOutputsAndWait();
    const auto encoded = f.sink->encoded();
    // A slot without a new picture (above the sources' rate, or after a
    // stall) is filled with the last one again, with its stamp: the sink
    // stamps by its own clock.
    for (std::size_t i = 1; i < encoded.size(); ++i)
        QVERIFY2(encoded[i].ptsUs >= encoded[i - 1].ptsUs,
                 qPrintable(QString("encoded stamp %1 of %2 went back")
                                                                         .arg(i)
                                                                         .arg(encoded.size())));
}

void TestFramePipeline::pictureOfTheOldSourceIsNotPublishedAfterACut()
{
    PipelineFixture f;
    FrameLog log(f.pipeline);
    f.pipeline.applyProgramState(channelProgram(0), nullptr);
    // Whoever handles the base frame switches the program, as the
    // arrangement runner does on a base clip's start.
    bool switched = false;
    QObject::connect(&f.pipeline, &FramePipeline::baseFrameReady, &f.pipeline, [&] {
        if (!std::exchange(switched, true))
            f.pipeline.applyProgramState(channelProgram(1), nullptr);
    });

    deliverFromThread(f.pipeline, 0, {frameOf(1920, 1080, 5000000)});
    QTRY_VERIFY_WITH_TIMEOUT(switched, kEventuallyMs);
    QTest::qWait(20);
    QVERIFY(log.program.empty());

    deliverFromThread(f.pipeline, 1, {frameOf(1920, 1080, 0)});
    QTRY_COMPARE_WITH_TIMEOUT(log.program.size(), std::size_t(1), kEventuallyMs);
}

// The window's thread stops answering (a file dialog, a long import) while a
// decoder delivers a composed program to a paced stream: the stream must go
// on with fresh pictures, not repeat the last one until the window is back.
void TestFramePipeline::busyGuiThreadDoesNotHoldUpTheProgram()
{
    using Clock = std::chrono::steady_clock;
    constexpr int kFreshPictures = 10;
    constexpr std::int64_t kDecodeIntervalUs = 25000; // faster than the output: every slot has a new picture

    PipelineFixture f;
    OverlayManager overlays;
    TextOverlayData caption;
    caption.id = 1;
    caption.text = QStringLiteral("ON AIR");
    overlays.setTextOverlay(caption);
    f.pipeline.applyProgramState(channelProgram(0), &overlays);
    f.pipeline.setOutputResolutionSelection(1280, 720);
    f.pipeline.setOutputFps(10);
    f.pipeline.setStreamTargets({StreamTarget{"rtmp://127.0.0.1/live/x", "flv", 1}});
    QVERIFY(f.pipeline.startOutputs());

    std::atomic<bool> feeding{true};
    std::thread decoder([&] {
        auto next = Clock::now();
        for (std::int64_t i = 0; feeding.load(); ++i) {
            f.pipeline.onChannelFrame(0, frameOf(1280, 720, i * kDecodeIntervalUs));
            next += std::chrono::microseconds(kDecodeIntervalUs);
            std::this_thread::sleep_until(next);
        }
    });
    // Running before the window gets busy.
    QVERIFY(f.sink->waitEncodedCount(3, 30000));
    // The window's thread is held, running no event, until the stream has
    // taken that many fresh pictures: were the program composed on it, the
    // stream would repeat its last picture and the hold would end only when
    // the test gives up. How steady the stream's cadence is meanwhile is the
    // benchmark's figure.
    const std::int64_t heldFromNs = steadyNowNs();
    const auto freshSinceHeld = [&] {
        int fresh = 0;
        std::int64_t lastPts = -1;
        for (const auto& e : f.sink->encoded()) {
            if (e.ptsUs != lastPts && e.takenNs >= heldFromNs && lastPts >= 0)
                ++fresh;
            lastPts = e.ptsUs;
        }
        return fresh;
    };
    QDeadlineTimer deadline(60000);
    while (freshSinceHeld() < kFreshPictures && !deadline.hasExpired())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const int fresh = freshSinceHeld();
    feeding = false;
    decoder.join();
    f.pipeline.stopOutputsAndWait();
    QVERIFY2(fresh >= kFreshPictures,
             qPrintable(QString("%1 fresh pictures while the window was held").arg(fresh)));
}

void TestFramePipeline::blankFrame()
{
    PipelineFixture f;
    FrameLog log(f.pipeline);
    f.pipeline.submitBlankFrame(1500);
    QTRY_COMPARE_WITH_TIMEOUT(log.program.size(), std::size_t(1), kEventuallyMs);
    QVERIFY(log.base.empty());
    const FrameTokenPtr frame = log.program.front();
    QCOMPARE(frame->ptsUs, std::int64_t(1500000));
    QCOMPARE(QSize(frame->width, frame->height), QSize(1920, 1080));
    const QByteArray bytes = frame->data.left(frame->bytesPerLine * frame->height);
    QCOMPARE(bytes.count('\0'), qsizetype(bytes.size()));

    // With the pool exhausted nothing comes out.
    FramePool& pool = Access::channelPool(f.pipeline);
    std::vector<FrameTokenPtr> held;
    while (FrameTokenPtr t = pool.acquire())
        held.push_back(std::move(t));
    log.program.clear();
    f.pipeline.submitBlankFrame(1600);
    QTest::qWait(50);
    QVERIFY(log.program.empty());
}

void TestFramePipeline::stillImageIsLetterboxedOnce()
{
    PipelineFixture f;
    FrameLog log(f.pipeline);
    QImage image(1000, 1000, QImage::Format_RGBA8888);
    image.fill(Qt::white);
    f.pipeline.submitImageFrame(image, 777);
    QTRY_COMPARE_WITH_TIMEOUT(log.program.size(), std::size_t(1), kEventuallyMs);
    const FrameTokenPtr frame = log.program.front();
    QCOMPARE(frame->ptsUs, std::int64_t(777));
    const QImage view(reinterpret_cast<const uchar*>(frame->data.constData()), frame->width, frame->height,
                      frame->bytesPerLine, QImage::Format_RGBA8888);
    QCOMPARE(view.size(), QSize(1920, 1080));
    QCOMPARE(view.pixel(419, 540), qRgba(0, 0, 0, 255));
    QCOMPARE(view.pixel(421, 540), qRgba(255, 255, 255, 255));
    QCOMPARE(view.pixel(1498, 540), qRgba(255, 255, 255, 255));
    QCOMPARE(view.pixel(1501, 540), qRgba(0, 0, 0, 255));

    const qint64 canvasKey = Access::imageCanvasKey(f.pipeline);
    f.pipeline.submitImageFrameMs(image, 2);
    QTRY_COMPARE_WITH_TIMEOUT(log.program.size(), std::size_t(2), kEventuallyMs);
    QCOMPARE(log.program.back()->ptsUs, std::int64_t(2000));
    QCOMPARE(Access::imageCanvasKey(f.pipeline), canvasKey); // not painted again
}

void TestFramePipeline::stillPictureCanvasIsTakenAsItIs_data()
{
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QImage::Format>("format");
    QTest::newRow("tall, opaque") << QSize(1000, 1400) << QImage::Format_RGB32;
    QTest::newRow("wide, larger than the program") << QSize(2400, 900) << QImage::Format_RGB32;
    QTest::newRow("camera aspect, smaller") << QSize(600, 400) << QImage::Format_RGB888;
    QTest::newRow("translucent") << QSize(800, 800) << QImage::Format_ARGB32;
    QTest::newRow("program size") << QSize(1920, 1080) << QImage::Format_RGBA8888;
}

// A picture letterboxed on a worker goes on air with the same pixels as one
// the compose thread letterboxes, and is not painted there again.
void TestFramePipeline::stillPictureCanvasIsTakenAsItIs()
{
    QFETCH(QSize, size);
    QFETCH(QImage::Format, format);
    QImage picture(size, format);
    picture.fill(Qt::transparent);
    {
        // Edges and gradients, so smoothing and placement both show.
        QPainter painter(&picture);
        QLinearGradient gradient(0, 0, size.width(), size.height());
        gradient.setColorAt(0, QColor(250, 10, 40, 200));
        gradient.setColorAt(1, QColor(20, 200, 90, 255));
        painter.fillRect(picture.rect().adjusted(3, 5, -7, -2), gradient);
        painter.fillRect(QRect(size.width() / 3, 0, 1, size.height()), Qt::white);
    }
    PipelineFixture f;
    FrameLog log(f.pipeline);
    f.pipeline.submitImageFrame(picture, 100);
    QTRY_COMPARE_WITH_TIMEOUT(log.program.size(), std::size_t(1), kEventuallyMs);
    const QSize program(log.program.front()->width, log.program.front()->height);

    const QImage canvas = stillPictureCanvas(picture, program);
    QVERIFY(isStillPictureCanvas(canvas, program));
    f.pipeline.submitImageFrame(canvas, 200);
    QTRY_COMPARE_WITH_TIMEOUT(log.program.size(), std::size_t(2), kEventuallyMs);
    QCOMPARE(Access::imageCanvasKey(f.pipeline), canvas.cacheKey());

    const FrameTokenPtr painted = log.program.front();
    const FrameTokenPtr taken = log.program.back();
    QCOMPARE(taken->width, painted->width);
    QCOMPARE(taken->height, painted->height);
    QCOMPARE(taken->bytesPerLine, painted->bytesPerLine);
    QVERIFY(std::equal(painted->data.cbegin(), painted->data.cbegin() + painted->bytesPerLine * painted->height,
                       taken->data.cbegin()));
}

void TestFramePipeline::overlaySlots()
{
    PipelineFixture f;
    const QString a = kMissingClip + ".a", b = kMissingClip + ".b";
    QVERIFY(f.pipeline.registerOverlayVideo(10, a));
    QCOMPARE(f.pipeline.overlaySlotForMedia(10), 0);
    FFmpegVideoDecoder* slot0 = Access::overlayDecoder(f.pipeline, 0);
    QVERIFY(slot0->audioEnabled.load());
    slot0->waitIdle();
    const std::uint64_t generation = slot0->generation.load();

    // Same id and path: the video keeps playing where it is.
    QVERIFY(f.pipeline.registerOverlayVideo(10, a));
    slot0->waitIdle();
    QCOMPARE(slot0->generation.load(), generation);

    // Same id, new path: rebinds.
    QVERIFY(f.pipeline.registerOverlayVideo(10, b));
    QCOMPARE(f.pipeline.overlaySlotForMedia(10), 0);
    slot0->waitIdle();
    QCOMPARE(slot0->generation.load(), generation + 1);

    QVERIFY(f.pipeline.registerOverlayVideo(11, a));
    QVERIFY(f.pipeline.registerOverlayVideo(12, a));
    QVERIFY(f.pipeline.registerOverlayVideo(13, a));
    QTest::ignoreMessage(QtWarningMsg, "FramePipeline: overlay video slots full (max 4 )");
    QVERIFY(!f.pipeline.registerOverlayVideo(14, a));
    QCOMPARE(f.pipeline.overlaySlotForMedia(14), -1);

    f.pipeline.releaseOverlayVideoSlot(12);
    QCOMPARE(f.pipeline.overlaySlotForMedia(12), -1);
    QVERIFY(!Access::overlayDecoder(f.pipeline, 2)->audioEnabled.load());
    QVERIFY(f.pipeline.registerOverlayVideo(14, a));
    QCOMPARE(f.pipeline.overlaySlotForMedia(14), 2);

    QVERIFY(!f.pipeline.registerOverlayVideo(-1, a));
    QVERIFY(!f.pipeline.registerOverlayVideo(15, QString()));
    QCOMPARE(f.pipeline.overlayDurationMs(99), qint64(-1));
}

void TestFramePipeline::overlayFrameForReboundSlotIsDiscarded()
{
    OverlayManager overlays;
    PipelineFixture f;
    MediaOverlayData media;
    media.id = 10;
    media.kind = MediaOverlayData::kVideo;
    media.path = kMissingClip;
    media.rect = QRectF(0.5, 0.5, 0.25, 0.25);
    QVERIFY(overlays.setMediaOverlay(media));
    f.pipeline.applyProgramState(ProgramState(), &overlays);
    QVERIFY(f.pipeline.registerOverlayVideo(10, kMissingClip));
    // Decodes at its box on the canvas.
    QCOMPARE(Access::overlayDecoder(f.pipeline, 0)->effectiveOutputSize(), QSize(480, 270));

    QSignalSpy frames(&f.pipeline, &FramePipeline::overlayFrameReady);
    std::thread decoder([&] { f.pipeline.onOverlayFrame(0, frameOf(480, 270, 3500000)); });
    decoder.join();
    QTRY_COMPARE_WITH_TIMEOUT(frames.size(), 1, kEventuallyMs);
    QCOMPARE(frames.at(0).at(0).toInt(), 10);
    QCOMPARE(frames.at(0).at(1).toLongLong(), qint64(3500));
    QCOMPARE(frames.at(0).at(2).value<QImage>().size(), QSize(320, 180));
    QVERIFY(!overlays.videoOverlayFrame(10).isNull());

    // A frame still pending when the slot is rebound never reaches the model.
    std::thread late([&] { f.pipeline.onOverlayFrame(0, frameOf(480, 270, 3600000)); });
    late.join();
    f.pipeline.releaseOverlayVideoSlot(10);
    QVERIFY(overlays.videoOverlayFrame(10).isNull());
    QTest::qWait(30);
    QCOMPARE(frames.size(), 1);
    QVERIFY(overlays.videoOverlayFrame(10).isNull());
}

void TestFramePipeline::outputFpsIsClamped_data()
{
    QTest::addColumn<double>("requested");
    QTest::addColumn<double>("stored");
    QTest::newRow("0 stores 1") << 0.0 << 1.0;
    QTest::newRow("120 stores 60") << 120.0 << 60.0;
    QTest::newRow("25 kept") << 25.0 << 25.0;
}

void TestFramePipeline::outputFpsIsClamped()
{
    QFETCH(double, requested);
    QFETCH(double, stored);
    PipelineFixture f;
    f.recordTo();
    QVERIFY(f.pipeline.startOutputs());
    // The router takes the clamped rate even while output runs.
    f.pipeline.setOutputFps(requested);
    QCOMPARE(f.pipeline.outputRate(), OutputRate::fromFps(stored));
    f.pipeline.stopOutputsAndWait();
}

void TestFramePipeline::selectionSetsEffectiveSize()
{
    PipelineFixture f;
    QSignalSpy changed(&f.pipeline, &FramePipeline::effectiveOutputResolutionChanged);
    f.pipeline.setOutputResolutionSelection(1280, 720);
    QCOMPARE(f.pipeline.effectiveOutput().resolution.effective, QSize(1280, 720));
    QCOMPARE(Access::channelPool(f.pipeline).frameSize(), std::make_pair(1280, 720));
    QCOMPARE(Access::overlayPool(f.pipeline).frameSize(), std::make_pair(1280, 720));
    QCOMPARE(changed.size(), 1);
    QCOMPARE(changed.at(0).at(0).toSize(), QSize(1280, 720));
    QCOMPARE(changed.at(0).at(1).toBool(), false);
    QCOMPARE(changed.at(0).at(2).toBool(), false);

    // Nothing changes: no signal.
    f.pipeline.setOutputResolutionSelection(1280, 720);
    QCOMPARE(changed.size(), 1);

    // A new rate that changes the recommended bitrate is announced.
    f.pipeline.setOutputFps(60);
    QCOMPARE(changed.size(), 2);

    QTest::ignoreMessage(QtWarningMsg, "FramePipeline: invalid output resolution selection QSize(1024, 768)");
    f.pipeline.setOutputResolutionSelection(1024, 768);
    QCOMPARE(f.pipeline.effectiveOutput().resolution.effective, QSize(1280, 720));
    QCOMPARE(changed.size(), 2);
    f.pipeline.setOutputResolutionSelection(1280, 720);

    // While locked, a selection is ignored and not remembered.
    QCOMPARE(f.pipeline.lockOutputResolution(), QSize(1280, 720));
    f.pipeline.setOutputResolutionSelection(1920, 1080);
    f.pipeline.unlockOutputResolution();
    QCOMPARE(f.pipeline.effectiveOutput().resolution.effective, QSize(1280, 720));
}

void TestFramePipeline::decoderTargetSizesFollowOutput()
{
    PipelineFixture f;
    f.pipeline.applyProgramState(channelProgram(1), nullptr);
    f.pipeline.setOutputResolutionSelection(3840, 2160);
    f.recordTo();
    FFmpegVideoDecoder* program = Access::channelDecoder(f.pipeline, 1);
    FFmpegVideoDecoder* other = Access::channelDecoder(f.pipeline, 0);
    QCOMPARE(program->effectiveOutputSize(), QSize(1920, 1080));

    QVERIFY(f.pipeline.startOutputs());
    QVERIFY(f.pipeline.isOutputResolutionLocked());
    QCOMPARE(program->effectiveOutputSize(), QSize(3840, 2160));
    QCOMPARE(other->effectiveOutputSize(), QSize(640, 360));

    QSignalSpy stopped(&f.pipeline, &FramePipeline::programOutputStopped);
    f.pipeline.stopOutputsAsync();
    QTRY_COMPARE_WITH_TIMEOUT(stopped.size(), 1, kEventuallyMs);
    QVERIFY(!f.pipeline.isOutputResolutionLocked());
    QCOMPARE(program->effectiveOutputSize(), QSize(1920, 1080));
    QCOMPARE(f.sink->closes(), 1);
}

namespace {

// A 4K output selected for channel 0's program, with a drawing over it; in
// preview it composes at 1920x1080.
void showDrawingInA4KProgram(PipelineFixture& f, OverlayManager& overlays)
{
    DoodleStroke stroke;
    stroke.points = {QPointF(0.1, 0.1), QPointF(0.9, 0.8)};
    stroke.width = 4 / 360.0;
    stroke.colour = Qt::red;
    overlays.setDoodleStrokes({stroke});
    f.pipeline.setOutputResolutionSelection(3840, 2160);
    f.pipeline.applyProgramState(channelProgram(0), &overlays);
    QCOMPARE(overlays.canvas(), QSize(1920, 1080));
}

} // namespace

void TestFramePipeline::programStateKeepsTheDrawingOfALargeProgram()
{
    // A 4K program in preview composes at 1920x1080. Applying the program
    // state again (as every overlay change does) must leave the canvas and
    // the drawing rendered for it alone, not flip them to 4K and back.
    PipelineFixture f;
    OverlayManager overlays;
    showDrawingInA4KProgram(f, overlays);
    const qint64 rendered = overlays.renderDoodle(overlays.canvas()).cacheKey();

    f.pipeline.applyProgramState(channelProgram(0), &overlays);
    QCOMPARE(overlays.canvas(), QSize(1920, 1080));
    QCOMPARE(overlays.renderDoodle(overlays.canvas()).cacheKey(), rendered);

    // Running, the canvas is the output size.
    f.recordTo();
    QVERIFY(f.pipeline.startOutputs());
    QCOMPARE(overlays.canvas(), QSize(3840, 2160));
    f.pipeline.applyProgramState(channelProgram(0), &overlays);
    QCOMPARE(overlays.canvas(), QSize(3840, 2160));
    QSignalSpy stopped(&f.pipeline, &FramePipeline::programOutputStopped);
    f.pipeline.stopOutputsAsync();
    QTRY_COMPARE_WITH_TIMEOUT(stopped.size(), 1, kEventuallyMs);
    QCOMPARE(overlays.canvas(), QSize(1920, 1080));
}

// Starting a 4K output changes the canvas from the preview's size. The
// drawing is laid out for the new size during the start, before the first
// frame of the run comes, so that frame is not held up by it.
void TestFramePipeline::startPreparesTheOverlaysAtTheOutputSize()
{
    PipelineFixture f;
    OverlayManager overlays;
    showDrawingInA4KProgram(f, overlays);

    f.recordTo();
    QVERIFY(f.pipeline.startOutputs());
    QCOMPARE(overlays.canvas(), QSize(3840, 2160));
    QRect laidOut;
    for (const QRect& area : overlays.renderedDoodleAreas())
        laidOut |= area;
    QVERIFY2(laidOut.right() > 3000 && laidOut.bottom() > 1600,
             qPrintable(QString("drawing laid out over %1x%2").arg(laidOut.right()).arg(laidOut.bottom())));
    QTest::qWait(200);
    QVERIFY(f.sink->encoded().empty()); // nothing of the preparation is sent
    QSignalSpy stopped(&f.pipeline, &FramePipeline::programOutputStopped);
    f.pipeline.stopOutputsAsync();
    QTRY_COMPARE_WITH_TIMEOUT(stopped.size(), 1, kEventuallyMs);
}

void TestFramePipeline::failedStartUndoesLockAndTargetSizes()
{
    PipelineFixture f;
    f.sink->configureResult = false;
    f.pipeline.applyProgramState(channelProgram(0), nullptr);
    f.pipeline.setOutputResolutionSelection(3840, 2160);
    f.recordTo();
    QVERIFY(!f.pipeline.startOutputs());
    QCOMPARE(f.sinksMade, 1);
    QVERIFY(!f.pipeline.isOutputRunning());
    QVERIFY(!f.pipeline.isOutputResolutionLocked());
    QCOMPARE(Access::channelDecoder(f.pipeline, 0)->effectiveOutputSize(), QSize(1920, 1080));
    // Unlocked: the next selection applies at once.
    f.pipeline.setOutputResolutionSelection(1280, 720);
    QCOMPARE(f.pipeline.effectiveOutput().resolution.effective, QSize(1280, 720));
}

void TestFramePipeline::startWhileStoppingIsRefusedAndStopSignalsOnce()
{
    PipelineFixture f;
    f.recordTo();
    QVERIFY(f.pipeline.startOutputs());
    QSignalSpy stopped(&f.pipeline, &FramePipeline::programOutputStopped);
    f.pipeline.stopOutputsAsync();
    // Stopping until the GUI thread takes the stop task's finish call.
    QVERIFY(!f.pipeline.startOutputs());
    QCOMPARE(f.sinksMade, 1);
    f.pipeline.stopOutputsAsync();
    QTRY_COMPARE_WITH_TIMEOUT(stopped.size(), 1, kEventuallyMs);
    QTest::qWait(50);
    QCOMPARE(stopped.size(), 1);

    QVERIFY(f.pipeline.startOutputs());
    QCOMPARE(f.sinksMade, 2);
    f.pipeline.stopOutputsAndWait();
    QVERIFY(!f.pipeline.isOutputRunning());
    QVERIFY(!f.pipeline.isOutputResolutionLocked());
}

void TestFramePipeline::transportFailureStopsAndReports()
{
    PipelineFixture f;
    f.pipeline.setStreamTargets({StreamTarget{"rtmp://127.0.0.1/live/x", "flv", 1}});
    QVERIFY(f.pipeline.startOutputs());
    QSignalSpy failed(&f.pipeline, &FramePipeline::programOutputTransportFailed);
    QSignalSpy stopped(&f.pipeline, &FramePipeline::programOutputStopped);
    QSignalSpy status(&f.pipeline, &FramePipeline::programStreamStatusChanged);

    // The sink reports from its own threads.
    std::thread network([&] {
        f.sink->status(1, QStringLiteral("online"), MediaFailure{});
        f.sink->fatalError();
    });
    network.join();
    QTRY_COMPARE_WITH_TIMEOUT(stopped.size(), 1, kEventuallyMs);
    QCOMPARE(status.size(), 1);
    QCOMPARE(status.at(0).at(0).toInt(), 1);
    QCOMPARE(status.at(0).at(1).toString(), QString("online"));
    QCOMPARE(failed.size(), 1);
    QVERIFY(failed.at(0).at(0).toString().startsWith(QString::fromUtf8("输出已停止")));
    QVERIFY(!f.pipeline.isOutputRunning());
}

void TestFramePipeline::unwritableRecordingFolderIsReported()
{
    PipelineFixture f;
    QFile blocker(f.dir.filePath("blocker"));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    f.pipeline.setOutputPath(f.dir.filePath("blocker/out.mp4"));
    f.pipeline.setStreamTargets({StreamTarget{"rtmp://127.0.0.1/live/x", "flv", 0}});
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("output directory not writable"));
    QVERIFY(f.pipeline.startOutputs());
    // The window tells the operator, in the UI language: the folder and why.
    const MediaFailure failure = f.pipeline.recordingFolderFailure();
    QCOMPARE(failure.task, MediaTask::PrepareRecordingFolder);
    QCOMPARE(failure.target, f.dir.filePath("blocker"));
    QCOMPARE(failure.reason, FailureReason::NotFound);
    QVERIFY(f.sink->recordPath.isEmpty());
    f.pipeline.stopOutputsAndWait();
}

void TestFramePipeline::audioReadsOfUnboundSlotsAreSilent()
{
    PipelineFixture f;
    std::vector<float> out(2 * 64 + 1, 9.0f);
    f.pipeline.readOverlayAudio(7, out.data(), 64);
    for (int i = 0; i < 128; ++i)
        QCOMPARE(out[i], 0.0f);
    QCOMPARE(out[128], 9.0f);

    std::fill(out.begin(), out.end(), 9.0f);
    f.pipeline.readChannelAudio(-1, out.data(), 64);
    QCOMPARE(out[127], 0.0f);
    f.pipeline.readChannelAudio(0, nullptr, 64); // ignored
    f.pipeline.readOverlayAudio(0, out.data(), 0);

    QCOMPARE(f.pipeline.channelDurationMs(5), qint64(-1));
    f.pipeline.setChannelLooping(4, true);
    f.pipeline.setChannelPlayback(-1, 0, true);
}

void TestFramePipeline::detachingTheRegisteredMixerStopsOutput()
{
    PipelineFixture f;
    PreviewAudioMixer registered(&f.pipeline);
    PreviewAudioMixer stranger(&f.pipeline);
    f.pipeline.setPreviewAudioMixerForOutput(&registered);
    f.recordTo();
    QVERIFY(f.pipeline.startOutputs());

    f.pipeline.detachPreviewAudioMixer(&stranger);
    QVERIFY(f.pipeline.isOutputRunning());

    QSignalSpy stopped(&f.pipeline, &FramePipeline::programOutputStopped);
    f.pipeline.detachPreviewAudioMixer(&registered);
    // Stopped before the call returns, and without the asynchronous signal.
    QVERIFY(!f.pipeline.isOutputRunning());
    QCOMPARE(f.sink->closes(), 1);
    QVERIFY(!f.pipeline.isOutputResolutionLocked());
    QCOMPARE(stopped.size(), 0);
}

void TestFramePipeline::mixerOutlivingItsPipelineReadsNothing()
{
    // The mixer's owner unlinks the pair and gives up on a wedged mixer
    // thread; the pipeline goes, then the mixer runs again: ticks in between
    // must not reach the destroyed pipeline (ASan).
    // The preview runs with its timer stopped, so each call is one real tick.
    auto f = std::make_unique<PipelineFixture>();
    PreviewAudioMixer mixer(&f->pipeline);
    mixer.startPreview();
    auto* timer = mixer.findChild<QTimer*>();
    auto* speaker = mixer.findChild<QIODevice*>();
    QVERIFY(timer && speaker);
    timer->stop();
    mixer.setProgramChannelGain(1.0f);
    f->pipeline.setPreviewAudioMixerForOutput(&mixer);
    mixer.mixTick();
    // A tick that reads the pipeline queues one tick of sound.
    QCOMPARE(speaker->bytesAvailable(), qint64(PreviewAudioMixer::kTickBytes));

    f->pipeline.detachPreviewAudioMixer(&mixer);
    mixer.detachSource();
    f.reset();
    mixer.mixTick();
    QCOMPARE(speaker->bytesAvailable(), qint64(PreviewAudioMixer::kTickBytes));
    QCOMPARE(mixer.playedFrames(), std::int64_t(0));
    mixer.stopPreview();
}

void TestFramePipeline::shuttingDownThePreviewAudioStopsOutputFirst()
{
    // The encode worker reads the mixer's tap: the output ends before the
    // mixer goes, at once and without the asynchronous signal; afterwards
    // nothing of the mixer is left for the pipeline to reach.
    PipelineFixture f;
    PreviewAudio audio(&f.pipeline);
    QVERIFY(audio.mixer() && audio.thread() && audio.thread()->isRunning());
    f.recordTo();
    QVERIFY(f.pipeline.startOutputs());

    QSignalSpy stopped(&f.pipeline, &FramePipeline::programOutputStopped);
    QVERIFY(audio.shutDown());
    QVERIFY(!f.pipeline.isOutputRunning());
    QCOMPARE(f.sink->closes(), 1);
    QCOMPARE(stopped.size(), 0);
    QVERIFY(!audio.mixer());
    QVERIFY(!audio.thread());
    QVERIFY(audio.shutDown()); // a second call has nothing left to do

    // The pipeline runs on without a mixer: its next output has no sound
    // source, yet starts and stops.
    QVERIFY(f.pipeline.startOutputs());
    f.pipeline.stopOutputsAndWait();
    QCOMPARE(f.sink->closes(), 2);
}

void TestFramePipeline::destructionWhileEightDecodersDeliver()
{
    const QString clip = testsupport::clipWithAudio(3, 640, 360, 30);
    QVERIFY(!clip.isEmpty());
    auto sink = std::make_shared<FakeEncoderSink>();
    QTemporaryDir dir;
    OverlayManager overlays;
    auto pipeline = std::make_unique<FramePipeline>([sink] { return std::shared_ptr<IEncoderSink>(sink); }, nullptr);
    for (int k = 0; k < 4; ++k) {
        MediaOverlayData media;
        media.id = 100 + k;
        media.kind = MediaOverlayData::kVideo;
        media.path = clip;
        media.rect = QRectF(0.25 * k, 0.0, 0.25, 0.25);
        QVERIFY(overlays.setMediaOverlay(media));
    }
    pipeline->applyProgramState(channelProgram(0), &overlays);
    const QString sources[4] = {clip, clip, clip, clip};
    pipeline->setChannelSources(sources);
    for (int j = 0; j < 4; ++j) {
        pipeline->setChannelLooping(j, true);
        pipeline->setChannelPlayback(j, 0, true);
    }
    for (int k = 0; k < 4; ++k) {
        QVERIFY(pipeline->registerOverlayVideo(100 + k, clip));
        pipeline->setOverlayVideoLooping(100 + k, true);
        pipeline->setOverlayVideoPlayback(100 + k, 0, true);
    }
    pipeline->setOutputPath(dir.filePath("out.mp4"));
    QVERIFY(pipeline->startOutputs());

    std::array<int, 4> previews{};
    int overlayFrames = 0;
    connect(pipeline.get(), &FramePipeline::channelFrameReady, this, [&](int j, FrameTokenPtr) { ++previews[j]; });
    connect(pipeline.get(), &FramePipeline::overlayFrameReady, this, [&](int, qint64, QImage) { ++overlayFrames; });
    // Every decoder is delivering before the pipeline goes.
    QTRY_VERIFY_WITH_TIMEOUT(*std::min_element(previews.begin(), previews.end()) >= 10 && overlayFrames >= 20, kEventuallyMs);
    pipeline.reset();
    QVERIFY(sink->closes() == 1);
}

QUORB_TEST_MAIN(TestFramePipeline)
#include "tst_framepipeline.moc"
