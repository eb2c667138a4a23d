// What the operator is told, in both languages, when a channel's network
// source cannot work or stops: an address that can never work is refused
// as it was typed before anything opens, and a UDP sender that goes quiet
// shows "No signal" on its strip with one notice naming the channel and the
// source, both gone again once the sender is back.

#include "input/decodertestkit.h"
#include "support/framepipelinetestaccess.h"
#include "support/logcapture.h"
#include "support/mainwindowtestaccess.h"
#include "support/testsupport.h"

#include "show/framepipeline.h"
#include "ui/videoinputpanel.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QMessageBox>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>

#include <memory>

namespace {

// Sends a test picture as MPEG-TS over UDP to 127.0.0.1:port, in real time.
bool startUdpSender(testsupport::PeerProcess& sender, quint16 port)
{
    return sender.start("ffmpeg",
                        {"-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                         "testsrc2=size=320x180:rate=25", "-c:v", "libx264", "-preset", "ultrafast", "-tune",
                         "zerolatency", "-g", "25", "-pix_fmt", "yuv420p", "-f", "mpegts",
                         QString("udp://127.0.0.1:%1?pkt_size=1316").arg(port)},
                        0, testsupport::PeerProcess::Wait::None);
}

QLabel* noSignalBadge(VideoInputPanel* strip) { return strip->findChild<QLabel*>("noSignalBadge"); }

} // namespace

class TestChannelSourceFailures : public QObject {
    Q_OBJECT

private slots:
    void badAddressIsRefusedAsTyped_data();
    void badAddressIsRefusedAsTyped();
    void quietUdpSenderShowsNoSignal_data();
    void quietUdpSenderShowsNoSignal();
    void pausedOrReplacedSourceIsNoLoss();
    void receivingAddressIsTaken_data();
    void receivingAddressIsTaken();
};

void TestChannelSourceFailures::badAddressIsRefusedAsTyped_data()
{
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
    QTest::newRow("port 0, English") << "udp://@:0" << false
                                     << "Cannot open udp://@:0: the port 0 is out of range (1 to 65535)";
    QTest::newRow("port 0, Chinese") << "udp://@:0" << true << "无法打开 udp://@:0：端口 0 超出范围（1 到 65535）";
    QTest::newRow("no host, key cut, English") << "rtmp:///live/KEY1" << false
                                               << "Cannot open rtmp:///live/***: the address names no host";
    QTest::newRow("no host, key cut, Chinese") << "rtmp:///live/KEY1" << true
                                               << "无法打开 rtmp:///live/***：地址中没有主机";
    QTest::newRow("no port, passphrase cut, English")
        << "srt://studio.example.test?passphrase=SECRET1" << false
        << "Cannot open srt://studio.example.test?passphrase=***: the address names no port, which this protocol "
           "needs";
    QTest::newRow("no port, passphrase cut, Chinese") << "srt://studio.example.test?passphrase=SECRET1" << true
                                                      << "无法打开 srt://studio.example.test?passphrase=***：地址中没有"
                                                         "端口，而该协议需要端口";
    QTest::newRow("not a URL, password cut, English") << "rtsp://admin:PASS1@ca mera/stream" << false
                                                      << "Cannot open rtsp://***@ca mera/stream: the address is not "
                                                         "a valid URL";
    QTest::newRow("not a URL, password cut, Chinese") << "rtsp://admin:PASS1@ca mera/stream" << true
                                                      << "无法打开 rtsp://***@ca mera/stream：地址不是有效的 URL";
}

void TestChannelSourceFailures::badAddressIsRefusedAsTyped()
{
    QFETCH(QString, source);
    QFETCH(bool, chinese);
    QFETCH(QString, text);
    testsupport::storeUiLanguage(chinese ? "zh" : "en");
    const auto forgetLanguage = qScopeGuard([] { testsupport::storeUiLanguage(QVariant()); });
    MainWindow window;
    MainWindowTestAccess access(window);
    testsupport::LogCapture log;
    VideoInputPanel* strip = access.channelPanels()[1];

    auto shown = std::make_shared<QStringList>();
    testsupport::onNextModal([shown](QWidget* modal) {
        if (auto* box = qobject_cast<QMessageBox*>(modal))
            *shown << box->windowTitle() << box->text();
        modal->close();
    });
    strip->setSource(source);
    QCOMPARE(*shown, (QStringList{chinese ? "无法使用该源" : "Cannot Use This Source", text}));

    // Nothing was loaded, so nothing was opened or guessed at.
    QVERIFY(strip->sourceUrl().isEmpty());
    QTest::qWait(300);
    QVERIFY(!access.failureNotice());
    const QString logged = log.messages().join('\n');
    QVERIFY(logged.contains("Channel source refused"));
    QVERIFY(!logged.contains("http://"));
    for (const char* secret : {"KEY1", "PASS1", "SECRET1"})
        QVERIFY2(!logged.contains(secret), qPrintable(logged));
}

void TestChannelSourceFailures::quietUdpSenderShowsNoSignal_data()
{
    QTest::addColumn<bool>("chinese");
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
    const int quietMs = waitMs > 0 ? waitMs : FFmpegVideoDecoder::kNoSignalAfterMs;
    QCOMPARE(quietMs, waitMs > 0 ? waitMs : 5000);
    testsupport::LogCapture log;
    QSignalSpy lost(&pipeline, &FramePipeline::channelSignalLost);
    QSignalSpy back(&pipeline, &FramePipeline::channelSignalBack);

    const quint16 port = testsupport::freeUdpPort();
    const QString source = QString("udp://127.0.0.1:%1").arg(port);
    testsupport::PeerProcess sender;
    QVERIFY2(startUdpSender(sender, port), qPrintable(sender.errorString()));
    VideoInputPanel* strip = access.channelPanels()[1];
    QLabel* badge = noSignalBadge(strip);
    QVERIFY(badge);
    strip->setSource(source);
    QTRY_VERIFY_WITH_TIMEOUT(FramePipelineTestAccess::latest(pipeline, 1), 20000);
    // Shortened once the source plays: opening it may take longer than that.
    if (waitMs > 0)
        FFmpegVideoDecoderProbe::setNoSignalWait(*FramePipelineTestAccess::channelDecoder(pipeline, 1), waitMs);
    QVERIFY(!badge->isVisibleTo(strip));
    QCOMPARE(lost.size(), 0);

    // The sender stops: the channel's read blocks, the watch still fires.
    sender.stop();
    QElapsedTimer quiet;
    quiet.start();
    QTRY_VERIFY_WITH_TIMEOUT(badge->isVisibleTo(strip), quietMs + 4000);
    const qint64 noticedAfterMs = quiet.elapsed();
    qInfo() << "No signal shown" << noticedAfterMs << "ms after the sender stopped, wait" << quietMs << "ms";
    QVERIFY2(noticedAfterMs >= quietMs - 500, qPrintable(QString::number(noticedAfterMs)));
    QCOMPARE(badge->text(), chinese ? QString("无信号") : QString("No signal"));
    QMessageBox* notice = access.failureNotice();
    QVERIFY(notice && notice->isVisible());
    const int seconds = std::max(1, quietMs / 1000);
    QCOMPARE(notice->text(), chinese ? QString("CH2 无信号：%1 秒内没有收到来自 %2 的画面。").arg(seconds).arg(source)
                                     : QString("CH2 has no signal: no picture from %1 for %2 s.").arg(source).arg(seconds));
    QCOMPARE(log.count("no picture for"), 1);

    // One stall, one notice: it is not repeated while the sender stays away.
    QTest::qWait(quietMs + 1000);
    QCOMPARE(lost.size(), 1);
    QCOMPARE(lost.first().at(0).toInt(), 1);
    QCOMPARE(lost.first().at(1).toString(), source);
    QCOMPARE(back.size(), 0);
    QCOMPARE(log.count("no picture for"), 1);

    // The sender is back: the strip says so and the notice goes.
    testsupport::PeerProcess again;
    QVERIFY2(startUdpSender(again, port), qPrintable(again.errorString()));
    QTRY_VERIFY_WITH_TIMEOUT(!badge->isVisibleTo(strip), 15000);
    QCOMPARE(back.size(), 1);
    QVERIFY(!notice->isVisible());
    QCOMPARE(lost.size(), 1);
    again.stop();
}

void TestChannelSourceFailures::pausedOrReplacedSourceIsNoLoss()
{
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
    QTRY_VERIFY_WITH_TIMEOUT(FramePipelineTestAccess::latest(pipeline, 0), 20000);
    constexpr int kWaitMs = 1500;
    FFmpegVideoDecoderProbe::setNoSignalWait(*FramePipelineTestAccess::channelDecoder(pipeline, 0), kWaitMs);

    // Paused, the channel expects no picture: a sender gone meanwhile is
    // no loss until it plays again.
    emit strip->playbackStateChanged(false);
    sender.stop();
    QTest::qWait(2 * kWaitMs + 500);
    QCOMPARE(lost.size(), 0);
    // The wait starts again when it plays: no loss before a whole wait.
    QElapsedTimer playing;
    playing.start();
    emit strip->playbackStateChanged(true);
    QTRY_COMPARE_WITH_TIMEOUT(lost.size(), 1, kWaitMs + 3000);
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

void TestChannelSourceFailures::receivingAddressIsTaken_data()
{
    // Addresses a channel receives on, which a sending end could not use.
    QTest::addColumn<QString>("source");
    QTest::newRow("udp on every address") << "udp://@:%1";
    QTest::newRow("udp without a host") << "udp://:%1";
}

void TestChannelSourceFailures::receivingAddressIsTaken()
{
    QFETCH(QString, source);
    source = source.arg(testsupport::freeUdpPort());
    MainWindow window;
    MainWindowTestAccess access(window);
    auto shown = std::make_shared<QStringList>();
    testsupport::onNextModal(
        [shown](QWidget* modal) {
            if (auto* box = qobject_cast<QMessageBox*>(modal))
                *shown << box->text();
            modal->close();
        },
        300);
    VideoInputPanel* strip = access.channelPanels()[1];
    strip->setSource(source);
    QTest::qWait(500);
    QVERIFY2(shown->isEmpty(), qPrintable(shown->join('\n')));
    QCOMPARE(strip->sourceUrl(), source);
}

QUORB_TEST_MAIN(TestChannelSourceFailures)
#include "tst_channelsourcefailures.moc"
