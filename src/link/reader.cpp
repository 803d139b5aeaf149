// The reader thread: frames out of the transport's bytes, published to the sinks and queued
// for the long poll.
#include <cstring>

#include "console.h"
#include "notify.h"
#include "print2console.h"
#include "serial.h"
#include "stats.h"

u32 readerElapsedMs(const timespec& from, const timespec& to) {
    const long long sec = static_cast<long long>(to.tv_sec) - from.tv_sec;
    if (sec > 9) return LINK_ELAPSED_CAP;
    return static_cast<u32>(sec * 1000 + to.tv_nsec / 1000000 - from.tv_nsec / 1000000);
}

namespace {
// Drops the bytes before the first 0x55 of the `n` bytes at `p`; returns how many remain.
ssize_t resync(u8* p, ssize_t n) {
    ssize_t skip = 0;
    while (skip < n && p[skip] != 0x55) ++skip;
    if (skip != 0 && skip < n) memmove(p, p + skip, static_cast<size_t>(n - skip));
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
    if (!crcRight(st, PACKET_FRAME_8(st.rcvng), need) && crcRule == CRC_DROP) {
        // A false sync byte or a damaged frame: the real frames may begin anywhere behind
        // its first byte, so everything after that byte is searched again.
        count(stats.crcDropped);
        st.left = static_cast<u16>(st.rcvdQty - 1);
        memcpy(st.t, PACKET_FRAME_8(st.rcvng) + 1, st.left);
        st.rcvdQty = 0;
        restoreCarry(st);
        return true;
    }
    st.left = static_cast<u16>(st.rcvdQty - need);
    if (st.left != 0) memcpy(st.t, PACKET_FRAME_8(st.rcvng) + need, st.left);
    st.rcvdQty = 0;
    printSerialBuf(st.rcvng, 'R', need);
    if (st.rcvng->length == 0) count(stats.heartbeatsReceived);
    if (st.rcvng->length != 0) {  // length 0 is the board's heartbeat: keep the buffer
        pool.received.fetch_add(1);
        count(stats.packetsFromBoard);
        count(stats.bytesFromBoard, need);
        // Before the queue: a poll may take and reuse it from then on.
        for (int i = 0; i < boardLink.sinkCount; ++i) boardLink.sinks[i]->publish(st.rcvng);
        pool.rcvdSerialQueue.putBuf(st.rcvng);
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

void readMore(ReaderState& st) {
    u8* dst = PACKET_FRAME_8(st.rcvng) + st.rcvdQty;
    ssize_t n = boardLink.transport->read(dst, MAX_FRAME_BYTES - st.rcvdQty);
    if (n <= 0) return;  // tpR keeps its value: held bytes go on ageing
    st.tpR = st.now();   // after the read, so time blocked in it is not a stall
    if (st.rcvdQty == 0) n = resync(dst, n);
    st.rcvdQty = static_cast<u16>(st.rcvdQty + n);
}
}  // namespace

void readerTurn(ReaderState& st) {
    const timespec tp = st.now();
    // Every complete frame held, carried ones included, leaves before the transport is read
    // again: a read that blocks (a board server's receive) would hold them until more bytes
    // come, and the last one for ever.
    do {
        if (st.rcvng == nullptr && !takeBuffer(st, tp)) return;  // the carry waits for a buffer
    } while (completeFrame(st));
    // Only an unfinished frame is left, and it may have stalled.
    if (st.rcvdQty != 0 && readerElapsedMs(st.tpR, tp) > LINK_STALL_MS) {
        count(stats.cutFromBoard);
        st.rcvdQty = 0;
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
    boardLink.transport->waitReadable(
        held > LINK_STALL_MS ? 0 : static_cast<int>(LINK_STALL_MS + 1 - held));
}

void* threadReadFun(void*) {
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
