/*
 * Encodes client frames with a chosen length form and splits server frames into head and payload,
 * reading only as many bytes as the head announces.
 */
#include "wsframe.h"

std::string wsClientFrame(u8 first, const std::string& payload, const std::string& key, int form) {
    const u8 maskBit = key.empty() ? 0 : 0x80;
    const u64 n = payload.size();
    std::string f(1, static_cast<char>(first));
    // Form 0 picks the shortest length field, 64 forces eight bytes, and another value forces two
    // bytes while the size fits. A payload of 300 goes out as 126, 0x01, 0x2C.
    if (form == 0 && n <= 125) {
        f += static_cast<char>(maskBit | n);
    } else if (form != 64 && n <= 0xFFFF) {
        f += static_cast<char>(maskBit | 126);
        for (int s = 8; s >= 0; s -= 8) f += static_cast<char>(n >> s);
    } else {
        f += static_cast<char>(maskBit | 127);
        for (int s = 56; s >= 0; s -= 8) f += static_cast<char>(n >> s);
    }
    f += key;
    for (size_t i = 0; i < n; ++i) f += key.empty() ? payload[i] : char(payload[i] ^ key[i % 4]);
    return f;
}

bool wsReadServerFrame(Client& c, WsServerFrame* f, double seconds, double restSeconds) {
    // A negative value reuses the first limit; the extended length and the payload each get it
    // afresh.
    if (restSeconds < 0) restSeconds = seconds;
    f->payload.clear();
    f->head = c.readBytes(2, seconds);
    if (f->head.size() != 2) return false;
    u64 n = static_cast<u8>(f->head[1]) & 0x7F;
    if (n >= 126) {
        const size_t width = n == 126 ? 2 : 8;
        const std::string extended = c.readBytes(width, restSeconds);
        f->head += extended;
        if (extended.size() != width) return false;
        n = 0;
        for (char b : extended) n = n << 8 | static_cast<u8>(b);
    }
    f->payload = c.readBytes(n, restSeconds);
    return f->payload.size() == n;
}
