/*
 * Keeps packet buffers in a singly linked chain whose head and count change under one mutex.
 * Buffers leave at the head; puts join them at the tail or, for returned ones, in front, then wake
 * this queue's waiters and those of the linked queue.
 */
#include "bufqueue.h"

BufQueue::BufQueue(BufQueue* alsoWakes) : qty(0), queue(nullptr), alsoWakes(alsoWakes) {}

BufHeader* BufQueue::getBuf() {
    MutexLock lock(mu);
    BufHeader* buf = queue;
    if (buf != nullptr) {
        queue = buf->next;
        qty.fetch_sub(1, std::memory_order_relaxed);
    } else {
        qty.store(0, std::memory_order_relaxed);  // put the count right whenever found empty
    }
    return buf;
}

BufHeader* BufQueue::getBufAbove(u16 keep) {
    MutexLock lock(mu);
    // With `keep` 2, a count of 3 yields a buffer and a count of 2 yields null. Passing means at
    // least one is queued, so the head needs no null check.
    if (qty.load(std::memory_order_relaxed) <= keep) return nullptr;
    BufHeader* buf = queue;
    queue = buf->next;
    qty.fetch_sub(1, std::memory_order_relaxed);
    return buf;
}

void BufQueue::putBuf(BufHeader* buf) {
    if (buf == nullptr) return;
    buf->next = nullptr;
    {
        MutexLock lock(mu);
        qty.fetch_add(1, std::memory_order_relaxed);
        if (queue == nullptr) {
            queue = buf;
        } else {
            // No tail pointer is kept, so a put walks the whole chain with the lock held.
            BufHeader* last = queue;
            while (last->next != nullptr) last = last->next;
            last->next = buf;
        }
    }
    // After the unlock, so that a woken waiter does not run into the lock still held. A
    // broadcast without waiters costs no system call.
    cv->notify_all();
    if (alsoWakes != nullptr) alsoWakes->wakeWaiters();
}

void BufQueue::putFront(BufQueue& from) {
    BufHeader* first;
    {
        MutexLock lock(from.mu);
        first = from.queue;
        from.queue = nullptr;
        from.qty.store(0, std::memory_order_relaxed);
    }
    if (first == nullptr) return;
    u16 n = 1;
    BufHeader* last = first;
    // The detached chain is reachable only from here, so counting it needs no lock.
    for (; last->next != nullptr; last = last->next) ++n;
    {
        MutexLock lock(mu);
        last->next = queue;
        queue = first;
        qty.fetch_add(n, std::memory_order_relaxed);
    }
    cv->notify_all();
    if (alsoWakes != nullptr) alsoWakes->wakeWaiters();
}

u32 BufQueue::totalLength(u32 extra) {
    MutexLock lock(mu);
    u32 sum = 0;
    for (const BufHeader* b = queue; b != nullptr; b = b->next) sum += b->length + extra;
    return sum;
}

bool BufQueue::waitNonEmpty(Clock::time_point deadline) {
    MutexLock lock(mu);
    while (queue == nullptr) {
        // A put can land just as the deadline passes, so the queue is looked at once more.
        if (cv->wait_until(lock, deadline) == std::cv_status::timeout) return queue != nullptr;
    }
    return true;
}

void BufQueue::wakeWaiters() {
    { MutexLock lock(mu); }
    cv->notify_all();
}
