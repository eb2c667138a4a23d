// Proxy settings, URL helpers, probes and their caches, and the HTTP proxy
// path through a real tinyproxy.

#include "net/networkproxysettings.h"
#include "support/proxypeers.h"
#include "support/socketpeers.h"
#include "support/testsupport.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QSettings>
#include <QSignalSpy>

namespace nps = NetworkProxySettings;
using namespace testsupport;

namespace {

void setSetting(const char* key, const QVariant& value)
{
    QSettings s("Orvane", "quOrbel Pro");
    if (value.isValid())
        s.setValue(key, value);
}

// Makes a cached probe result older than the cache lifetime.
// The process's probes read the steady clock: their entry is made older.
void ageProbe(nps::ProbeCache& cache, const QString& key, std::chrono::milliseconds age)
{
    cache[key].stampNs = Clock::steady().nowNs() - std::chrono::nanoseconds(age).count();
}

// Long enough for a loaded machine under a sanitizer; the silent rows wait it out.
constexpr int kProbeMs = 1000;

} // namespace

class TestProxySettings : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void modeFromString_data();
    void modeFromString();
    void modeIsStored();
    void manualUrls_data();
    void manualUrls();
    void hostAndUrlTests_data();
    void hostAndUrlTests();
    void httpProxyUrlOnly_data();
    void httpProxyUrlOnly();
    void proxyHostPort_data();
    void proxyHostPort();
    void parseSocksHostPort_data();
    void parseSocksHostPort();

    void cacheFreshness();
    void probeGuardsLeaveCacheAlone();
    void socksGreeting_data();
    void socksGreeting();
    void socksProbeCachedThenExpires();
    void tcpProbeCachesFailure();
    void keepIfLocalProxyAlive();

    void systemQueryLeavesApplicationProxyAlone();
    void offModeGivesNoProxy();
    void manualHttpProxy_data();
    void manualHttpProxy();
    void applicationProxyThroughTinyproxy_data();
    void applicationProxyThroughTinyproxy();
    void mediaLibraryThroughTinyproxy_data();
    void mediaLibraryThroughTinyproxy();
};

void TestProxySettings::init()
{
    clearProxyConfiguration();
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::DefaultProxy));
    // Each test's servers listen on ports the system picks, and it may pick
    // one an earlier test used within the cache's lifetime: that test's
    // answer must not stand for this one's server.
    nps::socksProbeCache().clear();
    nps::tcpProbeCache().clear();
}

void TestProxySettings::cleanup() { init(); }

void TestProxySettings::modeFromString_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("mode");
    QTest::newRow("manual with blanks") << " Manual  " << int(nps::Manual);
    QTest::newRow("direct in capitals") << "DIRECT" << int(nps::Off);
    QTest::newRow("none") << "none" << int(nps::Off);
    QTest::newRow("off") << "off" << int(nps::Off);
    QTest::newRow("auto") << "auto" << int(nps::Auto);
    QTest::newRow("other word") << "system" << int(nps::Auto);
    QTest::newRow("empty") << "" << int(nps::Auto);
}

void TestProxySettings::modeFromString()
{
    QFETCH(QString, text);
    QFETCH(int, mode);
    QCOMPARE(int(nps::modeFromString(text)), mode);
}

void TestProxySettings::modeIsStored()
{
    QCOMPARE(nps::mode(), nps::Auto); // absent key
    const nps::Mode modes[] = {nps::Manual, nps::Off, nps::Auto};
    const char* const words[] = {"manual", "off", "auto"};
    for (int i = 0; i < 3; ++i) {
        nps::setMode(modes[i]);
        QCOMPARE(QSettings("Orvane", "quOrbel Pro").value("proxy_mode").toString(), QString(words[i]));
        QCOMPARE(nps::mode(), modes[i]);
    }
}

void TestProxySettings::manualUrls_data()
{
    QTest::addColumn<QVariant>("httpKey");
    QTest::addColumn<QVariant>("socksKey");
    QTest::addColumn<QVariant>("legacy");
    QTest::addColumn<QString>("http");
    QTest::addColumn<QString>("socks");
    const QVariant absent;
    QTest::newRow("legacy socks") << absent << absent << QVariant("socks5://127.0.0.1:1080") << ""
                                  << "socks5://127.0.0.1:1080";
    QTest::newRow("legacy without scheme is http")
        << absent << absent << QVariant(" 127.0.0.1:8080 ") << "127.0.0.1:8080" << "";
    QTest::newRow("legacy https") << absent << absent << QVariant("HTTPS://p:1") << "HTTPS://p:1" << "";
    QTest::newRow("legacy other scheme") << absent << absent << QVariant("ftp://p:1") << "" << "";
    QTest::newRow("new keys win") << QVariant(" http://a:1 ") << QVariant("socks5://b:2")
                                  << QVariant("socks5://c:3") << "http://a:1" << "socks5://b:2";
    QTest::newRow("empty new key hides legacy")
        << QVariant("") << QVariant("") << QVariant("socks5://c:3") << "" << "";
    QTest::newRow("nothing") << absent << absent << absent << "" << "";
}

void TestProxySettings::manualUrls()
{
    QFETCH(QVariant, httpKey);
    QFETCH(QVariant, socksKey);
    QFETCH(QVariant, legacy);
    setSetting("proxy_http_url", httpKey);
    setSetting("proxy_socks_url", socksKey);
    setSetting("proxy_url", legacy);
    QTEST(nps::manualHttpProxyUrl(), "http");
    QTEST(nps::manualSocksProxyUrl(), "socks");
}

void TestProxySettings::hostAndUrlTests_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("loopback");
    QTest::addColumn<bool>("httpProxied");
    QTest::newRow("127.0.0.1") << " 127.0.0.1 " << true << false;
    QTest::newRow("LOCALHOST") << "LOCALHOST" << true << false;
    QTest::newRow("::1") << "::1" << true << false;
    QTest::newRow("0.0.0.0") << "0.0.0.0" << true << false;
    QTest::newRow("127.0.0.2") << "127.0.0.2" << false << false;
    QTest::newRow("http url") << " HTTP://h/x" << false << true;
    QTest::newRow("https url") << "https://h/x" << false << true;
    QTest::newRow("rtmpt url") << "rtmpt://h/app" << false << true;
    QTest::newRow("rtmp url") << "rtmp://h/app" << false << false;
    QTest::newRow("rtmps url") << "rtmps://h/app" << false << false;
    QTest::newRow("empty") << "" << false << false;
}

void TestProxySettings::hostAndUrlTests()
{
    QFETCH(QString, text);
    QFETCH(bool, loopback);
    QFETCH(bool, httpProxied);
    QCOMPARE(nps::isLoopbackHost(text), loopback);
    QCOMPARE(nps::usesHttpProxy(text), httpProxied);
    const QByteArray utf8 = text.toUtf8();
    QCOMPARE(nps::usesHttpProxyUtf8(utf8.constData()), httpProxied);
    QVERIFY(!nps::usesHttpProxyUtf8(nullptr));
}

void TestProxySettings::httpProxyUrlOnly_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("expected");
    QTest::newRow("bare endpoint") << " 127.0.0.1:8080 " << "http://127.0.0.1:8080";
    QTest::newRow("http") << "http://u:p@h:3128" << "http://u:p@h:3128";
    QTest::newRow("https") << "https://h" << "https://h";
    QTest::newRow("socks5") << "socks5://h:1080" << "";
    QTest::newRow("SOCKS5H") << "SOCKS5H://h:1080" << "";
    QTest::newRow("ftp") << "ftp://h:21" << "";
    QTest::newRow("no host") << "http://" << "";
    QTest::newRow("empty") << "  " << "";
}

void TestProxySettings::httpProxyUrlOnly()
{
    QFETCH(QString, input);
    QTEST(nps::httpProxyUrlOnly(input), "expected");
}

void TestProxySettings::proxyHostPort_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("expected");
    QTest::newRow("socks without port") << "socks5://127.0.0.1" << "127.0.0.1:1080";
    QTest::newRow("http without port") << "http://127.0.0.1" << "127.0.0.1:7890";
    QTest::newRow("bare host") << "127.0.0.1" << "127.0.0.1:7890";
    QTest::newRow("bare endpoint") << "127.0.0.1:10808" << "127.0.0.1:10808";
    QTest::newRow("ipv6") << "socks5://[::1]:1080" << "[::1]:1080";
    QTest::newRow("credentials dropped") << "http://u:p@h:3128" << "h:3128";
    QTest::newRow("ftp") << "ftp://h:21" << "";
    QTest::newRow("empty") << "" << "";
}

void TestProxySettings::proxyHostPort()
{
    QFETCH(QString, input);
    QTEST(nps::proxyHostPort(input), "expected");
}

void TestProxySettings::parseSocksHostPort_data()
{
    QTest::addColumn<QString>("endpoint");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::newRow("host and port") << " 127.0.0.1:7891 " << true << "127.0.0.1" << 7891;
    QTest::newRow("default port") << "proxy.lan" << true << "proxy.lan" << 1080;
    QTest::newRow("ipv6") << "[::1]:1080" << true << "::1" << 1080;
    QTest::newRow("port 0") << "h:0" << false << "" << 0;
    QTest::newRow("port too big") << "h:70000" << false << "" << 0;
    QTest::newRow("empty") << "" << false << "" << 0;
}

void TestProxySettings::parseSocksHostPort()
{
    QFETCH(QString, endpoint);
    QFETCH(bool, ok);
    QString host = "untouched";
    std::uint16_t port = 9;
    QCOMPARE(nps::parseSocksHostPort(endpoint, host, port), ok);
    if (ok) {
        QTEST(host, "host");
        QTEST(int(port), "port");
    } else {
        QCOMPARE(host, QString("untouched"));
        QCOMPARE(int(port), 9);
    }
}

void TestProxySettings::cacheFreshness()
{
    nps::ProbeCache cache;
    ManualClock clock(9'000'000'000);
    bool ok = false;
    QVERIFY(!nps::lookupProbeCache(cache, "h:1", ok, clock));
    nps::storeProbeCache(cache, "h:1", true, clock);
    QVERIFY(nps::lookupProbeCache(cache, "h:1", ok, clock));
    QVERIFY(ok);
    clock.advanceNs(nps::kProbeCacheLifetimeNs);
    QVERIFY(nps::lookupProbeCache(cache, "h:1", ok, clock));
    clock.advanceNs(1);
    QVERIFY(!nps::lookupProbeCache(cache, "h:1", ok, clock));
    QCOMPARE(nps::probeCacheKey(" LocalHost ", 80), QString("localhost:80"));
}

void TestProxySettings::probeGuardsLeaveCacheAlone()
{
    const auto tcpSize = nps::tcpProbeCache().size();
    const auto socksSize = nps::socksProbeCache().size();
    QVERIFY(!nps::probeTcp("", 80, 100));
    QVERIFY(!nps::probeTcp("127.0.0.1", 0, 100));
    QVERIFY(!nps::probeSocks5(" ", 1080, 100));
    QVERIFY(!nps::probeSocks5("127.0.0.1", 0, 100));
    QCOMPARE(nps::tcpProbeCache().size(), tcpSize);
    QCOMPARE(nps::socksProbeCache().size(), socksSize);
}

void TestProxySettings::socksGreeting_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<int>("dribbleMs");
    QTest::addColumn<bool>("ok");
    QTest::newRow("05 00") << QByteArray("\x05\x00", 2) << 0 << true;
    QTest::newRow("05 00 in two segments") << QByteArray("\x05\x00", 2) << 50 << true;
    QTest::newRow("05 FF no acceptable method") << QByteArray("\x05\xff", 2) << 0 << false;
    QTest::newRow("one byte") << QByteArray("\x05", 1) << 0 << false;
    QTest::newRow("silence") << QByteArray() << 0 << false;
    QTest::newRow("socks4 style") << QByteArray("\x00\x5a", 2) << 0 << false;
}

void TestProxySettings::socksGreeting()
{
    QFETCH(QByteArray, reply);
    QFETCH(int, dribbleMs);
    QFETCH(bool, ok);
    ScriptedSocksServer server;
    server.methodReply = reply;
    server.dribbleMs = dribbleMs;
    QVERIFY(server.listen());
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(nps::probeSocks5("127.0.0.1", server.port(), kProbeMs), ok);
    QVERIFY2(timer.elapsed() < 3 * kProbeMs + 500, "a probe waits at most its three timeouts");
    QCOMPARE(server.greeting(), QByteArray("\x05\x01\x00", 3));
}

void TestProxySettings::socksProbeCachedThenExpires()
{
    for (const bool answer : {true, false}) {
        ScriptedSocksServer server;
        server.methodReply = answer ? QByteArray("\x05\x00", 2) : QByteArray("\x05\xff", 2);
        QVERIFY(server.listen());
        QCOMPARE(nps::probeSocks5("127.0.0.1", server.port(), kProbeMs), answer);
        QCOMPARE(nps::probeSocks5("127.0.0.1", server.port(), kProbeMs), answer);
        QTRY_COMPARE_WITH_TIMEOUT(server.acceptedCount(), 1, kEventuallyMs);
        QTest::qWait(100);
        QCOMPARE(server.acceptedCount(), 1); // the second answer came from the cache
        ageProbe(nps::socksProbeCache(), nps::probeCacheKey("127.0.0.1", server.port()),
                 std::chrono::milliseconds(5100));
        QCOMPARE(nps::probeSocks5("127.0.0.1", server.port(), kProbeMs), answer);
        QTRY_COMPARE_WITH_TIMEOUT(server.acceptedCount(), 2, kEventuallyMs);
    }
}

void TestProxySettings::tcpProbeCachesFailure()
{
    quint16 port = 0;
    {
        RefusingPort refusing;
        port = refusing.port();
        QVERIFY(!nps::probeTcp("127.0.0.1", port, kProbeMs)); // refused
    }
    EchoServer again;
    QVERIFY(again.listen(port));
    QVERIFY2(!nps::probeTcp("127.0.0.1", port, kProbeMs), "a failure is cached too");
    QTest::qWait(100);
    QCOMPARE(again.acceptedCount(), 0);
    ageProbe(nps::tcpProbeCache(), nps::probeCacheKey("127.0.0.1", port), std::chrono::milliseconds(5100));
    QVERIFY(nps::probeTcp("127.0.0.1", port, kProbeMs));
    QTRY_COMPARE_WITH_TIMEOUT(again.acceptedCount(), 1, kEventuallyMs);
}

void TestProxySettings::keepIfLocalProxyAlive()
{
    EchoServer live;
    QVERIFY(live.listen());
    const QString liveUrl = QString("http://127.0.0.1:%1").arg(live.port());
    QCOMPARE(nps::keepIfLocalProxyAlive(liveUrl), liveUrl);

    RefusingPort gone;
    const quint16 deadPort = gone.port();
    QTest::ignoreMessage(QtInfoMsg, QRegularExpression("^NetworkProxySettings: local proxy not running, use direct "
                                                       "\"localhost\" " + QString::number(deadPort) + "$"));
    QCOMPARE(nps::keepIfLocalProxyAlive(QString("socks5://localhost:%1").arg(deadPort)), QString());

    // Remote proxies are returned as they are, without a probe.
    const auto cached = nps::tcpProbeCache().size();
    QCOMPARE(nps::keepIfLocalProxyAlive("http://proxy.example:3128"), QString("http://proxy.example:3128"));
    QCOMPARE(nps::tcpProbeCache().size(), cached);
    QCOMPARE(nps::keepIfLocalProxyAlive(""), QString());
    QCOMPARE(nps::keepIfLocalProxyAlive("http://"), QString());
}

void TestProxySettings::systemQueryLeavesApplicationProxyAlone()
{
    EchoServer local;
    QVERIFY(local.listen());
    const QString url = QString("http://127.0.0.1:%1").arg(local.port());
    qputenv("https_proxy", url.toUtf8());
    const QNetworkProxy mine(QNetworkProxy::HttpProxy, "127.0.0.1", 9);
    QNetworkProxy::setApplicationProxy(mine);
    QCOMPARE(nps::systemHttpProxyUrl(), url);
    QCOMPARE(QNetworkProxy::applicationProxy(), mine);
    QVERIFY(!QNetworkProxyFactory::usesSystemConfiguration());

    // Uppercase and scheme-less values as many shells set them.
    qunsetenv("https_proxy");
    qputenv("HTTPS_PROXY", QString("127.0.0.1:%1").arg(local.port()).toUtf8());
    QCOMPARE(nps::systemHttpProxyUrl(), url);
    qunsetenv("HTTPS_PROXY");
    qputenv("ALL_PROXY", "socks5://127.0.0.1:1");
    QCOMPARE(nps::systemHttpProxyUrl(), QString());
}

void TestProxySettings::offModeGivesNoProxy()
{
    EchoServer local;
    QVERIFY(local.listen());
    qputenv("https_proxy", QString("http://127.0.0.1:%1").arg(local.port()).toUtf8());
    nps::setMode(nps::Off);
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", 9));
    QCOMPARE(nps::effectiveHttpProxyUrl(), QString());
    QVERIFY(nps::effectiveHttpProxyUtf8().isEmpty());
    QCOMPARE(nps::effectiveSocksEndpoint(), QString());
    QCOMPARE(nps::effectiveSocksUrl(), QString());
    nps::applyApplicationProxy();
    QCOMPARE(QNetworkProxy::applicationProxy().type(), QNetworkProxy::NoProxy);
    QTest::qWait(50);
    QCOMPARE(local.acceptedCount(), 0);
}

void TestProxySettings::manualHttpProxy_data()
{
    QTest::addColumn<QString>("manual"); // %1 = a live loopback port, %2 = a dead one
    QTest::addColumn<QString>("expected");
    QTest::addColumn<bool>("warns");
    QTest::newRow("live loopback") << "127.0.0.1:%1" << "http://127.0.0.1:%1" << false;
    QTest::newRow("remote, not probed") << "http://u:p@proxy.example:3128" << "http://u:p@proxy.example:3128" << false;
    QTest::newRow("dead loopback falls back") << "http://127.0.0.1:%2" << "" << true;
    QTest::newRow("socks url is no http proxy") << "socks5://127.0.0.1:%1" << "" << true;
    QTest::newRow("empty behaves as auto") << "" << "" << false;
}

void TestProxySettings::manualHttpProxy()
{
    QFETCH(QString, manual);
    QFETCH(QString, expected);
    QFETCH(bool, warns);
    EchoServer live;
    QVERIFY(live.listen());
    RefusingPort gone;
    const quint16 deadPort = gone.port();
    const auto fill = [&](QString s) {
        return s.replace("%1", QString::number(live.port())).replace("%2", QString::number(deadPort));
    };
    nps::setMode(nps::Manual);
    nps::setManualHttpProxyUrl(fill(manual));
    if (fill(manual).contains(QString::number(deadPort)))
        QTest::ignoreMessage(QtInfoMsg, QRegularExpression("local proxy not running, use direct"));
    if (warns)
        QTest::ignoreMessage(QtWarningMsg, "NetworkProxySettings: manual HTTP proxy down, falling back to Auto");
    QCOMPARE(nps::effectiveHttpProxyUrl(), fill(expected));
}

void TestProxySettings::applicationProxyThroughTinyproxy_data()
{
    QTest::addColumn<bool>("auth");
    QTest::addColumn<bool>("credentialsGiven");
    QTest::newRow("open proxy") << false << false;
    QTest::newRow("basic auth, credentials given") << true << true;
    QTest::newRow("basic auth, no credentials: 407") << true << false;
}

void TestProxySettings::applicationProxyThroughTinyproxy()
{
    // Qt never proxies a loopback destination: the web server is reached by a
    // name that only the private namespace's hosts file gives 127.0.0.1.
    QUORB_RUN_IN_PRIVATE_NETWORK();
    QFETCH(bool, auth);
    QFETCH(bool, credentialsGiven);
    QTemporaryDir dir;
    PeerProcess tinyproxy;
    const quint16 proxyPort = freeTcpPort();
    QVERIFY2(startTinyproxy(tinyproxy, dir.path(), proxyPort, auth ? "quser" : "", auth ? "qpass9" : ""),
             qPrintable(tinyproxy.errorString()));
    HttpFileServer web;
    web.body = "through the proxy";
    QVERIFY(web.listen());

    nps::setMode(nps::Manual);
    nps::setManualHttpProxyUrl(credentialsGiven ? QString("http://quser:qpass9@127.0.0.1:%1").arg(proxyPort)
                                                : QString("127.0.0.1:%1").arg(proxyPort));
    nps::applyApplicationProxy();
    const QNetworkProxy applied = QNetworkProxy::applicationProxy();
    QCOMPARE(applied.type(), QNetworkProxy::HttpProxy);
    QCOMPARE(applied.hostName(), QString("127.0.0.1"));
    QCOMPARE(int(applied.port()), int(proxyPort));
    QCOMPARE(applied.user(), credentialsGiven ? QString("quser") : QString());
    QCOMPARE(applied.password(), credentialsGiven ? QString("qpass9") : QString());

    QNetworkAccessManager manager;
    const QNetworkRequest request(QUrl(QString("http://" kPrivateWebHost ":%1/file").arg(web.port())));
    QNetworkReply* reply = manager.get(request);
    QSignalSpy finished(reply, &QNetworkReply::finished);
    QVERIFY(finished.wait(kEventuallyMs));
    if (auth && !credentialsGiven) {
        QCOMPARE(reply->error(), QNetworkReply::ProxyAuthenticationRequiredError);
        QCOMPARE(web.acceptedCount(), 0);
    } else {
        QCOMPARE(reply->error(), QNetworkReply::NoError);
        QCOMPARE(reply->readAll(), QByteArray("through the proxy"));
        QCOMPARE(web.acceptedCount(), 1);
    }
    reply->deleteLater();
}

void TestProxySettings::mediaLibraryThroughTinyproxy_data()
{
    QTest::addColumn<bool>("credentialsGiven");
    QTest::newRow("credentials in the proxy url") << true;
    QTest::newRow("no credentials: 407") << false;
}

void TestProxySettings::mediaLibraryThroughTinyproxy()
{
    // The decoder hands effectiveHttpProxyUtf8() to the media library's
    // "http_proxy" option; ffprobe takes the same option.
    QFETCH(bool, credentialsGiven);
    QTemporaryDir dir;
    PeerProcess tinyproxy;
    const quint16 proxyPort = freeTcpPort();
    QVERIFY2(startTinyproxy(tinyproxy, dir.path(), proxyPort, "quser", "secret"), qPrintable(tinyproxy.errorString()));
    const QString clip = ensureFixture("proxy_clip.ts", {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=2",
                                                         "-c:v", "libx264", "-preset", "ultrafast", "-f", "mpegts"});
    QVERIFY(!clip.isEmpty());
    QFile f(clip);
    QVERIFY(f.open(QIODevice::ReadOnly));
    HttpFileServer web;
    web.body = f.readAll();
    web.contentType = "video/mp2t";
    QVERIFY(web.listen());

    nps::setMode(nps::Manual);
    nps::setManualHttpProxyUrl(credentialsGiven ? QString("http://quser:secret@127.0.0.1:%1").arg(proxyPort)
                                                : QString("http://127.0.0.1:%1").arg(proxyPort));
    const QByteArray option = nps::effectiveHttpProxyUtf8();
    QVERIFY(!option.isEmpty());
    QByteArray out;
    const int rc = runProgram("ffprobe", {"-v", "error", "-http_proxy", QString::fromUtf8(option), "-show_entries",
                                          "stream=codec_name", "-of", "csv=p=0",
                                          QString("http://127.0.0.1:%1/clip.ts").arg(web.port())},
                              &out, 30000);
    if (credentialsGiven) {
        QVERIFY2(rc == 0, out.constData());
        QVERIFY2(out.startsWith("h264"), out.constData());
    } else {
        QVERIFY(rc != 0);
        QVERIFY2(out.contains("4XX"), out.constData()); // the media library's words for 407
    }
    QCOMPARE(web.acceptedCount(), credentialsGiven ? 1 : 0);
}

QUORB_TEST_MAIN(TestProxySettings)
#include "tst_proxysettings.moc"
