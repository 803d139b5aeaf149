#pragma once
#include "lifecycle.h"
// HTTPS and WSS: with QUILLGATE_TLS_CERT and QUILLGATE_TLS_KEY set, every accepted connection
// is wrapped. A relay thread of its own does the TLS handshake and then carries bytes between
// the client's socket and one end of a socket pair; the connection slot serves the other end
// as it would a plain socket, so requests, long polls, uploads and the live view work the
// same. The relay ends when either side ends; once the slot has ended, a client that takes
// nothing for MAX_SEND_TIMEOUT loses the rest of the answer. A plain HTTP request is answered
// 400 with the port's https address, and the connection closes.
#define TLS_HANDSHAKE_MS 10000  // a client must finish its handshake this long after accept
#define TLS_RELAY_BYTES 16384   // bytes a relay holds each way: one TLS record
#define TLS_LINGER_MAX 20        // relays that may finish an answer once their slot ended

// Reads the certificate chain and key the settings name (PEM). Start::Ok (also when TLS
// is not asked for), or BadSetting after a line saying what is wrong.
Start startTls();
// Whether the port speaks TLS.
bool tlsOn();
// SIGHUP: reads the certificate and key again; new connections use them. Files that cannot
// be used (or are not regular files: see regularfile.h) keep the ones in force, with a line
// saying why.
void reloadTls();
// Takes the accepted socket `s` and starts its relay, a detached thread: nobody waits for it.
// Returns the descriptor the slot serves, or -1 (with `s` closed) when the relay cannot start.
int tlsWrap(int s);
