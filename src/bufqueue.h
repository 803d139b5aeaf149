#pragma once
// First-in-first-out queue of packet buffers, chained through their `next` links.
#include <atomic>
#include <mutex>

#include "boot.h"

class BufQueue {
  public:
    // Number of queued buffers; read without the lock only as an indication.
    std::atomic<u16> qty;

    BufQueue();
    // Removes and returns the oldest buffer, or null when the queue is empty.
    // Blocks only on the queue's own lock.
    BufHeader* getBuf();
    // Appends `buf` at the tail with a fresh null link; a null `buf` is ignored.
    void putBuf(BufHeader* buf);
    // Moves every buffer of `from` in front of this queue's, in their order: buffers taken
    // from the head go back as if never taken. Holds one queue lock at a time.
    void putFront(BufQueue& from);
    // Sum over the queued buffers of their payload length plus `extra` bytes each.
    u32 totalLength(u32 extra);

  private:
    std::recursive_mutex mu;
    BufHeader* queue;  // oldest buffer, null when empty
};
