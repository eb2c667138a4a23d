// No secret the operator typed reaches the screen, the log or standard
// error, however the address was typed: a destination refused at the start,
// a destination that cannot connect, and a channel source that cannot open,
// on loopback ports where nothing listens or where a peer goes just far
// enough for the media library to write what it sends (an HTTP server that
// asks for a password, an RTMP server that only shakes hands). The
// program's own log runs as it does in the program, so the media library's
// lines are in it too; CTest runs the table once at the default level of
// those lines and once at the debug level (QUORB_AV_LOG_LEVEL=48), where
// the library writes its requests whole.

#include "support/mainwindowtestaccess.h"
#include "support/outputsettingswidgettestaccess.h"
#include "support/socketpeers.h"
#include "support/testsupport.h"

#include "app/logging.h"
#include "app/loggingdiagnostics.h"
#include "base/settingsstore.h"
#include "show/framepipeline.h"
#include "ui/videoinputpanel.h"

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryFile>
#include <QTest>

#include <algorithm>
#include <memory>

#include <sys/socket.h>
#include <unistd.h>

extern "C" {
#include <libavutil/log.h>
}

namespace {

enum class Path { RefusedAtStart, DestinationCannotConnect, SourceRefused, SourceCannotOpen };

// What listens on the row's TCP port (%2).
enum class Peer {
    None,            // nothing: the connection is refused
    AsksBasic,       // an HTTP server answering 401 with a Basic challenge
    AsksDigest,      // the same with a Digest challenge
    RtmpHandshake,   // an RTMP server that shakes hands, then hangs up
};

// Shakes hands as an RTMP server (S0 version 3, S1 and S2 of zeros, which
// the library takes without checking a digest) and hangs up on the
// client's first command: far enough for the library to say which stream it
// asks for.
class RtmpHandshakeServer : public testsupport::LoopbackServer {
public:
    ~RtmpHandshakeServer() override { stop(); }

protected:
    void serve(int client) override
    {
        constexpr int kHandshakeBytes = 1536;
        if (testsupport::receiveBytes(client, 1 + kHandshakeBytes, 10000).size() < 1 + kHandshakeBytes)
            return;
        QByteArray answer(1 + 2 * kHandshakeBytes, '\0');
        answer[0] = 3;
        testsupport::sendAllBytes(client, answer);
        testsupport::receiveBytes(client, kHandshakeBytes, 10000);
        ::shutdown(client, SHUT_RDWR);
    }
};

// Every form in which the library may write the row's secret: as typed
// (percent-encoding leaves the canary as it is) and, where it is a
// password, the base64 of the user information an HTTP or RTSP request
// sends, escaped as typed and unescaped.
QList<QByteArray> secretForms(const QString& typed, const QString& secret)
{
    QList<QByteArray> forms{secret.toUtf8()};
    const qsizetype authority = typed.indexOf(QLatin1String("://")) + 3;
    const qsizetype at = typed.lastIndexOf(QLatin1Char('@'));
    const qsizetype where = typed.indexOf(secret);
    if (authority >= 3 && at > where && where > authority) {
        const QByteArray userInfo = typed.mid(authority, at - authority).toUtf8();
        forms << userInfo.toBase64() << QByteArray::fromPercentEncoding(userInfo).toBase64();
    }
    return forms;
}

QList<QByteArray> formsIn(const QByteArray& text, const QList<QByteArray>& forms)
{
    QList<QByteArray> found;
    for (const QByteArray& form : forms) {
        if (text.contains(form))
            found << form;
    }
    return found;
}

// Every text the program's windows show or would show as a tool tip; the
// operator's own typing in a field is left out, its tool tip is not.
QStringList textsOnScreen()
{
    QStringList texts;
    for (QWidget* w : QApplication::allWidgets()) {
        texts << w->windowTitle() << w->toolTip();
        if (auto* label = qobject_cast<QLabel*>(w))
            texts << label->text();
        else if (auto* button = qobject_cast<QAbstractButton*>(w))
            texts << button->text();
        else if (auto* edit = qobject_cast<QLineEdit*>(w))
            texts << edit->placeholderText();
        if (auto* box = qobject_cast<QMessageBox*>(w))
            texts << box->text() << box->informativeText() << box->detailedText();
    }
    texts.removeAll(QString());
    return texts;
}

QStringList holding(const QStringList& texts, const QString& secret)
{
    QStringList found;
    for (const QString& text : texts) {
        if (text.contains(secret))
            found << text;
    }
    return found;
}

// The whole log file once everything logged so far is in it.
QByteArray wholeLog()
{
    static int marks = 0;
    const QByteArray mark = "log mark " + QByteArray::number(++marks);
    qInfo("%s", mark.constData());
    QByteArray content;
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < 5000) {
        QFile file(currentLogFilePath());
        if (file.open(QIODevice::ReadOnly) && (content = file.readAll()).contains(mark))
            break;
        QTest::qWait(20);
    }
    return content;
}

void seedDestination(const QString& url)
{
    QSettings s(settingsstore::kOrganisation, settingsstore::kApplication);
    s.remove("output");
    s.setValue("output/fileEnabled", false);
    s.setValue("output/filePath", QString());
    s.setValue("output/streams/0/enabled", true);
    s.setValue("output/streams/0/protocol", url.section(QLatin1Char(':'), 0, 0).trimmed().toUpper());
    s.setValue("output/streams/0/url", url);
    s.sync();
}

} // namespace

Q_DECLARE_METATYPE(Path)
Q_DECLARE_METATYPE(Peer)

class TestSecretsOutOfSight : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void secretNeverShownNorLogged_data();
    void secretNeverShownNorLogged();

private:
    // What the program writes to standard error, the console it was started
    // from, lands in this file.
    QTemporaryFile m_stderr;
    int m_savedStderr = -1;
};

void TestSecretsOutOfSight::initTestCase()
{
    QVERIFY(m_stderr.open());
    std::fflush(stderr);
    m_savedStderr = ::dup(STDERR_FILENO);
    QVERIFY(::dup2(m_stderr.handle(), STDERR_FILENO) >= 0);
    initLogging();
    QVERIFY(!currentLogFilePath().isEmpty());
    qInfo("media library log level %d", av_log_get_level());
}

void TestSecretsOutOfSight::cleanupTestCase()
{
    shutdownLogging();
    if (m_savedStderr >= 0) {
        std::fflush(stderr);
        ::dup2(m_savedStderr, STDERR_FILENO);
        ::close(m_savedStderr);
    }
}

void TestSecretsOutOfSight::secretNeverShownNorLogged_data()
{
    QTest::addColumn<Path>("path");
    QTest::addColumn<QString>("address"); // %1: the secret, %2: a TCP port, %3: a UDP port
    QTest::addColumn<bool>("chinese");
    QTest::addColumn<Peer>("peer");
    // At the debug level, a line the log must hold: the library wrote what
    // carries the secret, and it was cut.
    QTest::addColumn<QByteArray>("debugLine");

    const auto refused = Path::RefusedAtStart;
    const auto noConnection = Path::DestinationCannotConnect;
    const auto sourceRefused = Path::SourceRefused;
    const auto noSource = Path::SourceCannotOpen;

    QTest::newRow("start: blank after the port") << refused << "rtmp://127.0.0.1:1935 /live/%1" << false << Peer::None << QByteArray();
    QTest::newRow("start: blank after the port, Chinese") << refused << "rtmp://127.0.0.1:1935 /live/%1" << true << Peer::None << QByteArray();
    QTest::newRow("start: key after a blank, no path") << refused << "rtmp://127.0.0.1:1935 %1" << false << Peer::None << QByteArray();
    QTest::newRow("start: password, no host") << refused << "rtmp://bob:%1@:1935/live/key" << false << Peer::None << QByteArray();
    QTest::newRow("start: passphrase, port out of range")
        << refused << "srt://127.0.0.1:99999?passphrase=%1" << true << Peer::None << QByteArray();
    QTest::newRow("start: slash in the password") << refused << "tcp://bob:%1/x@127.0.0.1:%2" << false << Peer::None << QByteArray();
    QTest::newRow("start: rist secret without a key size") << refused << "rist://127.0.0.1:%3?secret=%1" << true << Peer::None << QByteArray();

    QTest::newRow("destination: blank in the key") << noConnection << "rtmp://127.0.0.1:%2/live/secret %1" << false << Peer::None << QByteArray();
    QTest::newRow("destination: blank in the key, Chinese")
        << noConnection << "rtmp://127.0.0.1:%2/live/secret %1" << true << Peer::None << QByteArray();
    QTest::newRow("destination: user and password") << noConnection << "rtmp://bob:%1@127.0.0.1:%2/live/key" << false << Peer::None << QByteArray();
    QTest::newRow("destination: srt passphrase") << noConnection << "srt://127.0.0.1:%3?passphrase=%1" << false << Peer::None << QByteArray();
    QTest::newRow("destination: srt jwt") << noConnection << "srt://127.0.0.1:%3?jwt=%1" << false << Peer::None << QByteArray();
    // Its words must not be cut out of the log lines of the sources below.
    QTest::newRow("destination: srt passphrase of words")
        << noConnection << "srt://127.0.0.1:%3?passphrase=%1 pass QQQQ" << false << Peer::None << QByteArray();

    QTest::newRow("source: hash in the rtmp password")
        << sourceRefused << "rtmp://bob:%1#x@127.0.0.1:%2/live/key" << false << Peer::None << QByteArray();
    QTest::newRow("source: hash in the rtsp password")
        << sourceRefused << "rtsp://admin:%1#HHHH@127.0.0.1:%2/stream1" << false << Peer::None << QByteArray();
    QTest::newRow("source: slash in the http password")
        << sourceRefused << "http://bob:%1/x@127.0.0.1:%2/live.ts" << true << Peer::None << QByteArray();
    QTest::newRow("source: question mark in the http password")
        << sourceRefused << "http://bob:%1?x@127.0.0.1:%2/live.ts" << false << Peer::None << QByteArray();

    QTest::newRow("source: rist secret, AES-192") << sourceRefused << "rist://@:%3?secret=%1&aes-type=192" << false << Peer::None << QByteArray();

    QTest::newRow("source: srt passphrase") << noSource << "srt://127.0.0.1:%3?passphrase=%1" << false << Peer::None << QByteArray();
    QTest::newRow("source: srt passphrase, Chinese") << noSource << "srt://127.0.0.1:%3?passphrase=%1" << true << Peer::None << QByteArray();
    QTest::newRow("source: srt stream id") << noSource << "srt://127.0.0.1:%3?mode=caller&streamid=%1" << false << Peer::None << QByteArray();
    QTest::newRow("source: rtmp key with a blank") << noSource << "rtmp://127.0.0.1:%2/live/%1 x" << false << Peer::None << QByteArray();
    QTest::newRow("source: http password") << noSource << "http://viewer:%1@127.0.0.1:%2/feed.ts" << true << Peer::None << QByteArray();
    QTest::newRow("source: rtsp password") << noSource << "rtsp://admin:%1@127.0.0.1:%2/stream" << false << Peer::None << QByteArray();
    QTest::newRow("source: zero-width space before the scheme")
        << noSource << "\u200Brtsp://admin:%1@127.0.0.1:%2/x" << false << Peer::None << QByteArray();

    // A peer that lets the library go as far as sending the secret.
    const QByteArray basic = "Authorization: Basic ***";
    QTest::newRow("source: http password, server asks (Basic)")
        << noSource << "http://viewer:%1@127.0.0.1:%2/feed.ts" << false << Peer::AsksBasic << basic;
    QTest::newRow("source: http password, server asks (Basic), Chinese")
        << noSource << "http://viewer:%1@127.0.0.1:%2/feed.ts" << true << Peer::AsksBasic << basic;
    QTest::newRow("source: http password, server asks (Digest)")
        << noSource << "http://viewer:%1@127.0.0.1:%2/feed.ts" << false << Peer::AsksDigest
        << QByteArray("Authorization: Digest ***");
    QTest::newRow("source: escaped @ in the http password, server asks")
        << noSource << "http://viewer:%1%40x@127.0.0.1:%2/feed.ts" << false << Peer::AsksBasic << basic;
    QTest::newRow("source: @ in the http password, server asks")
        << noSource << "http://viewer:%1@x@127.0.0.1:%2/feed.ts" << false << Peer::AsksBasic << basic;
    QTest::newRow("source: http token with a blank, server asks")
        << noSource << "http://127.0.0.1:%2/live.ts?token=%1 TTTT" << false << Peer::AsksBasic
        << QByteArray("request: GET /*** HTTP/1.1");
    QTest::newRow("destination: http password, server asks")
        << noConnection << "http://bob:%1@127.0.0.1:%2/ingest/feed.ts" << false << Peer::AsksBasic
        << QByteArray("request: POST /ingest/*** HTTP/1.1");
    QTest::newRow("destination: @ in the rtmp password")
        << noConnection << "rtmp://bob:%1@x@127.0.0.1:%2/live/key" << false << Peer::None << QByteArray();
    QTest::newRow("destination: rtmp key typed with blanks")
        << noConnection << "rtmp://127.0.0.1:%2/live/%1 my key" << false << Peer::RtmpHandshake
        << QByteArray("fname = ***");
    QTest::newRow("source: rtmp key typed with blanks")
        << noSource << "rtmp://127.0.0.1:%2/live/%1 my key" << true << Peer::RtmpHandshake
        << QByteArray("fname = ***");
}

void TestSecretsOutOfSight::secretNeverShownNorLogged()
{
    QFETCH(Path, path);
    QFETCH(QString, address);
    QFETCH(bool, chinese);
    QFETCH(Peer, peer);
    QFETCH(QByteArray, debugLine);
    // Long enough for an SRT passphrase (10 to 79 characters), and one of
    // its own per row.
    static int rows = 0;
    const QString secret = QStringLiteral("Canary%1Secret").arg(++rows, 4, 10, QLatin1Char('0'));
    // Nothing listens on these: a TCP connection is refused at once, an SRT
    // caller hears nothing.
    testsupport::HttpFileServer web;
    RtmpHandshakeServer rtmp;
    web.status = "401 Unauthorized";
    web.moreHeaders = peer == Peer::AsksDigest
                          ? QByteArray("WWW-Authenticate: Digest realm=\"quorbel\", nonce=\"5ca1ab1e\", qop=\"auth\"\r\n")
                          : QByteArray("WWW-Authenticate: Basic realm=\"quorbel\"\r\n");
    quint16 tcpPort = 0;
    if (peer == Peer::AsksBasic || peer == Peer::AsksDigest) {
        QVERIFY(web.listen());
        tcpPort = web.port();
    } else if (peer == Peer::RtmpHandshake) {
        QVERIFY(rtmp.listen());
        tcpPort = rtmp.port();
    } else {
        tcpPort = testsupport::freeTcpPort();
    }
    const QString typed = address.arg(secret, QString::number(tcpPort), QString::number(testsupport::freeUdpPort()));
    testsupport::storeUiLanguage(chinese ? "zh" : "en");
    const auto forgetLanguage = qScopeGuard([] { testsupport::storeUiLanguage(QVariant()); });
    seedDestination(path == Path::SourceRefused || path == Path::SourceCannotOpen ? QString() : typed);

    MainWindow window;
    MainWindowTestAccess access(window);
    window.show();
    QStringList shown;
    QString told; // what the operator is told of the failure

    switch (path) {
    case Path::RefusedAtStart: {
        testsupport::onNextModal([&](QWidget* modal) {
            shown = textsOnScreen();
            if (auto* box = qobject_cast<QMessageBox*>(modal))
                told = box->text();
            modal->close();
        });
        access.startOutput();
        QVERIFY(!access.framePipeline()->isOutputRunning());
        break;
    }
    case Path::DestinationCannotConnect: {
        OutputSettingsWidgetTestAccess panel(*access.outputSettings());
        QSignalSpy stopped(access.framePipeline(), &FramePipeline::programOutputStopped);
        emit access.outputSettings()->startOutputRequested();
        QVERIFY(access.framePipeline()->isOutputRunning());
        // The status tool tip says why once an attempt failed.
        QTRY_VERIFY_WITH_TIMEOUT(panel.status(0)->toolTip().contains('\n'), kEventuallyMs);
        told = panel.status(0)->toolTip();
        QTest::qWait(1500); // a retry or two more
        shown = textsOnScreen() << told;
        emit access.outputSettings()->stopOutputRequested();
        QTRY_COMPARE_WITH_TIMEOUT(stopped.size(), 1, kEventuallyMs);
        break;
    }
    case Path::SourceRefused: {
        testsupport::onNextModal([&](QWidget* modal) {
            shown = textsOnScreen();
            if (auto* box = qobject_cast<QMessageBox*>(modal))
                told = box->text();
            modal->close();
        });
        access.channelPanels()[0]->setSource(typed);
        break;
    }
    case Path::SourceCannotOpen: {
        access.channelPanels()[0]->setSource(typed);
        QTRY_VERIFY_WITH_TIMEOUT(access.failureNotice() && access.failureNotice()->isVisible(), kEventuallyMs);
        told = access.failureNotice()->text();
        shown = textsOnScreen();
        access.channelPanels()[0]->setSource(QString());
        break;
    }
    }

    qInfo().noquote() << "told:" << told;
    QVERIFY2(!told.isEmpty(), "the operator was told nothing");
    // Of the address as typed, never of a web address guessed from it.
    QVERIFY2(told.contains(QLatin1String("://")) && (!told.contains(QLatin1String("http://")) || typed.contains(QLatin1String("http://"))),
             qPrintable(told));
    QVERIFY2(holding(shown, secret).isEmpty(), qPrintable(holding(shown, secret).join('\n')));
    const QList<QByteArray> forms = secretForms(typed, secret);
    const QByteArray log = wholeLog();
    QVERIFY2(!log.isEmpty(), "no log");
    QVERIFY2(formsIn(log, forms).isEmpty(), log.constData());
    std::fflush(stderr);
    QFile errors(m_stderr.fileName());
    QVERIFY(errors.open(QIODevice::ReadOnly));
    const QByteArray console = errors.readAll();
    QVERIFY2(formsIn(console, forms).isEmpty(), console.constData());
    if (peer == Peer::AsksBasic || peer == Peer::AsksDigest) {
        // The fixture shows the fault only where the secret went out.
        const QList<QByteArray> requests = web.requests();
        const bool sent = std::any_of(requests.cbegin(), requests.cend(), [&](const QByteArray& r) {
            return r.contains("Authorization: ") || r.contains(secret.toUtf8());
        });
        if (path == Path::SourceCannotOpen)
            QVERIFY2(sent, requests.join("\n").constData());
        // The password as the operator meant it, an "@" in it or not.
        if (path == Path::SourceCannotOpen && peer == Peer::AsksBasic && forms.size() == 3) {
            const QByteArray basic = "Authorization: Basic " + forms.at(2);
            QVERIFY2(std::any_of(requests.cbegin(), requests.cend(),
                                 [&](const QByteArray& r) { return r.contains(basic); }),
                     requests.join("\n").constData());
        }
    }
    if (!debugLine.isEmpty() && av_log_get_level() >= AV_LOG_DEBUG)
        QVERIFY2(log.contains(debugLine), log.right(4000).constData());
    // The reason is in the interface's language, never in the library's
    // words ("Input/output error", "Connection refused").
    if (chinese)
        QVERIFY2(!told.contains(QRegularExpression("error|refused|failed", QRegularExpression::CaseInsensitiveOption)),
                 qPrintable(told));
}

QUORB_TEST_MAIN(TestSecretsOutOfSight)
#include "tst_secretsoutofsight.moc"
