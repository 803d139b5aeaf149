#pragma once
// The gateway's process-wide state between test cases run in one process: the board link's
// pool, queues and transport, and the in-process HTTP server, which can be started only once.
#include <unistd.h>

#include "loopback.h"

// Gives the board link the state a fresh process has, for cases that run no link threads:
// all queues empty, the pool zeroed with its BUF_QTY buffers free (in Pool::fill's order), no
// buffer with the reader, no device open, the stand-in transport, the CRC table filled and
// the trace at its start level.
void resetLink();

// The in-process HTTP server, started on the first call on a loopback port chosen then.
// Every call waits (at most 30 s) until no connection slot still serves a client of an
// earlier case, then resets the link (resetLink) and has the server serve the directory
// `webRoot`; without one, a directory that does not exist, so that no case reads or uploads
// into the working directory's "w". Returns the server's port. Throws std::runtime_error
// when a slot stays in use.
unsigned short freshGateway(const char* webRoot = nullptr);

// Checks `done` every millisecond for at most `seconds`; true once it holds. For outcomes
// that no event of the test's own announces.
template <typename F>
bool waitUntil(F done, double seconds) {
    const double end = nowSeconds() + seconds;
    while (!done()) {
        if (nowSeconds() > end) return false;
        usleep(1000);
    }
    return true;
}

// Waits at most `seconds` until `n` buffers are free; a connection returns its buffers just
// after its client has the answer. True when they are.
bool freeCountReaches(int n, double seconds = 5);
// The same for the whole pool: every buffer back and free.
bool poolWhole(double seconds = 5);
