#include "decodertestkit.h"
#include "avglue/avptr.h"
#include "input/filepacer.h"
#include "support/testsupport.h"
#include "platform/capturedevices.h"
#include "support/continuity.h"

#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <sys/socket.h>

extern "C" {
#include <libavutil/display.h>
}

namespace {

constexpr int kPoolCapacity = 8;
constexpr int kTimeoutMs = 20000;
// A clock driven by the pictures (PictureCollector::driveClock) starts here;
// each picture takes kDecodeUs of it, and the clips' pictures are
// kFrameUs25 apart exactly.
constexpr std::int64_t kClockStartNs = 9000000000;
constexpr std::int64_t kDecodeUs = 10000;
constexpr std::int64_t kFrameUs25 = 40000;

// How many pictures the clip's decoder holds back to put B-frames in order;
// -1 when the clip cannot be read.
int reorderDepth(const QString& clip)
{
    AVFormatContext* in = nullptr;
    if (avformat_open_input(&in, clip.toUtf8().constData(), nullptr, nullptr) < 0)
        return -1;
    av::InputPtr input(in);
    if (avformat_find_stream_info(in, nullptr) < 0)
        return -1;
    const int index = av_find_best_stream(in, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    return index < 0 ? -1 : in->streams[index]->codecpar->video_delay;
}

// The quadrant pattern: red top-left, green top-right, blue bottom-left,
// white bottom-right.
QString quadrantGraph(int w, int h)
{
    return QString("color=c=red:s=%1x%2:r=30:d=1,"
                   "drawbox=x=%3:y=0:w=%3:h=%4:c=lime:t=fill,"
                   "drawbox=x=0:y=%4:w=%3:h=%4:c=blue:t=fill,"
                   "drawbox=x=%3:y=%4:w=%3:h=%4:c=white:t=fill")
        .arg(w)
        .arg(h)
        .arg(w / 2)
        .arg(h / 2);
}

// Copies an MP4 and gives its video stream a display matrix rotating the
// picture by ccwDegrees counter-clockwise, which the 5.1 CLI cannot write.
// With legacyTag, writes a Matroska file whose stream carries the older
// "rotate" tag (a clockwise angle) instead.
bool writeRotatedCopy(const QString& from, const QString& to, double ccwDegrees, bool legacyTag = false)
{
    AVFormatContext* in = nullptr;
    if (avformat_open_input(&in, from.toUtf8().constData(), nullptr, nullptr) < 0)
        return false;
    av::InputPtr input(in);
    if (avformat_find_stream_info(in, nullptr) < 0)
        return false;
    AVFormatContext* out = nullptr;
    if (avformat_alloc_output_context2(&out, nullptr, legacyTag ? "matroska" : "mp4", to.toUtf8().constData()) < 0)
        return false;
    std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> output(out, [](AVFormatContext* c) {
        if (c->pb)
            avio_closep(&c->pb);
        avformat_free_context(c);
    });
    for (unsigned i = 0; i < in->nb_streams; ++i) {
        AVStream* s = avformat_new_stream(out, nullptr);
        if (!s || avcodec_parameters_copy(s->codecpar, in->streams[i]->codecpar) < 0)
            return false;
        s->codecpar->codec_tag = 0;
        s->time_base = in->streams[i]->time_base;
        if (in->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && legacyTag) {
            av_dict_set(&s->metadata, "rotate", QByteArray::number(-ccwDegrees).constData(), 0);
        } else if (in->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
            auto* matrix = reinterpret_cast<int32_t*>(
                av_stream_new_side_data(s, AV_PKT_DATA_DISPLAYMATRIX, sizeof(int32_t) * 9));
            if (!matrix)
                return false;
            av_display_rotation_set(matrix, -ccwDegrees); // takes a clockwise angle
        }
    }
    if (avio_open(&out->pb, to.toUtf8().constData(), AVIO_FLAG_WRITE) < 0 || avformat_write_header(out, nullptr) < 0)
        return false;
    av::PacketPtr packet(av_packet_alloc());
    while (av_read_frame(in, packet.get()) >= 0) {
        av_packet_rescale_ts(packet.get(), in->streams[packet->stream_index]->time_base,
                             out->streams[packet->stream_index]->time_base);
        if (av_interleaved_write_frame(out, packet.get()) < 0)
            return false;
    }
    return av_write_trailer(out) >= 0;
}

// The RGBA pixel at (x, y) of a token.
QColor pixelAt(const FrameTokenPtr& t, int x, int y)
{
    const auto* p = reinterpret_cast<const uchar*>(t->data.constData()) + y * t->bytesPerLine + x * 4;
    return QColor(p[0], p[1], p[2], p[3]);
}

bool near(const QColor& a, const QColor& b)
{
    return std::abs(a.red() - b.red()) < 40 && std::abs(a.green() - b.green()) < 40
        && std::abs(a.blue() - b.blue()) < 40 && a.alpha() == 255;
}

QString describe(const QColor& c) { return QString("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alpha()); }

// The pictures of a clip played once to its end: those up to the first that
// goes back (the ended decoder shows its position once more).
std::vector<PictureCollector::Picture> playedOnce(std::vector<PictureCollector::Picture> all)
{
    for (std::size_t i = 1; i < all.size(); ++i)
        if (all[i].ptsUs <= all[i - 1].ptsUs) {
            all.resize(i);
            break;
        }
    return all;
}

} // namespace

class TestDecodeLoop : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void pacing_data();
    void pacing();
    void warmUpStartsTheTimelineFromALatePicture();
    void slowStartSkipsNoPicture();
    void resizedChannelShowsItsPictureAgainAtOnce_data();
    void resizedChannelShowsItsPictureAgainAtOnce();
    void waitingPictureIsConvertedBeforeItsTime();
    void loopSeamKeepsTheTimeline_data();
    void loopSeamKeepsTheTimeline();
    void slowLoopSeamIsCaughtUp();
    void loopingClipRunsOnThroughItsSeams_data();
    void loopingClipRunsOnThroughItsSeams();
    void loopingClipWithBFramesKeepsItsOrder_data();
    void loopingClipWithBFramesKeepsItsOrder();
    void playsInRealTime();
    void latePicturesAreSkipped();
    void pauseSeekAndLoop();
    void endOfFileDeliversEveryPictureAndReportsOnce();
    void orientationAndAspect_data();
    void orientationAndAspect();
    void liveDropRules_data();
    void liveDropRules();
    void readerQueueBounds();
    void microphoneFailureKeepsThePicture();
    void resetLiveStreamIsOpenedAgain();
    void hostileAspectRatioIsClamped();
    void corruptInputNeverCrashes_data();
    void corruptInputNeverCrashes();
};

void TestDecodeLoop::initTestCase()
{
    registerFrameTokenMetaType();
}

void TestDecodeLoop::pacing_data()
{
    QTest::addColumn<qint64>("anchorMediaUs");
    QTest::addColumn<qint64>("mediaUs");      // the picture's time
    QTest::addColumn<qint64>("elapsedWallUs"); // wall time since the anchor
    QTest::addColumn<qint64>("waitUs");
    QTest::addColumn<bool>("skipped");
    QTest::newRow("on time") << qint64(0) << qint64(33333) << qint64(0) << qint64(33333) << false;
    QTest::newRow("100 ms late is shown") << qint64(0) << qint64(33333) << qint64(133333) << qint64(0) << false;
    QTest::newRow("150 ms late is shown") << qint64(0) << qint64(0) << qint64(150000) << qint64(0) << false;
    QTest::newRow("200 ms late is skipped") << qint64(0) << qint64(33333) << qint64(233333) << qint64(0) << true;
    QTest::newRow("a 5 s gap waits 2 s, then shows") << qint64(0) << qint64(5000000) << qint64(0) << qint64(2000000)
                                                     << false;
    QTest::newRow("anchor after a seek") << qint64(3000000) << qint64(3100000) << qint64(50000) << qint64(50000)
                                         << false;
}

void TestDecodeLoop::pacing()
{
    QFETCH(qint64, anchorMediaUs);
    QFETCH(qint64, mediaUs);
    QFETCH(qint64, elapsedWallUs);
    QFETCH(qint64, waitUs);
    QFETCH(bool, skipped);
    const std::int64_t wallStart = 987654321;
    FilePacer pacer;
    // The first picture after a reset is due at once and anchors; the
    // timeline here was anchored one warm-up earlier, so the rules after the
    // warm-up hold from wallStart on.
    QCOMPARE(pacer.delayUs(anchorMediaUs - FilePacer::kWarmUpUs, wallStart - FilePacer::kWarmUpUs), std::int64_t(0));
    const std::int64_t delay = pacer.delayUs(mediaUs, wallStart + elapsedWallUs);
    QCOMPARE(FilePacer::waitUs(delay), waitUs);
    QCOMPARE(FilePacer::tooLate(delay), skipped);
    pacer.reset();
    QCOMPARE(pacer.delayUs(mediaUs, wallStart + elapsedWallUs), std::int64_t(0));
}

// While the decoder starts, a picture late enough to be skipped is shown at
// once and the timeline starts again from it; one less late is just late (it
// is shown, and the next ones catch up); after the warm-up the too late one
// is skipped.
void TestDecodeLoop::warmUpStartsTheTimelineFromALatePicture()
{
    constexpr std::int64_t kFrameUs = 33333;
    const std::int64_t wallStart = 987654321;
    FilePacer pacer;
    QCOMPARE(pacer.delayUs(0, wallStart), std::int64_t(0));
    QVERIFY(pacer.justAnchored());
    QCOMPARE(pacer.delayUs(kFrameUs, wallStart), kFrameUs);
    QVERIFY(!pacer.justAnchored());

    // 100 ms late keeps the timeline.
    QCOMPARE(pacer.delayUs(kFrameUs, wallStart + kFrameUs + 100000), std::int64_t(-100000));
    QVERIFY(!pacer.justAnchored());

    // 300 ms late in the decoder's first second: due now, and anchoring.
    const std::int64_t lateWall = wallStart + kFrameUs + 300000;
    QCOMPARE(pacer.delayUs(kFrameUs, lateWall), std::int64_t(0));
    QVERIFY(pacer.justAnchored());
    QCOMPARE(pacer.delayUs(2 * kFrameUs, lateWall), kFrameUs);
    QCOMPARE(pacer.mediaAtUs(lateWall), kFrameUs);

    // Past the warm-up the pictures keep their times, late or not.
    const std::int64_t warmedWall = wallStart + FilePacer::kWarmUpUs + 1;
    const std::int64_t mediaThen = kFrameUs + (warmedWall - lateWall);
    const std::int64_t delay = pacer.delayUs(mediaThen, warmedWall + 200000);
    QVERIFY(!pacer.justAnchored());
    QCOMPARE(delay, std::int64_t(-200000));
    QVERIFY(FilePacer::tooLate(delay));

    // A reset (a seek) warms up again.
    pacer.reset();
    QCOMPARE(pacer.delayUs(0, warmedWall), std::int64_t(0));
    QCOMPARE(pacer.delayUs(kFrameUs, warmedWall + 400000), std::int64_t(0));
    QVERIFY(pacer.justAnchored());

    // A file whose sound plays by the timeline keeps it from the start: the
    // too late picture is skipped instead.
    FilePacer withSound;
    withSound.setSoundFollows(true);
    QCOMPARE(withSound.delayUs(0, wallStart), std::int64_t(0));
    QCOMPARE(withSound.delayUs(kFrameUs, lateWall), kFrameUs - (lateWall - wallStart));
    QVERIFY(!withSound.justAnchored());
    QVERIFY(FilePacer::tooLate(kFrameUs - (lateWall - wallStart)));
}

// The decode thread held up 400 ms right after the first picture (a decoder
// still starting its threads), on a clock the pictures drive: no picture of
// the clip is passed over, the one after the hold starts the timeline again,
// and every later one is due a frame after the one before, at its time.
void TestDecodeLoop::slowStartSkipsNoPicture()
{
    constexpr std::int64_t kStallUs = 400000;
    const QString clip = testsupport::clipVideoOnly(2, 320, 180, 25);
    ManualClock clock(kClockStartNs);
    DecoderRig rig;
    rig.decoder.setClock(clock);
    rig.pictures.driveClock(&clock, kDecodeUs, kFrameUs25);
    rig.pictures.stallOn(0, kStallUs);
    rig.open(clip);
    QTRY_COMPARE_WITH_TIMEOUT(rig.recorder.ended, 1, kEventuallyMs);

    const auto all = playedOnce(rig.pictures.pictures());
    QCOMPARE(all.size(), std::size_t(50));
    for (std::size_t i = 0; i < all.size(); ++i)
        QCOMPARE(all[i].ptsUs, std::int64_t(i) * kFrameUs25);
    QCOMPARE(all[0].dueUs, kClockStartNs / 1000);
    QCOMPARE(all[1].arrivalUs, all[0].arrivalUs + kStallUs + kDecodeUs);
    for (std::size_t i = 1; i < all.size(); ++i) {
        QCOMPARE(all[i].dueUs, all[1].arrivalUs + std::int64_t(i - 1) * kFrameUs25);
        QCOMPARE(all[i].arrivalUs, all[i].dueUs);
    }
}

// A channel cut to the program (or taken off it) is asked for another size
// while its next picture waits for its time: the picture it shows goes out
// again at the new size at once, due when it was, so the program need not
// repeat the old source's last picture until the channel's next one is due.
// The clock stands still meanwhile: nothing but the new size brings it.
void TestDecodeLoop::resizedChannelShowsItsPictureAgainAtOnce_data()
{
    QTest::addColumn<QSize>("first");
    QTest::addColumn<QSize>("then");
    QTest::newRow("cut to the program: larger") << QSize(320, 180) << QSize(640, 360);
    QTest::newRow("taken off it: smaller") << QSize(640, 360) << QSize(320, 180);
    QTest::newRow("the same size asked again: nothing again") << QSize(320, 180) << QSize(320, 180);
}

void TestDecodeLoop::resizedChannelShowsItsPictureAgainAtOnce()
{
    QFETCH(QSize, first);
    QFETCH(QSize, then);
    const QString clip = testsupport::clipVideoOnly(2, 320, 180, 25);
    ManualClock clock(kClockStartNs);
    DecoderRig rig;
    rig.decoder.setClock(clock);
    rig.decoder.setOutputSize(first.width(), first.height());
    rig.open(clip);
    QTRY_COMPARE_WITH_TIMEOUT(rig.pictures.count(), 1, kEventuallyMs);

    rig.decoder.setOutputSize(then.width(), then.height());
    if (then != first) {
        QTRY_COMPARE_WITH_TIMEOUT(rig.pictures.count(), 2, kEventuallyMs);
        const auto again = rig.pictures.pictures();
        QCOMPARE(again[1].ptsUs, again[0].ptsUs);
        QCOMPARE(again[1].dueUs, again[0].dueUs);
        QCOMPARE(QSize(again[1].width, again[1].height), then);
        // The same picture: the program takes it in place of the first.
        QCOMPARE(again[0].replaces, std::uint64_t(0));
        QCOMPARE(again[1].replaces, again[0].id);
    }
    // The clip runs on from there at the new size.
    const int before = rig.pictures.count();
    clock.setNs(kClockStartNs + kFrameUs25 * 1000);
    QTRY_COMPARE_WITH_TIMEOUT(rig.pictures.count(), before + 1, kEventuallyMs);
    const auto all = rig.pictures.pictures();
    QCOMPARE(all.back().ptsUs, kFrameUs25);
    QCOMPARE(QSize(all.back().width, all.back().height), then);
    QCOMPARE(all.back().replaces, std::uint64_t(0));
    QCOMPARE(all.size(), std::size_t(then != first ? 3 : 2));
}

// A picture that waits for its time is converted while it waits, so that
// it goes out at its time and the program has its whole margin for the
// composition: on a clock standing still before the second picture's time,
// that picture already holds a buffer of the channel's pool beside the first
// one (which the test keeps), and goes out once the clock reaches its time.
// A stop while it waits gives its buffer back.
void TestDecodeLoop::waitingPictureIsConvertedBeforeItsTime()
{
    const QString clip = testsupport::clipVideoOnly(2, 320, 180, 25);
    ManualClock clock(kClockStartNs);
    DecoderRig rig;
    rig.decoder.setClock(clock);
    rig.decoder.setOutputSize(320, 180);
    rig.open(clip);
    QTRY_COMPARE_WITH_TIMEOUT(rig.pictures.count(), 1, kEventuallyMs);
    QTRY_COMPARE_WITH_TIMEOUT(rig.pool.inUse(), 2, kEventuallyMs);
    QCOMPARE(rig.pictures.count(), 1);

    clock.setNs(kClockStartNs + kFrameUs25 * 1000);
    QTRY_COMPARE_WITH_TIMEOUT(rig.pictures.count(), 2, kEventuallyMs);
    const auto all = rig.pictures.pictures();
    QCOMPARE(all[1].ptsUs, kFrameUs25);
    QCOMPARE(all[1].dueUs, kClockStartNs / 1000 + kFrameUs25);
    QCOMPARE(QSize(all[1].width, all[1].height), QSize(320, 180));

    // The third waits, converted, until the decoder stops.
    QTRY_COMPARE_WITH_TIMEOUT(rig.pool.inUse(), 2, kEventuallyMs);
    rig.decoder.stopWorkers();
    QCOMPARE(rig.pictures.count(), 2);
    QCOMPARE(rig.pool.inUse(), 1);
}

// A loop's seam: the next pass goes on along the same timeline, its first
// picture due one interval after the last picture of the pass that ended,
// however long the decoder took to start over. Too late to be shown, it
// starts the timeline again as a start does, unless the file's sound plays
// by that timeline: the sound keeps its rate, and the late pictures are
// passed over until they catch up.
void TestDecodeLoop::loopSeamKeepsTheTimeline_data()
{
    QTest::addColumn<bool>("withSound");
    QTest::addColumn<qint64>("seamTakesUs"); // from the last picture's due time to the next pass's first
    QTest::addColumn<qint64>("delayUs");     // of that first picture
    QTest::addColumn<bool>("anchorsAnew");
    constexpr qint64 kFrameUs = 33333;
    QTest::newRow("quicker than a picture waits for its turn") << false << qint64(10000) << kFrameUs - 10000 << false;
    QTest::newRow("a slow seam is caught up") << false << qint64(90000) << kFrameUs - 90000 << false;
    QTest::newRow("too late starts the timeline again") << false << qint64(300000) << qint64(0) << true;
    QTest::newRow("with sound, quicker than a picture waits") << true << qint64(10000) << kFrameUs - 10000 << false;
    QTest::newRow("with sound, too late keeps the timeline") << true << qint64(300000) << kFrameUs - 300000 << false;
}

void TestDecodeLoop::loopSeamKeepsTheTimeline()
{
    QFETCH(bool, withSound);
    QFETCH(qint64, seamTakesUs);
    QFETCH(qint64, delayUs);
    QFETCH(bool, anchorsAnew);
    constexpr std::int64_t kFrameUs = 33333;
    constexpr std::int64_t kPassUs = 90 * kFrameUs;
    const std::int64_t wallStart = 987654321;
    FilePacer pacer;
    pacer.setSoundFollows(withSound);
    // A pass of 90 pictures from media time 0, the last one paced at its time.
    for (std::int64_t i = 0; i < 90; ++i)
        pacer.delayUs(i * kFrameUs, wallStart + i * kFrameUs);
    const std::int64_t lastDueWall = wallStart + 89 * kFrameUs;
    QCOMPARE(pacer.continueAfterSeam(lastDueWall), kPassUs);

    QCOMPARE(pacer.delayUs(kPassUs, lastDueWall + seamTakesUs), std::int64_t(delayUs));
    QCOMPARE(pacer.justAnchored(), anchorsAnew);
    // The next pass keeps its pace, and the one after it the whole timeline.
    const std::int64_t passWall = anchorsAnew ? lastDueWall + seamTakesUs : lastDueWall + kFrameUs;
    QCOMPARE(pacer.wallAtUs(kPassUs), passWall);
    QCOMPARE(pacer.delayUs(kPassUs + kFrameUs, passWall), kFrameUs);
    for (std::int64_t i = 2; i < 90; ++i)
        pacer.delayUs(kPassUs + i * kFrameUs, passWall + i * kFrameUs);
    QCOMPARE(pacer.continueAfterSeam(passWall + kPassUs - kFrameUs), 2 * kPassUs);
    QCOMPARE(pacer.delayUs(2 * kPassUs, passWall + kPassUs - kFrameUs), kFrameUs);
    QVERIFY(!pacer.justAnchored());

    // Nothing paced yet: the seam anchors at once, as a start does.
    FilePacer fresh;
    QCOMPARE(fresh.continueAfterSeam(wallStart), FilePacer::kNoTimeline);
    QCOMPARE(fresh.delayUs(0, wallStart), std::int64_t(0));
    QVERIFY(fresh.justAnchored());
}
// The decode thread of a looping clip held up 100 ms on the pass's last
// picture, on a clock the pictures drive (10 ms each): the next pass goes on
// along the same timeline, every picture of it shown, and its late pictures
// catch up with it instead of every later picture coming that much later.
void TestDecodeLoop::slowLoopSeamIsCaughtUp()
{
    constexpr std::int64_t kStallUs = 100000;
    constexpr int kPass = 25;
    const QString clip = testsupport::clipVideoOnly(1, 320, 180, 25);
    ManualClock clock(kClockStartNs);
    DecoderRig rig;
    rig.decoder.setClock(clock);
    rig.pictures.driveClock(&clock, kDecodeUs, kFrameUs25);
    rig.pictures.stallOn((kPass - 1) * kFrameUs25, kStallUs);
    rig.decoder.setLooping(true);
    rig.open(clip);
    QVERIFY(QTest::qWaitFor([&] { return rig.pictures.count() >= 3 * kPass; }, kTimeoutMs));

    const auto all = rig.pictures.pictures();
    const std::int64_t startUs = kClockStartNs / 1000;
    for (int i = 0; i < 3 * kPass; ++i) {
        const auto& p = all[std::size_t(i)];
        QCOMPARE(p.ptsUs, (i % kPass) * kFrameUs25);
        QCOMPARE(p.dueUs, startUs + i * kFrameUs25);
        // After a seam the first pictures come 70, 40 and 10 ms late (the
        // stall less an interval, then 30 ms less each), then at their time.
        const int afterSeam = i >= kPass ? i % kPass : kPass;
        const std::int64_t lateUs = std::max<std::int64_t>(0, kStallUs + kDecodeUs - kFrameUs25
                                                                  - afterSeam * (kFrameUs25 - kDecodeUs));
        QVERIFY2(p.arrivalUs - p.dueUs == lateUs,
                 qPrintable(QString("picture %1 came %2 us after its time, not %3")
                                .arg(i)
                                .arg(p.arrivalUs - p.dueUs)
                                .arg(lateUs)));
    }
}

// A clip looping with its sound, pulled as the mixer pulls it: the sound
// runs on from the last sample of one pass to the first of the next, no
// picture comes twice or is passed over, and every pass lasts as long as the
// clip.
void TestDecodeLoop::loopingClipRunsOnThroughItsSeams_data()
{
    QTest::addColumn<QString>("suffix");
    QTest::addColumn<int>("soundLeadMs"); // silence before the first picture
    QTest::addColumn<QStringList>("encoder"); // empty: H.264 without B-frames
    // The MP4 demuxer skips the AAC encoder's priming after the seek back
    // as it does when the file opens.
    QTest::newRow("mp4") << QString("mp4") << 0 << QStringList{};
    // MPEG-TS hands the decoder every sound packet from the file's start
    // after the seek back: here the priming and half a second of silence
    // before the first picture, which a pass must not play.
    QTest::newRow("mpeg-ts, sound starting before the pictures") << QString("ts") << 500 << QStringList{};
    // Matroska passes over the sound before the key picture a seek by the
    // pictures lands on.
    QTest::newRow("matroska") << QString("mkv") << 0 << QStringList{};
    QTest::newRow("matroska, sound starting before the pictures") << QString("mkv") << 500 << QStringList{};
    // The decoder runs on into the next pass while it still holds pictures
    // of this one back to put them in order.
    QTest::newRow("mp4, HEVC with B-frames")
        << QString("mp4") << 0
        << QStringList{"-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "bframes=3:log-level=error",
                       "-tag:v", "hvc1"};
}

void TestDecodeLoop::loopingClipRunsOnThroughItsSeams()
{
    QFETCH(QString, suffix);
    QFETCH(int, soundLeadMs);
    QFETCH(QStringList, encoder);
    constexpr int kClipSeconds = 2;
    constexpr int kFps = 30;
    constexpr std::int64_t kClipUs = kClipSeconds * 1000000;
    constexpr int kPasses = 4;
    const QString lead = QString::number(soundLeadMs / 1000.0);
    const QStringList video = encoder.isEmpty()
        ? QStringList{"-c:v", "libx264", "-preset", "ultrafast", "-g", QString::number(kFps)}
        : encoder;
    const QString clip = suffix == "mp4" && encoder.isEmpty()
        ? testsupport::clipWithAudio(kClipSeconds, 320, 180, kFps)
        : testsupport::ensureFixture(
              QString("clip_av_%1s_320x180_%2_lead%3ms%4.%5")
                  .arg(kClipSeconds)
                  .arg(kFps)
                  .arg(soundLeadMs)
                  .arg(encoder.isEmpty() ? QString() : "_" + encoder.at(1))
                  .arg(suffix),
              QStringList{"-itsoffset", lead, "-f", "lavfi", "-i",
                          QString("testsrc2=size=320x180:rate=%1:duration=%2").arg(kFps).arg(kClipSeconds), "-f",
                          "lavfi", "-i",
                          QString("sine=frequency=1000:sample_rate=48000:duration=%1,adelay=%2")
                              .arg(kClipSeconds)
                              .arg(soundLeadMs)}
                  + video + QStringList{"-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "128k"});
    QVERIFY(!clip.isEmpty());
    DecoderRig rig;
    rig.decoder.setLooping(true);
    rig.open(clip);
    SoundTap tap(rig.decoder, SoundTap::Pull::WhenQueued);
    QVERIFY(QTest::qWaitFor([&] { return rig.pictures.count() >= kPasses * kClipSeconds * kFps + kFps / 2; },
                            kTimeoutMs + 10 * kPasses * kClipSeconds * 1000));
    tap.stop();

    // Pictures: each after the one before, and every seam back to the
    // clip's start. Media times count from the clip's first picture (an
    // MPEG-TS clip starts well after 0). A picture late on a busy machine
    // is passed over by the late-picture rule; how long a pass lasts is the
    // pacer's, which the seam tests above step by hand.
    const auto all = rig.pictures.pictures();
    QVERIFY(!all.empty());
    const std::int64_t startUs =
        std::min_element(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.ptsUs < b.ptsUs; })->ptsUs;
    int twice = 0;
    int seams = 0;
    for (std::size_t i = 1; i < all.size(); ++i) {
        const std::int64_t pts = all[i].ptsUs - startUs;
        const std::int64_t previous = all[i - 1].ptsUs - startUs;
        if (pts == previous) {
            ++twice;
        } else if (pts < previous) {
            ++seams;
            QVERIFY2(pts < kClipUs / 2 && previous >= kClipUs / 2,
                     qPrintable(QString("a seam went back from %1 ms to %2 ms").arg(previous / 1000).arg(pts / 1000)));
        }
    }
    QVERIFY2(twice == 0, qPrintable(QString("%1 pictures came twice").arg(twice)));
    QVERIFY2(seams >= kPasses - 1, qPrintable(QString("%1 seams crossed").arg(seams)));

    // Sound: the tone whole from its start to the last pull (sound from
    // before a pass's first picture played at its seam would be a hole as
    // long as that sound). The tap waits for what the decoder queues: a
    // seam reached late on a busy machine, which starts the next pass's
    // sound afresh, is the looping case's of the continuity benchmark.
    const continuity::Dropouts dropouts = continuity::dropoutsIn(tap.heard());
    QVERIFY2(dropouts.ok, "no sound was heard");
    QVERIFY2(dropouts.count == 0,
             qPrintable(QString("%1 dropouts in the tone (longest %2 ms)").arg(dropouts.count).arg(dropouts.longestMs)));
}

// A looping clip whose B-frames the decoder puts in order, on a clock the
// pictures drive: the decoder runs on from one pass into the next, and the
// pictures still come out each once, in order, pass after pass, each
// stamped with its time in the clip and due one interval after the one
// before, none late at a seam.
void TestDecodeLoop::loopingClipWithBFramesKeepsItsOrder_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QStringList>("encoder");
    const QStringList h264{"-c:v", "libx264", "-preset", "veryfast", "-bf", "3"};
    QTest::newRow("H.264, MP4") << QString("h264.mp4") << h264;
    // Start codes instead of length prefixes, and a clip that starts well
    // after 0.
    QTest::newRow("H.264, MPEG-TS") << QString("h264.ts") << h264;
    QTest::newRow("HEVC, MP4") << QString("hevc.mp4")
                               << QStringList{"-c:v", "libx265", "-preset", "ultrafast", "-x265-params",
                                              "bframes=3:log-level=error", "-tag:v", "hvc1"};
}

void TestDecodeLoop::loopingClipWithBFramesKeepsItsOrder()
{
    QFETCH(QString, name);
    QFETCH(QStringList, encoder);
    constexpr int kPass = 25;
    constexpr int kPasses = 4;
    const QString clip = testsupport::ensureFixture(
        "clip_bframes_1s_320x180_25_" + name,
        QStringList{"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25:duration=1"} + encoder
            + QStringList{"-pix_fmt", "yuv420p"});
    QVERIFY(!clip.isEmpty());
    QVERIFY2(reorderDepth(clip) > 0, "the clip has no B-frames");
    ManualClock clock(kClockStartNs);
    DecoderRig rig;
    rig.decoder.setClock(clock);
    rig.pictures.driveClock(&clock, kDecodeUs, kFrameUs25);
    rig.decoder.setLooping(true);
    rig.open(clip);
    QVERIFY(QTest::qWaitFor([&] { return rig.pictures.count() >= kPasses * kPass; }, kTimeoutMs));

    const auto all = rig.pictures.pictures();
    const std::int64_t startUs = kClockStartNs / 1000;
    const std::int64_t firstPtsUs = all.front().ptsUs;
    for (int i = 0; i < kPasses * kPass; ++i) {
        const auto& p = all[std::size_t(i)];
        QVERIFY2(p.ptsUs - firstPtsUs == (i % kPass) * kFrameUs25 && p.dueUs == startUs + i * kFrameUs25
                     && p.arrivalUs == p.dueUs,
                 qPrintable(QString("picture %1: at %2 ms in the clip, due at %3 ms, came %4 ms after its time")
                                .arg(i)
                                .arg((p.ptsUs - firstPtsUs) / 1000.0)
                                .arg((p.dueUs - startUs) / 1000.0)
                                .arg((p.arrivalUs - p.dueUs) / 1000.0)));
    }
}

// A clip with its sound, on a clock the pictures drive (10 ms each, quicker
// than real time): every picture is shown once, at its time, an interval
// after the one before. How many a second the decoder keeps up on a real
// machine is the decoder benchmark's delivered/expected figure.
void TestDecodeLoop::playsInRealTime()
{
    const QString clip = testsupport::clipWithAudio(10, 320, 180, 25);
    ManualClock clock(kClockStartNs);
    DecoderRig rig;
    rig.decoder.setClock(clock);
    rig.pictures.driveClock(&clock, kDecodeUs, kFrameUs25);
    rig.open(clip);
    QVERIFY(QTest::qWaitFor([&] { return rig.pictures.count() >= 100; }, kTimeoutMs));
    const auto all = rig.pictures.pictures();
    const std::int64_t startUs = kClockStartNs / 1000;
    for (std::size_t i = 0; i < 100; ++i) {
        QCOMPARE(all[i].ptsUs - all[0].ptsUs, std::int64_t(i) * kFrameUs25);
        QCOMPARE(all[i].dueUs, startUs + std::int64_t(i) * kFrameUs25);
        QCOMPARE(all[i].arrivalUs, all[i].dueUs);
    }
}

// A picture sink that stalls the decode thread for 500 ms, well over the
// skip limit, on a clock the pictures drive (10 ms each): the pictures due
// more than 150 ms ago by then are passed over, and playback goes on from
// there on its timeline instead of running late.
void TestDecodeLoop::latePicturesAreSkipped()
{
    constexpr std::int64_t kStallUs = 500000;
    constexpr int kClipPictures = 100;
    // Past the decoder's warm-up, in which a late picture starts the
    // timeline again instead of being passed over.
    constexpr int kStalled = 40;
    const QString clip = testsupport::clipVideoOnly(4, 320, 180, 25);
    ManualClock clock(kClockStartNs);
    DecoderRig rig;
    rig.decoder.setClock(clock);
    rig.pictures.driveClock(&clock, kDecodeUs, kFrameUs25);
    rig.pictures.stallOn(kStalled * kFrameUs25, kStallUs);
    rig.open(clip);
    QTRY_COMPARE_WITH_TIMEOUT(rig.recorder.ended, 1, kEventuallyMs);

    // The decode thread takes up picture 41 510 ms after picture 40 was
    // due, 470 ms after its own time: it and the 7 after it are more than
    // 150 ms late and passed over (the decoder took no interval for them);
    // picture 49 is 150 ms late and shown, and the late ones after it catch
    // up by 30 ms each.
    const auto all = playedOnce(rig.pictures.pictures());
    std::vector<std::int64_t> shown;
    for (const auto& p : all)
        shown.push_back(p.ptsUs / kFrameUs25);
    std::vector<std::int64_t> expected;
    for (int i = 0; i < kClipPictures; ++i)
        if (i <= kStalled || i >= kStalled + 9)
            expected.push_back(i);
    QCOMPARE(shown, expected);
    const std::int64_t startUs = kClockStartNs / 1000;
    for (const auto& p : all) {
        QCOMPARE(p.dueUs, startUs + p.ptsUs);
        const int afterGap = int(p.ptsUs / kFrameUs25) - (kStalled + 9);
        const std::int64_t lateUs = afterGap < 0 ? 0 : std::max<std::int64_t>(0, 150000 - afterGap * 30000);
        QCOMPARE(p.arrivalUs - p.dueUs, lateUs);
    }
}

void TestDecodeLoop::pauseSeekAndLoop()
{
    const QString clip = testsupport::clipVideoOnly(3, 320, 180, 30);
    DecoderRig rig;
    rig.open(clip);
    QVERIFY(QTest::qWaitFor([&] { return rig.pictures.count() >= 10; }, kTimeoutMs));

    // Pause: the rig.pictures stop (one scrub picture of the paused position at most).
    rig.decoder.setPlayback(500, false);
    QTest::qWait(300);
    const int paused = rig.pictures.count();
    QTest::qWait(500);
    QVERIFY(rig.pictures.count() <= paused + 1);

    // A seek while paused shows the picture at the new position.
    rig.decoder.setPlayback(2000, false);
    QVERIFY(QTest::qWaitFor([&] { return rig.pictures.last() && rig.pictures.last()->ptsUs >= 1900000; }, 5000));
    QVERIFY(rig.pictures.last()->ptsUs <= 2000000);

    // Looping from near the end: the rig.pictures start again at 0, no end report.
    rig.decoder.setLooping(true);
    rig.pictures.clear();
    rig.decoder.setPlayback(2500, true);
    QVERIFY(QTest::qWaitFor([&] { return rig.pictures.count() > 30; }, 5000));
    const auto all = rig.pictures.pictures();
    QVERIFY(all.front().ptsUs >= 2000000);
    bool wrapped = false;
    for (std::size_t i = 1; i < all.size(); ++i)
        wrapped = wrapped || (all[i].ptsUs < all[i - 1].ptsUs && all[i].ptsUs == 0);
    QVERIFY2(wrapped, "the loop did not restart at 0");
    QCOMPARE(rig.recorder.ended, 0);
}

void TestDecodeLoop::endOfFileDeliversEveryPictureAndReportsOnce()
{
    // B-frames keep pictures inside the decoder until it is drained. On a
    // clock the pictures drive, none is late.
    const QString clip = testsupport::ensureFixture(
        "clip_bframes_2s_320x180_25.mp4", {"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25:duration=2", "-c:v",
                                           "libx264", "-preset", "medium", "-bf", "3", "-g", "25", "-pix_fmt",
                                           "yuv420p"});
    ManualClock clock(kClockStartNs);
    DecoderRig rig;
    rig.decoder.setClock(clock);
    rig.pictures.driveClock(&clock, kDecodeUs, kFrameUs25);
    rig.open(clip);
    QTRY_COMPARE_WITH_TIMEOUT(rig.recorder.ended, 1, kEventuallyMs);
    QTest::qWait(500); // a second report would come meanwhile
    QCOMPARE(rig.recorder.ended, 1);
    QVERIFY(!rig.decoder.isPlaying());
    // Every picture of the clip in turn, the last ones drained at the end.
    const auto played = playedOnce(rig.pictures.pictures());
    QCOMPARE(played.size(), std::size_t(50));
    for (std::size_t i = 0; i < played.size(); ++i)
        QCOMPARE(played[i].ptsUs, std::int64_t(i) * kFrameUs25);

    // Playing again more than 80 ms before the end plays from there.
    rig.pictures.clear();
    rig.decoder.setPlayback(1500, true);
    QTRY_COMPARE_WITH_TIMEOUT(rig.recorder.ended, 2, kEventuallyMs);
    QVERIFY(rig.pictures.pictures().front().ptsUs >= 1000000);
}

void TestDecodeLoop::orientationAndAspect_data()
{
    QTest::addColumn<QString>("source");
    QTest::addColumn<QSize>("coded");
    QTest::addColumn<QSize>("display");
    QTest::addColumn<QRect>("picture"); // where the picture lands in the 640x360 token
    // Colours at the centres of the picture's top-left, top-right,
    // bottom-left and bottom-right quadrants.
    QTest::addColumn<QList<QColor>>("quadrants");

    const QString plain = testsupport::ensureFixture(
        "quadrants_320x180.mp4", {"-f", "lavfi", "-i", quadrantGraph(320, 180), "-c:v", "libx264", "-preset",
                                  "ultrafast", "-pix_fmt", "yuv420p"});
    const QColor red(255, 0, 0), green(0, 255, 0), blue(0, 0, 255), white(255, 255, 255);
    const QString cw = testsupport::fixtureDir() + "/quadrants_rotated_cw.mp4";
    const QString ccw = testsupport::fixtureDir() + "/quadrants_rotated_ccw.mp4";
    const QString half = testsupport::fixtureDir() + "/quadrants_rotated_half.mp4";
    QVERIFY(writeRotatedCopy(plain, cw, -90));
    QVERIFY(writeRotatedCopy(plain, ccw, 90));
    QVERIFY(writeRotatedCopy(plain, half, 180));
    const QString tagged = testsupport::fixtureDir() + "/quadrants_rotate_tag_cw.mkv";
    QVERIFY(writeRotatedCopy(plain, tagged, -90, true));
    const QString anamorphic = testsupport::ensureFixture(
        "quadrants_720x576_sar16_11.mp4", {"-f", "lavfi", "-i", quadrantGraph(720, 576), "-vf", "setsar=16/11", "-c:v",
                                           "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});

    QTest::newRow("upright") << plain << QSize(320, 180) << QSize(320, 180) << QRect(0, 0, 640, 360)
                             << QList<QColor>{red, green, blue, white};
    // A portrait picture turned a quarter clockwise, pillarboxed.
    QTest::newRow("quarter turn clockwise") << cw << QSize(320, 180) << QSize(180, 320) << QRect(219, 0, 202, 360)
                                            << QList<QColor>{blue, red, white, green};
    QTest::newRow("quarter turn counter-clockwise") << ccw << QSize(320, 180) << QSize(180, 320)
                                                    << QRect(219, 0, 202, 360) << QList<QColor>{green, white, red, blue};
    QTest::newRow("legacy rotate tag, quarter turn clockwise")
        << tagged << QSize(320, 180) << QSize(180, 320) << QRect(219, 0, 202, 360)
        << QList<QColor>{blue, red, white, green};
    QTest::newRow("half turn") << half << QSize(320, 180) << QSize(320, 180) << QRect(0, 0, 640, 360)
                               << QList<QColor>{white, blue, green, red};
    // What phones record: 4K HEVC Main10 standing on its side, turned upright
    // by a quarter-turn display matrix.
    const QString phone = testsupport::ensureFixture(
        "quadrants_3840x2160_hevc10.mp4",
        {"-f", "lavfi", "-i", quadrantGraph(3840, 2160), "-frames:v", "10", "-c:v", "libx265", "-preset", "ultrafast",
         "-x265-params", "log-level=error", "-pix_fmt", "yuv420p10le", "-tag:v", "hvc1"});
    const QString phoneRotated = testsupport::fixtureDir() + "/quadrants_3840x2160_hevc10_rotated_cw.mp4";
    QVERIFY(writeRotatedCopy(phone, phoneRotated, -90));
    QTest::newRow("4K HEVC Main10, quarter turn clockwise")
        << phoneRotated << QSize(3840, 2160) << QSize(2160, 3840) << QRect(219, 0, 202, 360)
        << QList<QColor>{blue, red, white, green};
    // 720 x 16 / 11 = 1047.27: display width 1047, letterboxed 640x352.
    QTest::newRow("anamorphic 16:11") << anamorphic << QSize(720, 576) << QSize(1047, 576) << QRect(0, 4, 640, 352)
                                      << QList<QColor>{red, green, blue, white};
}

void TestDecodeLoop::orientationAndAspect()
{
    QFETCH(QString, source);
    QFETCH(QSize, coded);
    QFETCH(QSize, display);
    QFETCH(QRect, picture);
    QFETCH(QList<QColor>, quadrants);

    DecoderRig rig;
    rig.open(source, false);
    QVERIFY(QTest::qWaitFor([&] { return rig.pictures.count() > 0 && !rig.recorder.infos.empty(); }, kTimeoutMs));
    const auto info = rig.recorder.infos.front();
    QCOMPARE(QSize(info.codedW, info.codedH), coded);
    QCOMPARE(QSize(info.displayW, info.displayH), display);
    QCOMPARE(rig.decoder.displaySourceSize(), display);

    const FrameTokenPtr t = rig.pictures.last();
    QVERIFY(isValidFrameToken(t));
    QCOMPARE(QSize(t->width, t->height), QSize(640, 360));
    const QColor black(0, 0, 0, 255);
    if (picture.left() > 0) {
        QCOMPARE(pixelAt(t, picture.left() / 2, 180), black);
        QCOMPARE(pixelAt(t, 639 - picture.left() / 2, 180), black);
    }
    if (picture.top() > 0) {
        QCOMPARE(pixelAt(t, 320, 0), black);
        QCOMPARE(pixelAt(t, 320, 359), black);
    }
    const int qx[2] = {picture.left() + picture.width() / 4, picture.left() + picture.width() * 3 / 4};
    const int qy[2] = {picture.top() + picture.height() / 4, picture.top() + picture.height() * 3 / 4};
    for (int i = 0; i < 4; ++i) {
        const QColor c = pixelAt(t, qx[i % 2], qy[i / 2]);
        QVERIFY2(near(c, quadrants[i]), qPrintable(QString("quadrant %1 is %2, expected %3")
                                                       .arg(i)
                                                       .arg(describe(c), describe(quadrants[i]))));
    }
}

void TestDecodeLoop::liveDropRules_data()
{
    QTest::addColumn<bool>("deviceAudioMaster");
    QTest::addColumn<qint64>("newestAudioUs");
    QTest::addColumn<bool>("separateAudio");
    QTest::addColumn<bool>("withClock");
    QTest::addColumn<qint64>("clockFramesAtSecond"); // clock reading for the second picture
    QTest::addColumn<qint64>("secondPictureUs");      // the first picture is at 1 s, clock at 48000
    QTest::addColumn<bool>("dropped");
    const qint64 none = FFmpegVideoDecoder::kNoPts;
    QTest::newRow("device audio not yet decoded keeps") << true << none << false << false << qint64(0) << qint64(1000000)
                                                        << false;
    QTest::newRow("audio ahead by 5 ms keeps") << true << qint64(1005000) << false << false << qint64(0)
                                               << qint64(1000000) << false;
    QTest::newRow("video 10 ms ahead keeps") << true << qint64(990000) << false << false << qint64(0)
                                             << qint64(1000000) << false;
    QTest::newRow("video 15 ms ahead drops") << true << qint64(985000) << false << false << qint64(0)
                                             << qint64(1000000) << true;
    QTest::newRow("microphone without clock keeps") << false << none << true << false << qint64(96000)
                                                    << qint64(1000000) << false;
    QTest::newRow("32 ms behind the microphone keeps") << false << none << true << true << qint64(48000 + 4800 + 1536)
                                                       << qint64(1100000) << false;
    QTest::newRow("33 ms behind the microphone drops") << false << none << true << true
                                                       << qint64(48000 + 4800 + 1584) << qint64(1100000) << true;
    QTest::newRow("ahead of the microphone keeps") << false << none << true << true << qint64(48000)
                                                   << qint64(1500000) << false;
    QTest::newRow("no audio at all keeps") << false << none << false << true << qint64(960000) << qint64(1000000)
                                           << false;
}

void TestDecodeLoop::liveDropRules()
{
    QFETCH(bool, deviceAudioMaster);
    QFETCH(qint64, newestAudioUs);
    QFETCH(bool, separateAudio);
    QFETCH(bool, withClock);
    QFETCH(qint64, clockFramesAtSecond);
    QFETCH(qint64, secondPictureUs);
    QFETCH(bool, dropped);
    FramePool pool(kPoolCapacity, 640, 360);
    FFmpegVideoDecoder decoder(&pool);
    std::atomic<long long> clockFrames{48000};
    auto clock = std::make_shared<std::function<long long()>>([&] { return clockFrames.load(); });
    FFmpegVideoDecoderProbe::setDropState(decoder, {deviceAudioMaster, newestAudioUs, separateAudio, withClock}, clock);
    if (!deviceAudioMaster) // the first picture sets the origins and is kept
        QVERIFY(!FFmpegVideoDecoderProbe::shouldDropFrame(decoder, 1000000));
    clockFrames = clockFramesAtSecond;
    QCOMPARE(FFmpegVideoDecoderProbe::shouldDropFrame(decoder, secondPictureUs), dropped);
}

void TestDecodeLoop::readerQueueBounds()
{
    std::deque<av::PacketPtr> queue;
    std::uint64_t bytes = 0;
    auto packetOf = [](int size, int tag) {
        AVPacket* p = av_packet_alloc();
        av_new_packet(p, size);
        p->pts = tag;
        return p;
    };
    for (int i = 0; i < 301; ++i)
        FFmpegVideoDecoderProbe::appendBounded(queue, bytes, packetOf(100, i));
    QCOMPARE(queue.size(), FFmpegVideoDecoder::kReaderQueueMaxPackets);
    QCOMPARE(queue.front()->pts, 1); // the oldest went first
    QCOMPARE(bytes, std::uint64_t(300 * 100));

    const int big = 4 * 1024 * 1024;
    for (int i = 0; i < 4; ++i)
        FFmpegVideoDecoderProbe::appendBounded(queue, bytes, packetOf(big, 1000 + i));
    QVERIFY(bytes <= FFmpegVideoDecoder::kReaderQueueMaxBytes);
    QCOMPARE(queue.back()->pts, 1003);
    QCOMPARE(queue.front()->pts, 1001);

    // A single packet above the byte bound is still queued, alone.
    FFmpegVideoDecoderProbe::appendBounded(queue, bytes, packetOf(int(FFmpegVideoDecoder::kReaderQueueMaxBytes) + 1, 2000));
    QCOMPARE(queue.size(), std::size_t(1));
    QCOMPARE(bytes, FFmpegVideoDecoder::kReaderQueueMaxBytes + 1);
}

void TestDecodeLoop::microphoneFailureKeepsThePicture()
{
    const QString camera = QStringLiteral("Loop Test Camera");
    registerFakeCaptureDevice(CaptureDeviceKind::Camera, camera, "testsrc2=size=320x240:rate=30,realtime");
    DecoderRig rig;
    rig.open("dshow://capture?video=Loop%20Test%20Camera&audioSource="
                      + QUrl::toPercentEncoding("dshow://capture?audio=No%20Such%20Microphone"));
    QTRY_COMPARE_WITH_TIMEOUT(rig.recorder.errors.size(), 1, kEventuallyMs);
    QCOMPARE(rig.recorder.failures.size(), std::size_t(1));
    QCOMPARE(rig.recorder.failures.front().target, QString("dshow://capture?audio=No%20Such%20Microphone"));
    QVERIFY(rig.recorder.failures.front().reason == FailureReason::NoSuchDevice
            || rig.recorder.failures.front().reason == FailureReason::DeviceUnavailable);
    const int before = rig.pictures.count();
    QVERIFY(QTest::qWaitFor([&] { return rig.pictures.count() > before + 10; }, 5000));
    unregisterFakeCaptureDevice(CaptureDeviceKind::Camera, camera);
}

void TestDecodeLoop::resetLiveStreamIsOpenedAgain()
{
    // An HTTP server that sends part of a live stream, then resets the
    // connection; it serves the next connection whole. A live stream has no
    // end: the reset is neither a failure told nor the end of a clip, and
    // the decoder comes back for the stream on its own.
    QFile clip(testsupport::ensureFixture("reset_10s.ts", {"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25:duration=10",
                                                          "-c:v", "mpeg2video", "-f", "mpegts"}));
    QVERIFY(clip.open(QIODevice::ReadOnly));
    const QByteArray body = clip.readAll();
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    int connections = 0;
    connect(&server, &QTcpServer::newConnection, this, [&] {
        QTcpSocket* client = server.nextPendingConnection();
        const bool first = ++connections == 1;
        client->write("HTTP/1.1 200 OK\r\nContent-Type: video/mp2t\r\n\r\n");
        if (!first) {
            // The stream again from its start, at the pace a live server
            // sends it: a tenth of a second of it every 100 ms.
            auto* pace = new QTimer(client);
            auto sent = std::make_shared<qsizetype>(0);
            connect(pace, &QTimer::timeout, client, [client, pace, sent, &body] {
                const qsizetype step = body.size() / 100 + 1;
                client->write(body.mid(*sent, step));
                *sent += step;
                if (*sent >= body.size())
                    pace->stop();
            });
            pace->start(100);
            return;
        }
        client->write(body.left(body.size() / 2));
        QTimer::singleShot(1500, client, [client] {
            const linger hard{1, 0};
            ::setsockopt(int(client->socketDescriptor()), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            client->abort();
        });
    });
    DecoderRig rig;
    rig.open(QString("http://127.0.0.1:%1/live.ts").arg(server.serverPort()));
    QTRY_VERIFY_WITH_TIMEOUT(rig.pictures.count() > 0, kEventuallyMs);
    QTRY_COMPARE_WITH_TIMEOUT(connections, 2, kEventuallyMs);
    const int beforeReopen = rig.pictures.count();
    QTRY_VERIFY_WITH_TIMEOUT(rig.pictures.count() > beforeReopen + 10, kEventuallyMs);
    QCOMPARE(rig.recorder.errors, QStringList());
    QCOMPARE(rig.recorder.ended, 0);
    QVERIFY(rig.decoder.isPlaying());
}

void TestDecodeLoop::hostileAspectRatioIsClamped()
{
    // A container may claim any sample aspect ratio; the display width must
    // not overflow.
    FramePool pool(kPoolCapacity, 640, 360);
    FFmpegVideoDecoder decoder(&pool);
    av::FramePtr frame(av_frame_alloc());
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = 320;
    frame->height = 180;
    QVERIFY(av_frame_get_buffer(frame.get(), 0) >= 0);
    for (int plane = 0; plane < 3; ++plane)
        std::memset(frame->data[plane], 128, std::size_t(frame->linesize[plane]) * (plane ? 90 : 180));
    frame->sample_aspect_ratio = AVRational{INT_MAX, 1};
    FFmpegVideoDecoderProbe::convert(decoder, frame.get(), &pool, QSize(640, 360));
    QCOMPARE(decoder.displaySourceSize(), QSize(INT_MAX, 180));
    frame->sample_aspect_ratio = AVRational{1, INT_MAX};
    QVERIFY(FFmpegVideoDecoderProbe::convert(decoder, frame.get(), &pool, QSize(640, 360)));
    QCOMPARE(decoder.displaySourceSize(), QSize(1, 180));
}

void TestDecodeLoop::corruptInputNeverCrashes_data()
{
    QTest::addColumn<QString>("path");
    auto damaged = [](const QString& from, const QString& name, bool cutInHalf) {
        QFile in(from);
        in.open(QIODevice::ReadOnly);
        QByteArray bytes = in.readAll();
        if (cutInHalf) {
            bytes.truncate(bytes.size() / 2);
        } else {
            quint32 x = 2024;
            for (int i = 0; i < 400; ++i) {
                x = x * 1664525u + 1013904223u;
                const int at = 4096 + int(x % quint32(bytes.size() - 4096)); // keep the first header readable
                x = x * 1664525u + 1013904223u;
                bytes[at] = char(x >> 24);
            }
        }
        const QString path = testsupport::fixtureDir() + "/" + name;
        QFile out(path);
        out.open(QIODevice::WriteOnly);
        out.write(bytes);
        return path;
    };
    const QString faststart = testsupport::ensureFixture(
        "clip_av_faststart_3s.mp4", {"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=30:duration=3", "-f", "lavfi",
                                     "-i", "sine=sample_rate=48000:duration=3", "-c:v", "libx264", "-preset",
                                     "ultrafast", "-c:a", "aac", "-movflags", "+faststart"});
    const QString ts = testsupport::ensureFixture(
        "clip_av_3s.ts", {"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=30:duration=3", "-f", "lavfi", "-i",
                          "sine=sample_rate=48000:duration=3", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac"});
    const QString moovAtEnd = testsupport::clipWithAudio(3, 320, 180);
    QTest::newRow("mp4 with bytes overwritten") << damaged(faststart, "damaged.mp4", false);
    QTest::newRow("ts with bytes overwritten") << damaged(ts, "damaged.ts", false);
    QTest::newRow("mp4 cut in half") << damaged(faststart, "half.mp4", true);
    QTest::newRow("mp4 cut in half, index at the end") << damaged(moovAtEnd, "half_moov_end.mp4", true);
    QTest::newRow("ts cut in half") << damaged(ts, "half.ts", true);
}

void TestDecodeLoop::corruptInputNeverCrashes()
{
    QFETCH(QString, path);
    DecoderRig rig;
    rig.open(path);
    // It plays what it can and ends, or reports a failure; it never crashes.
    QTRY_VERIFY_WITH_TIMEOUT(rig.recorder.ended == 1 || !rig.recorder.errors.isEmpty(), kEventuallyMs);
    std::vector<float> audio(960);
    for (int i = 0; i < 100; ++i)
        rig.decoder.readAudio(audio.data(), 480);
}

QUORB_TEST_MAIN(TestDecodeLoop)
#include "tst_decodeloop.moc"
