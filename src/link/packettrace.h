#pragma once
// Packet trace: one console line per packet crossing the board link.
#include <ctime>

#include "boot.h"

#define PRINT_SERIAL 1     // trace packets
#define PRINT_JSON 2       // not consulted
#define PRINT_SERIAL_HB 4  // trace length-0 packets (heartbeats) too

extern u8 printLevel;  // 3 at start, never changed at run time

// Largest trace: counts, time stamp, letter, 272 bytes of four characters, " short", EOL.
constexpr size_t TRACE_LINE_MAX = 64 + MAX_FRAME_BYTES * 4;

// Composes the trace of `buf` at wall-clock time `now` into `out` (TRACE_LINE_MAX bytes):
// "s<n>r<n>f<n> " always; then, unless masked out, "mm:ss.hh <c> " and the first `len` frame
// bytes ("W" or len 0: the whole frame), " short" when cut, and a line end.
// Returns the number of characters written.
size_t formatPacketTrace(char* out, const BufHeader* buf, char c, u16 len, const timespec& now);

// Writes the trace of `buf` on the standard output in one piece; nothing for the writer's
// heartbeat while the board link is down. Never fails.
void tracePacket(BufHeader* buf, char c, u16 len);
