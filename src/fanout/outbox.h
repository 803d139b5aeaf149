#pragma once
// The bridge's outbox: response records waiting for the broker, in memory taken once at the
// bridge's start, so that however long the broker is away the bridge holds a fixed amount.
// When a new record finds no room, the oldest go and are counted. Not locked: its owner
// guards it.
#include "types.h"

struct Outbox {
    u32 used = 0;     // bytes of whole records waiting
    u32 records = 0;  // records waiting
    u32 dropped = 0;  // records dropped for room since the owner last reset it
    u32 size = 0;     // bytes it holds at most; 0 until made

    // Takes `bytes` (at least 64 KiB) of memory once, resident from then on; false when it
    // cannot be had.
    bool make(u32 bytes);
    // Adds the `n`-byte record at `record` (its first byte is its payload length; n at most
    // MAX_RESPONSE_RECORD).
    void put(const u8* record, u32 n);
    // Moves the oldest record to `dst` (room for MAX_RESPONSE_RECORD); its size, 0 when none
    // waits.
    u32 take(u8* dst);

  private:
    u32 head = 0;  // offset of the oldest record
    u8* bytes = nullptr;
    u32 sizeAt(u32 at) const;
    void copyIn(u32 at, const u8* src, u32 n);
    void copyOut(u8* dst, u32 at, u32 n) const;
};
