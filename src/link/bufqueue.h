#pragma once
// First-in-first-out queue of packet buffers, chained through their `next` links.
#include <atomic>
#include <chrono>

#include "boot.h"
#include "immortal.h"
#include "sync.h"

class BufQueue {
  public:
    using Clock = std::chrono::steady_clock;

    // Number of queued buffers; read without the lock only as an indication.
    std::atomic<u16> qty;

    // `alsoWakes`, when given, is a queue whose waiters are woken by every put on this one
    // too: their condition may read this queue's count.
    explicit BufQueue(BufQueue* alsoWakes = nullptr);
    // Removes and returns the oldest buffer, or null when the queue is empty.
    // Blocks only on the queue's own lock.
    BufHeader* getBuf();
    // Appends `buf` at the tail with a fresh null link and wakes the waiters; a null `buf`
    // is ignored.
    void putBuf(BufHeader* buf);
    // Moves every buffer of `from` in front of this queue's, in their order: buffers taken
    // from the head go back as if never taken. Holds one queue lock at a time.
    void putFront(BufQueue& from);
    // Removes and returns the oldest buffer only while more than `keep` are queued.
    BufHeader* getBufAbove(u16 keep);
    // Sum over the queued buffers of their payload length plus `extra` bytes each.
    u32 totalLength(u32 extra);

    // Waits until `ready()` holds, at most until `deadline`; returns whether it holds. Takes
    // nothing. `ready` runs with this queue's lock held, and the puts that wake waiters take
    // that lock, so no put slips between a check and the wait. It may read `qty`.
    template <typename Ready>
    bool waitUntil(Clock::time_point deadline, Ready ready) EXCLUDES(mu);
    // The same without a deadline.
    template <typename Ready>
    void wait(Ready ready) EXCLUDES(mu);
    // Waits until a buffer is queued, at most until `deadline`; returns whether one is.
    bool waitNonEmpty(Clock::time_point deadline) EXCLUDES(mu);
    // Wakes every waiter, after taking the lock so that none is between check and wait: for
    // a change their condition reads that is no put on this queue.
    void wakeWaiters();

  private:
    Mutex mu;              // guards queue, and the count's changes; no caller ever re-enters it
    Immortal<CondVar> cv;  // signalled by puts: a buffer may be waiting
    BufHeader* queue GUARDED_BY(mu);  // oldest buffer, null when empty
    BufQueue* alsoWakes;
};

template <typename Ready>
bool BufQueue::waitUntil(Clock::time_point deadline, Ready ready) {
    MutexLock lock(mu);
    while (!ready()) {
        if (cv->wait_until(lock, deadline) == std::cv_status::timeout) return ready();
    }
    return true;
}

template <typename Ready>
void BufQueue::wait(Ready ready) {
    MutexLock lock(mu);
    while (!ready()) cv->wait(lock);
}
