// The listening socket and its accept thread: each connection is placed in a free slot,
// whose reader thread then serves it; see TcpShare.cpp for which slot a waiting client gets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Slot.h"
#include "TcpShared.h"
#include "Tls.h"
#include "console.h"
#include "notify.h"

namespace {
constexpr int ACCEPT_PAUSE_MS = 50;  // out of descriptors: the pause before accepting again
long long lastAcceptError = -1000;   // when the accept thread last said why it failed

// The failed step's line as perror prints it, then what it meant.
bool listenFailed(const char* step, const char* meaning, u16 port) {
    consoleError("%s: %s", step, strerror(errno));
    consoleError("%s: %u", meaning, static_cast<unsigned>(port));
    return false;
}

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

TcpListen::TcpListen(Slot** sessions) : listenfd(-1), listenThread(), tcpSessions(sessions) {}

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
    const int rc = pthread_create(&listenThread, nullptr, acceptThread, this);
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
    watchThisThread(acceptLife, "qg-accept");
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
            if (!exhausted || now - lastAcceptError >= 1000) {
                consoleError("accepting: %s", strerror(err));
                lastAcceptError = now;
            }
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

bool TcpListen::freeSlotExists() const {
    for (int i = 0; i < MAX_SESSION_NUM; ++i) {
        if (tcpSessions[i]->fd < 0) return true;
    }
    return false;
}

int TcpListen::startReader(Slot* slot) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, Slot::slotThread, slot);
    pthread_attr_destroy(&attr);
    return rc;
}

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
            const int rc = startReader(slot);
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
