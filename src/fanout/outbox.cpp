#include "outbox.h"

#include <cstdlib>
#include <cstring>

#include "boardrecords.h"

bool Outbox::make(u32 n) {
    if (bytes != nullptr) return true;
    if (n < RECORD_RING_BYTES) n = RECORD_RING_BYTES;
    bytes = static_cast<u8*>(malloc(n));  // once, at start: never given back
    if (bytes == nullptr) return false;
    // Touched now, so that it is resident from the start and the gateway's memory does not
    // grow while the broker is away. Not with zeros, which a compiler may turn into calloc's
    // untouched pages.
    memset(bytes, 0xa5, n);
    size = n;
    return true;
}

u32 Outbox::sizeAt(u32 at) const { return bytes[at] + RESPONSE_RECORD_HEAD; }

void Outbox::copyIn(u32 at, const u8* src, u32 n) {
    const u32 first = n < size - at ? n : size - at;
    memcpy(bytes + at, src, first);
    memcpy(bytes, src + first, n - first);
}

void Outbox::copyOut(u8* dst, u32 at, u32 n) const {
    const u32 first = n < size - at ? n : size - at;
    memcpy(dst, bytes + at, first);
    memcpy(dst + first, bytes, n - first);
}

void Outbox::put(const u8* record, u32 n) {
    if (size == 0 || n > MAX_RESPONSE_RECORD) return;
    while (size - used < n) {
        const u32 oldest = sizeAt(head);
        head = (head + oldest) % size;
        used -= oldest;
        --records;
        ++dropped;
    }
    copyIn((head + used) % size, record, n);
    used += n;
    ++records;
}

u32 Outbox::take(u8* dst) {
    if (used == 0) return 0;
    const u32 n = sizeAt(head);
    copyOut(dst, head, n);
    head = (head + n) % size;
    used -= n;
    --records;
    return n;
}
