// Sharing the slots: the share one client address keeps while another waits, and which
// connection gives its slot to a waiting client.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "Slot.h"
#include "TcpShared.h"
#include "console.h"

namespace {
int perAddress = PER_ADDRESS_DEFAULT;  // set before the accept thread starts, then only read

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

PeerAddress addressOf(const sockaddr_storage& peer) {
    PeerAddress a;
    a.family = static_cast<u8>(peer.ss_family);
    if (peer.ss_family == AF_INET6)
        memcpy(a.bytes, &reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr, 16);
    else
        memcpy(a.bytes, &reinterpret_cast<const sockaddr_in&>(peer).sin_addr, 4);
    return a;
}

int readSlotSettings() {
    const char* text = getenv("QUILLGATE_PER_ADDRESS");
    if (text == nullptr || text[0] == 0) return 0;
    int v = 0;
    for (const char* p = text; v <= MAX_SESSION_NUM && *p != 0; ++p)
        v = *p < '0' || *p > '9' ? MAX_SESSION_NUM + 1 : v * 10 + (*p - '0');
    if (v < 1 || v > MAX_SESSION_NUM) {
        consoleLine("QUILLGATE_PER_ADDRESS must be a number from 1 to %d, not \"%s\"",
                    MAX_SESSION_NUM, text);
        return 3;
    }
    perAddress = v;
    return 0;
}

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
