// Live view: subscriber registry, the backlogs the reader thread fills as a sink of the board
// link, and the push thread that empties them onto the sockets through each subscriber's
// wire (pushwire.cpp).
#include "push.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "boardrecords.h"
#include "clock.h"
#include "console.h"
#include "fanoutfigures.h"
#include "immortal.h"
#include "io.h"
#include "link.h"
#include "notify.h"
#include "pushstate.h"
#include "threads.h"

// What the watchdog sees of the push thread.
static Liveness pushLife;

LiveViewState live;

namespace {
// ---- push thread ----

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

// The live view as a sink of the board's named values: each decoded packet becomes one text
// message for every subscriber.
class LiveValues : public ValueSink {
  public:
    void publishValues(const ValuesMessage& m) override {
        if (live.subscriberCount.load() == 0) return;
        static char text[VALUES_MESSAGE_MAX];  // the values thread's alone
        const u32 n = static_cast<u32>(liveValuesMessage(m, text, sizeof text));
        bool pushed = false;
        for (Subscriber& s : live.subs) {
            if (!s.active.load() || s.closing.load()) continue;
            MutexLock lock(s.backlog);
            if (!s.active.load()) continue;
            const u32 droppedBefore = s.values.dropped;
            s.values.put(text, n);
            live.dropped += s.values.dropped - droppedBefore;  // no notice: the next one is newer
            pushed = true;
        }
        if (pushed) wakePusher();
    }
};
Immortal<LiveValues> liveValues;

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
    addValueSink(liveValues.get());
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
            s.values.clear();
            s.valuesTurn = false;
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
        s.values.clear();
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
