// Why a stream destination cannot connect, as the library found it, against
// real servers: an HTTP server that refuses the publish with 403, RTMPS sent
// to a port that speaks plain RTMP, RTMPS servers whose certificate is
// signed by nobody or by an authority the program was told to trust, and an
// nginx-rtmp that refuses the publish (its publish hook answers 403, another
// publisher holds the stream name, no application by the address's path).
// A certificate that cannot be verified never lets the stream (and its key)
// through. Destinations refused at once for different reasons are each told
// their own.

#include "app/logging.h"
#include "avglue/mediafailure.h"
#include "output/ffmpegencodersink.h"
#include "support/encodersinkdriver.h"
#include "support/nginxrtmp.h"
#include "support/proxypeers.h"
#include "support/streamreceivers.h"
#include "support/testsupport.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <thread>

using namespace testsupport;

Q_DECLARE_METATYPE(FailureReason)

namespace {

enum class Server {
    Refuses403,
    PlainRtmpPort,
    SelfSignedTls,
    TrustedTls,
    RtmpHookRefuses, // nginx-rtmp's on_publish answered 403
    RtmpNameTaken,   // another publisher sends under the stream key
    RtmpNoApplication,
};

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

// Starts the refusing HTTP server; its port, 0 when it did not start.
quint16 startRefusingServer(PeerProcess& peer, const QTemporaryDir& dir)
{
    const QString script = dir.filePath("refuse.py");
    QFile f(script);
    if (!f.open(QIODevice::WriteOnly) || f.write(kRefusingServer) <= 0)
        return 0;
    f.close();
    const quint16 port = freeTcpPort();
    return peer.start("python3", {script, QString::number(port)}, port) ? port : 0;
}

// Publishes a test picture to url from the ffmpeg CLI until stopped, and
// waits until nginx-rtmp (recording under nginxDir) took it in.
bool holdStreamName(PeerProcess& publisher, const QString& url, const QString& nginxDir)
{
    if (!publisher.start("ffmpeg",
                         {"-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                          "testsrc2=size=160x120:rate=25", "-c:v", "libx264", "-preset", "ultrafast", "-g", "25",
                          "-f", "flv", url},
                         0, PeerProcess::Wait::None))
        return false;
    QElapsedTimer waited;
    waited.start();
    while (nginxRecordings(nginxDir).isEmpty() && waited.elapsed() < kEventuallyMs && publisher.running())
        QTest::qWait(50);
    return !nginxRecordings(nginxDir).isEmpty();
}

QString reasonsOf(const StatusRecorder& statuses, int row)
{
    QStringList told;
    for (const StatusRecorder::Entry& e : statuses.entries()) {
        if (e.row == row)
            told << (e.word == "reconnecting" ? QString("reconnecting (reason %1, error %2)")
                                                    .arg(int(e.problem.reason))
                                                    .arg(e.problem.error)
                                              : e.word);
    }
    return told.join(", ");
}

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
    void eachDestinationIsToldItsOwnRefusal();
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
    QTest::newRow("RTMP server's publish hook answers 403")
        << Server::RtmpHookRefuses << false << FailureReason::KeyRefused;
    QTest::newRow("RTMP stream key held by another publisher")
        << Server::RtmpNameTaken << false << FailureReason::StreamNameInUse;
    QTest::newRow("RTMP server without the address's application")
        << Server::RtmpNoApplication << false << FailureReason::ServerRefusedConnection;
}

void TestDestinationReasons::reasonIsTheLibrarys()
{
    QFETCH(Server, server);
    QFETCH(bool, online);
    QFETCH(FailureReason, reason);
    QTemporaryDir dir;
    PeerProcess peer, hook, holder;
    QString url;
    QString muxer = "flv";
    if (server == Server::Refuses403) {
        const quint16 port = startRefusingServer(peer, dir);
        if (port == 0)
            QFAIL(qPrintable("the refusing HTTP server did not start: " + peer.errorString()));
        url = QString("http://127.0.0.1:%1/feed.ts").arg(port);
        muxer = "mpegts";
    } else if (server == Server::RtmpHookRefuses || server == Server::RtmpNameTaken
               || server == Server::RtmpNoApplication) {
        QString onPublish;
        if (server == Server::RtmpHookRefuses) {
            const quint16 port = startRefusingServer(hook, dir);
            if (port == 0)
                QFAIL(qPrintable("the refusing HTTP server did not start: " + hook.errorString()));
            onPublish = QString("http://127.0.0.1:%1/on_publish").arg(port);
        }
        const NginxRtmpPorts ports{freeTcpPort(), 0};
        if (!startNginxRtmp(peer, dir.filePath("nginx"), ports, onPublish))
            QFAIL(qPrintable("nginx-rtmp did not start: " + peer.errorString()));
        url = QString("rtmp://127.0.0.1:%1/%2/key").arg(ports.rtmp).arg(server == Server::RtmpNoApplication ? "nosuchapp" : "live");
        if (server == Server::RtmpNameTaken && !holdStreamName(holder, url, dir.filePath("nginx")))
            QFAIL(qPrintable("the first publisher did not get in: " + QString::fromUtf8(holder.output())));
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

// Three destinations on one nginx-rtmp at once: one whose stream key
// another publisher holds, one naming no application of the server, one
// that gets in. Each row is told its own, every time it tries.
void TestDestinationReasons::eachDestinationIsToldItsOwnRefusal()
{
    QTemporaryDir dir;
    PeerProcess nginx, holder;
    const NginxRtmpPorts ports{freeTcpPort(), 0};
    if (!startNginxRtmp(nginx, dir.filePath("nginx"), ports))
        QFAIL(qPrintable("nginx-rtmp did not start: " + nginx.errorString()));
    const QString base = QString("rtmp://127.0.0.1:%1/").arg(ports.rtmp);
    if (!holdStreamName(holder, base + "live/taken", dir.filePath("nginx")))
        QFAIL(qPrintable("the first publisher did not get in: " + QString::fromUtf8(holder.output())));

    PublishingSink p;
    QVERIFY(p.configure(QString(), {StreamTarget{base + "live/taken", "flv", 0},
                                    StreamTarget{base + "nosuchapp/key", "flv", 1},
                                    StreamTarget{base + "live/free", "flv", 2}}));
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
    for (int row : {0, 1}) {
        const int first = statuses.waitFor(row, "reconnecting", kEventuallyMs);
        QVERIFY2(statuses.waitFor(row, "reconnecting", kEventuallyMs, first) > first, qPrintable(reasonsOf(statuses, row)));
    }
    QVERIFY2(statuses.waitFor(2, "online", kEventuallyMs) >= 0, qPrintable(reasonsOf(statuses, 2)));
    finish = true;
    join.dismiss();
    encodeThread.join();
    const FailureReason expected[] = {FailureReason::StreamNameInUse, FailureReason::ServerRefusedConnection};
    for (const StatusRecorder::Entry& e : statuses.entries()) {
        if (e.word != "reconnecting")
            continue;
        QVERIFY2(e.row < 2 && e.problem.reason == expected[e.row], qPrintable(reasonsOf(statuses, e.row)));
    }
}

QUORB_TEST_MAIN(TestDestinationReasons)
#include "tst_destinationreasons.moc"
