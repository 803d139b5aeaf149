// The board's CRC and the sealing of a packet for the send queue.
#include <cstring>

#include "link.h"

u32 crc32_table[256];

void crc32_init() {
    for (u32 i = 0; i < 256; ++i) {
        u32 r = i << 24;
        for (int bit = 0; bit < 8; ++bit) r = (r & 0x80000000u) ? (r << 1) ^ CRC32_POLY : r << 1;
        crc32_table[i] = r;
    }
}

u32 crc32_stm32(u32 init_crc, const u32* buf, int len) {
    // Bytes in memory order, so the result does not depend on the host's byte order.
    const u8* p = reinterpret_cast<const u8*>(buf);
    u32 crc = init_crc;
    for (; len > 3; len -= 4, p += 4) {
        for (int k = 3; k >= 0; --k) crc = (crc << 8) ^ crc32_table[(crc >> 24) ^ p[k]];
    }
    return crc;
}

void sealAndQueue(BufHeader* buf) {
    if (buf == nullptr) return;
    const u16 n = crcCoveredSize(buf->length);
    buf->reserved1 = 0x55;
    buf->reserved2 = 0xFF;
    buf->port = BOOT_PORT_NONE;
    u8* frame = PACKET_FRAME_8(buf);
    // A reused buffer still holds its last packet's bytes there.
    const u16 end = static_cast<u16>(FRAME_HEADER_BYTES + buf->length);
    memset(frame + end, 0, n - end);
    const u32 crc = crc32_stm32(0xFFFFFFFFu, reinterpret_cast<const u32*>(frame), n);
    for (int k = 0; k < 4; ++k) frame[n + k] = static_cast<u8>(crc >> (8 * k));
    pool.toBoardQueue.putBuf(buf);
}
