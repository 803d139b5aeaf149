#pragma once
// Board link: packet pool and queues, sealing with the board's CRC, start-up of the link,
// writer and reader threads, the transports and the sinks the reader publishes to.
#include <pthread.h>
#include <sys/types.h>
#include <termios.h>

#include <cstddef>
#include <ctime>

#include "boot.h"
#include "bufqueue.h"
#include "clock.h"
#include "console.h"
#include "pool.h"
#include "sync.h"
#include "lifecycle.h"

#define CRC32_POLY 0x04C11DB7u

// Timing of the board link.
#define LINK_BYTE_US 88u     // line time of one byte at 115200 baud, with margin
#define LINK_BAUD 115200u    // the serial line's rate without QUILLGATE_BAUD
#define LINK_BAUD_MIN 1200u  // QUILLGATE_BAUD's range; termios offers a rate list
#define LINK_BAUD_MAX 4000000u
#define LINK_FRAME_US 7000u         // fixed gap added to every frame
#define LINK_HEARTBEAT_US 999999u   // idle time after which a heartbeat is queued
#define LINK_READER_SLEEP_US 100    // reader's pause on a transport with no descriptor to poll
#define LINK_NO_DEVICE_WAIT_MS 100  // reader's pause while no device is open or it hung up
#define LINK_STALL_MS 3u            // an unfinished frame older than this is dropped (serial)
#define LINK_STALL_NET_MS 50u       // the same over a board server, whose network splits frames
#define LINK_STALL_MAX_MS 1000u     // the largest QUILLGATE_STALL_MS
#define LINK_HEARD_MS 5000          // the board counts as heard this long after a right frame
#define LINK_NO_FRAME_MS 5000       // bytes without a right frame this long are told of
#define LINK_NO_FRAME_LINE_MS 60000  // at most one such line a minute
#define LINK_CRC_LINE_MS 1000        // at most one line a second about wrong CRC words
#define LINK_WRITE_PATIENCE 4u      // pacing intervals a blocked frame may wait to go on
#define LINK_ELAPSED_CAP 1000000000u
#define LINK_CARRY_BYTES 333  // surplus area; at most 256 bytes are ever left over
#define LINK_MAX_SINKS 4      // consumers of every received packet (live view, MQTT bridge)

extern u32 crc32_table[256];
// Fills `crc32_table` for CRC32_POLY, most significant bit first.
void crc32_init();
// CRC of the board's CRC unit over the whole 4-byte groups of `buf` (len bytes, 4-aligned),
// each group fed as a little-endian word, most significant byte first. No final XOR.
// With len below 4 the result is `init_crc`. Independent of the host byte order.
u32 crc32_stm32(u32 init_crc, const u32* buf, int len);
// Sets the sync bytes, clears `port`, zeroes the fill behind the payload, stores the CRC
// word behind it and appends `buf` to the send queue; the buffer then belongs to the queue.
// Null is ignored.
void sealAndQueue(BufHeader* buf);

// ---- transports ----

// A way to the board: the serial device, the board server, or a test's fake.
class Transport {
  public:
    virtual ~Transport() = default;
    // Takes `count` bytes at `buf`; returns the bytes accepted, or negative on failure with
    // errno telling whether it was transient (EINTR, EAGAIN).
    virtual ssize_t write(const void* buf, size_t count) = 0;
    // Fills up to `count` bytes at `buf`; returns the bytes read, 0 when nothing was read,
    // or negative on failure. Never blocks for long: the wait is waitReadable's.
    virtual ssize_t read(void* buf, size_t count) = 0;
    // Waits at most `timeoutMs` until the transport can take bytes again after a transient
    // write failure; returns early when it can. Leaves nothing behind.
    virtual void waitWritable(int timeoutMs) = 0;
    // Waits at most `timeoutMs` (negative: without limit) until a read has something to
    // report: bytes, the end of the stream or a failure. May return early; reads nothing.
    virtual void waitReadable(int timeoutMs) = 0;
    // Whether the board can be reached now: a device open, a board server connected.
    virtual bool up() = 0;
};

// The transport before one is chosen: reads and writes fail at once (-1), a write wait
// sleeps a millisecond at most, and a read wait LINK_READER_SLEEP_US.
class NoTransport : public Transport {
  public:
    ssize_t write(const void* buf, size_t count) override;
    ssize_t read(void* buf, size_t count) override;
    void waitWritable(int timeoutMs) override;
    void waitReadable(int timeoutMs) override;
    bool up() override { return false; }
};
// Never destroyed, like every transport: the link threads use them while exit() runs.
extern NoTransport& noTransport;

// A consumer of every packet the board sends, beside the long poll, and of those it is sent.
class PacketSink {
  public:
    virtual ~PacketSink() = default;
    // Reader thread, for every packet of length 1 and more before it joins the received
    // queue: takes a copy. Never blocks on a peer.
    virtual void publish(const BufHeader* buf) = 0;
    // Writer thread, for every packet of length 1 and more written to the board whole
    // (heartbeats aside): takes a copy. Never blocks.
    virtual void sent(const BufHeader*) {}
    // The board link went up or down (whichever thread saw it, perhaps holding the
    // transport's lock): takes note without blocking. Ask boardLinkUp() for the state.
    virtual void linkChanged() {}
};

// The board link's own state; the buffers are the pool's.
struct LinkState {
    Transport* transport = &noTransport;  // chosen by startPort before any link thread runs
    PacketSink* sinks[LINK_MAX_SINKS] = {};
    int sinkCount = 0;
    const char* board = "";  // the board argument: a device path or a board server's address
    u32 stallMs = LINK_STALL_MS;  // QUILLGATE_STALL_MS, or the transport's default
};
extern LinkState boardLink;

// Registers `sink` for every packet from now on; before the link starts. A sink registered
// already is not added twice.
void addPacketSink(PacketSink* sink);
// Whether the board can be reached now through the link's transport.
bool boardLinkUp();
// The board argument the link was started with ("" before).
inline const char* boardLinkName() { return boardLink.board; }
// Tells every sink, the figures and the service manager that the board link went `up` or
// down. May be called with the transport's lock held: asks the transport nothing.
void boardLinkChanged(bool up);

// Brings the board link up once at start-up: CRC table and rule (QUILLGATE_CRC), line rate
// (QUILLGATE_BAUD), stall limit (QUILLGATE_STALL_MS; unset or empty, LINK_STALL_MS on a device,
// or two bytes' line time where that is longer, and LINK_STALL_NET_MS over a board server),
// pool, transport, reader and writer. `port` is a device path ("/...") or a board-server
// address; it must live for the whole run. Start::Ok; BadSetting for a malformed board-server address, CRC rule, rate or stall limit (one line naming
// the setting); Failed when a thread cannot be started ("thread error: ...").
Start startPort(const char* port);

// ---- writer thread ----

// Line time of one byte at `baud`, 8N1: its 10 bits rounded up to a whole microsecond, plus
// one microsecond of margin (88 at 115200, where the 10 bits take 86.8).
constexpr u32 lineByteMicros(u32 baud) { return (10000000u + baud - 1) / baud + 1; }
static_assert(lineByteMicros(LINK_BAUD) == LINK_BYTE_US, "the pacing of 115200 baud stays");
// The default stall limit on a serial device: LINK_STALL_MS, or two bytes' line time where
// that is longer (below 9600 baud), so that a slow line's own pace never cuts a frame.
constexpr u32 serialStallMs(u32 baud) {
    const u32 twoBytesMs = (2 * lineByteMicros(baud) + 999) / 1000;
    return twoBytesMs > LINK_STALL_MS ? twoBytesMs : LINK_STALL_MS;
}
static_assert(serialStallMs(9600) == LINK_STALL_MS && serialStallMs(4800) == 5 &&
                  serialStallMs(2400) == 9,
              "3 ms down to 9600 baud; two bytes' time below");

// The termios speed of `baud`, a rate from LINK_BAUD_MIN to LINK_BAUD_MAX that termios
// offers; 0 for any other.
speed_t termiosSpeed(unsigned long baud);
// Reads QUILLGATE_BAUD (LINK_BAUD when unset or empty) into `baud`; false, after one line
// naming the setting and the rates it may have, for any other value.
bool readLineRate(u32& baud);

// Line time of a byte the writer paces by: that of the serial device's rate, LINK_BYTE_US
// over a board server. Set by startPort before the writer starts.
extern u32 linkByteUs;

// Pacing interval after a frame of `frameBytes`: its line time plus the inter-frame pause.
constexpr u32 pacingMicros(u32 frameBytes, u32 byteUs = LINK_BYTE_US) {
    return frameBytes * byteUs + LINK_FRAME_US;
}

// Microseconds from `from` to `to`; LINK_ELAPSED_CAP when more than 9 seconds lie between.
u32 writerElapsedUs(const timespec& from, const timespec& to);

// Writes the `sndc` bytes at `frame` through the transport, continuing partial writes in order.
// Transient failures wait on its waitWritable for at most `patienceUs` in all; any other
// failure abandons the rest at once. Returns the number of bytes left unsent.
int writeFrame(const u8* frame, int sndc, u32 patienceUs);

// Writer state between turns; `now` reads the monotonic clock (tests give their own).
struct WriterState {
    timespec tpS;  // start of the last frame's write, or of the thread
    u32 deltaSnd;  // pacing interval that must pass after tpS
    timespec (*now)();
};

// One turn of the writer: when the pacing allows, takes one packet, traces it with "W",
// writes it and returns its buffer to the pool (heartBeat excepted); with nothing queued and
// more than a second idle, queues heartBeat instead. A packet not written whole is counted
// as dropped (down or stalled); a heartbeat is not, so those figures count packets only.
void writerTurn(WriterState& st);
// Sleeps until the next turn has work: while the line is busy, to the end of the pacing
// interval; then until a packet is queued or the heartbeat is due. Returns at once when one
// is. May return early (a signal); the turn checks again.
void writerWait(const WriterState& st);
// Writer thread body: prints "Writer started.", then waits and runs a turn, for ever.
void* writerThread(void*);

// ---- reader thread ----

// Milliseconds from `from` to `to`, each side truncated to whole milliseconds;
// LINK_ELAPSED_CAP when more than 9 seconds lie between.
u32 readerElapsedMs(const timespec& from, const timespec& to);

// Reader state between turns; `now` reads the monotonic clock (tests give their own).
struct ReaderState {
    BufHeader* rcvng;  // buffer being filled, or null
    u16 rcvdQty;       // bytes held in rcvng from the sync byte on
    u16 left;          // surplus bytes in t still waiting for a buffer
    timespec tpR;      // last read that returned data
    timespec (*now)();
    u8 t[LINK_CARRY_BYTES];
    LineGate crcLine{LINK_CRC_LINE_MS};  // the line about wrong CRC words
    // Bytes read since the last frame whose CRC word was right, when the first of them came,
    // and the first few of them: what the line about a board that sends no frame shows.
    unsigned long long unframed;
    long long unframedSinceMs;
    u8 firstBytes[8];
    LineGate noFrameLine{LINK_NO_FRAME_LINE_MS};  // that line
};

// QUILLGATE_CRC: what the reader does with a frame whose CRC word is wrong. Either way it is
// counted (stats.crcWrong) and told in a line a second at most.
enum CrcRule {
    CRC_DROP,   // dropped; the search for the next frame starts behind its sync byte (the default)
    CRC_COUNT,  // delivered as any frame
};
extern CrcRule crcRule;        // set before the link starts

// One turn of the reader: takes a buffer when it has none, completes and publishes every
// frame held in rcvng and carried behind it to the sinks, then queues it for the long poll
// (length-0 frames are traced only). An unfinished frame stalled for more than
// boardLink.stallMs gives up its sync byte, as a frame dropped for its CRC word does: the
// bytes behind it are searched again, so a false frame start loses no real frame behind it.
// Then it reads more bytes, searching for 0x55 when nothing is held. Surplus carried behind a
// frame is searched for 0x55 the same way; every byte skipped is counted. The transport is
// never read while a complete frame is held; while the pool gives no buffer nothing is read
// and the surplus waits. A frame or heartbeat whose CRC word is right marks the board heard
// (stats.heardAtMs, frameAtMs, at the clock of the read that brought it); bytes that come for
// LINK_NO_FRAME_MS without one are told in one warning line, a line a minute at most.
void readerTurn(ReaderState& st);
// Sleeps until the next turn has work: with no buffer, until the pool can give one; with a
// complete frame held, not at all; otherwise until the transport has bytes, at most until a
// frame held unfinished would count as stalled. May return early; the turn checks again.
void readerWait(const ReaderState& st);
// Reader thread body: prints "reader started.", then runs a turn and waits, for ever.
void* readerThread(void*);

// ---- serial-device transport ----
//
// The device may go away (unplugged, the board's USB reset) and come back. A read or write
// that finds it gone closes it and prints "Board link lost: PATH (N frames dropped while
// down)"; the keeper thread then opens it again by its name once a second, quietly, until it
// opens and prints "Connected (N frames dropped while down)". N counts the frames refused
// while no device was open, over the whole run. Every use of portfile holds the device's
// lock, since the descriptor changes while the reader and writer run.

#define LINK_REOPEN_S 1  // seconds between attempts to open a device that is not open

class SerialDevice : public Transport {
  public:
    // Opens `port` non-blocking for this program alone (a non-blocking flock, then
    // TIOCEXCL) and sets it to `baud` (a rate termiosSpeed knows) 8N1 raw, discarding
    // pending input. Prints "Connected" on success; for a device that is not there
    // "waiting for PATH to appear (ls /dev/serial/by-id)"; for one this user may not open
    // the group to join and how; an "Error ..." line otherwise (a device held by another
    // gives "Error 16 opening PATH: Device or resource busy"). On failure portfile stays
    // negative and the device is closed again. Remembers `port`, which must live for the
    // whole run, and the rate, which a reopened device gets too.
    void start(const char* port, u32 baud = LINK_BAUD);
    // When no device is open but one was given: tries once to open it again, quietly;
    // prints "Connected (N frames dropped while down)" and returns true when it opened.
    bool reopen();
    // One plain write; negative when no device is open (EBADF, counted as a dropped frame
    // once a device was given) or on failure. A failure that means the device is gone (EIO,
    // ENXIO, ENODEV, EBADF) closes it, counts the frame as dropped and reports the loss.
    ssize_t write(const void* buf, size_t count) override;
    // One plain read; negative when nothing is waiting or on failure. A lost device (those
    // errors, or a hang-up) is closed and reported. While a given device is not open, waits
    // for it at most LINK_REOPEN_S first; with no device ever given, fails at once.
    ssize_t read(void* buf, size_t count) override;
    // Polls for room in the output queue, at most `timeoutMs`; at once when none is open.
    void waitWritable(int timeoutMs) override;
    // Polls for input, at most `timeoutMs` (negative: without limit). With no device open,
    // or one that hung up, sleeps LINK_NO_DEVICE_WAIT_MS at most instead: nothing can come,
    // and a device opened meanwhile is looked at again soon.
    void waitReadable(int timeoutMs) override;
    bool up() override;
    // Closes the device, for a test that starts again.
    void reset();

    // Whichever thread meets the loss closes the descriptor and the keeper opens a new one,
    // so every use of portfile holds mu: no read or write may land on a descriptor number
    // that meanwhile names something else. The calls made under it never block.
    Mutex mu;
    int portfile GUARDED_BY(mu) = -1;  // descriptor of the open device; negative when none is

  private:
    // Closes the lost device and says so once.
    void dropDevice() REQUIRES(mu);
    // With no device open: waits for the keeper to open one, at most LINK_REOPEN_S, so that
    // the reader sleeps instead of spinning while the device is away.
    void awaitDevice(MutexLock& lock) REQUIRES(mu);

    Immortal<CondVar> reopened;                 // a device was opened again
    const char* path GUARDED_BY(mu) = nullptr;  // opened again by this name: links follow
    u32 drops GUARDED_BY(mu) = 0;               // frames refused while down, in all
    speed_t speed GUARDED_BY(mu) = 0;           // the line's termios speed
};
extern SerialDevice& serialDevice;

// Keeper thread body: reopens the device every LINK_REOPEN_S. Never returns.
void* deviceKeeperThread(void*);
