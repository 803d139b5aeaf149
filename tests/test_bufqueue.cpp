// Buffer queues and the pool: order, emptiness, and the order in which the pool hands out.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "link.h"

TEST(BufQueue, EmptyQueueGivesNullAndNullIsIgnored) {
    BufQueue q;
    EXPECT_EQ(q.getBuf(), nullptr);
    EXPECT_EQ(q.qty, 0);
    q.putBuf(nullptr);
    EXPECT_EQ(q.qty, 0);
    EXPECT_EQ(q.getBuf(), nullptr);
}

// A buffer moved from one queue to another carries a fresh link: its stale link is never
// followed.
TEST(BufQueue, MovedBufferGetsAFreshLink) {
    BufQueue a, b;
    BufHeader* x = &pool.bufs[0].header;
    BufHeader* y = &pool.bufs[1].header;
    a.putBuf(x);
    a.putBuf(y);
    b.putBuf(a.getBuf());  // x still links to y in memory
    EXPECT_EQ(b.qty, 1);
    EXPECT_EQ(b.getBuf(), x);
    EXPECT_EQ(b.getBuf(), nullptr);
    EXPECT_EQ(a.getBuf(), y);
}

TEST(BufQueue, PoolHandsOutBuffer84First) {
    pool.fill();
    EXPECT_EQ(pool.freeQueue.qty, BUF_QTY);
    EXPECT_EQ(pool.freeQueue.getBuf(), &pool.bufs[84].header);
    EXPECT_EQ(pool.freeQueue.getBuf(), &pool.bufs[83].header);
    BufHeader* back = &pool.bufs[84].header;
    pool.freeQueue.putBuf(back);  // returned buffers go behind the unused ones
    for (int i = 82; i >= 0; --i) ASSERT_EQ(pool.freeQueue.getBuf(), &pool.bufs[i].header);
    EXPECT_EQ(pool.freeQueue.getBuf(), back);
    EXPECT_EQ(pool.freeQueue.getBuf(), nullptr);
}

// Four producers each put their own buffers in order while one consumer drains: every buffer
// comes out once and each producer's buffers come out in the order they went in.
TEST(BufQueue, OrderHoldsAcrossThreads) {
    BufQueue q;
    constexpr int kProducers = 4, kEach = 20;
    static_assert(kProducers * kEach <= BUF_QTY);
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&q, p] {
            for (int i = 0; i < kEach; ++i) q.putBuf(&pool.bufs[p * kEach + i].header);
        });
    }
    int lastSeen[kProducers] = {-1, -1, -1, -1};
    int got = 0;
    while (got < kProducers * kEach) {
        BufHeader* b = q.getBuf();
        if (b == nullptr) {
            std::this_thread::yield();
            continue;
        }
        const int idx = static_cast<int>(reinterpret_cast<PacketBuffer*>(b) - pool.bufs);
        const int p = idx / kEach, i = idx % kEach;
        ASSERT_EQ(i, lastSeen[p] + 1);
        lastSeen[p] = i;
        ++got;
    }
    for (auto& t : producers) t.join();
    EXPECT_EQ(q.getBuf(), nullptr);
}

// A put that comes while a waiter is between its check and its sleep still wakes it: one
// buffer is passed back and forth many times, each wait with a deadline far away, and a lost
// wake-up would show as a wait that ran to it. Also through a queue that wakes another's
// waiters, whose condition reads its count.
TEST(BufQueue, PutsWakeWaitersWithoutLoss) {
    using Clock = BufQueue::Clock;
    constexpr int kRounds = 20000;
    const auto far = [] { return Clock::now() + std::chrono::seconds(10); };
    struct Row {
        const char* what;
        bool throughOther;  // the waiter on `there` is woken by puts on `other`
    } rows[] = {{"own queue", false}, {"queue that wakes it", true}};
    for (const Row& r : rows) {
        BufQueue there, back;
        BufQueue other(&there);
        BufQueue& in = r.throughOther ? other : there;
        const auto start = Clock::now();
        std::thread peer([&] {
            for (int i = 0; i < kRounds; ++i) {
                if (!there.waitUntil(far(), [&] { return there.qty != 0 || other.qty != 0; }))
                    return;
                BufHeader* b = there.getBuf();
                if (b == nullptr) b = other.getBuf();
                back.putBuf(b);
            }
        });
        int done = 0;
        for (; done < kRounds; ++done) {
            in.putBuf(&pool.bufs[0].header);
            if (!back.waitNonEmpty(far())) break;
            back.getBuf();
        }
        peer.join();
        EXPECT_EQ(done, kRounds) << r.what;
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(5)) << r.what << ": a wait ran long";
    }
}

// A deadline with nothing put ends the wait, no earlier.
TEST(BufQueue, WaitEndsAtItsDeadline) {
    using Clock = BufQueue::Clock;
    BufQueue q;
    const auto start = Clock::now();
    EXPECT_FALSE(q.waitNonEmpty(start + std::chrono::milliseconds(50)));
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(50));
}
