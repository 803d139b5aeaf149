/*
 * Builds the heartbeat packet once, during static initialization, and exposes its header by a
 * constant pointer; the CRC word stays zero until the packet is sealed.
 */
#include "boot.h"

namespace {
// Link, 12 header bytes and the CRC word.
union HeartBeatPacket {
    BufHeader header;
    u8 bytes[FRAME_OFFSET + 16];
};

HeartBeatPacket makeHeartBeat() {
    HeartBeatPacket p{};
    BufHeader& h = p.header;
    h.reserved1 = 0x55;
    h.reserved2 = 0xFF;
    h.length = 0;
    h.to.box = THIS_BOX;
    h.to.module = THIS_MODULE;
    // 0xfefe splits into command 0xfe and protocol 0xfe.
    h.to.command = BOOT_HEARTBEAT_UNIT & 0xFF;
    h.to.protocol = BOOT_HEARTBEAT_UNIT >> 8;
    h.from = h.to;
    return p;
}

HeartBeatPacket heartBeatPacket = makeHeartBeat();
}  // namespace

BufHeader* const heartBeat = &heartBeatPacket.header;
