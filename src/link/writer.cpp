// The writer thread: seals packets onto the to-board queue, paces frames onto the transport
// and keeps the link alive with heartbeats.
#include <errno.h>
#include <sys/prctl.h>

#include <cstring>

#include "console.h"
#include "notify.h"
#include "packettrace.h"
#include "link.h"
#include "stats.h"

// What the watchdog sees of the writer thread.
static Liveness writerLife;

void sealAndQueue(BufHeader* buf) {
    if (buf == nullptr) return;
    const u16 n = crcCoveredSize(buf->length);
    buf->reserved1 = 0x55;
    buf->reserved2 = 0xFF;
    buf->port = BOOT_PORT_NONE;
    u8* frame = PACKET_FRAME_8(buf);
    // A reused buffer still holds its last packet's bytes there.
    const u16 end = static_cast<u16>(FRAME_HEADER_BYTES + buf->length);
    memset(frame + end, 0, n - end);
    const u32 crc = crc32_stm32(0xFFFFFFFFu, reinterpret_cast<const u32*>(frame), n);
    for (int k = 0; k < 4; ++k) frame[n + k] = static_cast<u8>(crc >> (8 * k));
    pool.toBoardQueue.putBuf(buf);
}

u32 writerElapsedUs(const timespec& from, const timespec& to) {
    const long long sec = static_cast<long long>(to.tv_sec) - from.tv_sec;
    if (sec > 9) return LINK_ELAPSED_CAP;
    const long long ns = static_cast<long long>(to.tv_nsec) - from.tv_nsec;
    return static_cast<u32>(sec * 1000000 + ns / 1000);
}

namespace {
bool transientWriteError(int err) { return err == EINTR || err == EAGAIN || err == EWOULDBLOCK; }
}  // namespace

int writeFrame(const u8* frame, int sndc, u32 patienceUs) {
    const timespec start = monotonicNow();
    while (sndc != 0) {
        errno = 0;  // a stale EAGAIN must not pass for this call's failure
        const ssize_t n = boardLink.transport->write(frame, static_cast<size_t>(sndc));
        if (n >= sndc) return 0;
        if (n > 0) {
            frame += n;
            sndc -= static_cast<int>(n);
            continue;
        }
        if (n == 0) continue;
        const int err = errno;
        if (!transientWriteError(err)) return sndc;
        const u32 waited = writerElapsedUs(start, monotonicNow());
        if (waited >= patienceUs) return sndc;
        if (err != EINTR)
            boardLink.transport->waitWritable(static_cast<int>((patienceUs - waited + 999) / 1000));
    }
    return 0;
}

void writerTurn(WriterState& st) {
    const u32 delta = writerElapsedUs(st.tpS, st.now());
    if (delta < st.deltaSnd) return;  // the line is still busy with the previous frame
    BufHeader* buf = pool.toBoardQueue.getBuf();
    if (buf == nullptr) {
        if (delta > LINK_HEARTBEAT_US) sealAndQueue(heartBeat);  // leaves on a later turn
        return;
    }
    tracePacket(buf, 'W', 0);
    const int sndc = frameSize(buf->length);
    st.deltaSnd = pacingMicros(static_cast<u32>(sndc), linkByteUs);
    st.tpS = st.now();  // pacing counts from the start of the write, not its end
    const int left = writeFrame(PACKET_FRAME_8(buf), sndc, LINK_WRITE_PATIENCE * st.deltaSnd);
    if (buf == heartBeat) {
        // A heartbeat lost is not counted: one a second while down would drown the packets.
        if (left == 0) count(stats.heartbeatsSent);
    } else if (left != 0) {
        count(boardLinkUp() ? stats.droppedStalled : stats.droppedDown);
    } else {
        count(stats.packetsToBoard);
        count(stats.bytesToBoard, static_cast<u64>(sndc));
        if (buf->length != 0) {
            for (int i = 0; i < boardLink.sinkCount; ++i) boardLink.sinks[i]->sent(buf);
        }
    }
    if (buf != heartBeat) pool.putBack(buf);
}

namespace {
void sleepUs(u32 us) {
    const timespec d = {static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
    nanosleep(&d, nullptr);  // interrupted: the caller's turn checks the clock anyway
}
}  // namespace

void writerWait(const WriterState& st) {
    const u32 delta = writerElapsedUs(st.tpS, st.now());
    if (delta < st.deltaSnd) {
        sleepUs(st.deltaSnd - delta);
        return;
    }
    if (delta > LINK_HEARTBEAT_US) return;
    // Woken by sealAndQueue's put; the deadline is the first moment the heartbeat is due.
    const u32 toHeartbeat = LINK_HEARTBEAT_US + 1 - delta;
    pool.toBoardQueue.waitNonEmpty(BufQueue::Clock::now() +
                                      std::chrono::microseconds(toHeartbeat));
}

void* writerThread(void*) {
    watchThisThread(writerLife);
    consoleLine("Writer started.");
    // The pacing sleep ends within a microsecond or so, not the default 50 us of timer slack:
    // a late start of each frame would cost throughput on a busy link.
    prctl(PR_SET_TIMERSLACK, 1000UL);  // nanoseconds
    WriterState st{monotonicNow(), 0, monotonicNow};
    for (;;) {
        writerLife.waiting = true;
        writerWait(st);
        writerLife.waiting = false;
        writerTurn(st);
        ++writerLife.turns;
    }
}
