// Input records into packets, shared by the board endpoint and the MQTT bridge.
#include "boardrecords.h"

#include <cstring>

#include "link.h"

size_t takeRecords(const u8* in, size_t n, BufHeader*& packet, u16& missing) {
    size_t used = 0;
    while (used < n) {
        if (packet == nullptr) {
            packet = pool.takeForSender();
            missing = 0;
            if (packet == nullptr) return used;
        }
        if (missing == 0) {
            const u8 L = in[used++];
            missing = L;
            packet->length = L >= 4 ? static_cast<u8>(L - 4) : 0;
            packet->content = BOOT_CONTENT_FREE;
            if (L < 4) packet->from.binAddress = 0;  // the record fills only its last L bytes
        }
        size_t k = n - used;
        if (k > missing) k = missing;
        // Record byte k behind the length byte goes to byte k of `from` and on into the
        // payload; a short record fills the last bytes of `from`.
        u8* dest = reinterpret_cast<u8*>(&packet->from) + packet->length + 4 - missing;
        memcpy(dest, in + used, k);
        used += k;
        missing = static_cast<u16>(missing - k);
        if (missing == 0) {
            packet->to = packet->from;
            sealAndQueue(packet);
            packet = nullptr;
        }
    }
    return used;
}

namespace {
static_assert(RECORD_RING_BYTES >= MAX_RESPONSE_RECORD, "a ring holds the largest record");

// Copies `n` bytes into a ring of `size` bytes at offset `at`, wrapping at its end.
void copyIn(u8* ring, u32 size, u32 at, const u8* src, u32 n) {
    const u32 first = n < size - at ? n : size - at;
    memcpy(ring + at, src, first);
    memcpy(ring, src + first, n - first);
}
// Copies `n` bytes out of a ring of `size` bytes from offset `at`, wrapping at its end.
void copyOut(u8* dst, const u8* ring, u32 size, u32 at, u32 n) {
    const u32 first = n < size - at ? n : size - at;
    memcpy(dst, ring + at, first);
    memcpy(dst + first, ring, n - first);
}
}  // namespace

// A record's first byte is its payload length, so the ring needs no index of its own.
void RecordRing::put(const u8* record, u32 n) {
    while (RECORD_RING_BYTES - used < n) {
        const u32 oldest = nextSize();
        head = (head + oldest) % RECORD_RING_BYTES;
        used -= oldest;
        --records;
        ++dropped;
    }
    copyIn(bytes, RECORD_RING_BYTES, (head + used) % RECORD_RING_BYTES, record, n);
    used += n;
    ++records;
}

u32 RecordRing::take(u8* dst) {
    if (used == 0) return 0;
    const u32 n = nextSize();
    copyOut(dst, bytes, RECORD_RING_BYTES, head, n);
    head = (head + n) % RECORD_RING_BYTES;
    used -= n;
    --records;
    return n;
}

bool InputQueue::put(const u8* record) {
    const u32 n = record[0] + 1u;
    const u32 micros = recordLinkMicros(record[0]);
    if (micros > INPUT_QUEUE_LINK_S * 1000000u - linkMicros || n > INPUT_QUEUE_BYTES - used)
        return false;
    copyIn(bytes, INPUT_QUEUE_BYTES, (head + used) % INPUT_QUEUE_BYTES, record, n);
    used += n;
    linkMicros += micros;
    ++records;
    return true;
}

u32 InputQueue::take(u8* dst) {
    if (records == 0) return 0;
    const u32 n = bytes[head] + 1u;
    copyOut(dst, bytes, INPUT_QUEUE_BYTES, head, n);
    linkMicros -= recordLinkMicros(bytes[head]);
    head = (head + n) % INPUT_QUEUE_BYTES;
    used -= n;
    --records;
    return n;
}

u32 InputQueue::clear() {
    const u32 n = records;
    head = used = records = linkMicros = 0;
    return n;
}
