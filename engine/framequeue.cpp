/*
 * Keeps the newest frames of one source in a fixed ring under one mutex. push fills slot (head +
 * count) mod size until the ring is full, then overwrites the oldest frame at head and moves head
 * on. Every frame a slot lets go returns to its pool while the mutex is held.
 */
#include "engine/framequeue.h"

#include <QMutexLocker>

FrameQueue::FrameQueue()
    : ring(kDefaultCapacity)
{
}

void FrameQueue::init(std::size_t capacity)
{
    std::vector<FrameTokenPtr> dropped(capacity == 0 ? kDefaultCapacity : capacity);
    QMutexLocker lock(&mutex);
    ring.swap(dropped);
    head = 0;
    count = 0;
    // The old frames return to their pools here, still under the queue mutex.
    dropped.clear();
}

void FrameQueue::push(FrameTokenPtr&& frame)
{
    if (!frame)
        return;
    QMutexLocker lock(&mutex);
    const std::size_t capacity = ring.size();
    if (count == capacity) {
        ring[head] = std::move(frame); // the oldest goes back to its pool
        head = (head + 1) % capacity;
    } else {
        ring[(head + count) % capacity] = std::move(frame);
        ++count;
    }
}

FrameTokenPtr FrameQueue::latest() const
{
    QMutexLocker lock(&mutex);
    if (count == 0)
        return {};
    // The newest frame sits just before head + count: with 8 slots, head 6 and count 3, it is at
    // (6 + 3 - 1) % 8 = 0.
    return ring[(head + count - 1) % ring.size()];
}

void FrameQueue::clear()
{
    QMutexLocker lock(&mutex);
    for (FrameTokenPtr& f : ring)
        f.reset();
    head = 0;
    count = 0;
}

std::size_t FrameQueue::size() const
{
    QMutexLocker lock(&mutex);
    return count;
}
