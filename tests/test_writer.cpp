// The writer's turn and frame write, driven through a fake transport and a fake clock.
#include <errno.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "board.h"
#include "gateway.h"
#include "link.h"

namespace {
// The fake board follows `script`, one entry a call: n > 0 takes at most n bytes, 0 takes
// none, -e fails with errno e. After the script, `rest` applies to every call.
const int ALL = 1 << 20;
std::vector<int> script;
size_t step;
int rest, calls, waits;
std::vector<u8> sink;
timespec fakeNow;

ssize_t fakeWrite(const void* buf, size_t count) {
    ++calls;
    const int a = step < script.size() ? script[step++] : rest;
    if (a < 0) {
        errno = -a;
        return -1;
    }
    const size_t n = std::min(count, static_cast<size_t>(a));
    const u8* p = static_cast<const u8*>(buf);
    sink.insert(sink.end(), p, p + n);
    return static_cast<ssize_t>(n);
}

void countingWait(int timeoutMs) {
    ++waits;
    EXPECT_GT(timeoutMs, 0);
    usleep(1000);
}

timespec fakeClock() { return fakeNow; }

void advanceUs(long us) {
    long long ns = fakeNow.tv_nsec + us * 1000LL;
    fakeNow.tv_sec += static_cast<time_t>(ns / 1000000000);
    fakeNow.tv_nsec = static_cast<long>(ns % 1000000000);
}

class Writer : public ::testing::Test {
  protected:
    void SetUp() override {
        resetLink();
        sink.clear();
        script.clear();
        step = 0;
        rest = ALL;
        calls = waits = 0;
        fakeTransport.onWrite = fakeWrite;
        fakeTransport.onWaitWritable = countingWait;
        fakeNow = {1000, 0};
        st = {fakeNow, 0, fakeClock};
    }
    // Queues a sealed packet of `length` payload bytes; returns its frame bytes.
    std::vector<u8> queuePacket(u8 length) {
        BufHeader* b = pool.freeQueue.getBuf();
        b->length = length;
        for (int i = 0; i < length; ++i) PACKET_START_8(b)[i] = static_cast<u8>(i + 1);
        sealAndQueue(b);
        const u8* f = PACKET_FRAME_8(b);
        return std::vector<u8>(f, f + frameSize(length));
    }
    WriterState st;
};
}  // namespace

TEST(WriterClock, ElapsedMicroseconds) {
    EXPECT_EQ(writerElapsedUs({5, 900000000}, {6, 100000000}), 200000u);
    EXPECT_EQ(writerElapsedUs({5, 0}, {5, 1999}), 1u);
    EXPECT_EQ(writerElapsedUs({5, 0}, {14, 999999999}), 9999999u);
    EXPECT_EQ(writerElapsedUs({5, 999999999}, {15, 0}), LINK_ELAPSED_CAP);
}

TEST(WriterClock, PacingIntervals) {
    EXPECT_EQ(pacingMicros(16), 8408u);
    EXPECT_EQ(pacingMicros(20), 8760u);
    EXPECT_EQ(pacingMicros(272), 30936u);
}

// A byte's time at a line rate: its 10 bits rounded up to a whole microsecond, plus one.
TEST(WriterClock, ByteTimeFollowsTheRate) {
    const struct {
        u32 baud, byteUs;
    } rows[] = {{115200, 88}, {9600, 1043},  {921600, 12}, {1200, 8335},
                {4000000, 4}, {1000000, 11}, {57600, 175}};
    for (const auto& r : rows) EXPECT_EQ(lineByteMicros(r.baud), r.byteUs) << r.baud;
    EXPECT_EQ(pacingMicros(272, lineByteMicros(9600)), 272u * 1043 + 7000) << "9600 baud";
}

TEST_F(Writer, IdleSecondQueuesHeartbeatWhichLeavesOnTheNextTurn) {
    advanceUs(999999);
    writerTurn(st);
    EXPECT_EQ(pool.toBoardQueue.qty, 0) << "one second exactly is not more than 999999 us";
    advanceUs(1);
    writerTurn(st);
    EXPECT_EQ(pool.toBoardQueue.qty, 1);
    EXPECT_EQ(st.tpS.tv_sec, 1000) << "queuing the heartbeat does not restart the pacing";
    EXPECT_TRUE(sink.empty());
    advanceUs(1000);
    writerTurn(st);
    EXPECT_EQ(sink, heartBeatBytes());
    EXPECT_EQ(st.deltaSnd, 8408u);
    EXPECT_EQ(pool.freeQueue.qty, BUF_QTY) << "heartBeat never enters the pool";
}

TEST_F(Writer, NoHeartbeatWhileAPacketWaits) {
    const std::vector<u8> frame = queuePacket(3);
    advanceUs(5000000);
    writerTurn(st);
    EXPECT_EQ(sink, frame);
    EXPECT_EQ(pool.toBoardQueue.qty, 0);
    EXPECT_EQ(pool.freeQueue.qty, BUF_QTY);
}

TEST_F(Writer, NextFrameWaitsItsPacingInterval) {
    const std::vector<u8> a = queuePacket(0);
    const std::vector<u8> b = queuePacket(255);
    writerTurn(st);
    ASSERT_EQ(sink, a);
    fakeNow = st.tpS;
    advanceUs(8407);
    writerTurn(st);
    EXPECT_EQ(sink.size(), 16u) << "the line is still busy";
    advanceUs(1);
    writerTurn(st);
    EXPECT_EQ(sink.size(), 16u + 272u);
    EXPECT_TRUE(std::equal(b.begin(), b.end(), sink.begin() + 16));
    EXPECT_EQ(st.deltaSnd, 30936u);
}

TEST_F(Writer, PartialWritesContinueInOrder) {
    rest = 5;
    const std::vector<u8> frame = queuePacket(8);  // 24 bytes
    writerTurn(st);
    EXPECT_EQ(sink, frame);
    EXPECT_EQ(calls, 5);
}

TEST_F(Writer, ZeroResultIsCalledAgainAtOnce) {
    script = {0, 0, 0};
    const std::vector<u8> frame = queuePacket(1);
    writerTurn(st);
    EXPECT_EQ(sink, frame);
    EXPECT_EQ(calls, 4);
    EXPECT_EQ(waits, 0);
}

TEST_F(Writer, AlwaysFailingTransportKeepsReturningBuffers) {
    rest = -EIO;
    for (int i = 0; i < 3; ++i) queuePacket(static_cast<u8>(i * 10));
    for (int turn = 0; turn < 4; ++turn) {
        advanceUs(1000000);
        writerTurn(st);
    }
    EXPECT_EQ(calls, 3) << "each frame is tried once and dropped";
    EXPECT_EQ(pool.freeQueue.qty, BUF_QTY);
    EXPECT_EQ(pool.toBoardQueue.qty, 1) << "then the idle link queues a heartbeat";
    advanceUs(1000000);
    writerTurn(st);
    EXPECT_EQ(calls, 4);
    EXPECT_EQ(pool.freeQueue.qty, BUF_QTY) << "the dropped heartbeat stays out of the pool";
}

// A full output queue (EAGAIN) or an interrupted call does not cut the frame: the rest goes
// on from the first byte not taken.
TEST_F(Writer, TransientFailuresWaitAndGoOn) {
    struct {
        std::vector<int> script;
        int calls, waits;
    } rows[] = {
        {{-EAGAIN, -EAGAIN}, 3, 2},
        {{-EINTR, -EINTR}, 3, 0},
        {{7, -EAGAIN, -EWOULDBLOCK, 5}, 5, 2},
        {{7, -EINTR, 0, -EAGAIN}, 5, 1},
    };
    for (const auto& r : rows) {
        sink.clear();
        script = r.script;
        step = 0;
        calls = waits = 0;
        const std::vector<u8> frame = makeFrame(8);
        EXPECT_EQ(writeFrame(frame.data(), static_cast<int>(frame.size()), 1000000), 0);
        EXPECT_EQ(sink, frame) << r.script.size();
        EXPECT_EQ(calls, r.calls) << r.script.size();
        EXPECT_EQ(waits, r.waits) << r.script.size();
    }
}

TEST_F(Writer, EndlessTransientFailureGivesUpAfterItsPatience) {
    script = {7};
    rest = -EAGAIN;
    const std::vector<u8> frame = makeFrame(8);
    const double start = nowSeconds();
    EXPECT_EQ(writeFrame(frame.data(), static_cast<int>(frame.size()), 20000), 24 - 7);
    EXPECT_LT(nowSeconds() - start, 5.0);
    EXPECT_GE(waits, 1);
    EXPECT_EQ(sink, std::vector<u8>(frame.begin(), frame.begin() + 7));
}

TEST_F(Writer, HardFailureAbandonsTheRestAtOnce) {
    script = {7};
    rest = -EIO;
    const std::vector<u8> frame = makeFrame(8);
    EXPECT_EQ(writeFrame(frame.data(), static_cast<int>(frame.size()), 1000000), 24 - 7);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(waits, 0);
}

TEST_F(Writer, StubsFailWithoutWaiting) {
    fakeTransport.onWrite = nullptr;
    const std::vector<u8> frame = makeFrame(0);
    errno = EAGAIN;  // left over from elsewhere; must not pass for the stub's failure
    EXPECT_EQ(writeFrame(frame.data(), 16, 1000000), 16);
    EXPECT_EQ(waits, 0);
    u8 b[4];
    EXPECT_EQ(noTransport.read(b, sizeof b), -1);
}

namespace {
// Moments at which the real-clock writer below started writing each data frame.
constexpr int kTimedFrames = 40;
std::atomic<int> timedWritten{0};
double writtenAt[kTimedFrames];

ssize_t timedWrite(const void* buf, size_t count) {
    const u8* f = static_cast<const u8*>(buf);
    if (count >= 4 && f[3] != 0 && timedWritten < kTimedFrames) {  // not a heartbeat
        writtenAt[timedWritten] = nowSeconds();
        ++timedWritten;
    }
    return static_cast<ssize_t>(count);
}
}  // namespace

// Frames queued at every moment of the writer's cycle, while it sleeps out the pacing, just
// as that ends, and while it waits for the queue, leave as soon as the pacing allows: a lost
// wake-up would hold one until the heartbeat's second is up.
TEST_F(Writer, FrameQueuedBetweenChecksLeavesAtOnce) {
    fakeTransport.onWrite = timedWrite;
    timedWritten = 0;
    WriterState real{monotonicNow(), 0, monotonicNow};
    std::thread writer([&] {
        while (timedWritten < kTimedFrames) {
            writerWait(real);
            writerTurn(real);
        }
    });
    const double pacing = pacingMicros(frameSize(1)) / 1e6;
    double queuedAt[kTimedFrames];
    for (int i = 0; i < kTimedFrames; ++i) {
        // Spread over a pacing interval and a little beyond it.
        usleep(static_cast<useconds_t>((i * 997) % 10000));
        queuedAt[i] = nowSeconds();
        queuePacket(1);
        for (const double end = nowSeconds() + 3; timedWritten <= i && nowSeconds() < end;)
            usleep(100);
        ASSERT_GT(timedWritten, i) << "frame " << i << " never left";
    }
    writer.join();
    for (int i = 0; i < kTimedFrames; ++i) {
        const double earliest =
            i == 0 ? queuedAt[0] : std::max(queuedAt[i], writtenAt[i - 1] + pacing);
        EXPECT_LT(writtenAt[i] - earliest, 0.2) << "frame " << i;
        // The pacing counts from the writer's clock reading before each write, the stamp is
        // taken in the write: a thread preempted between the two (a loaded machine, a
        // sanitizer) shortens the next measured gap by that much. A writer that ignores the
        // pacing leaves gaps of the queueing interval, well below this bound.
        if (i > 0) {
            EXPECT_GE(writtenAt[i] - writtenAt[i - 1], pacing - 1e-3) << "frame " << i;
        }
    }
}
