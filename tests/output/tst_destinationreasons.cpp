// Why a stream destination cannot connect, as the library found it, against
// real servers: an HTTP server that refuses the publish with 403, RTMPS sent
// to a port that speaks plain RTMP, and RTMPS servers whose certificate is
// signed by nobody or by an authority the program was told to trust. A
// certificate that cannot be verified never lets the stream (and its key)
// through.

#include "app/logging.h"
#include "avglue/mediafailure.h"
#include "output/ffmpegencodersink.h"
#include "support/encodersinkdriver.h"
#include "support/nginxrtmp.h"
#include "support/proxypeers.h"
#include "support/streamreceivers.h"
#include "support/testsupport.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <thread>

using namespace testsupport;

Q_DECLARE_METATYPE(FailureReason)

namespace {

enum class Server { Refuses403, PlainRtmpPort, SelfSignedTls, TrustedTls };

// An HTTP server that answers every publish with 403 Forbidden once it has
// read the request's headers, as a server refusing the address or its
// credentials does.
constexpr char kRefusingServer[] = R"(import http.server, sys
class Refuse(http.server.BaseHTTPRequestHandler):
    def refuse(self):
        self.send_response(403)
        self.send_header("Content-Length", "0")
        self.send_header("Connection", "close")
        self.end_headers()
    do_POST = do_PUT = refuse
    def log_message(self, *args):
        pass
http.server.HTTPServer(("127.0.0.1", int(sys.argv[1])), Refuse).serve_forever()
)";

} // namespace
Q_DECLARE_METATYPE(Server)

class TestDestinationReasons : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        clearProxyConfiguration();
        // The library's lines reach the reasons through the program's log hook.
        initLogging();
    }
    void cleanupTestCase() { shutdownLogging(); }
    void reasonIsTheLibrarys_data();
    void reasonIsTheLibrarys();
};

void TestDestinationReasons::reasonIsTheLibrarys_data()
{
    QTest::addColumn<Server>("server");
    QTest::addColumn<bool>("online");
    QTest::addColumn<FailureReason>("reason"); // when not online

    QTest::newRow("HTTP server answers 403") << Server::Refuses403 << false << FailureReason::KeyRefused;
    QTest::newRow("RTMPS to a plain RTMP port") << Server::PlainRtmpPort << false << FailureReason::TlsHandshakeFailed;
    QTest::newRow("RTMPS, self-signed certificate")
        << Server::SelfSignedTls << false << FailureReason::CertificateNotVerified;
    QTest::newRow("RTMPS, certificate of a trusted authority") << Server::TrustedTls << true << FailureReason::Other;
}

void TestDestinationReasons::reasonIsTheLibrarys()
{
    QFETCH(Server, server);
    QFETCH(bool, online);
    QFETCH(FailureReason, reason);
    QTemporaryDir dir;
    PeerProcess peer;
    QString url;
    QString muxer = "flv";
    if (server == Server::Refuses403) {
        const QString script = dir.filePath("refuse.py");
        QFile f(script);
        QVERIFY(f.open(QIODevice::WriteOnly) && f.write(kRefusingServer) > 0);
        f.close();
        const quint16 port = freeTcpPort();
        if (!peer.start("python3", {script, QString::number(port)}, port))
            QFAIL(qPrintable("the refusing HTTP server did not start: " + peer.errorString()));
        url = QString("http://127.0.0.1:%1/feed.ts").arg(port);
        muxer = "mpegts";
    } else {
        const NginxRtmpPorts ports{freeTcpPort(), freeTcpPort()};
        const ServerCertificate certificate =
            server == Server::SelfSignedTls ? ServerCertificate::SelfSigned : ServerCertificate::Trusted;
        if (!startNginxRtmp(peer, dir.filePath("nginx"), ports, {}, certificate))
            QFAIL(qPrintable("nginx-rtmp did not start: " + peer.errorString()));
        url = QString("rtmps://127.0.0.1:%1/live/key")
                  .arg(server == Server::PlainRtmpPort ? ports.rtmp : ports.rtmps);
    }

    PublishingSink p;
    QVERIFY(p.configure(QString(), {StreamTarget{url, muxer, 0}}));
    std::atomic<bool> finish{false};
    SinkRun run;
    run.frames = 30 * 60;
    run.beforeFrame = [&finish](int) { return !finish.load(); };
    std::thread encodeThread([&] { runSinkOnEncodeThread(p.sink, run); });
    auto join = qScopeGuard([&] {
        finish = true;
        encodeThread.join();
    });

    const StatusRecorder& statuses = p.statuses;
    if (online) {
        QVERIFY2(statuses.waitFor(0, "online", 20000) >= 0, qPrintable(statuses.words(0).join(", ")));
        return;
    }
    // Two attempts: the reason holds for every one, and none got through.
    const int first = statuses.waitFor(0, "reconnecting", 20000);
    QVERIFY2(statuses.waitFor(0, "reconnecting", 20000, first) > first, qPrintable(statuses.words(0).join(", ")));
    finish = true;
    join.dismiss();
    encodeThread.join();
    QVERIFY2(!statuses.words(0).contains("online"), qPrintable(statuses.words(0).join(", ")));
    for (const StatusRecorder::Entry& e : statuses.entries()) {
        if (e.word == "reconnecting")
            QVERIFY2(e.problem.reason == reason,
                     qPrintable(QString("reason %1, error %2").arg(int(e.problem.reason)).arg(e.problem.error)));
    }
}

QUORB_TEST_MAIN(TestDestinationReasons)
#include "tst_destinationreasons.moc"
