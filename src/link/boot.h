#pragma once
// Packet model shared with the board: address, header, wire frame and protocol constants.
#include <cstddef>
#include <cstdint>

#include "types.h"

// A 4-byte packet address; the same bytes read as fields, as a unit or as one word.
// `unit` and `binAddress` are the little-endian readings of their bytes (the board is
// little-endian and so are the hosts this runs on).
union Address {
    struct {
        u8 box;
        u8 module;
        union {
            u16 unit;
            struct {
                u8 command;
                u8 protocol;
            };
        };
    };
    u32 binAddress;
};
static_assert(sizeof(Address) == 4, "an address is four bytes on the wire");

// Queue link followed by the 12 frame-header bytes exactly as they travel; the payload
// follows `from` directly in the packet buffer.
typedef struct BufHeaderStruct {
    BufHeaderStruct* next;
    u8 reserved1;    // sync byte 0x55
    u8 reserved2;    // 0xFF
    u8 content : 4;  // low nibble of the third frame byte
    u8 port : 4;     // high nibble of the third frame byte
    u8 length;       // payload bytes, 0 to 255
    Address to;
    Address from;
} BufHeader;

// First byte of the wire frame and of the payload of buffer `b`.
#define PACKET_FRAME_8(b) (&(b)->reserved1)
#define PACKET_START_8(b) (reinterpret_cast<u8*>(&(b)->from) + sizeof(Address))

constexpr size_t FRAME_OFFSET = offsetof(BufHeader, reserved1);
constexpr size_t FRAME_HEADER_BYTES = 12;
constexpr size_t MAX_FRAME_BYTES = 272;

static_assert(FRAME_OFFSET == sizeof(void*), "the frame starts right behind the link");
static_assert(FRAME_OFFSET % 4 == 0, "the CRC reads the frame as 32-bit words");
static_assert(offsetof(BufHeader, length) == FRAME_OFFSET + 3, "length is frame byte 3");
static_assert(offsetof(BufHeader, to) == FRAME_OFFSET + 4, "to is frame bytes 4-7");
static_assert(offsetof(BufHeader, from) == FRAME_OFFSET + 8, "from is frame bytes 8-11");

// Whole frame for a payload of `length` bytes: header, payload, fill, CRC word (16..272).
constexpr u16 frameSize(u8 length) { return (length + 19) & ~3u; }
// Bytes covered by the CRC: header, payload and fill (12..268).
constexpr u16 crcCoveredSize(u8 length) { return (length + 15) & ~3u; }
static_assert(frameSize(0) == 16 && frameSize(1) == 20 && frameSize(4) == 20);
static_assert(frameSize(5) == 24 && frameSize(255) == MAX_FRAME_BYTES);

#define THIS_BOX 0xFF
#define THIS_MODULE 0xFF

#define BOOT_PORT_NONE 0
#define BOOT_PORT_RING 1
#define BOOT_PORT_I2C 2
#define BOOT_PORT_SERIAL1 3
#define BOOT_PORT_SERIAL2 4
#define BOOT_PORT_SERIAL3 5
#define BOOT_PORT_SERIAL4 6

#define BOOT_CONTENT_FREE 0
#define BOOT_CONTENT_RECEIVED 1
#define BOOT_CONTENT_TO_SEND 2
#define BOOT_CONTENT_SEND_DROP 3
#define BOOT_CONTENT_QUERY 4
#define BOOT_CONTENT_QUERY_BOOT 5

#define BOOT_PROTOCOL_BOOT 0xff
#define BOOT_PROTOCOL_BUILTIN_UNITS 0xfe
#define BOOT_BUILTIN_UNITS 0xfe00
#define BOOT_HEARTBEAT_UNIT 0xfefe

#define BOOT_COMMAND_WHO_ARE_YOU 0
#define BOOT_COMMAND_RESET_WAIT 1
#define BOOT_COMMAND_RESET 2
#define BOOT_COMMAND_WRITE_FLASH 3
#define BOOT_COMMAND_ANSWER 8

#define BOOT_RESULT_OK 0
#define BOOT_ERROR_LENGTH 1
#define BOOT_ERROR_ADDRESS 2
#define BOOT_ERROR_APP 3
#define BOOT_ERROR_NO_APP 4
#define BOOT_ERROR_UNKNOWN 5

// Packet buffer size in 32-bit words: the header plus 65 words of payload, fill and CRC.
#define BOOT_BUFFER_SIZE (sizeof(BufHeader) / 4 + 65)
static_assert(BOOT_BUFFER_SIZE * 4 - FRAME_OFFSET >= MAX_FRAME_BYTES,
              "every frame fits its buffer");

// One pool buffer: a header with room for the largest frame, aligned for the link.
union PacketBuffer {
    BufHeader header;
    u32 words[BOOT_BUFFER_SIZE];
};
static_assert(alignof(PacketBuffer) == alignof(BufHeader));
static_assert(sizeof(PacketBuffer) % alignof(BufHeader) == 0, "array elements stay aligned");

// The heartbeat: a length-0 packet from and to this box's heartbeat unit. Sealed again each
// time it is queued; it never enters the pool.
extern BufHeader* const heartBeat;
