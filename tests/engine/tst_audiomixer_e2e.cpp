// The program audio from a channel's clip to the recorded file: a generated
// clip with a 1 kHz tone plays on channel 1, the real mixer runs on its own
// thread (without a sound server, so nothing but the tap takes its audio),
// and the pipeline's router records the program; ffmpeg measures the file.

#include "show/framepipeline.h"
#include "engine/overlaymanager.h"
#include "show/previewaudio.h"
#include "engine/previewaudiomixer.h"
#include "support/programfeed.h"
#include "support/testsupport.h"

#include <QAudioDevice>
#include <QDir>
#include <QMediaDevices>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 360;
constexpr int kFps = 30;
// The tone of the generated clip: ffmpeg's sine source at its default
// amplitude of one eighth of full scale, in mono. The decoder's resampler
// spreads a mono (centre) channel over left and right at -3 dB each.
constexpr double kToneAmplitude = 0.125 * M_SQRT1_2;
constexpr float kRecordGain = 2.0f;
// AAC twice (clip and recording) moves the peak a few tenths of a dB; a
// missing or doubled gain anywhere on the way is 6 dB.
constexpr double kLevelToleranceDb = 1.0;
// Below this the recording counts as silent (16-bit silence measures -inf;
// the encoder's dither never reaches this high).
constexpr double kSilenceDb = -80.0;
// Of the measured window's 70 blocks (1.5 s of 1024 samples), those left out
// of each figure.
constexpr int kBlocksLeftOut = 17;

struct AudioLevels {
    bool ok = false;
    double rmsDb = 0;
    double peakDb = 0;
};

double parseDb(const QString& text)
{
    if (text.contains("inf"))
        return -std::numeric_limits<double>::infinity();
    return text.toDouble();
}

// astats per block of 1024 samples (an AAC frame) over a window of the
// file's audio, leaving out the start, where the tap may still be filling.
// The peak is the loudest block's after the `leftOut` loudest, the RMS that
// of the blocks after the `leftOut` quietest (or loudest, for what is left
// of a tone after a filter took it out): with none left out, the window's
// own figures. `filter` comes before the measurement.
enum class RmsLeavesOut { Quietest, Loudest };
AudioLevels measureLevels(const QString& path, double fromSeconds, double seconds, int leftOut,
                          const QString& filter = {}, RmsLeavesOut rmsLeavesOut = RmsLeavesOut::Quietest)
{
    QByteArray out;
    testsupport::runProgram("ffmpeg",
                            {"-v", "error", "-nostats", "-ss", QString::number(fromSeconds), "-t",
                             QString::number(seconds), "-i", path, "-map", "0:a", "-af",
                             (filter.isEmpty() ? QString() : filter + ",")
                                 + "asetnsamples=n=1024:p=0,astats=metadata=1:reset=1,ametadata=print:file=-",
                             "-f", "null", "-"},
                            &out, 60000);
    struct Block {
        double peakDb = 0;
        double meanSquare = 0;
        double samples = 0;
    };
    std::vector<Block> blocks;
    for (const QByteArray& line : out.split('\n')) {
        if (line.startsWith("frame:"))
            blocks.emplace_back();
        const int eq = line.indexOf('=');
        if (blocks.empty() || eq < 0)
            continue;
        const QByteArray key = line.left(eq);
        const double value = parseDb(QString::fromLatin1(line.mid(eq + 1)));
        if (key == "lavfi.astats.Overall.Peak_level")
            blocks.back().peakDb = value;
        else if (key == "lavfi.astats.Overall.RMS_level")
            blocks.back().meanSquare = std::pow(10.0, value / 10);
        else if (key == "lavfi.astats.Overall.Number_of_samples")
            blocks.back().samples = value;
    }
    AudioLevels levels;
    if (int(blocks.size()) <= leftOut)
        return levels;
    std::sort(blocks.begin(), blocks.end(), [](const Block& a, const Block& b) { return a.peakDb < b.peakDb; });
    levels.peakDb = blocks[blocks.size() - 1 - std::size_t(leftOut)].peakDb;
    std::sort(blocks.begin(), blocks.end(), [rmsLeavesOut](const Block& a, const Block& b) {
        return rmsLeavesOut == RmsLeavesOut::Quietest ? a.meanSquare > b.meanSquare : a.meanSquare < b.meanSquare;
    });
    double sum = 0, samples = 0;
    for (std::size_t i = 0; i < blocks.size() - std::size_t(leftOut); ++i) {
        sum += blocks[i].meanSquare * blocks[i].samples;
        samples += blocks[i].samples;
    }
    if (samples <= 0)
        return levels;
    levels.ok = true;
    levels.rmsDb = 10 * std::log10(sum / samples);
    return levels;
}

// What the tap should carry for a sine of the given amplitude: the program
// bus times the record gain through the tanh soft clip, computed here on
// its own so that a wrong gain or a missing clip in the mixer shows.
void expectedToneLevels(double amplitude, double gain, double* rmsDb, double* peakDb)
{
    constexpr int kSteps = 4800;
    double sumSquares = 0;
    for (int i = 0; i < kSteps; ++i) {
        const double y = std::tanh(gain * amplitude * std::sin(2 * M_PI * i / kSteps));
        sumSquares += y * y;
    }
    *rmsDb = 20 * std::log10(std::sqrt(sumSquares / kSteps));
    *peakDb = 20 * std::log10(std::tanh(gain * amplitude));
}

} // namespace

class TestAudioMixerEndToEnd : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void recordsTheProgramChannelsTone_data();
    void recordsTheProgramChannelsTone();
};

void TestAudioMixerEndToEnd::initTestCase()
{
    // No sound server: the recording must not depend on a sound device.
    qputenv("PULSE_SERVER", QFile::encodeName("unix:" + QDir::tempPath() + "/no-such-pulse-server"));
    QVERIFY2(QMediaDevices::audioOutputs().isEmpty(), "a sound output is visible although no server may be reached");
    QVERIFY2(!testsupport::findProgram("ffmpeg").isEmpty(), "ffmpeg is missing (Debian package ffmpeg)");
}

void TestAudioMixerEndToEnd::recordsTheProgramChannelsTone_data()
{
    QTest::addColumn<float>("programGain");
    QTest::newRow("program gain 1") << 1.0f;
    QTest::newRow("program gain 0") << 0.0f;
}

void TestAudioMixerEndToEnd::recordsTheProgramChannelsTone()
{
    QFETCH(float, programGain);
    const QString clip = testsupport::clipWithAudio(10, kWidth, kHeight, kFps);
    QVERIFY(!clip.isEmpty());
    QTemporaryDir dir;

    OverlayManager overlays;
    FramePipeline pipeline;
    PreviewAudio audio(&pipeline);
    PreviewAudioMixer* mixer = audio.mixer();
    mixer->setProgramChannelGain(programGain);
    mixer->setProgramRecordLinearGain(kRecordGain);
    // The operator still monitors the channel: its audio is read either way.
    mixer->setChannelLocalGain(0, 0.5f);

    QVERIFY2(testsupport::playClipAsProgram(pipeline, &overlays, clip), "the program channel delivered no frames");

    pipeline.setOutputResolutionSelection(kWidth, kHeight);
    pipeline.setOutputFps(kFps);
    const QString recording = dir.filePath("recording.mp4");
    pipeline.setOutputPath(recording);
    pipeline.setSegmentOptions(false, 0, 0);
    QSignalSpy failures(&pipeline, &FramePipeline::programOutputTransportFailed);
    const testsupport::ProgramRecording run = testsupport::recordProgramFor(pipeline, recording, 4000);
    QVERIFY(run.started);
    QVERIFY2(run.fileOpened, "the recording file was never opened");
    QCOMPARE(run.stops, 1);
    QCOMPARE(failures.size(), 0);
    // Without a sound device nothing is played, yet the tap was filled.
    QCOMPARE(mixer->playedFrames(), std::int64_t(0));
    QVERIFY(audio.shutDown());

    // A thread of ours held off its core longer than the mixer catches up (a
    // second) loses the sound of that time, and the AAC encoder rings at the
    // edges of the hole, above the tone's peak; a busy machine may do that
    // now and then. The figures leave out a quarter of the window's blocks,
    // the loudest for the peak and the quietest for the RMS: a wrong gain
    // moves every block. A hole puts no sound into silence.
    const int leftOut = programGain != 0.0f ? kBlocksLeftOut : 0;
    const AudioLevels levels = measureLevels(recording, 1.0, 2.5, leftOut);
    QVERIFY2(levels.ok, "ffmpeg measured no audio in the recording");
    qInfo() << "program gain" << programGain << "RMS" << levels.rmsDb << "dB, peak" << levels.peakDb << "dB;"
            << leftOut << "blocks left out";
    if (programGain == 0.0f) {
        QVERIFY2(levels.peakDb < kSilenceDb, qPrintable(QString("peak %1 dB where silence was due").arg(levels.peakDb)));
        return;
    }
    double expectedRms = 0, expectedPeak = 0;
    expectedToneLevels(kToneAmplitude * programGain, kRecordGain, &expectedRms, &expectedPeak);
    qInfo() << "expected RMS" << expectedRms << "dB, peak" << expectedPeak << "dB";
    QVERIFY2(std::abs(levels.rmsDb - expectedRms) <= kLevelToleranceDb,
             qPrintable(QString("RMS %1 dB, expected %2 dB").arg(levels.rmsDb).arg(expectedRms)));
    QVERIFY2(std::abs(levels.peakDb - expectedPeak) <= kLevelToleranceDb,
             qPrintable(QString("peak %1 dB, expected %2 dB").arg(levels.peakDb).arg(expectedPeak)));

    // And it is the clip's 1 kHz tone: a band-stop around 1 kHz removes
    // nearly all of it. The clicks at the edges of a hole pass the
    // band-stop: the loudest blocks are left out of what remains.
    const AudioLevels rest = measureLevels(recording, 1.0, 2.5, leftOut,
                                           "bandreject=f=1000:width_type=h:w=200,bandreject=f=1000:width_type=h:w=200",
                                           RmsLeavesOut::Loudest);
    QVERIFY2(rest.ok, "ffmpeg measured no audio after the band-stop");
    QVERIFY2(rest.rmsDb < levels.rmsDb - 20, qPrintable(QString("%1 dB left without 1 kHz, %2 dB with it")
                                                         .arg(rest.rmsDb)
                                                         .arg(levels.rmsDb)));
}

QUORB_TEST_MAIN(TestAudioMixerEndToEnd)
#include "tst_audiomixer_e2e.moc"
