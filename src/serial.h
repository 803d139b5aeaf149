#pragma once
// Board link: packet pool and queues, sealing with the board's CRC, start-up of the link,
// writer and reader threads, and the serial-device transport.
#include <sys/types.h>

#include <cstddef>

#include "boot.h"
#include "bufqueue.h"

#define BUF_QTY 85
#define CRC32_POLY 0x04C11DB7u

extern BufQueue sendSerialQueue;    // sealed packets waiting for the writer thread
extern BufQueue rcvdSerialQueue;    // packets from the board waiting for a web client
extern BufQueue freeSerialQueue;    // empty buffers
extern BufQueue forGetSerialQueue;  // scratch queue of a long-poll answer

extern PacketBuffer bufsS[BUF_QTY];  // the pool, zero at start

// Puts buffers 84 down to 0 into `freeSerialQueue`, so buffer 84 is handed out first.
void fillPool();

extern u32 crc32_table[256];
// Fills `crc32_table` for CRC32_POLY, most significant bit first.
void crc32_init();
// CRC of the board's CRC unit over the whole 4-byte groups of `buf` (len bytes, 4-aligned),
// each group fed as a little-endian word, most significant byte first. No final XOR.
// With len below 4 the result is `init_crc`. Independent of the host byte order.
u32 crc32_stm32(u32 init_crc, const u32* buf, int len);
// Sets the sync bytes, clears `port`, stores the CRC word behind the payload and fill, and
// appends `buf` to `sendSerialQueue`; the buffer then belongs to the queue. Null is ignored.
void send2Serial(BufHeader* buf);

// Brings the board link up once at start-up: CRC table, pool, transport, reader and writer.
// `port` is a device path ("/...") or a board-server address; it must live for the whole run.
void startPort(const char* port);
