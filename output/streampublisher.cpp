#include "output/streampublisher.h"

#include "base/clock.h"

#include "output/reconnectbackoff.h"
#include "net/hostlookup.h"
#include "net/streamurl.h"
#include "platform/threadpriority.h"

#include <QDebug>
#include <QScopeGuard>

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <system_error>

namespace {

// A queue holding more than this many packets is dropped when one more comes.
constexpr std::size_t kQueueDropAbove = 95;
// Congestion is over once no more than this many remain after taking one.
constexpr std::size_t kCongestionClearedAt = 24;
constexpr auto kWorkerIdleWait = std::chrono::milliseconds(100);

constexpr std::int64_t kLateReanchorNs = 250000000;
constexpr std::int64_t kPacingSleepStepNs = 10000000;

// A destination that does not answer within this long is reopened.
constexpr std::int64_t kIoTimeoutUs = 3000000;
// An SRT caller that hears nothing from a listener within this long (the
// caller's default in libsrt) gives up with FFmpeg's plain input/output
// error; that long is how it is told apart from a listener that answered
// and refused.
constexpr std::int64_t kSrtConnectTimeoutMs = 3000;

constexpr auto kJoinStep = std::chrono::milliseconds(100);
constexpr int kJoinStepMs = 100;
constexpr int kStillStoppingWarnMs = 5000;

void keepLongest(std::atomic<std::int64_t>& longest, std::int64_t ns)
{
    if (ns > longest.load(std::memory_order_relaxed))
        longest.store(ns, std::memory_order_relaxed);
}

std::int64_t packetTimeUs(const AVPacket* packet, AVRational timeBase)
{
    const std::int64_t t = packet->dts != AV_NOPTS_VALUE ? packet->dts : packet->pts;
    return av_rescale_q(t, timeBase, AVRational{1, 1000000});
}

bool isVideoKeyFrame(const QueuedPacket& entry)
{
    return entry.isVideo && entry.packet && (entry.packet->flags & AV_PKT_FLAG_KEY);
}

// The reason in the log's words: FFmpeg's own for one we have no name for.
QString reasonForLog(const MediaFailure& problem)
{
    switch (problem.reason) {
    case FailureReason::ConnectionRefused:
        return QStringLiteral("connection refused");
    case FailureReason::HostNotFound:
        return QStringLiteral("host not found");
    case FailureReason::TimedOut:
        return QStringLiteral("timed out");
    case FailureReason::CertificateNotVerified:
        return QStringLiteral("the server's certificate could not be verified");
    case FailureReason::TlsHandshakeFailed:
        return QStringLiteral("TLS handshake failed");
    case FailureReason::KeyRefused:
        return QStringLiteral("the server refused the stream key or the access");
    case FailureReason::StreamNameInUse:
        return QStringLiteral("the server refused the stream key: another publisher is sending under it");
    case FailureReason::ServerRefusedConnection:
        return QStringLiteral("the server refused the connection");
    case FailureReason::StreamRefused:
        return QStringLiteral("the server refused the stream (its words are in the library's line above)");
    default:
        return av::errorText(problem.error);
    }
}

} // namespace

StreamPublisher::StreamPublisher(int rowIndex, const QByteArray& targetUrl, const QByteArray& muxerName,
                                 MuxStreams muxStreams, StatusCallback onStatus, const Clock& clock)
    : streamRow(rowIndex), url(targetUrl), muxer(muxerName), status(std::move(onStatus)),
      streams(std::move(muxStreams)), clock(clock), nextAttemptNs(clock.nowNs())
{
}

StreamPublisher::~StreamPublisher()
{
    if (worker.joinable()) {
        abort();
        finish();
    }
}

void StreamPublisher::report(const char* word, const MediaFailure& problem)
{
    if (status)
        status(streamRow, QString::fromLatin1(word), problem);
}

void StreamPublisher::start()
{
    if (worker.joinable())
        return;
    if (stopping()) {
        std::lock_guard<std::mutex> lock(mutex);
        stop = true;
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        stop = false;
        workerDone = false;
    }
    report("connecting");
    try {
        // Thread owner: StreamPublisher
        worker = std::thread([this] {
            run();
            // A stop (not an abort) ends the stream properly: the muxer's
            // tail, held back until now, completes the last frame at the
            // receiver. A stalled receiver cannot hold this up: `aborted`
            // interrupts it.
            if (connection.isOpen() && !aborted.load())
                connection.close(true);
            std::lock_guard<std::mutex> lock(mutex);
            workerDone = true;
            wake.notify_all();
        });
        return;
    } catch (const std::system_error& error) {
        qWarning() << "FfmpegEncoderSink: network worker could not start for row" << streamRow << error.what();
    }
    // Nothing will ever open this destination: its row must not keep
    // saying "connecting".
    {
        std::lock_guard<std::mutex> lock(mutex);
        stop = true;
    }
    report("stopped");
}

void StreamPublisher::enqueue(const AVPacket* packet, const QueuedPacket& descriptor)
{
    if (stopping() || !packet)
        return;
    const std::int64_t enqueueStartNs = clock.nowNs();
    const auto measured = qScopeGuard([&] { keepLongest(longestEnqueueNs, clock.nowNs() - enqueueStartNs); });
    av::PacketPtr clone(av::copyPacket(packet));
    if (!clone)
        return;
    const bool keyFrame = descriptor.isVideo && (packet->flags & AV_PKT_FLAG_KEY);
    std::uint64_t resets = 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (keyFrame)
            waitKeyframe = false;
        else if (waitKeyframe)
            return;
        if (queue.size() > kQueueDropAbove) {
            droppedPackets += queue.size();
            queue.clear();
            waitKeyframe = !keyFrame;
            // Packets pile up behind an attempt to connect (an SRT caller
            // waits seconds for a listener that is not there): that is no
            // congestion of a connection, and the row keeps saying why it
            // is retrying.
            if (connected) {
                congested = true;
                resets = ++queueResets;
            }
        }
        if (!waitKeyframe) {
            queue.push_back(QueuedPacket{std::move(clone), descriptor.isVideo, descriptor.timeBase,
                                           descriptor.codecId, descriptor.frameRate, descriptor.sampleRate,
                                           descriptor.frameSize});
            wake.notify_one();
        }
    }
    if (resets > 0) {
        if (resets <= 5 || resets % 50 == 0)
            qWarning() << "FfmpegEncoderSink: network mux queue reset; count" << resets;
        report("congested");
    }
}

StreamPublisher::KeepingUp StreamPublisher::keepingUp() const
{
    KeepingUp k;
    {
        std::lock_guard<std::mutex> lock(mutex);
        k.queueResets = queueResets;
        k.droppedPackets = droppedPackets;
    }
    k.longestEnqueueNs = longestEnqueueNs.load(std::memory_order_relaxed);
    k.longestWriteNs = longestWriteNs.load(std::memory_order_relaxed);
    k.latestPacketNs = latestPacketNs.load(std::memory_order_relaxed);
    return k;
}

void StreamPublisher::replaceVideo(MuxStreams replacement)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (replacement.video)
        streams = std::move(replacement);
    else
        qWarning() << "FfmpegEncoderSink: failed to refresh cached video codec parameters";
    queue.clear();
    resetRequested = true;
    waitKeyframe = true;
    wake.notify_all();
}

void StreamPublisher::abort()
{
    aborted = true;
    std::lock_guard<std::mutex> lock(mutex);
    stop = true;
    queue.clear();
    wake.notify_all();
}

void StreamPublisher::requestStop()
{
    stopRequested = true;
    std::lock_guard<std::mutex> lock(mutex);
    stop = true;
    wake.notify_all();
}

bool StreamPublisher::finish()
{
    bool hadToAbort = false;
    if (worker.joinable()) {
        int waitedMs = 0;
        std::unique_lock<std::mutex> lock(mutex);
        while (!wake.wait_for(lock, kJoinStep, [this] { return workerDone; })) {
            waitedMs += kJoinStepMs;
            // A worker still inside FFmpeg is released by the interrupt
            // callback, which watches `aborted`.
            aborted = true;
            hadToAbort = true;
            wake.notify_all();
            if (waitedMs == kStillStoppingWarnMs)
                qWarning() << "FfmpegEncoderSink: network worker still stopping after 5 seconds";
        }
        lock.unlock();
        worker.join();
    }
    connection.close(false);
    report("stopped");
    return hadToAbort;
}

void StreamPublisher::run()
{
    platform::applyThreadRole(platform::ThreadRole::Air, "destination");
    for (;;) {
        QueuedPacket entry;
        bool reset = false;
        bool canClear = false;
        bool backlog = false; // packets were still queued behind this one
        {
            std::unique_lock<std::mutex> lock(mutex);
            const auto turnStart = std::chrono::steady_clock::now();
            if (queue.empty() && !stop)
                wake.wait_until(lock, turnStart + kWorkerIdleWait, [this] { return stop || !queue.empty(); });
            if (stop) {
                queue.clear();
                return;
            }
            reset = resetRequested;
            resetRequested = false;
            if (!queue.empty()) {
                entry = std::move(queue.front());
                queue.pop_front();
                backlog = !queue.empty();
                canClear = congested && queue.size() <= kCongestionClearedAt;
            }
        }
        if (stopping()) {
            std::lock_guard<std::mutex> lock(mutex);
            queue.clear();
            return;
        }
        if (reset) {
            // The encoder changed: the connection starts again with its streams.
            closeConnection();
            reconnectPending = true;
            nextAttemptNs = clock.nowNs();
            continue;
        }
        if (!connection.isOpen() && tryReconnect()) {
            anchored = false;
            // The entry in hand is older than the key frame the new
            // connection starts from.
            if (startFromNewestKeyFrame())
                continue;
        }
        if (!entry.packet || !connection.isOpen())
            continue;
        if (connection.peerLost(clock.nowNs())) {
            receiverSilent();
            continue;
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (waitKeyframe) {
                if (!isVideoKeyFrame(entry))
                    continue;
                waitKeyframe = false;
            }
        }
        if (paceAndWrite(entry, backlog) && canClear) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                congested = false;
            }
            report("online");
        }
    }
}

bool StreamPublisher::paceAndWrite(QueuedPacket& entry, bool backlog)
{
    if (!waitUntilDue(entry, backlog) || aborted.load())
        return false;
    return write(entry);
}

bool StreamPublisher::waitUntilDue(const QueuedPacket& entry, bool backlog)
{
    const AVPacket* packet = entry.packet.get();
    if (entry.timeBase.num <= 0 || entry.timeBase.den <= 0
        || (packet->dts == AV_NOPTS_VALUE && packet->pts == AV_NOPTS_VALUE))
        return true;
    const std::int64_t t = packetTimeUs(packet, entry.timeBase);
    const std::int64_t now = clock.nowNs();
    std::int64_t due = now;
    const bool firstOfTimeline = !anchored;
    if (!firstOfTimeline) {
        const std::int64_t aheadNs = std::max<std::int64_t>(0, t - anchorMediaUs) * 1000;
        due = anchorNs + aheadNs;
        keepLongest(latestPacketNs, now - due);
        // Far behind with nothing queued behind it (a stall upstream): start
        // again from now rather than bursting what comes next into the
        // destination. Far behind with packets queued behind it, the worker
        // itself fell behind (a long write): started again from now, the
        // backlog would be paced from here and the queue would stay that
        // long for good, until the next hiccup overflows it; it goes out
        // as fast as the connection takes it instead, back to the pace
        // once it is written. Far ahead: the anchor came from a packet that
        // waited in the queue (behind a blocked reconnect) and the queue
        // was dropped since; waiting for this packet would keep the stream
        // that far behind the program, and a delay longer than the queue
        // holds drops it again on every cycle.
        const bool farBehind = due + kLateReanchorNs < now;
        const bool farAhead = due > now + kLateReanchorNs;
        if ((farBehind && !backlog) || farAhead) {
            anchorNs = now - aheadNs;
            due = now;
        }
    } else {
        anchorNs = now;
    }
    while (!stopping()) {
        const std::int64_t remaining = due - clock.nowNs();
        if (remaining < 1000)
            break;
        if (remaining > kPacingSleepStepNs)
            std::this_thread::sleep_for(std::chrono::nanoseconds(kPacingSleepStepNs));
        else
            std::this_thread::sleep_for(std::chrono::microseconds(remaining / 1000));
    }
    if (firstOfTimeline)
        anchorMediaUs = t;
    anchored = true;
    return true;
}

bool StreamPublisher::write(QueuedPacket& entry)
{
    if (stopping())
        return false;
    const std::int64_t writeStartNs = clock.nowNs();
    const int r = connection.write(entry.packet.get(), entry);
    keepLongest(longestWriteNs, clock.nowNs() - writeStartNs);
    if (stopping())
        return false;
    if (r >= 0)
        return true;
    if (connection.receiverGone()) {
        // The write blocked on a receiver that takes nothing, and was ended.
        receiverSilent();
        return false;
    }
    writeFailures += 1;
    if (writeFailures <= 8 || writeFailures % 25 == 0)
        qWarning() << "FfmpegEncoderSink: stream mux write failed, will reconnect:" << av::errorText(r) << "(seq"
                   << writeFailures << ")";
    connectionLost(r, "write", connection.writeLogReason());
    return false;
}

void StreamPublisher::connectionLost(int error, const char* step, FailureReason logged)
{
    // Told now, before the close (which may wait on the connection) and
    // the next open (an SRT caller waits seconds for a listener that is
    // gone).
    report("reconnecting",
           MediaFailure{MediaTask::PublishStream, QString::fromUtf8(url), error,
                        logged != FailureReason::Other ? logged : failureReasonFor(error), QString::fromLatin1(step)});
    connection.closeLost();
    closeConnection();
    // A stalled destination's queue and muxer buffers come and go with each
    // cycle; without handing the freed pages back the heap's holes kept the
    // process growing by megabytes per reconnect.
    malloc_trim(0);
    reconnectPending = true;
    nextAttemptNs = clock.nowNs() + kAfterWriteFailure.delayMs(reopenAttempts) * 1000000LL;
}

void StreamPublisher::receiverSilent()
{
    qWarning() << "FfmpegEncoderSink: the receiver of row" << streamRow
               << "acknowledged nothing of what waited for it, will reconnect";
    connectionLost(AVERROR(ETIMEDOUT), "receiver silent");
}

void StreamPublisher::closeConnection()
{
    connection.close(false);
    anchored = false;
    std::lock_guard<std::mutex> lock(mutex);
    connected = false;
}

bool StreamPublisher::startFromNewestKeyFrame()
{
    // The packets before it waited behind the failed attempts: paced from
    // here, they would keep the new stream that far behind the program for
    // good, and a queue held that full overflows at the next hiccup.
    std::lock_guard<std::mutex> lock(mutex);
    const auto newest = std::find_if(queue.rbegin(), queue.rend(), isVideoKeyFrame);
    if (newest == queue.rend())
        return false;
    queue.erase(queue.begin(), std::prev(newest.base()));
    return true;
}

MediaFailure StreamPublisher::openProblem(int error, std::int64_t tookNs) const
{
    MediaFailure problem{MediaTask::PublishStream, QString::fromUtf8(url), error, failureReasonFor(error),
                         QStringLiteral("open")};
    if (error == 0)
        problem.error = AVERROR_UNKNOWN;
    // FFmpeg's TLS layer and its RTMP client give their failures plain
    // error codes and say why in their lines only.
    if (const FailureReason logged = connection.openLogReason(); logged != FailureReason::Other) {
        problem.reason = logged;
        return problem;
    }
    if (error != AVERROR(EIO))
        return problem;
    // FFmpeg gives a name it cannot resolve and an SRT listener that never
    // answered the same input/output error.
    if (hostCannotBeResolved(problem.target))
        problem.reason = FailureReason::HostNotFound;
    else if (url.trimmed().toLower().startsWith("srt://") && tookNs >= kSrtConnectTimeoutMs * 900000)
        problem.reason = FailureReason::TimedOut;
    return problem;
}

bool StreamPublisher::tryReconnect()
{
    if (stopping())
        return false;
    if (!reconnectPending)
        return connection.isOpen();
    if (connection.isOpen())
        return true;
    const std::int64_t now = clock.nowNs();
    if (now < nextAttemptNs)
        return false;

    MuxStreams current;
    {
        std::lock_guard<std::mutex> lock(mutex);
        current = streams.copy();
    }
    MuxOpenOptions options;
    options.interrupt = &aborted;
    options.cancelled = [this] { return stopping(); };
    options.ioTimeoutUs = kIoTimeoutUs;
    options.clock = &clock;
    if (!connection.open(url, muxer, current, options)) {
        // An open cut short by a stop is no failed attempt: the row is
        // about to say "stopped".
        if (stopping())
            return false;
        const MediaFailure problem = openProblem(connection.openError(), clock.nowNs() - now);
        const int attempt = ++reopenAttempts;
        const std::int64_t delayMs = kAfterOpenFailure.delayMs(attempt);
        nextAttemptNs = now + delayMs * 1000000;
        // Logged when it starts failing, when the reason changes and now
        // and then while it goes on.
        if (attempt == 1 || attempt % 64 == 0 || problem.reason != lastLoggedReason)
            qWarning().noquote() << "FfmpegEncoderSink: RTMP mux reopen failed, attempt" << attempt << "next in"
                                 << delayMs << "ms: row" << streamRow << streamurl::redactUrl(url) << "-"
                                 << reasonForLog(problem);
        lastLoggedReason = problem.reason;
        report("reconnecting", problem);
        return false;
    }
    reconnectPending = false;
    reopenAttempts = 0;
    lastLoggedReason = FailureReason::Other;
    {
        std::lock_guard<std::mutex> lock(mutex);
        waitKeyframe = true;
        congested = false;
        connected = true;
    }
    // Only the opens after the first are reconnections.
    const std::uint64_t openCount = ++opens;
    const std::uint64_t n = openCount - 1;
    if (openCount == 1)
        qInfo() << "FfmpegEncoderSink: stream mux connected, row" << streamRow;
    else if (n <= 5 || n % 20 == 0)
        qInfo() << "FfmpegEncoderSink: stream mux reconnected (n=" << n << ")";
    report("online");
    return true;
}
