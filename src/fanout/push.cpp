// Live view: subscriber registry, the backlogs the reader thread fills as a sink of the board
// link, and the push thread that empties them onto the sockets.
#include "push.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "connections.h"
#include "fanoutfigures.h"
#include "console.h"
#include "notify.h"
#include "link.h"
#include "boardrecords.h"
#include "clock.h"
#include "io.h"
#include "threads.h"

// What the watchdog sees of the push thread.
static Liveness pushLife;

namespace {
constexpr u32 MESSAGE_HEAD_BYTES = 4;  // FIN/opcode, 126 and a 16-bit length
constexpr u32 NOTICE_BYTES = 32;       // {"dropped":N} with N up to ten digits
constexpr u32 PING_PAYLOAD_MAX = 125;  // a control frame's payload at most
// Milliseconds a peer that said it has no room is given to take what it then let through.
constexpr long long SETTLE_MS = 1000;
static_assert(PUSH_BACKLOG_BYTES == RECORD_RING_BYTES, "a backlog is one record ring");

struct Subscriber {
    Mutex wire;     // every write on fd, by the push thread or the connection's own
    Mutex backlog;  // ring: the reader adds, the push thread takes
    std::atomic<bool> active{false};
    std::atomic<bool> closing{false};  // shut down by the push thread; its reader ends it
    std::atomic<bool> peerBehind{false};  // bytes wait in its socket for its peer to take
    // The push thread's own reference to the connection's socket, under wire: the connection
    // closes its descriptor when it ends, and this one is closed by the push thread once
    // the subscriber is no longer active, so no thread ever uses a descriptor another closed.
    int fd GUARDED_BY(wire) = -1;
    // Push thread's state: the message being sent and the last ping round.
    u32 outLen GUARDED_BY(wire) = 0;
    u32 outSent GUARDED_BY(wire) = 0;
    u32 pingRound GUARDED_BY(wire) = 0;
    // Bytes in the socket not yet taken by its peer at the last look, plus those sent since;
    // the socket's own count falling below it shows the peer took some.
    u32 owed GUARDED_BY(wire) = 0;
    timespec takenAt GUARDED_BY(wire);  // the peer last took bytes, or had none waiting
    // Since when the peer, asked after a send time-out of taking nothing, is seen to take
    // nothing still; tv_sec -1 while that is not so.
    timespec stillAt GUARDED_BY(wire);
    u8 pong[PING_PAYLOAD_MAX] GUARDED_BY(wire);  // the answer to the latest ping, when due
    u8 pongLen GUARDED_BY(wire) = 0;
    bool pongDue GUARDED_BY(wire) = false;
    u8 out[MESSAGE_HEAD_BYTES + MAX_RESPONSE_RECORD] GUARDED_BY(wire);
    RecordRing ring GUARDED_BY(backlog);  // dropped counts the records lost since the last notice
    // The board link's state is to be told once `linkBehind` records, those in the backlog
    // when it changed, have gone out or been dropped.
    bool linkDue GUARDED_BY(backlog) = false;
    u32 linkBehind GUARDED_BY(backlog) = 0;
};

// The live view's state, all of it.
struct LiveViewState {
    Subscriber subs[MAX_SESSION_NUM];
    Mutex registry;  // taking and giving back subscriber entries
    std::atomic<int> subscriberCount{0};
    std::atomic<u64> dropped{0};          // records subscribers lost, since start
    std::atomic<u32> pingRound{0};        // advanced every PUSH_PING_MS: each subscriber is pinged
    std::atomic<bool> wakeQueued{false};  // the push thread has a wake-up coming
    std::atomic<int> wakeFd{-1};          // eventfd that wakes the push thread
    bool pusherRunning = false;           // set once, under `started`
    std::once_flag started;
};
LiveViewState live;

// ---- push thread ----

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
            if (s.ring.used == 0) return false;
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

// SERVE_WATCHING: bytes wait for the peer, which is to be watched taking them.
enum ServeResult { SERVE_IDLE, SERVE_WATCHING, SERVE_WANTS_ROOM, SERVE_RETRY };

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

ServeResult serve(Subscriber& s, const timespec& now, int& fd) {
    if (!s.wire.try_lock()) return SERVE_RETRY;  // its connection is writing on the socket
    const ServeResult r = serveHeld(s, now, fd);
    s.wire.unlock();
    return r;
}

void* pushThread(void*) {
    watchThisThread(pushLife);
    timespec nextPing = monotonicNow();
    nextPing.tv_sec += PUSH_PING_MS / 1000;
    for (;;) {
        live.wakeQueued = false;  // records queued from here on wake the next poll
        const timespec now = monotonicNow();
        if (msBetween(nextPing, now) >= 0) {
            live.pingRound.fetch_add(1);
            nextPing = now;
            nextPing.tv_sec += PUSH_PING_MS / 1000;
        }
        pollfd p[1 + MAX_SESSION_NUM];
        nfds_t n = 1;
        p[0] = {live.wakeFd, POLLIN, 0};
        long long timeoutMs = -msBetween(nextPing, now);
        for (Subscriber& s : live.subs) {
            int fd = -1;
            const ServeResult r = serve(s, now, fd);
            if (r == SERVE_WANTS_ROOM) p[n++] = {fd, POLLOUT, 0};
            // No event tells what a peer took: look again within a second.
            if ((r == SERVE_WANTS_ROOM || r == SERVE_WATCHING) && timeoutMs > 1000)
                timeoutMs = 1000;
            // SERVE_RETRY: the connection wakes this thread when it lets go of the socket
        }
        if (timeoutMs < 0) timeoutMs = 0;
        pushLife.waiting = true;
        poll(p, n, static_cast<int>(timeoutMs));
        pushLife.waiting = false;
        ++pushLife.turns;
        u64 count;
        if (p[0].revents & POLLIN) (void)!read(live.wakeFd, &count, sizeof count);
    }
}

void startPushThread() {
    live.wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (live.wakeFd < 0) {
        consoleLine("push thread: %s", strerror(errno));
        return;
    }
    live.pusherRunning = startNeededThread("qg-push", pushThread, nullptr);
}

void wakePusher() {
    const int fd = live.wakeFd.load();
    if (fd < 0 || live.wakeQueued.exchange(true)) return;
    const u64 one = 1;
    (void)!write(fd, &one, sizeof one);
}

// The live view as a sink of the board link.
class LiveView : public PacketSink {
  public:
    void publish(const BufHeader* buf) override {
        if (live.subscriberCount.load() == 0) return;
        const u8* record = &buf->length;  // length, to, from and payload lie in a row
        const u32 n = buf->length + RESPONSE_RECORD_HEAD;
        bool pushed = false;
        for (Subscriber& s : live.subs) {
            if (!s.active.load() || s.closing.load()) continue;
            MutexLock lock(s.backlog);
            if (!s.active.load()) continue;
            const u32 droppedBefore = s.ring.dropped;
            s.ring.put(record, n);
            // The oldest records went: those the link's state waits for among them too.
            const u32 gone = s.ring.dropped - droppedBefore;
            s.linkBehind = gone < s.linkBehind ? s.linkBehind - gone : 0;
            pushed = true;
        }
        if (pushed) wakePusher();
    }
    void linkChanged() override {
        for (Subscriber& s : live.subs) {
            MutexLock lock(s.backlog);
            s.linkDue = true;
            s.linkBehind = s.ring.records;
        }
        if (live.subscriberCount.load() != 0) wakePusher();
    }
};
Immortal<LiveView> liveView;  // the reader may still publish while exit() runs

// The live view as the web side calls it.
class PushFeed final : public LiveFeed {
  public:
    int subscribe(int fd) override { return pushSubscribe(fd); }
    void unsubscribe(int sub) override { pushUnsubscribe(sub); }
    void pong(int sub, const u8* payload, u8 len) override { pushPong(sub, payload, len); }
    bool peerBehind(int sub) override { return pushPeerBehind(sub); }
    bool holdWire(int sub) override NO_THREAD_SAFETY_ANALYSIS { return pushHoldWire(sub); }
    void releaseWire(int sub) override NO_THREAD_SAFETY_ANALYSIS { pushReleaseWire(sub); }
};
Immortal<PushFeed> pushFeed;  // connection threads may still call it while exit() runs
}  // namespace

void startLiveView() {
    addPacketSink(liveView.get());
    setLiveFeed(pushFeed.get());
    registerLiveFigures();
}

int pushSubscribe(int fd) NO_THREAD_SAFETY_ANALYSIS {  // returns holding the wire
    std::call_once(live.started, startPushThread);
    if (!live.pusherRunning) return -1;  // its packets would go nowhere
    MutexLock lock(live.registry);
    if (live.subscriberCount.load() >= PUSH_MAX_SUBSCRIBERS) return -1;
    for (int i = 0; i < MAX_SESSION_NUM; ++i) {
        Subscriber& s = live.subs[i];
        if (s.active.load()) continue;
        s.wire.lock();    // held for the caller's answer: nothing is pushed before it
        if (s.fd >= 0) {  // the push thread has not yet let go of its last subscriber
            s.wire.unlock();
            continue;
        }
        const int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (own < 0) {
            s.wire.unlock();
            return -1;
        }
        // The kernel's own buffer would otherwise grow to megabytes, and records waiting
        // there are neither bounded by the backlog nor counted when lost.
        const int bytes = PUSH_SOCKET_BYTES;
        setsockopt(own, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
        {
            MutexLock backlog(s.backlog);
            s.fd = own;
            s.ring.clear();
            s.outLen = s.outSent = 0;
            s.pingRound = live.pingRound.load();
            s.owed = 0;
            s.takenAt = monotonicNow();
            s.stillAt.tv_sec = -1;
            s.pongDue = false;
            s.peerBehind = false;
            s.closing = false;
            s.linkDue = true;  // the first message behind the 101
            s.linkBehind = 0;
            s.active = true;
        }
        live.subscriberCount.fetch_add(1);
        return i;
    }
    return -1;
}

void pushUnsubscribe(int sub) {
    if (sub < 0 || sub >= MAX_SESSION_NUM) return;
    Subscriber& s = live.subs[sub];
    {
        MutexLock lock(live.registry);
        if (!s.active.load()) return;
        MutexLock wire(s.wire);
        MutexLock backlog(s.backlog);
        s.active = false;
        live.dropped += s.ring.dropped;  // lost before a notice could tell them
        s.ring.clear();
        s.outLen = s.outSent = 0;
        live.subscriberCount.fetch_sub(1);
    }
    wakePusher();  // it closes its reference to the socket
}

void pushPong(int sub, const u8* payload, u8 len) {
    if (sub < 0 || sub >= MAX_SESSION_NUM || len > PING_PAYLOAD_MAX) return;
    Subscriber& s = live.subs[sub];
    {
        MutexLock lock(s.wire);
        memcpy(s.pong, payload, len);
        s.pongLen = len;
        s.pongDue = true;
    }
    wakePusher();
}

bool pushPeerBehind(int sub) {
    if (sub < 0 || sub >= MAX_SESSION_NUM) return false;
    const Subscriber& s = live.subs[sub];
    return s.peerBehind.load() && !s.closing.load();
}

int pushSubscribers() { return live.subscriberCount.load(); }

u64 pushDropped() { return live.dropped.load(); }

bool pushHoldWire(int sub) NO_THREAD_SAFETY_ANALYSIS {  // returns holding the wire
    if (sub < 0 || sub >= MAX_SESSION_NUM) return true;
    Subscriber& s = live.subs[sub];
    s.wire.lock();
    const u32 left = s.outLen - s.outSent;
    const size_t sent = sendAll(s.fd, s.out + s.outSent, left);
    s.outSent += static_cast<u32>(sent);
    return sent == left;
}

void pushReleaseWire(int sub) NO_THREAD_SAFETY_ANALYSIS {
    if (sub < 0 || sub >= MAX_SESSION_NUM) return;
    Subscriber& s = live.subs[sub];
    s.wire.unlock();
    wakePusher();  // it may have found the socket held and waits for this
}
