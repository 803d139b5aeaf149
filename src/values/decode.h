#pragma once
// Turns one packet's payload into named values by a board description. Pure: no lock, no
// allocation, no clock; safe from any thread on a description no one changes meanwhile.
#include "description.h"

constexpr int VALUES_PER_PACKET_MAX = 32;  // values taken from one packet at most
constexpr size_t FIELD_TEXT_MAX = 32;      // bytes of a text value

struct DecodedValue {
    const char* name;  // into the description, or into the payload for a text pair's key
    u8 nameLen;        // bytes of name (a key in a payload is not terminated)
    const char* unit;  // into the description; "" when none
    bool isText;       // a text field: text/textLen hold it, number is 0
    double number;
    const char* text;  // into the payload
    u8 textLen;
};

struct DecodedPacket {
    int kind = -1;  // index in the description; -1 when no kind matched
    int count = 0;  // values in `values`
    DecodedValue values[VALUES_PER_PACKET_MAX];
};

// Decodes the payload `payload` (`len` bytes) of a packet from address `from` to address
// `to`, travelling to the board when `toBoard` (kinds with `to` match packets to the board
// only, kinds with `from` only packets from it; a kind with both needs both). The first kind
// whose addresses and `match` prefix fit is used; its fields each give one value, except
// fields reaching past the payload, which are left out. A text kind gives one value for each
// key=value or "key value" pair whose value starts with a number (trailing letters, as in
// "31.2s", are ignored); a field of the same name lends it its unit, scale and add. Returns
// out.count; `out` points into `d` and `payload`, which must outlive its use.
int decodePacket(const BoardDescription& d, const u8 from[4], const u8 to[4], bool toBoard,
                 const u8* payload, u8 len, DecodedPacket& out);
