// A recording that can no longer be written ends alone: the stream
// destination beside it (a local nginx-rtmp) goes on without losing a
// frame, the recording's file decodes up to where it stopped, and the
// report names the file and why.

#include "avglue/recordingfailure.h"
#include "output/ffmpegencodersink.h"
#include "support/encodersinkdriver.h"
#include "support/logcapture.h"
#include "support/nginxrtmp.h"
#include "support/proxypeers.h"
#include "support/streamreceivers.h"
#include "support/testsupport.h"

#include <QTemporaryDir>
#include <QtTest>

extern "C" {
#include <libavutil/error.h>
}

#include <atomic>
#include <cerrno>
#include <mutex>

using namespace testsupport;

namespace {

constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr double kFps = 30.0;
// Frames the stream must go on for after the recording ended.
constexpr int kFramesAfterFailure = 90;

enum class Fault { DiskFull, FolderGone };

} // namespace

class TestRecordingFailure : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { clearProxyConfiguration(); }
    void problemOfAnError_data();
    void problemOfAnError();
    void recordingEndsAloneBesideAStream_data();
    void recordingEndsAloneBesideAStream();
    void recordingThatCannotOpenLeavesTheStream_data();
    void recordingThatCannotOpenLeavesTheStream();
};

void TestRecordingFailure::problemOfAnError_data()
{
    QTest::addColumn<int>("error");
    QTest::addColumn<RecordingProblem>("problem");
    QTest::newRow("no space") << AVERROR(ENOSPC) << RecordingProblem::DiskFull;
    QTest::newRow("quota") << AVERROR(EDQUOT) << RecordingProblem::DiskFull;
    QTest::newRow("folder removed") << AVERROR(ENOENT) << RecordingProblem::FolderGone;
    QTest::newRow("folder now a file") << AVERROR(ENOTDIR) << RecordingProblem::FolderGone;
    QTest::newRow("network share gone") << AVERROR(ESTALE) << RecordingProblem::FolderGone;
    QTest::newRow("drive removed") << AVERROR(ENODEV) << RecordingProblem::FolderGone;
    QTest::newRow("access denied") << AVERROR(EACCES) << RecordingProblem::NoPermission;
    QTest::newRow("read-only disk") << AVERROR(EROFS) << RecordingProblem::NoPermission;
    QTest::newRow("input/output error") << AVERROR(EIO) << RecordingProblem::WriteFailed;
    QTest::newRow("FFmpeg's own error") << AVERROR_EXTERNAL << RecordingProblem::WriteFailed;
}

void TestRecordingFailure::problemOfAnError()
{
    QFETCH(int, error);
    QFETCH(RecordingProblem, problem);
    QCOMPARE(recordingProblemFor(error), problem);
}

void TestRecordingFailure::recordingEndsAloneBesideAStream_data()
{
    QTest::addColumn<int>("fault");
    // The disk fills while the one file is written.
    QTest::newRow("disk full") << int(Fault::DiskFull);
    // The folder is moved away while a segment is written: the next
    // segment cannot be made.
    QTest::newRow("folder gone") << int(Fault::FolderGone);
}

void TestRecordingFailure::recordingEndsAloneBesideAStream()
{
    QFETCH(int, fault);
    const bool diskFull = Fault(fault) == Fault::DiskFull;
    QTemporaryDir dir;
    const QString folder = dir.filePath("rec");
    const QString moved = dir.filePath("moved");
    SmallDisk disk;
    if (diskFull && !disk.mount(folder, 1024))
        QFAIL(qPrintable(disk.errorString()));
    QVERIFY(QDir().mkpath(folder));
    PeerProcess server;
    const NginxRtmpPorts ports{freeTcpPort(), 0};
    QVERIFY2(startNginxRtmp(server, dir.filePath("rtmp"), ports), qPrintable(server.errorString()));

    PublishingSink p;
    const QString recording = folder + "/show.mp4";
    QVERIFY(p.configure(recording, {{QString("rtmp://127.0.0.1:%1/live/show").arg(ports.rtmp), "flv", 0}}, 2000));
    if (!diskFull)
        p.sink.setSegmentation(SegmentOptions{true, 1000, 0});
    std::atomic<int> fatalCalls{0};
    p.sink.setFatalErrorCallback([&] { ++fatalCalls; });
    // Both written and read on the encode thread.
    std::vector<RecordingFailure> failures;
    int frame = 0;
    int failedAtFrame = -1;
    p.sink.setRecordingFailedCallback([&](const RecordingFailure& failure) {
        failures.push_back(failure);
        failedAtFrame = frame;
    });

    SinkRun run;
    run.width = kWidth;
    run.height = kHeight;
    run.fps = kFps;
    run.noise = true;
    run.frames = int(kFps) * 40; // ends early, a while after the failure
    run.beforeFrame = [&](int index) {
        frame = index;
        // The first segments are written by then.
        if (!diskFull && index == int(kFps * 1.5))
            QDir().rename(folder, moved);
        return failedAtFrame < 0 || index < failedAtFrame + kFramesAfterFailure;
    };
    LogCapture log;
    const int encoded = runSinkOnEncodeThread(p.sink, run);
    server.stop(); // nginx ends its recording of the stream

    QCOMPARE(fatalCalls.load(), 0);
    QCOMPARE(int(failures.size()), 1);
    const RecordingFailure& failure = failures.front();
    QCOMPARE(failure.problem, diskFull ? RecordingProblem::DiskFull : RecordingProblem::FolderGone);
    QVERIFY(!failure.outputEnded);
    if (diskFull) {
        QCOMPARE(failure.path, recording);
    } else {
        QCOMPARE(QFileInfo(failure.path).absolutePath(), folder);
        QVERIFY2(QFileInfo(failure.path).fileName().startsWith("show_"), qPrintable(failure.path));
    }
    QCOMPARE(encoded, failedAtFrame + kFramesAfterFailure);

    // One connection from start to end that never dropped its queue: no
    // picture was lost when the recording ended. The stamps keep rising.
    QCOMPARE(p.statuses.words(0), (QStringList{"connecting", "online", "stopped"}));
    const QStringList streamed = nginxRecordings(dir.filePath("rtmp"));
    QCOMPARE(streamed.size(), 1);
    const std::vector<ProbedStream> streams = probePackets(streamed.front());
    const ProbedStream* video = findStream(streams, "video");
    QVERIFY(video && !video->packets.empty());
    for (std::size_t i = 1; i < video->packets.size(); ++i)
        QVERIFY2(video->packets[i].dts > video->packets[i - 1].dts,
                 qPrintable(QString("stamps go back at packet %1").arg(i)));
    // The stream starts at its first key frame after the connection, and
    // goes on to the end, well past the failure.
    QVERIFY2(int(video->packets.size()) >= encoded - int(kFps * 2),
             qPrintable(QString("%1 pictures streamed of %2 encoded").arg(video->packets.size()).arg(encoded)));
    QVERIFY2(video->end() - video->start() >= (encoded - failedAtFrame) / kFps,
             qPrintable(QString("the stream lasts %1 s").arg(video->end() - video->start())));

    // The recording decodes up to where it stopped.
    const QStringList recorded = diskFull ? QStringList{recording} : QDir(moved).entryList({"*.mp4"}, QDir::Files, QDir::Name);
    QVERIFY(!recorded.isEmpty());
    for (const QString& name : recorded) {
        const QString file = diskFull ? name : QDir(moved).filePath(name);
        QCOMPARE(decodeErrors(file), QString());
        const ProbedFile probed = probeFile(file);
        QVERIFY2(probed.video && !probed.video->packets.empty(), qPrintable(file));
    }
    if (!diskFull) {
        // The first segment was finished before the folder went.
        const Discovered first = gstDiscover(QDir(moved).filePath(recorded.front()));
        QVERIFY2(first.ok, qPrintable(first.report));
    }
    QCOMPARE(log.count("FfmpegEncoderSink: recording ended"), 1);
}

void TestRecordingFailure::recordingThatCannotOpenLeavesTheStream_data()
{
    QTest::addColumn<QString>("recording"); // under the test's folder
    QTest::addColumn<bool>("fileOnTheWay"); // "blocker" is made a file first
    QTest::newRow("folder missing") << "gone/show.mp4" << false;
    // Stops root as well, which ignores permissions.
    QTest::newRow("a file where the folder should be") << "blocker/show.mp4" << true;
}

// The recording cannot even be opened: the run goes on with its stream
// destination alone, and the operator is told why the recording is missing.
void TestRecordingFailure::recordingThatCannotOpenLeavesTheStream()
{
    QFETCH(QString, recording);
    QFETCH(bool, fileOnTheWay);
    QTemporaryDir dir;
    if (fileOnTheWay) {
        QFile blocker(dir.filePath("blocker"));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
    }
    const QString path = dir.filePath(recording);
    PeerProcess server;
    const NginxRtmpPorts ports{freeTcpPort(), 0};
    QVERIFY2(startNginxRtmp(server, dir.filePath("rtmp"), ports), qPrintable(server.errorString()));

    PublishingSink p;
    QVERIFY(p.configure(path, {{QString("rtmp://127.0.0.1:%1/live/show").arg(ports.rtmp), "flv", 0}}, 2000));
    std::atomic<int> fatalCalls{0};
    p.sink.setFatalErrorCallback([&] { ++fatalCalls; });
    std::vector<RecordingFailure> failures; // written on the encode thread, read after it ended
    p.sink.setRecordingFailedCallback([&](const RecordingFailure& failure) { failures.push_back(failure); });

    SinkRun run;
    run.width = kWidth;
    run.height = kHeight;
    run.fps = kFps;
    run.frames = int(kFps) * 4;
    const int encoded = runSinkOnEncodeThread(p.sink, run);
    server.stop();

    QCOMPARE(fatalCalls.load(), 0);
    QCOMPARE(int(failures.size()), 1);
    QCOMPARE(failures.front().path, path);
    QCOMPARE(failures.front().problem, RecordingProblem::FolderGone);
    QVERIFY(!failures.front().outputEnded);
    QVERIFY(!QFile::exists(path));

    QCOMPARE(p.statuses.words(0), (QStringList{"connecting", "online", "stopped"}));
    const QStringList streamed = nginxRecordings(dir.filePath("rtmp"));
    QCOMPARE(streamed.size(), 1);
    const std::vector<ProbedStream> streams = probePackets(streamed.front());
    const ProbedStream* video = findStream(streams, "video");
    QVERIFY(video);
    QVERIFY2(int(video->packets.size()) >= encoded - int(kFps),
             qPrintable(QString("%1 pictures streamed of %2 encoded").arg(video->packets.size()).arg(encoded)));
}

QUORB_TEST_MAIN(TestRecordingFailure)
#include "tst_recordingfailure.moc"
