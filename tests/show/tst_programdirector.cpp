// The program director without a window: which source the program takes, how
// the program clock follows it and what the director tells its driver.

#include "base/clock.h"
#include "engine/compositioncontroller.h"
#include "show/framepipeline.h"
#include "engine/overlaymanager.h"
#include "show/programdirector.h"
#include "support/fakeencodersink.h"
#include "support/framepipelinetestaccess.h"
#include "support/programdirectortestaccess.h"
#include "support/testsupport.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The channels a driver without strips keeps for the director.
struct Channels {
    std::array<ProgramChannelStatus, ProgramDirector::kChannels> status;
    ProgramDirector::ChannelStatusReader reader()
    {
        return [this](int channel) { return status[channel]; };
    }
};

} // namespace

class TestProgramDirector : public QObject {
    Q_OBJECT
private slots:
    void switchToChannel_data();
    void switchToChannel();
    void slideshowWithoutLoopEnds();
    void slideshowKeepsPathOrderSkippingUnreadable_data();
    void slideshowKeepsPathOrderSkippingUnreadable();
    void startOfManyLargePicturesReturnsAndKeepsTheProgram();
    void seekMovesTheClockOfTheProgramChannelOnly();
    void programPicturesFollowTheChannelOnASwitch_data();
    void programPicturesFollowTheChannelOnASwitch();
    void idlePicturesEachTakeTheirSlot_data();
    void idlePicturesEachTakeTheirSlot();
};

void TestProgramDirector::switchToChannel_data()
{
    QTest::addColumn<QString>("source");
    QTest::addColumn<bool>("followChannel");
    QTest::addColumn<int>("programSource");
    QTest::addColumn<qint64>("clockMs");
    QTest::addColumn<bool>("clockRunning");
    QTest::addColumn<int>("picturesCleared");
    // The clock stands at 1500 ms and runs; the channel is paused at 4000 ms.
    QTest::newRow("loaded, following the channel") << "/clips/a.mp4" << true << 3 << qint64(4000) << false << 0;
    QTest::newRow("loaded, keeping the clock") << "/clips/a.mp4" << false << 3 << qint64(1500) << true << 0;
    QTest::newRow("nothing loaded: program on nothing") << QString() << false << 0 << qint64(1500) << true << 1;
}

void TestProgramDirector::switchToChannel()
{
    QFETCH(QString, source);
    QFETCH(bool, followChannel);
    QFETCH(int, programSource);
    QFETCH(qint64, clockMs);
    QFETCH(bool, clockRunning);
    QFETCH(int, picturesCleared);

    CompositionController composition;
    ProgramDirector director(nullptr, &composition, nullptr);
    Channels channels;
    channels.status[2] = {source, false, 4000};
    director.setChannelStatusReader(channels.reader());
    ProgramDirectorTestAccess::programClock(director).reset(1500, true);
    QSignalSpy chosen(&director, &ProgramDirector::programChannelChosen);
    QSignalSpy cleared(&director, &ProgramDirector::programPictureCleared);
    QSignalSpy slideshow(&director, &ProgramDirector::slideshowPlayingChanged);

    director.switchProgramToChannel(2, followChannel);

    QCOMPARE(composition.programSource(), programSource);
    QCOMPARE(composition.snapshot().sourceText, source);
    QCOMPARE(director.programChannelIndex(), programSource - 1);
    QCOMPARE(ProgramDirectorTestAccess::programClock(director).positionMs, clockMs);
    QCOMPARE(ProgramDirectorTestAccess::programClock(director).running, clockRunning);
    QCOMPARE(chosen.count(), 1);
    QCOMPARE(chosen.at(0).at(0).toInt(), 2);
    QCOMPARE(cleared.count(), picturesCleared);
    QCOMPARE(slideshow.count(), 1);
    QCOMPARE(slideshow.at(0).at(0).toBool(), false);
}

void TestProgramDirector::slideshowWithoutLoopEnds()
{
    QTemporaryDir dir;
    QStringList paths;
    for (int i = 0; i < 2; ++i) {
        paths << dir.filePath(QString("slide%1.png").arg(i));
        QImage image(64, 36, QImage::Format_RGB32);
        image.fill(i == 0 ? Qt::red : Qt::blue);
        QVERIFY(image.save(paths.last()));
    }
    CompositionController composition;
    ManualClock clock(20'000'000'000);
    ProgramDirector director(nullptr, &composition, nullptr, nullptr, clock);
    QSignalSpy chosen(&director, &ProgramDirector::programChannelChosen);
    QSignalSpy playing(&director, &ProgramDirector::slideshowPlayingChanged);
    QSignalSpy moved(&director, &ProgramDirector::programMoved);

    director.startImagePlayback(paths, 1000, true, false);
    QTRY_VERIFY(!ProgramDirectorTestAccess::slideshowLoading(director));
    QCOMPARE(composition.programSource(), int(ProgramState::kStillImage));
    QVERIFY(director.inImageMode());
    QCOMPARE(chosen.count(), 1);
    QCOMPARE(chosen.at(0).at(0).toInt(), -1);
    QCOMPARE(playing.count(), 1);
    QCOMPARE(playing.at(0).at(0).toBool(), true);
    QVERIFY(ProgramDirectorTestAccess::slideshowTimer(director)->isActive());

    // Each step moves the program clock on by the time that passed on the
    // director's clock, a step that came late too; the part of a
    // millisecond left over counts at the next step.
    clock.advanceNs(1'000'400'000);
    director.advanceImageSlideshow();
    QCOMPARE(ProgramDirectorTestAccess::slideshowIndex(director), 1);
    QCOMPARE(ProgramDirectorTestAccess::programClock(director).positionMs, qint64(1000));
    clock.advanceNs(1'250'700'000);
    director.advanceImageSlideshow();
    // The last picture stays on program; the show stops stepping.
    QCOMPARE(ProgramDirectorTestAccess::slideshowIndex(director), 1);
    QCOMPARE(ProgramDirectorTestAccess::programClock(director).positionMs, qint64(2251));
    QVERIFY(!ProgramDirectorTestAccess::slideshowTimer(director)->isActive());
    QCOMPARE(playing.count(), 2);
    QCOMPARE(playing.at(1).at(0).toBool(), false);
    QCOMPARE(moved.count(), 2);
    QVERIFY(director.inImageMode());
}

void TestProgramDirector::seekMovesTheClockOfTheProgramChannelOnly()
{
    CompositionController composition;
    ProgramDirector director(nullptr, &composition, nullptr);
    Channels channels;
    channels.status[0] = {"/clips/a.mp4", true, 0};
    channels.status[1] = {"/clips/b.mp4", true, 0};
    director.setChannelStatusReader(channels.reader());
    director.switchProgramToChannel(0, true);

    director.seekChannel(1, 9000);
    QCOMPARE(ProgramDirectorTestAccess::programClock(director).positionMs, qint64(0));
    director.seekChannel(0, 2500);
    QCOMPARE(ProgramDirectorTestAccess::programClock(director).positionMs, qint64(2500));
}

void TestProgramDirector::programPicturesFollowTheChannelOnASwitch_data()
{
    // The program clock stands at 1500 ms and runs; the channel plays from
    // 6000 ms. The program's pictures come from the decoder, which the
    // switch tells where to be.
    QTest::addColumn<bool>("followChannel");
    QTest::addColumn<bool>("stripPlaying"); // what the strip says at the switch
    QTest::addColumn<qint64>("stripMs");
    QTest::addColumn<qint64>("fromMs"); // the pictures after the switch, source time
    QTest::addColumn<qint64>("toMs");
    QTest::newRow("following the channel: from its time on") << true << true << qint64(6000) << qint64(5950)
                                                             << qint64(9500);
    // The strip was paused at 2 s while its decoder ran on: the switch puts
    // the decoder where the strip says, and the program stands there.
    QTest::newRow("following a strip paused elsewhere") << true << false << qint64(2000) << qint64(1950)
                                                        << qint64(2150);
    // On a busy machine the strip shows where the channel was a while ago:
    // the cut goes on from where the decoder is, without a step back.
    QTest::newRow("following a strip that lags its playing channel")
        << true << true << qint64(4000) << qint64(5950) << qint64(9500);
}

void TestProgramDirector::programPicturesFollowTheChannelOnASwitch()
{
    QFETCH(bool, followChannel);
    QFETCH(bool, stripPlaying);
    QFETCH(qint64, stripMs);
    QFETCH(qint64, fromMs);
    QFETCH(qint64, toMs);
    const QString clip = testsupport::ensureFixture(
        "director_testsrc_320x180_10s.mp4",
        {"-f", "lavfi", "-i", "testsrc2=s=320x180:r=30:d=10", "-c:v", "libx264", "-preset", "ultrafast",
         "-g", "15", "-pix_fmt", "yuv420p"});
    QVERIFY(!clip.isEmpty());

    OverlayManager overlays;
    CompositionController composition;
    FramePipeline pipeline;
    ProgramDirector director(&pipeline, &composition, &overlays);
    Channels channels;
    director.setChannelStatusReader(channels.reader());
    pipeline.applyProgramState(composition.snapshot(), &overlays);
    director.start();

    // The channel, loaded beside the program, plays from 6 s in its strip.
    std::mutex lock;
    std::vector<qint64> channelPictures; // guarded by lock
    std::vector<qint64> programPictures; // GUI thread
    QObject::connect(&pipeline, &FramePipeline::channelFrameReady, &director, [&](int channel, FrameTokenPtr frame) {
        std::lock_guard guard(lock);
        if (channel == 1 && frame)
            channelPictures.push_back(frame->ptsUs / 1000);
    });
    QObject::connect(&pipeline, &FramePipeline::baseFrameReady, &director, [&](FrameTokenPtr frame) {
        if (frame)
            programPictures.push_back(frame->ptsUs / 1000);
    });
    channels.status[1] = {clip, true, 6000};
    director.refreshChannelSource(1);
    director.setChannelPlayback(1, 6000, true);
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            std::lock_guard guard(lock);
            return !channelPictures.empty() && channelPictures.back() >= 5950;
        }(), kEventuallyMs);

    channels.status[1] = {clip, stripPlaying, stripMs};
    ProgramDirectorTestAccess::programClock(director).reset(1500, true);
    director.switchProgramToChannel(1, followChannel);
    const std::size_t before = programPictures.size();
    // The channel's last picture from before the switch may go first, and
    // the switched decoder's pictures come as soon as the machine lets them.
    const auto inRange = [&] {
        return !programPictures.empty() && programPictures.back() >= fromMs && programPictures.back() <= toMs;
    };
    QTRY_VERIFY_WITH_TIMEOUT(inRange(), kEventuallyMs);
    // A program following a paused strip stands where the strip stands.
    QTest::qWait(1000);
    QVERIFY2(inRange(), qPrintable(QString("the program picture is at %1 ms").arg(programPictures.back())));
    const auto earliest = std::min_element(programPictures.begin() + std::ptrdiff_t(before), programPictures.end());
    QVERIFY2(*earliest >= fromMs, qPrintable(QString("the program went back to %1 ms").arg(*earliest)));
}

void TestProgramDirector::idlePicturesEachTakeTheirSlot_data()
{
    // The program clock stands still (it moves only with the composition
    // tick, which does not run here), so every idle picture of the run
    // carries one stamp. The director's clock, which the output's slots
    // read too, steps by hand from grid point to grid point; the pump runs
    // once per step, as its timer would.
    QTest::addColumn<int>("pointsPerTick");
    QTest::addColumn<int>("ticks");
    QTest::newRow("one grid point per tick") << 1 << 5;
    // A tick late by an interval gives the two points it passed.
    QTest::newRow("two grid points per tick") << 2 << 3;
}

// While nothing feeds the program and the output runs, the idle picture
// goes out at every grid point of the output's rate as a picture of its
// own: each slot takes its own picture, due at its grid point, though all
// share one stamp and the encoder held the first while the rest waited.
void TestProgramDirector::idlePicturesEachTakeTheirSlot()
{
    QFETCH(int, pointsPerTick);
    QFETCH(int, ticks);
    constexpr std::int64_t kMs = 1'000'000;
    constexpr std::int64_t kStartNs = 100'000 * kMs;
    const OutputRate rate{30, 1};
    ManualClock clock(kStartNs);
    auto sink = std::make_shared<testsupport::FakeEncoderSink>();
    QTemporaryDir dir;
    OverlayManager overlays;
    CompositionController composition;
    FramePipeline pipeline([sink] { return std::shared_ptr<IEncoderSink>(sink); }, nullptr, clock);
    ProgramDirector director(&pipeline, &composition, &overlays, nullptr, clock);
    pipeline.setOutputResolutionSelection(320, 180);
    pipeline.setOutputFps(30);
    pipeline.setOutputPath(dir.filePath("out.mp4"));
    pipeline.applyProgramState(composition.snapshot(), &overlays);
    sink->closeGate();
    QVERIFY(pipeline.startOutputs());
    director.onOutputStarted(); // the first grid point: now
    QVERIFY(FramePipelineTestAccess::settleProgram(pipeline));
    for (int i = 1; i <= ticks; ++i) {
        clock.setNs(rate.slotNs(kStartNs, i * pointsPerTick));
        ProgramDirectorTestAccess::pumpStillPicture(director);
        QVERIFY(FramePipelineTestAccess::settleProgram(pipeline));
    }
    const int points = ticks * pointsPerTick + 1;
    const std::int64_t lastPoint = rate.slotNs(kStartNs, points - 1);
    // The slot of the last point is taken up one and a half intervals
    // after it, the next one an interval later.
    clock.setNs(lastPoint + 2 * rate.intervalNs());
    sink->openGate();
    // A picture lost in the queue leaves the count short: what came is judged.
    sink->waitEncodedCount(points, 30000);
    pipeline.stopOutputsAndWait();

    // Each slot's picture, as ms after the start of the time it stands for,
    // and whether it is another picture than the slot's before.
    QStringList sent;
    QStringList expected;
    std::uint64_t previous = 0;
    for (const testsupport::FakeEncoderSink::Encoded& e : sink->encoded()) {
        sent << QString("%1%2").arg(double(e.pictureNs - kStartNs) / kMs, 0, 'f', 1).arg(e.pictureId == previous ? " again" : "");
        previous = e.pictureId;
    }
    for (int k = 0; k < points; ++k)
        expected << QString::number(double(rate.slotNs(0, k)) / kMs, 'f', 1);
    QCOMPARE(sent.join(", "), expected.join(", "));
}

void TestProgramDirector::slideshowKeepsPathOrderSkippingUnreadable_data()
{
    // One letter per path: r, g, b a picture of that colour, x a missing file.
    QTest::addColumn<QString>("files");
    QTest::addColumn<QString>("shown");
    QTest::newRow("all readable") << "rgbrgbrgb" << "rgbrgbrgb";
    QTest::newRow("first missing") << "xrgb" << "rgb";
    QTest::newRow("missing between") << "rxxgxb" << "rgb";
    QTest::newRow("last missing") << "gbrx" << "gbr";
}

void TestProgramDirector::slideshowKeepsPathOrderSkippingUnreadable()
{
    QFETCH(QString, files);
    QFETCH(QString, shown);
    const QHash<QChar, QColor> colours{{'r', Qt::red}, {'g', Qt::green}, {'b', Qt::blue}};
    QTemporaryDir dir;
    QStringList paths;
    for (int i = 0; i < files.size(); ++i) {
        paths << dir.filePath(QString("p%1.png").arg(i));
        if (files[i] == 'x')
            continue;
        // Sizes differ so that the reads end out of order.
        QImage image(64 + 400 * ((files.size() - i) % 3), 36, QImage::Format_RGB32);
        image.fill(colours.value(files[i]));
        QVERIFY(image.save(paths.last()));
    }
    CompositionController composition;
    ProgramDirector director(nullptr, &composition, nullptr);
    // An interval no read outlasts, however busy the machine: the order is
    // judged before the first step.
    director.startImagePlayback(paths, 3600000, true, true);
    QTRY_VERIFY(!ProgramDirectorTestAccess::slideshowLoading(director));
    QString seen;
    for (int i = 0; i < ProgramDirectorTestAccess::slideshowImageCount(director); ++i)
        seen += colours.key(ProgramDirectorTestAccess::slideshowImageColor(director, i));
    QCOMPARE(seen, shown);
    QCOMPARE(ProgramDirectorTestAccess::slideshowIndex(director), 0);
}

void TestProgramDirector::startOfManyLargePicturesReturnsAndKeepsTheProgram()
{
    constexpr int kPictures = 40;
    QTemporaryDir dir;
    // A folder of camera pictures read on the calling thread would freeze
    // the window for seconds. Here the first picture is a pipe the test
    // holds open: its read cannot end before the test writes the picture in,
    // so read on the calling thread it would hold the call until the test
    // gives up waiting for it, however quick the machine. The other pictures
    // are small: the readers run at idle priority, which a busy machine
    // leaves little time.
    const QString held = dir.filePath("p0.png");
    const QByteArray heldName = QFile::encodeName(held);
    QVERIFY(::mkfifo(heldName.constData(), 0600) == 0);
    // Open for reading as well, so that neither this open nor the director's
    // waits for the other side.
    int pipe = ::open(heldName.constData(), O_RDWR);
    QVERIFY(pipe >= 0);
    QByteArray heldPicture;
    {
        QImage red(64, 36, QImage::Format_RGB32);
        red.fill(Qt::red);
        QBuffer buffer(&heldPicture);
        QVERIFY(buffer.open(QIODevice::WriteOnly) && red.save(&buffer, "PNG"));
    }
    // The picture fits the pipe's buffer: the write does not wait for the
    // read. Our end closes only once the reader has the pipe open: a pipe
    // whose writers have all gone holds the next opener for good.
    const auto readerOpened = [&] {
        int opened = 0;
        for (const QFileInfo& fd : QDir("/proc/self/fd").entryInfoList(QDir::System | QDir::NoDotAndDotDot))
            opened += fd.symLinkTarget() == held ? 1 : 0;
        return opened >= 2;
    };
    const auto release = [&] {
        const bool whole = ::write(pipe, heldPicture.constData(), size_t(heldPicture.size())) == heldPicture.size();
        for (int waitedMs = 0; !readerOpened() && waitedMs < 60000; waitedMs += 10)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ::close(std::exchange(pipe, -1));
        return whole;
    };
    QImage picture(640, 360, QImage::Format_RGB32);
    picture.fill(Qt::darkCyan);
    const QString picturePath = dir.filePath("p1.jpg");
    QVERIFY(picture.save(picturePath, "JPG", 50));
    QStringList paths{held, picturePath};
    for (int i = 2; i < kPictures; ++i) {
        paths << dir.filePath(QString("p%1.jpg").arg(i));
        QVERIFY(QFile::copy(picturePath, paths.last()));
    }
    CompositionController composition;
    ProgramDirector director(nullptr, &composition, nullptr);
    // A test that stops early ends the held read before the director waits
    // for its readers.
    const auto endHeldRead = qScopeGuard([&] {
        if (pipe >= 0)
            ::close(std::exchange(pipe, -1));
    });
    Channels channels;
    channels.status[1] = {QStringLiteral("/clips/a.mp4"), true, 0};
    director.setChannelStatusReader(channels.reader());
    director.switchProgramToChannel(1, false);
    QCOMPARE(composition.programSource(), 2);

    // Lets a call stuck on the held read go on, so that the test fails
    // rather than hangs.
    std::mutex lock;
    std::condition_variable returnedChanged;
    bool returned = false; // guarded by lock
    bool gaveUp = false; // guarded by lock
    std::thread rescue([&] {
        std::unique_lock guard(lock);
        if (!returnedChanged.wait_for(guard, std::chrono::seconds(60), [&] { return returned; })) {
            gaveUp = true;
            release();
        }
    });
    director.startImagePlayback(paths, 1000, true, true);
    {
        std::lock_guard guard(lock);
        returned = true;
    }
    returnedChanged.notify_all();
    rescue.join();
    QVERIFY2(!gaveUp, "the call waited for its first picture to be read");
    // The channel stays on program until the first picture is there, however
    // many of the others are read.
    QCoreApplication::processEvents();
    QCOMPARE(composition.programSource(), 2);
    QVERIFY(ProgramDirectorTestAccess::slideshowLoading(director));

    QVERIFY(release());
    QTRY_COMPARE_WITH_TIMEOUT(composition.programSource(), int(ProgramState::kStillImage), 120000);
    QTRY_VERIFY_WITH_TIMEOUT(!ProgramDirectorTestAccess::slideshowLoading(director), 120000);
    QCOMPARE(ProgramDirectorTestAccess::slideshowImageCount(director), kPictures);
    QCOMPARE(ProgramDirectorTestAccess::slideshowImageColor(director, 0), QColor(Qt::red));
}

QUORB_TEST_MAIN(TestProgramDirector)
#include "tst_programdirector.moc"
