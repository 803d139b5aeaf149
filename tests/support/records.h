#pragma once
// Web-side records and board frames as byte strings, for comparing exact bytes.
#include <string>

#include "boot.h"

// An input record: length byte (address + payload), address, payload.
std::string inputRecord(const std::string& address4, const std::string& payload);
// The sealed wire frame the gateway writes for that record (to = from = address),
// with fill bytes as given in `fill` (the bytes a fresh buffer holds: zero by default).
std::string boardFrame(const std::string& address4, const std::string& payload, u8 content = 0,
                       char fillByte = 0);
// The board's CRC word over the `n` bytes at `bytes` (n a multiple of 4), worked out bit by
// bit apart from the gateway's table, so that the frames a test makes hold a right word.
u32 boardCrc(const u8* bytes, size_t n);
// A response record: payload length, to, from, payload.
std::string responseRecord(const std::string& to4, const std::string& from4,
                           const std::string& payload);
// The bytes of a frame of `buf` as it stands (header, payload, fill, CRC word).
std::string frameBytes(const BufHeader* buf);
// Hex dump for readable failure messages.
std::string hex(const std::string& bytes);
