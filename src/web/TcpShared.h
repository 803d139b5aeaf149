#pragma once
// What the files of the TCP layer share: the clock of its time-outs, the options of a
// connection's socket, and a client's address without its port.
#include <sys/socket.h>

#include "Slot.h"

// Milliseconds on the monotonic clock.
long long monotonicMs();
// Keep-alive and the read and send time-outs on socket `s`; false when one cannot be set.
bool connectionOptions(int s);
// The address of `peer` without its port.
PeerAddress addressOf(const sockaddr_storage& peer);
