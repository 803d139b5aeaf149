/*
 * Assembles both sides of the handshake as text and computes the accept value independently, so a
 * test can compare whole messages.
 */
#include "websocket.h"

#include <openssl/evp.h>

std::string wsUpgrade(const std::string& line, const std::string& key,
                      const std::string& extraLines) {
    std::string r = line +
                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                    "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n";
    // Leaving the line out gives a request without a key, for testing that case.
    if (!key.empty()) r += "Sec-WebSocket-Key: " + key + "\r\n";
    return r + extraLines + "\r\n";
}

std::string wsSwitching(const std::string& accept, const std::string& extraLines) {
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Accept: " +
           accept + "\r\n" + extraLines + "\r\n";
}

std::string wsAcceptFor(const std::string& key) {
    const std::string text = key + kWsGuid;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(text.data(), text.size(), digest, &n, EVP_sha1(), nullptr);
    // The 20-byte digest becomes 28 characters plus the NUL that EVP_EncodeBlock adds, which fits
    // in 32.
    char accept[32];
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(accept), digest, static_cast<int>(n));
    return accept;
}
