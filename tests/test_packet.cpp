// Packet layout, frame sizes, the board's CRC and sealing of frames for the board.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "boot.h"
#include "link.h"

namespace {
u32 crcOf(const std::vector<u8>& bytes) {
    alignas(4) u8 data[64] = {};
    if (!bytes.empty()) memcpy(data, bytes.data(), bytes.size());
    return crc32_stm32(0xFFFFFFFFu, reinterpret_cast<const u32*>(data),
                       static_cast<int>(bytes.size()));
}

std::vector<u8> frameOf(const BufHeader* b) {
    const u8* f = PACKET_FRAME_8(b);
    return std::vector<u8>(f, f + frameSize(b->length));
}

class Sealing : public ::testing::Test {
  protected:
    void SetUp() override { crc32_init(); }
    BufHeader* take() { return &pool.bufs[0].header; }
};
}  // namespace

// Every field sits at the frame offset the board expects, and the third byte splits into
// content (low nibble) and port (high nibble).
TEST(Packet, HeaderBytesAreTheWireBytes) {
    PacketBuffer p{};
    BufHeader& h = p.header;
    u8* f = PACKET_FRAME_8(&h);
    f[2] = 0x21;
    EXPECT_EQ(h.content, 1);
    EXPECT_EQ(h.port, 2);
    h.to.box = 1;
    h.to.module = 2;
    h.to.unit = 0x0403;
    EXPECT_EQ(0, memcmp(f + 4, "\x01\x02\x03\x04", 4));
    EXPECT_EQ(h.to.command, 3);
    EXPECT_EQ(h.to.protocol, 4);
    EXPECT_EQ(h.to.binAddress, 0x04030201u);
    EXPECT_EQ(PACKET_START_8(&h), f + FRAME_HEADER_BYTES);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(f) % 4, 0u);
}

TEST(Packet, FrameSizesFollowTheLength) {
    struct {
        u8 length;
        u16 covered, frame;
    } rows[] = {{0, 12, 16}, {1, 16, 20}, {4, 16, 20}, {5, 20, 24}, {255, 268, 272}};
    for (const auto& r : rows) {
        EXPECT_EQ(crcCoveredSize(r.length), r.covered) << int(r.length);
        EXPECT_EQ(frameSize(r.length), r.frame) << int(r.length);
    }
}

TEST(Packet, PoolBuffersAreAlignedAndHoldTheLargestFrame) {
    for (int i = 0; i < BUF_QTY; ++i) {
        EXPECT_EQ(reinterpret_cast<uintptr_t>(&pool.bufs[i]) % alignof(BufHeader), 0u);
        const u8* end = reinterpret_cast<const u8*>(&pool.bufs[i]) + sizeof(PacketBuffer);
        EXPECT_GE(end - PACKET_FRAME_8(&pool.bufs[i].header), long(MAX_FRAME_BYTES));
    }
}

TEST(Crc, TableAndCheckValues) {
    crc32_init();
    EXPECT_EQ(crc32_table[1], 0x04C11DB7u);
    EXPECT_EQ(crc32_table[255], 0xB1F740B4u);
    EXPECT_EQ(crcOf({0x61, 0x62, 0x63, 0x64}), 0xA62F1C36u);
    EXPECT_EQ(crcOf({0x78, 0x56, 0x34, 0x12}), 0xDF8A8A2Bu);
    EXPECT_EQ(crcOf({0x61, 0x62, 0x63, 0x64, 0x65}), 0xA62F1C36u);  // trailing byte ignored
    EXPECT_EQ(crcOf({0x55, 0xFF, 0, 0, 0xFF, 0xFF, 0xFE, 0xFE, 0xFF, 0xFF, 0xFE, 0xFE}),
              0x082403E1u);
    for (int len = 0; len <= 3; ++len) EXPECT_EQ(crcOf(std::vector<u8>(len, 0xAB)), 0xFFFFFFFFu);
}

TEST_F(Sealing, HeartBeatIsTheFixedSixteenBytes) {
    sealAndQueue(heartBeat);
    EXPECT_EQ(pool.toBoardQueue.getBuf(), heartBeat);
    const std::vector<u8> want = {0x55, 0xFF, 0x00, 0x00, 0xFF, 0xFF, 0xFE, 0xFE,
                                  0xFF, 0xFF, 0xFE, 0xFE, 0xE1, 0x03, 0x24, 0x08};
    EXPECT_EQ(frameOf(heartBeat), want);
}

// Sealing sets the sync bytes, clears port, keeps content and puts the CRC of header,
// payload and fill right behind them.
TEST_F(Sealing, SetsSyncClearsPortKeepsContent) {
    for (int length : {0, 1, 4, 5, 255}) {
        BufHeader* b = take();
        u8* f = PACKET_FRAME_8(b);
        memset(f, 0xA5, MAX_FRAME_BYTES);
        f[2] = 0x21;
        b->length = static_cast<u8>(length);
        sealAndQueue(b);
        ASSERT_EQ(pool.toBoardQueue.getBuf(), b);
        EXPECT_EQ(f[0], 0x55);
        EXPECT_EQ(f[1], 0xFF);
        EXPECT_EQ(f[2], 0x01) << length;
        const u16 n = crcCoveredSize(b->length);
        const u32 crc = crc32_stm32(0xFFFFFFFFu, reinterpret_cast<const u32*>(f), n);
        const u8 le[4] = {u8(crc), u8(crc >> 8), u8(crc >> 16), u8(crc >> 24)};
        EXPECT_EQ(0, memcmp(f + n, le, 4)) << length;
    }
}

// A reused buffer keeps its last packet's bytes behind the payload: sealing zeroes the fill,
// so the frame and its CRC are those of a fresh buffer, for every payload length.
TEST_F(Sealing, FillBytesAreZeroWhateverTheBufferHeld) {
    BufHeader* b = take();
    u8* f = PACKET_FRAME_8(b);
    for (int length = 0; length <= 255; ++length) {
        memset(f + FRAME_HEADER_BYTES, 0, MAX_FRAME_BYTES - FRAME_HEADER_BYTES);
        b->length = static_cast<u8>(length);
        sealAndQueue(b);
        pool.toBoardQueue.getBuf();
        const std::vector<u8> fresh = frameOf(b);
        memset(f + FRAME_HEADER_BYTES + length, 0xEE,
               MAX_FRAME_BYTES - FRAME_HEADER_BYTES - length);
        sealAndQueue(b);
        pool.toBoardQueue.getBuf();
        ASSERT_EQ(frameOf(b), fresh) << "length " << length;
    }
}

TEST_F(Sealing, NullIsIgnored) {
    sealAndQueue(nullptr);
    EXPECT_EQ(pool.toBoardQueue.qty, 0);
    EXPECT_EQ(pool.toBoardQueue.getBuf(), nullptr);
}
