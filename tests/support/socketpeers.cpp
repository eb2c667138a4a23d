/*
 * Provides blocking loopback sockets for tests: client helpers that send, read against deadlines
 * and wait for a close, and servers built on LoopbackServer, whose accept thread hands each
 * connection to a subclass's serve() on a thread of its own. Every wait polls in steps of at most
 * 100 ms or against a deadline, so a stop request or a silent peer cannot block a test for good.
 * Client descriptors and threads are registered under one mutex, so stop() can shut each socket
 * down, join its thread and only then close the descriptor.
 */
#include "support/socketpeers.h"

#include <QDir>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0, so callers can treat 0 as "expired" and never hand poll a negative timeout, which
// would wait forever.
int msLeft(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? int(left) : 0;
}

// True when poll reports the descriptor readable, hung up or in error, in all of which the next
// recv returns at once; false on timeout or a failed poll.
bool waitIn(int fd, int ms)
{
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
}

// With a pause, each byte goes out in its own send followed by the pause, so the peer sees the
// reply split over many reads; a 10-byte reply at 50 ms takes about half a second.
void sendPaced(int fd, const QByteArray& data, int pauseMs)
{
    if (pauseMs <= 0) {
        sendAllBytes(fd, data);
        return;
    }
    for (char c : data) {
        ::send(fd, &c, 1, MSG_NOSIGNAL);
        std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    }
}

// Echo until the client ends its side; false when it reset or we stop.
void echo(int fd, const std::atomic<bool>& stop)
{
    char buf[65536];
    while (!stop.load()) {
        if (!waitIn(fd, 100))
            continue;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return;
        if (!sendAllBytes(fd, QByteArray::fromRawData(buf, int(n))))
            return;
    }
}

} // namespace

int connectLoopback(std::uint16_t port, const char* address)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &a.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Loops because send may take only part of the data; EINTR retries, while zero or any other error
// gives false. MSG_NOSIGNAL makes a write to a closed peer fail with an error instead of raising
// SIGPIPE.
bool sendAllBytes(int fd, const QByteArray& data)
{
    qsizetype sent = 0;
    while (sent < data.size()) {
        const ssize_t n = ::send(fd, data.constData() + sent, size_t(data.size() - sent), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += n;
    }
    return true;
}

// Each recv asks for no more than is still missing, so bytes past `count` stay in the socket for
// the next read; the result is short when the deadline passed or the peer closed.
QByteArray receiveBytes(int fd, int count, int timeoutMs)
{
    QByteArray out;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    char buf[65536];
    while (out.size() < count) {
        const int left = msLeft(deadline);
        if (left == 0 || !waitIn(fd, left))
            break;
        const ssize_t n = ::recv(fd, buf, std::min<size_t>(sizeof buf, size_t(count - out.size())), 0);
        if (n <= 0)
            break;
        out.append(buf, int(n));
    }
    return out;
}

// Both flags are cleared first: a timeout leaves *closed false, an end of stream or error sets it,
// and *reset is true only when recv failed with ECONNRESET.
QByteArray receiveUntilClosed(int fd, int timeoutMs, bool* closed, bool* reset)
{
    QByteArray out;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    char buf[65536];
    if (closed)
        *closed = false;
    if (reset)
        *reset = false;
    for (;;) {
        const int left = msLeft(deadline);
        if (left == 0 || !waitIn(fd, left))
            break;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (closed)
                *closed = true;
            if (reset)
                *reset = n < 0 && errno == ECONNRESET;
            break;
        }
        out.append(buf, int(n));
    }
    return out;
}

void closeFd(int fd)
{
    if (fd >= 0)
        ::close(fd);
}

int openDescriptorCount() { return int(QDir("/proc/self/fd").entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System).size()); }

// Binding to port 0 lets the kernel choose a free port, read back with getsockname; with no
// listen(), connections to it are refused. m_port stays 0 when any step failed.
RefusingPort::RefusingPort()
{
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0
        && ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        m_port = ntohs(a.sin_port);
}

RefusingPort::~RefusingPort() { closeFd(m_fd); }

LoopbackServer::~LoopbackServer() { stop(); }

// Port 0 asks for an ephemeral port, and m_port is read back either way; SO_REUSEADDR lets a fixed
// port be bound again right after an earlier test closed it. The accept thread starts only once
// every step succeeded.
bool LoopbackServer::listen(std::uint16_t port)
{
    m_listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listenFd < 0)
        return false;
    const int one = 1;
    ::setsockopt(m_listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(m_listenFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(m_listenFd, 64) != 0
        || ::getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(m_listenFd);
        m_listenFd = -1;
        return false;
    }
    m_port = ntohs(a.sin_port);
    m_acceptThread = std::thread(&LoopbackServer::acceptLoop, this);
    return true;
}

void LoopbackServer::acceptLoop()
{
    while (!m_stop.load()) {
        if (!waitIn(m_listenFd, 100))
            continue;
        const int client = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        m_accepted.fetch_add(1);
        std::lock_guard lock(m_clientsMutex);
        m_clientFds.push_back(client);
        m_clientThreads.emplace_back([this, client] { serve(client); });
    }
}

// Order matters: joining the accept thread first means no client is added after the lists are
// taken; shutdown wakes serve threads blocked on their sockets; threads are joined outside the
// lock, and only then are the descriptors closed, so no thread uses a closed or reused one. A
// second call finds nothing left to do.
void LoopbackServer::stop()
{
    m_stop.store(true);
    if (m_acceptThread.joinable())
        m_acceptThread.join();
    std::vector<std::thread> threads;
    std::vector<int> fds;
    {
        std::lock_guard lock(m_clientsMutex);
        for (int fd : m_clientFds)
            ::shutdown(fd, SHUT_RDWR);
        threads.swap(m_clientThreads);
        fds.swap(m_clientFds);
    }
    for (auto& t : threads)
        t.join();
    for (int fd : fds)
        ::close(fd);
    if (m_listenFd >= 0)
        ::close(m_listenFd);
    m_listenFd = -1;
}

void EchoServer::serve(int client)
{
    echo(client, stopFlag());
    if (!trailer.isEmpty())
        sendAllBytes(client, trailer);
    ::shutdown(client, SHUT_WR); // closed by stop(), after this thread ends
}

// The head is read one byte at a time, so no body byte is consumed before Content-Length is known;
// head and body share one 10-second deadline.
void HttpFileServer::serve(int client)
{
    QByteArray request;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!request.contains("\r\n\r\n") && msLeft(deadline) > 0) {
        const QByteArray part = receiveBytes(client, 1, msLeft(deadline));
        if (part.isEmpty())
            break;
        request += part;
    }
    const qsizetype headEnd = request.indexOf("\r\n\r\n");
    // Searched in a lowered copy so any capitalisation matches; lowering keeps byte offsets, so
    // lengthAt indexes the original too. 15 is the length of "content-length:": for
    // "Content-Length: 42\r\n" the mid gives " 42", trimmed to 42.
    const qsizetype lengthAt = request.toLower().indexOf("content-length:");
    if (headEnd >= 0 && lengthAt >= 0 && lengthAt < headEnd) {
        const int length = request.mid(lengthAt + 15, request.indexOf("\r\n", lengthAt) - lengthAt - 15).trimmed().toInt();
        const int have = int(request.size() - headEnd - 4);
        if (length > have)
            request += receiveBytes(client, length - have, msLeft(deadline));
    }
    {
        std::lock_guard lock(m_requestsMutex);
        m_requests.append(request);
    }
    const QByteArray head = "HTTP/1.1 " + status + "\r\n" + moreHeaders + "Content-Type: " + contentType
        + "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n";
    sendAllBytes(client, head + body);
    ::shutdown(client, SHUT_WR);
}

QList<QByteArray> HttpFileServer::requests() const
{
    std::lock_guard lock(m_requestsMutex);
    return m_requests;
}

QByteArray ScriptedSocksServer::greeting() const
{
    std::lock_guard lock(m_recordMutex);
    return m_greeting;
}

QByteArray ScriptedSocksServer::request() const
{
    std::lock_guard lock(m_recordMutex);
    return m_request;
}

// The greeting is read as exactly three bytes within 3 s and recorded whatever arrived. A short
// greeting, an empty methodReply, or any methodReply other than the two-byte default ends in
// holdOpen's silence.
void ScriptedSocksServer::serve(int client)
{
    const QByteArray hello = receiveBytes(client, 3, 3000);
    {
        std::lock_guard lock(m_recordMutex);
        m_greeting = hello;
    }
    const auto holdOpen = [&] {
        // Silence: keep the connection until the client leaves or we stop.
        while (!stopFlag().load()) {
            if (waitIn(client, 100)) {
                char c;
                if (::recv(client, &c, 1, 0) <= 0)
                    return;
            }
        }
    };
    if (hello.size() != 3 || methodReply.isEmpty())
        return holdOpen();
    sendPaced(client, methodReply, dribbleMs);
    if (methodReply != QByteArray("\x05\x00", 2))
        return holdOpen();
    // The first five bytes are read, then the fifth is taken as a count and that many bytes plus
    // two more are read: a fifth byte of 9 means 11 more, 16 in all.
    QByteArray req = receiveBytes(client, 5, 3000);
    if (req.size() == 5)
        req += receiveBytes(client, static_cast<unsigned char>(req[4]) + 2, 3000);
    {
        std::lock_guard lock(m_recordMutex);
        m_request = req;
    }
    if (connectReply.isEmpty())
        return holdOpen();
    sendPaced(client, connectReply, dribbleMs);
    echo(client, stopFlag());
    if (!trailer.isEmpty())
        sendAllBytes(client, trailer);
    ::shutdown(client, SHUT_WR);
}

} // namespace testsupport
