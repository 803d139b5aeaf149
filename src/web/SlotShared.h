#pragma once
// What the files of the TCP layer share: the options of a connection's socket, and a client's
// address without its port. Their clock is core's monotonicMs.
#include <sys/socket.h>

#include "Slot.h"
#include "clock.h"

// Keep-alive and the read and send time-outs on socket `s`; false when one cannot be set.
bool connectionOptions(int s);
// The address of `peer` without its port.
PeerAddress addressOf(const sockaddr_storage& peer);
