// The main window joined to the engine: the rules of an output start, the
// channel and program handlers, the composition tick, the slideshow, the
// output refusals and failure notice, an RTMPS destination on a real server,
// the overlay items on the program and the shutdown with a wedged
// preview-audio thread.

#include "support/framepipelinetestaccess.h"
#include "support/mainwindowtestaccess.h"

#include "base/handover.h"
#include "base/settingsstore.h"
#include "engine/compositioncontroller.h"
#include "show/framepipeline.h"
#include "engine/mediaoverlaydata.h"
#include "engine/overlaymanager.h"
#include "engine/previewaudiomixer.h"
#include "show/programdirector.h"
#include "engine/textoverlaydata.h"
#include "support/logcapture.h"
#include "support/nginxrtmp.h"
#include "support/streamreceivers.h"
#include "support/testsupport.h"
#include "ui/mediaoverlaywidget.h"
#include "ui/outputsettingswidget.h"
#include "ui/outputnotices.h"
#include "ui/videoinputpanel.h"

#include <QAbstractButton>
#include <QAction>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QScopeGuard>
#include <QLineEdit>
#include <QMessageBox>
#include <QSemaphore>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QUrl>

extern "C" {
#include <libavutil/error.h>
}

#include <algorithm>
#include <cmath>
#include <sys/stat.h>
#include <memory>

namespace {

struct StreamRow {
    bool enabled;
    QString protocol;
    QString url;
};

void seedOutput(bool recording, const QString& recordPath, const QList<StreamRow>& rows = {})
{
    QSettings s(settingsstore::kOrganisation, settingsstore::kApplication);
    s.remove("output");
    s.setValue("output/fileEnabled", recording);
    s.setValue("output/filePath", recordPath);
    for (int i = 0; i < rows.size(); ++i) {
        s.setValue(QString("output/streams/%1/enabled").arg(i), rows[i].enabled);
        s.setValue(QString("output/streams/%1/protocol").arg(i), rows[i].protocol);
        s.setValue(QString("output/streams/%1/url").arg(i), rows[i].url);
    }
    s.sync();
}

// The output's picture size and rate, and whether the recording is split.
void seedOutputFormat(QSize size, bool segments)
{
    QSettings s(settingsstore::kOrganisation, settingsstore::kApplication);
    s.setValue("output/segmentEnabled", segments);
    s.setValue("output/resolution", size);
    s.setValue("output/fps", 30.0);
    s.sync();
}

// Channel 1 plays the clip and feeds the program.
void playOnProgram(MainWindowTestAccess& access, const QString& clip)
{
    VideoInputPanel* strip = access.channelPanels()[0];
    strip->setSource(clip);
    QTRY_VERIFY(!strip->sourceUrl().isEmpty());
    emit strip->outputToPreviewToggled(true);
    QCOMPARE(access.programChannelIndex(), 0);
}

// Text of the next modal box, which is closed.
QString takeModalText(const std::function<void()>& trigger)
{
    auto text = std::make_shared<QString>();
    testsupport::onNextModal([text](QWidget* modal) {
        if (auto* box = qobject_cast<QMessageBox*>(modal))
            *text = box->text();
        modal->close();
    });
    trigger();
    return *text;
}

QString writePicture(const QString& dir, const QString& name, QSize size, QColor colour)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    const QString path = dir + "/" + name;
    image.save(path);
    return path;
}

MediaOverlayData recordOf(OverlayManager* model, int id)
{
    for (const MediaOverlayData& d : model->mediaOverlays()) {
        if (d.id == id)
            return d;
    }
    return {};
}

} // namespace

class TestMainWindowWiring : public QObject {
    Q_OBJECT

private slots:
    void init() { seedOutput(false, QString()); }

    void pumpInterval_data();
    void pumpInterval();
    void noticeTextKeepsNoSecret();
    void outputStoppedNoticeText_data();
    void outputStoppedNoticeText();
    void recordingStoppedNoticeText_data();
    void recordingStoppedNoticeText();
    void durationAskedAgainWhenTheSourceOpens();

    void conflictTable_data();
    void conflictTable();
    void runningRecordingIsRefusedToo();
    void recordingFilesAreKnownAsTheFilesTheyReach_data();
    void recordingFilesAreKnownAsTheFilesTheyReach();
    void recordedSegmentIsRefusedWhileItIsWritten();

    void idleTickSubmitsByOverlayKind_data();
    void idleTickSubmitsByOverlayKind();
    void slideshowLoopAndEnd_data();
    void slideshowLoopAndEnd();
    void slideshowPicturesLoadScaledAndAllFailingChangesNothing();
    void intervalClamps();
    void switchFollowsPanelOrClock();
    void overlayChangesCoalesceIntoOneRefresh();
    void channelHandlersOnAndOffProgram();
    void badChannelFramesAreDropped_data();
    void badChannelFramesAreDropped();

    void startRefusals_data();
    void startRefusals();
    void failuresShowOneNonModalNotice();
    void failedSourceSaysWhatAndWhy_data();
    void failedSourceSaysWhatAndWhy();
    void openNoticeIsRewordedWhenTheLanguageSwitches_data();
    void openNoticeIsRewordedWhenTheLanguageSwitches();
    void unwritableRecordingFolderIsShown();
    void unwritableRecordingFolderAloneStopsTheStart_data();
    void unwritableRecordingFolderAloneStopsTheStart();
    void fullDiskEndsTheRecordingWithANotice_data();
    void fullDiskEndsTheRecordingWithANotice();
    void rtmpsDestinationReachesTheServer();

    void overlayIdsAndRects();
    void fifthVideoOverlayRefusedAndDeletedItemsFreeTheirSlots();

    void shutdownWithWedgedMixerThread();
};

void TestMainWindowWiring::pumpInterval_data()
{
    // The pump's next tick: at the next grid point, in whole ms rounded up.
    QTest::addColumn<qint64>("waitNs");
    QTest::addColumn<int>("ms");
    QTest::newRow("one interval at 30 fps") << qint64(33'333'333) << 34;
    QTest::newRow("exactly 5 ms") << qint64(5'000'000) << 5;
    QTest::newRow("a little over 5 ms") << qint64(5'000'001) << 6;
    QTest::newRow("due now") << qint64(0) << 1;
    QTest::newRow("passed already") << qint64(-40'000'000) << 1;
    QTest::newRow("far ahead capped") << qint64(10'000'000'000) << 200;
}

void TestMainWindowWiring::pumpInterval()
{
    QFETCH(qint64, waitNs);
    QFETCH(int, ms);
    const std::int64_t now = 7'000'000'000;
    QCOMPARE(stillPumpWaitMs(now, now + waitNs), ms);
}

void TestMainWindowWiring::noticeTextKeepsNoSecret()
{
    const QString text =
        withoutUrlSecrets("could not open rtmp://user:pw@live.example:1935/app/SECRETKEY and srt://h:9000?passphrase=x");
    QVERIFY(!text.contains("SECRETKEY"));
    QVERIFY(!text.contains("pw"));
    QVERIFY(!text.contains("passphrase"));
    QVERIFY(text.contains("rtmp://live.example:1935"));
    QVERIFY(text.startsWith("could not open "));
}

void TestMainWindowWiring::outputStoppedNoticeText_data()
{
    QTest::addColumn<QString>("reason");
    QTest::addColumn<bool>("chinese");
    QTest::addColumn<QString>("notice");

    const QString engineReason = QStringLiteral(
        "输出已停止：本地录制写入失败，或 RTMP 在多次自动重连后仍无法恢复（服务器关闭、超时或网络中断）。");
    QTest::newRow("engine reason, Chinese: said once")
        << engineReason << true
        << QStringLiteral("输出已停止：本地录制写入失败，或 RTMP 在多次自动重连后仍无法恢复（服务器关闭、超时或网络中断）。");
    QTest::newRow("engine reason, English: no Chinese left")
        << engineReason << false
        << QStringLiteral("Output stopped: the recording could not be written, or a stream destination could not be "
                          "restored after repeated automatic reconnections (server closed, timeout or network failure).");
    QTest::newRow("other reason, English, secret cut")
        << QStringLiteral("rtmp://u:pw@host/app/KEY refused") << false
        << QStringLiteral("Output stopped: rtmp://host/\u2026 refused");
    QTest::newRow("other reason, Chinese")
        << QStringLiteral("disk full") << true << QStringLiteral("输出已停止：disk full");
}

void TestMainWindowWiring::outputStoppedNoticeText()
{
    QFETCH(QString, reason);
    QFETCH(bool, chinese);
    QFETCH(QString, notice);
    QCOMPARE(outputStoppedNotice(reason, chinese), notice);
}

void TestMainWindowWiring::recordingStoppedNoticeText_data()
{
    QTest::addColumn<int>("problem");
    QTest::addColumn<bool>("outputEnded");
    QTest::addColumn<bool>("chinese");
    QTest::addColumn<QString>("notice");

    const QString file = "/rec/show_20250101_120000.mp4";
    using P = RecordingProblem;
    QTest::newRow("disk full, English")
        << int(P::DiskFull) << false << false
        << "Recording stopped: the disk is full. The file " + file
               + " holds what was recorded until then. The streams go on.";
    QTest::newRow("disk full, Chinese")
        << int(P::DiskFull) << false << true
        << QStringLiteral("录制已停止：磁盘已满，文件 %1 只保存到磁盘写满之前的内容。推流继续进行。").arg(file);
    QTest::newRow("folder gone, English")
        << int(P::FolderGone) << false << false
        << "Recording stopped: the recording folder is gone, so the file " + file
               + " cannot be written. The streams go on.";
    QTest::newRow("folder gone, Chinese")
        << int(P::FolderGone) << false << true
        << QStringLiteral("录制已停止：录制文件夹已不存在，无法写入文件 %1。推流继续进行。").arg(file);
    QTest::newRow("no permission, English")
        << int(P::NoPermission) << false << false
        << "Recording stopped: there is no permission to write the file " + file + ". The streams go on.";
    QTest::newRow("no permission, Chinese")
        << int(P::NoPermission) << false << true
        << QStringLiteral("录制已停止：没有写入文件 %1 的权限。推流继续进行。").arg(file);
    QTest::newRow("other, English")
        << int(P::WriteFailed) << false << false
        << "Recording stopped: the file " + file
               + " could not be written (no data could be sent or received (input/output error)). The streams go on.";
    QTest::newRow("other, Chinese")
        << int(P::WriteFailed) << false << true
        << QStringLiteral("录制已停止：无法写入文件 %1（无法收发数据（输入/输出错误））。推流继续进行。").arg(file);
    QTest::newRow("recording alone, English")
        << int(P::DiskFull) << true << false
        << "Recording stopped: the disk is full. The file " + file
               + " holds what was recorded until then. Nothing else was being output, so the output has stopped.";
    QTest::newRow("recording alone, Chinese")
        << int(P::DiskFull) << true << true
        << QStringLiteral("录制已停止：磁盘已满，文件 %1 只保存到磁盘写满之前的内容。没有其他输出目标，输出已停止。")
               .arg(file);
}

void TestMainWindowWiring::recordingStoppedNoticeText()
{
    QFETCH(int, problem);
    QFETCH(bool, outputEnded);
    QFETCH(bool, chinese);
    QFETCH(QString, notice);
    const RecordingFailure failure{"/rec/show_20250101_120000.mp4", RecordingProblem(problem), "I/O error",
                                   outputEnded, AVERROR(EIO)};
    QCOMPARE(recordingStoppedNotice(failure, chinese), notice);
}

// A source that opens long after it was loaded: a FIFO holding a Matroska
// clip (whose header carries the length), written only when the test says.
// The first duration question, shortly after the load, finds nothing open;
// the answer must come when the decoder reports the open.
void TestMainWindowWiring::durationAskedAgainWhenTheSourceOpens()
{
    const QString clip = testsupport::ensureFixture(
        "late_4s.mkv", {"-f", "lavfi", "-i", "testsrc=size=320x180:rate=25:duration=4", "-c:v", "mpeg4", "-q:v", "5"});
    QTemporaryDir dir;
    const QString channelFifo = dir.filePath("channel.mkv");
    const QString overlayFifo = dir.filePath("overlay.mkv");
    QCOMPARE(mkfifo(QFile::encodeName(channelFifo).constData(), 0600), 0);
    QCOMPARE(mkfifo(QFile::encodeName(overlayFifo).constData(), 0600), 0);

    MainWindow window;
    MainWindowTestAccess access(window);
    VideoInputPanel* strip = access.channelPanels()[0];
    strip->setSource(channelFifo);
    VideoOverlayWidget* video = access.mediaOverlayPanel()->addVideoOverlay(overlayFifo, QPointF(0, 0));
    QVERIFY(video);
    access.bindVideoOverlayToProgram(video, overlayFifo, QRectF(0, 0, 320, 180), 0, true);

    auto titleOf = [strip] {
        for (QLabel* label : strip->findChildren<QLabel*>())
            if (label->text().startsWith("CH1 |"))
                return label->text();
        return QString();
    };
    // Well past the first question: both sources are still blocked in open.
    QTest::qWait(800);
    QVERIFY2(titleOf().endsWith("/ --:--"), qPrintable(titleOf()));
    QVERIFY(video->durationMs() <= 0);

    QProcess channelWriter;
    QProcess overlayWriter;
    channelWriter.setStandardOutputFile(channelFifo);
    overlayWriter.setStandardOutputFile(overlayFifo);
    channelWriter.start("cat", {clip});
    overlayWriter.start("cat", {clip});

    QTRY_VERIFY_WITH_TIMEOUT(titleOf().endsWith("/ 00:04"), kEventuallyMs);
    QTRY_VERIFY_WITH_TIMEOUT(qAbs(video->durationMs() - 4000) <= 100, kEventuallyMs);
    channelWriter.waitForFinished(5000);
    overlayWriter.waitForFinished(5000);
}

void TestMainWindowWiring::conflictTable_data()
{
    QTest::addColumn<bool>("recording");
    QTest::addColumn<QString>("recordPath");
    QTest::addColumn<bool>("streamEnabled");
    QTest::addColumn<QString>("streamUrl");
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("error");
    const QString rec = QDir::tempPath() + "/Rec/Show.mp4";
    QTest::newRow("recording path, other case") << true << rec << false << "" << rec.toLower()
                                                << "The source cannot be the file being recorded.";
    QTest::newRow("recording path, other case, Chinese") << true << rec << false << "" << rec.toLower()
                                                         << "输入源不能与当前录制的输出文件相同。";
    QTest::newRow("destination file, Chinese") << false << "" << true << "/tmp/out.ts" << "/TMP/out.ts"
                                               << "输入源不能与已勾选的推流地址（文件目标）相同。";
    QTest::newRow("recording off") << false << rec << false << "" << rec << "";
    QTest::newRow("earlier stamped file") << true << rec << false << ""
                                          << QDir::tempPath() + "/Rec/Show_20240101_101010.mp4" << "";
    QTest::newRow("recording to a URL") << true << "srt://host:9000" << false << "" << "SRT://HOST:9000"
                                        << "The source cannot be the address being recorded to.";
    QTest::newRow("destination URL, case password fragment")
        << false << "" << true << "rtmp://user:pw@host/app/key" << "RTMP://user:other@HOST/app/key#frag"
        << "The source cannot be the address of a checked stream destination.";
    QTest::newRow("unchecked destination") << false << "" << false << "rtmp://host/app/key" << "rtmp://host/app/key"
                                           << "";
    QTest::newRow("destination file") << false << "" << true << "/tmp/out.ts" << "/TMP/out.ts"
                                      << "The source cannot be the file of a checked stream destination.";
    QTest::newRow("empty source") << true << rec << false << "" << "" << "";
}

void TestMainWindowWiring::conflictTable()
{
    QFETCH(bool, recording);
    QFETCH(QString, recordPath);
    QFETCH(bool, streamEnabled);
    QFETCH(QString, streamUrl);
    QFETCH(QString, source);
    QFETCH(QString, error);
    seedOutput(recording, recordPath, {{streamEnabled, "RTMP", streamUrl}});
    MainWindow window;
    // Rows whose name ends in "Chinese" run in the Chinese UI. The choice
    // is stored, so every row sets its own.
    window.setUiLanguage(QByteArray(QTest::currentDataTag()).endsWith("Chinese") ? MainWindow::kChinese
                                                                                 : MainWindow::kEnglish);
    MainWindowTestAccess access(window);
    QString got;
    QCOMPARE(access.checkInputOutputConflict(source, &got), !error.isEmpty());
    QCOMPARE(got, error);
}

void TestMainWindowWiring::runningRecordingIsRefusedToo()
{
    seedOutput(true, QDir::tempPath() + "/show.mp4");
    MainWindow window;
    MainWindowTestAccess access(window);
    const QString running = QDir::tempPath() + "/show_20260101_120000.mp4";
    QVERIFY(!access.checkInputOutputConflict(running, nullptr));
    access.activeRecordingPath() = running;
    QString error;
    QVERIFY(access.checkInputOutputConflict(running, &error));
    QCOMPARE(error, QString("The source cannot be the file being recorded."));
}

void TestMainWindowWiring::recordingFilesAreKnownAsTheFilesTheyReach_data()
{
    // Paths below the test's folder. The recording has opened its first
    // segment in rec/ and its second through the linked folder reclink/.
    QTest::addColumn<QString>("source");
    QTest::addColumn<bool>("refused");
    QTest::newRow("first segment") << "rec/show_20260101_120000_20260101_120000_001.mp4" << true;
    QTest::newRow("later segment by its real folder")
        << "rec/show_20260101_120000_20260101_123000_002.mp4" << true;
    QTest::newRow("symbolic link to a segment") << "alias.mp4" << true;
    QTest::newRow("segment through the linked folder")
        << "reclink/show_20260101_120000_20260101_120000_001.mp4" << true;
    QTest::newRow("dot-dot on the way") << "rec/../rec/show_20260101_120000_20260101_120000_001.mp4" << true;
    QTest::newRow("segment not opened yet") << "rec/show_20260101_120000_20260101_130000_003.mp4" << false;
    QTest::newRow("unrelated file beside them") << "rec/other.mp4" << false;
}

void TestMainWindowWiring::recordingFilesAreKnownAsTheFilesTheyReach()
{
    QFETCH(QString, source);
    QFETCH(bool, refused);
    QTemporaryDir dir;
    QVERIFY(QDir(dir.path()).mkdir("rec"));
    const QString rec = dir.filePath("rec");
    const QString first = rec + "/show_20260101_120000_20260101_120000_001.mp4";
    for (const QString& name : {first, rec + "/show_20260101_120000_20260101_123000_002.mp4", rec + "/other.mp4"}) {
        QFile file(name);
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    QVERIFY(QFile::link(rec, dir.filePath("reclink")));
    QVERIFY(QFile::link(first, dir.filePath("alias.mp4")));
    const QStringList written{first, dir.filePath("reclink/show_20260101_120000_20260101_123000_002.mp4")};
    QCOMPARE(isRecordingFile(dir.filePath(source), written), refused);
}

// With segments (the default) the file on disk is not the time-stamped
// path of the start: the recording's own list of what it opened is.
void TestMainWindowWiring::recordedSegmentIsRefusedWhileItIsWritten()
{
    QTemporaryDir dir;
    seedOutput(true, dir.filePath("show.mp4"));
    seedOutputFormat(QSize(320, 180), true);
    MainWindow window;
    MainWindowTestAccess access(window);
    QSignalSpy stopped(access.framePipeline(), &FramePipeline::programOutputStopped);
    emit access.outputSettings()->startOutputRequested();
    QVERIFY(access.framePipeline()->isOutputRunning());
    const auto segments = [&dir] {
        return QDir(dir.path()).entryList({"show_*_001.mp4"}, QDir::Files);
    };
    QTRY_COMPARE_WITH_TIMEOUT(segments().size(), 1, kEventuallyMs);
    const QString segment = dir.filePath(segments().first());
    QVERIFY2(segment != access.activeRecordingPath(), qPrintable(segment));
    const QString alias = dir.filePath("alias.mp4");
    QVERIFY(QFile::link(segment, alias));

    for (const QString& source : {segment, QUrl::fromLocalFile(segment).toString(), alias}) {
        QString error;
        QVERIFY2(access.checkInputOutputConflict(source, &error), qPrintable(source));
        QCOMPARE(error, QString("The source cannot be the file being recorded."));
    }
    emit access.outputSettings()->stopOutputRequested();
    QTRY_COMPARE_WITH_TIMEOUT(stopped.size(), 1, kEventuallyMs);
    // The show is over: its recording may be played back.
    QVERIFY(!access.checkInputOutputConflict(segment, nullptr));
}

void TestMainWindowWiring::idleTickSubmitsByOverlayKind_data()
{
    QTest::addColumn<int>("kind"); // 0 none, 1 static text, 2 scrolling text
    QTest::addColumn<QList<int>>("submittingTicks");
    QTest::newRow("nothing to show") << 0 << QList<int>{};
    QTest::newRow("static text") << 1 << QList<int>{3, 6, 9};
    QTest::newRow("scrolling text") << 2 << QList<int>{1, 2, 3, 4, 5, 6, 7, 8, 9};
}

void TestMainWindowWiring::idleTickSubmitsByOverlayKind()
{
    QFETCH(int, kind);
    QFETCH(QList<int>, submittingTicks);
    MainWindow window;
    MainWindowTestAccess access(window);
    access.compositionTimer()->stop();
    if (kind > 0) {
        TextOverlayData text;
        text.id = 1;
        text.text = "Hello";
        if (kind == 2) {
            text.scrollable = true;
            text.scrollDirection = TextOverlayData::kScrollLeftToRight;
        }
        access.overlayManager()->setTextOverlay(text);
    }
    // What the window composed so far comes back from the program's thread.
    FramePipeline& pipeline = *access.framePipeline();
    QVERIFY(FramePipelineTestAccess::settleProgram(pipeline));
    QList<int> submitted;
    for (int tick = 1; tick <= 9; ++tick) {
        const std::uint64_t before = FramePipelineTestAccess::publishedFrames(pipeline);
        access.programDirector()->onCompositionTick();
        QVERIFY(FramePipelineTestAccess::settleProgram(pipeline));
        if (FramePipelineTestAccess::publishedFrames(pipeline) > before)
            submitted << tick;
    }
    QCOMPARE(submitted, submittingTicks);
}

void TestMainWindowWiring::slideshowLoopAndEnd_data()
{
    QTest::addColumn<bool>("loop");
    QTest::addColumn<QList<int>>("indices");
    QTest::addColumn<bool>("timerActiveAtEnd");
    QTest::newRow("loop") << true << QList<int>{1, 2, 0, 1} << true;
    QTest::newRow("no loop") << false << QList<int>{1, 2, 2, 2} << false;
}

void TestMainWindowWiring::slideshowLoopAndEnd()
{
    QFETCH(bool, loop);
    QFETCH(QList<int>, indices);
    QFETCH(bool, timerActiveAtEnd);
    QTemporaryDir dir;
    QStringList paths;
    for (int i = 0; i < 3; ++i)
        paths << writePicture(dir.path(), QString("p%1.png").arg(i), QSize(64, 36), Qt::red);
    MainWindow window;
    MainWindowTestAccess access(window);
    // The steps are the test's alone: the timer runs as in a show, but its
    // ticks do not reach the director, however long the pictures take to
    // load on a busy machine.
    const QSignalBlocker realTicks(access.slideshowTimer());
    access.startImagePlayback(paths, 1000, true, loop);
    QTRY_VERIFY_WITH_TIMEOUT(!access.slideshowLoading(), 60000);
    QCOMPARE(access.compositionController()->programSource(), int(ProgramState::kStillImage));
    QCOMPARE(access.slideshowIndex(), 0);
    QList<int> seen;
    for (int i = 0; i < indices.size(); ++i) {
        access.programDirector()->advanceImageSlideshow();
        seen << access.slideshowIndex();
    }
    QCOMPARE(seen, indices);
    QCOMPARE(access.slideshowTimer()->isActive(), timerActiveAtEnd);
    QCOMPARE(access.compositionController()->programSource(), int(ProgramState::kStillImage));
    // Every tick with pictures advances program time, also past the end.
    QCOMPARE(access.programClock().positionMs, qint64(4000));
}

void TestMainWindowWiring::slideshowPicturesLoadScaledAndAllFailingChangesNothing()
{
    QTemporaryDir dir;
    // Larger than the output, so it is scaled as it loads; the readers run
    // at idle priority, which a machine with every core busy leaves next to
    // no time.
    const QString big = writePicture(dir.path(), "big.png", QSize(2400, 1600), Qt::blue);
    MainWindow window;
    MainWindowTestAccess access(window);
    access.startImagePlayback({big, dir.path() + "/missing.png"}, 2000, true, true);
    QTRY_VERIFY_WITH_TIMEOUT(!access.slideshowLoading(), 3 * kEventuallyMs);
    QCOMPARE(access.slideshowImageCount(), 1);
    const QSize out = access.framePipeline()->effectiveOutput().resolution.effective;
    QVERIFY(qMax(access.slideshowImageSize(0).width(), access.slideshowImageSize(0).height())
            <= qMax(out.width(), out.height()));

    access.startImagePlayback({dir.path() + "/missing.png", dir.path() + "/none.jpg"}, 2000, true, true);
    QTRY_VERIFY(!access.slideshowLoading());
    QCOMPARE(access.slideshowImageCount(), 0);
    for (VideoInputPanel* strip : access.channelPanels())
        QVERIFY(strip);
}

void TestMainWindowWiring::intervalClamps()
{
    QCOMPARE(clampSlideshowIntervalMs(50), 200);
    QCOMPARE(clampSlideshowIntervalMs(500000), 120000);
    QCOMPARE(clampSlideshowIntervalMs(2500), 2500);
}

void TestMainWindowWiring::switchFollowsPanelOrClock()
{
    const QString clip = testsupport::clipVideoOnly(3);
    MainWindow window;
    MainWindowTestAccess access(window);
    VideoInputPanel* strip = access.channelPanels()[1];
    strip->setSource(clip);
    QTRY_VERIFY(!strip->sourceUrl().isEmpty());

    access.programClock().reset(5000, false);
    access.switchProgramToChannel(1, false);
    QCOMPARE(access.programChannelIndex(), 1);
    QCOMPARE(access.programClock().positionMs, qint64(5000));
    QCOMPARE(access.compositionController()->snapshot().sourceText, clip);

    access.programClock().reset(5000, false);
    access.switchProgramToChannel(1, true);
    QCOMPARE(access.programClock().positionMs, strip->positionMs());
    QCOMPARE(access.programClock().running, strip->isPlaying());

    // An empty channel from the scheduler leaves the program idle.
    access.switchProgramToChannel(3, false);
    QCOMPARE(access.programChannelIndex(), -1);
    QCOMPARE(access.compositionController()->programSource(), 0);
}

void TestMainWindowWiring::channelHandlersOnAndOffProgram()
{
    const QString clipA = testsupport::clipVideoOnly(3);
    const QString clipB = testsupport::clipVideoOnly(4);
    MainWindow window;
    MainWindowTestAccess access(window);
    VideoInputPanel* other = access.channelPanels()[2];
    VideoInputPanel* program = access.channelPanels()[3];
    other->setSource(clipA);
    program->setSource(clipA);
    QTRY_VERIFY(!program->sourceUrl().isEmpty() && !other->sourceUrl().isEmpty());
    emit program->outputToPreviewToggled(true);
    QCOMPARE(access.programChannelIndex(), 3);
    access.programClock().reset(1000, true);

    // Off program: the program clock is not touched.
    emit other->playbackStateChanged(false);
    QVERIFY(access.programClock().running);
    emit other->programSeekRequested(2500);
    QCOMPARE(access.programClock().positionMs, qint64(1000));

    // On program: pause stops the clock, a seek moves it.
    emit program->playbackStateChanged(false);
    QVERIFY(!access.programClock().running);
    emit program->programSeekRequested(2500);
    QCOMPARE(access.programClock().positionMs, qint64(2500));

    // New media on the program channel becomes the program's source text.
    program->setSource(clipB);
    QTRY_COMPARE(access.compositionController()->snapshot().sourceText, clipB);

    // Clearing another channel's toggle changes nothing; the program's own
    // toggle leaves the program without a source and the clock running.
    emit other->outputToPreviewToggled(false);
    QCOMPARE(access.programChannelIndex(), 3);
    emit program->outputToPreviewToggled(false);
    QCOMPARE(access.compositionController()->programSource(), 0);
    QVERIFY(access.programClock().running);
}

void TestMainWindowWiring::overlayChangesCoalesceIntoOneRefresh()
{
    MainWindow window;
    MainWindowTestAccess access(window);
    access.compositionTimer()->stop();
    QCoreApplication::processEvents();
    TextOverlayData text;
    text.id = 1;
    text.text = "x";
    access.overlayManager()->setTextOverlay(text);
    FramePipeline& pipeline = *access.framePipeline();
    QVERIFY(FramePipelineTestAccess::settleProgram(pipeline));
    const std::uint64_t before = FramePipelineTestAccess::publishedFrames(pipeline);
    for (int i = 0; i < 20; ++i)
        access.scheduleProgramRefresh();
    QCoreApplication::processEvents();
    // Counted where they are composed: the preview shows only the newest.
    QVERIFY(FramePipelineTestAccess::settleProgram(pipeline));
    QCOMPARE(FramePipelineTestAccess::publishedFrames(pipeline) - before, std::uint64_t(1));
}

void TestMainWindowWiring::badChannelFramesAreDropped_data()
{
    QTest::addColumn<int>("channel");
    QTest::addColumn<bool>("withFrame");
    QTest::addColumn<QList<qint64>>("positions"); // of the four strips afterwards
    QTest::newRow("channel 4") << 4 << true << QList<qint64>{0, 0, 0, 0};
    QTest::newRow("channel -1") << -1 << true << QList<qint64>{0, 0, 0, 0};
    QTest::newRow("no frame") << 0 << false << QList<qint64>{0, 0, 0, 0};
    QTest::newRow("channel 3 reaches its strip alone") << 3 << true << QList<qint64>{0, 0, 0, 7000};
}

void TestMainWindowWiring::badChannelFramesAreDropped()
{
    QFETCH(int, channel);
    QFETCH(bool, withFrame);
    QFETCH(QList<qint64>, positions);
    MainWindow window;
    MainWindowTestAccess access(window);
    FrameTokenPtr frame;
    if (withFrame) {
        frame = std::make_shared<FrameToken>();
        frame->ptsUs = 7000000;
    }
    // A strip takes the position of every frame it is handed, even one
    // without pixels: a frame that reached one would show here.
    access.onChannelFrameReady(channel, frame);
    QList<qint64> shown;
    for (VideoInputPanel* strip : access.channelPanels())
        shown << strip->positionMs();
    QCOMPARE(shown, positions);
}

void TestMainWindowWiring::startRefusals_data()
{
    QTest::addColumn<int>("language");
    QTest::addColumn<bool>("recording");
    QTest::addColumn<QString>("protocol");
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QSize>("resolution");
    QTest::newRow("url does not fit") << 0 << true << "SRT" << "rtmp://h/a" << "Stream 1 expects a srt:// URL."
                                      << QSize(0, 0);
    QTest::newRow("url does not fit, Chinese") << 1 << true << "SRT" << "rtmp://h/a" << "第 1 路需要使用 srt:// 地址。"
                                               << QSize(0, 0);
    // An address that can never work: nothing starts, the recording neither.
    QTest::newRow("destination without a host")
        << 0 << true << "RTMP" << "rtmp://"
        << "Stream destination 1 (rtmp://): the address names no host. The output did not start." << QSize(0, 0);
    QTest::newRow("destination without a host, key masked, Chinese")
        << 1 << true << "RTMP" << "rtmp://:1935/live/KEY1"
        << "推流目标 1（rtmp://:1935/live/***）：地址中没有主机。输出未启动。" << QSize(0, 0);
    QTest::newRow("destination port out of range")
        << 0 << true << "SRT" << "srt://999.1.1.1:99999"
        << "Stream destination 1 (srt://999.1.1.1:99999): the port 99999 is out of range (1 to 65535). The output did "
           "not start."
        << QSize(0, 0);
    QTest::newRow("destination port out of range, Chinese")
        << 1 << true << "SRT" << "srt://999.1.1.1:99999"
        << "推流目标 1（srt://999.1.1.1:99999）：端口 99999 超出范围（1 到 65535）。输出未启动。" << QSize(0, 0);
    QTest::newRow("destination port 0")
        << 0 << false << "UDP" << "udp://127.0.0.1:0"
        << "Stream destination 1 (udp://127.0.0.1:0): the port 0 is out of range (1 to 65535). The output did not "
           "start."
        << QSize(0, 0);
    // A protocol option out of what the protocol takes made every open fail
    // and the destination retry for ever.
    QTest::newRow("destination option out of range")
        << 0 << true << "UDP" << "udp://239.0.0.1:5000?ttl=999"
        << "Stream destination 1 (udp://239.0.0.1:5000?ttl=999): the option ttl=999 is out of range (0 to 255). The "
           "output did not start."
        << QSize(0, 0);
    QTest::newRow("destination option below its least, Chinese")
        << 1 << false << "SRT" << "srt://127.0.0.1:9000?latency=-5"
        << "推流目标 1（srt://127.0.0.1:9000?latency=-5）：选项 latency=-5 超出范围（至少 -1）。输出未启动。" << QSize(0, 0);
    QTest::newRow("destination option not a number, Chinese")
        << 1 << true << "UDP" << "udp://127.0.0.1:5000?pkt_size=big"
        << "推流目标 1（udp://127.0.0.1:5000?pkt_size=big）：选项 pkt_size=big 不是数字。输出未启动。" << QSize(0, 0);
    // RIST encryption that cannot work: refused with a secret it would not
    // use, or sent unencrypted.
    QTest::newRow("RIST key size without a secret")
        << 0 << false << "RIST" << "rist://127.0.0.1:7000?aes-type=128"
        << "Stream destination 1 (rist://127.0.0.1:7000?aes-type=128): aes-type=128 asks for encryption, but the "
           "address gives no secret (add secret=...). The output did not start."
        << QSize(0, 0);
    QTest::newRow("RIST secret without a key size, secret cut, Chinese")
        << 1 << false << "RIST" << "rist://127.0.0.1:7000?secret=KEY1"
        << "推流目标 1（rist://127.0.0.1:7000?secret=***）：地址中有密钥但没有密钥长度，因此不会加密（请添加 "
           "aes-type=128 或 aes-type=256）。输出未启动。"
        << QSize(0, 0);
    QTest::newRow("RIST AES-192")
        << 0 << false << "RIST" << "rist://127.0.0.1:7000?secret=KEY1&aes-type=192"
        << "Stream destination 1 (rist://127.0.0.1:7000?secret=***&aes-type=192): the key size aes-type=192 is not "
           "one RIST encrypts with (use aes-type=128 or aes-type=256). The output did not start."
        << QSize(0, 0);
    QTest::newRow("nothing to output")
        << 0 << false << "RTMP" << ""
        << "Please fill output file path or stream URL, and select at least one output target." << QSize(0, 0);
    QTest::newRow("8K to RTMPS")
        << 0 << false << "RTMPS" << "rtmps://h/app/key"
        << "8K output uses HEVC. Standard RTMP services accept H.264 only.\nUse a HEVC-capable SRT destination or "
           "record to MP4/MKV."
        << QSize(7680, 4320);
}

void TestMainWindowWiring::startRefusals()
{
    QFETCH(int, language);
    QFETCH(bool, recording);
    QFETCH(QString, protocol);
    QFETCH(QString, url);
    QFETCH(QString, message);
    QFETCH(QSize, resolution);
    seedOutput(recording, QDir::tempPath() + "/refused.mp4", {{true, protocol, url}});
    {
        QSettings s(settingsstore::kOrganisation, settingsstore::kApplication);
        s.setValue("ui_language", language == 1 ? "zh" : "en");
        s.setValue("output/resolution", resolution);
    }
    MainWindow window;
    MainWindowTestAccess access(window);
    const QString text = takeModalText([&] { access.startOutput(); });
    QCOMPARE(text, message);
    QVERIFY(!access.framePipeline()->isOutputRunning());
    QVERIFY(!access.framePipeline()->isOutputResolutionLocked());
    QSettings(settingsstore::kOrganisation, settingsstore::kApplication).remove("ui_language");
}

void TestMainWindowWiring::failuresShowOneNonModalNotice()
{
    MainWindow window;
    MainWindowTestAccess access(window);
    access.onPipelineError("cannot open rtmp://h/app/KEY1");
    QMessageBox* notice = access.failureNotice();
    QVERIFY(notice);
    QVERIFY(notice->isVisible());
    QCOMPARE(notice->windowModality(), Qt::NonModal);
    QVERIFY(!notice->text().contains("KEY1"));
    access.onProgramOutputTransportFailed("disk full");
    QCOMPARE(access.failureNotice(), notice);
    QCOMPARE(notice->text(), QString("Output stopped: disk full"));
    QCOMPARE(window.findChildren<QMessageBox*>().size(), 1);
}

void TestMainWindowWiring::failedSourceSaysWhatAndWhy_data()
{
    QTest::addColumn<QString>("source");
    QTest::addColumn<bool>("chinese");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text");
    const int port = testsupport::freeTcpPort();
    const QString rtmp = QString("rtmp://127.0.0.1:%1/live/KEY1").arg(port);
    const QString shown = QString("rtmp://127.0.0.1:%1/live/***").arg(port);
    const QString missing = QDir::tempPath() + "/quorbel-no-such-clip.mp4";
    QTest::newRow("refused connection, English")
        << rtmp << false << "Error" << "Cannot open " + shown + ": connection refused";
    QTest::newRow("refused connection, Chinese") << rtmp << true << "错误" << "无法打开 " + shown + "：连接被拒绝";
    QTest::newRow("missing file, English")
        << missing << false << "Error" << "Cannot open " + missing + ": no such file or folder";
    QTest::newRow("missing file, Chinese") << missing << true << "错误" << "无法打开 " + missing + "：文件或文件夹不存在";
}

void TestMainWindowWiring::failedSourceSaysWhatAndWhy()
{
    QFETCH(QString, source);
    QFETCH(bool, chinese);
    QFETCH(QString, title);
    QFETCH(QString, text);
    testsupport::storeUiLanguage(chinese ? "zh" : "en");
    const auto forgetLanguage = qScopeGuard([] { testsupport::storeUiLanguage(QVariant()); });
    MainWindow window;
    MainWindowTestAccess access(window);
    access.channelPanels()[0]->setSource(source);
    QTRY_VERIFY_WITH_TIMEOUT(access.failureNotice() && access.failureNotice()->isVisible(), kEventuallyMs);
    QCOMPARE(access.failureNotice()->windowTitle(), title);
    QCOMPARE(access.failureNotice()->text(), text);
}

void TestMainWindowWiring::openNoticeIsRewordedWhenTheLanguageSwitches_data()
{
    // Title, text and button of the notice, English then Chinese.
    QTest::addColumn<QString>("notice");
    QTest::addColumn<QStringList>("english");
    QTest::addColumn<QStringList>("chinese");
    QTest::newRow("a source that failed")
        << "source"
        << QStringList{"Error", "Cannot open rtmp://127.0.0.1:1935/live/***: connection refused", "OK"}
        << QStringList{"错误", "无法打开 rtmp://127.0.0.1:1935/live/***：连接被拒绝", "确定"};
    QTest::newRow("two channels without signal")
        << "signal"
        << QStringList{"Error",
                       "CH1 has no signal: no picture from udp://@:5000 for 5 s.\n"
                       "CH3 has no signal: no picture from srt://127.0.0.1:9000 for 3 s.",
                       "OK"}
        << QStringList{"错误",
                       "CH1 无信号：5 秒内没有收到来自 udp://@:5000 的画面。\n"
                       "CH3 无信号：3 秒内没有收到来自 srt://127.0.0.1:9000 的画面。",
                       "确定"};
    QTest::newRow("the output's start refused, a modal warning")
        << "start"
        << QStringList{"Output", "Please fill output file path or stream URL, and select at least one output target.",
                       "OK"}
        << QStringList{"输出", "请填写输出文件路径或推流地址，并至少勾选一个输出目标。", "确定"};
}

// A notice open while the language switches is worded again, title, text
// and button, both ways; the notices are kept as pictures in both
// languages to be looked at.
void TestMainWindowWiring::openNoticeIsRewordedWhenTheLanguageSwitches()
{
    QFETCH(QString, notice);
    QFETCH(QStringList, english);
    QFETCH(QStringList, chinese);
    testsupport::storeUiLanguage("en");
    const auto forgetLanguage = qScopeGuard([] { testsupport::storeUiLanguage(QVariant()); });
    seedOutput(false, QString());
    MainWindow window;
    MainWindowTestAccess access(window);
    const auto wording = [](QMessageBox* box) {
        QAbstractButton* button = box->buttons().value(0);
        return QStringList{box->windowTitle(), box->text(), button ? button->text() : QString()};
    };
    // The box in each language, checked and kept as a picture. Qt words its
    // buttons at the LanguageChange event its catalogue posts.
    const auto switchBothWays = [&](QMessageBox* box) {
        QCOMPARE(wording(box), english);
        access.chineseAction()->trigger();
        QTRY_COMPARE(wording(box), chinese);
        QVERIFY(box->grab().save(testsupport::screenshotDir() + "/notice_" + notice + "_zh.png"));
        access.englishAction()->trigger();
        QTRY_COMPARE(wording(box), english);
        QVERIFY(box->grab().save(testsupport::screenshotDir() + "/notice_" + notice + "_en.png"));
    };
    if (notice == "start") {
        bool answered = false;
        testsupport::onNextModal([&](QWidget* modal) {
            auto* box = qobject_cast<QMessageBox*>(modal);
            if (box)
                switchBothWays(box);
            answered = box != nullptr;
            modal->close();
        });
        access.startOutput();
        QVERIFY(answered);
        return;
    }
    if (notice == "source") {
        access.onSourceFailed(MediaFailure{MediaTask::OpenSource, "rtmp://127.0.0.1:1935/live/KEY1",
                                           AVERROR(ECONNREFUSED), FailureReason::ConnectionRefused, "open"});
    } else {
        access.onChannelSignalLost(0, "udp://@:5000", 5000);
        access.onChannelSignalLost(2, "srt://127.0.0.1:9000", 3000);
    }
    QMessageBox* box = access.failureNotice();
    QVERIFY(box && box->isVisible());
    switchBothWays(box);
}

void TestMainWindowWiring::unwritableRecordingFolderIsShown()
{
    // Not even root may create a file under /proc.
    seedOutput(true, "/proc/quorbel-no-folder/show.mp4",
               {{true, "UDP", QString("udp://127.0.0.1:%1").arg(testsupport::freeUdpPort())}});
    MainWindow window;
    MainWindowTestAccess access(window);
    QSignalSpy stopped(access.framePipeline(), &FramePipeline::programOutputStopped);
    emit access.outputSettings()->startOutputRequested();
    QVERIFY(access.framePipeline()->isOutputRunning());
    QTRY_VERIFY(access.failureNotice() && access.failureNotice()->isVisible());
    QCOMPARE(access.failureNotice()->text(),
             QString("Cannot write to the recording folder /proc/quorbel-no-folder: no such file or folder. The "
                     "output streams without recording."));
    emit access.outputSettings()->stopOutputRequested();
    QTRY_COMPARE_WITH_TIMEOUT(stopped.size(), 1, kEventuallyMs);
}

void TestMainWindowWiring::unwritableRecordingFolderAloneStopsTheStart_data()
{
    QTest::addColumn<bool>("chinese");
    QTest::addColumn<QString>("message");
    QTest::newRow("English") << false
                             << "Cannot write to the recording folder /proc/quorbel-no-folder: no such file or "
                                "folder. The output did not start.";
    QTest::newRow("Chinese") << true << "无法写入录制文件夹 /proc/quorbel-no-folder：文件或文件夹不存在。输出未启动。";
}

void TestMainWindowWiring::unwritableRecordingFolderAloneStopsTheStart()
{
    QFETCH(bool, chinese);
    QFETCH(QString, message);
    seedOutput(true, "/proc/quorbel-no-folder/show.mp4");
    testsupport::storeUiLanguage(chinese ? "zh" : "en");
    const auto forgetLanguage = qScopeGuard([] { testsupport::storeUiLanguage(QVariant()); });
    MainWindow window;
    MainWindowTestAccess access(window);
    QCOMPARE(takeModalText([&] { access.startOutput(); }), message);
    QVERIFY(!access.framePipeline()->isOutputRunning());
}

void TestMainWindowWiring::fullDiskEndsTheRecordingWithANotice_data()
{
    QTest::addColumn<bool>("withStream");
    QTest::newRow("recording alone: the output stops") << false;
    QTest::newRow("beside a stream: the stream goes on") << true;
}

void TestMainWindowWiring::fullDiskEndsTheRecordingWithANotice()
{
    QFETCH(bool, withStream);
    const QString clip = testsupport::ensureFixture(
        "clip_noise_tone_20s_640x360.mp4",
        {"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=30:duration=20", "-f", "lavfi", "-i",
         "sine=frequency=1000:sample_rate=48000:duration=20", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
         "yuv420p", "-g", "30", "-c:a", "aac", "-shortest"});
    QVERIFY(!clip.isEmpty());
    QTemporaryDir dir;
    const QString mountPoint = dir.filePath("small");
    testsupport::SmallDisk disk;
    if (!disk.mount(mountPoint, 1024))
        QFAIL(qPrintable(disk.errorString()));
    testsupport::PeerProcess server;
    const quint16 port = testsupport::freeTcpPort();
    QList<StreamRow> rows;
    if (withStream) {
        QVERIFY2(testsupport::startNginxRtmp(server, dir.filePath("rtmp"), {port, 0}), qPrintable(server.errorString()));
        rows.append({true, "RTMP", QString("rtmp://127.0.0.1:%1/live/show").arg(port)});
    }

    const QString recordPath = mountPoint + "/show.mp4";
    seedOutput(true, recordPath, rows);
    seedOutputFormat(QSize(640, 360), false);
    MainWindow window;
    MainWindowTestAccess access(window);
    playOnProgram(access, clip);
    if (QTest::currentTestFailed())
        return;

    OutputSettingsWidget* output = access.outputSettings();
    QLineEdit* pathEdit = nullptr;
    for (QLineEdit* edit : output->findChildren<QLineEdit*>()) {
        if (edit->text() == recordPath)
            pathEdit = edit;
    }
    QVERIFY(pathEdit);
    QLabel* recordingStatus = nullptr;
    QLabel* streamStatus = nullptr;
    for (QLabel* label : output->findChildren<QLabel*>()) {
        if (label->text() == "Recording stopped")
            recordingStatus = label;
        if (label->property("streamStatus").isValid() && !streamStatus)
            streamStatus = label; // the first destination's
    }
    QVERIFY(recordingStatus && streamStatus);
    QVERIFY(recordingStatus->isHidden());

    QSignalSpy stopped(access.framePipeline(), &FramePipeline::programOutputStopped);
    emit output->startOutputRequested();
    QVERIFY(access.framePipeline()->isOutputRunning());
    QVERIFY(access.activeRecordingPath().startsWith(mountPoint + "/show_"));
    QVERIFY(pathEdit->isReadOnly());
    if (withStream)
        QTRY_COMPARE_WITH_TIMEOUT(streamStatus->text(), QString("Online"), kEventuallyMs);

    // Nobody presses Stop: the full disk alone ends the recording.
    QTRY_VERIFY_WITH_TIMEOUT(access.failureNotice() && access.failureNotice()->isVisible(), 60000);
    const QString notice = access.failureNotice()->text();
    const QString expectedStart = "Recording stopped: the disk is full. The file " + mountPoint + "/show_";
    const QString expectedEnd = withStream ? " holds what was recorded until then. The streams go on."
                                           : " holds what was recorded until then. Nothing else was being output, "
                                             "so the output has stopped.";
    QVERIFY2(notice.startsWith(expectedStart) && notice.endsWith(expectedEnd), qPrintable(notice));
    QCOMPARE(access.failureNotice()->windowModality(), Qt::NonModal);
    QVERIFY(!recordingStatus->isHidden());

    if (withStream) {
        // The show goes on, and the panel says which part of it stopped.
        QTest::qWait(2000);
        QVERIFY(access.framePipeline()->isOutputRunning());
        QCOMPARE(stopped.size(), 0);
        QCOMPARE(streamStatus->text(), QString("Online"));
        QVERIFY(pathEdit->isReadOnly());
        QCOMPARE(access.failureNotice()->text(), notice);
        emit output->stopOutputRequested();
    }
    QTRY_COMPARE_WITH_TIMEOUT(stopped.size(), 1, kEventuallyMs);
    QVERIFY(!access.framePipeline()->isOutputRunning());
    QVERIFY(access.activeRecordingPath().isEmpty());
    QVERIFY(!pathEdit->isReadOnly());
    // Until the next start the file row still says the recording stopped.
    QVERIFY(!recordingStatus->isHidden());
}

// The operator's RTMPS row, started from the window, to nginx-rtmp behind
// its TLS front end: the server keeps only what arrives as FLV.
void TestMainWindowWiring::rtmpsDestinationReachesTheServer()
{
    QTemporaryDir dir;
    const QString nginxDir = dir.filePath("nginx");
    testsupport::PeerProcess nginx;
    const testsupport::NginxRtmpPorts ports{testsupport::freeTcpPort(), testsupport::freeTcpPort()};
    if (!testsupport::startNginxRtmp(nginx, nginxDir, ports))
        QFAIL(qPrintable("nginx-rtmp did not start: " + nginx.errorString()));
    const QString clip = testsupport::clipVideoOnly(4);
    QVERIFY(!clip.isEmpty());
    seedOutput(false, QString(), {{true, "RTMPS", QString("rtmps://127.0.0.1:%1/live/show").arg(ports.rtmps)}});
    seedOutputFormat(QSize(640, 360), false);
    MainWindow window;
    MainWindowTestAccess access(window);
    playOnProgram(access, clip);
    if (QTest::currentTestFailed())
        return;

    QSignalSpy statuses(access.framePipeline(), &FramePipeline::programStreamStatusChanged);
    QSignalSpy stopped(access.framePipeline(), &FramePipeline::programOutputStopped);
    emit access.outputSettings()->startOutputRequested();
    QVERIFY(access.framePipeline()->isOutputRunning());
    auto online = [&statuses] {
        return std::any_of(statuses.begin(), statuses.end(),
                           [](const QList<QVariant>& args) { return args.value(1).toString() == "online"; });
    };
    QTRY_VERIFY_WITH_TIMEOUT(online(), kEventuallyMs);
    QTest::qWait(2000); // two seconds of program on the way
    emit access.outputSettings()->stopOutputRequested();
    QTRY_COMPARE_WITH_TIMEOUT(stopped.size(), 1, kEventuallyMs);
    nginx.stop(); // finalises the recording

    const QStringList kept = testsupport::nginxRecordings(nginxDir);
    QVERIFY2(kept.size() == 1, qPrintable(kept.join(", ")));
    const QString problem = testsupport::checkCapture(kept.first(), 640, 360, 0, 30);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
}

void TestMainWindowWiring::overlayIdsAndRects()
{
    MainWindow window;
    MainWindowTestAccess access(window);
    const QString clip = testsupport::clipVideoOnly(2, 320, 180);
    QTemporaryDir dir;
    const QString picture = writePicture(dir.path(), "logo.png", QSize(32, 32), Qt::green);
    MediaOverlayWidget* editor = access.mediaOverlayPanel();
    VideoOverlayWidget* video = editor->addVideoOverlay(clip, QPointF(0, 0));
    ImageOverlayWidget* image = editor->addImageOverlay(picture, QPointF(0, 0));
    QVERIFY(video && image);

    access.bindVideoOverlayToProgram(video, clip, QRectF(320, 180, 320, 180), 0, true);
    access.bindImageOverlayToProgram(image, picture, QRectF(0, 0, 64, 36), 0.5);
    QCOMPARE(access.videoOverlayIds().value(video), 1);
    QCOMPARE(access.imageOverlayIds().value(image), 2);
    QCOMPARE(recordOf(access.overlayManager(), 1).rect, QRectF(0.5, 0.5, 0.5, 0.5));
    QVERIFY(recordOf(access.overlayManager(), 1).visible);
    QCOMPARE(recordOf(access.overlayManager(), 2).opacity, 0.5);
    QVERIFY(video->isAttachChecked());
    QVERIFY(access.framePipeline()->overlaySlotForMedia(1) >= 0);

    // Applied again unchanged: same id, the model reports no change.
    access.bindVideoOverlayToProgram(video, clip, QRectF(320, 180, 320, 180), 0, true);
    QCOMPARE(access.videoOverlayIds().value(video), 1);

    delete image;
    QVERIFY(!access.overlayManager()->hasMediaOverlay(2));
    QVERIFY(access.imageOverlayIds().isEmpty());
}

void TestMainWindowWiring::fifthVideoOverlayRefusedAndDeletedItemsFreeTheirSlots()
{
    MainWindow window;
    MainWindowTestAccess access(window);
    const QString clip = testsupport::clipVideoOnly(2, 320, 180);
    MediaOverlayWidget* editor = access.mediaOverlayPanel();
    QList<VideoOverlayWidget*> items;
    for (int i = 0; i < 4; ++i) {
        items << editor->addVideoOverlay(clip, QPointF(10 * i, 0));
        QVERIFY(items.last());
        access.bindVideoOverlayToProgram(items.last(), clip, QRectF(10 * i, 0, 100, 60), 0, true);
        QVERIFY(access.framePipeline()->overlaySlotForMedia(access.videoOverlayIds().value(items.last())) >= 0);
    }
    // A fifth item (made outside the editor, which holds four) is refused.
    VideoOverlayWidget extra(clip, QRectF(0, 0, 100, 60));
    access.bindVideoOverlayToProgram(&extra, clip, QRectF(0, 0, 100, 60), 0, true);
    const int extraId = access.videoOverlayIds().value(&extra);
    QVERIFY(extraId > 0);
    QVERIFY(!access.overlayManager()->hasMediaOverlay(extraId));
    QCOMPARE(access.framePipeline()->overlaySlotForMedia(extraId), -1);
    QVERIFY(!extra.isAttachChecked());

    // Removed through the editor as the operator does; each goes for good.
    for (VideoOverlayWidget* item : items)
        emit item->removeRequested();
    QTRY_COMPARE(access.videoOverlayIds().size(), 1);
    VideoOverlayWidget* fresh = editor->addVideoOverlay(clip, QPointF(0, 0));
    QVERIFY(fresh);
    access.bindVideoOverlayToProgram(fresh, clip, QRectF(0, 0, 100, 60), 0, true);
    const int freshId = access.videoOverlayIds().value(fresh);
    QVERIFY(access.framePipeline()->overlaySlotForMedia(freshId) >= 0);
    QVERIFY(fresh->isAttachChecked());
    // Its decoder delivers frames again.
    QSignalSpy frames(access.framePipeline(), &FramePipeline::overlayFrameReady);
    QTRY_VERIFY_WITH_TIMEOUT(!frames.isEmpty(), kEventuallyMs);
}

void TestMainWindowWiring::shutdownWithWedgedMixerThread()
{
    auto window = std::make_unique<MainWindow>();
    MainWindowTestAccess access(*window);
    QThread* mixerThread = access.previewAudioThread();
    QVERIFY(mixerThread && mixerThread->isRunning());
    auto release = std::make_shared<QSemaphore>(0);
    auto entered = std::make_shared<QSemaphore>(0);
    QMetaObject::invokeMethod(
        access.previewAudioMixer(),
        handedOver([release, entered] {
            entered->release();
            release->tryAcquire(1, 20000); // a blocking call on the mixer's thread
        }),
        Qt::QueuedConnection);
    QVERIFY(entered->tryAcquire(1, kEventuallyMs));

    testsupport::LogCapture log;
    QElapsedTimer clock;
    clock.start();
    window.reset();
    const qint64 took = clock.elapsed();
    QVERIFY2(took < 6500, qPrintable(QString::number(took)));
    const QStringList messages = log.messages();
    QVERIFY(messages.contains("Preview audio thread shutdown exceeded 2 seconds"));
    QVERIFY(messages.contains("Preview audio thread did not stop before window destruction"));
    // The wedge ends: the mixer stops and deletes itself on its own thread,
    // the thread ends and goes.
    QPointer<QThread> thread(mixerThread);
    release->release();
    QTRY_VERIFY_WITH_TIMEOUT(thread.isNull(), kEventuallyMs);
}

QUORB_TEST_MAIN(TestMainWindowWiring)
#include "tst_mainwindowwiring.moc"
