/*
 * Exercises the FFmpeg-backed video decoder and the playback rules it uses. Source changes are
 * tested for which requested sources actually open and how the generation counter moves, and table
 * rows drive playbackrules::applyRequest through seek, flush and ended-state cases. Other tests
 * cover output-size clamping against the frame pool, open failures and their reasons, prompt stops
 * while a network open stalls, and AV1 software fallback. Live senders, a SOCKS relay and fake
 * capture devices check that stamped pictures and audio arrive, and the decoder-thread rule is
 * checked per size and core count. Most tests build a DecoderRig, set a source, then poll its
 * picture and signal recorders with timeouts; initTestCase must register the fake devices before
 * any capture row runs.
 */
#include "decodertestkit.h"
#include "input/playbackrules.h"
#include "net/networkproxysettings.h"
#include "support/testsupport.h"
#include "platform/capturedevices.h"
#include "support/proxypeers.h"

#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

using decodertest::audioArrives;
using testsupport::PeerProcess;

// One row of the playback-request table: the state before a request, or
// the state it leaves (durationMs and looping then unused).
struct State {
    // Defaults to -1; every input row built by st() sets 10000, so "near the end" is measured
    // against 10 s.
    qint64 durationMs = -1;
    qint64 positionMs = 0;
    bool playing = false;
    // A value of -1 means nothing was requested since the source changed, and the "first start
    // after a source change" row shows that this alone forces a seek.
    qint64 lastRequestedMs = -1;
    // Only the playedOn row sets this, to 4000, so that a request can be judged against where the
    // pictures are rather than against the last request.
    qint64 shownMs = -1;
    bool endedOnce = false;
    bool looping = false;
    // Output-only: compared with PlaybackOutcome::requestSeek and flushAudio, never fed into the
    // rules.
    bool seekRequested = false;
    bool flushAudioRequested = false;
};
// Both types must be known to the meta-type system before they can serve as QTest data columns
// read back with QFETCH.
Q_DECLARE_METATYPE(State)
Q_DECLARE_METATYPE(FailureReason)

namespace {

// First argument of every FramePool the tests build directly, outside DecoderRig.
constexpr int kPoolCapacity = 8;
// Bounds the wait for the decode thread to block in the held picture callback; the first open of a
// clip can take a while.
constexpr int kOpenTimeoutMs = 20000;

// The camera name mixes spaces, a colon, a backslash and non-ASCII text, and the microphone name
// contains '&'. Both must survive percent-encoding into a source query, where a raw '&' would
// split the item.
const QString kFakeCamera = QStringLiteral("Fake Cam:1 \\ 摄像头");
const QString kFakeMicrophone = QStringLiteral("Fake Mic & Co");

// QUrl::toPercentEncoding leaves only unreserved characters as they are, so '&', '=', '?', '%' and
// spaces in names become %XX escapes; the UTF-8 bytes are read back as a QString.
QString percent(const QString& s) { return QString::fromUtf8(QUrl::toPercentEncoding(s)); }

QString fakeCameraSource(bool withOwnMicrophone, bool withSeparateMicrophone)
{
    // The camera name is always present; the two flags add either the camera's own audio item or a
    // separate microphone source, and a caller may set both.
    QString s = "dshow://capture?video=" + percent(kFakeCamera);
    if (withOwnMicrophone)
        s += "&audio=" + percent(kFakeMicrophone);
    if (withSeparateMicrophone)
        s += "&audioSource=" + percent("dshow://capture?audio=" + percent(kFakeMicrophone));
    return s;
}

// A live sender for one network protocol; the decoder's URL for it.
struct LiveSender {
    QString url;
    QStringList args;
    // When set, the test polls until a TCP listener is present on the URL's port before opening
    // the decoder.
    bool waitTcp = false;
    // When set, PeerProcess::start waits until the sender has bound its UDP port.
    bool waitUdp = false;
    // Used for UDP, where the sender pushes datagrams to the port in the decoder's URL; the sender
    // then starts only after setSource and waitIdle have returned.
    bool startAfterDecoder = false;
};

// Returns a sender description for "udp", "srt" or "rtmp". Any other protocol yields an empty
// LiveSender whose empty url the test treats as "no sender".
LiveSender liveSender(const QString& protocol)
{
    // "-re" paces the lavfi test source at its own 25 pictures a second, so the stream behaves
    // like a live feed. Its 320x240 size is what sourcesDeliverStampedPictures later expects as
    // the coded size.
    const QStringList source{"-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                             "testsrc2=size=320x240:rate=25"};
    // The UDP and SRT senders share this MPEG-2 video in an MPEG-TS container, with a key picture
    // every 12 pictures.
    const QStringList mpegts{"-c:v", "mpeg2video", "-q:v", "5", "-g", "12", "-f", "mpegts"};
    LiveSender s;
    if (protocol == "udp") {
        const quint16 port = testsupport::freeUdpPort();
        s.url = QString("udp://127.0.0.1:%1").arg(port);
        s.args = source + mpegts + QStringList{s.url + "?pkt_size=1316"};
        s.startAfterDecoder = true;
    } else if (protocol == "srt") {
        const quint16 port = testsupport::freeUdpPort();
        s.url = QString("srt://127.0.0.1:%1").arg(port);
        // In listener mode the ffmpeg sender waits for the decoder to connect, so it must be bound
        // (waitUdp) before the decoder opens.
        s.args = source + mpegts + QStringList{s.url + "?mode=listener"};
        s.waitUdp = true;
    } else if (protocol == "rtmp") {
        const quint16 port = testsupport::freeTcpPort();
        s.url = QString("rtmp://127.0.0.1:%1/live/stream").arg(port);
        s.args = source
            + QStringList{"-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", "25", "-f", "flv",
                          "-listen", "1", s.url};
        s.waitTcp = true;
    }
    return s;
}

} // namespace

// QtTest runs the private slots in declaration order. Each "_data" slot fills the rows for the
// slot of the same name, which is then run once per row.
class TestFFmpegVideoDecoder : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();

    void mailboxAppliesFirstAndLast();
    void sameSourceWhileRunningDoesNothing();
    void playbackRequests_data();
    void playbackRequests();
    void playbackRequestsReachTheDecoder();
    void outputSizeIsClampedToThePool();
    void openFailuresReportFixedTexts_data();
    void openFailuresReportFixedTexts();
    void openFailuresSayWhy_data();
    void openFailuresSayWhy();
    void stopDuringStalledOpenIsPrompt_data();
    void stopDuringStalledOpenIsPrompt();
    void av1FallsBackToSoftwareOnce();
    void sourcesDeliverStampedPictures_data();
    void sourcesDeliverStampedPictures();
    void separateMicrophoneRunsBesideCapture();
    void decodingThreadsFollowPictureSize_data();
    void decodingThreadsFollowPictureSize();
    void threadRuleCapsByMachine_data();
    void threadRuleCapsByMachine();
};

void TestFFmpegVideoDecoder::initTestCase()
{
    // Done once, before any decoder is created in the tests below.
    registerFrameTokenMetaType();
    // The fake devices are lavfi graphs paced by the realtime/arealtime filters. The microphone
    // delivers 480 samples at 48000 Hz, that is 10 ms of sound per frame.
    registerFakeCaptureDevice(CaptureDeviceKind::Camera, kFakeCamera, "testsrc2=size=320x240:rate=30,realtime");
    registerFakeCaptureDevice(CaptureDeviceKind::Microphone, kFakeMicrophone,
                              "sine=f=1000:sample_rate=48000:samples_per_frame=480,arealtime");
}

void TestFFmpegVideoDecoder::cleanupTestCase()
{
    // The same names used in initTestCase identify the devices to remove.
    unregisterFakeCaptureDevice(CaptureDeviceKind::Camera, kFakeCamera);
    unregisterFakeCaptureDevice(CaptureDeviceKind::Microphone, kFakeMicrophone);
}

void TestFFmpegVideoDecoder::mailboxAppliesFirstAndLast()
{
    // The four clips differ only in width, so codedW in the recorded stream infos tells which of
    // them were really opened.
    const QString busy = testsupport::clipVideoOnly(5, 256, 144);
    const QString first = testsupport::clipVideoOnly(5, 320, 180);
    const QString middle = testsupport::clipVideoOnly(5, 352, 288);
    const QString last = testsupport::clipVideoOnly(5, 640, 360);
    DecoderRig rig;
    rig.decoder.setPlayback(0, true);

    const std::uint64_t base = rig.decoder.generation;
    // The next picture blocks inside the sink's callback until release(), which keeps the decode
    // thread of `busy` running.
    rig.pictures.holdNext();
    rig.decoder.setSource(busy);
    // The decode thread now sits in the callback, so the change to `first`
    // keeps the control thread busy joining it.
    QVERIFY(rig.pictures.waitHeld(kOpenTimeoutMs));
    // The control thread starts on `first` and blocks joining the held decode thread. The 200 ms
    // wait lets it get there, so `middle` and `last` both land while it is busy and `last`
    // replaces `middle` unopened.
    rig.decoder.setSource(first);
    QTest::qWait(200);
    rig.decoder.setSource(middle);
    rig.decoder.setSource(last);
    // Unblocking the callback lets the join finish, after which the pending `last` is applied.
    rig.pictures.release();
    rig.decoder.waitIdle();

    // busy, first and last each start one generation: base+1, base+2, base+3. A fourth increment
    // would mean `middle` was opened.
    QCOMPARE(rig.decoder.generation.load(), base + 3);
    QTRY_VERIFY_WITH_TIMEOUT(rig.pictures.countOfGeneration(base + 3) > 0, kEventuallyMs);
    QTRY_VERIFY(!rig.recorder.infos.empty() && rig.recorder.infos.back().generation == base + 3);
    for (const auto& info : rig.recorder.infos)
        QVERIFY2(info.codedW != 352, "the replaced middle source was opened");
    QCOMPARE(rig.recorder.infos.back().codedW, 640);
    // The earliest info still comes from `busy` (256 wide), which proves the hold happened inside
    // a real open.
    QCOMPARE(rig.recorder.infos.front().codedW, 256);
}

void TestFFmpegVideoDecoder::sameSourceWhileRunningDoesNothing()
{
    const QString clip = testsupport::clipVideoOnly(5, 320, 180);
    DecoderRig rig;
    rig.open(clip);
    rig.decoder.waitIdle();
    const std::uint64_t running = rig.decoder.generation;
    // Exactly one stream info has been reported for the running source.
    QTRY_COMPARE_WITH_TIMEOUT(rig.recorder.infos.size(), std::size_t(1), kEventuallyMs);

    // Setting the identical string while it runs must start nothing new: same generation, no
    // second info, even after 200 ms.
    rig.decoder.setSource(clip);
    rig.decoder.waitIdle();
    QTest::qWait(200);
    QCOMPARE(rig.decoder.generation.load(), running);
    QCOMPARE(rig.recorder.infos.size(), std::size_t(1));

    // After a stop the same string starts again, as a new generation.
    rig.decoder.requestStop();
    rig.decoder.setSource(clip);
    rig.decoder.waitIdle();
    // The generation rises by exactly one, and the second info and the new pictures carry
    // running+1.
    QCOMPARE(rig.decoder.generation.load(), running + 1);
    QTRY_COMPARE_WITH_TIMEOUT(rig.recorder.infos.size(), std::size_t(2), kEventuallyMs);
    QCOMPARE(rig.recorder.infos.back().generation, running + 1);
    QTRY_VERIFY_WITH_TIMEOUT(rig.pictures.countOfGeneration(running + 1) > 0, kEventuallyMs);
}

void TestFFmpegVideoDecoder::playbackRequests_data()
{
    QTest::addColumn<State>("before");
    QTest::addColumn<qint64>("requestMs");
    QTest::addColumn<bool>("requestPlaying");
    QTest::addColumn<State>("after"); // durationMs and looping are not compared

    // Every input row has a 10000 ms duration, so end-relative thresholds are easy to read. For
    // example, 9950 is 50 ms before the end and 9900 is 100 ms before it.
    auto st = [](qint64 position, bool playing, qint64 lastRequested, bool ended = false, bool looping = false) {
        State s;
        s.durationMs = 10000;
        s.positionMs = position;
        s.playing = playing;
        s.lastRequestedMs = lastRequested;
        s.endedOnce = ended;
        s.looping = looping;
        return s;
    };
    // Builds the expected outcome; durationMs and looping keep their defaults because they are not
    // compared.
    auto result = [](qint64 position, bool playing, bool seek, bool flush, bool ended, qint64 lastRequested) {
        State s;
        s.positionMs = position;
        s.playing = playing;
        s.seekRequested = seek;
        s.flushAudioRequested = flush;
        s.endedOnce = ended;
        s.lastRequestedMs = lastRequested;
        return s;
    };
    // 9950 lies 50 ms from 10000, within the 80 ms margin, so the request turns into a restart:
    // position 0, a seek, and 0 remembered.
    QTest::newRow("start within 80 ms of the end restarts") << st(9000, false, 9000) << qint64(9950) << true
                                                            << result(0, true, true, false, false, 0);
    // At 100 ms before the end the margin no longer applies, and the request plays from 9900 with
    // a seek.
    QTest::newRow("start 100 ms before the end plays there") << st(5000, false, 5000) << qint64(9900) << true
                                                             << result(9900, true, true, false, false, 9900);
    // Starting from pause, a 2 ms step from the last request (5000 to 5002) is within tolerance
    // and needs no seek; the 3 ms row below seeks.
    QTest::newRow("start 2 ms away does not seek") << st(5000, false, 5000) << qint64(5002) << true
                                                   << result(5002, true, false, false, false, 5002);
    QTest::newRow("start 3 ms away seeks") << st(5000, false, 5000) << qint64(5003) << true
                                           << result(5003, true, true, false, false, 5003);
    // Equal to the position but with lastRequested -1, so the seek is forced anyway.
    QTest::newRow("first start after a source change seeks") << st(5000, false, -1) << qint64(5000) << true
                                                              << result(5000, true, true, false, false, 5000);
    // While playing the tolerance is wider: 1000 to 1200 (200 ms) keeps playing without a seek,
    // and 1201 seeks.
    QTest::newRow("playing 200 ms off the last request does not seek")
        << st(1000, true, 1000) << qint64(1200) << true << result(1200, true, false, false, false, 1200);
    QTest::newRow("playing 201 ms off the last request seeks")
        << st(1000, true, 1000) << qint64(1201) << true << result(1201, true, true, false, false, 1201);
    // The channel has played on to 4 s since it was last asked for 1 s.
    State playedOn = st(1000, true, 1000);
    playedOn.shownMs = 4000;
    // 4150 is 3150 ms from the last request but only 150 ms from the shown pictures at 4000, so no
    // seek follows. In the next row 6000 is 2000 ms from them, so it seeks.
    QTest::newRow("playing: a request where the pictures are does not seek")
        << playedOn << qint64(4150) << true << result(4150, true, false, false, false, 4150);
    QTest::newRow("playing: a request away from the pictures seeks")
        << playedOn << qint64(6000) << true << result(6000, true, true, false, false, 6000);
    // Going from playing to paused at the same position flushes queued audio; pausing while
    // already paused does not, even when moved.
    QTest::newRow("pause flushes the audio") << st(3000, true, 3000) << qint64(3000) << false
                                             << result(3000, false, false, true, false, 3000);
    QTest::newRow("pause while paused does not flush") << st(3000, false, 3000) << qint64(4000) << false
                                                       << result(4000, false, false, false, false, 4000);
    // -50 is clamped to 0, and 0 is also what gets remembered as the last request.
    QTest::newRow("negative position counts as 0") << st(3000, false, 3000) << qint64(-50) << false
                                                   << result(0, false, false, false, false, 0);
    // An ended, non-looping source asked to play at its end stays paused there: playing false,
    // audio flushed, still ended.
    QTest::newRow("an ended source is held at its end") << st(9990, true, 9990, true) << qint64(9990) << true
                                                        << result(9990, false, false, true, true, 9990);
    // With looping the same request keeps playing and flushes nothing.
    QTest::newRow("an ended looping source plays on") << st(9990, true, 9990, true, true) << qint64(9990) << true
                                                      << result(9990, true, false, false, true, 9990);
    // Moving the request to 5000 leaves the ended state, and the move also seeks.
    QTest::newRow("a moved request leaves the ended state") << st(9990, true, 9990, true) << qint64(5000) << true
                                                            << result(5000, true, true, false, false, 5000);
}

void TestFFmpegVideoDecoder::playbackRequests()
{
    QFETCH(State, before);
    QFETCH(qint64, requestMs);
    QFETCH(bool, requestPlaying);
    QFETCH(State, after);
    // Only the input fields of the row are copied; seekRequested and flushAudioRequested are
    // expectations, not inputs.
    playbackrules::PlaybackState state;
    state.durationMs = before.durationMs;
    state.positionMs = before.positionMs;
    state.playing = before.playing;
    state.lastRequestedMs = before.lastRequestedMs;
    state.shownMs = before.shownMs;
    state.endedOnce = before.endedOnce;
    state.looping = before.looping;
    const playbackrules::PlaybackOutcome s = playbackrules::applyRequest(state, requestMs, requestPlaying);
    QCOMPARE(s.positionMs, after.positionMs);
    QCOMPARE(s.playing, after.playing);
    QCOMPARE(s.requestSeek, after.seekRequested);
    QCOMPARE(s.flushAudio, after.flushAudioRequested);
    // The outcome carries no ended flag, only leaveEnded. The expected state is rebuilt as "was
    // ended and not told to leave", so the moved-request row needs leaveEnded true to reach false.
    QCOMPARE(before.endedOnce && !s.leaveEnded, after.endedOnce);
    // The remembered request must equal the clamped position. In the -50 row that value is 0, not
    // -50.
    QCOMPARE(s.positionMs, after.lastRequestedMs); // the request is remembered as given, after clamping
}

void TestFFmpegVideoDecoder::playbackRequestsReachTheDecoder()
{
    FramePool pool(kPoolCapacity, 640, 360);
    // No source is set, so this checks that setPlayback is reflected in isPlaying without any
    // running decode.
    FFmpegVideoDecoder decoder(&pool);
    decoder.setPlayback(3000, true);
    QVERIFY(decoder.isPlaying());
    decoder.setPlayback(3000, false);
    QVERIFY(!decoder.isPlaying());
}

void TestFFmpegVideoDecoder::outputSizeIsClampedToThePool()
{
    FramePool pool(kPoolCapacity, 1920, 1080);
    FFmpegVideoDecoder decoder(&pool);
    // With no output size requested, the effective size is the pool's own 1920x1080.
    QCOMPARE(decoder.effectiveOutputSize(), QSize(1920, 1080));
    // The width 4000 is capped to the pool's 1920, and a height of 0 is raised to 1, as the next
    // check expects.
    decoder.setOutputSize(4000, 0);
    QCOMPARE(decoder.effectiveOutputSize(), QSize(1920, 1));
    decoder.setOutputSize(640, 360);
    QCOMPARE(decoder.effectiveOutputSize(), QSize(640, 360));
    // Without a pool there is nothing to clamp against, and the effective size is an empty QSize.
    FFmpegVideoDecoder noPool(nullptr);
    noPool.setOutputSize(640, 360);
    QCOMPARE(noPool.effectiveOutputSize(), QSize());
}

void TestFFmpegVideoDecoder::openFailuresReportFixedTexts_data()
{
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("message");

    const QString garbage = testsupport::fixtureDir() + "/garbage.mp4";
    QFile g(garbage);
    QVERIFY(g.open(QIODevice::WriteOnly));
    // 256 KiB of pseudo-random bytes come from a fixed-seed multiply-add step that keeps the top
    // byte each time. Every run writes the same content, and it is not a readable container.
    QByteArray bytes(256 * 1024, '\0');
    quint32 x = 12345;
    for (char& c : bytes) {
        x = x * 1103515245u + 12345u;
        c = char(x >> 24);
    }
    g.write(bytes);
    g.close();

    const QString openFailed = QStringLiteral("avformat_open_input failed");
    // Sources that fail inside the FFmpeg open share one generic text. The audio-only file, the
    // unknown camera and the window capture have texts of their own.
    QTest::newRow("missing file") << testsupport::fixtureDir() + "/does-not-exist.mp4" << openFailed;
    QTest::newRow("audio-only file") << testsupport::toneWav() << "no video stream";
    QTest::newRow("garbage file") << garbage << openFailed;
    // freeTcpPort returns a port nobody listens on, so the RTMP and TCP connects are refused.
    QTest::newRow("refused rtmp") << QString("rtmp://127.0.0.1:%1/live/x").arg(testsupport::freeTcpPort())
                                  << openFailed;
    QTest::newRow("refused tcp") << QString("tcp://127.0.0.1:%1").arg(testsupport::freeTcpPort()) << openFailed;
    QTest::newRow("unknown camera") << "dshow://capture?video=No%20Such%20Camera"
                                    << QString("no camera named \"No Such Camera\"");
    // A dshow string with only an audio item does not name a camera and fails in the open.
    QTest::newRow("microphone-only string is not a camera") << "dshow://capture?audio=" + percent(kFakeMicrophone)
                                                            << openFailed;
    QTest::newRow("window capture without a window") << "wgc://capture?hwnd=0"
                                                     << QString("no valid hwnd item");
}

void TestFFmpegVideoDecoder::openFailuresReportFixedTexts()
{
    QFETCH(QString, source);
    QFETCH(QString, message);
    DecoderRig rig;
    rig.open(source);
    // After the first error, a further 100 ms must pass with no second error and no picture: a
    // failed open reports exactly once.
    QTRY_COMPARE_WITH_TIMEOUT(rig.recorder.errors.size(), 1, kEventuallyMs);
    QCOMPARE(rig.recorder.errors.front(), message);
    QTest::qWait(100);
    QCOMPARE(rig.recorder.errors.size(), 1);
    QCOMPARE(rig.pictures.count(), 0);
}

void TestFFmpegVideoDecoder::openFailuresSayWhy_data()
{
    QTest::addColumn<QString>("source");
    QTest::addColumn<FailureReason>("reason");
    // A negative MediaFailure::error marks a failure that carries FFmpeg's own error code.
    QTest::addColumn<bool>("fromFFmpeg"); // the reason comes with FFmpeg's error code

    const QString garbage = testsupport::fixtureDir() + "/garbage-why.mp4";
    QFile g(garbage);
    QVERIFY(g.open(QIODevice::WriteOnly));
    // 64 KiB of one repeated byte, which no demuxer accepts.
    g.write(QByteArray(64 * 1024, '\x5a'));
    g.close();

    QTest::newRow("closed local port") << QString("rtmp://127.0.0.1:%1/live/x").arg(testsupport::freeTcpPort())
                                       << FailureReason::ConnectionRefused << true;
    // Names under the .invalid top-level domain never resolve, so the lookup itself fails.
    QTest::newRow("unknown host") << "rtmp://quorbel-no-such-host.invalid/live/x" << FailureReason::HostNotFound << true;
    QTest::newRow("missing file") << testsupport::fixtureDir() + "/does-not-exist.mp4" << FailureReason::NotFound << true;
    QTest::newRow("garbage bytes") << garbage << FailureReason::Unsupported << true;
    QTest::newRow("no picture in it") << testsupport::toneWav() << FailureReason::Unsupported << true;
    // Device and window failures come from the decoder's own checks, so the reason carries no
    // negative FFmpeg code.
    QTest::newRow("unknown camera") << "dshow://capture?video=No%20Such%20Camera" << FailureReason::NoSuchDevice << false;
    QTest::newRow("window capture without a window") << "wgc://capture?hwnd=0" << FailureReason::NoSuchWindow << false;
}

void TestFFmpegVideoDecoder::openFailuresSayWhy()
{
    QFETCH(QString, source);
    QFETCH(FailureReason, reason);
    QFETCH(bool, fromFFmpeg);
    DecoderRig rig;
    rig.open(source);
    QTRY_COMPARE_WITH_TIMEOUT(rig.recorder.failures.size(), std::size_t(1), kEventuallyMs);
    const MediaFailure& failure = rig.recorder.failures.front();
    // Each failure names the open as its task and the full source string as its target.
    QCOMPARE(failure.task, MediaTask::OpenSource);
    QCOMPARE(failure.target, source);
    QCOMPARE(failure.reason, reason);
    QCOMPARE(failure.error < 0, fromFFmpeg);
}

void TestFFmpegVideoDecoder::stopDuringStalledOpenIsPrompt_data()
{
    QTest::addColumn<QString>("scheme");
    QTest::addColumn<bool>("sendTransportStreamStart"); // stall in the stream probe instead of the open
    QTest::addColumn<bool>("destroy");                  // else: change the source
    // Every scheme gets a destroy row and a change-source row; only TCP also has a row that stalls
    // in the stream probe.
    for (const char* scheme : {"rtsp", "http", "rtmp", "tcp"}) {
        QTest::addRow("%s destroy", scheme) << QString(scheme) << false << true;
        QTest::addRow("%s change source", scheme) << QString(scheme) << false << false;
    }
    QTest::newRow("tcp stream probe destroy") << "tcp" << true << true;
}

void TestFFmpegVideoDecoder::stopDuringStalledOpenIsPrompt()
{
    QFETCH(QString, scheme);
    QFETCH(bool, sendTransportStreamStart);
    QFETCH(bool, destroy);

    // A listener on loopback that accepts and never answers (or sends the
    // start of a transport stream and then nothing).
    QByteArray tsStart;
    if (sendTransportStreamStart) {
        QFile clip(testsupport::ensureFixture(
            "stall_start.ts", {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=2", "-c:v", "mpeg2video",
                               "-f", "mpegts"}));
        QVERIFY(clip.open(QIODevice::ReadOnly));
        // The first 7520 bytes (188 * 40) of a valid transport stream are sent, so the decoder
        // gets past the open and then waits in the probe for more.
        tsStart = clip.read(188 * 40);
    }
    QTcpServer server;
    // Port 0 lets the OS choose a free port, which serverPort() reports for the URL.
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    std::vector<QTcpSocket*> clients;
    // Accepted sockets are kept, not closed, so the decoder's connection stays open with no answer
    // and its open or probe blocks.
    connect(&server, &QTcpServer::newConnection, this, [&] {
        while (QTcpSocket* c = server.nextPendingConnection()) {
            clients.push_back(c);
            if (!tsStart.isEmpty())
                c->write(tsStart);
        }
    });
    // TCP takes a bare host:port; the other schemes need a path.
    const QString url = scheme == "tcp" ? QString("tcp://127.0.0.1:%1").arg(server.serverPort())
                                        : QString("%1://127.0.0.1:%2/live/stream").arg(scheme).arg(server.serverPort());

    FramePool pool(kPoolCapacity, 640, 360);
    auto decoder = std::make_unique<FFmpegVideoDecoder>(&pool);
    decoder->setPlayback(0, true);
    decoder->setSource(url);
    // The decoder has connected; the 500 ms that follow place it inside the blocking call before
    // the stop begins.
    QTRY_VERIFY_WITH_TIMEOUT(!clients.empty(), kEventuallyMs);
    QTest::qWait(500); // well inside the open (or the probe) by now

    QElapsedTimer timer;
    timer.start();
    if (destroy) {
        // Destruction must interrupt the blocked open and join the decode thread.
        decoder.reset();
    } else {
        // The other path stops, queues a local clip and waits until the control thread is idle
        // again; it has the same 1000 ms bound.
        decoder->requestStop();
        decoder->setSource(testsupport::clipVideoOnly(5, 320, 180));
        decoder->waitIdle();
    }
    const qint64 elapsed = timer.elapsed();
    QVERIFY2(elapsed < 1000, qPrintable(QString("stop took %1 ms").arg(elapsed)));
    // The decoder is gone before the sockets it was connected to are deleted; after the destroy
    // path the reset is a no-op.
    decoder.reset();
    qDeleteAll(clients);
}

void TestFFmpegVideoDecoder::av1FallsBackToSoftwareOnce()
{
    const QString clip = testsupport::ensureFixture(
        "clip_av1_2s_320x180.mkv",
        {"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=30:duration=2", "-c:v", "libaom-av1", "-cpu-used", "8",
         "-row-mt", "1", "-b:v", "200k", "-pix_fmt", "yuv420p"});
    // Created before the rig so that every log line from the open is counted.
    testsupport::LogCapture log;
    DecoderRig rig;
    rig.open(clip);
    QTRY_VERIFY_WITH_TIMEOUT(rig.pictures.count() >= 10, kEventuallyMs);
    // The fallback message must appear exactly once and no hardware decoder must be chosen, even
    // after ten pictures.
    QCOMPARE(log.count("FFmpegVideoDecoder: AV1 hardware decode unavailable; using software decoder"), 1);
    QCOMPARE(log.count("FFmpegVideoDecoder: hardware decoder selected"), 0);
}

void TestFFmpegVideoDecoder::sourcesDeliverStampedPictures_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("expectAudio");
    // Only the file and the camera rows with a microphone have sound; the network senders send
    // video alone.
    QTest::newRow("file") << "file" << true;
    QTest::newRow("udp") << "udp" << false;
    QTest::newRow("srt") << "srt" << false;
    QTest::newRow("rtmp") << "rtmp" << false;
    QTest::newRow("rtmp through the SOCKS relay") << "rtmp+socks" << false;
    QTest::newRow("fake camera") << "camera" << false;
    QTest::newRow("fake camera with its microphone") << "camera+audio" << true;
    QTest::newRow("fake camera with a separate microphone") << "camera+audioSource" << true;
}

void TestFFmpegVideoDecoder::sourcesDeliverStampedPictures()
{
    QFETCH(QString, kind);
    QFETCH(bool, expectAudio);

    // The SOCKS rows change proxy settings, which stay confined to this test's home.
    testsupport::ScopedTestHome home; // own proxy settings
    // Declared before the rig, so locals are destroyed in reverse order: the decoder goes first
    // and the sender and relay processes outlive it.
    PeerProcess sender;
    PeerProcess proxy;
    testsupport::LogCapture log;
    LiveSender live;
    QString source;
    if (kind == "file") {
        source = testsupport::clipWithAudio(5, 320, 240);
    } else if (kind.startsWith("camera")) {
        source = fakeCameraSource(kind == "camera+audio", kind == "camera+audioSource");
    } else {
        if (testsupport::findProgram("ffmpeg").isEmpty())
            QFAIL("ffmpeg is not installed: it is the live sender of this test");
        // section('+', 0, 0) keeps the part before '+', so "rtmp+socks" uses the plain RTMP
        // sender.
        live = liveSender(kind.section('+', 0, 0));
        source = live.url;
    }
    // QVERIFY inside a lambda only returns from the lambda, which is why each call is followed by
    // a currentTestFailed() check.
    auto startSender = [&] {
        const quint16 port = quint16(QUrl(live.url).port());
        QVERIFY2(sender.start("ffmpeg", live.args, live.waitUdp ? port : 0,
                              live.waitUdp ? PeerProcess::Wait::UdpBound : PeerProcess::Wait::None),
                 qPrintable(sender.errorString()));
        if (live.waitTcp)
            QTRY_VERIFY_WITH_TIMEOUT(testsupport::tcpListenerPresent(port), kEventuallyMs);
    };
    // The relay listens on a fresh TCP port and the decoder is pointed at it through manual proxy
    // mode, set before the decoder opens.
    if (kind.endsWith("+socks")) {
        const quint16 proxyPort = testsupport::freeTcpPort();
        QVERIFY2(testsupport::startMicrosocks(proxy, proxyPort), qPrintable(proxy.errorString()));
        NetworkProxySettings::setMode(NetworkProxySettings::Manual);
        NetworkProxySettings::setManualSocksProxyUrl(QString("socks5://127.0.0.1:%1").arg(proxyPort));
    }
    // SRT and RTMP senders are listeners and must be up before the decoder connects; UDP waits
    // until afterwards.
    if (!live.url.isEmpty() && !live.startAfterDecoder) {
        startSender();
        if (QTest::currentTestFailed())
            return;
    }

    DecoderRig rig;
    rig.decoder.setPlayback(0, true);
    // Exactly one setSource follows, so every picture and the first info must carry generation+1.
    const std::uint64_t expected = rig.decoder.generation + 1;
    rig.decoder.setSource(source);
    rig.decoder.waitIdle();
    if (live.startAfterDecoder) {
        startSender();
        if (QTest::currentTestFailed())
            return;
    }

    // The recorder's errors are joined into the failure message, so a timeout shows why no
    // pictures came.
    QTRY_VERIFY2_WITH_TIMEOUT(rig.pictures.count() >= 10, qPrintable(rig.recorder.errors.join("; ")), kEventuallyMs);
    QVERIFY2(rig.recorder.errors.isEmpty(), qPrintable(rig.recorder.errors.join("; ")));
    const auto all = rig.pictures.pictures();
    for (const auto& p : all) {
        QCOMPARE(p.generation, expected);
        // Pictures arrive at 640x360 although the sources are coded at 320x240, as the infos below
        // confirm.
        QCOMPARE(p.width, 640);
        QCOMPARE(p.height, 360);
    }
    // Time stamps of one source run forward.
    for (std::size_t i = 1; i < all.size(); ++i)
        QVERIFY2(all[i].ptsUs > all[i - 1].ptsUs, qPrintable(QString("picture %1 goes back in time").arg(i)));
    // QTRY is needed because the info may still be arriving after the pictures.
    QTRY_VERIFY(!rig.recorder.infos.empty());
    QCOMPARE(rig.recorder.infos.front().codedW, 320);
    QCOMPARE(rig.recorder.infos.front().codedH, 240);
    QCOMPARE(rig.recorder.infos.front().generation, qulonglong(expected));
    if (expectAudio)
        QVERIFY(audioArrives(rig.decoder, 5000));
    // The relay's log line appears once in the SOCKS row and never in the others.
    QCOMPARE(log.count("SocksMediaBridge: RTMP local relay"), kind.endsWith("+socks") ? 1 : 0);
}

void TestFFmpegVideoDecoder::separateMicrophoneRunsBesideCapture()
{
    // The monitor form has no capture here yet, but its microphone runs.
    FramePool pool(kPoolCapacity, 640, 360);
    FFmpegVideoDecoder decoder(&pool);
    SignalRecorder signals_(&decoder);
    decoder.setPlayback(0, true);
    // The microphone source is encoded twice, as in fakeCameraSource, so its own query stays
    // inside the audioSource value.
    decoder.setSource("desktop://capture?monitor=0&audioSource=" + percent("dshow://capture?audio=" + percent(kFakeMicrophone)));
    QTRY_COMPARE_WITH_TIMEOUT(signals_.errors.size(), 1, kEventuallyMs);
    QVERIFY(audioArrives(decoder, 5000));

    // A microphone string without an "audio" item is refused with its own text.
    decoder.setSource("desktop://capture?monitor=0&audioSource=" + percent("dshow://capture?video=Cam"));
    // The second source adds two errors to the first one; one of the recorded failures targets the
    // inner string, whose reason must be NoSuchDevice.
    QTRY_COMPARE_WITH_TIMEOUT(signals_.errors.size(), 3, kEventuallyMs);
    const auto refused = std::find_if(signals_.failures.begin(), signals_.failures.end(), [](const MediaFailure& f) {
        return f.target == "dshow://capture?video=Cam";
    });
    QVERIFY(refused != signals_.failures.end());
    QCOMPARE(refused->reason, FailureReason::NoSuchDevice);
}

void TestFFmpegVideoDecoder::decodingThreadsFollowPictureSize_data()
{
    QTest::addColumn<QString>("clip");
    QTest::addColumn<QSize>("size");
    QTest::newRow("640x360 H.264") << testsupport::clipVideoOnly(2) << QSize(640, 360);
    QTest::newRow("4K HEVC Main10") << testsupport::ensureFixture(
        "testsrc_3840x2160_hevc10.mp4", {"-f", "lavfi", "-i", "testsrc2=s=3840x2160:r=30:d=1", "-frames:v", "10",
                                         "-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=error",
                                         "-pix_fmt", "yuv420p10le", "-tag:v", "hvc1"})
                                    << QSize(3840, 2160);
}

void TestFFmpegVideoDecoder::decodingThreadsFollowPictureSize()
{
    QFETCH(QString, clip);
    QFETCH(QSize, size);
    DecoderRig rig;
    rig.open(clip);
    QTRY_VERIFY2_WITH_TIMEOUT(rig.pictures.count() > 0, qPrintable(rig.recorder.errors.join("; ")), kEventuallyMs);
    // The probe reads the thread count the running decoder actually chose. It must equal the
    // static rule for a file (live false) on this machine's core count.
    const int threads = FFmpegVideoDecoderProbe::videoDecoderThreads(rig.decoder);
    const int cores = QThread::idealThreadCount();
    QCOMPARE(threads, FFmpegVideoDecoder::videoDecoderThreads(size.width(), size.height(), false, cores));
    // Above 1920*1080 = 2073600 pixels the rule must give several threads; the 640x360 clip must
    // get exactly one.
    if (size.width() * size.height() > 1920 * 1080)
        QVERIFY2(threads > 1, qPrintable(QString("%1 decoding threads for 4K").arg(threads)));
    else
        QCOMPARE(threads, 1);
}

void TestFFmpegVideoDecoder::threadRuleCapsByMachine_data()
{
    QTest::addColumn<QSize>("size");
    QTest::addColumn<bool>("live");
    QTest::addColumn<int>("cores");
    QTest::addColumn<int>("threads");
    // A file up to 720p decodes on one thread. At 1080p it gets two, whether the machine has 2 or
    // 32 cores.
    QTest::newRow("720p file") << QSize(1280, 720) << false << 8 << 1;
    QTest::newRow("1080p file") << QSize(1920, 1080) << false << 8 << 2;
    QTest::newRow("1080p file, 2 cores") << QSize(1920, 1080) << false << 2 << 2;
    QTest::newRow("1080p file, 32 cores") << QSize(1920, 1080) << false << 32 << 2;
    // Larger files take the machine: from 3 cores two threads a core, on 2
    // cores a longer lead of decoded pictures over a key picture's decode.
    QTest::newRow("4K file, 8 cores") << QSize(3840, 2160) << false << 8 << 8;
    // At 4K, 4 cores give 8 threads (two a core) and 3 give 6, while 8 cores also give 8, which
    // looks like a cap.
    QTest::newRow("4K file, 4 cores") << QSize(3840, 2160) << false << 4 << 8;
    QTest::newRow("4K file, 3 cores") << QSize(3840, 2160) << false << 3 << 6;
    // Two cores get 12 threads for a longer lead, and a single core gets only 2.
    QTest::newRow("4K file, 2 cores") << QSize(3840, 2160) << false << 2 << 12;
    QTest::newRow("4K file, 1 core") << QSize(3840, 2160) << false << 1 << 2;
    // 8K on 32 cores still gives 8 threads.
    QTest::newRow("8K file, 32 cores") << QSize(7680, 4320) << false << 32 << 8;
    // Live streams keep delay low: 4K live gets 2 threads where a 4K file on 8 cores gets 8.
    QTest::newRow("4K live stream: little delay") << QSize(3840, 2160) << true << 8 << 2;
    QTest::newRow("360p live stream") << QSize(640, 360) << true << 8 << 1;
}

void TestFFmpegVideoDecoder::threadRuleCapsByMachine()
{
    QFETCH(QSize, size);
    QFETCH(bool, live);
    QFETCH(int, cores);
    QFETCH(int, threads);
    QCOMPARE(FFmpegVideoDecoder::videoDecoderThreads(size.width(), size.height(), live, cores), threads);
}

QUORB_TEST_MAIN(TestFFmpegVideoDecoder)
#include "tst_ffmpegvideodecoder.moc"
