// The TLS context and its reload, and the start of each connection's relay (TlsRelay.cpp).
#include "Tls.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "TlsRelay.h"
#include "console.h"
#include "immortal.h"
#include "regularfile.h"
#include "sync.h"

namespace {
struct TlsState {
    const char* cert = nullptr;  // set at start only
    const char* key = nullptr;
    Mutex mu;
    SSL_CTX* ctx GUARDED_BY(mu) = nullptr;
};
Immortal<TlsState> theTls;  // relays may still run while the program ends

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
    EVP_PKEY* k = PEM_read_bio_PrivateKey(
        in, nullptr, [](char*, int, int, void*) { return 0; }, nullptr);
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
        consoleLine("QUILLGATE_TLS_CERT: %s cannot be used: %s", cert, sslReason());
    } else if (!useKey(ctx, keyIn)) {
        consoleLine("QUILLGATE_TLS_KEY: %s cannot be used: %s", key, sslReason());
    } else if (SSL_CTX_check_private_key(ctx) != 1) {
        consoleLine("QUILLGATE_TLS_KEY: %s does not belong to %s", key, cert);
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
}  // namespace

int startTls() {
    TlsState& t = *theTls;
    const char* cert = getenv("QUILLGATE_TLS_CERT");
    const char* key = getenv("QUILLGATE_TLS_KEY");
    const bool haveCert = cert != nullptr && cert[0] != 0;
    const bool haveKey = key != nullptr && key[0] != 0;
    if (!haveCert && !haveKey) return 0;
    if (!haveCert || !haveKey) {
        consoleLine("TLS needs both QUILLGATE_TLS_CERT and QUILLGATE_TLS_KEY");
        return 3;
    }
    SSL_CTX* ctx = makeContext(cert, key);
    if (ctx == nullptr) return 3;
    t.cert = cert;
    t.key = key;
    MutexLock lock(t.mu);
    t.ctx = ctx;
    return 0;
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
    TlsRelay* r = ssl != nullptr ? new TlsRelay{s, ends[0], ssl} : nullptr;
    // Detached: nobody ever waits for a relay, which ends by itself within its deadlines.
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const bool started = r != nullptr && SSL_set_fd(ssl, s) == 1 &&
                         pthread_create(&thread, &attr, relayThread, r) == 0;
    pthread_attr_destroy(&attr);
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
