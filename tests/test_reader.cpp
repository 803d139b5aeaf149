// The reader's turn, driven through a fake transport and a fake clock: resynchronisation,
// completion by length, the inter-byte timeout, surplus bytes and the pool running dry.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <vector>

#include "board.h"
#include "gateway.h"
#include "process.h"
#include "link.h"
#include "stats.h"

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
        while (BufHeader* b = pool.fromBoardQueue.getBuf()) {
            all.push_back(bytesOf(b));
            pool.freeQueue.putBuf(b);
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
    EXPECT_EQ(st.rcvng, &pool.bufs[84].header);
    EXPECT_EQ(pool.freeQueue.qty, BUF_QTY - 1);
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
    f = withRightCrc(f);
    chunks = {f};
    turns(2);
    EXPECT_EQ(received(), std::vector<std::vector<u8>>{f});
}

// A wrong CRC word: dropped by default, delivered unchanged with the count rule; counted either
// way, and the frame behind it arrives.
TEST_F(Reader, WrongCrcIsDroppedByDefaultOrDeliveredWhenCounted) {
    const std::vector<u8> f = makeFrame(4, P, 0xDEADBEEF), next = makeFrame(2, P + 1);
    EXPECT_EQ(crcRule, CRC_DROP) << "the default";
    for (const CrcRule rule : {CRC_DROP, CRC_COUNT}) {
        SetUp();
        crcRule = rule;
        const u64 wrong = figure(stats.crcWrong), dropped = figure(stats.crcDropped);
        chunks = {cat(f, next)};
        turns(3);
        const auto want = rule == CRC_DROP ? std::vector<std::vector<u8>>{next}
                                           : std::vector<std::vector<u8>>{f, next};
        EXPECT_EQ(received(), want) << rule;
        EXPECT_EQ(figure(stats.crcWrong), wrong + 1) << rule;
        EXPECT_EQ(figure(stats.crcDropped), dropped + (rule == CRC_DROP ? 1 : 0)) << rule;
    }
    crcRule = CRC_DROP;
}

TEST_F(Reader, TwoFramesInOneReadLeaveTogetherOnTheNextTurnInOrder) {
    const std::vector<u8> a = makeFrame(5, P), b = makeFrame(0x20, P + 1);
    chunks = {cat(a, b)};
    turns(1);
    EXPECT_EQ(pool.fromBoardQueue.qty, 0) << "completion is seen on the next turn";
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
// the carry is not read behind: also when no buffer is free half-way and the oldest received
// packets give way to the frames behind them.
TEST_F(Reader, NoReadWhileACompleteFrameIsHeld) {
    const std::vector<u8> a = makeFrame(2, P), b = makeFrame(1, P + 1), c = makeFrame(7, P + 2),
                          d = makeFrame(4, P + 3), hb = heartBeatBytes();
    struct {
        const char* what;
        int freeBuffers;  // 0: the whole pool
        std::vector<std::vector<u8>> frames;
        u32 recycled;
    } rows[] = {{"whole pool", 0, {a, b, c}, 0}, {"two free buffers", 2, {c}, 2}};
    for (const auto& r : rows) {
        SetUp();
        fakeTransport.onRead = blockingRead;
        if (r.freeBuffers != 0)
            while (pool.freeQueue.qty > r.freeBuffers) pool.freeQueue.getBuf();
        const std::vector<u8> tailOfD(d.begin() + 5, d.end());
        chunks = {cat(cat(cat(cat(a, hb), b), c), std::vector<u8>(d.begin(), d.begin() + 5)),
                  tailOfD};
        const u32 recycled = pool.recycled;
        turns(1);
        std::vector<std::vector<u8>> got;
        for (int i = 0; i < 4 && got.size() < r.frames.size(); ++i) {
            turns(1);
            for (auto& f : received()) got.push_back(f);  // frees the buffers for the carry
        }
        EXPECT_EQ(got, r.frames) << r.what;
        EXPECT_EQ(pool.recycled - recycled, r.recycled) << r.what;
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

// The reader ran late (another thread had the processor) while the rest of the frame waited
// in the transport: the board did not stall, and the frame is whole.
TEST_F(Reader, RestWaitingWhileTheReaderRanLateIsNoStall) {
    const uint64_t cut = figure(stats.cutFromBoard);
    const std::vector<u8> f = makeFrame(3, P);
    chunks = {std::vector<u8>(f.begin(), f.begin() + 9)};
    turns(1);
    chunks = {std::vector<u8>(f.begin() + 9, f.end())};
    advanceUs(5000);
    turns(2);
    EXPECT_EQ(received(), std::vector<std::vector<u8>>{f});
    EXPECT_EQ(figure(stats.cutFromBoard), cut);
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
    EXPECT_EQ(pool.fromBoardQueue.qty, 0);
    BufHeader* kept = st.rcvng;
    chunks = {f};
    turns(2);
    ASSERT_EQ(pool.fromBoardQueue.qty, 1);
    BufHeader* got = pool.fromBoardQueue.getBuf();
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
    while (pool.freeQueue.getBuf() != nullptr) {
    }
    chunks = {makeFrame(1, P)};
    turns(5);
    EXPECT_EQ(reads, 0);
    EXPECT_EQ(st.rcvng, nullptr);
    pool.freeQueue.putBuf(&pool.bufs[3].header);  // for the frame
    pool.freeQueue.putBuf(&pool.bufs[4].header);  // for the one after it
    turns(2);
    EXPECT_EQ(received(), std::vector<std::vector<u8>>{makeFrame(1, P)});
}

// With no buffer free, the frame behind a completed one takes the oldest received packet's
// buffer: the link reads on, the newest packets wait for a poll in the board's order, and
// every packet taken back is counted.
TEST_F(Reader, OldestReceivedPacketsGiveWayWhenNoBufferIsFree) {
    while (pool.freeQueue.qty > 2) pool.freeQueue.getBuf();
    const std::vector<u8> a = makeFrame(2, P), b = makeFrame(6, P + 1), c = makeFrame(1, P + 2),
                          d = makeFrame(3, P + 3);
    const u32 recycled = pool.recycled;
    chunks = {cat(a, std::vector<u8>(b.begin(), b.begin() + 10))};
    turns(2);
    ASSERT_EQ(pool.fromBoardQueue.qty, 1);
    EXPECT_EQ(pool.recycled, recycled) << "a free buffer took the carry";
    chunks = {std::vector<u8>(b.begin() + 10, b.end()), cat(c, d)};
    turns(6);
    EXPECT_EQ(pool.recycled - recycled, 3u) << "a, b and c gave way";
    EXPECT_EQ(received(), (std::vector<std::vector<u8>>{d}));
    EXPECT_NE(st.rcvng, nullptr) << "the reader holds c's buffer for the next frame";
}

TEST_F(Reader, FailingTransportEndsTheTurn) {
    fakeTransport.onRead = nullptr;
    turns(3);
    EXPECT_EQ(st.rcvdQty, 0);
    EXPECT_EQ(pool.fromBoardQueue.qty, 0);
    EXPECT_EQ(pool.freeQueue.qty, BUF_QTY - 1) << "one buffer stays with the reader";
}

// A false frame start followed by a real frame and then a quiet line: once the false start has
// stalled, the bytes behind its sync byte are searched again and the real frame arrives, with
// either CRC rule. Only the false start's bytes are skipped and counted.
TEST_F(Reader, StalledFalseStartGivesUpOnlyItsSyncByte) {
    const std::vector<u8> f = makeFrame(4, P);
    const std::vector<std::vector<u8>> prefixes = {
        {0x55, 0x00}, {0x55, 0xFF, 0x00, 0xFF}, {0x55, 0x00, 0x00}};
    for (const CrcRule rule : {CRC_DROP, CRC_COUNT}) {
        for (const auto& prefix : prefixes) {
            SetUp();
            crcRule = rule;
            const u64 cut = figure(stats.cutFromBoard), skipped = figure(stats.bytesSkipped);
            chunks = {cat(prefix, f)};
            turns(2);
            EXPECT_EQ(pool.fromBoardQueue.qty, 0) << "the false start holds it";
            advanceUs(5000);
            turns(2);
            EXPECT_EQ(received(), std::vector<std::vector<u8>>{f}) << rule << " " << prefix.size();
            EXPECT_EQ(figure(stats.cutFromBoard), cut + 1);
            EXPECT_EQ(figure(stats.bytesSkipped), skipped + prefix.size());
            EXPECT_EQ(st.rcvdQty, 0);
        }
    }
    crcRule = CRC_DROP;
}

// The stall limit is the link's setting: a frame split 20 ms apart is completed under a
// limit of 50 ms and cut under one of 3 ms.
TEST_F(Reader, StallLimitIsTheLinksSetting) {
    const std::vector<u8> f = makeFrame(3, P);
    for (const u32 limit : {50u, 3u}) {
        SetUp();
        boardLink.stallMs = limit;
        chunks = {std::vector<u8>(f.begin(), f.begin() + 9)};
        turns(1);
        advanceUs(20000);
        turns(1);
        chunks = {std::vector<u8>(f.begin() + 9, f.end())};
        turns(2);
        EXPECT_EQ(received().size(), limit == 50u ? 1u : 0u) << limit;
    }
    boardLink.stallMs = LINK_STALL_MS;
}

namespace {
// Everything printed while `run` runs.
template <typename F>
std::string printedBy(F run) {
    testing::internal::CaptureStdout();
    run();
    return testing::internal::GetCapturedStdout();
}
}  // namespace

// Text where frames belong: one line after 5 s of it, naming the device, the bytes and the
// first of them, then no more than one a minute; a right frame ends it, and marks the board
// heard, as a heartbeat does.
TEST_F(Reader, BytesWithoutAFrameAreToldOnceAMinute) {
    const char* const board = boardLink.board;
    boardLink.board = "/dev/ttyTEST";
    const std::string line = "temp=21.5 humidity=41\r\n";
    const std::string said =
        "bytes arrive from /dev/ttyTEST but no valid frame: wrong baud rate, or the board does "
        "not speak the frame protocol (";
    auto textFor = [&](int seconds) {
        for (int i = 0; i < seconds * 10; ++i) {
            chunks = {std::vector<u8>(line.begin(), line.end())};
            turns(1);
            advanceUs(100000 - 100);
        }
    };
    stats.heardAtMs = -1;
    stats.frameAtMs = -1;
    std::string out = printedBy([&] { textFor(4); });
    EXPECT_EQ(out.find(said), std::string::npos) << "not within 5 s";
    out = printedBy([&] { textFor(2); });
    EXPECT_EQ(occurrences(out, said), 1u) << out;
    EXPECT_NE(out.find(" bytes, first: 74 65 6d 70 3d 32 31 2e \u2026  \"temp=21.\u2026\")\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(stats.heardAtMs, -1);
    out = printedBy([&] { textFor(58); });
    EXPECT_EQ(occurrences(out, said), 0u) << "at most a line a minute";
    out = printedBy([&] { textFor(2); });
    EXPECT_EQ(occurrences(out, said), 1u) << "while it lasts";

    const std::vector<u8> hb = heartBeatBytes(), f = makeFrame(2, P);
    chunks = {hb};
    turns(2);
    const long long at = fakeNow.tv_sec * 1000LL + fakeNow.tv_nsec / 1000000;
    EXPECT_NEAR(stats.heardAtMs, at, 1) << "the heartbeat is heard";
    EXPECT_EQ(stats.frameAtMs, -1) << "but is no frame";
    chunks = {f};
    turns(2);
    EXPECT_GE(stats.frameAtMs, at);
    out = printedBy([&] { textFor(4); });
    EXPECT_EQ(out.find(said), std::string::npos) << "counted from the last frame again";
    boardLink.board = board;
}
