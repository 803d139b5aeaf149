#pragma once
// Board link: packet pool and queues, sealing with the board's CRC, start-up of the link,
// writer and reader threads, and the serial-device transport.
#include <pthread.h>
#include <sys/types.h>

#include <cstddef>
#include <ctime>

#include "boot.h"
#include "bufqueue.h"

#define BUF_QTY 85
#define CRC32_POLY 0x04C11DB7u

// Timing of the board link.
#define LINK_BYTE_US 88u            // line time of one byte at 115200 baud, with margin
#define LINK_FRAME_US 7000u         // fixed gap added to every frame
#define LINK_HEARTBEAT_US 999999u   // idle time after which a heartbeat is queued
#define LINK_READER_SLEEP_US 100    // reader's pause on a transport with no descriptor to poll
#define LINK_NO_DEVICE_WAIT_MS 100  // reader's pause while no device is open or it hung up
#define LINK_STALL_MS 3u            // an unfinished frame older than this is dropped
#define LINK_WRITE_PATIENCE 4u      // pacing intervals a blocked frame may wait to go on
#define LINK_ELAPSED_CAP 1000000000u
#define LINK_CARRY_BYTES 333  // surplus area; at most 256 bytes are ever left over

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

// ---- transport selection and start-up ----

// A transport's write: takes `count` bytes at `buf`; returns the bytes accepted, or negative
// on failure with errno telling whether it was transient (EINTR, EAGAIN).
typedef ssize_t (*writerFunc)(const void* buf, size_t count);
// A transport's read: fills up to `count` bytes at `buf`; returns the bytes read, 0 when
// nothing was read, or negative on failure.
typedef ssize_t (*readerFunc)(void* buf, size_t count);
// Waits at most `timeoutMs` until the transport can take bytes again after a transient
// write failure; returns early when it can. Leaves nothing behind.
typedef void (*waiterFunc)(int timeoutMs);

extern writerFunc doWrite;  // current transport; set by startPort before any thread exists
extern readerFunc doRead;
extern waiterFunc doWaitWritable;
// Waits at most `timeoutMs` (negative: without limit) until a read has something to report:
// bytes, the end of the stream or a failure. May return early; reads nothing.
extern waiterFunc doWaitReadable;

// Stand-ins until startPort installs a transport: do nothing, return -1.
ssize_t writerStub(const void* buf, size_t count);
ssize_t readerStub(void* buf, size_t count);
// Stand-in wait for transports without a descriptor to poll: sleeps a millisecond at most.
void waiterStub(int timeoutMs);
// Stand-in read wait for transports without a descriptor to poll: sleeps
// LINK_READER_SLEEP_US whatever `timeoutMs` says, so the reader looks again soon.
void readableStub(int timeoutMs);

extern pthread_t ipThread;  // identifier of the thread created last; never used afterwards

// Brings the board link up once at start-up: CRC table, pool, transport, reader and writer.
// `port` is a device path ("/...") or a board-server address; it must live for the whole run.
// A thread that cannot be created ends the process ("thread error", status 1).
void startPort(const char* port);
// Thread body of the board-server form: connects with the address text `par`, then sleeps
// for ever. Never returns.
void* BoardConnectThread(void* par);

// ---- writer thread ----

// Pacing interval after a frame of `frameBytes`: its line time plus the inter-frame pause.
constexpr u32 pacingMicros(u32 frameBytes) { return frameBytes * LINK_BYTE_US + LINK_FRAME_US; }

// Microseconds from `from` to `to`; LINK_ELAPSED_CAP when more than 9 seconds lie between.
u32 writerElapsedUs(const timespec& from, const timespec& to);

// Writes the `sndc` bytes at `frame` through doWrite, continuing partial writes in order.
// Transient failures wait on doWaitWritable for at most `patienceUs` in all; any other
// failure abandons the rest at once. Returns the number of bytes left unsent.
int writeFrame(const u8* frame, int sndc, u32 patienceUs);

// Writer state between turns; `now` reads the monotonic clock (tests give their own).
struct WriterState {
    timespec tpS;  // start of the last frame's write, or of the thread
    u32 deltaSnd;  // pacing interval that must pass after tpS
    timespec (*now)();
};

// Reads CLOCK_MONOTONIC.
timespec monotonicNow();
// One turn of the writer: when the pacing allows, takes one packet, traces it with "W",
// writes it and returns its buffer to the pool (heartBeat excepted); with nothing queued and
// more than a second idle, queues heartBeat instead.
void writerTurn(WriterState& st);
// Sleeps until the next turn has work: while the line is busy, to the end of the pacing
// interval; then until a packet is queued or the heartbeat is due. Returns at once when one
// is. May return early (a signal); the turn checks again.
void writerWait(const WriterState& st);
// Writer thread body: prints "Writer started.", then waits and runs a turn, for ever.
void* threadWriteFun(void*);

// ---- reader thread ----

extern BufHeader* rcvng;  // buffer being filled by the reader thread, or null

// Milliseconds from `from` to `to`, each side truncated to whole milliseconds;
// LINK_ELAPSED_CAP when more than 9 seconds lie between.
u32 readerElapsedMs(const timespec& from, const timespec& to);

// Reader state between turns; `now` reads the monotonic clock (tests give their own).
struct ReaderState {
    u16 rcvdQty;   // bytes held in rcvng from the sync byte on
    u16 left;      // surplus bytes in t still waiting for a buffer
    timespec tpR;  // last read that returned data
    timespec (*now)();
    u8 t[LINK_CARRY_BYTES];
};

// One turn of the reader: takes a buffer when it has none, completes and queues every frame
// held in rcvng and carried behind it (length-0 frames are traced only), drops an unfinished
// frame stalled for more than LINK_STALL_MS, and reads more bytes, searching for 0x55 when
// nothing is held. Surplus carried behind a frame is searched for 0x55 the same way. The
// transport is never read while a complete frame is held; while the pool is empty nothing
// is read and the surplus waits.
void readerTurn(ReaderState& st);
// Sleeps until the next turn has work: with no buffer, until one is free; with a complete
// frame held, not at all; otherwise until the transport has bytes, at most until a frame
// held unfinished would count as stalled. May return early; the turn checks again.
void readerWait(const ReaderState& st);
// Reader thread body: prints "reader started.", then runs a turn and waits, for ever.
void* threadReadFun(void*);

// ---- serial-device transport ----
//
// The device may go away (unplugged, the board's USB reset) and come back. A read or write
// that finds it gone closes it and prints "Board link lost: PATH (N frames dropped while
// down)"; the keeper thread then opens it again by its name once a second, quietly, until it
// opens and prints "Connected (N frames dropped while down)". N counts the frames refused
// while no device was open, over the whole run. Every use of portfile holds a lock of this
// transport, since the descriptor changes while the reader and writer run.

#define LINK_REOPEN_S 1  // seconds between attempts to open a device that is not open

extern int portfile;  // descriptor of the open device; negative when none is open

// Opens `port` non-blocking for this program alone (a non-blocking flock, then TIOCEXCL) and
// sets it to 115200 8N1 raw, discarding pending input. Prints "Connected" on success, an
// "Error ..." line otherwise (a device held by another gives "Error 16 opening PATH: Device
// or resource busy"); on failure portfile stays negative and the device is closed again.
// Remembers `port`, which must live for the whole run, for reopening.
void startSerial(const char* port);
// When no device is open but one was given: tries once to open it again, quietly; prints
// "Connected (N frames dropped while down)" and returns true when it opened.
bool reopenSerial();
// Keeper thread body: calls reopenSerial every LINK_REOPEN_S. Never returns.
void* serialKeeperFun(void*);
// One plain write to the device; negative when no device is open (EBADF, counted as a dropped
// frame once a device was given) or on failure. A failure that means the device is gone
// (EIO, ENXIO, ENODEV, EBADF) closes it, counts the frame as dropped and reports the loss.
ssize_t writeSerial(const void* buf, size_t count);
// One plain read from the device; negative when nothing is waiting or on failure. A lost
// device (those errors, or a hang-up) is closed and reported. While a given device is not
// open, waits for it at most LINK_REOPEN_S first; with no device ever given, fails at once.
ssize_t readSerial(void* buf, size_t count);
// Polls the device for room in its output queue, at most `timeoutMs`; returns at once when
// no device is open.
void waitSerialWritable(int timeoutMs);
// Polls the device for input, at most `timeoutMs` (negative: without limit). With no device
// open, or one that hung up, sleeps LINK_NO_DEVICE_WAIT_MS at most instead: nothing can come,
// and a device opened meanwhile is looked at again soon.
void waitSerialReadable(int timeoutMs);
