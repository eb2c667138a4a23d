// The SOCKS media bridge: which URLs are relayed, how they are rewritten,
// what log lines show of them, and a real RTMP(S) publish from the ffmpeg
// CLI through the relay and microsocks to nginx-rtmp.

#include "net/networkproxysettings.h"
#include "net/socksmediabridge.h"
#include "net/sockstcprelay.h"
#include "support/logcapture.h"
#include "support/nginxrtmp.h"
#include "support/proxypeers.h"
#include "support/socketpeers.h"
#include "support/testsupport.h"

#include <QJsonArray>
#include <QSettings>

namespace nps = NetworkProxySettings;
using namespace testsupport;

class TestSocksMediaBridge : public QObject {
    Q_OBJECT
private slots:
    void init();

    void relayable_data();
    void relayable();
    void defaultPorts_data();
    void defaultPorts();
    void rewrite_data();
    void rewrite();
    void refusedTargets_data();
    void refusedTargets();
    void mask_data();
    void mask();

    void offModeStartsNothing();
    void secretsNeverReachTheLog();
    void bridgeThroughMicrosocks();
    void publishThroughRelay_data();
    void publishThroughRelay();
    void playInputThroughRelay();
};

void TestSocksMediaBridge::init()
{
    clearProxyConfiguration();
}

void TestSocksMediaBridge::relayable_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("relayable");
    QTest::newRow("RTMP with blanks") << "  RTMP://Host/app  " << true;
    QTest::newRow("rtmpe") << "rtmpe://h/app" << true;
    QTest::newRow("rtsp") << "rtsp://h/s" << true;
    QTest::newRow("tcp") << "tcp://h:1" << true;
    // The media library has no SOCKS option, so TLS inputs are relayed too.
    QTest::newRow("rtmps") << "rtmps://h/app" << true;
    QTest::newRow("rtsps") << "rtsps://h/s" << true;
    QTest::newRow("rtmpt takes the http proxy") << "rtmpt://h/app" << false;
    QTest::newRow("rtmpte") << "rtmpte://h/app" << false;
    QTest::newRow("rtmpts") << "rtmpts://h/app" << false;
    QTest::newRow("srt") << "srt://h:9000" << false;
    QTest::newRow("http") << "http://h/x.ts" << false;
    QTest::newRow("empty") << "" << false;
}

void TestSocksMediaBridge::relayable()
{
    QFETCH(QString, url);
    QTEST(isSocksRelayableUrl(url), "relayable");
}

void TestSocksMediaBridge::defaultPorts_data()
{
    QTest::addColumn<QString>("scheme");
    QTest::addColumn<int>("port");
    QTest::addColumn<bool>("rtmpFamily");
    QTest::newRow("rtmp") << "RTMP" << 1935 << true;
    QTest::newRow("rtmpe") << "rtmpe" << 1935 << true;
    QTest::newRow("rtmps") << "rtmps" << 443 << true;
    QTest::newRow("rtmpte") << "rtmpte" << 1935 << true;
    QTest::newRow("rtmpts") << "rtmpts" << 1935 << true;
    QTest::newRow("rtsp") << "rtsp" << 554 << false;
    QTest::newRow("rtsps") << "rtsps" << 322 << false;
    QTest::newRow("tcp") << "tcp" << 0 << false;
}

void TestSocksMediaBridge::defaultPorts()
{
    QFETCH(QString, scheme);
    bool family = true;
    QTEST(int(defaultPortForScheme(scheme, family)), "port");
    QTEST(family, "rtmpFamily");
}

void TestSocksMediaBridge::rewrite_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("forOutput");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("effective"); // for a relay on local port 50000
    QTest::addColumn<QString>("tcUrl");
    QTest::addColumn<QString>("app");
    QTest::addColumn<QString>("playPath");
    QTest::newRow("rtmp input") << "rtmp://192.0.2.10:1936/live/key1" << false << "192.0.2.10" << 1936
                                << "rtmp://127.0.0.1:50000/live/key1 tcUrl=rtmp://192.0.2.10/live live=1"
                                << "rtmp://192.0.2.10/live" << "live" << "key1";
    QTest::newRow("rtmps output") << "rtmps://192.0.2.10/app/key2" << true << "192.0.2.10" << 443
                                  << "rtmps://localhost:50000/app/key2" << "rtmps://192.0.2.10/app" << "app" << "key2";
    QTest::newRow("rtmpe output is spoken as rtmp")
        << "rtmpe://h.test/app/k" << true << "h.test" << 1935 << "rtmp://127.0.0.1:50000/app/k"
        << "rtmp://h.test/app" << "app" << "k";
    QTest::newRow("publish keeps the query")
        << "rtmp://push.test/live/room?txSecret=abc&txTime=5F" << true << "push.test" << 1935
        << "rtmp://127.0.0.1:50000/live/room?txSecret=abc&txTime=5F" << "rtmp://push.test/live" << "live"
        << "room?txSecret=abc&txTime=5F";
    QTest::newRow("deep play path") << "rtmp://h.test/a/b/c" << true << "h.test" << 1935
                                    << "rtmp://127.0.0.1:50000/a/b/c" << "rtmp://h.test/a" << "a" << "b/c";
    QTest::newRow("no application") << "rtmp://h.test" << true << "h.test" << 1935 << "rtmp://127.0.0.1:50000/"
                                     << "rtmp://h.test/live" << "live" << "";
    QTest::newRow("options after a blank are dropped")
        << "rtmp://h.test/live/k live=1 buffer=100" << false << "h.test" << 1935
        << "rtmp://127.0.0.1:50000/live/k tcUrl=rtmp://h.test/live live=1" << "rtmp://h.test/live" << "live" << "k";
    QTest::newRow("credentials reach the server")
        << "rtmp://user:pw@h.test/live/k" << true << "h.test" << 1935 << "rtmp://user:pw@127.0.0.1:50000/live/k"
        << "rtmp://h.test/live" << "live" << "k";
    QTest::newRow("rtsp with query") << "rtsp://192.0.2.20/stream1?ch=2" << false << "192.0.2.20" << 554
                                     << "rtsp://127.0.0.1:50000/stream1?ch=2" << "" << "" << "";
    QTest::newRow("rtsp camera with credentials")
        << "rtsp://admin:p%40ss@cam.test:8554/h264" << false << "cam.test" << 8554
        << "rtsp://admin:p%40ss@127.0.0.1:50000/h264" << "" << "" << "";
    QTest::newRow("rtsps input") << "rtsps://cam.test/s" << false << "cam.test" << 322
                                 << "rtsps://localhost:50000/s" << "" << "" << "";
    QTest::newRow("tcp") << "tcp://10.0.0.5:9000" << false << "10.0.0.5" << 9000 << "tcp://127.0.0.1:50000/" << ""
                         << "" << "";
}

void TestSocksMediaBridge::rewrite()
{
    QFETCH(QString, url);
    QFETCH(bool, forOutput);
    const SocksMediaBridge::RelayTarget target = SocksMediaBridge::parseRelayTarget(url);
    QVERIFY(target.ok);
    QTEST(target.host, "host");
    QTEST(int(target.port), "port");
    const SocksMediaBridge bridge = SocksMediaBridge::rewriteForRelay(target, forOutput, 50000);
    QTEST(QString::fromUtf8(bridge.effectiveUrl), "effective");
    QTEST(QString::fromUtf8(bridge.rtmpTcUrl), "tcUrl");
    QTEST(QString::fromUtf8(bridge.rtmpApp), "app");
    QTEST(QString::fromUtf8(bridge.rtmpPlayPath), "playPath");
    QVERIFY(!bridge.relay);
}

void TestSocksMediaBridge::refusedTargets_data()
{
    QTest::addColumn<QString>("url");
    QTest::newRow("tcp without a port") << "tcp://10.0.0.5";
    QTest::newRow("no host") << "rtmp:///live/k";
    QTest::newRow("scheme without default port") << "srt://h:9000";
    QTest::newRow("port 0") << "rtmp://h:0/live";
    QTest::newRow("garbage") << "not a url";
}

void TestSocksMediaBridge::refusedTargets()
{
    QFETCH(QString, url);
    QVERIFY(!SocksMediaBridge::parseRelayTarget(url).ok);
}

void TestSocksMediaBridge::mask_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("masked");
    QTest::newRow("input with appended options")
        << "rtmp://127.0.0.1:50000/live/abc tcUrl=rtmp://192.0.2.10/live live=1"
        << "rtmp://127.0.0.1:50000/live/*** tcUrl=rtmp://192.0.2.10/live live=1";
    QTest::newRow("app only") << "rtmp://h/app" << "rtmp://h/***";
    QTest::newRow("ends in slash") << "rtmp://h/app/" << "rtmp://h/app/";
    QTest::newRow("no path") << "rtmp://h" << "***";
    QTest::newRow("no path, options") << "rtmp://h tcUrl=x live=1" << "*** tcUrl=x live=1";
    QTest::newRow("bare key") << "abcdef" << "***";
    QTest::newRow("bare key before options with a url") << "abcdef tcUrl=rtmp://h/live" << "*** tcUrl=rtmp://h/live";
    QTest::newRow("query with a secret") << "rtmp://h/live/room?txSecret=abc" << "rtmp://h/live/***";
    QTest::newRow("credentials") << "rtsp://admin:pw@127.0.0.1:50000/h264" << "rtsp://***@127.0.0.1:50000/***";
    QTest::newRow("empty") << "" << "";
}

void TestSocksMediaBridge::mask()
{
    QFETCH(QString, url);
    QTEST(maskStreamUrlForLog(url), "masked");
}

void TestSocksMediaBridge::offModeStartsNothing()
{
    ScriptedSocksServer proxy;
    QVERIFY(proxy.listen());
    nps::setMode(nps::Off);
    nps::setManualSocksProxyUrl(QString("socks5://127.0.0.1:%1").arg(proxy.port()));
    for (const bool output : {false, true}) {
        const SocksMediaBridge b = SocksMediaBridge::prepare("rtmp://h.test/live/k", output);
        QVERIFY(b.effectiveUrl.isEmpty());
        QVERIFY(!b.relay);
    }
    QTest::qWait(50);
    QCOMPARE(proxy.acceptedCount(), 0);
}

void TestSocksMediaBridge::secretsNeverReachTheLog()
{
    PeerProcess microsocks;
    const quint16 proxyPort = freeTcpPort();
    QVERIFY2(startMicrosocks(microsocks, proxyPort), qPrintable(microsocks.errorString()));
    EchoServer server;
    QVERIFY(server.listen());
    RefusingPort deadHttpProxy;
    LogCapture log;
    nps::setMode(nps::Manual);
    nps::setManualHttpProxyUrl(QString("http://proxyuser:s3cret@127.0.0.1:%1").arg(deadHttpProxy.port()));
    nps::setManualSocksProxyUrl(QString("socks5://proxyuser:s3cret@127.0.0.1:%1").arg(proxyPort));
    QCOMPARE(nps::effectiveHttpProxyUrl(), QString()); // logs the dead proxy and the fall-back
    {
        SocksMediaBridge camera =
            SocksMediaBridge::forInput(QString("rtsp://camuser:c4mpass@127.0.0.1:%1/cam?token=t0ken").arg(server.port()));
        QVERIFY(camera.relay);
        SocksMediaBridge publish =
            SocksMediaBridge::forOutput(QString("rtmp://127.0.0.1:%1/live/streamkey123?txSecret=sig9").arg(server.port()));
        QVERIFY(publish.relay);
        const int fd = connectLoopback(publish.relay->localPort());
        QVERIFY(sendAllBytes(fd, "x"));
        QCOMPARE(receiveBytes(fd, 1, 5000), QByteArray("x")); // the tunnel logged itself
        closeFd(fd);
    }
    const QStringList lines = log.messages();
    QVERIFY(lines.size() >= 6);
    for (const QString& line : lines) {
        for (const char* secret : {"proxyuser", "s3cret", "camuser", "c4mpass", "t0ken", "streamkey123", "sig9"})
            QVERIFY2(!line.contains(QLatin1String(secret)), qPrintable(line));
    }
}

void TestSocksMediaBridge::bridgeThroughMicrosocks()
{
    PeerProcess microsocks;
    const quint16 proxyPort = freeTcpPort();
    QVERIFY2(startMicrosocks(microsocks, proxyPort), qPrintable(microsocks.errorString()));
    EchoServer server;
    QVERIFY(server.listen());
    nps::setMode(nps::Manual);
    nps::setManualSocksProxyUrl(QString("socks5://127.0.0.1:%1").arg(proxyPort));

    // The log names the proxy and the local URL, never the stream key.
    QTest::ignoreMessage(QtInfoMsg, QRegularExpression("^SocksTcpRelay: 127\\.0\\.0\\.1: \\d+ via"));
    QTest::ignoreMessage(QtInfoMsg, QRegularExpression(QString("^SocksMediaBridge: RTSP local relay \"127\\.0\\.0\\.1:%1\" "
                                                               "-> \"tcp://127\\.0\\.0\\.1:\\d+/\\*\\*\\*\"$")
                                                           .arg(proxyPort)));
    SocksMediaBridge bridge = SocksMediaBridge::forInput(QString("tcp://127.0.0.1:%1/secretkey").arg(server.port()));
    QVERIFY(bridge.relay);
    const std::unique_ptr<SocksTcpRelay> relay = std::move(bridge.relay); // the caller takes it over
    const QUrl local(QString::fromUtf8(bridge.effectiveUrl));
    QCOMPARE(local.host(), QString("127.0.0.1"));
    QCOMPARE(local.port(), int(relay->localPort()));
    const int fd = connectLoopback(quint16(local.port()));
    QVERIFY(sendAllBytes(fd, "via the proxy"));
    QCOMPARE(receiveBytes(fd, 13, 5000), QByteArray("via the proxy"));
    closeFd(fd);

    // Outputs and inputs over TLS get a bridge too.
    QVERIFY(SocksMediaBridge::forOutput("rtmps://h.test/app/key").relay);
    QVERIFY(SocksMediaBridge::forInput("rtmps://h.test/app/key").relay);
    QVERIFY(!SocksMediaBridge::forInput("rtmpt://h.test/app/key").relay);
}

void TestSocksMediaBridge::publishThroughRelay_data()
{
    QTest::addColumn<QString>("scheme");
    QTest::newRow("rtmp") << "rtmp";
    QTest::newRow("rtmps") << "rtmps";
}

void TestSocksMediaBridge::publishThroughRelay()
{
    QFETCH(QString, scheme);
    QTemporaryDir dir;
    PeerProcess microsocks;
    const quint16 proxyPort = freeTcpPort();
    QVERIFY2(startMicrosocks(microsocks, proxyPort), qPrintable(microsocks.errorString()));
    HttpFileServer publishCheck; // nginx asks it before accepting a publisher
    QVERIFY(publishCheck.listen());
    PeerProcess nginx;
    NginxRtmpPorts ports;
    ports.rtmp = freeTcpPort();
    ports.rtmps = scheme == "rtmps" ? freeTcpPort() : 0;
    QVERIFY2(startNginxRtmp(nginx, dir.path(), ports, QString("http://127.0.0.1:%1/publish").arg(publishCheck.port())),
             qPrintable(nginx.errorString()));

    nps::setMode(nps::Manual);
    nps::setManualSocksProxyUrl(QString("127.0.0.1:%1").arg(proxyPort));
    const quint16 serverPort = scheme == "rtmps" ? ports.rtmps : ports.rtmp;
    const QString url = QString("%1://127.0.0.1:%2/live/stream1?txSecret=s3cr3t").arg(scheme).arg(serverPort);
    SocksMediaBridge bridge = SocksMediaBridge::forOutput(url);
    QVERIFY(bridge.relay);
    QVERIFY(!bridge.effectiveUrl.contains(QByteArray::number(serverPort)));

    // What the encoder sink does with the record.
    QByteArray out;
    const int rc = runProgram("ffmpeg", {"-hide_banner", "-v", "error", "-f", "lavfi", "-i",
                                         "testsrc2=size=320x240:rate=25:duration=3", "-c:v", "libx264", "-preset",
                                         "ultrafast", "-g", "25", "-f", "flv", "-rtmp_tcurl",
                                         QString::fromUtf8(bridge.rtmpTcUrl), "-rtmp_app",
                                         QString::fromUtf8(bridge.rtmpApp), "-rtmp_playpath",
                                         QString::fromUtf8(bridge.rtmpPlayPath), QString::fromUtf8(bridge.effectiveUrl)},
                              &out, 60000);
    QVERIFY2(rc == 0, out.constData());
    bridge.relay.reset();

    const QList<QByteArray> checks = publishCheck.requests();
    QCOMPARE(checks.size(), 1);
    QVERIFY2(checks[0].contains("name=stream1") && checks[0].contains("txSecret=s3cr3t"), checks[0].constData());
    QStringList files;
    QTRY_VERIFY_WITH_TIMEOUT(!(files = nginxRecordings(dir.path())).isEmpty(), kEventuallyMs);
    nginx.stop(); // finalises the recording
    const QJsonObject probe = ffprobe(files.first());
    const QJsonArray streams = probe.value("streams").toArray();
    QCOMPARE(streams.size(), 1);
    QCOMPARE(streams[0].toObject().value("codec_name").toString(), QString("h264"));
    QVERIFY(probe.value("format").toObject().value("duration").toString().toDouble() > 2.5);
    QCOMPARE(runProgram("ffmpeg", {"-v", "error", "-i", files.first(), "-f", "null", "-"}, &out, 30000), 0);
    QVERIFY2(out.trimmed().isEmpty(), out.constData());
}

void TestSocksMediaBridge::playInputThroughRelay()
{
    QTemporaryDir dir;
    PeerProcess microsocks;
    const quint16 proxyPort = freeTcpPort();
    QVERIFY2(startMicrosocks(microsocks, proxyPort), qPrintable(microsocks.errorString()));
    PeerProcess nginx;
    NginxRtmpPorts ports;
    ports.rtmp = freeTcpPort();
    QVERIFY2(startNginxRtmp(nginx, dir.path(), ports), qPrintable(nginx.errorString()));
    const QString url = QString("rtmp://127.0.0.1:%1/live/feed").arg(ports.rtmp);
    PeerProcess publisher; // publishes directly; only the player is relayed
    QVERIFY2(publisher.start("ffmpeg", {"-hide_banner", "-v", "error", "-re", "-f", "lavfi", "-i",
                                        "testsrc2=size=320x240:rate=25:duration=20", "-c:v", "libx264", "-preset",
                                        "ultrafast", "-g", "25", "-f", "flv", url},
                             0, PeerProcess::Wait::None),
             qPrintable(publisher.errorString()));
    QTest::qWait(1500);

    nps::setMode(nps::Manual);
    nps::setManualSocksProxyUrl(QString("socks5://127.0.0.1:%1").arg(proxyPort));
    SocksMediaBridge bridge = SocksMediaBridge::forInput(url);
    QVERIFY(bridge.relay);
    // FFmpeg's RTMP drops the " tcUrl=... live=1" part of the URL, so the
    // player is given the real server's names as options as well.
    QByteArray out;
    const int rc = runProgram("ffprobe", {"-v", "error", "-rtmp_tcurl", QString::fromUtf8(bridge.rtmpTcUrl),
                                          "-rtmp_app", QString::fromUtf8(bridge.rtmpApp), "-rtmp_playpath",
                                          QString::fromUtf8(bridge.rtmpPlayPath), "-rtmp_live", "live",
                                          "-show_entries", "stream=codec_name,width", "-of", "csv=p=0",
                                          QString::fromUtf8(bridge.effectiveUrl)},
                              &out, 30000);
    QVERIFY2(rc == 0, out.constData());
    QVERIFY2(out.contains("h264,320"), out.constData());
}

QUORB_TEST_MAIN(TestSocksMediaBridge)
#include "tst_socksmediabridge.moc"
