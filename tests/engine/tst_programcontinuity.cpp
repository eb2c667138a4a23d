// What goes on air never breaks: a show without a window (the pipeline, the
// program director and the real mixer on its thread, without a sound server)
// records clips that carry a continuous tone and a frame counter, and the
// file is judged alone, by what holds however busy the machine is: the sound
// unbroken beside the pictures, a picture stamped at every interval, none
// shown out of order. How often a picture is repeated or passed over depends on how late
// the machine runs the show; the exact cadence is the business of the
// tests that step the router's and the director's clocks by hand.

#include "engine/compositioncontroller.h"
#include "engine/mediaoverlaydata.h"
#include "engine/overlaymanager.h"
#include "engine/previewaudiomixer.h"
#include "show/framepipeline.h"
#include "show/previewaudio.h"
#include "show/programdirector.h"
#include "support/continuity.h"
#include "support/encodersinkdriver.h"
#include "support/programdirectortestaccess.h"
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
constexpr double kSoundFrameSeconds = testsupport::kAacFrameSeconds;
constexpr double kStampRoundingSeconds = testsupport::kFileStampRoundingSeconds;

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
        return QTest::qWaitFor(
            [&] { return ProgramDirectorTestAccess::programClock(director).positionMs > 300; }, 10000);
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

// What is wrong with the recording's sound; empty when it runs unbroken
// beside the pictures to their end: its stamps one sound frame apart and
// its end with theirs. (Whether the tone in it has dropouts depends on how
// late the machine ran the mixer: the continuity bench tells.)
QString soundFaults(const QString& recording)
{
    const testsupport::ProbedFile file = testsupport::probeFile(recording);
    if (!file.audio || !file.video)
        return "the recording's sound or pictures could not be read";
    const QString faults = testsupport::timelineFaults(*file.audio, kSoundFrameSeconds, kStampRoundingSeconds);
    if (!faults.isEmpty())
        return "sound: " + faults;
    if (!testsupport::endTogether(*file.audio, *file.video, 1.0 / kFps + kSoundFrameSeconds))
        return testsupport::endsText(*file.audio, *file.video);
    return {};
}

// Where a clip's pictures go back, other than at its loop's seam: a picture
// shown out of order. Empty when none does.
QString shownOutOfOrder(const std::vector<int>& values, int clipFrames)
{
    const continuity::Cadence cadence = continuity::judgeCadence(values, 1.0, clipFrames);
    return cadence.back == 0 ? QString() : QString("%1 steps back: %2").arg(cadence.back).arg(cadence.where);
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
    qputenv("PULSE_SERVER", QFile::encodeName("unix:" + QDir::tempPath() + "/no-such-pulse-server"));
    QVERIFY2(!testsupport::findProgram("ffmpeg").isEmpty(), "ffmpeg is missing (Debian package ffmpeg)");
    QDir().mkpath(testsupport::fixtureDir());
}

void TestProgramContinuity::recordingAloneKeepsTheToneWhole()
{
    // A show that only records: the program's sound runs on beside the
    // pictures, whatever their timing does.
    const QString clip = counterClip(0);
    QVERIFY(!clip.isEmpty());
    QTemporaryDir dir;
    const QString recording = dir.filePath("alone.mp4");
    Show show;
    show.load(0, clip);
    show.director.switchProgramToChannel(0, true);
    QVERIFY2(QTest::qWaitFor(
                 [&] { return ProgramDirectorTestAccess::programClock(show.director).positionMs > 300; }, 10000),
             "the channel never played");
    QVERIFY(show.startRecording(recording));
    QTest::qWait(6000);
    QVERIFY(show.stop());

    const QString hole = soundFaults(recording);
    QVERIFY2(hole.isEmpty(), qPrintable(hole));
    const int gaps = continuity::packetGaps(recording, kFps);
    QCOMPARE(gaps, 0);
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
    QCOMPARE(told.size(), 1);

    // A picture at every frame interval from the start of the file, while
    // the channel sent nothing too.
    QCOMPARE(continuity::packetGaps(recording, kFps), 0);
    const testsupport::ProbedFile file = testsupport::probeFile(recording);
    QVERIFY(file.video);
    const QString stampFaults = testsupport::timelineFaults(*file.video, 1.0 / kFps, kStampRoundingSeconds);
    QVERIFY2(stampFaults.isEmpty(), qPrintable(stampFaults));
    if (!startsThere) {
        // The channel's last picture stood in while it sent nothing.
        const std::vector<int> values = continuity::counters(recording, kWidth, kHeight);
        const continuity::CounterFaults faults = continuity::judgeCounters(values, kClipFrames);
        QVERIFY2(faults.held > 0, "no picture stood in");
        const QString back = shownOutOfOrder(values, kClipFrames);
        QVERIFY2(back.isEmpty(), qPrintable(back));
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
    // A clip looping on program through its seams: its sound never stops,
    // a picture is stamped at every interval, and the clip starts again at
    // each seam without a picture out of order.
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
    QVERIFY(show.startRecording(recording));
    // The show runs until the program has gone through two seams and a
    // second beyond, however long a busy machine takes for that.
    int seamsShown = 0;
    int picturesSinceSeam = 0;
    std::int64_t lastPts = -1;
    QObject::connect(&show.pipeline, &FramePipeline::baseFrameReady, &show.director, [&](FrameTokenPtr frame) {
        if (!frame)
            return;
        if (frame->ptsUs < lastPts) {
            ++seamsShown;
            picturesSinceSeam = 0;
        }
        ++picturesSinceSeam;
        lastPts = frame->ptsUs;
    });
    QVERIFY2(QTest::qWaitFor([&] { return seamsShown >= 2 && picturesSinceSeam >= kFps; }, 120000),
             qPrintable(QString("%1 seams shown").arg(seamsShown)));
    QVERIFY(show.stop());

    const QString hole = soundFaults(recording);
    QVERIFY2(hole.isEmpty(), qPrintable(hole));
    QCOMPARE(continuity::stampHoles(recording, kFps), 0);
    // The clip went on through its seams: it began again from its start,
    // and no picture came out of order.
    const std::vector<int> values = continuity::counters(recording, kWidth, kHeight);
    int seams = 0;
    for (std::size_t i = 1; i < values.size(); ++i) {
        if (values[i] >= 0 && values[i - 1] >= 0 && values[i] < values[i - 1])
            ++seams;
    }
    QVERIFY2(seams >= 2, qPrintable(QString("%1 seams recorded").arg(seams)));
    const QString back = shownOutOfOrder(values, kLoopFrames);
    QVERIFY2(back.isEmpty(), qPrintable(back));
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
    // the program's rate, stamps one interval apart, never a source picture
    // out of order, and the sound whole.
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
    QVERIFY(show.startRecording(recording, programFps));
    QTest::qWait(4000);
    QVERIFY(show.stop());

    QCOMPARE(continuity::stampHoles(recording, programFps), 0);
    const std::vector<int> values = continuity::counters(recording, kWidth, kHeight);
    QVERIFY2(int(values.size()) >= programFps, qPrintable(QString("%1 pictures recorded").arg(values.size())));
    // The first half second finds the source's rate and phase.
    const continuity::Cadence cadence =
        continuity::judgeCadence(std::vector<int>(values.begin() + programFps / 2, values.end()),
                                 double(programFps) / sourceFps, kSeconds * sourceFps);
    QVERIFY2(cadence.back == 0, qPrintable(QString("%1 back: %2").arg(cadence.back).arg(cadence.where)));
    const QString hole = soundFaults(recording);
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
    // program's own pictures go on at every interval, none out of order.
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
    QVERIFY(show.startRecording(recording));
    QTest::qWait(1500);
    // Below the counter, side by side, as the operator lays them out.
    for (int i = 0; i < 4; ++i)
        show.addVideoOverlay(i + 1, overlayClip, QRectF(0.02 + 0.245 * i, 0.4, 0.22, 0.22));
    QTest::qWait(3000);
    QVERIFY(show.stop());

    QCOMPARE(continuity::stampHoles(recording, kFps), 0);
    const QString back = shownOutOfOrder(continuity::counters(recording, kWidth, kHeight), kClipFrames);
    QVERIFY2(back.isEmpty(), qPrintable(back));
}

void TestProgramContinuity::stillPicturesKeepEverySlotWhileTheWindowWorks()
{
    // With nothing on program, and then a slideshow, the pictures are made
    // on the GUI thread's ticks. That thread works in blocks (a repaint, a
    // dialog opening) of up to most of a frame interval: the output still
    // gets a picture stamped at every slot. (Whether each slot got a picture
    // of its own rather than the last one again depends on how late the
    // machine ran the ticks.)
    QTemporaryDir dir;
    QStringList slides;
    for (const QColor colour : {QColor(Qt::red), QColor(Qt::green), QColor(Qt::blue)}) {
        QImage slide(320, 180, QImage::Format_RGB32);
        slide.fill(colour);
        slides << dir.filePath(QString("slide_%1.png").arg(slides.size()));
        QVERIFY(slide.save(slides.last()));
    }
    Show show;
    const QString recording = dir.filePath("stills.mp4");
    QVERIFY(show.startRecording(recording));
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
    QVERIFY(show.stop());
    QCOMPARE(continuity::packetGaps(recording, kFps), 0);
    QCOMPARE(continuity::stampHoles(recording, kFps), 0);
}

QUORB_TEST_MAIN(TestProgramContinuity)
#include "tst_programcontinuity.moc"
