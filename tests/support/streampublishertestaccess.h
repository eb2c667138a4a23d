#pragma once

// Reaches a stream destination's packet queue and its pacing the way only a
// test needs to.

#include "output/streampublisher.h"

extern "C" {
#include <libavcodec/packet.h>
}

#include <cstddef>
#include <cstdint>
#include <mutex>

struct QueueState {
    std::size_t size = 0;
    bool waitKeyframe = false;
    bool congested = false;
    bool frontIsKey = false;
};

struct StreamPublisherTestAccess {
    static QueueState state(StreamPublisher& target)
    {
        std::lock_guard<std::mutex> lock(target.mutex);
        QueueState s{target.queue.size(), target.waitKeyframe, target.congested, false};
        if (!target.queue.empty())
            s.frontIsKey = target.queue.front().isVideo && (target.queue.front().packet->flags & AV_PKT_FLAG_KEY);
        return s;
    }
    // `backlog`: packets wait in the queue behind `entry`.
    static bool waitUntilDue(StreamPublisher& target, const QueuedPacket& entry, bool backlog)
    {
        return target.waitUntilDue(entry, backlog);
    }
    // The worker's take of the oldest queued packet (the queue holds one);
    // `backlog` says whether others were queued behind it.
    static QueuedPacket takeOldest(StreamPublisher& target, bool& backlog)
    {
        std::lock_guard<std::mutex> lock(target.mutex);
        QueuedPacket entry = std::move(target.queue.front());
        target.queue.pop_front();
        backlog = !target.queue.empty();
        return entry;
    }
    static bool startFromNewestKeyFrame(StreamPublisher& target) { return target.startFromNewestKeyFrame(); }
    static void setConnected(StreamPublisher& target)
    {
        std::lock_guard<std::mutex> lock(target.mutex);
        target.connected = true;
    }
    // The open connection lost, as when a write fails and the worker goes
    // back to connecting.
    static void dropConnection(StreamPublisher& target) { target.closeConnection(); }
    // The worker's turn at the connection: opens it when the back-off has
    // passed. True when it is open.
    static bool tryReconnect(StreamPublisher& target) { return target.tryReconnect(); }
    // A write failed with `error`: the worker's handling of it.
    static void loseConnection(StreamPublisher& target, int error) { target.connectionLost(error, "write"); }
};
