/*
 * Links buffers through their own `next` fields, so queueing allocates nothing; taking unlinks the
 * head, appending walks to the tail.
 */
#include "bufqueue.h"

BufQueue::BufQueue() : qty(0), queue(nullptr) {}

BufHeader* BufQueue::getBuf() {
    std::lock_guard<std::recursive_mutex> lock(mu);
    BufHeader* buf = queue;
    if (buf != nullptr) {
        queue = buf->next;
        qty.fetch_sub(1, std::memory_order_relaxed);
    } else {
        qty.store(0, std::memory_order_relaxed);  // put the count right whenever found empty
    }
    return buf;
}

void BufQueue::putBuf(BufHeader* buf) {
    if (buf == nullptr) return;
    // getBuf leaves the old link in place; kept, it would drag that chain in behind this buffer.
    buf->next = nullptr;
    std::lock_guard<std::recursive_mutex> lock(mu);
    qty.fetch_add(1, std::memory_order_relaxed);
    if (queue == nullptr) {
        queue = buf;
        return;
    }
    BufHeader* last = queue;
    while (last->next != nullptr) last = last->next;
    last->next = buf;
}
