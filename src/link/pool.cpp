#include "pool.h"

Pool pool;

void Pool::drain() {
    for (BufQueue* q : {&sendSerialQueue, &rcvdSerialQueue, &freeSerialQueue}) {
        while (q->getBuf() != nullptr) {
        }
    }
}

void Pool::fill() {
    drain();
    for (int i = BUF_QTY - 1; i >= 0; --i) freeSerialQueue.putBuf(&bufsS[i].header);
}

BufHeader* Pool::takeForReader() {
    BufHeader* b = freeSerialQueue.getBuf();
    if (b != nullptr) return b;
    b = rcvdSerialQueue.getBuf();  // the head, under the queue's lock: order stays the board's
    if (b != nullptr) recycled.fetch_add(1);
    return b;
}

void Pool::waitForReader() {
    freeSerialQueue.wait([this] {
        return freeSerialQueue.qty != 0 || rcvdSerialQueue.qty != 0;
    });
}

BufHeader* Pool::takeForSender() {
    const auto giveUp = BufQueue::Clock::now() + std::chrono::seconds(MAX_BUFFER_WAIT);
    const auto recyclable = [this] { return rcvdSerialQueue.qty >= RECYCLE_RECEIVED_QTY; };
    for (;;) {
        BufHeader* b = freeSerialQueue.getBufAbove(READER_RESERVE);
        if (b == nullptr && recyclable()) {
            b = rcvdSerialQueue.getBuf();
            if (b != nullptr) recycled.fetch_add(1);
        }
        if (b != nullptr) return b;
        const bool ready = freeSerialQueue.waitUntil(
            giveUp, [&] { return freeSerialQueue.qty > READER_RESERVE || recyclable(); });
        if (!ready) return nullptr;
    }
}
