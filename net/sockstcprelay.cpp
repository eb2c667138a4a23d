/*
 * Exposes a loopback IPv4 port and turns each client connection into a tunnel through a SOCKS5
 * proxy to one fixed target. start() records the proxy and target, binds an ephemeral port and
 * runs acceptLoop on its own thread. That loop sets tunnels up one at a time, keeping the sockets
 * in pendingClient and pendingUpstream until the SOCKS5 CONNECT succeeds, then hands them to an
 * ActiveConnection whose worker pumps bytes both ways. A shared stop flag, interruptAll and
 * reapConnections let stop() wake every blocked call, join every thread and only then close the
 * listener.
 */
#include "net/sockstcprelay.h"

#include "platform/posixsocket.h"
#include "platform/threadpriority.h"

#include <QByteArray>
#include <QDebug>

#include <chrono>
#include <condition_variable>

namespace {

using Clock = std::chrono::steady_clock;
using StopFlag = std::shared_ptr<std::atomic<bool>>;

// Tunnels are set up one at a time, so a burst of clients waits in the
// listen queue. A short queue (a handful) makes the kernel drop the excess
// in a burst, and those clients see their connection die with nothing
// carried; this one holds every connection a media session opens at once.
constexpr int kListenBacklog = 64;
// acceptLoop waits this long for a client before it checks the stop flag again.
constexpr int kAcceptWaitMs = 100;
constexpr int kConnectWaitMs = 100;
// A connect is waited on in 100 ms slices, 50 of them, so each proxy address gets up to 5 seconds
// and stop is seen within one slice.
constexpr int kConnectWaits = 50;
// The resolve wait is sliced the same way, so stop is noticed within 50 ms.
constexpr int kResolveWaitMs = 50;
// Bounds each step of the SOCKS5 exchange.
constexpr int kHandshakeTimeoutMs = 5000;
// Bounds how long a live tunnel's blocked call keeps a pump from seeing stop.
constexpr int kTunnelTimeoutMs = 200;
constexpr std::size_t kPumpBufferBytes = 65536;
// SOCKS5 sends the domain name's length in one byte, so no name can be longer.
constexpr int kMaxSocksNameBytes = 255;

// A missing flag counts as stopped, so nothing runs on without one.
bool stopRequested(const StopFlag& stop) { return !stop || stop->load(); }

// Shared between a waiting caller and one detached resolver thread.
struct ResolveState {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;                                  // guarded by mutex
    std::vector<PosixSocket::ResolvedAddress> addresses; // guarded by mutex
};

// getaddrinfo cannot be cancelled; the caller stops waiting when asked to
// and leaves the resolver to finish alone.
std::vector<PosixSocket::ResolvedAddress> resolveHostInterruptibly(const QString& host, std::uint16_t port,
                                                                    const StopFlag& stop)
{
    // Shared ownership lets the detached thread keep writing into the state after the caller has
    // returned early.
    auto state = std::make_shared<ResolveState>();
    // Thread owner: SocksTcpRelay
    std::thread([state, name = host.toUtf8(), port] {
        auto addresses = PosixSocket::resolve(name, port);
        // The lookup itself runs unlocked; only the handover of its result takes the mutex.
        std::lock_guard lock(state->mutex);
        state->addresses = std::move(addresses);
        state->done = true;
        state->cv.notify_all();
    }).detach();
    std::unique_lock lock(state->mutex);
    for (;;) {
        // done is checked before stop, so a result that has already arrived is returned even when
        // stop is set too.
        if (state->done)
            return state->addresses;
        if (stopRequested(stop))
            return {};
        // The timed wait matters because setting the stop flag does not notify this condition
        // variable.
        state->cv.wait_for(lock, std::chrono::milliseconds(kResolveWaitMs));
    }
}

// A deadline already passed gives 0, which the callers treat as timed out.
int remainingMs(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? int(left) : 0;
}

bool sendExact(int fd, const char* data, std::size_t length, Clock::time_point deadline)
{
    std::size_t sent = 0;
    while (sent < length) {
        const long n = PosixSocket::sendSome(fd, data + sent, length - sent);
        if (n > 0) {
            sent += std::size_t(n);
            continue;
        }
        // Zero bytes or a hard error fail at once; only a transient error waits for the socket to
        // become writable, and no longer than the deadline.
        if (n == 0 || !PosixSocket::lastErrorIsTransient())
            return false;
        const int left = remainingMs(deadline);
        if (left == 0 || PosixSocket::waitWritable(fd, left) != PosixSocket::WaitResult::Ready)
            return false;
    }
    return true;
}

// A reply may come in several segments; gathers exactly `length` bytes
// before the deadline.
bool receiveExact(int fd, char* buffer, std::size_t length, Clock::time_point deadline)
{
    std::size_t got = 0;
    while (got < length) {
        const int left = remainingMs(deadline);
        // Waiting for readability before each receive keeps every read within the deadline, which
        // is checked again on each pass.
        if (left == 0 || PosixSocket::waitReadable(fd, left) != PosixSocket::WaitResult::Ready)
            return false;
        const long n = PosixSocket::receiveSome(fd, buffer + got, length - got);
        if (n > 0)
            got += std::size_t(n);
        else if (n == 0 || !PosixSocket::lastErrorIsTransient())
            return false;
    }
    return true;
}

// Leaves the socket open and only wakes it: abortive linger makes the owner's later close a reset,
// and shutting down the receive side lets a blocked receive return.
void interruptSocket(const std::atomic<int>& socket)
{
    const int fd = socket.load();
    if (fd == PosixSocket::kInvalid)
        return;
    PosixSocket::setAbortiveLinger(fd);
    PosixSocket::shutdownReceive(fd);
}

// Copies one direction until the source ends, a send fails or stop is set.
void pumpSocket(int from, int to, StopFlag stop)
{
    std::vector<char> buffer(kPumpBufferBytes);
    for (;;) {
        if (stopRequested(stop))
            break;
        const long n = PosixSocket::receiveSome(from, buffer.data(), buffer.size());
        // A transient error loops back to the stop check; with the 200 ms tunnel timeouts this is
        // how an idle pump notices stop.
        if (n < 0 && PosixSocket::lastErrorIsTransient())
            continue;
        // Zero is the peer's orderly end; a negative count here is a hard error.
        if (n <= 0)
            break;
        long offset = 0;
        bool failed = false;
        // The whole chunk is sent before the next receive, with stop checked on each try.
        while (offset < n && !failed) {
            if (stopRequested(stop)) {
                failed = true;
                break;
            }
            const long s = PosixSocket::sendSome(to, buffer.data() + offset, std::size_t(n - offset));
            if (s < 0 && PosixSocket::lastErrorIsTransient())
                continue;
            if (s <= 0)
                failed = true;
            else
                offset += s;
        }
        if (failed)
            break;
    }
    // Pass the end of this direction on while the other may still run; a
    // stopped relay resets instead.
    if (to != PosixSocket::kInvalid && !stopRequested(stop))
        PosixSocket::shutdownSend(to);
}

} // namespace

SocksTcpRelay::SocksTcpRelay() = default;

SocksTcpRelay::~SocksTcpRelay() { stop(); }

// Calls stop() first, so reusing a relay drops the earlier listener and tunnels. Returns the bound
// port, or 0 on failure with no thread started.
std::uint16_t SocksTcpRelay::start(const QString& socksHost, std::uint16_t socksPort, const QString& destinationHost,
                                   std::uint16_t destinationPort)
{
    stop();
    proxyHost = socksHost;
    proxyPort = socksPort;
    targetHost = destinationHost;
    targetPort = destinationPort;
    // A fresh flag per start, so threads left from an earlier run keep their own.
    stopFlag = std::make_shared<std::atomic<bool>>(false);

    const int fd = PosixSocket::createTcpIPv4();
    if (fd == PosixSocket::kInvalid)
        return 0;
    // Stored before setup, so the failure path below closes it through the same exchange.
    listenSocket.store(fd);
    std::uint16_t port = 0;
    // Binding port 0 lets the kernel choose; boundPort reads the choice back and 0 there means
    // failure.
    if (PosixSocket::setReuseAddress(fd) && PosixSocket::bindLoopbackIPv4(fd, 0)
        && PosixSocket::listenOn(fd, kListenBacklog)) {
        PosixSocket::setNoDelay(fd);
        port = PosixSocket::boundPort(fd);
    }
    if (port == 0) {
        PosixSocket::closeSocket(listenSocket.exchange(PosixSocket::kInvalid));
        stopFlag.reset();
        return 0;
    }
    listenPort = port;
    // Thread owner: SocksTcpRelay
    acceptThread = std::thread(&SocksTcpRelay::acceptLoop, this, stopFlag);
    qInfo() << "SocksTcpRelay: 127.0.0.1:" << listenPort << "via"
            << QStringLiteral("%1:%2").arg(proxyHost).arg(proxyPort) << "->"
            << QStringLiteral("%1:%2").arg(targetHost).arg(targetPort);
    return listenPort;
}

void SocksTcpRelay::stop()
{
    // Interrupting first makes blocked accepts, connects and pumps return, so the joins below
    // cannot hang.
    interruptAll();
    if (acceptThread.joinable())
        acceptThread.join();
    // Joins every connection worker after resetting its sockets.
    reapConnections(true);
    // Only now is nobody left who could use the listening socket.
    PosixSocket::closeSocket(listenSocket.exchange(PosixSocket::kInvalid));
    listenPort = 0;
    stopFlag.reset();
}

void SocksTcpRelay::interruptAll()
{
    // The flag is null when the relay was never started or its start failed.
    if (stopFlag)
        stopFlag->store(true);
    const int listenFd = listenSocket.load();
    // Wakes acceptLoop's wait on the listener; the socket itself stays open until stop() closes it
    // after the join.
    if (listenFd != PosixSocket::kInvalid)
        PosixSocket::shutdownBoth(listenFd);
    {
        // Holding pendingMutex means closePending cannot close a pending socket, and its number
        // cannot be reused, between the load and the interrupt.
        std::lock_guard lock(pendingMutex);
        interruptSocket(pendingClient);
        interruptSocket(pendingUpstream);
    }
    std::lock_guard lock(connectionsMutex);
    for (const auto& c : connections) {
        // The per-connection socketMutex plays the same role against connectionWorker closing its
        // sockets.
        std::lock_guard socketLock(c->socketMutex);
        interruptSocket(c->client);
        interruptSocket(c->upstream);
    }
}

void SocksTcpRelay::closePending(std::atomic<int>& socket, bool abortive)
{
    int fd = PosixSocket::kInvalid;
    {
        // The socket is taken out under the lock but closed outside it; abortive closes send a
        // reset.
        std::lock_guard lock(pendingMutex);
        fd = socket.exchange(PosixSocket::kInvalid);
    }
    if (fd == PosixSocket::kInvalid)
        return;
    if (abortive)
        PosixSocket::setAbortiveLinger(fd);
    PosixSocket::closeSocket(fd);
}

bool SocksTcpRelay::connectToProxy(const StopFlag& stop)
{
    // An empty list, also what a stop during the lookup returns, fails with no attempt.
    const auto addresses = resolveHostInterruptibly(proxyHost, proxyPort, stop);
    for (const auto& address : addresses) {
        const int fd = PosixSocket::createSocket(address.family, address.socketType, address.protocol);
        if (fd == PosixSocket::kInvalid)
            continue;
        {
            std::lock_guard lock(pendingMutex);
            // Published before connecting, so interruptAll can reset the socket while the connect
            // is in progress.
            pendingUpstream.store(fd);
        }
        bool connected = false;
        // A non-blocking connect lets the wait be sliced and stop checked between slices.
        if (PosixSocket::setBlocking(fd, false)) {
            const auto startResult = PosixSocket::startConnect(fd, address);
            if (startResult == PosixSocket::ConnectStart::Connected) {
                connected = true;
            } else if (startResult == PosixSocket::ConnectStart::InProgress) {
                for (int i = 0; i < kConnectWaits && !stopRequested(stop); ++i) {
                    const auto w = PosixSocket::waitWritable(fd, kConnectWaitMs);
                    if (w == PosixSocket::WaitResult::Timeout)
                        continue;
                    // Writability alone also signals a failed connect; only a pending error of 0
                    // confirms success.
                    connected = w == PosixSocket::WaitResult::Ready && PosixSocket::pendingError(fd) == 0
                        && !stopRequested(stop);
                    break;
                }
            }
        }
        // Back to blocking for the handshake and pumps; on success the socket stays in
        // pendingUpstream for acceptLoop.
        if (connected && PosixSocket::setBlocking(fd, true))
            return true;
        // Failed or stopped: this address's socket is closed and the next address is tried.
        closePending(pendingUpstream, false);
    }
    return false;
}

// Asks for no authentication, sends CONNECT by domain name, then reads the whole reply including
// the bound address, so the stream next carries tunnelled bytes.
bool SocksTcpRelay::socksHandshake(int upstream)
{
    const QByteArray name = targetHost.toUtf8();
    if (name.isEmpty() || name.size() > kMaxSocksNameBytes)
        return false;
    // Each send or receive gets its own 5 second deadline rather than one for the whole exchange.
    const auto stepDeadline = [] { return Clock::now() + std::chrono::milliseconds(kHandshakeTimeoutMs); };

    // Version 5, one method offered, method 0 (no authentication).
    const char greeting[3] = {0x05, 0x01, 0x00};
    if (!sendExact(upstream, greeting, sizeof greeting, stepDeadline()))
        return false;
    char choice[2];
    // Any choice but method 0 fails the handshake.
    if (!receiveExact(upstream, choice, sizeof choice, stepDeadline()) || choice[0] != 0x05 || choice[1] != 0x00)
        return false;

    // Always CONNECT by name, numeric targets included: the proxy resolves.
    QByteArray request;
    // Four header bytes, one length byte, the name and two port bytes: an 11-byte name gives an
    // 18-byte request.
    request.reserve(7 + name.size());
    request.append(char(0x05)).append(char(0x01)).append(char(0x00)).append(char(0x03));
    request.append(char(name.size())).append(name);
    // Port in network byte order: 554 becomes 0x02 then 0x2A.
    request.append(char(targetPort >> 8)).append(char(targetPort & 0xff));
    if (!sendExact(upstream, request.constData(), std::size_t(request.size()), stepDeadline()))
        return false;

    char head[4];
    // The second reply byte is the status; only 0 is success.
    if (!receiveExact(upstream, head, sizeof head, stepDeadline()) || head[0] != 0x05 || head[1] != 0x00)
        return false;
    // Large enough for the longest read below, 255 name bytes plus 2 port bytes.
    char bound[257 + 2];
    switch (head[3]) {
    // Bound address type 1 is IPv4, 4 bytes plus port; type 4 is IPv6, 16 plus port.
    case 0x01:
        return receiveExact(upstream, bound, 6, stepDeadline());
    case 0x04:
        return receiveExact(upstream, bound, 18, stepDeadline());
    // Type 3 is a name: one length byte, then that many bytes plus the port.
    case 0x03: {
        char length = 0;
        if (!receiveExact(upstream, &length, 1, stepDeadline()))
            return false;
        return receiveExact(upstream, bound, std::size_t(static_cast<unsigned char>(length)) + 2, stepDeadline());
    }
    default:
        return false;
    }
}

void SocksTcpRelay::acceptLoop(StopFlag stop)
{
    // acceptLoop runs until the stop flag is set or the listener is gone.
    platform::applyThreadRole(platform::ThreadRole::Air, "socks relay");
    if (!stop)
        return;
    while (!stop->load() && listenSocket.load() != PosixSocket::kInvalid) {
        const int listenFd = listenSocket.load();
        // Timeouts and failures simply loop back to the stop check.
        if (PosixSocket::waitReadable(listenFd, kAcceptWaitMs) != PosixSocket::WaitResult::Ready)
            continue;
        const int client = PosixSocket::acceptClient(listenFd);
        if (client == PosixSocket::kInvalid)
            continue;
        {
            std::lock_guard lock(pendingMutex);
            // Published as pending so interruptAll can reset the client while its tunnel is set
            // up.
            pendingClient.store(client);
        }
        PosixSocket::setNoDelay(client);

        // A proxy that cannot be reached closes the client before any byte is carried.
        if (!connectToProxy(stop)) {
            qWarning() << "SocksTcpRelay: cannot reach proxy" << proxyHost << proxyPort;
            closePending(pendingClient, false);
            continue;
        }
        const int upstream = pendingUpstream.load();
        PosixSocket::setNoDelay(upstream);
        // Bounds the handshake's blocked calls on the upstream.
        PosixSocket::setTimeouts(upstream, kHandshakeTimeoutMs);

        if (!socksHandshake(upstream)) {
            qWarning() << "SocksTcpRelay: SOCKS5 CONNECT failed" << targetHost << targetPort;
            closePending(pendingUpstream, false);
            closePending(pendingClient, false);
            continue;
        }
        PosixSocket::setNoDelay(upstream);
        // Short timeouts on both tunnel sockets let the pumps see stop within about 200 ms.
        PosixSocket::setTimeouts(client, kTunnelTimeoutMs);
        PosixSocket::setTimeouts(upstream, kTunnelTimeoutMs);
        qInfo() << "SocksTcpRelay: tunnel up";

        // A stop during setup leaves the loop; the pending sockets are reset on the way out.
        if (stop->load())
            break;

        auto connection = std::make_shared<ActiveConnection>();
        {
            // Moving the sockets and appending under connectionsMutex means
            // interruptAll sees them either as pending or as a connection.
            std::lock_guard lock(connectionsMutex);
            {
                std::lock_guard pendingLock(pendingMutex);
                connection->client.store(pendingClient.exchange(PosixSocket::kInvalid));
                connection->upstream.store(pendingUpstream.exchange(PosixSocket::kInvalid));
            }
            connections.push_back(connection);
            // Thread owner: SocksTcpRelay
            connection->worker = std::thread(&SocksTcpRelay::connectionWorker, connection, stop);
        }
        // Finished workers are joined and dropped here, so the list does not keep dead tunnels.
        reapConnections(false);
    }
    // Leaving on stop: whatever was being set up is reset.
    closePending(pendingUpstream, true);
    closePending(pendingClient, true);
}

// Runs the upstream-to-client pump on this thread and the other direction on a second one, then
// closes both sockets once both pumps have ended.
void SocksTcpRelay::connectionWorker(std::shared_ptr<ActiveConnection> connection, StopFlag stop)
{
    const int client = connection->client.load();
    const int upstream = connection->upstream.load();
    // Thread owner: SocksTcpRelay
    std::thread second(pumpSocket, client, upstream, stop);
    pumpSocket(upstream, client, stop);
    // Both pumps must end before either socket is closed, since each uses both sockets.
    second.join();
    int fds[2];
    {
        // Taken out under socketMutex so interruptAll never touches a closed socket.
        std::lock_guard lock(connection->socketMutex);
        fds[0] = connection->client.exchange(PosixSocket::kInvalid);
        fds[1] = connection->upstream.exchange(PosixSocket::kInvalid);
    }
    // A stopped relay resets its connections instead of closing them gracefully.
    const bool abortive = stopRequested(stop);
    for (const int fd : fds) {
        if (fd == PosixSocket::kInvalid)
            continue;
        if (abortive)
            PosixSocket::setAbortiveLinger(fd);
        PosixSocket::closeSocket(fd);
    }
    // Set last, so reapConnections(false) joins only workers whose sockets are already closed.
    connection->finished.store(true);
}

// With closeAll, every connection is interrupted and joined; otherwise only finished ones are.
void SocksTcpRelay::reapConnections(bool closeAll)
{
    std::vector<std::shared_ptr<ActiveConnection>> taken;
    {
        std::lock_guard lock(connectionsMutex);
        // Kept entries are moved forward in order and the tail is erased below.
        auto keep = connections.begin();
        for (auto it = connections.begin(); it != connections.end(); ++it) {
            const auto& c = *it;
            if (closeAll) {
                std::lock_guard socketLock(c->socketMutex);
                interruptSocket(c->client);
                interruptSocket(c->upstream);
            }
            if (closeAll || c->finished.load())
                taken.push_back(c);
            else
                *keep++ = c;
        }
        connections.erase(keep, connections.end());
    }
    // Joining outside connectionsMutex keeps interruptAll and acceptLoop from waiting on a slow
    // worker.
    for (const auto& c : taken) {
        if (c->worker.joinable())
            c->worker.join();
    }
}
