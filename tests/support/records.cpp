#include "records.h"

#include <cstdio>
#include <cstring>

#include "serial.h"

std::string inputRecord(const std::string& address4, const std::string& payload) {
    return std::string(1, static_cast<char>(address4.size() + payload.size())) + address4 + payload;
}

std::string boardFrame(const std::string& address4, const std::string& payload, u8 content,
                       char fillByte) {
    crc32_init();
    std::string f = {'\x55', '\xff', static_cast<char>(content & 15),
                     static_cast<char>(payload.size())};
    f += address4 + address4 + payload;
    while (f.size() % 4) f += fillByte;
    alignas(4) u8 words[MAX_FRAME_BYTES];
    memcpy(words, f.data(), f.size());
    const u32 crc =
        crc32_stm32(0xFFFFFFFFu, reinterpret_cast<const u32*>(words), static_cast<int>(f.size()));
    for (int k = 0; k < 4; ++k) f += static_cast<char>(crc >> (8 * k));
    return f;
}

std::string responseRecord(const std::string& to4, const std::string& from4,
                           const std::string& payload) {
    return std::string(1, static_cast<char>(payload.size())) + to4 + from4 + payload;
}

std::string frameBytes(const BufHeader* buf) {
    return std::string(reinterpret_cast<const char*>(PACKET_FRAME_8(buf)), frameSize(buf->length));
}

std::string hex(const std::string& bytes) {
    std::string out;
    char b[4];
    for (unsigned char c : bytes) {
        snprintf(b, sizeof b, "%02x ", c);
        out += b;
    }
    return out;
}
