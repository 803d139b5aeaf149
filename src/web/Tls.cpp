// The TLS context, its reload, and the relay of one connection: handshake with a deadline,
// then both directions pumped by one thread over non-blocking descriptors.
#include "Tls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Slot.h"
#include "console.h"
#include "immortal.h"
#include "regularfile.h"
#include "sync.h"
#include "threads.h"
#include "clock.h"

namespace {
struct TlsState {
    const char* cert = nullptr;  // set at start only
    const char* key = nullptr;
    Mutex mu;
    SSL_CTX* ctx GUARDED_BY(mu) = nullptr;
};
Immortal<TlsState> theTls;                 // relays may still run while the program ends
constexpr size_t PLAIN_HEAD_BYTES = 4096;  // of a plain HTTP request, read for its Host field

// OpenSSL's reason for the last failure, for a console line.
const char* sslReason() {
    static thread_local char why[160];
    const unsigned long e = ERR_get_error();
    ERR_error_string_n(e, why, sizeof why);
    ERR_clear_error();
    return e != 0 ? why : "unknown error";
}

// A PEM file for OpenSSL, read only if it is a regular file (see regularfile.h); null after
// a line naming its setting.
BIO* openPem(const char* setting, const char* path) {
    const char* why = "";
    FILE* f = openRegularFile(path, &why);
    if (f == nullptr) {
        consoleLine("%s: %s cannot be used: %s", setting, path, why);
        return nullptr;
    }
    BIO* in = BIO_new_fp(f, BIO_CLOSE);
    if (in == nullptr) fclose(f);
    return in;
}

// The certificate chain, the server's own first, as SSL_CTX_use_certificate_chain_file
// reads it from a path.
bool useChain(SSL_CTX* ctx, BIO* in) {
    X509* own = PEM_read_bio_X509_AUX(in, nullptr, nullptr, nullptr);
    const bool ok = own != nullptr && SSL_CTX_use_certificate(ctx, own) == 1;
    X509_free(own);
    if (!ok || SSL_CTX_clear_chain_certs(ctx) != 1) return false;
    while (X509* ca = PEM_read_bio_X509(in, nullptr, nullptr, nullptr)) {
        if (SSL_CTX_add0_chain_cert(ctx, ca) != 1) {
            X509_free(ca);
            return false;
        }
    }
    const unsigned long e = ERR_peek_last_error();  // the end of the file is no error
    if (ERR_GET_LIB(e) != ERR_LIB_PEM || ERR_GET_REASON(e) != PEM_R_NO_START_LINE) return false;
    ERR_clear_error();
    return true;
}

// The private key; an encrypted one fails rather than ask on a terminal.
bool useKey(SSL_CTX* ctx, BIO* in) {
    EVP_PKEY* k = PEM_read_bio_PrivateKey(in, nullptr, [](char*, int, int, void*) { return 0; },
                                          nullptr);
    const bool ok = k != nullptr && SSL_CTX_use_PrivateKey(ctx, k) == 1;
    EVP_PKEY_free(k);
    return ok;
}

// A server context with the certificate chain and key; null after a line saying why.
SSL_CTX* makeContext(const char* cert, const char* key) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr) {
        consoleLine("TLS: no context: %s", sslReason());
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    BIO* certIn = openPem("QUILLGATE_TLS_CERT", cert);
    BIO* keyIn = certIn != nullptr ? openPem("QUILLGATE_TLS_KEY", key) : nullptr;
    bool ok = false;
    if (keyIn == nullptr) {
        // openPem said why
    } else if (!useChain(ctx, certIn)) {
        consoleSettingError("QUILLGATE_TLS_CERT: %s cannot be used: %s", cert, sslReason());
    } else if (!useKey(ctx, keyIn)) {
        consoleSettingError("QUILLGATE_TLS_KEY: %s cannot be used: %s", key, sslReason());
    } else if (SSL_CTX_check_private_key(ctx) != 1) {
        consoleSettingError("QUILLGATE_TLS_KEY: %s does not belong to %s", key, cert);
    } else {
        ok = true;
    }
    BIO_free(certIn);
    BIO_free(keyIn);
    if (ok) return ctx;
    ERR_clear_error();
    SSL_CTX_free(ctx);
    return nullptr;
}

struct Relay {
    int tcp;   // the client's socket
    int pair;  // our end of the socket pair
    SSL* ssl;
    bool lingers = false;  // counted in `lingering`
};

// Relays whose slot has ended but that still finish an answer to their client. Their slots
// serve others meanwhile, so clients that come and go faster than that could pile up
// threads: past the bound a relay whose slot ended gives up at once.
std::atomic<int> lingering{0};

// Counts `r` among the lingering relays; false, uncounted, when as many linger already.
bool startLingering(Relay& r) {
    if (lingering.fetch_add(1) < TLS_LINGER_MAX) {
        r.lingers = true;
        return true;
    }
    lingering.fetch_sub(1);
    return false;
}

// Waits until the client's socket shows `events`; false when the deadline (-1: none) passed
// first or the slot gave up (its end of the pair, unless closed (-1), hung up).
bool waitClient(const Relay& r, short events, long long deadline) {
    pollfd p[2] = {{r.tcp, events, 0}, {r.pair, 0, 0}};
    const int left = deadline < 0 ? -1 : static_cast<int>(deadline - monotonicMs());
    if (deadline >= 0 && left <= 0) return false;
    return poll(p, 2, left) > 0 && (p[1].revents & (POLLHUP | POLLERR)) == 0;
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
bool toSlot(Relay& r, Held& in, Turn& t) {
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
bool toClient(Relay& r, Held& out, Turn& t) {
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
void pump(Relay& r) {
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

// The request head's `n` bytes at `head` hold a whole head.
bool headComplete(const char* head, size_t n) {
    for (size_t i = 1; i < n; ++i) {
        if (head[i] != '\n') continue;
        if (head[i - 1] == '\n' || (i >= 2 && head[i - 1] == '\r' && head[i - 2] == '\n'))
            return true;
    }
    return false;
}

// The host of a Host value (`n` bytes at `v`, blanks around it removed): a name of letters,
// digits, dots and hyphens, or a bracketed IPv6 literal, each with an optional ":PORT" that
// is dropped. Copies it to `out` (`room` bytes); false for anything else.
bool saneHost(const char* v, size_t n, char* out, size_t room) {
    size_t end = 0;
    if (n > 0 && v[0] == '[') {
        end = 1;
        while (end < n && (isxdigit(static_cast<unsigned char>(v[end])) != 0 || v[end] == ':' ||
                           v[end] == '.'))
            ++end;
        if (end == 1 || end >= n || v[end] != ']') return false;
        ++end;
    } else {
        while (end < n &&
               (isalnum(static_cast<unsigned char>(v[end])) != 0 || v[end] == '.' || v[end] == '-'))
            ++end;
        if (end == 0) return false;
    }
    if (end < n) {  // only a port may follow
        if (v[end] != ':' || end + 1 == n || n - end > 6) return false;
        for (size_t i = end + 1; i < n; ++i)
            if (isdigit(static_cast<unsigned char>(v[i])) == 0) return false;
    }
    if (end >= room) return false;
    memcpy(out, v, end);
    out[end] = 0;
    return true;
}

// The host the one Host field of the head's `n` bytes names, into `out`; false when there
// is none, more than one, or one that is not sane.
bool hostOf(const char* head, size_t n, char* out, size_t room) {
    int found = 0;
    const char* line = static_cast<const char*>(memchr(head, '\n', n));  // past the request line
    while (line != nullptr) {
        ++line;
        const size_t left = n - static_cast<size_t>(line - head);
        const char* end = static_cast<const char*>(memchr(line, '\n', left));
        size_t len = end != nullptr ? static_cast<size_t>(end - line) : left;
        if (len > 0 && line[len - 1] == '\r') --len;
        if (len > 5 && strncasecmp(line, "host:", 5) == 0) {
            size_t from = 5;
            while (from < len && (line[from] == ' ' || line[from] == '\t')) ++from;
            while (len > from && (line[len - 1] == ' ' || line[len - 1] == '\t')) --len;
            if (++found > 1 || !saneHost(line + from, len - from, out, room)) return false;
        }
        line = end;
    }
    return found == 1;
}

// Plain HTTP on the TLS port: reads the request head (what of it comes before the handshake
// deadline, its first PLAIN_HEAD_BYTES at most) and answers 400 with the port's https
// address: the Host field's host, else the address the client reached.
void answerPlainHttp(const Relay& r, long long deadline) {
    char head[PLAIN_HEAD_BYTES];
    size_t n = 0;
    while (n < sizeof head && !headComplete(head, n)) {
        const ssize_t got = recv(r.tcp, head + n, sizeof head - n, MSG_DONTWAIT);
        if (got > 0) {
            n += static_cast<size_t>(got);
        } else if (got == 0 || (errno != EAGAIN && errno != EINTR) ||
                   !waitClient(r, POLLIN, deadline)) {
            break;
        }
    }
    sockaddr_storage self{};
    socklen_t selfLen = sizeof self;
    getsockname(r.tcp, reinterpret_cast<sockaddr*>(&self), &selfLen);
    const bool v6 = self.ss_family == AF_INET6;
    const auto& a4 = reinterpret_cast<const sockaddr_in&>(self);
    const auto& a6 = reinterpret_cast<const sockaddr_in6&>(self);
    char host[264];
    if (!hostOf(head, n, host, sizeof host)) {
        char addr[INET6_ADDRSTRLEN] = "?";
        inet_ntop(self.ss_family, v6 ? static_cast<const void*>(&a6.sin6_addr) : &a4.sin_addr, addr,
                  sizeof addr);
        snprintf(host, sizeof host, v6 ? "[%s]" : "%s", addr);
    }
    char body[320], answer[448];
    const int bodyLen = snprintf(body, sizeof body, "This port speaks HTTPS: https://%s:%u/", host,
                                 static_cast<unsigned>(ntohs(v6 ? a6.sin6_port : a4.sin_port)));
    const int len = snprintf(answer, sizeof answer,
                             "HTTP/1.1 400 Bad Request\r\nContent-type: text/plain; charset=utf-8"
                             "\r\nContent-Length: %d\r\n\r\n%s",
                             bodyLen, body);
    send(r.tcp, answer, static_cast<size_t>(len), MSG_NOSIGNAL);  // an empty socket takes it
    shutdown(r.tcp, SHUT_WR);
    // What the client sends on is read and dropped until it closes: a close with bytes unread
    // would reset the connection, and the reset could take the answer with it.
    while (waitClient(r, POLLIN, deadline)) {
        const ssize_t got = recv(r.tcp, head, sizeof head, MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) break;
    }
}

// The first byte the client sends, left in the socket; -1 when none came before the deadline.
int firstByte(const Relay& r, long long deadline) {
    for (;;) {
        unsigned char b;
        const ssize_t n = recv(r.tcp, &b, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n == 1) return b;
        if (n == 0 || (errno != EAGAIN && errno != EINTR)) return -1;
        if (!waitClient(r, POLLIN, deadline)) return -1;
    }
}

// The handshake within the deadline, then the pump. A ClientHello begins with 0x16; a
// capital letter begins a plain HTTP request, which gets an answer naming the right scheme.
void* relayThread(void* arg) {
    Relay r = *static_cast<Relay*>(arg);
    delete static_cast<Relay*>(arg);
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
}  // namespace

Start startTls() {
    TlsState& t = *theTls;
    const char* cert = getenv("QUILLGATE_TLS_CERT");
    const char* key = getenv("QUILLGATE_TLS_KEY");
    const bool haveCert = cert != nullptr && cert[0] != 0;
    const bool haveKey = key != nullptr && key[0] != 0;
    if (!haveCert && !haveKey) return Start::Ok;
    if (!haveCert || !haveKey) {
        consoleSettingError("TLS needs both QUILLGATE_TLS_CERT and QUILLGATE_TLS_KEY");
        return Start::BadSetting;
    }
    SSL_CTX* ctx = makeContext(cert, key);
    if (ctx == nullptr) return Start::BadSetting;
    t.cert = cert;
    t.key = key;
    MutexLock lock(t.mu);
    t.ctx = ctx;
    return Start::Ok;
}

bool tlsOn() { return theTls->cert != nullptr; }

void reloadTls() {
    TlsState& t = *theTls;
    if (t.cert == nullptr) return;
    SSL_CTX* fresh = makeContext(t.cert, t.key);
    if (fresh == nullptr) {
        consoleLine("TLS: the certificate and key in use stay");
        return;
    }
    SSL_CTX* old;
    {
        MutexLock lock(t.mu);
        old = t.ctx;
        t.ctx = fresh;
    }
    SSL_CTX_free(old);  // connections made with it hold references of their own
    consoleLine("TLS: %s and %s reloaded", t.cert, t.key);
}

int tlsWrap(int s) {
    TlsState& t = *theTls;
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        close(s);
        return -1;
    }
    SSL* ssl;
    {
        MutexLock lock(t.mu);
        ssl = SSL_new(t.ctx);
    }
    fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK);
    Relay* r = ssl != nullptr ? new Relay{s, ends[0], ssl} : nullptr;
    // Nobody ever waits for a relay, which ends by itself within its deadlines.
    const bool started = r != nullptr && SSL_set_fd(ssl, s) == 1 &&
                         startThread("qg-tls-relay", relayThread, r) == 0;
    if (!started) {
        delete r;
        SSL_free(ssl);
        ERR_clear_error();
        close(s);
        close(ends[0]);
        close(ends[1]);
        return -1;
    }
    return ends[1];
}
