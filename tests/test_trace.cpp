// The packet trace line: counts, time stamp, direction letter, frame bytes and " short".
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "console.h"
#include "gateway.h"
#include "packettrace.h"
#include "link.h"

namespace {
class Trace : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
        resetLink();
        held = pool.freeQueue.getBuf();  // as the reader thread holds one: f84
        buf = &pool.bufs[0].header;
        const u8 frame[20] = {0x55, 0xff, 0x01, 0x02, 0x01, 0x02, 0x10, 0x05, 0xff, 0xff,
                              0x10, 0x05, 0x2a, 0x3b, 0x00, 0x00, 0xc1, 0xc2, 0xc3, 0xc4};
        memcpy(PACKET_FRAME_8(buf), frame, sizeof frame);
        printLevel = PRINT_SERIAL | PRINT_JSON;
    }
    std::string trace(const BufHeader* b, char c, u16 len,
                      timespec at = {14 * 3600 + 7 * 60 + 52, 529999999}) {
        char out[TRACE_LINE_MAX];
        return std::string(out, formatPacketTrace(out, b, c, len, at));
    }
    BufHeader* held;
    BufHeader* buf;
};

const char kExample[] =
    "s0r0f84 07:52.52 R   55  ff  01  02  01  02  10  05  ff  ff  10  05  2a  3b  00  00  c1  "
    "c2  c3  c4\n";
}  // namespace

TEST_F(Trace, ReaderLineMatchesByteForByte) { EXPECT_EQ(trace(buf, 'R', 20), kExample); }

TEST_F(Trace, WriterAlwaysShowsTheWholeFrame) {
    std::string w = kExample;
    w[17] = 'W';
    EXPECT_EQ(trace(buf, 'W', 8), w);
    EXPECT_EQ(trace(buf, 'G', 0).substr(17, 1), "G");
}

TEST_F(Trace, ShorterLengthIsMarkedShort) {
    EXPECT_EQ(trace(buf, 'R', 2), "s0r0f84 07:52.52 R   55  ff short\n");
}

TEST_F(Trace, TimeStampIsMinutesSecondsHundredths) {
    EXPECT_EQ(trace(buf, 'R', 2, {9 * 3600 + 5 * 60 + 3, 40000000}).substr(8, 9), "05:03.04 ");
}

// Heartbeats and a cleared mask leave only the count group, with no line end.
TEST_F(Trace, MaskedCallsWriteOnlyTheCounts) {
    EXPECT_EQ(trace(nullptr, 'W', 0), "s0r0f84 ");
    EXPECT_EQ(trace(heartBeat, 'W', 0), "s0r0f84 ");
    printLevel |= PRINT_SERIAL_HB;
    EXPECT_EQ(trace(heartBeat, 'W', 0).size(), 8 + 9 + 2 + 16 * 4 + 1u);
    printLevel = PRINT_SERIAL_HB;
    EXPECT_EQ(trace(buf, 'R', 20), "s0r0f84 ");
}

TEST_F(Trace, CountsFollowTheQueues) {
    pool.toBoardQueue.putBuf(pool.freeQueue.getBuf());
    pool.fromBoardQueue.putBuf(pool.freeQueue.getBuf());
    pool.fromBoardQueue.putBuf(pool.freeQueue.getBuf());
    EXPECT_EQ(trace(nullptr, 'R', 0), "s1r2f81 ");
}

// A heartbeat's trace leaves its count group on an open line; any other console line then
// starts a line of its own, and the next trace goes on behind it as printed.
TEST_F(Trace, OtherLinesNeverFollowAnOpenTraceGroup) {
    BufHeader* beat = &pool.bufs[1].header;
    beat->length = 0;
    testing::internal::CaptureStdout();
    tracePacket(beat, 'R', 16);
    tracePacket(beat, 'R', 16);
    consoleLine("MQTT lost: %s", "here");
    tracePacket(beat, 'R', 16);
    consoleLine("Board link lost");
    consoleLine("Connected");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "s0r0f84 s0r0f84 \nMQTT lost: here\ns0r0f84 \nBoard link lost\nConnected\n");
}
