#pragma once
// WebSocket client frames (RFC 6455) as exact bytes, for tests and benchmarks.
#include <string>

#include "boot.h"

// A client frame: `first` is the FIN/RSV/opcode byte, `key` the 4-byte masking key (empty:
// unmasked). `form` 0 picks the shortest length encoding; 16 or 64 force that one.
std::string wsClientFrame(u8 first, const std::string& payload, const std::string& key,
                          int form = 0);
