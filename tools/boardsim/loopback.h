#pragma once
// Small pieces that the board simulator, the tests and the benchmarks share: the monotonic
// clock in seconds and a listening socket on 127.0.0.1.
#include "boot.h"

// Seconds on the monotonic clock.
double nowSeconds();

// A listening TCP socket on 127.0.0.1:`port` (0: any free port) with SO_REUSEADDR, closed on
// exec, with a queue of `backlog`. Returns the socket and sets `bound` to its port, or -1.
int listenOnLoopback(u16 port, int backlog, u16& bound);

// Whether something on 127.0.0.1:`port` takes a connection within `seconds`, tried every
// 10 ms; 0 tries once. For servers that print nothing when they listen.
bool loopbackListening(u16 port, double seconds);
