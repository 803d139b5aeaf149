#pragma once
// The relay of one TLS connection, between the client's socket and the slot's end of a socket
// pair; internal to the TLS files.
#include <openssl/ssl.h>

struct TlsRelay {
    int tcp;   // the client's socket
    int pair;  // our end of the socket pair
    SSL* ssl;
    bool lingers = false;  // counted among the lingering relays
};

// The relay thread of the TlsRelay `arg` (allocated with new, deleted by the thread): the
// handshake within TLS_HANDSHAKE_MS, then both directions until either side ends.
void* relayThread(void* arg);
// Waits until the client's socket shows `events`; false when the deadline (-1: none) passed
// first or the slot gave up (its end of the pair, unless closed (-1), hung up).
bool waitClient(const TlsRelay& r, short events, long long deadline);
// Plain HTTP on the TLS port: reads the request head (what of it comes before `deadline`,
// its first PLAIN_HEAD_BYTES at most) and answers 400 with the port's https address: the Host
// field's host, else the address the client reached.
void answerPlainHttp(const TlsRelay& r, long long deadline);
