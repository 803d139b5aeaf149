#pragma once
// The WebSocket opening handshake (RFC 6455, section 4) as exact bytes, from the client's
// side: the key of the RFC's own example, the requests that offer it and the answer that
// accepts it.
#include <string>

// The GUID a server appends to the client's key before hashing it into the accept value.
inline const std::string kWsGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// The sample key of RFC 6455 and the accept value that belongs to it.
inline const std::string kWsSampleKey = "dGhlIHNhbXBsZSBub25jZQ==";
inline const std::string kWsSampleAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

// The three header lines that make a request an upgrade with the sample key, each ending in
// CR LF; a test puts its own request line and other headers around them.
inline const std::string kWsUpgradeLines =
    "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + kWsSampleKey + "\r\n";
// The header line that asks for the live view's subprotocol.
inline const std::string kWsLiveViewLine = "Sec-WebSocket-Protocol: quillgate.v1\r\n";
// A live-view subscriber's whole handshake, as scripts send it: no Host, no version.
inline const std::string kWsLiveViewHandshake =
    "GET /s HTTP/1.1\r\n" + kWsUpgradeLines + kWsLiveViewLine + "\r\n";

// A whole upgrade request as a browser sends it: `line` (method and target), Host 127.0.0.1,
// version 13 and the key `key` (no key line when empty), then `extraLines` (each ending in
// CR LF) and the empty line.
std::string wsUpgrade(const std::string& line = "GET /s", const std::string& key = kWsSampleKey,
                      const std::string& extraLines = "");

// The gateway's whole "101 Switching Protocols" answer carrying `accept`, then `extraLines`
// (each ending in CR LF) and the empty line.
std::string wsSwitching(const std::string& accept = kWsSampleAccept,
                        const std::string& extraLines = "");

// The accept value a server must answer to `key`: base64 of the SHA-1 of key and GUID,
// worked out here with OpenSSL apart from the gateway's own code.
std::string wsAcceptFor(const std::string& key);
