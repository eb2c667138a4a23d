// Starting the program output without a window: the rules a start follows
// (which URL fits a protocol, the recording's time-stamped name that never
// truncates an earlier run) and a whole show run headless - the pipeline,
// the program director and the arrangement runner, no main window - whose
// recording decodes whole.

#include "engine/compositioncontroller.h"
#include "show/framepipeline.h"
#include "engine/overlaymanager.h"
#include "show/previewaudio.h"
#include "engine/previewaudiomixer.h"
#include "show/programdirector.h"
#include "show/outputstart.h"
#include "schedule/arrangementrunner.h"
#include "schedule/arrangementrunnerhost.h"
#include "support/encodersinkdriver.h"
#include "support/testsupport.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QSet>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <array>
#include <cmath>

namespace {

// These dimensions are shared by the generated clips, the slide pictures and the output settings,
// and the probed recording is checked against them, so the output is expected to match its
// sources.
constexpr int kWidth = 640;
constexpr int kHeight = 360;
constexpr int kFps = 30;

// The channel strips of a show without a window: the runner's host keeps
// the channels' state as the strips would and has no overlay editor.
class StripsOnly : public ArrangementRunnerHost {
public:
    // Keeps a reference, so the director must outlive this host; HeadlessShow declares the
    // director before the strips, which builds it first and destroys it last.
    explicit StripsOnly(ProgramDirector& director) : director(director) {}

    // One slot per program channel, indexed by channel number. The director reads these slots
    // through the status reader that HeadlessShow installs.
    std::array<ProgramChannelStatus, ProgramDirector::kChannels> channels;

    void arrangementRunningChanged(bool) override {}
    // Only channels 0 to 3 report a strip. The arrangement in this file uses channels 0 and 1.
    bool hasArrangementChannelStrip(int channel) override { return channel >= 0 && channel < 4; }
    void setArrangementChannelStripLoop(int, bool) override {}
    bool arrangementSourceConflicts(const QString&, QString*) override { return false; }
    // The slot is written before the director is asked to refresh, so a refresh that reads through
    // the status reader already sees the new source.
    void setArrangementChannelStripSource(int channel, const QString& source) override
    {
        channels[std::size_t(channel)] = {source, true, 0};
        director.refreshChannelSource(channel);
    }
    // With no overlay editor reported, the overlay hooks below do nothing and creation returns
    // nullptr. The caption in the headless show is a text clip and needs none of them.
    bool hasArrangementOverlayEditor() override { return false; }
    QObject* addArrangementVideoOverlay(const QString&, QPointF) override { return nullptr; }
    QObject* addArrangementImageOverlay(const QString&, QPointF) override { return nullptr; }
    void setArrangementOverlayEditorWidth(QObject*, int) override {}
    void bindArrangementVideoOverlay(QObject*, const QString&, const QRectF&) override {}
    void bindArrangementImageOverlay(QObject*, const QString&, const QRectF&, double) override {}
    void requestArrangementOverlayRemoval(QObject*) override {}

private:
    ProgramDirector& director;
};

// Members are built in declaration order and torn down in reverse. The pipeline exists before the
// audio and the director take its address, and the strips exist before the runner takes theirs.
struct HeadlessShow {
    OverlayManager overlays;
    CompositionController composition;
    FramePipeline pipeline;
    PreviewAudio audio{&pipeline};
    ProgramDirector director{&pipeline, &composition, &overlays};
    StripsOnly strips{director};
    ArrangementRunner runner{&strips, &director};

    HeadlessShow()
    {
        // The reader captures this, so it is only valid while the show lives. It returns a copy of
        // the strip's slot for the channel.
        director.setChannelStatusReader([this](int channel) { return strips.channels[std::size_t(channel)]; });
        // Each programMoved signal makes the runner tick at once rather than on its own schedule.
        QObject::connect(&director, &ProgramDirector::programMoved, &runner, &ArrangementRunner::tickNow);
        // The director is started only after the reader and the connection are in place, so its
        // first moves already reach the runner.
        director.start();
    }
    // The audio is shut down before any member is destroyed. Its result is not checked here.
    ~HeadlessShow() { audio.shutDown(); }
};

// Returns an empty string when saving fails, which the caller tests by looking for an empty entry
// among the slides.
QString writePicture(const QString& folder, const QString& name, Qt::GlobalColor colour)
{
    QImage image(kWidth, kHeight, QImage::Format_RGB32);
    image.fill(colour);
    const QString path = QDir(folder).filePath(name);
    return image.save(path) ? path : QString();
}

} // namespace

class TestOutputStart : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void urlFitsProtocol_data();
    void urlFitsProtocol();
    void destinationReadAsTheLibraryOpensIt_data();
    void destinationReadAsTheLibraryOpensIt();
    void recordingName_data();
    void recordingName();
    void recordingNameNeverTruncatesAnEarlierRun();
    void eightKIsRefusedForEnabledRtmpRowsOnly_data();
    void eightKIsRefusedForEnabledRtmpRowsOnly();
    void headlessShowRecordsAWholeFile();
};

// Points the sound client at a socket path that does not exist. This must happen before any mixer
// is created in the tests below.
void TestOutputStart::initTestCase()
{
    // No sound server: the mixer keeps its own time, as on a machine without
    // sound.
    qputenv("PULSE_SERVER", QFile::encodeName("unix:" + QDir::tempPath() + "/no-such-pulse-server"));
    QVERIFY2(!testsupport::findProgram("ffmpeg").isEmpty(), "ffmpeg is missing (Debian package ffmpeg)");
    QVERIFY2(!testsupport::findProgram("gst-discoverer-1.0").isEmpty(),
             "gst-discoverer-1.0 is missing (Debian package gstreamer1.0-plugins-base-apps)");
}

// The rows show that protocols are compared after trimming and ignoring case, that HTTP accepts an
// https URL while RTMPS rejects plain rtmp, and that a URL without a scheme, or an empty one,
// never fits.
void TestOutputStart::urlFitsProtocol_data()
{
    QTest::addColumn<QString>("protocol");
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("fits");
    QTest::newRow("rtmp") << "RTMP" << "rtmp://host/app/key" << true;
    QTest::newRow("protocol case and blanks") << " rtmp " << "RTMP://host/app" << true;
    QTest::newRow("srt given rtmp") << "SRT" << "rtmp://host/app" << false;
    QTest::newRow("http takes https") << "HTTP" << "https://host/x" << true;
    QTest::newRow("rtmps refuses rtmp") << "RTMPS" << "rtmp://host/app" << false;
    QTest::newRow("no scheme") << "UDP" << "host:1234" << false;
    QTest::newRow("empty") << "TCP" << "" << false;
}

void TestOutputStart::urlFitsProtocol()
{
    QFETCH(QString, protocol);
    QFETCH(QString, url);
    QFETCH(bool, fits);
    QCOMPARE(streamUrlMatchesProtocol(protocol, url), fits);
}

// The media library knows its protocols in lower case only, and reads a
// pasted invisible character as part of the scheme.
void TestOutputStart::destinationReadAsTheLibraryOpensIt_data()
{
    // Each row gives the URL as typed, the URL the target must carry, and the container chosen
    // from the protocol: flv for RTMP and RTMPS, mpegts for SRT, HTTP and UDP.
    QTest::addColumn<QString>("protocol");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("opened");
    QTest::addColumn<QString>("muxer");
    QTest::newRow("RTMP") << "RTMP" << "RTMP://127.0.0.1:1935/live/Key" << "rtmp://127.0.0.1:1935/live/Key" << "flv";
    QTest::newRow("SRT") << "SRT" << " SRT://127.0.0.1:9000?passphrase=AbCdEfGhIjK"
                         << "srt://127.0.0.1:9000?passphrase=AbCdEfGhIjK" << "mpegts";
    QTest::newRow("HTTPS") << "HTTP" << "HTTPS://127.0.0.1:8443/live.ts" << "https://127.0.0.1:8443/live.ts" << "mpegts";
    QTest::newRow("Rtmps") << "RTMPS" << "Rtmps://live.example.test/app/k" << "rtmps://live.example.test/app/k" << "flv";
    // Invisible characters at the front and the back are both removed before the scheme is read.
    QTest::newRow("zero-width space and byte-order mark")
        << "UDP" << QString::fromUtf8("\u200B\uFEFFudp://127.0.0.1:5000\u200B") << "udp://127.0.0.1:5000" << "mpegts";
}

void TestOutputStart::destinationReadAsTheLibraryOpensIt()
{
    QFETCH(QString, protocol);
    QFETCH(QString, typed);
    QFETCH(QString, opened);
    QFETCH(QString, muxer);
    // One enabled destination must yield exactly one target. Only the scheme is lowercased; the
    // path, key and passphrase keep their case.
    const std::vector<StreamTarget> targets = streamTargetsFor({OutputDestinationSetting{true, protocol, typed}});
    QCOMPARE(targets.size(), std::size_t(1));
    QCOMPARE(targets.front().url, opened);
    QCOMPARE(targets.front().muxer, muxer);
}

// The stamp goes before the last dot. With no base name the name falls back to "output", a bare
// folder also gets ".mp4", and "archive.tar.gz" splits at its final dot.
void TestOutputStart::recordingName_data()
{
    QTest::addColumn<QString>("configured");
    QTest::addColumn<QString>("expected");
    QTest::newRow("base and ext") << "/rec/show.mkv" << "/rec/show_20240501_203005.mkv";
    QTest::newRow("no ext") << "/rec/show" << "/rec/show_20240501_203005";
    QTest::newRow("no base") << "/rec/.mp4" << "/rec/output_20240501_203005.mp4";
    QTest::newRow("folder only") << "/rec/" << "/rec/output_20240501_203005.mp4";
    QTest::newRow("two dots") << "/rec/archive.tar.gz" << "/rec/archive.tar_20240501_203005.gz";
}

void TestOutputStart::recordingName()
{
    QFETCH(QString, configured);
    QFETCH(QString, expected);
    // A fixed start time keeps the expected names stable from run to run.
    const QDateTime start(QDate(2024, 5, 1), QTime(20, 30, 5));
    QCOMPARE(timestampedRecordingPath(configured, start), expected);
}

void TestOutputStart::recordingNameNeverTruncatesAnEarlierRun()
{
    // The lambda stands in for a file-existence check, so no files are needed. "show_1.mkv" and
    // "show_1_2.mkv" are taken, so the next free suffix is _3.
    QSet<QString> taken{"/rec/show_1.mkv", "/rec/show_1_2.mkv"};
    auto exists = [&taken](const QString& p) { return taken.contains(p); };
    QCOMPARE(freeRecordingPath("/rec/free.mkv", exists), QString("/rec/free.mkv"));
    QCOMPARE(freeRecordingPath("/rec/show_1.mkv", exists), QString("/rec/show_1_3.mkv"));
    taken.insert("/rec/bare");
    // A name without an extension gets the suffix at its end, giving "/rec/bare_2".
    QCOMPARE(freeRecordingPath("/rec/bare", exists), QString("/rec/bare_2"));
}

void TestOutputStart::eightKIsRefusedForEnabledRtmpRowsOnly_data()
{
    // Above 4096 the encode is HEVC, which RTMP services do not take. The
    // recording's folder cannot be made here, so a start that gets past the
    // refusal fails at once, before anything is encoded.
    using Outcome = OutputStartResult::Outcome;
    // A disabled RTMP row is always present in the settings. This column only adds a second,
    // enabled row.
    QTest::addColumn<QString>("protocol"); // of a second, enabled row; empty: none
    QTest::addColumn<int>("outcome");
    QTest::newRow("an enabled RTMP row") << "RTMP" << int(Outcome::HevcToRtmp);
    QTest::newRow("an enabled RTMPS row") << "RTMPS" << int(Outcome::HevcToRtmp);
    // With only the disabled row, the HEVC check does not refuse the start, which then fails on
    // the recording folder.
    QTest::newRow("a disabled RTMP row only") << QString() << int(Outcome::StartFailed);
}

void TestOutputStart::eightKIsRefusedForEnabledRtmpRowsOnly()
{
    QFETCH(QString, protocol);
    QFETCH(int, outcome);
    QTemporaryDir dir;
    // A plain file sits where the recording's folder should be, so "not-a-folder/show.mp4" cannot
    // be created.
    QFile blocker(dir.filePath("not-a-folder"));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();

    FramePipeline pipeline;
    OutputStartSettings settings;
    // 7680 is wider than 4096, which puts this start on the HEVC path.
    settings.width = 7680;
    settings.height = 4320;
    settings.recordingEnabled = true;
    settings.recordPath = dir.filePath("not-a-folder/show.mp4");
    settings.destinations.push_back({false, "RTMP", "rtmp://127.0.0.1/live/key"});
    if (!protocol.isEmpty())
        settings.destinations.push_back({true, protocol, protocol.toLower() + "://127.0.0.1/live/key"});
    // No director is passed. The start either is refused or fails before anything is encoded.
    const OutputStartResult result = startProgramOutput(pipeline, nullptr, settings, QDateTime::currentDateTime());
    QCOMPARE(int(result.outcome), outcome);
    // Neither outcome may leave the output running.
    QVERIFY(!pipeline.isOutputRunning());
}

void TestOutputStart::headlessShowRecordsAWholeFile()
{
    const QString clipA = testsupport::clipWithAudio(10, kWidth, kHeight, kFps);
    const QString clipB = testsupport::clipVideoOnly(10, kWidth, kHeight, kFps);
    QVERIFY(!clipA.isEmpty() && !clipB.isEmpty());
    QTemporaryDir dir;
    const QStringList slides{writePicture(dir.path(), "red.png", Qt::red),
                             writePicture(dir.path(), "green.png", Qt::green)};
    QVERIFY(!slides.contains(QString()));

    // A channel, a slideshow, then another channel, with a caption over all.
    ProgramArrangement arrangement;
    SceneClip first;
    first.id = "first";
    first.channel = 0;
    first.sceneVideoPath = clipA;
    first.sceneVideoLoop = true;
    SceneClip slideshow;
    slideshow.id = "slides";
    slideshow.kind = SceneClipKind::ImagePlay;
    // The slideshow starts at 2000 ms and switches every 500 ms between the two pictures. The
    // second channel follows at 4000 ms.
    slideshow.startMs = 2000;
    slideshow.paths = slides;
    slideshow.intervalMs = 500;
    SceneClip second;
    second.id = "second";
    second.startMs = 4000;
    second.channel = 1;
    second.sceneVideoPath = clipB;
    second.sceneVideoLoop = true;
    arrangement.sceneClips = {first, slideshow, second};
    OverlayClip caption;
    caption.id = "caption";
    caption.overlayKind = OverlayClipKind::Text;
    caption.textData.text = "HEADLESS";
    arrangement.overlayClips = {caption};

    HeadlessShow show;
    OutputStartSettings settings;
    settings.width = kWidth;
    settings.height = kHeight;
    settings.rate = OutputRate{kFps, 1};
    settings.recordingEnabled = true;
    settings.recordPath = dir.filePath("show.mp4");
    // A file of an earlier run in the same second stays as it is.
    const QDateTime startTime(QDate(2024, 5, 1), QTime(20, 30, 5));
    // This carries the same stamp that startTime produces, so the start must move on to the _2
    // name and leave this file untouched.
    const QString earlier = dir.filePath("show_20240501_203005.mp4");
    {
        QFile file(earlier);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("earlier run");
    }

    // The arrangement is started before output begins, and the program must already be on channel
    // 0.
    show.runner.start(arrangement);
    QVERIFY(show.director.programChannelIndex() == 0);
    // The spy is created before the stop is requested, so the stop signal cannot be missed.
    QSignalSpy stopped(&show.pipeline, &FramePipeline::programOutputStopped);
    const OutputStartResult result = startProgramOutput(show.pipeline, &show.director, settings, startTime);
    QCOMPARE(int(result.outcome), int(OutputStartResult::Outcome::Started));
    QCOMPARE(result.recordingPath, dir.filePath("show_20240501_203005_2.mp4"));
    QVERIFY(show.pipeline.isOutputRunning());
    // The resolution is locked while output runs, and it must be unlocked again once the output
    // has stopped.
    QVERIFY(show.pipeline.isOutputResolutionLocked());

    // The runner moves the program on by itself: the slideshow (its
    // pictures read at idle priority, slow on a busy machine), then the
    // second channel.
    QTRY_VERIFY_WITH_TIMEOUT(show.director.inImageMode(), kEventuallyMs);
    QTRY_COMPARE_WITH_TIMEOUT(show.director.programChannelIndex(), 1, kEventuallyMs);
    // Records another 1.5 s of the second channel, so the file spans all three scenes.
    QTest::qWait(1500);
    show.director.stopStillPump();
    show.pipeline.stopOutputsAsync();
    // Exactly one stop signal is expected after the asynchronous stop.
    QTRY_COMPARE_WITH_TIMEOUT(stopped.size(), 1, kEventuallyMs);
    QVERIFY(!show.pipeline.isOutputResolutionLocked());

    QFile earlierFile(earlier);
    QVERIFY(earlierFile.open(QIODevice::ReadOnly));
    // The earlier run's bytes must still be there after the new recording is written.
    QCOMPARE(earlierFile.readAll(), QByteArray("earlier run"));

    const QString recording = result.recordingPath;
    const testsupport::ProbedFile probed = testsupport::probeFile(recording);
    QVERIFY2(probed.video, qPrintable(recording + ": no video"));
    QCOMPARE(probed.video->width, kWidth);
    QCOMPARE(probed.video->height, kHeight);
    // However many pictures a busy machine let the show make, they are
    // stamped one interval apart through the slideshow and both channels.
    // How many a second it keeps up is the benchmarks' figure.
    QVERIFY2(probed.video->packets.size() >= std::size_t(kFps),
             qPrintable(QString("%1 pictures recorded").arg(probed.video->packets.size())));
    // Picture stamps must be 1/30 s, about 0.0333 s, apart, within 0.002 s each.
    const QString pictureFaults = testsupport::timelineFaults(*probed.video, 1.0 / kFps, 0.002);
    QVERIFY2(pictureFaults.isEmpty(), qPrintable(recording + ": pictures: " + pictureFaults));
    const QString errors = testsupport::decodeErrors(recording);
    QVERIFY2(errors.isEmpty(), qPrintable(errors));
    // GStreamer must read the file too, and its duration must agree with the probed duration to
    // within half a second.
    const testsupport::Discovered discovered = testsupport::gstDiscover(recording);
    QVERIFY2(discovered.ok, qPrintable(discovered.report));
    QVERIFY2(std::abs(discovered.duration - testsupport::probedDuration(recording)) < 0.5, qPrintable(discovered.report));
}

QTEST_MAIN(TestOutputStart)
#include "tst_outputstart.moc"
