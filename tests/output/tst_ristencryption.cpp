// Encrypted RIST against real peers: the program publishing to encrypted
// ristreceivers, and taking an encrypted ristsender's stream in, with the
// key size written as librist names it (aes-type) and as FFmpeg's option
// (encryption), AES-128 and AES-256. What arrives decrypted is counted.
// Every run has two ends at once, one holding the sender's secret and one
// holding another: librist takes an unencrypted stream in whatever secret
// it holds, so only the end with the wrong secret getting nothing, while
// it refuses what comes, shows that the stream was encrypted at all.
// Neither the library's lines nor the program's hold a secret.

#include "engine/framepool.h"
#include "input/ffmpegvideodecoder.h"
#include "support/encodersinkdriver.h"
#include "support/librarylog.h"
#include "support/logcapture.h"
#include "support/streamreceivers.h"
#include "support/testsupport.h"

#include <QScopeGuard>
#include <QSignalSpy>
#include <QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

using namespace testsupport;

namespace {

// At least this long a run, for byte counts that compare (5 s).
constexpr int kDestinationFrames = 150; // at 30 a second
constexpr int kSourcePictures = 125;    // at 25 a second
// What librist says of a packet it could not decrypt.
const QByteArray kNotDecrypted = "Malformed packet";

// Counts the bytes arriving on a UDP port of 127.0.0.1.
class UdpByteCount {
public:
    ~UdpByteCount() { stop(); }

    bool start()
    {
        m_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        const int size = 4 << 20;
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof addr;
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0
            || ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0)
            return false;
        m_port = ntohs(addr.sin_port);
        m_thread = std::thread([this] {
            char buffer[65536];
            while (!m_stop.load()) {
                pollfd p{m_fd, POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0)
                    continue;
                const ssize_t got = ::recv(m_fd, buffer, sizeof buffer, 0);
                if (got > 0)
                    m_bytes += got;
            }
        });
        return true;
    }

    void stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

    quint16 port() const { return m_port; }
    qint64 bytes() const { return m_bytes.load(); }

private:
    int m_fd = -1;
    quint16 m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<qint64> m_bytes{0};
    std::thread m_thread;
};

// One of its own per row, so that a row's secret found anywhere is that row's.
QString newSecret()
{
    static int made = 0;
    return QStringLiteral("RistCanary%1Key").arg(++made, 4, 10, QLatin1Char('0'));
}

// An encrypted receiver handing what it decrypts to `output` over UDP.
bool startRistReceiver(PeerProcess& peer, quint16 port, const QString& secret, int keySize, quint16 output)
{
    return peer.start("ristreceiver",
                      {"-p", "1", "-i",
                       QString("rist://@127.0.0.1:%1?secret=%2&aes-type=%3").arg(port).arg(secret).arg(keySize), "-o",
                       QString("udp://127.0.0.1:%1").arg(output), "-v", "4"},
                      port, PeerProcess::Wait::UdpBound);
}

// What of the row's secrets the library's lines or the program's messages hold.
QString secretsShown(const LibraryLogCapture& library, const LogCapture& messages, const QStringList& secrets)
{
    QStringList found;
    for (const QString& secret : secrets) {
        for (const LibraryLine& line : library.holding(secret.toUtf8()))
            found << QString::fromUtf8(line.text);
        for (const QString& message : messages.messages()) {
            if (message.contains(secret))
                found << message;
        }
    }
    return found.join('\n');
}

} // namespace

class TestRistEncryption : public QObject {
    Q_OBJECT
private slots:
    void destinationReachesEncryptedReceiver_data();
    void destinationReachesEncryptedReceiver();
    void sourceTakesEncryptedSender_data();
    void sourceTakesEncryptedSender();

private:
    void keySizes();
};

void TestRistEncryption::keySizes()
{
    QTest::addColumn<QString>("keySizeName");
    QTest::addColumn<int>("keySize");
    QTest::newRow("aes-type=128") << "aes-type" << 128;
    QTest::newRow("aes-type=256") << "aes-type" << 256;
    QTest::newRow("encryption=128") << "encryption" << 128;
    QTest::newRow("encryption=256") << "encryption" << 256;
}

void TestRistEncryption::destinationReachesEncryptedReceiver_data() { keySizes(); }

// One encode to two encrypted receivers holding the same secret: the
// destination written with it reaches its receiver, the one written with
// another secret reaches nothing while its receiver refuses what comes.
void TestRistEncryption::destinationReachesEncryptedReceiver()
{
    QFETCH(QString, keySizeName);
    QFETCH(int, keySize);
    const QString secret = newSecret();
    const QString wrong = newSecret();
    LibraryLogCapture library;
    LogCapture messages;

    UdpByteCount decrypted, decryptedWrong;
    QVERIFY(decrypted.start() && decryptedWrong.start());
    PeerProcess receiver, receiverWrong;
    const quint16 port = freeUdpPortPair();
    QVERIFY2(startRistReceiver(receiver, port, secret, keySize, decrypted.port()), qPrintable(receiver.errorString()));
    const quint16 portWrong = freeUdpPortPair();
    QVERIFY2(startRistReceiver(receiverWrong, portWrong, secret, keySize, decryptedWrong.port()),
             qPrintable(receiverWrong.errorString()));

    const auto url = [&](quint16 to, const QString& key) {
        return QString("rist://127.0.0.1:%1?secret=%2&%3=%4").arg(to).arg(key, keySizeName).arg(keySize);
    };
    PublishingSink p;
    QVERIFY(p.configure(QString(), {{url(port, secret), "mpegts", 0}, {url(portWrong, wrong), "mpegts", 1}}));
    std::atomic<bool> enough{false};
    std::atomic<int> frames{0};
    SinkRun run;
    run.frames = 30 * 120;
    run.beforeFrame = [&](int index) {
        frames = index;
        return !enough.load();
    };
    std::thread driver([&] { runSinkOnEncodeThread(p.sink, run); });
    auto endRun = qScopeGuard([&] {
        enough = true;
        driver.join();
    });
    QTRY_VERIFY2_WITH_TIMEOUT(frames.load() >= kDestinationFrames && decrypted.bytes() > 0
                                  && receiverWrong.output().contains(kNotDecrypted),
                              qPrintable(QString("%1 pictures, %2 bytes decrypted; the other receiver: %3")
                                             .arg(frames.load())
                                             .arg(decrypted.bytes())
                                             .arg(QString::fromUtf8(receiverWrong.output().right(600)))),
                              kEventuallyMs);
    endRun.dismiss();
    enough = true;
    driver.join();

    qInfo().noquote() << QString("%1=%2: %3 bytes decrypted in %4 pictures; %5 with the wrong secret")
                             .arg(keySizeName)
                             .arg(keySize)
                             .arg(decrypted.bytes())
                             .arg(frames.load())
                             .arg(decryptedWrong.bytes());
    QCOMPARE(decryptedWrong.bytes(), 0);
    QVERIFY2(p.statuses.words(0).contains("online"), qPrintable(p.statuses.words(0).join(", ")));
    const QString shown = secretsShown(library, messages, {secret, wrong});
    QVERIFY2(shown.isEmpty(), qPrintable(shown));
}

void TestRistEncryption::sourceTakesEncryptedSender_data() { keySizes(); }

// An encrypted sender sending the same stream to two channels' sources: the
// one written with its secret shows pictures, the one written with another
// shows none while librist refuses what comes.
void TestRistEncryption::sourceTakesEncryptedSender()
{
    QFETCH(QString, keySizeName);
    QFETCH(int, keySize);
    const QString secret = newSecret();
    const QString wrong = newSecret();
    LibraryLogCapture library;
    LogCapture messages;

    const quint16 port = freeUdpPortPair();
    const quint16 portWrong = freeUdpPortPair();
    const quint16 plain = freeUdpPort();
    QVERIFY(port != 0 && portWrong != 0 && plain != 0);
    // Weight 0: each receiver gets every packet, not a share of them.
    const auto to = [&](quint16 receiver) {
        return QString("rist://127.0.0.1:%1?secret=%2&aes-type=%3&weight=0").arg(receiver).arg(secret).arg(keySize);
    };
    PeerProcess sender, pictures;
    QVERIFY2(sender.start("ristsender",
                          {"-p", "1", "-i", QString("udp://127.0.0.1:%1").arg(plain), "-o",
                           to(port) + "," + to(portWrong), "-v", "4"},
                          plain, PeerProcess::Wait::UdpBound),
             qPrintable(sender.errorString()));
    QVERIFY2(pictures.start("ffmpeg",
                            liveTestPictureArgs("mpegts", QString("udp://127.0.0.1:%1?pkt_size=1316").arg(plain)), 0,
                            PeerProcess::Wait::None),
             qPrintable(pictures.errorString()));

    const auto source = [&](quint16 at, const QString& key) {
        return QString("rist://@127.0.0.1:%1?secret=%2&%3=%4").arg(at).arg(key, keySizeName).arg(keySize);
    };
    FramePool pool(8, 320, 180), poolWrong(8, 320, 180);
    FFmpegVideoDecoder decoder(&pool), decoderWrong(&poolWrong);
    std::atomic<int> shown{0}, shownWrong{0};
    decoder.setFrameCallback([&](FrameTokenPtr) { ++shown; });
    decoderWrong.setFrameCallback([&](FrameTokenPtr) { ++shownWrong; });
    decoder.setOutputSize(320, 180);
    decoderWrong.setOutputSize(320, 180);
    QSignalSpy failed(&decoder, &FFmpegVideoDecoder::sourceFailed);
    decoder.setPlayback(0, true);
    decoderWrong.setPlayback(0, true);
    decoder.setSource(source(port, secret));
    decoderWrong.setSource(source(portWrong, wrong));

    QTRY_VERIFY2_WITH_TIMEOUT(shown.load() >= kSourcePictures && !library.holding(kNotDecrypted).isEmpty(),
                              qPrintable(QString("%1 pictures; librist refused nothing yet: %2, the sender: %3")
                                             .arg(shown.load())
                                             .arg(library.holding(kNotDecrypted).isEmpty())
                                             .arg(QString::fromUtf8(sender.output().right(600)))),
                              kEventuallyMs);
    decoder.setSource(QString());
    decoderWrong.setSource(QString());
    decoder.waitIdle();
    decoderWrong.waitIdle();

    qInfo().noquote() << QString("%1=%2: %3 pictures decrypted; %4 with the wrong secret")
                             .arg(keySizeName)
                             .arg(keySize)
                             .arg(shown.load())
                             .arg(shownWrong.load());
    QCOMPARE(shownWrong.load(), 0);
    QCOMPARE(failed.size(), 0);
    QVERIFY(sender.running() && pictures.running());
    const QString leaked = secretsShown(library, messages, {secret, wrong});
    QVERIFY2(leaked.isEmpty(), qPrintable(leaked));
}

QUORB_TEST_MAIN(TestRistEncryption)
#include "tst_ristencryption.moc"
