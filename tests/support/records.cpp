/*
 * Builds the records and frames that tests expect as byte strings, and copies a real buffer's
 * frame into the same form for comparison. Frames are padded to whole words before boardCrc runs
 * over them.
 */
#include "records.h"

#include <cstdio>
#include <cstring>

#include "link.h"

std::string inputRecord(const std::string& address4, const std::string& payload) {
    // The length is one byte and includes the address: 4 address bytes and 3 of payload give 7.
    return std::string(1, static_cast<char>(address4.size() + payload.size())) + address4 + payload;
}

u32 boardCrc(const u8* bytes, size_t n) {
    u32 crc = 0xFFFFFFFFu;
    for (size_t at = 0; at + 4 <= n; at += 4) {
        for (int k = 3; k >= 0; --k) {  // each word little-endian, its top byte first
            crc ^= static_cast<u32>(bytes[at + static_cast<size_t>(k)]) << 24;
            for (int bit = 0; bit < 8; ++bit)
                crc = (crc & 0x80000000u) ? (crc << 1) ^ CRC32_POLY : crc << 1;
        }
    }
    return crc;
}

std::string boardFrame(const std::string& address4, const std::string& payload, u8 content,
                       char fillByte) {
    std::string f = {'\x55', '\xff', static_cast<char>(content & 15),
                     static_cast<char>(payload.size())};
    // The length byte before this leaves out the fill: a 5-byte payload makes 17 bytes, padded to
    // 20, and 24 with the CRC word.
    f += address4 + address4 + payload;
    while (f.size() % 4) f += fillByte;
    const u32 crc = boardCrc(reinterpret_cast<const u8*>(f.data()), f.size());
    for (int k = 0; k < 4; ++k) f += static_cast<char>(crc >> (8 * k));
    return f;
}

std::string responseRecord(const std::string& to4, const std::string& from4,
                           const std::string& payload) {
    // Unlike in inputRecord, the length counts the payload alone.
    return std::string(1, static_cast<char>(payload.size())) + to4 + from4 + payload;
}

std::string frameBytes(const BufHeader* buf) {
    return std::string(reinterpret_cast<const char*>(PACKET_FRAME_8(buf)), frameSize(buf->length));
}

std::string hex(const std::string& bytes) {
    std::string out;
    char b[4];
    // Unsigned, so that bytes from 0x80 up print as two digits instead of being sign-extended.
    for (unsigned char c : bytes) {
        snprintf(b, sizeof b, "%02x ", c);
        out += b;
    }
    return out;
}
