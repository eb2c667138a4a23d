// Everything real: a generated clip decoded by a channel decoder, a text and
// an image overlay composed, the program recorded and streamed to a local
// RTMP receiver at 1280x720 30 fps, both results probed.

#include "show/framepipeline.h"
#include "engine/overlaymanager.h"
#include "show/previewaudio.h"
#include "engine/previewaudiomixer.h"
#include "output/streamtarget.h"
#include "support/encodersinkdriver.h"
#include "support/nginxrtmp.h"
#include "support/programfeed.h"
#include "support/pulseserver.h"
#include "support/testsupport.h"

#include <QImage>
#include <QJsonArray>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <algorithm>
#include <vector>

namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kFps = 30;
const QColor kImageColour(255, 128, 0); // in no bar of the test picture
const QColor kTextBoxColour(0, 96, 255);
constexpr int kClockSettleMs = 1500;

// Share of pixels in the rectangle within `tolerance` of the colour.
double shareOfColour(const QImage& image, const QRect& area, const QColor& colour, int tolerance = 48)
{
    int hits = 0, total = 0;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            const QColor c = image.pixelColor(x, y);
            ++total;
            if (std::abs(c.red() - colour.red()) <= tolerance && std::abs(c.green() - colour.green()) <= tolerance
                && std::abs(c.blue() - colour.blue()) <= tolerance)
                ++hits;
        }
    }
    return total ? double(hits) / total : 0.0;
}

// Mean volume in dB of the file's audio, or 0 when it cannot be measured.
double meanVolumeDb(const QString& path)
{
    QByteArray out;
    testsupport::runProgram("ffmpeg", {"-v", "info", "-nostats", "-i", path, "-map", "0:a", "-af", "volumedetect",
                                       "-f", "null", "-"},
                            &out, 60000);
    const QRegularExpression re("mean_volume: (-?[0-9.]+) dB");
    const auto match = re.match(QString::fromUtf8(out));
    return match.hasMatch() ? match.captured(1).toDouble() : 0.0;
}

} // namespace

class TestFramePipelineEndToEnd : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void recordsAndStreamsTheComposedProgram();

private:
    // What holds of a file however busy the machine was: however many
    // pictures the run made, they are stamped one interval apart and never
    // backwards, the sound runs unbroken beside them to their end, and the
    // file lasts as long as its pictures.
    void checkOutputFile(const QString& path);

    testsupport::PulseServer m_pulse;
};

void TestFramePipelineEndToEnd::initTestCase()
{
    // The mixer's audio clock needs a sound device that takes audio.
    QVERIFY2(m_pulse.start(), qPrintable(m_pulse.errorString()));
    QVERIFY2(!testsupport::findProgram("ffmpeg").isEmpty(), "ffmpeg is missing (Debian package ffmpeg)");
}

void TestFramePipelineEndToEnd::cleanupTestCase() { m_pulse.stop(); }

void TestFramePipelineEndToEnd::recordsAndStreamsTheComposedProgram()
{
    const QString clip = testsupport::clipWithAudio(10, kWidth, kHeight, kFps);
    QVERIFY(!clip.isEmpty());
    QTemporaryDir dir;
    const QString imagePath = dir.filePath("overlay.png");
    {
        // The box's own shape, so the picture fills it.
        QImage image(256, 180, QImage::Format_RGBA8888);
        image.fill(kImageColour);
        QVERIFY(image.save(imagePath));
    }

    const quint16 port = testsupport::freeTcpPort();
    const QString streamUrl = QString("rtmp://127.0.0.1:%1/live/e2e").arg(port);
    const QString serverDir = dir.filePath("rtmp");
    testsupport::PeerProcess server;
    QVERIFY2(testsupport::startNginxRtmp(server, serverDir, {port, 0}), qPrintable(server.errorString()));

    OverlayManager overlays;
    TextOverlayData text;
    text.id = 1;
    text.text = QStringLiteral("QUOrbel live");
    text.posX = 0.05;
    text.posY = 0.05;
    text.fontColor = Qt::white;
    text.backgroundEnabled = true;
    text.backgroundColor = kTextBoxColour;
    text.backgroundPadding = 10;
    overlays.setTextOverlay(text);
    MediaOverlayData image;
    image.id = 2;
    image.kind = MediaOverlayData::kImage;
    image.path = imagePath;
    image.rect = QRectF(0.70, 0.60, 0.20, 0.25);
    QVERIFY(overlays.setMediaOverlay(image));
    QTRY_VERIFY_WITH_TIMEOUT(!overlays.imageOverlayImage(2).isNull(), kEventuallyMs);

    FramePipeline pipeline;
    PreviewAudio audio(&pipeline);

    QVERIFY2(testsupport::playClipAsProgram(pipeline, &overlays, clip), "the program channel delivered no frames");
    // The channel plays by the sound device's clock. The test server's null
    // sink takes audio in blocks and first fills its buffer, so the clock
    // moves by fits at first: let it settle as it has long done when an
    // operator starts output.
    QTRY_VERIFY_WITH_TIMEOUT(audio.mixer()->playedFrames() > 0, kEventuallyMs);
    QTest::qWait(kClockSettleMs);

    pipeline.setOutputResolutionSelection(kWidth, kHeight);
    pipeline.setOutputFps(kFps);
    const QString recording = dir.filePath("recording.mp4");
    pipeline.setOutputPath(recording);
    pipeline.setSegmentOptions(false, 0, 0); // one file under the given name
    pipeline.setStreamTargets({StreamTarget{streamUrl, "flv", 0}});
    QSignalSpy statuses(&pipeline, &FramePipeline::programStreamStatusChanged);
    QSignalSpy failures(&pipeline, &FramePipeline::programOutputTransportFailed);
    const testsupport::ProgramRecording run = testsupport::recordProgramFor(pipeline, recording, 4000);
    QVERIFY(run.started);
    QVERIFY2(run.fileOpened, "the recording file was never opened");
    QCOMPARE(run.stops, 1);
    QCOMPARE(failures.size(), 0);
    QVERIFY(audio.shutDown());

    checkOutputFile(recording);
    if (QTest::currentTestFailed())
        return;

    // A decoded frame carries both overlays.
    const QString still = dir.filePath("still.png");
    QCOMPARE(testsupport::runProgram("ffmpeg", {"-v", "error", "-ss", "2", "-i", recording, "-frames:v", "1", "-y",
                                                still}),
             0);
    const QImage frame(still);
    QCOMPARE(frame.size(), QSize(kWidth, kHeight));
    const QRect imageBox(int(0.70 * kWidth) + 8, int(0.60 * kHeight) + 8, int(0.20 * kWidth) - 16,
                         int(0.25 * kHeight) - 16);
    QVERIFY2(shareOfColour(frame, imageBox, kImageColour) > 0.9, "the image overlay is missing");
    // Just left of and above the text lies the padding of its box.
    const QRect padding(int(0.05 * kWidth) - 12, int(0.05 * kHeight) - 12, 8, 8);
    QVERIFY2(shareOfColour(frame, padding, kTextBoxColour) > 0.9, "the text overlay's box is missing");

    // The stream: the server's own recording of what it received.
    QTest::qWait(500); // the server closes its file once the publisher has left
    server.stop();
    const QStringList streamed = testsupport::nginxRecordings(serverDir);
    const bool wentOnline = std::any_of(statuses.begin(), statuses.end(), [](const QList<QVariant>& args) {
        return args.value(0).toInt() == 0 && args.value(1).toString() == "online";
    });
    QVERIFY2(wentOnline && !streamed.isEmpty(),
             "the stream destination never went online");
    checkOutputFile(streamed.last());
    // The plain CLI refuses a video decoding time that does not rise.
    QByteArray errors;
    testsupport::runProgram("ffmpeg", {"-v", "error", "-nostdin", "-i", streamed.last(), "-f", "null", "-"}, &errors,
                            120000);
    QVERIFY2(errors.trimmed().isEmpty(), errors.constData());
}

void TestFramePipelineEndToEnd::checkOutputFile(const QString& path)
{
    const QString faults = testsupport::recordedShowFaults(path, QSize(kWidth, kHeight), kFps);
    QVERIFY2(faults.isEmpty(), qPrintable(faults));
    // The program audio is the clip's tone, not silence.
    const double volume = meanVolumeDb(path);
    QVERIFY2(volume < 0 && volume > -50, qPrintable(QString("%1: mean volume %2 dB").arg(path).arg(volume)));
}

QUORB_TEST_MAIN(TestFramePipelineEndToEnd)
#include "tst_framepipeline_e2e.moc"
