// The live view's wire to a subscriber: its messages staged one at a time (pings and their
// answers, drop notices, the board link's state and the backlog's records), sent without
// waiting, and the watch of what a slow peer takes, which ends one that takes nothing.
#include <errno.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "clock.h"
#include "link.h"
#include "pushstate.h"

namespace {
constexpr u32 NOTICE_BYTES = 32;  // {"dropped":N} with N up to ten digits
// Milliseconds a peer that said it has no room is given to take what it then let through.
constexpr long long SETTLE_MS = 1000;

// Server frame head for a `n`-byte payload (at most 65535); its size.
u32 messageHead(u8* out, u8 opcode, u32 n) {
    out[0] = static_cast<u8>(0x80 | opcode);
    if (n <= 125) {
        out[1] = static_cast<u8>(n);
        return 2;
    }
    out[1] = 126;
    out[2] = static_cast<u8>(n >> 8);
    out[3] = static_cast<u8>(n);
    return 4;
}

// Places the text message `text` in out.
void stageText(Subscriber& s, const char* text, u32 n) REQUIRES(s.wire) {
    const u32 h = messageHead(s.out, 0x1, n);
    memcpy(s.out + h, text, n);
    s.outLen = h + n;
}

// Places the next message of the backlog in out: a drop notice before the next record, the
// board link's state once the records from before its change are gone, or the next record.
// False when nothing waits.
bool stageBacklog(Subscriber& s) REQUIRES(s.wire) {
    {
        MutexLock lock(s.backlog);
        if (s.ring.dropped != 0) {
            char text[NOTICE_BYTES];
            const int n = snprintf(text, sizeof text, "{\"dropped\":%u}", s.ring.dropped);
            live.dropped += s.ring.dropped;
            s.ring.dropped = 0;
            stageText(s, text, static_cast<u32>(n));
            return true;
        }
        if (!s.linkDue || s.linkBehind != 0) {
            // A packet's values follow its record; neither kind waits for ever behind the other.
            if (s.values.used != 0 && (s.ring.used == 0 || s.valuesTurn)) {
                s.valuesTurn = false;
                u8 text[VALUES_MESSAGE_MAX];
                const u32 n = s.values.take(text);
                stageText(s, reinterpret_cast<const char*>(text), n);
                return true;
            }
            if (s.ring.used == 0) return false;
            s.valuesTurn = true;
            if (s.linkBehind > 0) --s.linkBehind;
            const u32 h = messageHead(s.out, 0x2, s.ring.nextSize());
            s.outLen = h + s.ring.take(s.out + h);
            return true;
        }
        s.linkDue = false;
    }
    // Asked once the backlog's lock is given back: the reader tells a change while it holds
    // the transport's lock and then takes the backlog's, so never the other way round.
    const char* text = boardLinkUp() ? "{\"link\":\"up\"}" : "{\"link\":\"down\"}";
    stageText(s, text, static_cast<u32>(strlen(text)));
    return true;
}

// Places the next message in out: a due ping, the answer to the client's latest ping, then
// the backlog's. False when nothing waits.
bool stageMessage(Subscriber& s) REQUIRES(s.wire) {
    const u32 round = live.pingRound.load();
    if (s.pingRound != round) {
        s.pingRound = round;
        s.outLen = messageHead(s.out, 0x9, 0);
        return true;
    }
    if (s.pongDue) {
        s.pongDue = false;
        const u32 h = messageHead(s.out, 0xA, s.pongLen);
        memcpy(s.out + h, s.pong, s.pongLen);
        s.outLen = h + s.pongLen;
        return true;
    }
    return stageBacklog(s);
}

// Shuts the subscriber's socket down: its own reader thread then ends the connection and
// gives its slot and buffers back.
ServeResult endSubscriber(Subscriber& s) REQUIRES(s.wire) {
    shutdown(s.fd, SHUT_RDWR);
    s.closing = true;
    s.peerBehind = false;
    return SERVE_IDLE;
}

// Whether a peer that has taken nothing since `takenAt` is to be ended: after the send
// time-out, once it has said nothing for as long (it is gone), or once it answered after
// that time and still took nothing within SETTLE_MS of being seen to (it has no room). A
// peer with a full receive buffer may not say when it has room again, and this side's
// kernel then asks at ever longer intervals (up to 12.8 s after 6.4 s): the time-out alone
// would end a slow reader for the wait between two such questions.
bool takesNothing(Subscriber& s, const timespec& now) REQUIRES(s.wire) {
    const long long stalled = msBetween(s.takenAt, now);
    if (stalled < MAX_SEND_TIMEOUT * 1000LL) return false;
    tcp_info info{};
    socklen_t len = sizeof info;
    const long long heardAgo = getsockopt(s.fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0
                                   ? static_cast<long long>(info.tcpi_last_ack_recv)
                                   : stalled;
    if (heardAgo >= MAX_SEND_TIMEOUT * 1000LL) return true;
    if (stalled - heardAgo < MAX_SEND_TIMEOUT * 1000LL) return false;
    if (s.stillAt.tv_sec < 0) s.stillAt = now;
    return msBetween(s.stillAt, now) >= SETTLE_MS;
}

// Looks at what the peer took of the bytes in its socket, and ends one that takes nothing
// (takesNothing). Ping answers and records that are slow to come only show how slowly it
// reads.
ServeResult watchTaking(Subscriber& s, const timespec& now, bool full) REQUIRES(s.wire) {
    int waiting = 0;
    if (ioctl(s.fd, SIOCOUTQ, &waiting) != 0 || waiting < 0) waiting = 0;
    const u32 left = static_cast<u32>(waiting);
    if (left == 0 || left < s.owed) {
        s.takenAt = now;
        s.stillAt.tv_sec = -1;
    }
    s.owed = left;
    s.peerBehind = left > 0;
    if (left == 0) return full ? SERVE_WANTS_ROOM : SERVE_IDLE;
    if (takesNothing(s, now)) return endSubscriber(s);
    return full ? SERVE_WANTS_ROOM : SERVE_WATCHING;
}

// Sends what the socket takes without waiting, then watches what its peer takes. A
// subscriber whose socket failed is ended.
ServeResult serveHeld(Subscriber& s, const timespec& now, int& fd) REQUIRES(s.wire) {
    if (!s.active.load() && s.fd >= 0) {  // ended: nobody else can reach this reference now
        close(s.fd);
        s.fd = -1;
    }
    if (!s.active.load() || s.closing.load()) return SERVE_IDLE;
    fd = s.fd;
    for (;;) {
        if (s.outSent == s.outLen) {
            s.outLen = s.outSent = 0;
            if (!stageMessage(s)) return watchTaking(s, now, false);
        }
        const ssize_t n =
            send(s.fd, s.out + s.outSent, s.outLen - s.outSent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            s.outSent += static_cast<u32>(n);
            s.owed += static_cast<u32>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return watchTaking(s, now, true);
        return endSubscriber(s);
    }
}
}  // namespace

ServeResult serve(Subscriber& s, const timespec& now, int& fd) {
    if (!s.wire.try_lock()) return SERVE_RETRY;  // its connection is writing on the socket
    const ServeResult r = serveHeld(s, now, fd);
    s.wire.unlock();
    return r;
}

void TextRing::put(const char* text, u32 n) {
    if (n + 2 > PUSH_VALUES_BYTES) return;
    while (PUSH_VALUES_BYTES - used < n + 2) {
        const u32 oldest = 2 + (bytes[head] | bytes[(head + 1) % PUSH_VALUES_BYTES] << 8);
        head = (head + oldest) % PUSH_VALUES_BYTES;
        used -= oldest;
        ++dropped;
    }
    u32 at = (head + used) % PUSH_VALUES_BYTES;
    bytes[at] = static_cast<u8>(n);
    bytes[(at + 1) % PUSH_VALUES_BYTES] = static_cast<u8>(n >> 8);
    for (u32 i = 0; i < n; ++i) bytes[(at + 2 + i) % PUSH_VALUES_BYTES] = static_cast<u8>(text[i]);
    used += n + 2;
}

u32 TextRing::take(u8* dst) {
    if (used == 0) return 0;
    const u32 n = bytes[head] | bytes[(head + 1) % PUSH_VALUES_BYTES] << 8;
    for (u32 i = 0; i < n; ++i) dst[i] = bytes[(head + 2 + i) % PUSH_VALUES_BYTES];
    head = (head + n + 2) % PUSH_VALUES_BYTES;
    used -= n + 2;
    return n;
}
