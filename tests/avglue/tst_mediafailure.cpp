// The reasons behind FFmpeg's and the system's error codes, as the operator
// is told them.

#include "avglue/mediafailure.h"
#include "support/testsupport.h"

#include <QtTest>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
}

#include <cerrno>

// Checks how failures are named for the operator, by table-driven QtTest cases. There are two
// checks. The first maps a bare FFmpeg error code through failureReasonFor. The second reads the
// lines the library logged for a connection, together with its final error code, through
// failureReasonFromLog. Each _data slot builds a table, and its partner slot runs once per row,
// fetches the columns by name and compares the reason it gets with the row's expected one.
class TestMediaFailure : public QObject {
    Q_OBJECT
private slots:
    void reasonOfAnError_data();
    void reasonOfAnError();
    void reasonInTheLibrarysLines_data();
    void reasonInTheLibrarysLines();
};

// Each row pairs an error code with the reason it must give. The code is either AVERROR of a
// system errno value or one of FFmpeg's own tags. Many codes share one reason, for example ENOENT,
// ENOTDIR, ESTALE and ENODEV all count as NotFound.
void TestMediaFailure::reasonOfAnError_data()
{
    QTest::addColumn<int>("error");
    QTest::addColumn<FailureReason>("reason");
    QTest::newRow("connection refused") << AVERROR(ECONNREFUSED) << FailureReason::ConnectionRefused;
    QTest::newRow("timed out") << AVERROR(ETIMEDOUT) << FailureReason::TimedOut;
    QTest::newRow("no such file") << AVERROR(ENOENT) << FailureReason::NotFound;
    QTest::newRow("a folder on the way is a file") << AVERROR(ENOTDIR) << FailureReason::NotFound;
    QTest::newRow("network share gone") << AVERROR(ESTALE) << FailureReason::NotFound;
    QTest::newRow("drive removed") << AVERROR(ENODEV) << FailureReason::NotFound;
    QTest::newRow("access denied") << AVERROR(EACCES) << FailureReason::NoPermission;
    QTest::newRow("not permitted") << AVERROR(EPERM) << FailureReason::NoPermission;
    QTest::newRow("read-only disk") << AVERROR(EROFS) << FailureReason::NoPermission;
    QTest::newRow("disk full") << AVERROR(ENOSPC) << FailureReason::DiskFull;
    QTest::newRow("quota") << AVERROR(EDQUOT) << FailureReason::DiskFull;
    // Every FFmpeg "not found" tag except a missing protocol counts as Unsupported; a missing
    // protocol gets its own UnknownProtocol reason.
    QTest::newRow("garbage bytes") << AVERROR_INVALIDDATA << FailureReason::Unsupported;
    QTest::newRow("no demuxer") << AVERROR_DEMUXER_NOT_FOUND << FailureReason::Unsupported;
    QTest::newRow("no decoder") << AVERROR_DECODER_NOT_FOUND << FailureReason::Unsupported;
    QTest::newRow("no stream") << AVERROR_STREAM_NOT_FOUND << FailureReason::Unsupported;
    QTest::newRow("no protocol") << AVERROR_PROTOCOL_NOT_FOUND << FailureReason::UnknownProtocol;
    QTest::newRow("not implemented in FFmpeg") << AVERROR_PATCHWELCOME << FailureReason::Unsupported;
    QTest::newRow("HTTP 404") << AVERROR_HTTP_NOT_FOUND << FailureReason::NotFoundOnServer;
    // HTTP 401 and 403 both count as a refused key, while 400 and any other 4xx fall in with
    // server errors.
    QTest::newRow("HTTP 401") << AVERROR_HTTP_UNAUTHORIZED << FailureReason::KeyRefused;
    QTest::newRow("HTTP 403") << AVERROR_HTTP_FORBIDDEN << FailureReason::KeyRefused;
    QTest::newRow("HTTP 5xx") << AVERROR_HTTP_SERVER_ERROR << FailureReason::ServerError;
    QTest::newRow("HTTP 400") << AVERROR_HTTP_BAD_REQUEST << FailureReason::ServerError;
    QTest::newRow("HTTP other 4xx") << AVERROR_HTTP_OTHER_4XX << FailureReason::ServerError;
    // An unresolved name comes back as a plain input/output error too: the
    // opener that can look the name up tells it apart.
    QTest::newRow("input/output error") << AVERROR(EIO) << FailureReason::InputOutputError;
    QTest::newRow("connection reset") << AVERROR(ECONNRESET) << FailureReason::ConnectionClosed;
    QTest::newRow("broken pipe") << AVERROR(EPIPE) << FailureReason::ConnectionClosed;
    QTest::newRow("connection aborted") << AVERROR(ECONNABORTED) << FailureReason::ConnectionClosed;
    QTest::newRow("invalid argument") << AVERROR(EINVAL) << FailureReason::InvalidArgument;
    QTest::newRow("no route") << AVERROR(EHOSTUNREACH) << FailureReason::NetworkUnreachable;
    QTest::newRow("no route to the network") << AVERROR(ENETUNREACH) << FailureReason::NetworkUnreachable;
    QTest::newRow("network down") << AVERROR(ENETDOWN) << FailureReason::NetworkUnreachable;
    QTest::newRow("out of memory") << AVERROR(ENOMEM) << FailureReason::OutOfMemory;
    QTest::newRow("port taken") << AVERROR(EADDRINUSE) << FailureReason::AddressInUse;
    QTest::newRow("end of data") << AVERROR_EOF << FailureReason::EndedEarly;
    // A system error with no reason of its own, such as EXDEV, falls to Other, as does FFmpeg's
    // internal-bug code.
    QTest::newRow("a system error without words") << AVERROR(EXDEV) << FailureReason::Other;
    QTest::newRow("FFmpeg's own error") << AVERROR_BUG << FailureReason::Other;
    // Zero, meaning no error at all, has no reason of its own and also gives Other.
    QTest::newRow("no error") << 0 << FailureReason::Other;
}

// QFETCH takes each column by the name and type given to addColumn, so the two must match exactly
// or the fetch fails.
void TestMediaFailure::reasonOfAnError()
{
    QFETCH(int, error);
    QFETCH(FailureReason, reason);
    QCOMPARE(failureReasonFor(error), reason);
}

using Lines = std::vector<av::LoggedLine>;
// Lines has to be registered as a metatype so it can serve as a QTest column in addColumn<Lines>.
Q_DECLARE_METATYPE(Lines)

// Lines as FFmpeg 5.1 with GnuTLS logs them for a connection, and the error
// code the connection ended with.
void TestMediaFailure::reasonInTheLibrarysLines_data()
{
    QTest::addColumn<Lines>("lines");
    QTest::addColumn<int>("error");
    QTest::addColumn<FailureReason>("reason");
    // EIO is the only code the TLS rows end with, so the logged lines alone must tell these
    // reasons apart.
    const int io = AVERROR(EIO);
    // A tls-logged error about verification or a hostname mismatch means the certificate was not
    // verified, while other tls errors below mean the handshake itself failed.
    QTest::newRow("certificate signed by nobody trusted")
        << Lines{{"tls", AV_LOG_ERROR, "Peer certificate failed verification"},
                 {"rtmps", AV_LOG_ERROR, "Cannot open connection tls://127.0.0.1:1936"}}
        << io << FailureReason::CertificateNotVerified;
    QTest::newRow("certificate for another name")
        << Lines{{"tls", AV_LOG_ERROR, "The certificate's owner does not match hostname studio.example"}} << io
        << FailureReason::CertificateNotVerified;
    QTest::newRow("plain server behind a TLS address")
        << Lines{{"tls", AV_LOG_ERROR, "Error in the pull function."},
                 {"tls", AV_LOG_ERROR, "IO error: Connection timed out"},
                 {"rtmps", AV_LOG_ERROR, "Cannot open connection tls://127.0.0.1:1935"}}
        << io << FailureReason::TlsHandshakeFailed;
    QTest::newRow("a server that closes during the handshake")
        << Lines{{"tls", AV_LOG_ERROR, "The TLS connection was non-properly terminated."}} << io
        << FailureReason::TlsHandshakeFailed;
    // The error code says these well enough.
    QTest::newRow("no TLS in it")
        << Lines{{"tcp", AV_LOG_ERROR, "Connection to tcp://127.0.0.1:1935 failed: Connection refused"},
                 {"http", AV_LOG_ERROR, "HTTP error 403 Forbidden"}}
        << io << FailureReason::Other;
    // With nothing logged and a plain input/output error, there is nothing to read, so the reason
    // is Other.
    QTest::newRow("nothing logged") << Lines{} << io << FailureReason::Other;

    // FFmpeg's RTMP client, its debug lines included, each with the context
    // that logged it.
    const void* rtmp = reinterpret_cast<const void*>(0x1000);
    // These addresses differ so each line can carry the context that logged it: rtmp for the
    // connection under test, tcp for its socket and other for a separate RTMP connection.
    const void* tcp = reinterpret_cast<const void*>(0x2000);
    const void* other = reinterpret_cast<const void*>(0x3000);
    // The handshake runs only as far as the server's "Proto" line, the point where the connect
    // request has been made.
    const Lines handshake{{"rtmp", AV_LOG_DEBUG, "Handshaking...", rtmp},
                          {"tcp", AV_LOG_DEBUG, "Successfully connected to 127.0.0.1 port 1935", tcp},
                          {"rtmp", AV_LOG_DEBUG, "Server version 13.14.10.13", rtmp},
                          {"rtmp", AV_LOG_DEBUG, "Proto = rtmp, path = /live/key, app = live, fname = key", rtmp}};
    // This carries on from the handshake through the publish sequence, ending once the publish
    // command has been sent.
    Lines publishAsked = handshake;
    for (const char* line : {"Window acknowledgement size = 5000000", "Releasing stream...", "FCPublish stream...",
                             "Creating stream...", "Sending publish command for 'key'"})
        publishAsked.push_back({"rtmp", AV_LOG_DEBUG, line, rtmp});
    Lines nameTaken = publishAsked;
    // With EPERM, the server's "Already publishing" words mean another publisher holds the stream
    // name.
    nameTaken.push_back({"rtmp", AV_LOG_ERROR, "Server error: Already publishing", rtmp});
    QTest::newRow("RTMP stream name held by another publisher") << nameTaken << AVERROR(EPERM)
                                                                << FailureReason::StreamNameInUse;
    Lines badName = publishAsked;
    // This line is logged under the "rtmps" name but by the same rtmp context; the bare BadName
    // status code still means the name is in use.
    badName.push_back({"rtmps", AV_LOG_ERROR, "Server error: NetStream.Publish.BadName", rtmp});
    QTest::newRow("RTMPS server that gives its status code alone")
        << badName << AVERROR(EPERM) << FailureReason::StreamNameInUse;
    Lines ownWords = publishAsked;
    // Server words the code does not recognize after the publish request mean the stream was
    // refused. The same kind of words after the handshake alone mean the connection was refused.
    ownWords.push_back({"rtmp", AV_LOG_ERROR, "Server error: Publishing is paused for maintenance", rtmp});
    QTest::newRow("RTMP server refuses the publish in its own words")
        << ownWords << AVERROR(EPERM) << FailureReason::StreamRefused;
    Lines connectWords = handshake;
    connectWords.push_back({"rtmp", AV_LOG_ERROR, "Server error: Connection failed: Application rejected connection.", rtmp});
    QTest::newRow("RTMP server refuses the connect request in its own words")
        << connectWords << AVERROR(EPERM) << FailureReason::ServerRefusedConnection;
    // With EIO and no server error line, the last step logged decides the reason. After the
    // publish command it is a refused key, and after the Proto line a refused connection. After
    // only the first two handshake lines it is Other.
    QTest::newRow("RTMP server closes at the publish request")
        << publishAsked << io << FailureReason::KeyRefused;
    QTest::newRow("RTMP server closes at the connect request")
        << handshake << io << FailureReason::ServerRefusedConnection;
    QTest::newRow("RTMP server that hung up in the handshake")
        << Lines{handshake.begin(), handshake.begin() + 2} << io << FailureReason::Other;
    // A time-out says enough by itself, so even after the publish request the reason stays Other.
    QTest::newRow("RTMP publish request unanswered until the time-out")
        << publishAsked << AVERROR(ETIMEDOUT) << FailureReason::Other;
    // Another RTMP context's words are not this connection's: the one that
    // logged last is read.
    Lines earlier{{"rtmp", AV_LOG_ERROR, "Server error: Already publishing", other}};
    // The other context's refusal comes first and this connection's lines follow. So the last
    // logging context is the one read, and its silent close after publish gives a refused key.
    earlier.insert(earlier.end(), publishAsked.begin(), publishAsked.end());
    QTest::newRow("an earlier RTMP connection's refusal") << earlier << io << FailureReason::KeyRefused;
    // At the debug level FFmpeg's TLS layer speaks on every connection: only
    // its warnings and errors tell a TLS failure.
    Lines overTls{{"tls", AV_LOG_DEBUG, "TLS handshake done", tcp}};
    // A TLS debug line at the start, from the socket context, must not turn an RTMP close into a
    // TLS failure.
    overTls.insert(overTls.end(), publishAsked.begin(), publishAsked.end());
    QTest::newRow("RTMPS server closes at the publish request") << overTls << io << FailureReason::KeyRefused;
}

// Runs once per row, so each table row gets its own pass or fail.
void TestMediaFailure::reasonInTheLibrarysLines()
{
    QFETCH(Lines, lines);
    QFETCH(int, error);
    QFETCH(FailureReason, reason);
    QCOMPARE(failureReasonFromLog(lines, error), reason);
}

QUORB_TEST_MAIN(TestMediaFailure)
#include "tst_mediafailure.moc"
