// The reader thread: frames out of the transport's bytes, published to the sinks and queued
// for the long poll.
#include <cstdio>
#include <cstring>

#include "console.h"
#include "notify.h"
#include "packettrace.h"
#include "link.h"
#include "stats.h"

u32 readerElapsedMs(const timespec& from, const timespec& to) {
    const long long sec = static_cast<long long>(to.tv_sec) - from.tv_sec;
    if (sec > 9) return LINK_ELAPSED_CAP;
    return static_cast<u32>(sec * 1000 + to.tv_nsec / 1000000 - from.tv_nsec / 1000000);
}

namespace {
long long msOf(const timespec& t) { return t.tv_sec * 1000LL + t.tv_nsec / 1000000; }

// Drops the bytes before the first 0x55 of the `n` bytes at `p`, counting them; returns how
// many remain.
ssize_t resync(u8* p, ssize_t n) {
    ssize_t skip = 0;
    while (skip < n && p[skip] != 0x55) ++skip;
    if (skip == 0) return n;
    count(stats.bytesSkipped, static_cast<u64>(skip));
    if (skip < n) memmove(p, p + skip, static_cast<size_t>(n - skip));
    return n - skip;
}

// Puts the surplus bytes kept in t at the start of rcvng as the beginning of the next frame.
// They are searched for the sync byte like fresh ones: noise between two frames is no frame.
void restoreCarry(ReaderState& st) {
    u8* dst = PACKET_FRAME_8(st.rcvng);
    memcpy(dst, st.t, st.left);
    st.rcvdQty = static_cast<u16>(resync(dst, st.left));
    st.left = 0;
}

// Gives up the frame begun in rcvng (a false sync byte, a damaged or cut frame): real frames
// may begin anywhere behind its first byte, so everything after that byte is searched again.
void searchBehindSync(ReaderState& st) {
    count(stats.bytesSkipped);
    st.left = static_cast<u16>(st.rcvdQty - 1);
    memcpy(st.t, PACKET_FRAME_8(st.rcvng) + 1, st.left);
    st.rcvdQty = 0;
    restoreCarry(st);
}

// A frame or heartbeat (`packet` false) whose CRC word is right came with the last read: the
// board is heard, and the bytes without a frame are counted from naught again.
void heard(ReaderState& st, bool packet) {
    const long long ms = msOf(st.tpR);
    stats.heardAtMs.store(ms, std::memory_order_relaxed);
    if (packet) stats.frameAtMs.store(ms, std::memory_order_relaxed);
    st.unframed = 0;
}

// Whether the CRC word of the `need`-byte frame at `frame` is right; a wrong one is counted
// and told, a line a second at most.
bool crcRight(ReaderState& st, const u8* frame, u16 need) {
    const u16 n = static_cast<u16>(need - 4);
    const u32 want = crc32_stm32(0xFFFFFFFFu, reinterpret_cast<const u32*>(frame), n);
    const u32 got =
        frame[n] | frame[n + 1] << 8 | frame[n + 2] << 16 | static_cast<u32>(frame[n + 3]) << 24;
    if (got == want) return true;
    count(stats.crcWrong);
    const timespec now = st.now();
    const long long ms = now.tv_sec * 1000LL + now.tv_nsec / 1000000;
    if (ms - st.crcSaidMs >= LINK_CRC_LINE_MS) {
        st.crcSaidMs = ms;
        consoleWarning("CRC: %llu frames with a wrong CRC word so far (%s)",
                       static_cast<unsigned long long>(figure(stats.crcWrong)),
                       crcRule == CRC_DROP ? "dropped" : "delivered");
    }
    return false;
}

// Delivers the frame in rcvng when all its bytes are held; surplus goes on to the next one.
// Returns whether a frame left.
bool completeFrame(ReaderState& st) {
    const u16 need = frameSize(st.rcvng->length);
    if (st.rcvdQty < need) return false;
    if (crcRight(st, PACKET_FRAME_8(st.rcvng), need)) {
        heard(st, st.rcvng->length != 0);
    } else if (crcRule == CRC_DROP) {
        count(stats.crcDropped);
        searchBehindSync(st);
        return true;
    }
    st.left = static_cast<u16>(st.rcvdQty - need);
    if (st.left != 0) memcpy(st.t, PACKET_FRAME_8(st.rcvng) + need, st.left);
    st.rcvdQty = 0;
    tracePacket(st.rcvng, 'R', need);
    if (st.rcvng->length == 0) count(stats.heartbeatsReceived);
    if (st.rcvng->length != 0) {  // length 0 is the board's heartbeat: keep the buffer
        pool.received.fetch_add(1);
        count(stats.packetsFromBoard);
        count(stats.bytesFromBoard, need);
        // Before the queue: a poll may take and reuse it from then on.
        for (int i = 0; i < boardLink.sinkCount; ++i) boardLink.sinks[i]->publish(st.rcvng);
        pool.fromBoardQueue.putBuf(st.rcvng);
        st.rcvng = pool.takeForReader();
    }
    if (st.rcvng != nullptr) restoreCarry(st);  // otherwise t keeps them until a buffer is free
    return true;
}

bool takeBuffer(ReaderState& st, const timespec& tp) {
    st.rcvng = pool.takeForReader();
    if (st.rcvng == nullptr) return false;
    st.rcvdQty = 0;
    if (st.left != 0) {
        restoreCarry(st);
        st.tpR = tp;  // they waited for a buffer, not for the board: do not count it as a stall
    }
    return true;
}

// The line about bytes that bring no frame: their count, then the first of them in hex and,
// in quotes, the printable ones among those; an ellipsis after each when more came.
void sayNoFrame(const ReaderState& st) {
    const size_t shown = st.unframed < sizeof st.firstBytes ? st.unframed : sizeof st.firstBytes;
    const bool more = st.unframed > shown;
    char hexText[sizeof st.firstBytes * 3 + 1] = "", text[sizeof st.firstBytes + 1] = "";
    size_t h = 0, p = 0;
    for (size_t i = 0; i < shown; ++i) {
        const u8 c = st.firstBytes[i];
        h += static_cast<size_t>(
            snprintf(hexText + h, sizeof hexText - h, i == 0 ? "%02x" : " %02x", c));
        if (c >= 0x20 && c < 0x7F) text[p++] = static_cast<char>(c);
    }
    text[p] = 0;
    consoleWarning(
        "bytes arrive from %s but no valid frame: wrong baud rate, or the board does not speak "
        "the frame protocol (%llu bytes, first: %s%s  \"%s%s\")",
        boardLink.board, st.unframed, hexText, more ? " \u2026" : "", text, more ? "\u2026" : "");
}

// Counts the `n` bytes at `bytes`, read after the last right frame, and keeps the first of
// them; once such bytes have come for LINK_NO_FRAME_MS, says so, a line a minute at most.
void watchUnframed(ReaderState& st, const u8* bytes, ssize_t n) {
    const long long ms = msOf(st.tpR);
    if (st.unframed == 0) st.unframedSinceMs = ms;
    const size_t got = static_cast<size_t>(n);
    for (size_t i = 0; i < got && st.unframed + i < sizeof st.firstBytes; ++i)
        st.firstBytes[st.unframed + i] = bytes[i];
    st.unframed += got;
    if (ms - st.unframedSinceMs < LINK_NO_FRAME_MS) return;
    if (st.noFrameSaid && ms - st.noFrameSaidMs < LINK_NO_FRAME_LINE_MS) return;
    st.noFrameSaid = true;
    st.noFrameSaidMs = ms;
    sayNoFrame(st);
}

// Reads what the transport holds behind the bytes held; returns whether any came.
bool readMore(ReaderState& st) {
    u8* dst = PACKET_FRAME_8(st.rcvng) + st.rcvdQty;
    ssize_t n = boardLink.transport->read(dst, MAX_FRAME_BYTES - st.rcvdQty);
    if (n <= 0) return false;  // tpR keeps its value: held bytes go on ageing
    st.tpR = st.now();         // after the read, so time blocked in it is not a stall
    watchUnframed(st, dst, n);
    if (st.rcvdQty == 0) n = resync(dst, n);
    st.rcvdQty = static_cast<u16>(st.rcvdQty + n);
    return true;
}
}  // namespace

void readerTurn(ReaderState& st) {
    timespec tp = st.now();
    // Every complete frame held, carried ones included, leaves before the transport is read
    // again: a read that blocks (a board server's receive) would hold them until more bytes
    // come, and the last one for ever.
    for (;;) {
        do {
            if (st.rcvng == nullptr && !takeBuffer(st, tp)) return;  // the carry waits
        } while (completeFrame(st));
        // Only an unfinished frame is left, and it may have stalled; so has every frame
        // begun behind it, whose bytes came no later.
        if (st.rcvdQty == 0 || readerElapsedMs(st.tpR, tp) <= boardLink.stallMs) break;
        // Late by this thread's clock only: bytes already waiting came while it was away,
        // not after a stall of the board's.
        if (readMore(st)) {
            tp = st.tpR;
            continue;
        }
        count(stats.cutFromBoard);
        searchBehindSync(st);
    }
    readMore(st);
}

void readerWait(const ReaderState& st) {
    if (st.rcvng == nullptr) {
        pool.waitForReader();  // nothing is read while the pool gives nothing
        return;
    }
    if (st.rcvdQty == 0) {
        boardLink.transport->waitReadable(-1);  // searching: only bytes can change anything
        return;
    }
    if (st.rcvdQty >= frameSize(st.rcvng->length)) return;  // it leaves on the next turn
    // Waking one whole millisecond past the limit makes the truncated count exceed it.
    const u32 held = readerElapsedMs(st.tpR, st.now());
    const u32 limit = boardLink.stallMs;
    boardLink.transport->waitReadable(held > limit ? 0 : static_cast<int>(limit + 1 - held));
}

void* readerThread(void*) {
    watchThisThread(readerLife, "qg-reader");
    consoleLine("reader started.");
    ReaderState st{};
    st.now = monotonicNow;
    st.tpR = monotonicNow();
    for (;;) {
        readerTurn(st);
        ++readerLife.turns;
        readerLife.waiting = true;
        readerWait(st);
        readerLife.waiting = false;
    }
}
