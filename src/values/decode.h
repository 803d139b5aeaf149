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
// `to`, travelling to the board when `toBoard`. A kind with `from` matches packets from the
// board (!toBoard) with that source, and when it has `to` as well, only those with that
// destination too; a kind with `to` alone matches packets to the board with that destination.
// (So a kind with both is about the board's packets to one peer: it is filed under its
// source like any kind with `from`.) The first kind whose addresses and `match` prefix fit is
// used; its fields each give one value (raw * scale + add; a bool 0 or 1 as it is; a text
// field its bytes up to the first NUL), except fields reaching past the payload, which are
// left out.
// A text kind reads the whole payload, its `match` prefix included, as pairs separated by
// spaces, tabs, commas, semicolons or line ends: "key=value" (blanks allowed around the "=")
// or "key value" (blanks between, on one line). A key is letters, digits and _; a value is a
// decimal number (sign, fraction, exponent), and what follows it up to the next separator
// ("s" of "31.2s") is ignored. A key whose value is no number is skipped, and the word after
// it is read as the next key; a key of more than FIELD_NAME_MAX bytes, the key "t" (the time
// in the values' JSON) and a number out of a double's range give no value. A key given
// twice in one payload keeps its last value. A field of the key's name lends the pair its
// unit, scale and add. At most VALUES_PER_PACKET_MAX values. Returns out.count; `out` points
// into `d` and `payload`, which must outlive its use.
int decodePacket(const BoardDescription& d, const u8 from[4], const u8 to[4], bool toBoard,
                 const u8* payload, u8 len, DecodedPacket& out);
