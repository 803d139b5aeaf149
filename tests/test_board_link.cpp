// The whole board link in process: startPort's reader and writer threads against a
// pseudo-terminal playing the board.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "board.h"
#include "gateway.h"
#include "link.h"

namespace {
// Splits the byte stream from the gateway into frames by their length byte.
std::vector<std::vector<u8>> framesIn(const std::vector<u8>& s) {
    std::vector<std::vector<u8>> frames;
    size_t at = 0;
    while (at + 4 <= s.size()) {
        const size_t size = frameSize(s[at + 3]);
        if (at + size > s.size()) break;
        frames.emplace_back(s.begin() + static_cast<long>(at),
                            s.begin() + static_cast<long>(at + size));
        at += size;
    }
    return frames;
}

// Fills a free buffer with `length` payload bytes and returns it with the frame that the
// board must see once it is sealed.
BufHeader* packet(u8 length, std::vector<u8>& expected) {
    BufHeader* b = pool.freeQueue.getBuf();
    b->length = length;
    b->to.binAddress = 0x05100201u;
    b->from = b->to;
    for (int i = 0; i < length; ++i) PACKET_START_8(b)[i] = static_cast<u8>(0x80 + i);
    alignas(4) u8 f[MAX_FRAME_BYTES];
    memcpy(f, PACKET_FRAME_8(b), MAX_FRAME_BYTES);
    f[0] = 0x55;
    f[1] = 0xFF;
    f[2] &= 0x0F;
    const int n = crcCoveredSize(length);
    const u32 crc = crc32_stm32(0xFFFFFFFFu, reinterpret_cast<const u32*>(f), n);
    for (int k = 0; k < 4; ++k) f[n + k] = static_cast<u8>(crc >> (8 * k));
    expected.assign(f, f + frameSize(length));
    return b;
}

// Reads and drops what the gateway wrote before, without waiting for more.
void forgetUnread(int fd) {
    pollfd p = {fd, POLLIN, 0};
    u8 b[4096];
    while (poll(&p, 1, 0) > 0 && read(fd, b, sizeof b) > 0) {
    }
}

// The link's threads never end, so startPort runs once per process, on one board that every
// case shares. Each case starts from a quiet link: nothing queued or on its way, every buffer
// back in the pool but the one the reader holds, and nothing unread on the board's side.
class BoardLink : public ::testing::Test {
  protected:
    void SetUp() override {
        const double end = nowSeconds() + 10;
        for (;;) {
            while (BufHeader* r = pool.fromBoardQueue.getBuf()) pool.freeQueue.putBuf(r);
            if (pool.toBoardQueue.qty == 0 && pool.freeQueue.qty == BUF_QTY - 1) break;
            ASSERT_LT(nowSeconds(), end) << "a buffer of an earlier case never came back";
            usleep(1000);
        }
        forgetUnread(board.master());
    }
    PtyBoard& board = linkedBoard();

  private:
    static PtyBoard& linkedBoard() {
        static PtyBoard* const b = startLink();
        return *b;
    }
    // Never freed: the threads use the device until the process ends.
    static PtyBoard* startLink() {
        resetLink();
        while (pool.freeQueue.getBuf() != nullptr) {  // startPort fills the pool itself
        }
        PtyBoard* b = new PtyBoard;
        startPort(b->path().c_str());
        return b;
    }
};
}  // namespace

TEST_F(BoardLink, IdleBoardHearsTheHeartbeatAboutOnceASecond) {
    std::vector<double> at;
    std::vector<u8> got;
    while (at.size() < 3) {
        const size_t before = got.size();
        board.receive(got, before + 16, 4);
        ASSERT_EQ(got.size(), before + 16) << "a heartbeat within four seconds";
        at.push_back(nowSeconds());
    }
    for (const auto& f : framesIn(got)) EXPECT_EQ(f, heartBeatBytes());
    for (size_t i = 1; i < at.size(); ++i) {
        EXPECT_GT(at[i] - at[i - 1], 0.5);
        EXPECT_LT(at[i] - at[i - 1], 2.5);
    }
}

TEST_F(BoardLink, PacketReachesTheBoardAsItsExactFrame) {
    std::vector<u8> e5, e255;
    BufHeader* a = packet(5, e5);
    BufHeader* b = packet(255, e255);
    sealAndQueue(a);
    sealAndQueue(b);
    std::vector<u8> got;
    std::vector<std::vector<u8>> frames;
    const double end = nowSeconds() + 5;
    while (nowSeconds() < end) {
        board.receive(got, got.size() + 1, 0.2);
        frames.clear();
        for (auto& f : framesIn(got))
            if (f[3] != 0) frames.push_back(f);
        if (frames.size() == 2) break;
    }
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0], e5);
    EXPECT_EQ(frames[1], e255);
}

TEST_F(BoardLink, FramesFromTheBoardAreResynchronisedAndQueuedInOrder) {
    usleep(50000);
    const std::vector<u8> a = makeFrame(2, 0x60), b = makeFrame(30, 0x61), c = makeFrame(7, 0x62);
    std::vector<u8> burst = {0x00, 0x13};
    const std::vector<u8> hb = heartBeatBytes();
    for (const auto* f : {&a, &hb, &b}) burst.insert(burst.end(), f->begin(), f->end());
    board.send(burst);  // noise, two frames and a heartbeat in one write
    // A frame stalled well past 3 ms is dropped; its tail holds no sync byte.
    board.send(std::vector<u8>(c.begin(), c.begin() + 10));
    usleep(100000);
    board.send(std::vector<u8>(c.begin() + 10, c.end()));
    usleep(100000);
    board.send(c);
    ASSERT_TRUE(waitUntil([] { return pool.fromBoardQueue.qty >= 3; }, 5));
    usleep(100000);
    std::vector<std::vector<u8>> got;
    while (BufHeader* r = pool.fromBoardQueue.getBuf()) {
        got.emplace_back(PACKET_FRAME_8(r), PACKET_FRAME_8(r) + frameSize(r->length));
        pool.freeQueue.putBuf(r);
    }
    EXPECT_EQ(got, (std::vector<std::vector<u8>>{a, b, c}));
}

// After traffic both ways the pool is whole again once the received packets are collected.
TEST_F(BoardLink, PoolIsWholeAfterTraffic) {
    for (int i = 0; i < 10; ++i) {
        std::vector<u8> e;
        sealAndQueue(packet(static_cast<u8>(i * 25), e));
    }
    for (int i = 0; i < 5; ++i) board.send(makeFrame(static_cast<u8>(i + 1), 0x60));
    std::vector<u8> drained;
    board.receive(drained, SIZE_MAX, 1.0);
    ASSERT_TRUE(waitUntil(
        [] { return pool.toBoardQueue.qty == 0 && pool.fromBoardQueue.qty == 5; }, 5));
    while (BufHeader* r = pool.fromBoardQueue.getBuf()) pool.freeQueue.putBuf(r);
    ASSERT_TRUE(waitUntil([] { return pool.freeQueue.qty == BUF_QTY - 1; }, 2));
    usleep(100000);
    EXPECT_EQ(pool.freeQueue.qty, BUF_QTY - 1) << "the reader holds the one missing buffer";
}
