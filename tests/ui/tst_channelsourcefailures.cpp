// What the operator is told, in both languages, when a channel's network
// source cannot work or stops: an address that can never work is refused
// as it was typed before anything opens, the source chooser says why it
// cannot use what was typed on its file or URL page, and a UDP sender that goes quiet
// shows "No signal" on its strip with one notice naming the channel and the
// source, both gone again once the sender is back; channels lost together
// are all named in that one notice. A live server that dies
// is told the same way and its stream opened again once it is back; a slow
// open reads as opening, never as a lost signal; a source that fails leaves
// its strip stopped, without a "No signal" beside the failure.

#include "input/decodertestkit.h"
#include "support/framepipelinetestaccess.h"
#include "support/logcapture.h"
#include "support/mainwindowtestaccess.h"
#include "support/nginxrtmp.h"
#include "support/socketpeers.h"
#include "support/sourcedialogtestaccess.h"
#include "support/streamreceivers.h"
#include "support/testsupport.h"
#include "support/videoinputpaneltestaccess.h"

#include "show/framepipeline.h"
#include "ui/sourcedialog.h"
#include "ui/videoinputpanel.h"

#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <sys/socket.h>

#include <csignal>
#include <memory>
#include <thread>

namespace {

// Sends a test picture as MPEG-TS over UDP to 127.0.0.1:port, in real time.
bool startUdpSender(testsupport::PeerProcess& sender, quint16 port)
{
    // Returns once ffmpeg has started, without waiting for output. A packet size of 1316 bytes
    // holds seven 188-byte MPEG-TS packets.
    return sender.start("ffmpeg",
                        testsupport::liveTestPictureArgs("mpegts", QString("udp://127.0.0.1:%1?pkt_size=1316").arg(port)),
                        0, testsupport::PeerProcess::Wait::None);
}

// Null if the strip has no child with this object name.
QLabel* noSignalBadge(VideoInputPanel* strip) { return strip->findChild<QLabel*>("noSignalBadge"); }

// A live MPEG-TS stream served over HTTP by the ffmpeg CLI, in real time,
// to the first client that connects (so its listening socket is looked
// for, never connected to).
bool startHttpServer(testsupport::PeerProcess& server, quint16 port)
{
    // -listen 1 makes ffmpeg act as the HTTP server. Start failure is reported at once.
    if (!server.start("ffmpeg",
                      testsupport::liveTestPictureArgs("mpegts", QString("http://127.0.0.1:%1/live.ts").arg(port),
                                                       {"-listen", "1"}),
                      0, testsupport::PeerProcess::Wait::None))
        return false;
    // Polls for up to 10 s. Polling stops early if ffmpeg exits, and the final running() check
    // turns that exit into failure.
    return QTest::qWaitFor([&] { return !server.running() || testsupport::tcpListenSocket(port); }, 10000)
        && server.running();
}

// Publishes a test picture (with a tone unless videoOnly) to nginx-rtmp.
bool startRtmpPublisher(testsupport::PeerProcess& publisher, const QString& url, bool videoOnly)
{
    // -re sends in real time: a 320x180 picture at 25 fps.
    QStringList args{"-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                     "testsrc2=size=320x180:rate=25"};
    // The tone is added as a second input and encoded as AAC. Without it the stream has video
    // only.
    if (!videoOnly)
        args << "-f" << "lavfi" << "-i" << "sine=frequency=440:sample_rate=48000" << "-c:a" << "aac";
    // A GOP of 25 at 25 fps gives a keyframe every second, so a reader joining late gets pictures
    // soon. FLV is the container RTMP carries.
    args << "-c:v" << "libx264" << "-preset" << "ultrafast" << "-tune" << "zerolatency" << "-g" << "25" << "-pix_fmt"
         << "yuv420p" << "-f" << "flv" << url;
    return publisher.start("ffmpeg", args, 0, testsupport::PeerProcess::Wait::None);
}

// Takes each connection and hangs up after a while without a word: an
// open that takes that long and then fails.
class HangUpServer : public testsupport::LoopbackServer {
public:
    // afterMs is how long each connection is held before it is cut.
    explicit HangUpServer(int afterMs) : m_afterMs(afterMs) {}
    ~HangUpServer() override { stop(); }

protected:
    // Sleeps in 20 ms steps, checking the stop flag each time, so the destructor's stop() need not
    // wait out the whole delay; with 2000 ms that is at most 100 steps. The shutdown then closes
    // both directions without sending a byte.
    void serve(int client) override
    {
        for (int waited = 0; waited < m_afterMs && !stopFlag().load(); waited += 20)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ::shutdown(client, SHUT_RDWR);
    }

private:
    // Fixed at construction.
    const int m_afterMs;
};

} // namespace

// Each test builds its own MainWindow. Tests that set a UI language clear it again through a scope
// guard.
class TestChannelSourceFailures : public QObject {
    Q_OBJECT

private slots:
    void badAddressIsRefusedAsTyped_data();
    void badAddressIsRefusedAsTyped();
    void chooserRefusesWithTheTrueReason_data();
    void chooserRefusesWithTheTrueReason();
    void quietUdpSenderShowsNoSignal_data();
    void quietUdpSenderShowsNoSignal();
    void lossesTogetherAreAllNamed_data();
    void lossesTogetherAreAllNamed();
    void pausedOrReplacedSourceIsNoLoss();
    void lostLiveServerIsToldAndOpenedAgain_data();
    void lostLiveServerIsToldAndOpenedAgain();
    void slowOpenReadsAsOpening_data();
    void slowOpenReadsAsOpening();
    void failedSourceLeavesItsStripStopped_data();
    void failedSourceLeavesItsStripStopped();
    void receivingAddressIsTaken_data();
    void receivingAddressIsTaken();
};

void TestChannelSourceFailures::badAddressIsRefusedAsTyped_data()
{
    // source is the address exactly as typed. text is the refusal with stream keys, passphrases,
    // passwords and secrets replaced by ***.
    QTest::addColumn<QString>("source");
    QTest::addColumn<bool>("chinese");
    QTest::addColumn<QString>("text");

    QTest::newRow("port out of range, English") << "srt://999.1.1.1:99999" << false
                                                << "Cannot open srt://999.1.1.1:99999: the port 99999 is out of "
                                                   "range (1 to 65535)";
    QTest::newRow("port out of range, Chinese") << "srt://999.1.1.1:99999" << true
                                                << "无法打开 srt://999.1.1.1:99999：端口 99999 超出范围（1 到 65535）";
    QTest::newRow("port not a number, English") << "udp://@:abc" << false
                                                << "Cannot open udp://@:abc: the port “abc” is not a number";
    QTest::newRow("port not a number, Chinese") << "udp://@:abc" << true << "无法打开 udp://@:abc：端口“abc”不是数字";
    // 0 is refused too, since the range starts at 1.
    QTest::newRow("port 0, English") << "udp://@:0" << false
                                     << "Cannot open udp://@:0: the port 0 is out of range (1 to 65535)";
    QTest::newRow("port 0, Chinese") << "udp://@:0" << true << "无法打开 udp://@:0：端口 0 超出范围（1 到 65535）";
    // Three slashes leave the host empty. The last path segment, the stream key, is cut.
    QTest::newRow("no host, key cut, English") << "rtmp:///live/KEY1" << false
                                               << "Cannot open rtmp:///live/***: the address names no host";
    QTest::newRow("no host, key cut, Chinese") << "rtmp:///live/KEY1" << true
                                               << "无法打开 rtmp:///live/***：地址中没有主机";
    // SRT needs a port, and the passphrase value is cut from the shown address.
    QTest::newRow("no port, passphrase cut, English")
        << "srt://studio.example.test?passphrase=SECRET1" << false
        << "Cannot open srt://studio.example.test?passphrase=***: the address names no port, which this protocol "
           "needs";
    QTest::newRow("no port, passphrase cut, Chinese") << "srt://studio.example.test?passphrase=SECRET1" << true
                                                      << "无法打开 srt://studio.example.test?passphrase=***：地址中没有"
                                                         "端口，而该协议需要端口";
    // The blank in the host makes the URL invalid. The whole user-info part, name and password,
    // becomes ***.
    QTest::newRow("not a URL, password cut, English") << "rtsp://admin:PASS1@ca mera/stream" << false
                                                      << "Cannot open rtsp://***@ca mera/stream: the address is not "
                                                         "a valid URL";
    QTest::newRow("not a URL, password cut, Chinese") << "rtsp://admin:PASS1@ca mera/stream" << true
                                                      << "无法打开 rtsp://***@ca mera/stream：地址不是有效的 URL";
    // A RIST secret with no key size is refused, because nothing would be encrypted.
    QTest::newRow("RIST secret without a key size, English")
        << "rist://@:7000?secret=SECRET1" << false
        << "Cannot open rist://@:7000?secret=***: the address gives a secret but no key size, so nothing would be "
           "encrypted (add aes-type=128 or aes-type=256)";
    // The converse case: a key size with an empty secret.
    QTest::newRow("RIST key size with an empty secret, Chinese")
        << "rist://@:7000?secret=&encryption=256" << true
        << "无法打开 rist://@:7000?secret=&encryption=256：encryption=256 要求加密，但地址中没有密钥（请添加 "
           "secret=...）";
}

void TestChannelSourceFailures::badAddressIsRefusedAsTyped()
{
    QFETCH(QString, source);
    QFETCH(bool, chinese);
    QFETCH(QString, text);
    // Stored before the window is built, so the window starts in that language. The guard clears
    // it even when a check returns early.
    testsupport::storeUiLanguage(chinese ? "zh" : "en");
    const auto forgetLanguage = qScopeGuard([] { testsupport::storeUiLanguage(QVariant()); });
    MainWindow window;
    MainWindowTestAccess access(window);
    testsupport::LogCapture log;
    // Index 1 is the second strip, CH2.
    VideoInputPanel* strip = access.channelPanels()[1];

    // The list is shared with the modal callback, which can run while setSource is still on the
    // stack.
    auto shown = std::make_shared<QStringList>();
    // Armed before setSource because the refusal box is modal and setSource returns only after the
    // box closes.
    testsupport::onNextModal([shown](QWidget* modal) {
        if (auto* box = qobject_cast<QMessageBox*>(modal))
            *shown << box->windowTitle() << box->text();
        modal->close();
    });
    strip->setSource(source);
    QCOMPARE(*shown, (QStringList{chinese ? "无法使用该源" : "Cannot Use This Source", text}));

    // Nothing was loaded, so nothing was opened or guessed at.
    QVERIFY(strip->sourceUrl().isEmpty());
    // Gives any asynchronous open time to raise a failure notice; none must appear.
    QTest::qWait(300);
    QVERIFY(!access.failureNotice());
    const QString logged = log.messages().join('\n');
    QVERIFY(logged.contains("Channel source refused"));
    QVERIFY(!logged.contains("http://"));
    for (const char* secret : {"KEY1", "PASS1", "SECRET1"})
        QVERIFY2(!logged.contains(secret), qPrintable(logged));
}

void TestChannelSourceFailures::chooserRefusesWithTheTrueReason_data()
{
    QTest::addColumn<int>("page");
    // Rows that substitute a folder into typed do the same in refusal, so the expected message
    // carries the real path. An empty refusal means the file must load.
    QTest::addColumn<QString>("typed"); // %1: a folder of the test's own
    QTest::addColumn<bool>("chinese");
    QTest::addColumn<QString>("refusal"); // empty: the file is loaded

    // Page indices of the chooser's source-type selector.
    const int file = SourceDialog::LocalFile;
    const int url = SourceDialog::NetworkUrl;
    // A relative name is not found and is told as typed, blanks and Chinese included.
    QTest::newRow("file page, relative name with blanks and Chinese")
        << file << "my video 片段.mp4" << false << "Cannot open my video 片段.mp4: no such file or folder";
    QTest::newRow("file page, relative name, Chinese")
        << file << "my video 片段.mp4" << true << "无法打开 my video 片段.mp4：文件或文件夹不存在";
    // A Windows path names no file on this host.
    QTest::newRow("file page, Windows path") << file << "C:\\Videos\\clip.mp4" << false
                                             << "Cannot open C:\\Videos\\clip.mp4: no such file or folder";
    // On the URL page the same path is told as a missing file, not as a URL whose scheme is "C".
    QTest::newRow("URL page, Windows path, Chinese") << url << "C:\\Videos\\clip.mp4" << true
                                                     << "无法打开 C:\\Videos\\clip.mp4：文件或文件夹不存在";
    // An absolute path typed on the URL page is checked as a file.
    QTest::newRow("URL page, missing absolute path") << url << "%1/gone.mp4" << false
                                                     << "Cannot open %1/gone.mp4: no such file or folder";
    QTest::newRow("URL page, blank in the host") << url << "mms://ho st/live" << false
                                                 << "Cannot open mms://ho st/live: the address is not a valid URL";
    QTest::newRow("URL page, blank in the host, Chinese") << url << "mms://ho st/live" << true
                                                          << "无法打开 mms://ho st/live：地址不是有效的 URL";
    // A scheme alone names no host.
    QTest::newRow("URL page, scheme alone") << url << "rtmp://" << false
                                            << "Cannot open rtmp://: the address names no host";
    QTest::newRow("URL page, scheme alone, Chinese") << url << "rtmp://" << true << "无法打开 rtmp://：地址中没有主机";
    // The success row: the file really exists under a name with blanks and Chinese.
    QTest::newRow("file page, a file with blanks and Chinese in its name")
        << file << "%1/my video 片段.mp4" << false << QString();
}

void TestChannelSourceFailures::chooserRefusesWithTheTrueReason()
{
    QFETCH(int, page);
    QFETCH(QString, typed);
    QFETCH(bool, chinese);
    QFETCH(QString, refusal);
    // Each row gets its own folder.
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    // Both strings are substituted alike, so the expected refusal matches the path really typed.
    typed.replace("%1", folder.path());
    refusal.replace("%1", folder.path());
    // Only the success row needs a real file, so the fixture clip is copied to the typed name.
    if (refusal.isEmpty())
        QVERIFY(QFile::copy(testsupport::ensureFixture("clip_testsrc_2s_320x180.mp4",
                                                       {"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25:duration=2",
                                                        "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"}),
                            typed));
    testsupport::storeUiLanguage(chinese ? "zh" : "en");
    const auto forgetLanguage = qScopeGuard([] { testsupport::storeUiLanguage(QVariant()); });
    MainWindow window;
    MainWindowTestAccess access(window);
    testsupport::LogCapture log;
    // Index 2 is CH3.
    VideoInputPanel* strip = access.channelPanels()[2];

    auto shown = std::make_shared<QString>();
    // Copies shown, page, typed and refusal, so the callback keeps its own values.
    testsupport::onNextModal([=](QWidget* modal) {
        auto* dialog = qobject_cast<SourceDialog*>(modal);
        if (!dialog) {
            modal->close();
            return;
        }
        SourceDialogTestAccess chooser(*dialog);
        // Selects the page, then types into that page's field: the file path on the file page, the
        // URL otherwise.
        chooser.sourceType()->setCurrentIndex(page);
        (page == SourceDialog::LocalFile ? chooser.filePath() : chooser.url())->setText(typed);
        // The warning appears modally during accept, so its handler must be armed before accept.
        if (!refusal.isEmpty()) {
            testsupport::onNextModal([shown](QWidget* box) {
                if (auto* warning = qobject_cast<QMessageBox*>(box))
                    *shown = warning->text();
                box->close();
            });
        }
        dialog->accept();
    });
    // Clicking the strip's source button opens the chooser, which the handler above answers.
    VideoInputPanelTestAccess(*strip).source()->click();
    // Lets the chooser and any warning be handled before the result is read.
    QTest::qWait(300);

    QCOMPARE(*shown, refusal);
    if (refusal.isEmpty()) {
        // The loaded URL maps back to exactly the path typed.
        QCOMPARE(strip->sourceUrl().toLocalFile(), typed);
        return;
    }
    // Refused: nothing was loaded, and the log says so in English.
    QVERIFY(strip->sourceUrl().isEmpty());
    // One refusal, one log line.
    QCOMPARE(log.count("Channel source refused"), 1);
}

void TestChannelSourceFailures::quietUdpSenderShowsNoSignal_data()
{
    QTest::addColumn<bool>("chinese");
    // A waitMs of 0 keeps the decoder's own 5 s wait, so one row runs the real thing and the other
    // a shorter one.
    QTest::addColumn<int>("waitMs"); // 0: the real wait
    QTest::newRow("English, the real 5 s") << false << 0;
    QTest::newRow("Chinese, a shortened wait") << true << 2000;
}

void TestChannelSourceFailures::quietUdpSenderShowsNoSignal()
{
    QFETCH(bool, chinese);
    QFETCH(int, waitMs);
    testsupport::storeUiLanguage(chinese ? "zh" : "en");
    const auto forgetLanguage = qScopeGuard([] { testsupport::storeUiLanguage(QVariant()); });
    MainWindow window;
    MainWindowTestAccess access(window);
    FramePipeline& pipeline = *access.framePipeline();
    // quietMs is the wait in force for this row: 5000 for English, 2000 for Chinese.
    const int quietMs = waitMs > 0 ? waitMs : FFmpegVideoDecoder::kNoSignalAfterMs;
    // Pins the real wait to 5000 ms, which the notice text and the other tests rely on.
    QCOMPARE(quietMs, waitMs > 0 ? waitMs : 5000);
    testsupport::LogCapture log;
    QSignalSpy lost(&pipeline, &FramePipeline::channelSignalLost);
    QSignalSpy back(&pipeline, &FramePipeline::channelSignalBack);

    // The sender starts before the channel opens. The test waits for pictures, so datagrams sent
    // before the open do not matter.
    const quint16 port = testsupport::freeUdpPort();
    const QString source = QString("udp://127.0.0.1:%1").arg(port);
    testsupport::PeerProcess sender;
    QVERIFY2(startUdpSender(sender, port), qPrintable(sender.errorString()));
    VideoInputPanel* strip = access.channelPanels()[1];
    QLabel* badge = noSignalBadge(strip);
    QVERIFY(badge);
    strip->setSource(source);
    // Waits for channel 1's first frame.
    QTRY_VERIFY_WITH_TIMEOUT(FramePipelineTestAccess::latest(pipeline, 1), kEventuallyMs);
    // Shortened once the source plays: opening it may take longer than that.
    if (waitMs > 0)
        FFmpegVideoDecoderProbe::setNoSignalWait(*FramePipelineTestAccess::channelDecoder(pipeline, 1), waitMs);
    // While pictures arrive, neither the badge nor a loss is shown.
    QVERIFY(!badge->isVisibleTo(strip));
    QCOMPARE(lost.size(), 0);

    // The sender stops: the channel's read blocks, the watch still fires.
    sender.stop();
    // Timed from the stop, which is the earliest the silence can begin.
    QElapsedTimer quiet;
    quiet.start();
    QTRY_VERIFY_WITH_TIMEOUT(badge->isVisibleTo(strip), kEventuallyMs);
    const qint64 noticedAfterMs = quiet.elapsed();
    qInfo() << "No signal shown" << noticedAfterMs << "ms after the sender stopped, wait" << quietMs << "ms";
    // The loss may not be told early; 500 ms of slack covers the watch's timing. With 2000 ms the
    // badge must not show before 1500 ms.
    QVERIFY2(noticedAfterMs >= quietMs - 500, qPrintable(QString::number(noticedAfterMs)));
    QCOMPARE(badge->text(), chinese ? QString("无信号") : QString("No signal"));
    QMessageBox* notice = access.failureNotice();
    QVERIFY(notice && notice->isVisible());
    // Whole seconds, at least 1: 5000 gives 5 and 2000 gives 2. A wait under one second would
    // still read 1.
    const int seconds = std::max(1, quietMs / 1000);
    // The notice names CH2 for channel index 1 and shows this address in full, since it carries no
    // secret.
    QCOMPARE(notice->text(), chinese ? QString("CH2 无信号：%1 秒内没有收到来自 %2 的画面。").arg(seconds).arg(source)
                                     : QString("CH2 has no signal: no picture from %1 for %2 s.").arg(source).arg(seconds));
    QCOMPARE(log.count("no picture for"), 1);

    // One stall, one notice: it is not repeated while the sender stays away.
    QTest::qWait(quietMs + 1000);
    QCOMPARE(lost.size(), 1);
    // The signal carries the channel index, then the source.
    QCOMPARE(lost.first().at(0).toInt(), 1);
    QCOMPARE(lost.first().at(1).toString(), source);
    QCOMPARE(back.size(), 0);
    QCOMPARE(log.count("no picture for"), 1);

    // The sender is back: the strip says so and the notice goes.
    testsupport::PeerProcess again;
    QVERIFY2(startUdpSender(again, port), qPrintable(again.errorString()));
    QTRY_VERIFY_WITH_TIMEOUT(!badge->isVisibleTo(strip), kEventuallyMs);
    QCOMPARE(back.size(), 1);
    // The same notice object is hidden once its only loss is over.
    QVERIFY(!notice->isVisible());
    QCOMPARE(lost.size(), 1);
    again.stop();
}

void TestChannelSourceFailures::lossesTogetherAreAllNamed_data()
{
    QTest::addColumn<bool>("chinese");
    QTest::newRow("English") << false;
    QTest::newRow("Chinese") << true;
}

// Three channels lose their signal in the same moment: the one notice names
// each of them with its source, and keeps naming those still lost as the
// others come back.
void TestChannelSourceFailures::lossesTogetherAreAllNamed()
{
    QFETCH(bool, chinese);
    testsupport::storeUiLanguage(chinese ? "zh" : "en");
    const auto forgetLanguage = qScopeGuard([] { testsupport::storeUiLanguage(QVariant()); });
    MainWindow window;
    MainWindowTestAccess access(window);
    FramePipeline& pipeline = *access.framePipeline();
    // The shown forms cut only the RTMP stream key.
    const QStringList sources{"udp://127.0.0.1:5001", "srt://127.0.0.1:5002", "rtmp://127.0.0.1/live/KEY3"};
    const QStringList shown{"udp://127.0.0.1:5001", "srt://127.0.0.1:5002", "rtmp://127.0.0.1/live/***"};
    // Channel index plus one gives CH1 to CH3. "5 s" comes from the 5000 ms passed with each
    // signal.
    auto line = [&](int channel) {
        return chinese ? QString("CH%1 无信号：5 秒内没有收到来自 %2 的画面。").arg(channel + 1).arg(shown[channel])
                       : QString("CH%1 has no signal: no picture from %2 for 5 s.").arg(channel + 1).arg(shown[channel]);
    };

    // The signals are emitted directly, with no real sources, so the three losses arrive together.
    for (int channel = 0; channel < 3; ++channel)
        emit pipeline.channelSignalLost(channel, sources[channel], 5000);
    QMessageBox* notice = access.failureNotice();
    QVERIFY(notice && notice->isVisible());
    QCOMPARE(notice->text(), QStringList({line(0), line(1), line(2)}).join('\n'));
    // Of the four strips, only the three lost ones show the badge.
    for (int channel = 0; channel < 4; ++channel)
        QCOMPARE(noSignalBadge(access.channelPanels()[channel])->isVisibleTo(access.channelPanels()[channel]),
                 channel < 3);

    // The middle one is back: the others are still named.
    emit pipeline.channelSignalBack(1);
    QVERIFY(notice->isVisible());
    QCOMPARE(notice->text(), QStringList({line(0), line(2)}).join('\n'));
    // The lines left keep their order.
    emit pipeline.channelSignalBack(0);
    QCOMPARE(notice->text(), line(2));
    emit pipeline.channelSignalBack(2);
    // With the last channel back, the notice is hidden.
    QVERIFY(!notice->isVisible());
}

void TestChannelSourceFailures::pausedOrReplacedSourceIsNoLoss()
{
    // A 2 s clip that is kept between runs.
    const QString clip = testsupport::ensureFixture(
        "clip_testsrc_2s_320x180.mp4", {"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25:duration=2", "-c:v",
                                        "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
    QVERIFY(!clip.isEmpty());
    MainWindow window;
    MainWindowTestAccess access(window);
    FramePipeline& pipeline = *access.framePipeline();
    QSignalSpy lost(&pipeline, &FramePipeline::channelSignalLost);
    QSignalSpy back(&pipeline, &FramePipeline::channelSignalBack);
    const quint16 port = testsupport::freeUdpPort();
    testsupport::PeerProcess sender;
    QVERIFY2(startUdpSender(sender, port), qPrintable(sender.errorString()));
    VideoInputPanel* strip = access.channelPanels()[0];
    strip->setSource(QString("udp://127.0.0.1:%1").arg(port));
    QTRY_VERIFY_WITH_TIMEOUT(FramePipelineTestAccess::latest(pipeline, 0), kEventuallyMs);
    // 1.5 s keeps the test short. It is set only once the source plays.
    constexpr int kWaitMs = 1500;
    FFmpegVideoDecoderProbe::setNoSignalWait(*FramePipelineTestAccess::channelDecoder(pipeline, 0), kWaitMs);

    // Paused, the channel expects no picture: a sender gone meanwhile is
    // no loss until it plays again.
    emit strip->playbackStateChanged(false);
    sender.stop();
    // 3500 ms, more than two waits, with the sender already gone.
    QTest::qWait(2 * kWaitMs + 500);
    QCOMPARE(lost.size(), 0);
    // The wait starts again when it plays: no loss before a whole wait.
    QElapsedTimer playing;
    playing.start();
    emit strip->playbackStateChanged(true);
    QTRY_COMPARE_WITH_TIMEOUT(lost.size(), 1, kEventuallyMs);
    // The watch checks on an interval, so the bound is the wait less one interval.
    QVERIFY2(playing.elapsed() >= kWaitMs - FFmpegVideoDecoder::kSignalWatchIntervalMs,
             qPrintable(QString("the loss was told %1 ms after it played again").arg(playing.elapsed())));
    QVERIFY(noSignalBadge(strip)->isVisibleTo(strip));
    QVERIFY(access.failureNotice() && access.failureNotice()->isVisible());

    // Another source in the channel ends the loss: no status and no notice
    // of the old one stay behind.
    strip->setSource(clip);
    QTRY_COMPARE(back.size(), 1);
    QVERIFY(!noSignalBadge(strip)->isVisibleTo(strip));
    QVERIFY(!access.failureNotice()->isVisible());
    // A file is not watched: its end is no loss.
    QTest::qWait(2 * kWaitMs + 2500);
    QCOMPARE(lost.size(), 1);
}

void TestChannelSourceFailures::lostLiveServerIsToldAndOpenedAgain_data()
{
    // true runs the RTMP path, false the HTTP one.
    QTest::addColumn<bool>("rtmp"); // else HTTP
    QTest::addColumn<bool>("chinese");
    QTest::newRow("HTTP server killed, English") << false << false;
    QTest::newRow("RTMP server killed, Chinese") << true << true;
}

void TestChannelSourceFailures::lostLiveServerIsToldAndOpenedAgain()
{
    QFETCH(bool, rtmp);
    QFETCH(bool, chinese);
    testsupport::storeUiLanguage(chinese ? "zh" : "en");
    const auto forgetLanguage = qScopeGuard([] { testsupport::storeUiLanguage(QVariant()); });
    QTemporaryDir dir;
    testsupport::PeerProcess server, publisher;
    const testsupport::NginxRtmpPorts ports{testsupport::freeTcpPort(), 0};
    const quint16 httpPort = testsupport::freeTcpPort();
    // Both addresses end in a path segment that the notice hides.
    const QString source = rtmp ? QString("rtmp://127.0.0.1:%1/live/cam").arg(ports.rtmp)
                                : QString("http://127.0.0.1:%1/live.ts").arg(httpPort);
    // Reused for the restart, on the same ports, so the channel's address stays valid.
    auto startServer = [&] {
        if (!rtmp)
            return startHttpServer(server, httpPort);
        return testsupport::startNginxRtmp(server, dir.path() + "/nginx", ports)
            && startRtmpPublisher(publisher, source, false);
    };
    QVERIFY2(startServer(), qPrintable(server.errorString() + publisher.errorString()));

    MainWindow window;
    MainWindowTestAccess access(window);
    FramePipeline& pipeline = *access.framePipeline();
    testsupport::LogCapture log;
    QSignalSpy lost(&pipeline, &FramePipeline::channelSignalLost);
    QSignalSpy back(&pipeline, &FramePipeline::channelSignalBack);
    QSignalSpy failed(&pipeline, &FramePipeline::sourceFailed);
    QSignalSpy ended(&pipeline, &FramePipeline::channelPlaybackEnded);
    VideoInputPanel* strip = access.channelPanels()[2];
    VideoInputPanelTestAccess controls(*strip);
    strip->setSource(source);
    // Pictures arrive before the server is killed.
    QTRY_VERIFY_WITH_TIMEOUT(FramePipelineTestAccess::latest(pipeline, 2), kEventuallyMs);
    // One more second of steady playing.
    QTest::qWait(1000);

    // The server dies: a live stream has no end, so this is no clip that
    // ended but a lost signal, told as a quiet sender is.
    testsupport::signalTree(server.pid(), SIGKILL);
    // In the RTMP case the publisher is killed too, so no stream is left to come back on its own.
    if (rtmp)
        testsupport::signalTree(publisher.pid(), SIGKILL);
    // Waits for both processes to be gone before timing starts.
    server.waitFinished(3000);
    publisher.waitFinished(3000);
    QElapsedTimer since;
    since.start();
    QTRY_VERIFY_WITH_TIMEOUT(controls.noSignal()->isVisibleTo(strip), kEventuallyMs);
    const qint64 toldAfterMs = since.elapsed();
    qInfo() << QTest::currentDataTag() << ": No signal" << toldAfterMs << "ms after the server died";
    // The loss must be told within the 5 s wait plus one second.
    QVERIFY2(toldAfterMs <= FFmpegVideoDecoder::kNoSignalAfterMs + 1000, qPrintable(QString::number(toldAfterMs)));
    QCOMPARE(lost.size(), 1);
    QMessageBox* notice = access.failureNotice();
    QVERIFY(notice && notice->isVisible());
    // The stream key (the last path segment) is never shown.
    const QString shown = source.left(source.lastIndexOf('/') + 1) + "***";
    QCOMPARE(notice->text(), chinese ? QString("CH3 无信号：5 秒内没有收到来自 %1 的画面。").arg(shown)
                                     : QString("CH3 has no signal: no picture from %1 for 5 s.").arg(shown));
    // The log says once that the stream is being opened again.
    QCOMPARE(log.count("opening it again"), 1);
    QCOMPARE(failed.size(), 0);
    QCOMPARE(ended.size(), 0);
    // The strip still counts as playing and shows the pause glyph, since no failure or end was
    // told.
    QVERIFY(strip->isPlaying());
    QCOMPARE(controls.play()->text(), QString("⏸"));

    // Back on the same address: the channel finds it on its own.
    QTest::qWait(2000);
    // Restarted after a 2 s gap, on the same ports.
    QVERIFY2(startServer(), qPrintable(server.errorString() + publisher.errorString()));
    since.restart();
    QTRY_VERIFY_WITH_TIMEOUT(!controls.noSignal()->isVisibleTo(strip), kEventuallyMs);
    const qint64 backAfterMs = since.elapsed();
    qInfo() << QTest::currentDataTag() << ": pictures" << backAfterMs << "ms after the server was back";
    QCOMPARE(back.size(), 1);
    QVERIFY(!notice->isVisible());
    // The reopening is logged at least once.
    QVERIFY(log.count("opened again after") >= 1);
    QCOMPARE(failed.size(), 0);
    // New frames keep coming after the return.
    const FrameTokenPtr before = FramePipelineTestAccess::latest(pipeline, 2);
    QTRY_VERIFY(FramePipelineTestAccess::latest(pipeline, 2) != before);
    publisher.stop();
    server.stop();
}

void TestChannelSourceFailures::slowOpenReadsAsOpening_data()
{
    QTest::addColumn<bool>("chinese");
    QTest::newRow("English") << false;
    QTest::newRow("Chinese") << true;
}

void TestChannelSourceFailures::slowOpenReadsAsOpening()
{
    QFETCH(bool, chinese);
    testsupport::storeUiLanguage(chinese ? "zh" : "en");
    const auto forgetLanguage = qScopeGuard([] { testsupport::storeUiLanguage(QVariant()); });
    QTemporaryDir dir;
    testsupport::PeerProcess server, publisher;
    const testsupport::NginxRtmpPorts ports{testsupport::freeTcpPort(), 0};
    const QString source = QString("rtmp://127.0.0.1:%1/live/cam").arg(ports.rtmp);
    // The RTMP server runs alone first; the publisher connects next.
    QVERIFY2(testsupport::startNginxRtmp(server, dir.path() + "/nginx", ports), qPrintable(server.errorString()));
    // Without sound the stream's probe waits seconds for an audio stream.
    QVERIFY2(startRtmpPublisher(publisher, source, true), qPrintable(publisher.errorString()));
    // Gives the publisher time to reach the server before the window opens.
    QTest::qWait(1500);

    MainWindow window;
    MainWindowTestAccess access(window);
    FramePipeline& pipeline = *access.framePipeline();
    QSignalSpy lost(&pipeline, &FramePipeline::channelSignalLost);
    constexpr int kWaitMs = 1500;
    // The 1.5 s wait is set before the source, so a wait counted during the open would fire before
    // the first picture.
    FFmpegVideoDecoderProbe::setNoSignalWait(*FramePipelineTestAccess::channelDecoder(pipeline, 0), kWaitMs);
    VideoInputPanel* strip = access.channelPanels()[0];
    VideoInputPanelTestAccess controls(*strip);
    QElapsedTimer opening;
    opening.start();
    strip->setSource(source);
    // The opening label appears while the probe is still waiting.
    QTRY_VERIFY_WITH_TIMEOUT(controls.opening()->isVisibleTo(strip), kEventuallyMs);
    QCOMPARE(controls.opening()->text(), chinese ? QString("正在打开…") : QString("Opening…"));
    QTRY_VERIFY_WITH_TIMEOUT(FramePipelineTestAccess::latest(pipeline, 0), kEventuallyMs);
    const qint64 openedAfterMs = opening.elapsed();
    qInfo() << "The video-only stream opened after" << openedAfterMs << "ms";
    // Only an open slower than the wait shows anything.
    QVERIFY2(openedAfterMs > kWaitMs + 1000, qPrintable(QString::number(openedAfterMs)));
    QCOMPARE(lost.size(), 0);
    QVERIFY(!controls.noSignal()->isVisibleTo(strip));
    // Once frames arrive, the opening label goes.
    QTRY_VERIFY(!controls.opening()->isVisibleTo(strip));
    QVERIFY(!access.failureNotice() || !access.failureNotice()->isVisible());

    // Open, it is watched: the publisher gone is a loss after the wait.
    publisher.stop();
    // Once open, the channel is watched.
    QTRY_COMPARE_WITH_TIMEOUT(lost.size(), 1, kEventuallyMs);
    QVERIFY(controls.noSignal()->isVisibleTo(strip));
    server.stop();
}

void TestChannelSourceFailures::failedSourceLeavesItsStripStopped_data()
{
    // kind is "refused", "hangup" or "file".
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("chinese");
    QTest::newRow("RTMP refused, English") << "refused" << false;
    QTest::newRow("RTMP hung up after 2 s, Chinese") << "hangup" << true;
    QTest::newRow("not a media file, English") << "file" << false;
}

void TestChannelSourceFailures::failedSourceLeavesItsStripStopped()
{
    QFETCH(QString, kind);
    QFETCH(bool, chinese);
    testsupport::storeUiLanguage(chinese ? "zh" : "en");
    const auto forgetLanguage = qScopeGuard([] { testsupport::storeUiLanguage(QVariant()); });
    QTemporaryDir dir;
    // Its port serves the "refused" row.
    testsupport::RefusingPort refusing;
    // Holds each connection for 2 s: longer than the 500 ms wait, so an open that fails late is
    // covered.
    HangUpServer hangUp(2000);
    QVERIFY(hangUp.listen());
    QString source;
    if (kind == "refused") {
        source = QString("rtmp://127.0.0.1:%1/live/cam").arg(refusing.port());
    } else if (kind == "hangup") {
        source = QString("rtmp://127.0.0.1:%1/live/cam").arg(hangUp.port());
    } else {
        // A file named .mp4 that holds plain text.
        source = dir.path() + "/notes.mp4";
        QFile notes(source);
        QVERIFY(notes.open(QIODevice::WriteOnly));
        notes.write("not a video at all\n");
    }

    MainWindow window;
    MainWindowTestAccess access(window);
    FramePipeline& pipeline = *access.framePipeline();
    QSignalSpy lost(&pipeline, &FramePipeline::channelSignalLost);
    QSignalSpy failed(&pipeline, &FramePipeline::sourceFailed);
    // Shorter than the open that fails: a wait counted from the start of
    // the open showed "No signal" before the failure and kept it beside.
    FFmpegVideoDecoderProbe::setNoSignalWait(*FramePipelineTestAccess::channelDecoder(pipeline, 1), 500);
    VideoInputPanel* strip = access.channelPanels()[1];
    VideoInputPanelTestAccess controls(*strip);
    strip->setSource(source);
    // Right after setSource the strip shows the pause glyph, as if playing.
    QCOMPARE(controls.play()->text(), QString("⏸"));
    // The failure is told once, and the notice shows it.
    QTRY_COMPARE_WITH_TIMEOUT(failed.size(), 1, kEventuallyMs);
    QTRY_VERIFY(access.failureNotice() && access.failureNotice()->isVisible());
    // Three times the 500 ms wait, so a late badge would have time to appear.
    QTest::qWait(1500);
    // After the failure the strip is stopped and shows the play glyph.
    QCOMPARE(controls.play()->text(), QString("▶"));
    QVERIFY(!strip->isPlaying());
    QVERIFY(!controls.noSignal()->isVisibleTo(strip));
    QVERIFY(!controls.opening()->isVisibleTo(strip));
    QCOMPARE(lost.size(), 0);
    QCOMPARE(failed.size(), 1);
    QVERIFY(access.failureNotice()->isVisible());
}

void TestChannelSourceFailures::receivingAddressIsTaken_data()
{
    // Addresses a channel receives on, which a sending end could not use.
    QTest::addColumn<QString>("source");
    // %1 is filled with a free port.
    QTest::newRow("udp on every address") << "udp://@:%1";
    QTest::newRow("udp without a host") << "udp://:%1";
}

void TestChannelSourceFailures::receivingAddressIsTaken()
{
    QFETCH(QString, source);
    // Done in the test itself, so each run gets a port that is free at that moment.
    source = source.arg(testsupport::freeUdpPort());
    MainWindow window;
    MainWindowTestAccess access(window);
    auto shown = std::make_shared<QStringList>();
    // Any box shown is recorded and closed, so the test cannot block.
    testsupport::onNextModal(
        [shown](QWidget* modal) {
            if (auto* box = qobject_cast<QMessageBox*>(modal))
                *shown << box->text();
            modal->close();
        },
        300);
    VideoInputPanel* strip = access.channelPanels()[1];
    strip->setSource(source);
    // Leaves time for any box the address might raise.
    QTest::qWait(500);
    QVERIFY2(shown->isEmpty(), qPrintable(shown->join('\n')));
    // The address is kept exactly as typed, with nothing added or changed.
    QCOMPARE(strip->sourceUrl(), source);
}

QUORB_TEST_MAIN(TestChannelSourceFailures)
#include "tst_channelsourcefailures.moc"
