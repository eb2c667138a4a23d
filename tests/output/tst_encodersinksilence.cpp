// The encoder sink when the program sound does not come: it waits for the
// sound up to a second behind the pictures, and past that fills in silence
// up to exactly a second behind, so the sound's stamps stay with the
// pictures. The sink reads a clock the test steps by hand, one frame
// interval a picture, so the picture where it decides is known exactly.

#include "base/clock.h"
#include "output/ffmpegencodersink.h"
#include "support/encodersinkdriver.h"
#include "support/encodersinktestaccess.h"
#include "support/testsupport.h"

#include <QTemporaryDir>
#include <QtTest>

#include <cstdint>

using namespace testsupport;

namespace {

constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr int kFps = 30;
constexpr std::int64_t kFrameNs = 1'000'000'000 / kFps;
constexpr std::int64_t kSoundRate = 48000;
// The sink asks for the sound this far behind its pictures' media time.
constexpr std::int64_t kSlackNs = 30'000'000;
constexpr std::int64_t kLagAllowedFrames = kSoundRate; // a second

} // namespace

class TestEncoderSinkSilence : public QObject {
    Q_OBJECT
private slots:
    void silenceOnlyPastASecondWithoutSound_data();
    void silenceOnlyPastASecondWithoutSound();
};

void TestEncoderSinkSilence::silenceOnlyPastASecondWithoutSound_data()
{
    QTest::addColumn<int>("soundFromPicture"); // -1: never
    QTest::addColumn<int>("firstSilentPicture"); // -1: none
    // 1033 ms of pictures is the first media time whose sound, asked for
    // 30 ms behind, lies more than a second back.
    QTest::newRow("no sound at all") << -1 << 31;
    QTest::newRow("sound from a little under a second on") << 30 << -1;
    QTest::newRow("sound from just past a second on") << 40 << 31;
}

void TestEncoderSinkSilence::silenceOnlyPastASecondWithoutSound()
{
    QFETCH(int, soundFromPicture);
    QFETCH(int, firstSilentPicture);
    constexpr int kPictures = 60;

    QTemporaryDir dir;
    ManualClock clock(5'000'000'000);
    FfmpegEncoderSink sink(clock);
    QVERIFY(sink.configure(dir.filePath("silence.mp4"), {}, OutputRate::fromFps(kFps)));
    sink.setOutputSize(kWidth, kHeight);
    sink.setEncoderOptions({0, 2, EncoderOptions::SoftwareOnly, 0});
    int picture = 0;
    std::int64_t given = 0;
    TonePuller tone;
    sink.setAudioPullCallback([&](std::int16_t* dst, int frames, std::int64_t) {
        if (soundFromPicture < 0 || picture < soundFromPicture)
            return 0;
        tone(dst, frames);
        given += frames;
        return frames;
    });
    sink.probeEncoder(kWidth, kHeight);

    int firstSilent = -1;
    for (picture = 0; picture < kPictures; ++picture) {
        FrameTokenPtr frame = makeRgbaFrame(kWidth, kHeight, picture);
        sink.encodeFrame(frame, nullptr, 0, 1);
        const std::int64_t taken = EncoderSinkTestAccess::audioFramesTaken(sink);
        const std::int64_t silence = taken - given;
        const std::int64_t wantedUpTo =
            (EncoderSinkTestAccess::mediaNs(sink) - kSlackNs) * kSoundRate / 1'000'000'000;
        if (silence > 0 && firstSilent < 0) {
            firstSilent = picture;
            // Made up to exactly a second behind the pictures, no further.
            QCOMPARE(taken, wantedUpTo - kLagAllowedFrames);
        }
        // Never more than a second behind, however long the sound stays away.
        QVERIFY2(wantedUpTo - taken <= kLagAllowedFrames,
                 qPrintable(QString("picture %1: sound %2 frames behind").arg(picture).arg(wantedUpTo - taken)));
        clock.advanceNs(kFrameNs);
    }
    sink.close();
    QCOMPARE(firstSilent, firstSilentPicture);
}

QUORB_TEST_MAIN(TestEncoderSinkSilence)
#include "tst_encodersinksilence.moc"
