/*
 * Serves scripted HTTP replies to loopback clients. Each accepted socket gathers bytes until a
 * full request head arrives, the request path picks a Route (an unknown path gets a 404), and the
 * reply is written according to the route's behaviour. Streamed bodies go out in chunks, refilled
 * on bytesWritten while the socket's backlog is small, until the set length is sent and the
 * connection is closed. A socket's pending buffer and stream entry are dropped when it
 * disconnects, and counters track open and closed connections and streamed bytes.
 */
#include "support/fakeupdateserver.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

#include <algorithm>

namespace testsupport {

namespace {
// What a stalled download promises beyond the bytes it sends.
constexpr qint64 kStallPromise = 64 * 1024 * 1024;
// A streamed body is refilled while the socket holds less than this.
constexpr qint64 kStreamBacklog = 1024 * 1024;
constexpr int kStreamChunk = 64 * 1024;

// Built once on first use and reused for every write, so a streamed body of any length costs only
// this one chunk of memory.
const QByteArray& streamChunk()
{
    static const QByteArray chunk = [] {
        QByteArray bytes(kStreamChunk, Qt::Uninitialized);
        for (int i = 0; i < bytes.size(); ++i)
            bytes[i] = char(i * 31 + 7);
        return bytes;
    }();
    return chunk;
}
}

FakeUpdateServer::FakeUpdateServer()
    : m_server(new QTcpServer(this))
{
    connect(m_server, &QTcpServer::newConnection, this, &FakeUpdateServer::onConnection);
}

FakeUpdateServer::~FakeUpdateServer() = default;

bool FakeUpdateServer::listen()
{
    // Port 0 lets the system pick a free port; port() reports it once listen has succeeded.
    return m_server->listen(QHostAddress::LocalHost, 0);
}

quint16 FakeUpdateServer::port() const
{
    return m_server->serverPort();
}

QString FakeUpdateServer::url(const QString& path) const
{
    return QStringLiteral("http://127.0.0.1:%1%2").arg(port()).arg(path);
}

void FakeUpdateServer::onConnection()
{
    while (QTcpSocket* socket = m_server->nextPendingConnection()) {
        // Parented to the server, so sockets still open are deleted along with it.
        socket->setParent(this);
        ++m_open;
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadable(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            --m_open;
            ++m_closed;
            m_lastClose.start();
            // Drops the socket's state, so a later socket that reuses the same address does not
            // inherit it.
            m_pending.remove(socket);
            m_streams.remove(socket);
            socket->deleteLater();
        });
    }
}

void FakeUpdateServer::onReadable(QTcpSocket* socket)
{
    // operator[] creates an empty buffer on a socket's first read.
    QByteArray& buffer = m_pending[socket];
    buffer += socket->readAll();
    const int end = buffer.indexOf("\r\n\r\n");
    // Waits for more data until the blank line that ends the head has arrived; any bytes after the
    // head stay in the buffer.
    if (end < 0)
        return;
    const QByteArray head = buffer.left(end);
    buffer.remove(0, end + 4);
    m_heads << head;
    // The path is the second word of the request line, taken as sent: with "GET /a?b HTTP/1.1" it
    // is "/a?b", which does not match a route set for "/a".
    const QList<QByteArray> requestLine = head.left(head.indexOf("\r\n")).split(' ');
    const QString path = requestLine.size() > 1 ? QString::fromLatin1(requestLine[1]) : QString();
    const Route route = m_routes.value(path, Route{404, "not found", Behaviour::Answer});
    // Silent reads the request and never answers, leaving the connection open.
    if (route.behaviour == Behaviour::Silent)
        return;
    const bool streamed = route.behaviour == Behaviour::Stream;
    // Stall announces its body plus 64 MiB, so a 10-byte body gives a Content-Length of 67108874
    // and the client keeps waiting for bytes that never come.
    const qint64 length = streamed ? route.streamLength
                                   : route.body.size() + (route.behaviour == Behaviour::Stall ? kStallPromise : 0);
    QByteArray reply = "HTTP/1.1 " + QByteArray::number(route.status) + (route.status == 200 ? " OK" : route.status == 404 ? " Not Found" : " Error") + "\r\n"
                       "Content-Type: application/octet-stream\r\n";
    // Without a length, the client finds the end of a streamed body only when the server closes
    // the connection.
    if (!streamed || route.announceLength)
        reply += "Content-Length: " + QByteArray::number(length) + "\r\n";
    // Stall leaves out Connection: close and never disconnects, so the connection stays open.
    if (route.behaviour != Behaviour::Stall)
        reply += "Connection: close\r\n";
    reply += "\r\n";
    if (!streamed)
        reply += route.body;
    socket->write(reply);
    if (streamed) {
        m_streams.insert(socket, length);
        connect(socket, &QTcpSocket::bytesWritten, this, [this, socket] { feedStream(socket); });
        // Starts the body at once; later chunks follow as bytesWritten reports progress.
        feedStream(socket);
    } else if (route.behaviour == Behaviour::Answer) {
        // Answer closes after the reply; disconnectFromHost lets the written data go out before
        // closing.
        socket->disconnectFromHost();
    }
}

void FakeUpdateServer::feedStream(QTcpSocket* socket)
{
    auto left = m_streams.find(socket);
    if (left == m_streams.end())
        return;
    // Keeps at most about 1 MiB queued, so a client that stops reading halts the stream instead of
    // making it pile up in memory.
    while (*left > 0 && socket->bytesToWrite() < kStreamBacklog) {
        const qint64 n = std::min<qint64>(*left, kStreamChunk);
        socket->write(streamChunk().constData(), n);
        *left -= n;
        m_streamed += n;
    }
    // A streamLength of zero reaches this on the first call, closing right after the head.
    if (*left == 0) {
        m_streams.erase(left);
        socket->disconnectFromHost();
    }
}

} // namespace testsupport
