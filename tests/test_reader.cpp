// The reader's turn, driven through a fake transport and a fake clock: resynchronisation,
// completion by length, the inter-byte timeout, surplus bytes and the pool running dry.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <vector>

#include "board.h"
#include "gateway.h"
#include "serial.h"

namespace {
// Each read hands out the next chunk (or as much of it as fits); nothing left gives 0.
std::deque<std::vector<u8>> chunks;
int reads;
long blockUs;  // how long a read pretends to block, moving the fake clock
timespec fakeNow;
const ReaderState* readerUnderTest;  // the fixture's, for the fake transports
BufHeader* heldBuffer() { return readerUnderTest->rcvng; }

void advanceUs(long us) {
    long long ns = fakeNow.tv_nsec + us * 1000LL;
    fakeNow.tv_sec += static_cast<time_t>(ns / 1000000000);
    fakeNow.tv_nsec = static_cast<long>(ns % 1000000000);
}

ssize_t fakeRead(void* buf, size_t count) {
    ++reads;
    advanceUs(blockUs);
    if (chunks.empty()) return 0;
    std::vector<u8>& c = chunks.front();
    const size_t n = std::min(count, c.size());
    memcpy(buf, c.data(), n);
    c.erase(c.begin(), c.begin() + static_cast<long>(n));
    if (c.empty()) chunks.pop_front();
    return static_cast<ssize_t>(n);
}

timespec fakeClock() { return fakeNow; }

std::vector<u8> cat(std::vector<u8> a, const std::vector<u8>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<u8> bytesOf(const BufHeader* b) {
    const u8* f = PACKET_FRAME_8(b);
    return std::vector<u8>(f, f + frameSize(b->length));
}

class Reader : public ::testing::Test {
  protected:
    void SetUp() override {
        resetLink();
        chunks.clear();
        reads = 0;
        blockUs = 0;
        fakeTransport.onRead = fakeRead;
        fakeNow = {500, 0};
        st = ReaderState{};
        readerUnderTest = &st;
        st.now = fakeClock;
        st.tpR = fakeNow;
    }
    // Runs `n` turns, 100 us apart.
    void turns(int n) {
        for (int i = 0; i < n; ++i) {
            advanceUs(100);
            readerTurn(st);
        }
    }
    std::vector<std::vector<u8>> received() {
        std::vector<std::vector<u8>> all;
        while (BufHeader* b = pool.rcvdSerialQueue.getBuf()) {
            all.push_back(bytesOf(b));
            pool.freeSerialQueue.putBuf(b);
        }
        return all;
    }
    ReaderState st;
};

// Payload bytes from 0x60 on contain no 0x55, so only the frame start can resynchronise.
const u8 P = 0x60;
}  // namespace

TEST(ReaderClock, ElapsedMilliseconds) {
    EXPECT_EQ(readerElapsedMs({5, 999999999}, {6, 0}), 1u) << "each side truncated on its own";
    EXPECT_EQ(readerElapsedMs({5, 100000}, {5, 3999999}), 3u);
    EXPECT_EQ(readerElapsedMs({5, 0}, {14, 0}), 9000u);
    EXPECT_EQ(readerElapsedMs({5, 0}, {15, 0}), LINK_ELAPSED_CAP);
}

TEST_F(Reader, FirstTurnTakesBuffer84AndReads) {
    turns(1);
    EXPECT_EQ(st.rcvng, &pool.bufsS[84].header);
    EXPECT_EQ(pool.freeSerialQueue.qty, BUF_QTY - 1);
    EXPECT_EQ(reads, 1);
}

TEST_F(Reader, NoiseBeforeTheSyncByteIsSkipped) {
    const std::vector<u8> f = makeFrame(2, P);
    chunks = {cat({0x00, 0xFF, 0x12}, f)};
    turns(2);
    EXPECT_EQ(received(), std::vector<std::vector<u8>>{f});
}

TEST_F(Reader, ReadWithoutSyncByteHoldsNothing) {
    chunks = {{0x01, 0x02, 0x03, 0xFF}};
    turns(1);
    EXPECT_EQ(st.rcvdQty, 0);
    const std::vector<u8> f = makeFrame(1, P);
    chunks = {f};
    turns(2);
    EXPECT_EQ(received(), std::vector<std::vector<u8>>{f});
}

TEST_F(Reader, SyncByteWithoutFFStillStartsAFrame) {
    std::vector<u8> f = makeFrame(3, P);
    f[1] = 0x00;
    chunks = {f};
    turns(2);
    EXPECT_EQ(received(), std::vector<std::vector<u8>>{f});
}

TEST_F(Reader, WrongCrcIsDeliveredUnchanged) {
    const std::vector<u8> f = makeFrame(4, P, 0xDEADBEEF);
    chunks = {f};
    turns(2);
    EXPECT_EQ(received(), std::vector<std::vector<u8>>{f});
}

TEST_F(Reader, TwoFramesInOneReadLeaveTogetherOnTheNextTurnInOrder) {
    const std::vector<u8> a = makeFrame(5, P), b = makeFrame(0x20, P + 1);
    chunks = {cat(a, b)};
    turns(1);
    EXPECT_EQ(pool.rcvdSerialQueue.qty, 0) << "completion is seen on the next turn";
    turns(1);
    EXPECT_EQ(received(), (std::vector<std::vector<u8>>{a, b}));
}

namespace {
// A transport like a board server's receive: reading while a complete frame is held would
// block until the board sends again, so it must never happen.
ssize_t blockingRead(void* buf, size_t count) {
    const u16 held = static_cast<u16>(static_cast<u8*>(buf) - PACKET_FRAME_8(heldBuffer()));
    if (held >= frameSize(0) && held >= frameSize(heldBuffer()->length)) {
        ADD_FAILURE() << "read with a complete frame of " << frameSize(heldBuffer()->length)
                      << " bytes held";
        return -1;
    }
    return fakeRead(buf, count);
}
}  // namespace

// Every complete frame of a read leaves on the next turn, heartbeats traced on the way, and
// the carry is not read behind: also when the pool runs dry half-way and refills later.
TEST_F(Reader, NoReadWhileACompleteFrameIsHeld) {
    const std::vector<u8> a = makeFrame(2, P), b = makeFrame(1, P + 1), c = makeFrame(7, P + 2),
                          d = makeFrame(4, P + 3), hb = heartBeatBytes();
    struct {
        const char* what;
        int freeBuffers;  // 0: the whole pool
    } rows[] = {{"whole pool", 0}, {"two free buffers", 2}};
    for (const auto& r : rows) {
        SetUp();
        fakeTransport.onRead = blockingRead;
        if (r.freeBuffers != 0)
            while (pool.freeSerialQueue.qty > r.freeBuffers) pool.freeSerialQueue.getBuf();
        const std::vector<u8> tailOfD(d.begin() + 5, d.end());
        chunks = {cat(cat(cat(cat(a, hb), b), c), std::vector<u8>(d.begin(), d.begin() + 5)),
                  tailOfD};
        turns(1);
        std::vector<std::vector<u8>> got;
        for (int i = 0; i < 4 && got.size() < 3; ++i) {
            turns(1);
            for (auto& f : received()) got.push_back(f);  // frees the buffers for the carry
        }
        EXPECT_EQ(got, (std::vector<std::vector<u8>>{a, b, c})) << r.what;
        turns(2);
        EXPECT_EQ(received(), std::vector<std::vector<u8>>{d}) << r.what;
    }
}

// Frames that arrived whole in one read are never dropped as stalled, even when the turns
// that deliver them one by one come late (a busy machine).
TEST_F(Reader, CompleteFramesHeldAsSurplusSurviveLateTurns) {
    const std::vector<u8> a = makeFrame(2, P), b = makeFrame(1, P + 1), c = makeFrame(10, P + 2);
    chunks = {cat(cat(a, b), c)};
    turns(1);
    for (int i = 0; i < 3; ++i) {
        advanceUs(5000);
        turns(1);
    }
    EXPECT_EQ(received(), (std::vector<std::vector<u8>>{a, b, c}));
}

// Noise behind a frame is dropped up to the next sync byte, as noise before one is: it never
// becomes a frame of its own, and a frame behind it arrives unchanged.
TEST_F(Reader, NoiseCarriedBehindAFrameIsSkipped) {
    const std::vector<u8> a = makeFrame(2, P), b = makeFrame(6, P + 1);
    // The fourth noise byte would pass for a length that takes in the frame behind.
    const std::vector<u8> noise = {0x00, 0xFF, 0x12, 0x01, 0x99};
    struct {
        const char* what;
        std::vector<u8> bytes;
        std::vector<std::vector<u8>> frames;
    } rows[] = {
        {"frame, noise, frame", cat(cat(a, noise), b), {a, b}},
        {"frame, noise", cat(a, noise), {a}},
        {"frame, one byte of noise, frame", cat(cat(a, {0x01}), b), {a, b}},
    };
    for (const auto& r : rows) {
        SetUp();
        chunks = {r.bytes};
        turns(6);
        EXPECT_EQ(received(), r.frames) << r.what;
        EXPECT_EQ(st.rcvdQty, 0) << r.what << ": nothing is left held";
    }
}

TEST_F(Reader, FrameSplitOneMillisecondApartIsCompleted) {
    const std::vector<u8> f = makeFrame(3, P);  // 20 bytes
    chunks = {std::vector<u8>(f.begin(), f.begin() + 9)};
    turns(1);
    advanceUs(1000);
    chunks = {std::vector<u8>(f.begin() + 9, f.end())};
    turns(2);
    EXPECT_EQ(received(), std::vector<std::vector<u8>>{f});
}

TEST_F(Reader, StalledFrameIsDroppedAndItsTailSearchedForASyncByte) {
    const std::vector<u8> f = makeFrame(3, P);
    chunks = {std::vector<u8>(f.begin(), f.begin() + 9)};
    turns(1);
    advanceUs(5000);
    turns(1);
    EXPECT_EQ(st.rcvdQty, 0) << "more than 3 ms without a byte";
    const std::vector<u8> next = makeFrame(1, P);
    chunks = {std::vector<u8>(f.begin() + 9, f.end()), next};
    turns(4);
    EXPECT_EQ(received(), std::vector<std::vector<u8>>{next});
}

TEST_F(Reader, TimeBlockedInsideTheReadIsNotAStall) {
    const std::vector<u8> f = makeFrame(3, P);
    blockUs = 5000000;  // a board server's receive waits for data
    chunks = {std::vector<u8>(f.begin(), f.begin() + 9)};
    turns(1);
    blockUs = 0;
    chunks = {std::vector<u8>(f.begin() + 9, f.end())};
    turns(2);
    EXPECT_EQ(received(), std::vector<std::vector<u8>>{f});
}

TEST_F(Reader, LengthZeroFrameIsTracedButNotQueued) {
    const std::vector<u8> hb = heartBeatBytes(), f = makeFrame(2, P);
    chunks = {hb};
    turns(2);
    EXPECT_EQ(pool.rcvdSerialQueue.qty, 0);
    BufHeader* kept = st.rcvng;
    chunks = {f};
    turns(2);
    ASSERT_EQ(pool.rcvdSerialQueue.qty, 1);
    BufHeader* got = pool.rcvdSerialQueue.getBuf();
    EXPECT_EQ(got, kept) << "the heartbeat's buffer receives the next frame";
    EXPECT_EQ(bytesOf(got), f);
}

TEST_F(Reader, LongestFrameFillsTheRoomExactly) {
    const std::vector<u8> f = makeFrame(255, 0);  // payload runs through 0x55; held already
    chunks = {cat(f, {0x55, 0xFF})};
    turns(1);
    EXPECT_EQ(st.rcvdQty, 272) << "a read never asks for more than the room left";
    turns(1);
    EXPECT_EQ(received(), std::vector<std::vector<u8>>{f});
}

TEST_F(Reader, EmptyPoolReadsNothing) {
    while (pool.freeSerialQueue.getBuf() != nullptr) {
    }
    chunks = {makeFrame(1, P)};
    turns(5);
    EXPECT_EQ(reads, 0);
    EXPECT_EQ(st.rcvng, nullptr);
    pool.freeSerialQueue.putBuf(&pool.bufsS[3].header);
    turns(2);
    EXPECT_EQ(received(), std::vector<std::vector<u8>>{makeFrame(1, P)});
}

// The frame behind a completed one is kept while no buffer is free, then delivered whole.
TEST_F(Reader, SurplusWaitsForAFreeBuffer) {
    while (pool.freeSerialQueue.qty > 1) pool.freeSerialQueue.getBuf();
    const std::vector<u8> a = makeFrame(2, P), b = makeFrame(6, P + 1), c = makeFrame(1, P + 2);
    chunks = {cat(a, std::vector<u8>(b.begin(), b.begin() + 10))};
    turns(2);
    ASSERT_EQ(pool.rcvdSerialQueue.qty, 1);
    EXPECT_EQ(st.rcvng, nullptr) << "the pool is dry";
    const int readsBefore = reads;
    chunks = {std::vector<u8>(b.begin() + 10, b.end()), c};
    advanceUs(50000);  // a web client takes its time
    turns(3);
    EXPECT_EQ(reads, readsBefore);
    BufHeader* first = pool.rcvdSerialQueue.getBuf();
    EXPECT_EQ(bytesOf(first), a);
    pool.freeSerialQueue.putBuf(first);
    pool.freeSerialQueue.putBuf(&pool.bufsS[1].header);  // one for b, one for c
    turns(5);
    EXPECT_EQ(received(), (std::vector<std::vector<u8>>{b, c}));
}

TEST_F(Reader, FailingTransportEndsTheTurn) {
    fakeTransport.onRead = nullptr;
    turns(3);
    EXPECT_EQ(st.rcvdQty, 0);
    EXPECT_EQ(pool.rcvdSerialQueue.qty, 0);
    EXPECT_EQ(pool.freeSerialQueue.qty, BUF_QTY - 1) << "one buffer stays with the reader";
}
