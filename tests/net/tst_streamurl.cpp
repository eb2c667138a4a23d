// The address check of network URLs: which host and port texts can never
// work, for a source (the receiving end) and a destination (the sending
// end), decided from the text before anything is opened.

#include "net/networkproxysettings.h"
#include "net/socksmediabridge.h"
#include "net/streamurl.h"
#include "support/testsupport.h"

#include <QtTest>

using streamurl::AddressProblem;
using streamurl::UrlEnd;

Q_DECLARE_METATYPE(AddressProblem)
Q_DECLARE_METATYPE(UrlEnd)

class TestStreamUrl : public QObject {
    Q_OBJECT

private slots:
    void checkAddress_data();
    void checkAddress();
    void ristEncryption_data();
    void ristEncryption();
    void cleanAddress_data();
    void cleanAddress();
    void atInUserInfo_data();
    void atInUserInfo();
    void schemeInAnyCase_data();
    void schemeInAnyCase();
};

void TestStreamUrl::checkAddress_data()
{
    QTest::addColumn<QByteArray>("url");
    QTest::addColumn<UrlEnd>("end");
    QTest::addColumn<AddressProblem>("problem");
    QTest::addColumn<QByteArray>("port");

    const auto in = UrlEnd::Receiving;
    const auto out = UrlEnd::Sending;
    const auto none = AddressProblem::None;

    // Ports.
    QTest::newRow("srt port above 65535") << QByteArray("srt://999.1.1.1:99999") << in << AddressProblem::PortOutOfRange
                                          << QByteArray("99999");
    QTest::newRow("udp port letters") << QByteArray("udp://@:abc") << in << AddressProblem::PortNotNumber
                                      << QByteArray("abc");
    QTest::newRow("udp port 0") << QByteArray("udp://127.0.0.1:0") << out << AddressProblem::PortOutOfRange
                                << QByteArray("0");
    QTest::newRow("port of zeros") << QByteArray("tcp://host:0000") << in << AddressProblem::PortOutOfRange
                                   << QByteArray("0000");
    QTest::newRow("leading zeros still a port") << QByteArray("tcp://host:01935") << out << none << QByteArray();
    QTest::newRow("huge port does not wrap") << QByteArray("rtmp://host:4294967297/live/key") << out
                                             << AddressProblem::PortOutOfRange << QByteArray("4294967297");
    QTest::newRow("negative port") << QByteArray("rtsp://host:-554/cam") << in << AddressProblem::PortNotNumber
                                   << QByteArray("-554");
    QTest::newRow("port 65535") << QByteArray("srt://host:65535") << out << none << QByteArray();
    QTest::newRow("source port 65536") << QByteArray("udp://@:65536") << in << AddressProblem::PortOutOfRange
                                       << QByteArray("65536");
    QTest::newRow("port 1") << QByteArray("udp://host:1") << out << none << QByteArray();
    QTest::newRow("ipv6 with port") << QByteArray("srt://[::1]:9000") << in << none << QByteArray();
    QTest::newRow("ipv6 port out of range") << QByteArray("srt://[::1]:70000") << in
                                            << AddressProblem::PortOutOfRange << QByteArray("70000");
    QTest::newRow("ipv6 junk after bracket") << QByteArray("udp://[::1]x") << out << AddressProblem::PortNotNumber
                                             << QByteArray("x");
    QTest::newRow("rtmp default port") << QByteArray("rtmp://live.example.test/app/key") << out << none
                                       << QByteArray();
    QTest::newRow("empty port is no port") << QByteArray("http://host:/a.m3u8") << in << none << QByteArray();
    QTest::newRow("udp without port") << QByteArray("udp://239.0.0.1") << in << AddressProblem::NoPort
                                      << QByteArray();
    QTest::newRow("srt without port") << QByteArray("srt://host?streamid=x") << out << AddressProblem::NoPort
                                      << QByteArray();
    // The user part never counts as the port, nor does a path or query.
    QTest::newRow("password with colon") << QByteArray("rtsp://user:pa:ss@cam:554/s") << in << none
                                         << QByteArray();
    QTest::newRow("colon in the path") << QByteArray("http://host/a:b") << in << none << QByteArray();
    QTest::newRow("colon in the query") << QByteArray("srt://host:9000?passphrase=a:b") << out << none
                                        << QByteArray();
    // A password typed with "/", "?" or "#" in it: the library would read
    // the user as the host, so it cannot work, yet the password is no port.
    QTest::newRow("slash in the password") << QByteArray("tcp://bob:pw/x@127.0.0.1:9000") << out
                                           << AddressProblem::Malformed << QByteArray();
    QTest::newRow("hash in the password") << QByteArray("rtsp://admin:pw#HHHH@127.0.0.1:554/stream1") << in
                                          << AddressProblem::Malformed << QByteArray();
    QTest::newRow("question mark in the password") << QByteArray("http://bob:pw?x@127.0.0.1:8080/live.ts") << in
                                                   << AddressProblem::Malformed << QByteArray();
    QTest::newRow("slash in the password, no port") << QByteArray("srt://bob:pw/x@127.0.0.1") << out
                                                    << AddressProblem::NoPort << QByteArray();
    QTest::newRow("slash in the password, bad port") << QByteArray("srt://bob:pw/x@127.0.0.1:70000") << out
                                                     << AddressProblem::PortOutOfRange << QByteArray("70000");
    // The library ends the user information at the last "@" before the host.
    QTest::newRow("@ in the password") << QByteArray("rtmp://bob:p@Zq@127.0.0.1:1935/live/k") << out << none
                                       << QByteArray();
    QTest::newRow("@ in an http password") << QByteArray("http://viewer:pw@x@127.0.0.1:8080/feed.ts") << in
                                           << none << QByteArray();
    QTest::newRow("@ in the password, port out of range") << QByteArray("rtsp://a:p@x@cam:99999/s") << in
                                                          << AddressProblem::PortOutOfRange << QByteArray("99999");
    QTest::newRow("@ and a host in a stream id") << QByteArray("srt://host:9000?streamid=bob@example.com") << out
                                                 << none << QByteArray();

    // Hosts.
    QTest::newRow("rtmp without host") << QByteArray("rtmp:///live/key") << out << AddressProblem::NoHost
                                       << QByteArray();
    QTest::newRow("rtmp source without host") << QByteArray("rtmp://:1935/live") << in << AddressProblem::NoHost
                                              << QByteArray();
    QTest::newRow("udp receiver binds every address") << QByteArray("udp://@:1234") << in << none << QByteArray();
    QTest::newRow("udp receiver without @") << QByteArray("udp://:1234") << in << none << QByteArray();
    QTest::newRow("udp sender needs a host") << QByteArray("udp://:1234") << out << AddressProblem::NoHost
                                             << QByteArray();
    QTest::newRow("srt caller needs a host") << QByteArray("srt://:9000") << in << AddressProblem::NoHost
                                             << QByteArray();
    QTest::newRow("srt listener") << QByteArray("srt://:9000?mode=listener") << out << none << QByteArray();
    QTest::newRow("tcp listen") << QByteArray("tcp://:9000?listen") << in << none << QByteArray();
    QTest::newRow("user but no host") << QByteArray("rtsp://user:pw@/stream") << in << AddressProblem::NoHost
                                      << QByteArray();

    QTest::newRow("blank in the host") << QByteArray("rtsp://ca mera/stream") << in << AddressProblem::Malformed
                                       << QByteArray();
    QTest::newRow("rtmp without slashes") << QByteArray("rtmp:127.0.0.1/live/k") << out
                                          << AddressProblem::Malformed << QByteArray();
    QTest::newRow("srt with one slash") << QByteArray("SRT:/host:9000") << in << AddressProblem::Malformed
                                        << QByteArray();
    QTest::newRow("blank in the path is tolerated") << QByteArray("http://host/a b.m3u8") << in << none
                                                    << QByteArray();

    // Not a network address: not this check's business.
    QTest::newRow("local path") << QByteArray("/media/clip:1.mp4") << in << none << QByteArray();
    QTest::newRow("file url") << QByteArray("file:///media/clip.mp4") << in << none << QByteArray();
    QTest::newRow("capture string") << QByteArray("dshow://capture?video=Cam") << in << none << QByteArray();
    QTest::newRow("unknown scheme") << QByteArray("foo://:abc") << out << none << QByteArray();
    QTest::newRow("scheme in capitals, blanks around") << QByteArray("  SRT://host:0  ") << out
                                                       << AddressProblem::PortOutOfRange << QByteArray("0");
}

void TestStreamUrl::checkAddress()
{
    QFETCH(QByteArray, url);
    QFETCH(UrlEnd, end);
    QFETCH(AddressProblem, problem);
    QFETCH(QByteArray, port);
    const streamurl::AddressCheck check = streamurl::checkAddress(url, end);
    QCOMPARE(check.problem, problem);
    QCOMPARE(check.port, port);
}

// What a RIST address's encryption becomes: refused when it cannot work,
// else the address FFmpeg opens and the options it is handed.
void TestStreamUrl::ristEncryption_data()
{
    QTest::addColumn<QByteArray>("url");
    QTest::addColumn<AddressProblem>("problem");
    QTest::addColumn<QByteArray>("keySize"); // the item the reason names
    QTest::addColumn<QByteArray>("opened");
    QTest::addColumn<QByteArray>("options"); // "name=value" pairs joined by blanks

    const auto none = AddressProblem::None;
    QTest::newRow("aes-type 128") << QByteArray("rist://127.0.0.1:7000?secret=Zq9&aes-type=128") << none
                                  << QByteArray() << QByteArray("rist://127.0.0.1:7000")
                                  << QByteArray("secret=Zq9 encryption=128");
    QTest::newRow("aes-type 256 first, other items kept")
        << QByteArray("rist://127.0.0.1:7000?aes-type=256&buffer=500&secret=Zq9&cname=cam") << none << QByteArray()
        << QByteArray("rist://127.0.0.1:7000?buffer=500&cname=cam") << QByteArray("encryption=256 secret=Zq9");
    QTest::newRow("FFmpeg's option name, listening") << QByteArray("rist://@:7000?secret=Zq9&encryption=256") << none
                                                     << QByteArray() << QByteArray("rist://@:7000")
                                                     << QByteArray("secret=Zq9 encryption=256");
    QTest::newRow("names in capitals") << QByteArray("rist://127.0.0.1:7000?SECRET=Zq9&AES-TYPE=128") << none
                                       << QByteArray() << QByteArray("rist://127.0.0.1:7000")
                                       << QByteArray("secret=Zq9 encryption=128");
    // librist reads a value as written: so does the receiver's, whatever it holds.
    QTest::newRow("percent sign in the secret")
        << QByteArray("rist://127.0.0.1:7000?secret=a%26b&aes-type=128") << none << QByteArray()
        << QByteArray("rist://127.0.0.1:7000") << QByteArray("secret=a%26b encryption=128");
    QTest::newRow("no encryption") << QByteArray("rist://127.0.0.1:7000?buffer=500") << none << QByteArray()
                                   << QByteArray("rist://127.0.0.1:7000?buffer=500") << QByteArray();
    QTest::newRow("key size 0 alone") << QByteArray("rist://127.0.0.1:7000?aes-type=0") << none << QByteArray()
                                      << QByteArray("rist://127.0.0.1:7000") << QByteArray("encryption=0");

    QTest::newRow("key size, no secret") << QByteArray("rist://127.0.0.1:7000?aes-type=128")
                                         << AddressProblem::RistKeySizeWithoutSecret << QByteArray("aes-type=128")
                                         << QByteArray() << QByteArray();
    QTest::newRow("key size, empty secret") << QByteArray("rist://@:7000?secret=&encryption=256")
                                            << AddressProblem::RistKeySizeWithoutSecret
                                            << QByteArray("encryption=256") << QByteArray() << QByteArray();
    QTest::newRow("secret alone") << QByteArray("rist://127.0.0.1:7000?secret=Zq9")
                                  << AddressProblem::RistSecretWithoutKeySize << QByteArray() << QByteArray()
                                  << QByteArray();
    QTest::newRow("secret, key size 0") << QByteArray("rist://127.0.0.1:7000?secret=Zq9&aes-type=0")
                                        << AddressProblem::RistSecretWithoutKeySize << QByteArray("aes-type=0")
                                        << QByteArray() << QByteArray();
    QTest::newRow("AES-192") << QByteArray("rist://127.0.0.1:7000?secret=Zq9&aes-type=192")
                             << AddressProblem::RistKeySizeNotSupported << QByteArray("aes-type=192")
                             << QByteArray() << QByteArray();
    QTest::newRow("key size not a number") << QByteArray("rist://127.0.0.1:7000?secret=Zq9&encryption=aes")
                                           << AddressProblem::RistKeySizeNotSupported
                                           << QByteArray("encryption=aes") << QByteArray() << QByteArray();
    QTest::newRow("a bad port comes first") << QByteArray("rist://127.0.0.1:70000?secret=Zq9")
                                            << AddressProblem::PortOutOfRange << QByteArray() << QByteArray()
                                            << QByteArray();
}

void TestStreamUrl::ristEncryption()
{
    QFETCH(QByteArray, url);
    QFETCH(AddressProblem, problem);
    QFETCH(QByteArray, keySize);
    QFETCH(QByteArray, opened);
    QFETCH(QByteArray, options);
    for (const UrlEnd end : {UrlEnd::Sending, UrlEnd::Receiving}) {
        if (url.contains("@:") && end == UrlEnd::Sending)
            continue; // a sender names its host
        const streamurl::AddressCheck check = streamurl::checkAddress(url, end);
        QCOMPARE(check.problem, problem);
        QCOMPARE(check.keySize, keySize);
    }
    if (problem != AddressProblem::None)
        return;
    streamurl::ProtocolOptions secrets;
    QCOMPARE(streamurl::takeSecretsAsOptions(url, secrets), opened);
    QByteArrayList pairs;
    for (const auto& [name, value] : secrets)
        pairs << name + '=' + value;
    QCOMPARE(pairs.join(' '), options);
}

void TestStreamUrl::cleanAddress_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("read");
    QTest::newRow("zero-width space before") << QString::fromUtf8("\u200Brtsp://admin:pw@cam/x")
                                             << QString("rtsp://admin:pw@cam/x");
    QTest::newRow("byte-order mark and blanks") << QString::fromUtf8("\uFEFF  srt://h:9000 \u00A0")
                                                << QString("srt://h:9000");
    QTest::newRow("invisible within the key") << QString::fromUtf8("rtmp://h/live/k\u200Cey\u2060")
                                              << QString("rtmp://h/live/key");
    QTest::newRow("scheme in capitals") << QString("  RTMPS://Host:443/Live/Key") << QString("rtmps://Host:443/Live/Key");
    QTest::newRow("mixed case scheme") << QString("Srt://h:9000?passphrase=AbCdEfGhIjK")
                                       << QString("srt://h:9000?passphrase=AbCdEfGhIjK");
    QTest::newRow("file keeps its name") << QString::fromUtf8("\u200B/media/Clip\u200D1.mp4 ")
                                         << QString::fromUtf8("/media/Clip\u200D1.mp4");
    QTest::newRow("drive path") << QString("C:\\Videos\\clip.mp4") << QString("C:\\Videos\\clip.mp4");
    QTest::newRow("nothing but invisible") << QString::fromUtf8("\u200B \uFEFF") << QString();
}

void TestStreamUrl::cleanAddress()
{
    QFETCH(QString, typed);
    QFETCH(QString, read);
    QCOMPARE(streamurl::cleanAddress(typed), read);
}

void TestStreamUrl::atInUserInfo_data()
{
    QTest::addColumn<QByteArray>("url");
    QTest::addColumn<QByteArray>("escaped");
    QTest::newRow("one @ in the password") << QByteArray("rtmp://bob:p@ss@host/live/k")
                                           << QByteArray("rtmp://bob:p%40ss@host/live/k");
    QTest::newRow("several, in the user too") << QByteArray("http://a@b:c@d@host:80/x.ts")
                                              << QByteArray("http://a%40b:c%40d@host:80/x.ts");
    QTest::newRow("already escaped") << QByteArray("http://bob:p%40ss@host/x.ts") << QByteArray("http://bob:p%40ss@host/x.ts");
    QTest::newRow("@ in the path is no user") << QByteArray("http://host/a@b@c.ts") << QByteArray("http://host/a@b@c.ts");
    QTest::newRow("@ in a stream id is no user") << QByteArray("srt://host:9000?streamid=a@b@c")
                                                 << QByteArray("srt://host:9000?streamid=a@b@c");
    QTest::newRow("udp listening form") << QByteArray("udp://@:1234") << QByteArray("udp://@:1234");
    QTest::newRow("a file") << QByteArray("/media/a@b@c.mp4") << QByteArray("/media/a@b@c.mp4");
}

// Qt's reader and the media library then find the same host and password.
void TestStreamUrl::atInUserInfo()
{
    QFETCH(QByteArray, url);
    QFETCH(QByteArray, escaped);
    QCOMPARE(streamurl::escapeAtInUserInfo(url), escaped);
    const QUrl read(QString::fromUtf8(escaped), QUrl::TolerantMode);
    if (escaped.contains("%40")) {
        QVERIFY(read.isValid());
        QCOMPARE(read.host(), QStringLiteral("host"));
        const QByteArray userInfo = url.mid(url.indexOf("://") + 3, url.lastIndexOf('@') - url.indexOf("://") - 3);
        const QString decoded = read.userName(QUrl::FullyDecoded) + u':' + read.password(QUrl::FullyDecoded);
        QCOMPARE(decoded.toUtf8(), QByteArray::fromPercentEncoding(userInfo));
    }
}

// Every rule that reads a scheme reads it in any case: the same address with
// its scheme in capitals is taken as it is in lower case.
void TestStreamUrl::schemeInAnyCase_data()
{
    QTest::addColumn<QByteArray>("url"); // in lower case
    QTest::newRow("rtmp") << QByteArray("rtmp://127.0.0.1:1935/live/key");
    QTest::newRow("rtmps") << QByteArray("rtmps://live.example.test/app/key");
    QTest::newRow("rtmpt") << QByteArray("rtmpt://127.0.0.1/app/key");
    QTest::newRow("srt secrets") << QByteArray("srt://127.0.0.1:9000?passphrase=abcdefghijk&streamid=s1");
    QTest::newRow("rist secret") << QByteArray("rist://127.0.0.1:7000?secret=abcdefgh");
    QTest::newRow("https") << QByteArray("https://127.0.0.1:8443/live.ts");
    QTest::newRow("http") << QByteArray("http://127.0.0.1:8080/live.ts");
    QTest::newRow("rtsp") << QByteArray("rtsp://127.0.0.1:554/stream1");
    QTest::newRow("udp port out of range") << QByteArray("udp://127.0.0.1:70000");
    QTest::newRow("tcp") << QByteArray("tcp://127.0.0.1:9000");
    QTest::newRow("youtube ingest") << QByteArray("rtmp://a.rtmp.youtube.com/live2/key");
}

void TestStreamUrl::schemeInAnyCase()
{
    QFETCH(QByteArray, url);
    const qsizetype sep = url.indexOf("://");
    for (const QByteArray& scheme : {url.left(sep).toUpper(), url.left(1).toUpper() + url.mid(1, sep - 1)}) {
        const QByteArray typed = scheme + url.mid(sep);
        QCOMPARE(streamurl::cleanAddress(QString::fromUtf8(typed)), QString::fromUtf8(url));
        QCOMPARE(streamurl::isNetworkOutputUrl(typed), streamurl::isNetworkOutputUrl(url));
        QCOMPARE(streamurl::isRtmpUrl(typed), streamurl::isRtmpUrl(url));
        QCOMPARE(streamurl::carriesFlv(typed, {}), streamurl::carriesFlv(url, {}));
        QCOMPARE(streamurl::checkAddress(typed, UrlEnd::Sending).problem,
                 streamurl::checkAddress(url, UrlEnd::Sending).problem);
        QCOMPARE(isSocksRelayableUrl(QString::fromUtf8(typed)), isSocksRelayableUrl(QString::fromUtf8(url)));
        QCOMPARE(NetworkProxySettings::usesHttpProxy(QString::fromUtf8(typed)),
                 NetworkProxySettings::usesHttpProxy(QString::fromUtf8(url)));
        streamurl::ProtocolOptions typedSecrets;
        streamurl::ProtocolOptions secrets;
        QCOMPARE(streamurl::takeSecretsAsOptions(typed, typedSecrets).toLower(),
                 streamurl::takeSecretsAsOptions(url, secrets).toLower());
        QCOMPARE(typedSecrets, secrets);
        QCOMPARE(streamurl::upgradeIngestToRtmps(typed).toLower(), streamurl::upgradeIngestToRtmps(url).toLower());
        QCOMPARE(streamurl::redactUrl(typed).toLower(), streamurl::redactUrl(url).toLower());
    }
}

QUORB_TEST_MAIN(TestStreamUrl)
#include "tst_streamurl.moc"
