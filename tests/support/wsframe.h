#pragma once
// WebSocket frames (RFC 6455) as exact bytes, for tests and benchmarks: the masked frames a
// client sends and reading the unmasked ones a server sends.
#include <string>

#include "boot.h"
#include "client.h"

// A client frame: `first` is the FIN/RSV/opcode byte, `key` the 4-byte masking key (empty:
// unmasked). `form` 0 picks the shortest length encoding; 16 or 64 force that one.
std::string wsClientFrame(u8 first, const std::string& payload, const std::string& key,
                          int form = 0);

// One frame as a server sends it.
struct WsServerFrame {
    std::string head;     // the bytes before the payload as they came: first byte, lengths
    std::string payload;  // unmasked, as servers send it
    u8 opcode() const { return static_cast<u8>(head[0]) & 0x0F; }
};

// Reads the next frame from `c` into `f`: its first two bytes wait at most `seconds`, each
// further read (an extended length, the payload) at most `restSeconds` (below 0: `seconds`).
// All three length forms are read. False on time-out or close before the frame was whole.
bool wsReadServerFrame(Client& c, WsServerFrame* f, double seconds, double restSeconds = -1);
