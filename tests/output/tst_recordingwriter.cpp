// The recording's writer beside a disk that is slow, stops or is full: the
// recording is given up only once the disk has taken nothing for seconds,
// judged from the oldest job waiting, whatever that job is (a flush of the
// file's I/O is queued as often as every picture), or once its writes have
// failed for long enough or often enough in a row. The writer reads a clock
// the test steps by hand, so the verdict falls exactly where the stall's or
// the streak's length says.

#include "base/clock.h"
#include "output/recordingwriter.h"
#include "support/encodersinkdriver.h"
#include "support/stallingfifo.h"
#include "support/testsupport.h"

#include <QFile>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/opt.h>
}

#include <cerrno>

using namespace testsupport;

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr int kFrameMs = 33;

// A lossless noise picture first (hundreds of kilobytes: far more than a
// pipe and the file's I/O buffer hold, so its write waits for the disk),
// then the same picture again (a few bytes each).
std::vector<av::PacketPtr> encodePictures(AVCodecContext* codec, int count)
{
    std::vector<av::PacketPtr> packets;
    av::FramePtr frame(av_frame_alloc());
    frame->format = codec->pix_fmt;
    frame->width = codec->width;
    frame->height = codec->height;
    if (av_frame_get_buffer(frame.get(), 32) < 0)
        return packets;
    QRandomGenerator random(56);
    for (int p = 0; p < 3; ++p) {
        const int h = p == 0 ? codec->height : codec->height / 2;
        for (int y = 0; y < h; ++y) {
            auto* row = frame->data[p] + y * frame->linesize[p];
            for (int x = 0; x < frame->linesize[p]; ++x)
                row[x] = std::uint8_t(random.bounded(256));
        }
    }
    for (int i = 0; i <= count && int(packets.size()) < count; ++i) {
        if (i < count) {
            frame->pts = i;
            avcodec_send_frame(codec, frame.get());
        } else {
            avcodec_send_frame(codec, nullptr);
        }
        for (;;) {
            av::PacketPtr packet(av_packet_alloc());
            if (avcodec_receive_packet(codec, packet.get()) < 0)
                break;
            packets.push_back(std::move(packet));
        }
    }
    return packets;
}

} // namespace

class TestRecordingWriter : public QObject {
    Q_OBJECT

private slots:
    void flushAtTheFrontOfASlowDisk_data();
    void flushAtTheFrontOfASlowDisk();
    void writesThatKeepFailingEndTheRecording_data();
    void writesThatKeepFailingEndTheRecording();
};

void TestRecordingWriter::flushAtTheFrontOfASlowDisk_data()
{
    QTest::addColumn<int>("takesNothingForMs"); // -1: never takes anything
    QTest::addColumn<qint64>("lastWriteNs");    // the clock at the last picture's write
    QTest::addColumn<bool>("kept");
    constexpr qint64 stall = RecordingWriter::kStalledForNs;
    QTest::newRow("disk slow for a second") << 1000 << stall + 1000000000 << true;
    QTest::newRow("disk that takes nothing, up to the limit") << -1 << stall << true;
    QTest::newRow("disk that takes nothing, past the limit") << -1 << stall + 1 << false;
}

// The first picture's write waits for the disk with a flush queued right
// behind it; the show goes on queueing a picture every frame interval.
void TestRecordingWriter::flushAtTheFrontOfASlowDisk()
{
    QFETCH(int, takesNothingForMs);
    QFETCH(qint64, lastWriteNs);
    QFETCH(bool, kept);

    const AVCodec* x264 = avcodec_find_encoder_by_name("libx264");
    QVERIFY(x264);
    av::CodecContextPtr codec(avcodec_alloc_context3(x264));
    codec->width = kWidth;
    codec->height = kHeight;
    codec->pix_fmt = AV_PIX_FMT_YUV420P;
    codec->time_base = AVRational{1, 30};
    codec->framerate = AVRational{30, 1};
    av_opt_set(codec->priv_data, "preset", "ultrafast", 0);
    av_opt_set(codec->priv_data, "tune", "zerolatency", 0);
    av_opt_set(codec->priv_data, "qp", "0", 0);
    QVERIFY(avcodec_open2(codec.get(), x264, nullptr) >= 0);
    constexpr qint64 frameNs = qint64(kFrameMs) * 1000000;
    const std::vector<av::PacketPtr> pictures = encodePictures(codec.get(), int(lastWriteNs / frameNs) + 2);
    QVERIFY(pictures.size() > 1);
    QVERIFY(pictures.front()->size > 256 * 1024);
    const QueuedPacket descriptor = QueuedPacket::describe(codec.get(), true);

    QTemporaryDir dir;
    const QString path = dir.filePath("show.ts");
    const QString reached = dir.filePath("reached.ts");
    StallingFifo disk(path, 0, reached);
    QVERIFY(disk.ok());
    ManualClock clock;
    RecordingWriter writer(path, SegmentOptions{false, 0, 0}, std::make_shared<RecordingFileList>(), MuxOpenOptions{},
                           clock);
    // Whatever fails, the disk takes everything before the writer is
    // joined: a writer still waiting for it would never end.
    const auto unblock = qScopeGuard([&] { disk.drain(); });
    QVERIFY(writer.open(MuxStreams::fromEncoders(codec.get(), nullptr)));

    writer.write(pictures[0].get(), descriptor, 0, false);
    writer.flush();
    bool drained = false;
    std::size_t written = 1;
    // Each picture on the frame grid, then the last one at lastWriteNs.
    for (qint64 at = frameNs; written < pictures.size() && !writer.failed(); at += frameNs) {
        const qint64 now = std::min(at, lastWriteNs);
        clock.setNs(now);
        if (!drained && takesNothingForMs >= 0 && now >= qint64(takesNothingForMs) * 1000000) {
            disk.drain();
            drained = true;
        }
        writer.write(pictures[written].get(), descriptor, now / 1000000, false);
        ++written;
        // A disk that takes everything has it before the clock moves on.
        if (drained)
            writer.waitUntilWritten();
        if (now == lastWriteNs)
            break;
    }
    QCOMPARE(clock.nowNs(), lastWriteNs);

    if (!kept) {
        QVERIFY(writer.failed());
        QCOMPARE(writer.failedError(), AVERROR(EIO));
        QCOMPARE(writer.failedFile(), path);
        writer.abandon();
        disk.drain();
        writer.finish();
        return;
    }
    QVERIFY2(!writer.failed(), qPrintable(QString("given up at %1 ms: %2 (%3)")
                                              .arg(clock.nowMs())
                                              .arg(writer.failedFile())
                                              .arg(writer.failedError())));
    if (!drained)
        disk.drain();
    writer.finish();
    disk.waitForEnd();
    const std::vector<ProbedStream> streams = probePackets(reached);
    const ProbedStream* video = findStream(streams, "video");
    QVERIFY(video);
    QCOMPARE(video->packets.size(), written);
}

void TestRecordingWriter::writesThatKeepFailingEndTheRecording_data()
{
    QTest::addColumn<qint64>("stepNs"); // the clock's step from one write to the next
    QTest::addColumn<int>("givenUpAt"); // the failed write that ends the recording, from 1
    constexpr qint64 limit = RecordingFile::kFailureTimeLimitNs;
    QTest::newRow("failures in a burst: the streak's length") << qint64(0) << RecordingFile::kFailureStreakLimit;
    QTest::newRow("failures a second apart") << qint64(1'000'000'000) << 6;
    QTest::newRow("the limit reached at the third") << limit / 2 << 3;
    QTest::newRow("the limit just missed at the third") << limit / 2 - 1 << 4;
}

// Every write fails: the file is a full disk (/dev/full). The first
// picture alone is more than the file's I/O buffer holds, so its write
// already reaches the disk and fails, and so does every one after it.
void TestRecordingWriter::writesThatKeepFailingEndTheRecording()
{
    QFETCH(qint64, stepNs);
    QFETCH(int, givenUpAt);

    QVERIFY(QFile::exists("/dev/full"));
    const AVCodec* x264 = avcodec_find_encoder_by_name("libx264");
    QVERIFY(x264);
    av::CodecContextPtr codec(avcodec_alloc_context3(x264));
    codec->width = kWidth;
    codec->height = kHeight;
    codec->pix_fmt = AV_PIX_FMT_YUV420P;
    codec->time_base = AVRational{1, 30};
    codec->framerate = AVRational{30, 1};
    av_opt_set(codec->priv_data, "preset", "ultrafast", 0);
    av_opt_set(codec->priv_data, "tune", "zerolatency", 0);
    av_opt_set(codec->priv_data, "qp", "0", 0);
    QVERIFY(avcodec_open2(codec.get(), x264, nullptr) >= 0);
    const std::vector<av::PacketPtr> pictures = encodePictures(codec.get(), RecordingFile::kFailureStreakLimit + 1);
    QCOMPARE(int(pictures.size()), RecordingFile::kFailureStreakLimit + 1);
    QVERIFY(pictures.front()->size > 256 * 1024);
    const QueuedPacket descriptor = QueuedPacket::describe(codec.get(), true);

    QTemporaryDir dir;
    const QString path = dir.filePath("show.ts");
    QVERIFY(QFile::link("/dev/full", path));
    ManualClock clock(3'000'000'000);
    RecordingWriter writer(path, SegmentOptions{false, 0, 0}, std::make_shared<RecordingFileList>(), MuxOpenOptions{},
                           clock);
    QVERIFY(writer.open(MuxStreams::fromEncoders(codec.get(), nullptr)));

    int written = 0;
    while (!writer.failed() && written < int(pictures.size())) {
        if (written > 0)
            clock.advanceNs(stepNs);
        writer.write(pictures[std::size_t(written)].get(), descriptor, written * kFrameMs, false);
        writer.waitUntilWritten();
        ++written;
    }
    QCOMPARE(written, givenUpAt);
    QVERIFY(writer.failed());
    QCOMPARE(writer.failedError(), AVERROR(ENOSPC));
    QCOMPARE(writer.failedFile(), path);
    writer.abandon();
    writer.finish();
}

QUORB_TEST_MAIN(TestRecordingWriter)
#include "tst_recordingwriter.moc"
