// Input records into packets, shared by the board endpoint and the MQTT bridge.
#include "boardrecords.h"

#include <cstring>

#include "serial.h"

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
            send2Serial(packet);
            packet = nullptr;
        }
    }
    return used;
}

namespace {
static_assert(RECORD_RING_BYTES >= MAX_RESPONSE_RECORD, "a ring holds the largest record");

// Bytes of an `n`-byte run at `at` that lie before the ring's end.
u32 firstPart(u32 at, u32 n) { return n < RECORD_RING_BYTES - at ? n : RECORD_RING_BYTES - at; }
}  // namespace

// A record's first byte is its payload length, so the ring needs no index of its own.
void RecordRing::put(const u8* record, u32 n) {
    while (RECORD_RING_BYTES - used < n) {
        const u32 oldest = nextSize();
        head = (head + oldest) % RECORD_RING_BYTES;
        used -= oldest;
        ++dropped;
    }
    const u32 at = (head + used) % RECORD_RING_BYTES;
    const u32 first = firstPart(at, n);
    memcpy(bytes + at, record, first);
    memcpy(bytes, record + first, n - first);
    used += n;
}

u32 RecordRing::take(u8* dst) {
    if (used == 0) return 0;
    const u32 n = nextSize();
    const u32 first = firstPart(head, n);
    memcpy(dst, bytes + head, first);
    memcpy(dst + first, bytes, n - first);
    head = (head + n) % RECORD_RING_BYTES;
    used -= n;
    return n;
}
