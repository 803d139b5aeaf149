#pragma once
// Input records, the byte stream that web clients and the MQTT bridge send toward the board:
// a length byte L, then L bytes, the packet's 4-byte address followed by its payload. Each
// complete record becomes one packet on the send queue. Response records travel the other
// way: the payload length, both addresses and the payload, as they lie in a packet buffer.
#include <cstddef>

#include "boot.h"
#include "pool.h"
#include "link.h"

#define RESPONSE_RECORD_HEAD 9  // length byte and both addresses in front of a record's payload

// Turns the `n` bytes at `in` into packets for the board, each in a buffer the pool gives a
// sender (Pool::takeForSender). `packet` and `missing` carry a record received in part from
// one call to the next: null and 0 between records. Returns the bytes taken: all `n`, or
// fewer when no buffer came within MAX_BUFFER_WAIT seconds.
size_t takeRecords(const u8* in, size_t n, BufHeader*& packet, u16& missing);

#define RECORD_RING_BYTES 65536  // bytes of response records a ring holds

constexpr u32 MAX_RESPONSE_RECORD = RESPONSE_RECORD_HEAD + 255;  // bytes of the largest record

// Response records waiting for a slow consumer, in fixed memory: when a new one finds no
// room, the oldest go and are counted in `dropped`. Not locked: its owner guards it.
struct RecordRing {
    u32 head = 0;     // offset of the oldest record in `bytes`
    u32 used = 0;     // bytes of whole records in `bytes`
    u32 records = 0;  // records in `bytes`
    u32 dropped = 0;  // records dropped for room since the owner last reset it
    u8 bytes[RECORD_RING_BYTES];

    // Adds the `n`-byte record at `record` (its first byte is its payload length).
    void put(const u8* record, u32 n);
    // Moves the oldest record to `dst`; its size, 0 when none waits.
    u32 take(u8* dst);
    // Size of the oldest record; only while one waits.
    u32 nextSize() const { return bytes[head] + RESPONSE_RECORD_HEAD; }
    void clear() { head = used = records = dropped = 0; }
};

#define INPUT_QUEUE_LINK_S 10  // seconds of board-link time an input queue may hold

// Board-link time of the packet an input record with length byte `L` becomes.
constexpr u32 recordLinkMicros(u32 L) { return pacingMicros(frameSize(L >= 4 ? L - 4 : 0)); }

// The most bytes that INPUT_QUEUE_LINK_S of link time can be made of, whatever the records'
// lengths.
constexpr u32 inputQueueBytes() {
    u32 most = 0;
    for (u32 L = 0; L <= 255; ++L) {
        const u32 bytes = INPUT_QUEUE_LINK_S * 1000000u / recordLinkMicros(L) * (L + 1);
        if (bytes > most) most = bytes;
    }
    return most;
}
constexpr u32 INPUT_QUEUE_BYTES = inputQueueBytes();
static_assert(INPUT_QUEUE_BYTES < 100000, "the queue stays small: about 82 KiB");

// Whole input records waiting for the board link, in fixed memory. It is bounded by the link
// time its records will take, not by their bytes: what the link cannot send within
// INPUT_QUEUE_LINK_S is refused, so nothing waits longer than that here. Not locked: its
// owner guards it.
struct InputQueue {
    u32 head = 0;        // offset of the oldest record's length byte in `bytes`
    u32 used = 0;        // bytes of whole records in `bytes`
    u32 records = 0;     // records in `bytes`
    u32 linkMicros = 0;  // link time of those records
    u8 bytes[INPUT_QUEUE_BYTES];

    // Adds the record at `record` (its first byte is its length, the rest follows); false,
    // and nothing added, when its link time does not fit.
    bool put(const u8* record);
    // Moves the oldest record to `dst` (room for 256 bytes); its size with the length byte,
    // 0 when none waits.
    u32 take(u8* dst);
    // Empties the queue; the number of records that were in it.
    u32 clear();
};
