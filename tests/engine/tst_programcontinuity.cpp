// What goes on air never breaks: a show without a window (the pipeline, the
// program director and the real mixer on its thread, without a sound server)
// records clips that carry a continuous tone and a frame counter, and the
// file is judged alone: holes in the tone, stamps further apart than a frame
// interval allows, pictures shown twice or passed over.

#include "engine/compositioncontroller.h"
#include "engine/mediaoverlaydata.h"
#include "engine/overlaymanager.h"
#include "engine/previewaudiomixer.h"
#include "show/framepipeline.h"
#include "show/previewaudio.h"
#include "show/programdirector.h"
#include "support/continuity.h"
#include "support/encodersinkdriver.h"
#include "support/framepipelinetestaccess.h"
#include "support/machinestallwatch.h"
#include "support/testsupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QUdpSocket>

#include <array>
#include <cmath>
#include <vector>

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 360;
constexpr int kFps = 30;
constexpr int kClipSeconds = 4;
constexpr int kClipFrames = kClipSeconds * kFps;

// A show as the window runs it, without the window: the channels' state is
// kept here, as the strips keep it.
struct Show {
    OverlayManager overlays;
    CompositionController composition;
    FramePipeline pipeline;
    PreviewAudio audio{&pipeline};
    ProgramDirector director{&pipeline, &composition, &overlays};
    std::array<ProgramChannelStatus, ProgramDirector::kChannels> channels;

    Show()
    {
        director.setChannelStatusReader([this](int channel) { return channels[std::size_t(channel)]; });
        audio.mixer()->setProgramChannelGain(1.0f);
        pipeline.applyProgramState(composition.snapshot(), &overlays);
        director.start();
    }
    ~Show() { audio.shutDown(); }

    void load(int channel, const QString& source)
    {
        channels[std::size_t(channel)] = {source, true, 0};
        director.setChannelLooping(channel, true);
        director.refreshChannelSource(channel);
        director.setChannelPlayback(channel, 0, true);
    }
    bool startRecording(const QString& path, int fps = kFps)
    {
        pipeline.setOutputResolutionSelection(kWidth, kHeight);
        pipeline.setOutputFps(fps);
        pipeline.setOutputPath(path);
        pipeline.setSegmentOptions(false, 0, 0);
        if (!pipeline.startOutputs())
            return false;
        director.onOutputStarted();
        return QTest::qWaitFor([&] { return QFile::exists(path); }, 20000);
    }
    // A video overlay put on program as the window's Apply does it,
    // playing from its start and looping.
    void addVideoOverlay(int id, const QString& path, const QRectF& box)
    {
        MediaOverlayData overlay;
        overlay.id = id;
        overlay.kind = MediaOverlayData::kVideo;
        overlay.path = path;
        overlay.rect = box;
        overlays.setMediaOverlay(overlay);
        pipeline.registerOverlayVideo(id, path);
        pipeline.setOverlayVideoLooping(id, true);
        pipeline.setOverlayVideoPlayback(id, 0, true);
        pipeline.requestOverlayVideoResync(id);
        if (director.programChannelHasSource())
            pipeline.recomposeProgram();
    }
    // A UDP destination beside the recording, sent to a socket the test holds.
    void streamTo(const QUdpSocket& receiver)
    {
        pipeline.setStreamTargets(
            {StreamTarget{QString("udp://127.0.0.1:%1?pkt_size=1316").arg(receiver.localPort()), "mpegts", 0}});
    }
    // The clip on the first channel, on program and playing.
    bool playOnProgram(const QString& clip)
    {
        load(0, clip);
        director.switchProgramToChannel(0, true);
        return QTest::qWaitFor([&] { return director.programClock().positionMs > 300; }, 10000);
    }
    bool stop()
    {
        QSignalSpy stopped(&pipeline, &FramePipeline::programOutputStopped);
        director.stopStillPump();
        pipeline.stopOutputsAsync();
        return QTest::qWaitFor([&] { return !stopped.isEmpty(); }, 20000);
    }
};

QString counterClip(int base, int seconds = kClipSeconds, int fps = kFps)
{
    const QString path =
        testsupport::fixtureDir() + QString("/counter_%1_%2s_%3fps.mp4").arg(base).arg(seconds).arg(fps);
    if (!QFile::exists(path) && !continuity::makeCounterClip(path, kWidth, kHeight, fps, seconds, base))
        return {};
    return path;
}

// What a stop of the whole machine may excuse in a window of the show: one
// fault for each frame interval it stood still, and its account for
// failure messages.
struct Excuse {
    int faults = 0;
    QString stood;
};

Excuse excuseBetween(std::int64_t fromNs, std::int64_t toNs, int fps = kFps)
{
    const testsupport::MachineStallWatch& watch = testsupport::machineStallWatch();
    return {watch.framesStoodStillBetween(fromNs, toNs, 1000.0 / fps), watch.describe(fromNs, toNs)};
}

// What is wrong with the recording's tone beyond what the machine's stops
// excuse; empty when it is whole.
QString toneHoles(const QString& recording, int excused, const QString& stood)
{
    const continuity::Dropouts dropouts = continuity::audioDropouts(recording);
    if (!dropouts.ok)
        return "the recording's sound could not be read";
    if (dropouts.count > excused) {
        QStringList at;
        for (const continuity::Dropouts::Run& run : dropouts.runs)
            at << QString("%1 ms at %2 s").arg(run.ms).arg(run.startSeconds, 0, 'f', 3);
        return QString("%1 dropouts in the tone (%2); %3").arg(dropouts.count).arg(at.join(", "), stood);
    }
    return {};
}

} // namespace

class TestProgramContinuity : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void recordingAloneKeepsTheToneWhole();
    void programChannelThatSendsNothing_data();
    void programChannelThatSendsNothing();
    void loopingClipRunsOnThroughItsSeams_data();
    void loopingClipRunsOnThroughItsSeams();
    void everySourceRateMovesEvenly_data();
    void everySourceRateMovesEvenly();
    void videoOverlaysAddedOnAir_data();
    void videoOverlaysAddedOnAir();
    void stillPicturesKeepEverySlotWhileTheWindowWorks();
};

void TestProgramContinuity::initTestCase()
{
    testsupport::machineStallWatch();
    qputenv("PULSE_SERVER", QFile::encodeName("unix:" + QDir::tempPath() + "/no-such-pulse-server"));
    QVERIFY2(!testsupport::findProgram("ffmpeg").isEmpty(), "ffmpeg is missing (Debian package ffmpeg)");
    QDir().mkpath(testsupport::fixtureDir());
}

void TestProgramContinuity::recordingAloneKeepsTheToneWhole()
{
    // A show that only records: the program's sound is never replaced by
    // silence, whatever the pictures' timing does.
    const QString clip = counterClip(0);
    QVERIFY(!clip.isEmpty());
    QTemporaryDir dir;
    const QString recording = dir.filePath("alone.mp4");
    Show show;
    show.load(0, clip);
    show.director.switchProgramToChannel(0, true);
    QVERIFY2(QTest::qWaitFor([&] { return show.director.programClock().positionMs > 300; }, 10000),
             "the channel never played");
    const std::int64_t fromNs = testsupport::MachineStallWatch::nowNs();
    QVERIFY(show.startRecording(recording));
    QTest::qWait(6000);
    QVERIFY(show.stop());
    const std::int64_t toNs = testsupport::MachineStallWatch::nowNs();

    const auto [excused, stood] = excuseBetween(fromNs, toNs);
    const QString hole = toneHoles(recording, excused, stood);
    QVERIFY2(hole.isEmpty(), qPrintable(hole));
    const int gaps = continuity::packetGaps(recording, kFps);
    QVERIFY2(gaps >= 0 && gaps <= excused, qPrintable(QString("%1 gaps in the pictures; %2").arg(gaps).arg(stood)));
}

void TestProgramContinuity::programChannelThatSendsNothing_data()
{
    QTest::addColumn<bool>("startsThere");
    QTest::newRow("cut to it and back") << false;
    QTest::newRow("on program from the start") << true;
}

void TestProgramContinuity::programChannelThatSendsNothing()
{
    // A channel whose file cannot be opened is put on program: the output
    // goes on at the frame rate (the last picture, or the idle picture when
    // there was none), and the operator is told once which channel sends
    // nothing.
    QFETCH(bool, startsThere);
    const QString clip = counterClip(0);
    QVERIFY(!clip.isEmpty());
    QTemporaryDir dir;
    const QString broken = dir.filePath("broken.mp4");
    {
        QFile f(broken);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(4096, 'x'));
    }
    const QString recording = dir.filePath("dead.mp4");
    Show show;
    show.load(0, clip);
    show.load(1, broken);
    QSignalSpy told(&show.director, &ProgramDirector::programChannelSendsNoPicture);
    show.director.switchProgramToChannel(startsThere ? 1 : 0, true);
    QTest::qWait(1000);
    const std::int64_t fromNs = testsupport::MachineStallWatch::nowNs();
    QVERIFY(show.startRecording(recording));
    if (!startsThere) {
        QTest::qWait(2000);
        show.director.switchProgramToChannel(1, true);
    }
    QTest::qWait(4000);
    QCOMPARE(told.size(), 1);
    QCOMPARE(told.first().first().toInt(), 1);
    if (!startsThere) {
        show.director.switchProgramToChannel(0, true);
        QTest::qWait(2000);
    }
    QVERIFY(show.stop());
    const std::int64_t toNs = testsupport::MachineStallWatch::nowNs();
    QCOMPARE(told.size(), 1);

    const auto [excused, stood] = excuseBetween(fromNs, toNs);
    const int gaps = continuity::packetGaps(recording, kFps);
    QVERIFY2(gaps >= 0 && gaps <= excused, qPrintable(QString("%1 gaps in the pictures; %2").arg(gaps).arg(stood)));
    // A picture at every frame interval from the start of the file.
    const testsupport::ProbedFile file = testsupport::probeFile(recording);
    QVERIFY(file.video);
    const double expected = file.video->duration() * kFps;
    QVERIFY2(file.video->duration() > 3.5 && double(file.video->packets.size()) >= expected - 1 - excused,
             qPrintable(QString("%1 pictures in %2 s; %3")
                            .arg(file.video->packets.size())
                            .arg(file.video->duration())
                            .arg(stood)));
    if (!startsThere) {
        const continuity::CounterFaults faults =
            continuity::judgeCounters(continuity::counters(recording, kWidth, kHeight), kClipFrames);
        QVERIFY2(faults.held >= 2 * kFps, qPrintable(QString("only %1 pictures stood in").arg(faults.held)));
        QVERIFY2(faults.repeats + faults.skips <= excused,
                 qPrintable(QString("%1 repeated and %2 skipped pictures: %3%4")
                                .arg(faults.repeats)
                                .arg(faults.skips)
                                .arg(faults.where, stood)));
    }
}

void TestProgramContinuity::loopingClipRunsOnThroughItsSeams_data()
{
    QTest::addColumn<bool>("withStream");
    QTest::newRow("recording alone") << false;
    // A destination paces the output: a picture late at the seam would be
    // repeated there.
    QTest::newRow("recording and a stream") << true;
}

void TestProgramContinuity::loopingClipRunsOnThroughItsSeams()
{
    // A clip looping on program through three seams: its tone never stops,
    // no picture is shown twice or passed over at a seam, and each pass
    // lasts as long as the clip.
    QFETCH(bool, withStream);
    constexpr int kLoopSeconds = 5;
    constexpr int kLoopFrames = kLoopSeconds * kFps;
    const QString clip = counterClip(0, kLoopSeconds);
    QVERIFY(!clip.isEmpty());
    QTemporaryDir dir;
    const QString recording = dir.filePath("loop.mp4");
    QUdpSocket receiver; // takes the stream in and drops it
    QVERIFY(receiver.bind(QHostAddress::LocalHost, 0));
    Show show;
    if (withStream)
        show.streamTo(receiver);
    QVERIFY2(show.playOnProgram(clip), "the channel never played");
    const std::int64_t fromNs = testsupport::MachineStallWatch::nowNs();
    QVERIFY(show.startRecording(recording));
    QTest::qWait(3 * kLoopSeconds * 1000 + 1500);
    QVERIFY(show.stop());
    const std::int64_t toNs = testsupport::MachineStallWatch::nowNs();

    const auto [excused, stood] = excuseBetween(fromNs, toNs);
    const QString hole = toneHoles(recording, excused, stood);
    QVERIFY2(hole.isEmpty(), qPrintable(hole));
    const std::vector<int> values = continuity::counters(recording, kWidth, kHeight);
    const continuity::CounterFaults faults = continuity::judgeCounters(values, kLoopFrames);
    QVERIFY2(faults.repeats + faults.skips + faults.held <= excused,
             qPrintable(QString("%1 repeated, %2 skipped and %3 held pictures: %4%5")
                            .arg(faults.repeats)
                            .arg(faults.skips)
                            .arg(faults.held)
                            .arg(faults.where, stood)));
    // Each whole pass, from one seam to the next, lasts the clip's pictures
    // (with a destination the output is paced: a seam that took longer
    // would add pictures shown again).
    std::vector<std::size_t> seams;
    for (std::size_t i = 1; i < values.size(); ++i) {
        if (values[i] == 0 && values[i - 1] == kLoopFrames - 1)
            seams.push_back(i);
    }
    QVERIFY2(seams.size() >= 3, qPrintable(QString("%1 seams recorded").arg(seams.size())));
    for (std::size_t k = 1; k < seams.size(); ++k) {
        const int length = int(seams[k] - seams[k - 1]);
        QVERIFY2(std::abs(length - kLoopFrames) <= 1 + excused,
                 qPrintable(QString("pass %1 lasted %2 pictures; %3").arg(k).arg(length).arg(stood)));
    }
}

void TestProgramContinuity::everySourceRateMovesEvenly_data()
{
    QTest::addColumn<int>("sourceFps");
    QTest::addColumn<int>("programFps");
    QTest::addColumn<bool>("withStream");
    // Slower sources held in their even cadence (1,1,1,2 / 1,1,1,1,2 /
    // 2,2,2), faster ones passed over evenly, one at the program's rate
    // with the pipeline's own jitter one picture a slot.
    QTest::newRow("24 into 30") << 24 << 30 << false;
    QTest::newRow("25 into 30") << 25 << 30 << false;
    QTest::newRow("30 into 30") << 30 << 30 << false;
    QTest::newRow("60 into 30") << 60 << 30 << false;
    QTest::newRow("30 into 60") << 30 << 60 << false;
    // A destination with the recording: the same slots for both.
    QTest::newRow("24 into 30, recording and a stream") << 24 << 30 << true;
}

void TestProgramContinuity::everySourceRateMovesEvenly()
{
    // Whatever the source's rate, the recording has one picture a slot of
    // the program's rate, stamps one interval apart, every source picture
    // held for the whole slots nearest its length, never one out of
    // order, and the tone whole.
    QFETCH(int, sourceFps);
    QFETCH(int, programFps);
    QFETCH(bool, withStream);
    constexpr int kSeconds = 8;
    const QString clip = counterClip(0, kSeconds, sourceFps);
    QVERIFY(!clip.isEmpty());
    QTemporaryDir dir;
    const QString recording = dir.filePath("rates.mp4");
    QUdpSocket receiver;
    QVERIFY(receiver.bind(QHostAddress::LocalHost, 0));
    Show show;
    if (withStream)
        show.streamTo(receiver);
    QVERIFY2(show.playOnProgram(clip), "the channel never played");
    const std::int64_t fromNs = testsupport::MachineStallWatch::nowNs();
    QVERIFY(show.startRecording(recording, programFps));
    QTest::qWait(4000);
    QVERIFY(show.stop());
    const std::int64_t toNs = testsupport::MachineStallWatch::nowNs();

    const auto [excused, stood] = excuseBetween(fromNs, toNs, programFps);
    const int holes = continuity::stampHoles(recording, programFps);
    QVERIFY2(holes >= 0 && holes <= excused,
             qPrintable(QString("%1 steps over an interval between the stamps; %2").arg(holes).arg(stood)));
    // The first half second finds the source's rate and phase, while the
    // encoder's start holds the program up.
    const std::vector<int> values = continuity::counters(recording, kWidth, kHeight);
    QVERIFY2(int(values.size()) >= 3 * programFps, qPrintable(QString("%1 pictures recorded").arg(values.size())));
    const continuity::Cadence cadence =
        continuity::judgeCadence(std::vector<int>(values.begin() + programFps / 2, values.end()),
                                 double(programFps) / sourceFps, kSeconds * sourceFps);
    // One picture a whole interval late (a preempted decoder on a shared
    // machine) costs one short-long pair; a judder is one every few slots.
    constexpr int kOneLatePicture = 1;
    QVERIFY2(cadence.back == 0 && cadence.errors <= excused + kOneLatePicture,
             qPrintable(QString("%1 out of cadence, %2 back: %3%4")
                            .arg(cadence.errors)
                            .arg(cadence.back)
                            .arg(cadence.where, stood)));
    const QString hole = toneHoles(recording, excused, stood);
    QVERIFY2(hole.isEmpty(), qPrintable(hole));
}

void TestProgramContinuity::videoOverlaysAddedOnAir_data()
{
    QTest::addColumn<bool>("withStream");
    QTest::newRow("recording alone") << false;
    QTest::newRow("recording and a stream") << true;
}

void TestProgramContinuity::videoOverlaysAddedOnAir()
{
    // Four video overlays put on program at once while it records: their
    // decoders start and their first pictures are laid in, and the
    // program's own pictures go on at every interval, none shown twice or
    // passed over.
    QFETCH(bool, withStream);
    const QString clip = counterClip(0);
    const QString overlayClip = counterClip(1000);
    QVERIFY(!clip.isEmpty() && !overlayClip.isEmpty());
    QTemporaryDir dir;
    const QString recording = dir.filePath("overlays.mp4");
    QUdpSocket receiver;
    QVERIFY(receiver.bind(QHostAddress::LocalHost, 0));
    Show show;
    if (withStream)
        show.streamTo(receiver);
    QVERIFY2(show.playOnProgram(clip), "the channel never played");
    const std::int64_t fromNs = testsupport::MachineStallWatch::nowNs();
    QVERIFY(show.startRecording(recording));
    QTest::qWait(1500);
    // Below the counter, side by side, as the operator lays them out.
    for (int i = 0; i < 4; ++i)
        show.addVideoOverlay(i + 1, overlayClip, QRectF(0.02 + 0.245 * i, 0.4, 0.22, 0.22));
    QTest::qWait(3000);
    QVERIFY(show.stop());
    const std::int64_t toNs = testsupport::MachineStallWatch::nowNs();

    const auto [excused, stood] = excuseBetween(fromNs, toNs);
    const continuity::CounterFaults faults =
        continuity::judgeCounters(continuity::counters(recording, kWidth, kHeight), kClipFrames);
    QVERIFY2(faults.repeats + faults.skips + faults.held <= excused,
             qPrintable(QString("%1 repeated, %2 skipped and %3 held pictures: %4%5")
                            .arg(faults.repeats)
                            .arg(faults.skips)
                            .arg(faults.held)
                            .arg(faults.where, stood)));
}

void TestProgramContinuity::stillPicturesKeepEverySlotWhileTheWindowWorks()
{
    // With nothing on program, and then a slideshow, the pictures are made
    // on the GUI thread's ticks. That thread works in blocks (a repaint, a
    // dialog opening) of up to most of a frame interval: the output still
    // gets a picture at every slot.
    QTemporaryDir dir;
    QStringList slides;
    for (const QColor colour : {QColor(Qt::red), QColor(Qt::green), QColor(Qt::blue)}) {
        QImage slide(320, 180, QImage::Format_RGB32);
        slide.fill(colour);
        slides << dir.filePath(QString("slide_%1.png").arg(slides.size()));
        QVERIFY(slide.save(slides.last()));
    }
    Show show;
    const std::int64_t fromNs = testsupport::MachineStallWatch::nowNs();
    QVERIFY(show.startRecording(dir.filePath("stills.mp4")));
    const OutputRouter& router = FramePipelineTestAccess::router(show.pipeline);
    const auto workInBlocks = [](int ms) {
        QElapsedTimer spent;
        spent.start();
        while (spent.elapsed() < ms) {
            QTest::qWait(70);
            QElapsedTimer block;
            block.start();
            while (block.elapsed() < 25) {
            }
        }
    };
    workInBlocks(2000);
    show.director.startImagePlayback(slides, 300, true, true);
    QVERIFY(QTest::qWaitFor([&] { return show.director.inImageMode(); }, 5000));
    workInBlocks(2000);
    show.director.stopImagePlayback(true);
    workInBlocks(1500);
    const std::uint64_t repeated = router.repeatedFrames();
    QVERIFY(show.stop());
    const auto [excused, stood] = excuseBetween(fromNs, testsupport::MachineStallWatch::nowNs());
    QVERIFY2(repeated <= std::uint64_t(excused), qPrintable(QString("%1 slots repeated a picture: %2").arg(repeated).arg(stood)));
}

QUORB_TEST_MAIN(TestProgramContinuity)
#include "tst_programcontinuity.moc"
