/*
 * Moves packet buffers between the free queue and their users, falling back on received packets
 * when free ones run out. The reader's take never waits, while a sender's repeats until a buffer
 * comes or its time is up.
 */
#include "pool.h"

Pool pool;

void Pool::drain() {
    for (BufQueue* q : {&toBoardQueue, &fromBoardQueue, &freeQueue}) {
        while (q->getBuf() != nullptr) {
        }
    }
}

void Pool::fill() {
    drain();
    for (int i = BUF_QTY - 1; i >= 0; --i) freeQueue.putBuf(&bufs[i].header);
}

BufHeader* Pool::takeForReader() {
    BufHeader* b = freeQueue.getBuf();
    if (b != nullptr) return b;
    b = fromBoardQueue.getBuf();  // the head, under the queue's lock: order stays the board's
    if (b != nullptr) recycled.fetch_add(1);
    return b;
}

void Pool::waitForReader() {
    freeQueue.wait([this] {
        return freeQueue.qty != 0 || fromBoardQueue.qty != 0;
    });
}

BufHeader* Pool::takeForSender() {
    // Fixed once, before the loop, so repeated wake-ups cannot lengthen the wait.
    const auto giveUp = BufQueue::Clock::now() + std::chrono::seconds(MAX_BUFFER_WAIT);
    const auto recyclable = [this] { return fromBoardQueue.qty >= RECYCLE_RECEIVED_QTY; };
    for (;;) {
        BufHeader* b = freeQueue.getBufAbove(READER_RESERVE);
        if (b == nullptr && recyclable()) {
            b = fromBoardQueue.getBuf();
            if (b != nullptr) recycled.fetch_add(1);
        }
        if (b != nullptr) return b;
        // Being woken promises nothing: another thread may take the buffer first, so the loop
        // tries again.
        const bool ready = freeQueue.waitUntil(
            giveUp, [&] { return freeQueue.qty > READER_RESERVE || recyclable(); });
        if (!ready) return nullptr;
    }
}
