#include "wsframe.h"

std::string wsClientFrame(u8 first, const std::string& payload, const std::string& key, int form) {
    const u8 maskBit = key.empty() ? 0 : 0x80;
    const u64 n = payload.size();
    std::string f(1, static_cast<char>(first));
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
