// The one rule that cuts secrets: addresses as an operator types them, well
// formed or not, and the free text of log lines that carry them.

#include "base/secrettext.h"
#include "support/testsupport.h"

#include <QtTest>

class TestSecretText : public QObject {
    Q_OBJECT

private slots:
    void address_data();
    void address();
    void userInfo_data();
    void userInfo();
    void logLine_data();
    void logLine();
    void rememberedSecretWithABlank();
    void rememberedSecretOfWords();
    void rememberedInTheLibrarysForms_data();
    void rememberedInTheLibrarysForms();
    void shortestRemembered_data();
    void shortestRemembered();
    void newestKeptWhenTheListIsFull();
};

namespace {
// Every secret below holds this, and nothing else does.
constexpr char kCanary[] = "Zq9";
} // namespace

void TestSecretText::address_data()
{
    QTest::addColumn<QByteArray>("typed");
    QTest::addColumn<QByteArray>("shown");

    // Well formed.
    QTest::newRow("rtmp key") << QByteArray("rtmp://host/live/Zq9key") << QByteArray("rtmp://host/live/***");
    QTest::newRow("rtmps key and query") << QByteArray("rtmps://host:443/app/Zq9?auth=Zq9")
                                         << QByteArray("rtmps://host:443/app/***");
    QTest::newRow("key before a trailing slash") << QByteArray("rtmp://host/live/Zq9/")
                                                 << QByteArray("rtmp://host/live/***/");
    QTest::newRow("app alone is no key") << QByteArray("rtmp://host/live/") << QByteArray("rtmp://host/live/");
    QTest::newRow("host alone") << QByteArray("rtmp://host:1935") << QByteArray("rtmp://host:1935");
    QTest::newRow("scheme alone") << QByteArray("rtmp://") << QByteArray("rtmp://");
    QTest::newRow("user and password") << QByteArray("rtmp://bob:Zq9@host/live/Zq9")
                                       << QByteArray("rtmp://***@host/live/***");
    QTest::newRow("@ in the password") << QByteArray("rtsp://bob:p@Zq9@cam:554/s") << QByteArray("rtsp://***@cam:554/s");
    QTest::newRow("http file") << QByteArray("http://u:Zq9@127.0.0.1:8080/Zq9.ts")
                               << QByteArray("http://***@127.0.0.1:8080/***");
    QTest::newRow("srt passphrase and stream id")
        << QByteArray("srt://127.0.0.1:9000?mode=caller&passphrase=Zq9Zq9Zq9Zq9&streamid=#!::r=live/Zq9,m=publish")
        << QByteArray("srt://127.0.0.1:9000?mode=caller&passphrase=***&streamid=***");
    QTest::newRow("rist secret") << QByteArray("rist://127.0.0.1:7000?secret=Zq9&rist_profile=main")
                                 << QByteArray("rist://127.0.0.1:7000?secret=***&rist_profile=main");
    QTest::newRow("token-like names") << QByteArray("udp://239.0.0.1:5000?pkt_size=1316&x_token=Zq9&apiKey=Zq9")
                                      << QByteArray("udp://239.0.0.1:5000?pkt_size=1316&x_token=***&apiKey=***");
    QTest::newRow("udp listening form") << QByteArray("udp://@:1234") << QByteArray("udp://@:1234");
    QTest::newRow("file") << QByteArray("/tmp/rec/show.mp4") << QByteArray("/tmp/rec/show.mp4");
    QTest::newRow("windows path") << QByteArray("C:\\Videos\\clip.mp4") << QByteArray("C:\\Videos\\clip.mp4");
    QTest::newRow("capture string") << QByteArray("dshow://capture?video=Cam%201") << QByteArray("dshow://capture?video=Cam%201");

    // As typed by hand.
    QTest::newRow("blank after the port") << QByteArray("rtmp://127.0.0.1:1935 /live/Zq9")
                                          << QByteArray("rtmp://127.0.0.1:1935 /live/***");
    QTest::newRow("blank in the key") << QByteArray("rtmp://127.0.0.1:1/live/secret Zq9")
                                      << QByteArray("rtmp://127.0.0.1:1/live/***");
    QTest::newRow("key after a blank, no path") << QByteArray("rtmp://host:1935 Zq9") << QByteArray("rtmp://host:1935 ***");
    QTest::newRow("key in the query, no path") << QByteArray("rtmp://host?Zq9") << QByteArray("rtmp://host?***");
    QTest::newRow("slash in the query") << QByteArray("rtmp://host/app/Zq9?x=a/b") << QByteArray("rtmp://host/app/***");
    QTest::newRow("one slash") << QByteArray("rtmp:/host/live/Zq9") << QByteArray("rtmp:/host/live/***");
    QTest::newRow("no slashes") << QByteArray("rtmp:host/live/Zq9") << QByteArray("rtmp:host/live/***");
    QTest::newRow("no colon") << QByteArray("rtmp//host/live/Zq9") << QByteArray("rtmp//host/live/***");
    QTest::newRow("blanks around the colon, upper case") << QByteArray("  RTMP :// host/live/Zq9")
                                                         << QByteArray("  RTMP :// host/live/***");
    QTest::newRow("backslashes") << QByteArray("rtmp://host\\live\\Zq9") << QByteArray("rtmp://host\\live\\***");
    QTest::newRow("blank in the password") << QByteArray("rtmp://bob:pass Zq9@host/live/k")
                                           << QByteArray("rtmp://***@host/live/***");
    QTest::newRow("no host") << QByteArray("rtmp:///live/Zq9") << QByteArray("rtmp:///live/***");
    QTest::newRow("blank in the host") << QByteArray("rtsp://admin:Zq9@ca mera/stream")
                                       << QByteArray("rtsp://***@ca mera/stream");
    QTest::newRow("blanks around a query item") << QByteArray("srt://h:9? passphrase = Zq9 Zq9 &latency=120")
                                                << QByteArray("srt://h:9? passphrase =***&latency=120");
    QTest::newRow("no port, passphrase") << QByteArray("srt://studio.example.test?passphrase=Zq9")
                                         << QByteArray("srt://studio.example.test?passphrase=***");
    QTest::newRow("slash in the password") << QByteArray("tcp://bob:Zq9/x@127.0.0.1:9000")
                                           << QByteArray("tcp://***@127.0.0.1:9000");
    QTest::newRow("hash in the password") << QByteArray("rtsp://admin:Zq9#HHHH@127.0.0.1:554/stream1")
                                          << QByteArray("rtsp://***@127.0.0.1:554/stream1");
    QTest::newRow("question mark in the password") << QByteArray("http://bob:Zq9?x@127.0.0.1:8080/live.ts")
                                                   << QByteArray("http://***@127.0.0.1:8080/***");
    QTest::newRow("hash and @ in the password") << QByteArray("rtmp://bob:Zq9#x@y@host/live/Zq9")
                                                << QByteArray("rtmp://***@host/live/***");
    QTest::newRow("@ in a stream id is no user")
        << QByteArray("srt://host:9000?streamid=#!::u=bob@studio,r=Zq9&latency=200")
        << QByteArray("srt://host:9000?streamid=***&latency=200");
    QTest::newRow("jwt") << QByteArray("srt://127.0.0.1:9000?jwt=eyJZq9.eyJZq9.Zq9")
                         << QByteArray("srt://127.0.0.1:9000?jwt=***");
    QTest::newRow("token-like names in any case")
        << QByteArray("udp://h:1?JWT=Zq9&Access_Token=Zq9&Signature=Zq9&SIG=Zq9&PassPhrase=Zq9&StreamID=Zq9&ttl=4")
        << QByteArray("udp://h:1?JWT=***&Access_Token=***&Signature=***&SIG=***&PassPhrase=***&StreamID=***&ttl=4");
    QTest::newRow("zero-width space before the scheme") << QByteArray("\u200Brtsp://admin:Zq9@cam/x")
                                                        << QByteArray("\u200Brtsp://***@cam/x");
    QTest::newRow("byte-order mark before the scheme") << QByteArray("\uFEFFrtmp://host/live/Zq9")
                                                       << QByteArray("\uFEFFrtmp://host/live/***");
}

void TestSecretText::address()
{
    QFETCH(QByteArray, typed);
    QFETCH(QByteArray, shown);
    QCOMPARE(streamurl::redactUrl(typed), shown);
    QVERIFY(!streamurl::redactUrl(QString::fromUtf8(typed)).contains(QLatin1String(kCanary)));
}

void TestSecretText::userInfo_data()
{
    QTest::addColumn<QByteArray>("proxy");
    QTest::addColumn<QByteArray>("mask");
    QTest::addColumn<QByteArray>("shown");
    QTest::newRow("masked") << QByteArray("http://bob:Zq9@127.0.0.1:3128") << QByteArray("***")
                            << QByteArray("http://***@127.0.0.1:3128");
    QTest::newRow("removed") << QByteArray("socks5://bob:Zq9@127.0.0.1:1080") << QByteArray()
                             << QByteArray("socks5://127.0.0.1:1080");
    QTest::newRow("no scheme") << QByteArray("bob:Zq9@proxy:8080") << QByteArray("***") << QByteArray("***@proxy:8080");
    QTest::newRow("none") << QByteArray("http://127.0.0.1:3128") << QByteArray("***")
                          << QByteArray("http://127.0.0.1:3128");
}

void TestSecretText::userInfo()
{
    QFETCH(QByteArray, proxy);
    QFETCH(QByteArray, mask);
    QFETCH(QByteArray, shown);
    QCOMPARE(secrettext::cutUserInfo(proxy, mask), shown);
}

void TestSecretText::logLine_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QByteArray>("logged");
    QTest::newRow("the library's own words")
        << QByteArray("[srt @ 0x55d0] Connection to srt://127.0.0.1:9?passphrase=Zq9Zq9Zq9Zq9 failed: I/O error")
        << QByteArray("[srt @ 0x55d0] Connection to srt://127.0.0.1:9?passphrase=*** failed: I/O error");
    QTest::newRow("quoted, twice") << QByteArray("url: \"rtmp://h/live/Zq9\" original: 'rtmp://h/live/Zq9'")
                                   << QByteArray("url: \"rtmp://h/live/***\" original: 'rtmp://h/live/***'");
    QTest::newRow("after an equals sign") << QByteArray("tcUrl=rtmp://u:Zq9@h/app")
                                          << QByteArray("tcUrl=rtmp://***@h/***");
    QTest::newRow("in a Chinese sentence")
        << QByteArray("无法打开 srt://127.0.0.1:9?passphrase=Zq9：连接被拒绝（rtmp://h/live/Zq9）。")
        << QByteArray("无法打开 srt://127.0.0.1:9?passphrase=***：连接被拒绝（rtmp://h/live/***）。");
    QTest::newRow("no address") << QByteArray("Input/output error at 12:30:01") << QByteArray("Input/output error at 12:30:01");
    // What the media library writes of a request at the debug level.
    QTest::newRow("basic authorization in a request")
        << QByteArray("[http @ 0x1] request: GET /live/feed.ts HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n"
                      "Authorization: Basic Ym9iOlpxOQ==\r\n\r\n")
        << QByteArray("[http @ 0x1] request: GET /live/*** HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n"
                      "Authorization: Basic ***\r\n\r\n");
    QTest::newRow("bearer") << QByteArray("Authorization: Bearer eyJZq9.eyJZq9.Zq9") << QByteArray("Authorization: Bearer ***");
    QTest::newRow("digest, then another header")
        << QByteArray("Authorization: Digest username=\"bob\", realm=\"q\", nonce=\"n\", uri=\"/x\", response=\"Zq9\"\r\nAccept: */*")
        << QByteArray("Authorization: Digest ***\r\nAccept: */*");
    QTest::newRow("a proxy's, lower case, no scheme") << QByteArray("proxy-authorization:Zq9")
                                                       << QByteArray("proxy-authorization:***");
    QTest::newRow("token in a request line") << QByteArray("request: GET /live.ts?token=Zq9tok%20TTTT HTTP/1.1")
                                             << QByteArray("request: GET /*** HTTP/1.1");
    QTest::newRow("a failed authorization is no header")
        << QByteArray("Server returned 401 Unauthorized (authorization failed)")
        << QByteArray("Server returned 401 Unauthorized (authorization failed)");
}

void TestSecretText::logLine()
{
    QFETCH(QByteArray, line);
    QFETCH(QByteArray, logged);
    QCOMPARE(secrettext::cutText(line), logged);
}

// An address ends at a blank in a line of text, so a key typed with one is
// cut through what was remembered when it was opened: whole, in part, and
// as the library writes it escaped.
void TestSecretText::rememberedSecretWithABlank()
{
    const QByteArray typed = "rtmp://127.0.0.1:1/live/secret Zq9Remembered";
    QVERIFY(secrettext::cutText(typed).contains("Zq9"));
    secrettext::remember(typed);
    for (const QByteArray& line :
         {QByteArray("Cannot open rtmp://127.0.0.1:1/live/secret Zq9Remembered: refused"),
          QByteArray("playpath secret%20Zq9Remembered"), QByteArray("key 'secret Zq9Remembered' gone")}) {
        const QByteArray logged = secrettext::cutText(line);
        QVERIFY2(!logged.contains("Zq9"), logged.constData());
    }
}

// A secret made of plain words is cut whole, never word by word: its words
// stay words, and an address after it is still read as one.
void TestSecretText::rememberedSecretOfWords()
{
    secrettext::remember("srt://127.0.0.1:9000?passphrase=Zq9 pass QQQQ");
    QCOMPARE(secrettext::cutText(QByteArray("[srt] srt://127.0.0.1:9000?passphrase=Zq9 pass QQQQ failed")),
             QByteArray("[srt] srt://127.0.0.1:9000?passphrase=*** failed"));
    QCOMPARE(secrettext::cutText(QByteArray("Opening srt://127.0.0.1:9001?passphrase=Zq9Later&pass=Zq9")),
             QByteArray("Opening srt://127.0.0.1:9001?passphrase=***&pass=***"));
    QCOMPARE(secrettext::cutText(QByteArray("pass QQQQ")), QByteArray("pass QQQQ"));
}

// The forms in which the media library writes a secret it was handed in an
// address, where no address rule can find it.
void TestSecretText::rememberedInTheLibrarysForms_data()
{
    QTest::addColumn<QByteArray>("earlier"); // remembered before, when not empty
    QTest::addColumn<QByteArray>("address");
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QByteArray>("hidden");
    QTest::newRow("rtmp key typed with blanks: the word the library reads")
        << QByteArray() << QByteArray("rtmp://127.0.0.1:1935/live/Zq9Word my key")
        << QByteArray("[rtmp @ 0x1] Proto = rtmp, path = /live/Zq9Word, app = live, fname = Zq9Word")
        << QByteArray("Zq9Word");
    QTest::newRow("token with a blank, escaped as the library does")
        << QByteArray() << QByteArray("http://127.0.0.1:8080/live.ts?token=Zq9tok TT\"<\xC3\xA9>")
        << QByteArray("[hls @ 0x1] Opening 'live.ts?token=Zq9tok%20TT%22%3C%C3%A9%3E'") << QByteArray("Zq9tok");
    QTest::newRow("user information in base64")
        << QByteArray() << QByteArray("http://bob:Zq9pw@127.0.0.1:8080/x.ts")
        << "sent " + QByteArray("bob:Zq9pw").toBase64() << QByteArray("bob:Zq9pw").toBase64();
    QTest::newRow("escaped @ in the password, in base64 unescaped")
        << QByteArray() << QByteArray("http://bob:Zq9%40x@127.0.0.1/x.ts")
        << "sent " + QByteArray("bob:Zq9@x").toBase64() << QByteArray("bob:Zq9@x").toBase64();
    QTest::newRow("a key remembered alone before, now with a token")
        << QByteArray("http://h/keyalone.ts") << QByteArray("http://h/keyalone.ts?token=Zq9Later x")
        << QByteArray("'keyalone.ts?token=Zq9Later%20x'") << QByteArray("Zq9Later");
}

void TestSecretText::rememberedInTheLibrarysForms()
{
    QFETCH(QByteArray, earlier);
    QFETCH(QByteArray, address);
    QFETCH(QByteArray, line);
    QFETCH(QByteArray, hidden);
    QVERIFY(secrettext::cutText(line).contains(hidden));
    if (!earlier.isEmpty())
        secrettext::remember(earlier);
    secrettext::remember(address);
    const QByteArray logged = secrettext::cutText(line);
    QVERIFY2(!logged.contains(hidden), logged.constData());
    QVERIFY2(!logged.contains(kCanary), logged.constData());
}

void TestSecretText::shortestRemembered_data()
{
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<bool>("cut");
    // Shorter words would cut the log to pieces.
    QTest::newRow("three characters") << QByteArray("abc") << false;
    QTest::newRow("four characters") << QByteArray("Zq9k") << true;
}

void TestSecretText::shortestRemembered()
{
    QFETCH(QByteArray, key);
    QFETCH(bool, cut);
    secrettext::remember("rtmp://h/live/" + key);
    QCOMPARE(secrettext::cutText("stream " + key + " gone"), cut ? QByteArray("stream *** gone") : "stream " + key + " gone");
}

// Far more secrets than the list holds: the oldest make room, the newest is
// always cut.
void TestSecretText::newestKeptWhenTheListIsFull()
{
    for (int i = 0; i < 500; ++i) {
        const QByteArray key = "Zq9Full" + QByteArray::number(i);
        secrettext::remember("rtmp://h/live/" + key);
        QCOMPARE(secrettext::cutText("stream " + key + " gone"), QByteArray("stream *** gone"));
    }
}

QUORB_TEST_MAIN(TestSecretText)
#include "tst_secrettext.moc"
