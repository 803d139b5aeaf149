// The relay of one TLS connection: the handshake with a deadline, then both directions
// pumped by one thread over non-blocking descriptors.
#include "TlsRelay.h"

#include <openssl/err.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "TcpShared.h"
#include "Tls.h"

namespace {
// Relays whose slot has ended but that still finish an answer to their client. Their slots
// serve others meanwhile, so clients that come and go faster than that could pile up
// threads: past the bound a relay whose slot ended gives up at once.
std::atomic<int> lingering{0};

// Counts `r` among the lingering relays; false, uncounted, when as many linger already.
bool startLingering(TlsRelay& r) {
    if (lingering.fetch_add(1) < TLS_LINGER_MAX) {
        r.lingers = true;
        return true;
    }
    lingering.fetch_sub(1);
    return false;
}

// Adds to `events` what `ssl` asked for after a call that returned `rc`; false when the call
// failed instead.
bool sslWants(SSL* ssl, int rc, short& events) {
    const int e = SSL_get_error(ssl, rc);
    if (e == SSL_ERROR_WANT_READ) {
        events |= POLLIN;
    } else if (e == SSL_ERROR_WANT_WRITE) {
        events |= POLLOUT;
    } else {
        return false;
    }
    return true;
}

// Bytes of one direction in hand: `len` of them from `off` wait to be written.
struct Held {
    unsigned char bytes[TLS_RELAY_BYTES];
    size_t off = 0, len = 0;
};

// What one look at both directions found: the events to wait for, whether bytes moved (then
// look again before waiting) and whether the client's socket took some.
struct Turn {
    short tcpEvents = 0, pairEvents = 0;
    bool moved = false, clientTook = false;
};

// Client to slot: decrypts while nothing is held, then hands the bytes to the slot. False
// when either side ended.
bool toSlot(TlsRelay& r, Held& in, Turn& t) {
    if (in.len == 0) {
        const int n = SSL_read(r.ssl, in.bytes, sizeof in.bytes);
        if (n > 0) {
            in.off = 0;
            in.len = static_cast<size_t>(n);
        } else if (!sslWants(r.ssl, n, t.tcpEvents)) {
            return false;  // the client closed or broke the connection
        }
    }
    if (in.len == 0) return true;
    const ssize_t n = send(r.pair, in.bytes + in.off, in.len, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
        in.off += static_cast<size_t>(n);
        in.len -= static_cast<size_t>(n);
        t.moved = true;
    } else if (errno == EAGAIN || errno == EINTR) {
        t.pairEvents |= POLLOUT;
    } else {
        return false;
    }
    return true;
}

// Slot to client: reads the slot's bytes while nothing is held, then encrypts them for the
// client. False when either side ended.
bool toClient(TlsRelay& r, Held& out, Turn& t) {
    if (out.len == 0) {
        const ssize_t n = recv(r.pair, out.bytes, sizeof out.bytes, MSG_DONTWAIT);
        if (n > 0) {
            out.off = 0;
            out.len = static_cast<size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            t.pairEvents |= POLLIN;
        } else {
            SSL_shutdown(r.ssl);  // the slot ended the connection: say so, once
            return false;
        }
    }
    if (out.len == 0) return true;
    const int n = SSL_write(r.ssl, out.bytes + out.off, static_cast<int>(out.len));
    if (n > 0) {
        out.off += static_cast<size_t>(n);
        out.len -= static_cast<size_t>(n);
        t.moved = t.clientTook = true;
        return true;
    }
    return sslWants(r.ssl, n, t.tcpEvents);
}

// Both directions until either side ends. Each side is read only while its buffer is empty,
// so a side that does not take bytes holds the other up instead of filling memory.
void pump(TlsRelay& r) {
    static_assert(TLS_RELAY_BYTES <= 65536, "a relay's buffers live on its stack");
    Held in, out;
    bool slotGone = false;
    long long quietSince = 0;  // once the slot ended: since then the client took nothing
    for (;;) {
        Turn t;
        bool took = false;
        do {
            t = Turn();
            if (!toSlot(r, in, t) || !toClient(r, out, t)) return;
            took = took || t.clientTook;
        } while (t.moved);
        // Once the slot closed its end, reading it never blocks: only the client is waited
        // for while the rest of the answer goes out, and a client that takes nothing for the
        // send time-out loses the rest, as it would from the slot. Until then every wait ends
        // with a side, since the slot's own time-outs end its end of the pair.
        const long long now = monotonicMs();
        if (took) quietSince = now;
        const long long left = quietSince + MAX_SEND_TIMEOUT * 1000LL - now;
        if (slotGone && left <= 0) return;
        pollfd p[2] = {{r.tcp, t.tcpEvents, 0}, {slotGone ? -1 : r.pair, t.pairEvents, 0}};
        if (poll(p, 2, slotGone ? static_cast<int>(left) : -1) < 0 && errno != EINTR) return;
        if ((p[0].revents & (POLLERR | POLLHUP)) != 0) return;  // both directions closed
        if (!slotGone && (p[1].revents & (POLLHUP | POLLERR)) != 0) {
            if (!startLingering(r)) return;
            slotGone = true;
            quietSince = monotonicMs();
        }
    }
}

// The first byte the client sends, left in the socket; -1 when none came before the deadline.
int firstByte(const TlsRelay& r, long long deadline) {
    for (;;) {
        unsigned char b;
        const ssize_t n = recv(r.tcp, &b, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n == 1) return b;
        if (n == 0 || (errno != EAGAIN && errno != EINTR)) return -1;
        if (!waitClient(r, POLLIN, deadline)) return -1;
    }
}
}  // namespace

bool waitClient(const TlsRelay& r, short events, long long deadline) {
    pollfd p[2] = {{r.tcp, events, 0}, {r.pair, 0, 0}};
    const int left = deadline < 0 ? -1 : static_cast<int>(deadline - monotonicMs());
    if (deadline >= 0 && left <= 0) return false;
    return poll(p, 2, left) > 0 && (p[1].revents & (POLLHUP | POLLERR)) == 0;
}

// A ClientHello begins with 0x16; a capital letter begins a plain HTTP request, which gets an
// answer naming the right scheme.
void* relayThread(void* arg) {
    pthread_setname_np(pthread_self(), "qg-tls-relay");  // not the accept thread's name
    TlsRelay r = *static_cast<TlsRelay*>(arg);
    delete static_cast<TlsRelay*>(arg);
    const long long deadline = monotonicMs() + TLS_HANDSHAKE_MS;
    const int first = firstByte(r, deadline);
    if (first >= 'A' && first <= 'Z') {
        close(r.pair);  // the slot is free at once, and only the client is waited for
        r.pair = -1;
        if (startLingering(r)) answerPlainHttp(r, deadline);
    } else if (first >= 0) {
        for (;;) {
            const int rc = SSL_accept(r.ssl);
            if (rc == 1) {
                pump(r);
                break;
            }
            short events = 0;
            // A stalled or failed handshake ends here.
            if (!sslWants(r.ssl, rc, events) || !waitClient(r, events, deadline)) break;
        }
    }
    ERR_clear_error();  // this thread's error queue dies with it
    SSL_free(r.ssl);
    close(r.tcp);
    if (r.pair >= 0) close(r.pair);  // the slot reads the end of its connection
    if (r.lingers) lingering.fetch_sub(1);
    return nullptr;
}
