#pragma once

#include "avglue/mediafailure.h"
#include "output/muxtarget.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

class Clock;

// One stream destination of an output run: its connection (a MuxTarget),
// a bounded queue of packets, and a worker thread that opens the
// connection, waits for a key frame, paces the packets out in real time
// from their stamps, and reopens with back-off whenever the connection
// fails. The row's status words ("connecting", "online", "congested",
// "reconnecting", "stopped") go to the status callback, "reconnecting" with
// why the connection was lost or cannot be made: at once when a write fails
// or the receiver stops acknowledging (SRT, and TCP, HTTP and RTMP once the
// receiver's window is full: a write blocked on it is ended), not after the
// next open. "congested" means a connection that
// cannot take the stream as fast as it comes: a destination that is not
// connected drops what it cannot send without saying so.
//
// Fed by the encoder sink; calls nothing of it. Blocking FFmpeg calls on
// the connection are released by `aborted` through the interrupt callback,
// which FFmpeg checks at least every 100 ms while it waits on a socket.
//
// Threads:
// - Encode thread: construction, start, enqueue, replaceVideo, requestStop,
//   finish and destruction.
// - GUI or stop-task thread (under the sink's target lock): abort.
// - Any thread: keepingUp.
// - The worker: the connection and the reconnect state below, once it
//   runs; the encode thread has them before start and after finish.
// Lock order: the sink's target lock before `mutex`.
class StreamPublisher {
public:
    using StatusCallback = std::function<void(int row, const QString& status, const MediaFailure& problem)>;

    // The reconnect back-off, the SRT receiver's silence and the pacing are
    // judged on `clock` (not owned; outlives the publisher).
    StreamPublisher(int rowIndex, const QByteArray& targetUrl, const QByteArray& muxerName, MuxStreams muxStreams,
                    StatusCallback onStatus, const Clock& clock);
    ~StreamPublisher();
    StreamPublisher(const StreamPublisher&) = delete;
    StreamPublisher& operator=(const StreamPublisher&) = delete;

    // Starts the worker ("connecting"); a worker that cannot start leaves
    // the row "stopped".
    void start();
    // Queues a clone of a packet. The program's stamps never go back, so
    // every packet of the one encode goes out, through program switches too.
    // Past the queue's bound everything queued is dropped (while connected
    // "congested") and the queue starts again at the next video key frame.
    void enqueue(const AVPacket* packet, const QueuedPacket& descriptor);
    // The video encoder was replaced (a new picture size): the connection
    // reopens with its streams, from the next key frame.
    void replaceVideo(MuxStreams replacement);
    // Ends the run at once: blocking I/O is released, the queue dropped.
    void abort();
    // Asks the worker to end the stream properly (with the muxer's tail).
    void requestStop();
    // Waits for the worker and says "stopped". A worker that does not end
    // within one wait step is aborted; returns whether it had to be.
    bool finish();

    int row() const { return streamRow; }

    // How the destination kept up: what tells a worker that fell behind its
    // own connection from an encode thread held up on its way here (by a
    // lock, a status callback or a log line). Any thread.
    struct KeepingUp {
        std::uint64_t queueResets = 0;    // overflows while connected ("congested")
        std::uint64_t droppedPackets = 0; // queued packets dropped by overflows, connected or not
        std::int64_t longestEnqueueNs = 0; // the encode thread's longest enqueue here
        std::int64_t longestWriteNs = 0;   // the worker's longest write
        std::int64_t latestPacketNs = 0;   // the furthest behind its due time the worker took a packet up
    };
    KeepingUp keepingUp() const;

private:
    friend struct StreamPublisherTestAccess;

    void run();
    // `backlog`: packets were still queued behind `entry` when it was taken.
    bool paceAndWrite(QueuedPacket& entry, bool backlog);
    bool waitUntilDue(const QueuedPacket& entry, bool backlog);
    bool tryReconnect();
    // After a reconnect: drops the queued packets before the newest queued
    // key frame, and tells whether there was one.
    bool startFromNewestKeyFrame();
    bool write(QueuedPacket& entry);
    // The open connection failed (error: FFmpeg's code; `logged`: the
    // reason the library's lines gave, Other for none): closed, the row
    // says "reconnecting" at once, and the next open is scheduled.
    void connectionLost(int error, const char* step, FailureReason logged = FailureReason::Other);
    // The receiver of the open connection takes nothing any more.
    void receiverSilent();
    void closeConnection();
    bool stopping() const { return stopRequested.load() || aborted.load(); }
    void report(const char* word, const MediaFailure& problem = {});
    // Why an open that failed with `error` after `tookNs` failed, as the
    // operator is told.
    MediaFailure openProblem(int error, std::int64_t tookNs) const;

    const int streamRow;
    const QByteArray url;
    const QByteArray muxer; // empty = guess from the URL
    const StatusCallback status;

    // Any thread.
    std::atomic<bool> aborted{false};  // the connection's interrupt flag
    std::atomic<bool> stopRequested{false};

    mutable std::mutex mutex;
    std::condition_variable wake;
    // Guarded by mutex.
    std::deque<QueuedPacket> queue;
    MuxStreams streams;
    bool stop = false;
    bool workerDone = false;
    bool resetRequested = false;
    bool waitKeyframe = false;
    bool connected = false; // the worker's connection is open
    bool congested = false;
    std::uint64_t queueResets = 0;
    std::uint64_t droppedPackets = 0;

    // Measured on `clock` for keepingUp(): the encode thread's, the worker's.
    std::atomic<std::int64_t> longestEnqueueNs{0};
    std::atomic<std::int64_t> longestWriteNs{0};
    std::atomic<std::int64_t> latestPacketNs{0};

    std::thread worker; // joined in finish, at the latest on destruction

    // The worker's (see above).
    MuxTarget connection;
    const Clock& clock;
    bool reconnectPending = true;
    std::int64_t nextAttemptNs = 0;
    int reopenAttempts = 0;
    FailureReason lastLoggedReason = FailureReason::Other;
    std::uint64_t writeFailures = 0;
    std::uint64_t opens = 0;
    bool anchored = false;       // pacing: a packet time matched to a steady time
    std::int64_t anchorNs = 0;
    std::int64_t anchorMediaUs = 0;
};
