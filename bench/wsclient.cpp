/*
 * Opens a WebSocket over a plain HTTP connection and then exchanges frames on it. The handshake
 * sends a random key and accepts the server only if its answer derives from that key; frames may
 * be read only after that, since both use the same byte stream. Handshake keys and frame masks
 * draw on one shared generator.
 */
#include "wsclient.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstring>
#include <random>

#include "wsframe.h"

namespace {
std::mt19937& rng() {
    static std::mt19937 r(std::random_device{}());
    return r;
}

std::string base64(const unsigned char* data, size_t len) {
    // EVP_EncodeBlock also writes a terminating NUL, hence the extra byte, which the resize cuts
    // off again: 20 bytes give 28 characters in a buffer of 29.
    std::string out(4 * ((len + 2) / 3) + 1, '\0');
    const int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]), data, static_cast<int>(len));
    out.resize(static_cast<size_t>(n));
    return out;
}

std::string lineValue(const std::string& head, const char* name) {
    // Header names are case-insensitive; a lower-case copy is searched.
    std::string lower = head;
    for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    // The leading CR LF ties the match to the start of a line, and `name` must be given in lower
    // case.
    const size_t at = lower.find(std::string("\r\n") + name + ":");
    if (at == std::string::npos) return "";
    // `at` is the CR before the name, so 3 covers CR, LF and the colon.
    size_t v = at + 3 + strlen(name);
    while (v < head.size() && (head[v] == ' ' || head[v] == '\t')) ++v;
    const size_t end = head.find("\r\n", v);
    std::string value = head.substr(v, end - v);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    return value;
}
}  // namespace

std::string wsAccept(const std::string& key) {
    const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    return base64(digest, sizeof digest);
}

std::string wsFrame(u8 opcode, const std::string& payload) {
    const u32 m = rng()();
    return wsClientFrame(static_cast<u8>(0x80 | opcode), payload,
                         std::string(reinterpret_cast<const char*>(&m), 4));
}

bool WsClient::handshake(const std::string& target, std::string& status, double seconds,
                         const std::string& extraLines) {
    unsigned char nonce[16];
    for (auto& b : nonce) b = static_cast<unsigned char>(rng()());
    const std::string key = base64(nonce, sizeof nonce);
    conn_.send("GET " + target +
               " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: " +
               key + "\r\nSec-WebSocket-Version: 13\r\n" + extraLines + "\r\n");
    const std::string answer = conn_.readResponse(seconds);
    status = statusOf(answer);
    // An empty status, when no answer came, fails here too.
    if (status.compare(0, 12, "HTTP/1.1 101") != 0) return false;
    return lineValue(headOf(answer), "sec-websocket-accept") == wsAccept(key);
}

bool WsClient::readFrame(u8& opcode, std::string& payload, double seconds) {
    const std::string h = conn_.readBytes(2, seconds);
    if (h.size() != 2) return false;
    opcode = static_cast<u8>(h[0] & 0x0F);
    u64 n = static_cast<u8>(h[1]) & 0x7F;
    // 126 announces a 2-byte length and 127 an 8-byte one, most significant byte first: 0x01 0x00
    // gives 256.
    if (n >= 126) {
        const std::string ext = conn_.readBytes(n == 126 ? 2 : 8, seconds);
        if (ext.size() != (n == 126 ? 2u : 8u)) return false;
        n = 0;
        for (unsigned char c : ext) n = n << 8 | c;
    }
    payload = conn_.readBytes(static_cast<size_t>(n), seconds);  // server frames are unmasked
    // An empty payload counts as success; after a short read `payload` keeps the partial bytes.
    return payload.size() == n;
}
