// The program recorded through the frame pipeline (a channel playing a clip,
// 1280x720 at 30 fps) and stopped the ways the application stops it: every
// container must end whole, read the same by FFmpeg and by GStreamer.

#include "show/framepipeline.h"
#include "engine/overlaymanager.h"
#include "show/previewaudio.h"
#include "engine/previewaudiomixer.h"
#include "output/ffmpegencodersink.h"
#include "output/iencodersink.h"
#include "support/encodersinkdriver.h"
#include "support/encodersinktestaccess.h"
#include "support/logcapture.h"
#include "support/programfeed.h"
#include "support/pulseserver.h"
#include "support/testsupport.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <condition_variable>
#include <memory>
#include <mutex>

using namespace testsupport;

namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kFps = 30;
constexpr int kRecordMs = 3000;
constexpr double kAudioVideoEndSeconds = 0.05;
constexpr double kGstDurationSlackSeconds = 0.15;

enum class StopPath { Async, AndWait, AsyncWhileClosing };

// The real encoder sink as the router sees it, counting the aborts that
// reached it. With `holdTrailer` the encode worker, once drained, waits
// before the recording's trailer until a second abort (the stop task's)
// has been through the sink: the stop then always lands while the worker
// closes.
class ObservedSink : public IEncoderSink {
public:
    explicit ObservedSink(bool holdTrailer)
        : holdTrailer(holdTrailer)
    {
    }

    bool configure(const QString& path, const std::vector<StreamTarget>& targets, OutputRate rate) override
    {
        const bool configured = sink.configure(path, targets, rate);
        // Armed only now: the configure closes the sink first, and the hold
        // there would keep the start waiting for aborts that never come.
        if (holdTrailer) {
            EncoderSinkTestAccess::setBeforeTrailerHook(sink, [this] {
                std::unique_lock<std::mutex> lock(mutex);
                heldAtTrailer = changed.wait_for(lock, std::chrono::seconds(10), [this] { return aborts >= 2; });
            });
        }
        return configured;
    }
    void setOutputSize(int w, int h) override { sink.setOutputSize(w, h); }
    void setEncoderOptions(const EncoderOptions& options) override { sink.setEncoderOptions(options); }
    void setSegmentation(const SegmentOptions& options) override { sink.setSegmentation(options); }
    bool probeEncoder(int w, int h) override { return sink.probeEncoder(w, h); }
    void setRecordingFileList(std::shared_ptr<RecordingFileList> files) override
    {
        sink.setRecordingFileList(std::move(files));
    }
    void setAudioPullCallback(AudioPullCallback callback) override { sink.setAudioPullCallback(std::move(callback)); }
    void setFatalErrorCallback(FatalErrorCallback callback) override
    {
        sink.setFatalErrorCallback(std::move(callback));
    }
    void setStatusCallback(StatusCallback callback) override { sink.setStatusCallback(std::move(callback)); }
    void setRecordingFailedCallback(RecordingFailedCallback callback) override
    {
        sink.setRecordingFailedCallback(std::move(callback));
    }
    // The router's word on each picture's time and slot.
    void setPictureTime(std::int64_t steadyNs) override { sink.setPictureTime(steadyNs); }
    void setPictureFillsIn() override { sink.setPictureFillsIn(); }
    void prepare(const FrameToken& first) override { sink.prepare(first); }
    void encodeFrame(FrameTokenPtr& frame, const std::int16_t* audio, int frames, std::int64_t generation) override
    {
        sink.encodeFrame(frame, audio, frames, generation);
    }
    void abort() override
    {
        sink.abort();
        std::lock_guard<std::mutex> lock(mutex);
        ++aborts;
        changed.notify_all();
    }
    void startNewSession() override { sink.startNewSession(); }
    void close() override { sink.close(); }

    bool wasHeldAtTrailer()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return heldAtTrailer;
    }

private:
    const bool holdTrailer;
    FfmpegEncoderSink sink;
    std::mutex mutex;
    std::condition_variable changed;
    int aborts = 0;
    bool heldAtTrailer = false;
};

// Presentation times of the decoded pictures of the first video stream.
std::vector<double> decodedPictureTimes(const QString& path)
{
    QByteArray out;
    runProgram("ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries", "frame=best_effort_timestamp_time",
                           "-of", "csv=p=0", path},
               &out, 120000);
    std::vector<double> times;
    for (const QByteArray& line : out.split('\n')) {
        bool ok = false;
        const double t = line.trimmed().toDouble(&ok);
        if (ok)
            times.push_back(t);
    }
    return times;
}

} // namespace

class TestRecordingStop : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void stopEndsTheFileWhole_data();
    void stopEndsTheFileWhole();

private:
    PulseServer m_pulse;
    std::unique_ptr<OverlayManager> m_overlays;
    std::unique_ptr<FramePipeline> m_pipeline;
    std::unique_ptr<PreviewAudio> m_audio;
    bool m_holdNextTrailer = false;
    std::shared_ptr<ObservedSink> m_lastSink;
};

void TestRecordingStop::initTestCase()
{
    // The mixer's audio clock needs a sound device that takes audio.
    QVERIFY2(m_pulse.start(), qPrintable(m_pulse.errorString()));
    QVERIFY2(!findProgram("ffmpeg").isEmpty(), "ffmpeg is missing (Debian package ffmpeg)");
    QVERIFY2(!findProgram("gst-discoverer-1.0").isEmpty(),
             "gst-discoverer-1.0 is missing (Debian package gstreamer1.0-plugins-base-apps)");
    const QString clip = clipWithAudio(10);
    QVERIFY(!clip.isEmpty());

    m_overlays = std::make_unique<OverlayManager>();
    m_pipeline = std::make_unique<FramePipeline>(
        [this]() -> std::shared_ptr<IEncoderSink> {
            m_lastSink = std::make_shared<ObservedSink>(m_holdNextTrailer);
            return m_lastSink;
        },
        nullptr);
    m_audio = std::make_unique<PreviewAudio>(m_pipeline.get());
    QVERIFY2(playClipAsProgram(*m_pipeline, m_overlays.get(), clip), "the program channel delivered no frames");
    // The channel plays by the sound device's clock, which moves by fits
    // while the test server's null sink first fills its buffer.
    QTRY_VERIFY_WITH_TIMEOUT(m_audio->mixer()->playedFrames() > 0, kEventuallyMs);
    QTest::qWait(1500);
    m_pipeline->setOutputResolutionSelection(kWidth, kHeight);
    m_pipeline->setOutputFps(kFps);
    m_pipeline->setSegmentOptions(false, 0, 0);
    m_pipeline->setStreamTargets({});
    // A first short run warms the encoder, so that the table's first row
    // does not start with a backlog.
    QTemporaryDir warmUp;
    m_pipeline->setOutputPath(warmUp.filePath("warm-up.mkv"));
    QVERIFY(m_pipeline->startOutputs());
    QTest::qWait(1000);
    m_pipeline->stopOutputsAndWait();
}

void TestRecordingStop::cleanupTestCase()
{
    if (m_pipeline)
        m_pipeline->stopOutputsAndWait();
    // The preview audio goes first: it unlinks itself from the pipeline.
    m_audio.reset();
    m_pipeline.reset();
    m_overlays.reset();
    m_pulse.stop();
}

void TestRecordingStop::stopEndsTheFileWhole_data()
{
    QTest::addColumn<QString>("suffix");
    QTest::addColumn<int>("path");
    const QStringList suffixes{"mp4", "mov", "mkv", "flv", "ts"};
    for (const QString& suffix : suffixes) {
        QTest::addRow("%s async stop", qPrintable(suffix)) << suffix << int(StopPath::Async);
        QTest::addRow("%s stop and wait", qPrintable(suffix)) << suffix << int(StopPath::AndWait);
        QTest::addRow("%s async stop while closing", qPrintable(suffix)) << suffix << int(StopPath::AsyncWhileClosing);
    }
}

void TestRecordingStop::stopEndsTheFileWhole()
{
    QFETCH(QString, suffix);
    QFETCH(int, path);
    const auto stopPath = StopPath(path);
    QTemporaryDir dir;
    const QString recording = dir.filePath("program." + suffix);
    m_pipeline->setOutputPath(recording);
    m_holdNextTrailer = stopPath == StopPath::AsyncWhileClosing;

    LogCapture log;
    QSignalSpy failures(m_pipeline.get(), &FramePipeline::programOutputTransportFailed);
    // The recording holds the program from its start: from the first
    // picture composed after the router runs, somewhere within the start
    // call. The file itself opens later, with the first picture encoded,
    // after the encoder and the file are set up however long that takes,
    // and the slots meanwhile are filled then.
    QElapsedTimer sinceBeforeStart;
    sinceBeforeStart.start();
    QVERIFY(m_pipeline->startOutputs());
    QElapsedTimer sinceStarted;
    sinceStarted.start();
    QTRY_VERIFY2_WITH_TIMEOUT(QFile::exists(recording), "the recording file was never opened", 60000);
    QTest::qWait(kRecordMs);

    QSignalSpy stopped(m_pipeline.get(), &FramePipeline::programOutputStopped);
    // The shortest and the longest the recording can have run.
    double recordedAtLeast = 0;
    double recordedAtMost = 0;
    if (stopPath == StopPath::AndWait) {
        recordedAtLeast = sinceStarted.elapsed() / 1000.0;
        recordedAtMost = sinceBeforeStart.elapsed() / 1000.0;
        m_pipeline->stopOutputsAndWait();
    } else {
        recordedAtLeast = sinceStarted.elapsed() / 1000.0;
        m_pipeline->stopOutputsAsync();
        recordedAtMost = sinceBeforeStart.elapsed() / 1000.0;
        QTRY_COMPARE_WITH_TIMEOUT(stopped.size(), 1, 60000);
    }
    QCOMPARE(failures.size(), 0);
    if (stopPath == StopPath::AsyncWhileClosing)
        QVERIFY2(m_lastSink->wasHeldAtTrailer(), "the stop task's abort never reached the closing sink");

    QCOMPARE(log.count("Immediate exit requested"), 0);
    QCOMPARE(log.count("left in the queue"), 0);
    QCOMPARE(log.count("av_write_trailer failed"), 0);
    QCOMPARE(decodeErrors(recording), QString());

    const double duration = probedDuration(recording);
    const auto streams = probePackets(recording);
    const ProbedStream* video = findStream(streams, "video");
    const ProbedStream* audio = findStream(streams, "audio");
    QVERIFY(video && audio);
    // How long the file lasts against the test's clock depends on how soon
    // the encoder opened and the stop reached the worker, which a busy
    // machine moves: it is printed, not judged. The file holds the program
    // from before the wait to its end, less what a worker at most a second
    // behind (its queue's length) had not taken up at the stop.
    qInfo("%s: %.3f s for %.3f..%.3f s of recording", QTest::currentDataTag(), duration, recordedAtLeast,
          recordedAtMost);
    QVERIFY2(duration >= kRecordMs / 1000.0 - 1.0,
             qPrintable(QString("duration %1 s for %2..%3 s of recording; video %4..%5 s in %6 packets, audio %7..%8 s")
                            .arg(duration)
                            .arg(recordedAtLeast)
                            .arg(recordedAtMost)
                            .arg(video->start())
                            .arg(video->end())
                            .arg(video->packets.size())
                            .arg(audio->start())
                            .arg(audio->end())));
    // The file lasts as long as its pictures, one interval each (the first
    // lasts longer in MP4 and MOV, below).
    QVERIFY2(std::abs(duration - double(video->packets.size()) / kFps) <= 2.0 / kFps + kAudioVideoEndSeconds,
             qPrintable(QString("%1 s for %2 pictures").arg(duration).arg(video->packets.size())));
    QCOMPARE(QSize(video->width, video->height), QSize(kWidth, kHeight));
    // One picture at every interval, however long the encoder took to
    // open. FLV counts milliseconds. In MP4 and MOV the first picture lasts
    // longer by the AAC encoder's priming (how the muxer lines the tracks
    // up): the steps are judged from the second picture on.
    for (std::size_t i = 2; i < video->packets.size(); ++i) {
        const double step = video->packets[i].pts - video->packets[i - 1].pts;
        QVERIFY2(std::abs(step - 1.0 / kFps) < 0.002,
                 qPrintable(QString("picture %1 of %2 comes %3 s after the one before")
                                .arg(i)
                                .arg(video->packets.size())
                                .arg(step)));
    }
    QVERIFY2(std::abs(audio->duration() - video->duration()) <= kAudioVideoEndSeconds,
             qPrintable(QString("audio lasts %1 s, video %2 s").arg(audio->duration()).arg(video->duration())));

    // The last second holds pictures that decode (a cut file stops early).
    const std::vector<double> pictures = decodedPictureTimes(recording);
    QVERIFY(!pictures.empty());
    const double lastSecondFrom = pictures.front() + duration - 1.0;
    const auto inLastSecond = std::count_if(pictures.begin(), pictures.end(),
                                            [&](double t) { return t >= lastSecondFrom; });
    QVERIFY2(inLastSecond >= kFps / 2, qPrintable(QString("%1 pictures in the last second").arg(inLastSecond)));

    if (suffix == "mp4" || suffix == "mov" || suffix == "mkv") {
        const Discovered gst = gstDiscover(recording);
        QVERIFY2(gst.ok, qPrintable(gst.report));
        QVERIFY2(std::abs(gst.duration - duration) <= kGstDurationSlackSeconds,
                 qPrintable(QString("GStreamer reads %1 s of %2 s").arg(gst.duration).arg(duration)));
        QVERIFY2(gst.seekable, qPrintable(gst.report));
    }
}

QUORB_TEST_MAIN(TestRecordingStop)
#include "tst_recordingstop.moc"
