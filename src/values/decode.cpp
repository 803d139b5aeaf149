// The decoder: a packet's payload into named values. Every read is bounded by the payload's
// length, checked before any arithmetic on it; bytes are put together by shifts in the order
// the type names, never by casting the payload to a wider type (it may sit at any address).
#include "decode.h"

#include <charconv>
#include <cstring>

namespace {

// Bytes a field reads at its offset.
size_t sizeOf(const DescribedField& f) {
    switch (f.type) {
        case FieldType::U8:
        case FieldType::I8:
        case FieldType::Bool:
            return 1;
        case FieldType::U16LE:
        case FieldType::U16BE:
        case FieldType::I16LE:
        case FieldType::I16BE:
            return 2;
        case FieldType::Text:
            return f.length;
        default:
            return 4;
    }
}

u32 le16(const u8* p) { return u32(p[0]) | u32(p[1]) << 8; }
u32 be16(const u8* p) { return u32(p[0]) << 8 | u32(p[1]); }
u32 le32(const u8* p) { return u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24; }
u32 be32(const u8* p) { return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | u32(p[3]); }
float f32(u32 bits) {
    float v;
    memcpy(&v, &bits, sizeof v);
    return v;
}

// The number a numeric field holds at `p`, before scale and add.
double rawNumber(const DescribedField& f, const u8* p) {
    switch (f.type) {
        case FieldType::U8:
            return p[0];
        case FieldType::I8:
            return static_cast<int8_t>(p[0]);
        case FieldType::U16LE:
            return le16(p);
        case FieldType::U16BE:
            return be16(p);
        case FieldType::I16LE:
            return static_cast<int16_t>(le16(p));
        case FieldType::I16BE:
            return static_cast<int16_t>(be16(p));
        case FieldType::U32LE:
            return le32(p);
        case FieldType::U32BE:
            return be32(p);
        case FieldType::I32LE:
            return static_cast<int32_t>(le32(p));
        case FieldType::I32BE:
            return static_cast<int32_t>(be32(p));
        case FieldType::F32LE:
            return f32(le32(p));
        case FieldType::F32BE:
            return f32(be32(p));
        default:
            return 0;
    }
}

bool kindFits(const PacketKind& k, const u8 from[4], const u8 to[4], bool toBoard,
              const u8* payload, u8 len) {
    // With `from` the kind is about packets from the board, `to` then narrowing them to one
    // destination; with `to` alone, packets to the board.
    if (k.hasFrom ? toBoard || memcmp(k.from, from, 4) != 0 : !toBoard) return false;
    if (k.hasTo && memcmp(k.to, to, 4) != 0) return false;
    return k.matchLen == 0 || (len >= k.matchLen && memcmp(k.match, payload, k.matchLen) == 0);
}

void decodeFields(const BoardDescription& d, const PacketKind& k, const u8* payload, u8 len,
                  DecodedPacket& out) {
    for (int i = k.firstField; i < k.firstField + k.fieldCount && out.count < VALUES_PER_PACKET_MAX;
         ++i) {
        const DescribedField& f = d.fields[i];
        if (f.offset + sizeOf(f) > len) continue;  // both at most 255: no overflow
        const u8* p = payload + f.offset;
        DecodedValue& v = out.values[out.count++];
        v.name = f.name;
        v.nameLen = static_cast<u8>(strnlen(f.name, FIELD_NAME_MAX));
        v.unit = f.unit;
        v.isText = f.type == FieldType::Text;
        v.text = "";
        v.textLen = 0;
        if (v.isText) {
            const void* nul = memchr(p, 0, f.length);
            v.number = 0;
            v.text = reinterpret_cast<const char*>(p);
            v.textLen = static_cast<u8>(nul ? static_cast<const u8*>(nul) - p : f.length);
        } else if (f.type == FieldType::Bool) {
            v.number = p[0] >> f.bit & 1;
        } else {
            v.number = rawNumber(f, p) * f.scale + f.add;
        }
    }
}

// ---- text payloads ----

bool isSeparator(u8 c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',' || c == ';';
}
bool isBlank(u8 c) { return c == ' ' || c == '\t'; }
bool isDigit(u8 c) { return c >= '0' && c <= '9'; }
bool isKeyChar(u8 c) {
    const u8 l = c | 0x20;  // ASCII letters to lower case
    return (l >= 'a' && l <= 'z') || isDigit(c) || c == '_';
}

// Bytes of the decimal number at `p` (sign, digits, fraction, exponent), at most `n`; 0 when
// no number starts there.
size_t numberLength(const u8* p, size_t n) {
    size_t i = 0, digits = 0;
    if (i < n && (p[i] == '+' || p[i] == '-')) ++i;
    for (; i < n && isDigit(p[i]); ++i) ++digits;
    if (i < n && p[i] == '.') {
        for (++i; i < n && isDigit(p[i]); ++i) ++digits;
    }
    if (digits == 0) return 0;
    if (i < n && (p[i] | 0x20) == 'e') {  // an exponent only when digits follow
        size_t j = i + 1;
        if (j < n && (p[j] == '+' || p[j] == '-')) ++j;
        if (j < n && isDigit(p[j])) {
            while (j < n && isDigit(p[j])) ++j;
            i = j;
        }
    }
    return i;
}

// Parses the `n` bytes numberLength found: from_chars reads a bounded range, needs no
// terminator and ignores the locale. False when out of a double's range.
bool parseNumber(const u8* p, size_t n, double& out) {
    const char* s = reinterpret_cast<const char*>(p);
    if (*s == '+') ++s;  // from_chars takes a minus only
    const auto r = std::from_chars(s, reinterpret_cast<const char*>(p) + n, out);
    return r.ec == std::errc();
}

// Adds the pair `key` = `number`, with what a field of its name lends; a key given again in
// the same payload replaces its earlier value.
void addPair(const BoardDescription& d, const PacketKind& k, const u8* key, size_t keyLen,
             double number, DecodedPacket& out) {
    const char* name = reinterpret_cast<const char*>(key);
    DecodedValue* v = nullptr;
    for (int i = 0; i < out.count && v == nullptr; ++i) {
        if (out.values[i].nameLen == keyLen && memcmp(out.values[i].name, name, keyLen) == 0)
            v = &out.values[i];
    }
    if (v == nullptr) {
        if (out.count == VALUES_PER_PACKET_MAX) return;
        v = &out.values[out.count++];
    }
    v->name = name;
    v->nameLen = static_cast<u8>(keyLen);
    v->unit = "";
    v->isText = false;
    v->number = number;
    v->text = "";
    v->textLen = 0;
    for (int i = k.firstField; i < k.firstField + k.fieldCount; ++i) {
        const DescribedField& f = d.fields[i];
        if (memcmp(f.name, name, keyLen) == 0 && f.name[keyLen] == '\0') {
            v->unit = f.unit;
            v->number = number * f.scale + f.add;
            break;
        }
    }
}

void decodeText(const BoardDescription& d, const PacketKind& k, const u8* p, size_t len,
                DecodedPacket& out) {
    size_t i = 0;
    while (i < len) {
        while (i < len && isSeparator(p[i])) ++i;
        const size_t key = i;
        while (i < len && isKeyChar(p[i])) ++i;
        const size_t keyLen = i - key;
        size_t j = i;
        while (j < len && isBlank(p[j])) ++j;
        const bool equals = j < len && p[j] == '=';
        if (equals) {
            for (++j; j < len && isBlank(p[j]); ++j) {
            }
        }
        // A word that is no key ("-3", "°C", "a.b") or a key with nothing after it on its
        // line: skipped to the next separator.
        if (keyLen == 0 || (!equals && (j == i || (i < len && !isSeparator(p[i]))))) {
            while (i < len && !isSeparator(p[i])) ++i;
            continue;
        }
        const size_t n = numberLength(p + j, len - j);
        if (n == 0) {  // not a number: the key is skipped, what follows looked at afresh
            i = j;
            continue;
        }
        double number;
        const bool parsed = parseNumber(p + j, n, number);
        for (i = j + n; i < len && !isSeparator(p[i]);) ++i;  // "31.2s": its unit left out
        // "t" is the time in the values' JSON; an overlong key fits no name.
        const bool taken = keyLen == 1 && p[key] == 't';
        if (parsed && !taken && keyLen <= FIELD_NAME_MAX)
            addPair(d, k, p + key, keyLen, number, out);
    }
}

}  // namespace

int decodePacket(const BoardDescription& d, const u8 from[4], const u8 to[4], bool toBoard,
                 const u8* payload, u8 len, DecodedPacket& out) {
    out.kind = -1;
    out.count = 0;
    for (int i = 0; i < d.kindCount; ++i) {
        if (!kindFits(d.kinds[i], from, to, toBoard, payload, len)) continue;
        const PacketKind& k = d.kinds[i];
        out.kind = i;
        if (k.text) {
            decodeText(d, k, payload, len, out);
        } else {
            decodeFields(d, k, payload, len, out);
        }
        break;
    }
    return out.count;
}
