// What a stream destination's open hands to FFmpeg over TLS: the address it
// opens and the options that make the server's certificate be checked under
// the server's own name. A destination relayed through the local SOCKS relay
// opens the relay's address, whose name is not the server's: the stream key
// must go only to a server whose certificate names the server.

#include "net/networkproxysettings.h"
#include "output/muxtarget.h"
#include "support/proxypeers.h"
#include "support/testsupport.h"

#include <QUrl>
#include <QtTest>

using namespace testsupport;
namespace nps = NetworkProxySettings;

class TestPublishOptions : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase() { clearProxyConfiguration(); }
    void certificateIsCheckedUnderTheServersName_data();
    void certificateIsCheckedUnderTheServersName();

private:
    PeerProcess microsocks;
    quint16 proxyPort = 0;
};

void TestPublishOptions::initTestCase()
{
    clearProxyConfiguration();
    // The relay is used only when its SOCKS proxy answers.
    proxyPort = freeTcpPort();
    QVERIFY2(startMicrosocks(microsocks, proxyPort), qPrintable(microsocks.errorString()));
}

void TestPublishOptions::certificateIsCheckedUnderTheServersName_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("socks");      // the proxy settings ask for the SOCKS proxy
    QTest::addColumn<QString>("opened");  // the host FFmpeg connects to
    QTest::addColumn<QString>("verify");  // tls_verify; empty: not set
    QTest::addColumn<QString>("checked"); // verifyhost; empty: not set (the opened host is checked)

    QTest::newRow("RTMPS, direct") << "rtmps://127.0.0.1:4443/live/key" << false << "127.0.0.1" << "1" << "";
    QTest::newRow("RTMPS by address, relayed")
        << "rtmps://127.0.0.1:4443/live/key" << true << "localhost" << "1" << "127.0.0.1";
    QTest::newRow("RTMPS by name, relayed")
        << "rtmps://live.example.com:443/app/key" << true << "localhost" << "1" << "live.example.com";
    QTest::newRow("RTMP, relayed: no TLS") << "rtmp://127.0.0.1:1935/live/key" << true << "127.0.0.1" << "" << "";
}

void TestPublishOptions::certificateIsCheckedUnderTheServersName()
{
    QFETCH(QString, url);
    QFETCH(bool, socks);
    QFETCH(QString, opened);
    QFETCH(QString, verify);
    QFETCH(QString, checked);
    clearProxyConfiguration();
    if (socks) {
        nps::setMode(nps::Manual);
        nps::setManualSocksProxyUrl(QString("socks5://127.0.0.1:%1").arg(proxyPort));
    }
    const PublishRoute route = publishRouteFor(url.toUtf8());
    QCOMPARE(route.relayed, socks);
    QCOMPARE(QUrl::fromEncoded(route.url).host(), opened);
    av::Dictionary options;
    addPublishOptions(options, url.toUtf8(), route, MuxOpenOptions{});
    QCOMPARE(QString::fromUtf8(options.value("tls_verify")), verify);
    QCOMPARE(QString::fromUtf8(options.value("verifyhost")), checked);
}

QUORB_TEST_MAIN(TestPublishOptions)
#include "tst_publishoptions.moc"
