#pragma once
// First-in-first-out queue of packet buffers, chained through their `next` links.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "boot.h"

class BufQueue {
  public:
    using Clock = std::chrono::steady_clock;

    // Number of queued buffers; read without the lock only as an indication.
    std::atomic<u16> qty;

    // `alsoWakes`, when given, is a queue whose waiters are woken by every put on this one
    // too: their condition may read this queue's count.
    explicit BufQueue(BufQueue* alsoWakes = nullptr);
    // Leaves the condition variable alone: the program ends by exit() from any thread while
    // others wait on the global queues, and destroying a condition variable that has waiters
    // blocks until they leave, that is for ever.
    ~BufQueue() {}
    // Removes and returns the oldest buffer, or null when the queue is empty.
    // Blocks only on the queue's own lock.
    BufHeader* getBuf();
    // Appends `buf` at the tail with a fresh null link and wakes the waiters; a null `buf`
    // is ignored.
    void putBuf(BufHeader* buf);
    // Moves every buffer of `from` in front of this queue's, in their order: buffers taken
    // from the head go back as if never taken. Holds one queue lock at a time.
    void putFront(BufQueue& from);
    // Sum over the queued buffers of their payload length plus `extra` bytes each.
    u32 totalLength(u32 extra);

    // Waits until a buffer is queued or `ready()` holds, at most until `deadline`; returns
    // whether either holds. Takes nothing. `ready` runs with this queue's lock held, and the
    // puts that wake waiters take that lock, so no put slips between a check and the wait.
    template <typename Ready>
    bool waitUntil(Clock::time_point deadline, Ready ready);
    // The same without a condition of its own.
    bool waitNonEmpty(Clock::time_point deadline) {
        return waitUntil(deadline, [] { return false; });
    }
    // Waits, without a deadline, until a buffer is queued.
    void waitNonEmpty();

  private:
    // Wakes every waiter, after taking the lock so that none is between check and wait.
    void wake();

    std::mutex mu;  // guards queue, and the count's changes; no caller ever re-enters it
    union {
        std::condition_variable cv;  // signalled by puts: a buffer may be waiting
    };
    BufHeader* queue;  // oldest buffer, null when empty
    BufQueue* alsoWakes;
};

template <typename Ready>
bool BufQueue::waitUntil(Clock::time_point deadline, Ready ready) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_until(lock, deadline, [&] { return queue != nullptr || ready(); });
}
