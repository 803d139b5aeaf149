#include "Slot.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Tls.h"
#include "console.h"
#include "notify.h"
#include "threads.h"
#include "clock.h"

// What the watchdog sees of the accept thread.
static Liveness acceptLife;

namespace {
constexpr int ACCEPT_PAUSE_MS = 50;  // out of descriptors: the pause before accepting again
LineGate acceptErrorLine(1000);       // the accept thread says why it failed

// The kernel's send timer may end its wait a little early by our clock.
const long long SEND_TIMER_SLACK_MS = 100;

int perAddress = PER_ADDRESS_DEFAULT;  // set before the accept thread starts, then only read
}  // namespace

Start readSlotSettings() {
    const char* text = getenv("QUILLGATE_PER_ADDRESS");
    if (text == nullptr || text[0] == 0) return Start::Ok;
    int v = 0;
    for (const char* p = text; v <= MAX_SESSION_NUM && *p != 0; ++p)
        v = *p < '0' || *p > '9' ? MAX_SESSION_NUM + 1 : v * 10 + (*p - '0');
    if (v < 1 || v > MAX_SESSION_NUM) {
        consoleSettingError("QUILLGATE_PER_ADDRESS must be a number from 1 to %d, not \"%s\"",
                    MAX_SESSION_NUM, text);
        return Start::BadSetting;
    }
    perAddress = v;
    return Start::Ok;
}

Slot::Slot()
    : endOfStreamRetries(MAX_END_OF_STREAM_RETRIES),
      fd(-1),
      timeout(0),
      inLen(0),
      outLen(0),
      inBuf(),
      outBuf(),
      peerName() {}

Slot::~Slot() {}

void Slot::closeSession() {
    ending = true;
    const int s = fd.load();
    if (s >= 0) shutdown(s, SHUT_RDWR);  // the client sees the end now, not at the close
}

void Slot::endConnection() {
    MutexLock held(fdLock);
    const int s = fd.load();
    if (s >= 0) close(s);
    fd = -1;  // last: from here on the accept thread may hand the slot to another client
}

void Slot::cutOff() {
    MutexLock held(fdLock);
    const int s = fd.load();
    if (s >= 0) shutdown(s, SHUT_RDWR);
}

bool Slot::awaitRequest() {
    if (slotState != SLOT_IDLE) return slotState == SLOT_BUSY;
    pollfd p = {fd, POLLIN, 0};
    const int ready = poll(&p, 1, MAX_READ_TIMEOUT * 1000);
    // Taken back first: a slot given away meanwhile reads nothing more.
    int was = SLOT_IDLE;
    return slotState.compare_exchange_strong(was, SLOT_BUSY) && ready != 0;
}

bool Slot::inputWaiting() {
    MutexLock held(fdLock);
    if (fd < 0) return true;  // it has ended
    char b;
    const ssize_t n = recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
    return n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
}

void Slot::process() { inLen = 0; }

void Slot::tcpReply(const char* buf) { tcpReplyBinary(buf, static_cast<u32>(strlen(buf))); }

void Slot::tcpReplyBinary(const char* buf, u32 lenBuf) {
    doSend();
    queueMore(buf, lenBuf);
}

void Slot::queueMore(const char* buf, u32 len) {
    while (len > 0) {
        if (outLen == MAX_BUF_SIZE) doSend();
        const u32 room = MAX_BUF_SIZE - outLen;
        const u32 n = len < room ? len : room;
        memcpy(outBuf + outLen, buf, n);
        outLen = static_cast<u16>(outLen + n);
        buf += n;
        len -= n;
    }
}

ssize_t Slot::sendSome(const void* data, size_t len) {
    while (!sendFailed) {
        const timespec start = monotonicNow();
        // A peer that has gone is a failed send, not a signal that ends the whole program.
        const ssize_t n = send(fd, data, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n == static_cast<ssize_t>(len)) return n;
        // A part sent means the time-out ran out with the rest still waiting; the next send
        // would wait as long again for a peer that takes nothing.
        const long long waitedMs = msBetween(start, monotonicNow());
        if (n > 0 && waitedMs < MAX_SEND_TIMEOUT * 1000LL - SEND_TIMER_SLACK_MS) return n;
        sendFailed = true;
    }
    return -1;
}

void Slot::doSend() {
    if (holdWanted && !outputHeld && outLen > 0) {
        const int one = 1;  // more of this response follows: this piece waits for it
        outputHeld = setsockopt(fd, IPPROTO_TCP, TCP_CORK, &one, sizeof one) == 0;
    }
    u32 pos = 0;
    while (outLen > 0) {
        const ssize_t n = sendSome(outBuf + pos, outLen);
        if (n <= 0) {
            outLen = 0;  // the peer is gone: drop the queue, the reader thread ends the connection
            return;
        }
        pos += static_cast<u32>(n);
        outLen = static_cast<u16>(outLen - n);
    }
}

void Slot::holdOutput() { holdWanted = true; }

void Slot::releaseOutput() {
    holdWanted = false;  // the last piece needs no cork
    doSend();
    if (!outputHeld) return;
    const int zero = 0;
    setsockopt(fd, IPPROTO_TCP, TCP_CORK, &zero, sizeof zero);
    outputHeld = false;
}

void* Slot::slotThread(void* self) {
    return static_cast<Slot*>(self)->readThreadFunction();
}

namespace {
// Keep-alive and the read and send time-outs on socket `s`; false when one cannot be set.
bool connectionOptions(int s) {
    const int one = 1;
    const timeval tv = {MAX_READ_TIMEOUT, 0};
    // A client that stops reading must not hold its slot, and the thread, for ever.
    const timeval stv = {MAX_SEND_TIMEOUT, 0};
    return setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) == 0 &&
           setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 &&
           setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &stv, sizeof stv) == 0;
}
}  // namespace

void* Slot::readThreadFunction() {
    if (!connectionOptions(fd)) {
        consoleLine("socket options: %s", strerror(errno));
        ending = true;
    }
    while (!ending && !sendFailed) {
        const int deadline = readDeadlineMs();
        if (deadline >= 0) {
            pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, deadline) == 0) {
                readDeadlinePassed();
                break;
            }
        }
        if (!awaitRequest()) break;
        ssize_t n = read(fd, inBuf + inLen, MAX_BUF_SIZE - inLen);
        const bool timedOut = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        if (slotState == SLOT_GIVEN) break;  // nothing more is read
        if (endAsked()) break;
        if (timedOut && silenceExcused()) continue;
        if (n == 0) {
            if (timeout > 0) {
                --timeout;
                continue;
            }
            n = -1;
        }
        if (n < 0) break;
        lastInputMs = monotonicMs();
        timeout = endOfStreamRetries;
        inLen = static_cast<u16>(inLen + n);
        process();
        if (holdWanted || outputHeld)
            releaseOutput();  // nothing answered may wait for the next read
        if (!ending && !sendFailed && betweenRequests()) {
            idleSinceMs = monotonicMs();
            int was = SLOT_BUSY;  // a slot given away stays given
            slotState.compare_exchange_strong(was, SLOT_IDLE);
        }
    }
    // The slot's own state and buffers go back before its socket is released, so the accept
    // thread never hands a new client a slot that is still being cleaned up.
    if (!ending) closeSession();
    endConnection();
    return nullptr;
}

TcpListen::TcpListen(Slot** sessions) : listenfd(-1), tcpSessions(sessions) {}

namespace {
// The failed step's line as perror prints it, then what it meant.
bool listenFailed(const char* step, const char* meaning, u16 port) {
    consoleError("%s: %s", step, strerror(errno));
    consoleError("%s: %u", meaning, static_cast<unsigned>(port));
    return false;
}
}  // namespace

bool TcpListen::start(const char* address, u16 port) {
    sockaddr_storage addr{};
    socklen_t addrLen = sizeof(sockaddr_in);
    auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
    v4->sin_family = AF_INET;
    v4->sin_addr.s_addr = htonl(INADDR_ANY);
    v4->sin_port = htons(port);
    if (address != nullptr && inet_pton(AF_INET, address, &v4->sin_addr) != 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        addrLen = sizeof(sockaddr_in6);
        if (inet_pton(AF_INET6, address, &v6->sin6_addr) != 1) {
            errno = EINVAL;
            return listenFailed("address", "not an IPv4 or IPv6 address to listen on", port);
        }
    }
    listenfd = socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenfd < 0) return listenFailed("socket", "failed to create listen socket", port);
    const int one = 1;
    if (setsockopt(listenfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0)
        return listenFailed("setsockopt(SO_REUSEADDR)", "setsockopt(SO_REUSEADDR) failed", port);
    if (bind(listenfd, reinterpret_cast<sockaddr*>(&addr), addrLen) != 0)
        return listenFailed("bind", "bind tcp port listen", port);
    if (listen(listenfd, 10) != 0) return listenFailed("listen", "tcp port listen", port);
    const int rc = startThread("qg-accept", acceptThread, this);
    if (rc != 0) {
        errno = rc;
        return listenFailed("pthread_create(listen)", "failed to create listen thread", port);
    }
    return true;
}

void TcpListen::stop() {
    stopping = true;
    shutdown(listenfd, SHUT_RDWR);  // wakes the accept thread, which then returns
}

void* TcpListen::acceptThread(void* self) {
    return static_cast<TcpListen*>(self)->listenThreadFunction();
}

void* TcpListen::listenThreadFunction() {
    watchThisThread(acceptLife);
    while (listenfd >= 0) {
        sockaddr_storage peer;
        ++acceptLife.turns;
        acceptLife.waiting = true;
        const int s = nextConnection(peer);
        acceptLife.waiting = false;
        if (stopping) {
            if (s >= 0) close(s);
            acceptLife.started = false;  // ended as asked: the watchdog no longer waits for it
            return nullptr;
        }
        if (s < 0) {
            const int err = errno;
            const bool exhausted =
                err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
            // Out of descriptors the connection stays queued: say so once a second at most,
            // and pause before trying again rather than spin.
            const long long now = monotonicMs();
            if (!exhausted || acceptErrorLine.open(now))
                consoleError("accepting: %s", strerror(err));
            if (exhausted) usleep(ACCEPT_PAUSE_MS * 1000);
            continue;
        }
        if (!placeConnection(s, peer)) {
            consoleError("failed select session: %s", strerror(errno));
            close(s);
        }
    }
    return nullptr;
}

namespace {
PeerAddress addressOf(const sockaddr_storage& peer) {
    PeerAddress a;
    a.family = static_cast<u8>(peer.ss_family);
    if (peer.ss_family == AF_INET6)
        memcpy(a.bytes, &reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr, 16);
    else
        memcpy(a.bytes, &reinterpret_cast<const sockaddr_in&>(peer).sin_addr, 4);
    return a;
}

bool sameAddress(const PeerAddress& a, const PeerAddress& b) {
    return a.family == b.family && memcmp(a.bytes, b.bytes, sizeof a.bytes) == 0;
}

// The best connection found so far to yield a slot: idle ones before busy ones, then the
// one idle longest, or whose last bytes came longest ago.
struct Candidate {
    Slot* slot = nullptr;
    bool busy = false;
    long long since = 0;
    void consider(Slot* s, bool sBusy, long long sSince) {
        if (slot != nullptr && (busy != sBusy ? sBusy : sSince >= since)) return;
        slot = s;
        busy = sBusy;
        since = sSince;
    }
};
}  // namespace

int TcpListen::heldBy(const PeerAddress& a) const {
    int n = 0;
    for (int i = 0; i < MAX_SESSION_NUM; ++i) {
        const Slot* slot = tcpSessions[i];
        if (slot->fd >= 0 && slot->slotState != Slot::SLOT_GIVEN &&
            sameAddress(slot->peerAddress, a))
            ++n;
    }
    return n;
}

Slot* TcpListen::chooseYielder(const PeerAddress& waiter) const {
    Candidate over;  // of another address holding more than its share
    Candidate own;   // idle, of the waiter's address
    Candidate any;   // idle
    for (int i = 0; i < MAX_SESSION_NUM; ++i) {
        Slot* slot = tcpSessions[i];
        const int state = slot->slotState;
        if (slot->fd < 0 || state == Slot::SLOT_GIVEN) continue;
        // One with input waiting is about to take a request: it yields last of all.
        const bool waiting = slot->inputWaiting();
        const bool busy = waiting || state != Slot::SLOT_IDLE;
        const long long since = !busy     ? slot->idleSinceMs.load()
                                : waiting ? monotonicMs()
                                          : slot->lastInputMs.load();
        const bool mine = sameAddress(slot->peerAddress, waiter);
        if (!mine && heldBy(slot->peerAddress) > perAddress) over.consider(slot, busy, since);
        if (busy) continue;
        any.consider(slot, busy, since);
        if (mine) own.consider(slot, busy, since);
    }
    if (over.slot != nullptr) return over.slot;
    return heldBy(waiter) >= perAddress ? own.slot : any.slot;
}

bool TcpListen::takeIdleSlot(const sockaddr_storage& peer) {
    const PeerAddress waiter = addressOf(peer);
    for (int tries = 0; tries < 3; ++tries) {
        Slot* slot = chooseYielder(waiter);
        if (slot == nullptr) return false;
        // An idle one is given only if still idle, so its thread has read nothing since;
        // else it took a request meanwhile, and the choice is made again. One of an address
        // over its share yields even in the middle of a request.
        const bool over =
            !sameAddress(slot->peerAddress, waiter) && heldBy(slot->peerAddress) > perAddress;
        int was = Slot::SLOT_IDLE;
        if (!slot->slotState.compare_exchange_strong(was, Slot::SLOT_GIVEN)) {
            if (!over) continue;
            slot->slotState = Slot::SLOT_GIVEN;
        }
        slot->cutOff();  // its wait or read returns now, and its thread ends
        return true;
    }
    return false;
}

int TcpListen::nextConnection(sockaddr_storage& peer) {
    while (queueLen > 0) {
        const int s = queued[queueHead];
        peer = queuedPeer[queueHead];
        queueHead = (queueHead + 1) % ACCEPT_QUEUE;
        --queueLen;
        if (!stopping) return s;
        close(s);
    }
    socklen_t len = sizeof peer;
    return accept(listenfd, reinterpret_cast<sockaddr*>(&peer), &len);
}

bool TcpListen::otherAddressQueued(const PeerAddress& a) const {
    for (int i = 0; i < queueLen; ++i) {
        if (!sameAddress(addressOf(queuedPeer[(queueHead + i) % ACCEPT_QUEUE]), a)) return true;
    }
    return false;
}

bool TcpListen::waitForSlot(const sockaddr_storage& peer) {
    const PeerAddress waiter = addressOf(peer);
    const long long end = monotonicMs() + 100;
    if (perAddress < MAX_SESSION_NUM && heldBy(waiter) >= perAddress) {
        // Its address has its share: it gives way to a client of another address.
        while (!otherAddressQueued(waiter)) {
            const long long left = end - monotonicMs();
            pollfd p = {listenfd, POLLIN, 0};
            if (queueLen == ACCEPT_QUEUE || left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0)
                break;
            const int at = (queueHead + queueLen) % ACCEPT_QUEUE;
            socklen_t len = sizeof queuedPeer[at];
            const int t = accept(listenfd, reinterpret_cast<sockaddr*>(&queuedPeer[at]), &len);
            if (t < 0) break;  // the accept loop says why, if it fails again
            queued[at] = t;
            ++queueLen;
        }
        if (otherAddressQueued(waiter)) {
            errno = EAGAIN;
            return false;
        }
    }
    const long long left = end - monotonicMs();
    if (left > 0) usleep(static_cast<useconds_t>(left * 1000));
    return true;
}

bool TcpListen::freeSlotExists() const {
    for (int i = 0; i < MAX_SESSION_NUM; ++i) {
        if (tcpSessions[i]->fd < 0) return true;
    }
    return false;
}

namespace {
// "ADDR:PORT", or "[ADDR]:PORT" for IPv6.
void nameOf(const sockaddr_storage& peer, char* out, size_t room) {
    char addr[INET6_ADDRSTRLEN] = "?";
    unsigned port = 0;
    if (peer.ss_family == AF_INET6) {
        const auto& a = reinterpret_cast<const sockaddr_in6&>(peer);
        inet_ntop(AF_INET6, &a.sin6_addr, addr, sizeof addr);
        port = ntohs(a.sin6_port);
        snprintf(out, room, "[%s]:%u", addr, port);
        return;
    }
    const auto& a = reinterpret_cast<const sockaddr_in&>(peer);
    inet_ntop(AF_INET, &a.sin_addr, addr, sizeof addr);
    snprintf(out, room, "%s:%u", addr, static_cast<unsigned>(ntohs(a.sin_port)));
}
}  // namespace

bool TcpListen::placeConnection(int s, const sockaddr_storage& peer) {
    for (int attempt = 0; attempt < 30; ++attempt) {
        ++acceptLife.turns;  // each look for a slot is a turn: the watchdog sees it is alive
        if (attempt > 0) {
            // No slot is free. The connection idle longest between requests gives its slot
            // up at once (a server may close an idle persistent connection at any time);
            // with none idle, the wait of old.
            if (takeIdleSlot(peer)) {
                for (int i = 0; i < 1000 && !freeSlotExists(); ++i) usleep(1000);
            } else if (!waitForSlot(peer)) {
                return false;
            }
        }
        for (int i = MAX_SESSION_NUM - 1; i >= 0; --i) {
            Slot* slot = tcpSessions[i];
            if (slot->fd >= 0) continue;
            consoleConnection("accept, slot %d", i);
            // Answers leave in several writes; none may wait for a delayed acknowledgement.
            const int one = 1;
            setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            slot->inLen = 0;
            slot->outLen = 0;
            slot->outputHeld = false;
            slot->holdWanted = false;
            slot->sendFailed = false;
            slot->ending = false;
            slot->slotState = Slot::SLOT_BUSY;
            slot->timeout = slot->endOfStreamRetries;
            nameOf(peer, slot->peerName, sizeof slot->peerName);
            slot->peerAddress = addressOf(peer);
            slot->lastInputMs = monotonicMs();
            if (tlsOn()) {
                connectionOptions(s);  // the client's socket; the slot's end gets its own
                s = tlsWrap(s);
                if (s < 0) {
                    consoleLine("TLS relay: %s", strerror(errno));
                    return true;
                }
            }
            slot->fd = s;
            const int rc = startThread("qg-connection", Slot::slotThread, slot);
            if (rc != 0) {
                close(s);
                slot->fd = -1;
                consoleLine("error create thread: %s", strerror(rc));
            }
            return true;
        }
    }
    return false;
}
