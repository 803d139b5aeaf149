#pragma once
// The client side of a WebSocket connection (RFC 6455) over a loopback Client: the upgrade
// request, masked client frames, and reading the server's unmasked frames.
#include <string>

#include "boot.h"
#include "client.h"

#define WS_CONTINUATION 0x0
#define WS_TEXT 0x1
#define WS_BINARY 0x2
#define WS_CLOSE 0x8
#define WS_PING 0x9
#define WS_PONG 0xA

class WsClient {
  public:
    explicit WsClient(unsigned short port) : conn_(port) {}
    bool ok() const { return conn_.ok(); }
    // Sends the upgrade request for `target`; true when the answer is "101 Switching
    // Protocols" with the accept value that belongs to our key. `status` gets the answer's
    // first line (empty when none came).
    // `extraLines` (each ending in CR LF) go into the request head as they are.
    bool handshake(const std::string& target, std::string& status, double seconds = 3,
                   const std::string& extraLines = "");
    void send(const std::string& bytes) { conn_.send(bytes); }
    // Reads one server frame; false on time-out or close.
    bool readFrame(u8& opcode, std::string& payload, double seconds = 5);

  private:
    Client conn_;
};

// A complete client frame (FIN set, masked with a fresh key) carrying `payload`.
std::string wsFrame(u8 opcode, const std::string& payload);
// The accept value a server must answer to `key`.
std::string wsAccept(const std::string& key);
