// The board description as people write it (TOML, every mistake one line with its line
// number) and the decoder that turns payloads into named values by it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "decode.h"
#include "demoboard.h"
#include "description.h"
#include "files.h"

namespace {


// Checks the board-description parser and the packet decoder together, with short TOML strings and
// byte lists as input. A test usually gets a BoardDescription from parsed(), runs a payload
// through decode(), and compares the line that show() makes of the values; errorOf() does the same
// for descriptions that must be refused. The order matters because decoded values hold pointers:
// the payload has to stay alive until its values have been turned into strings or compared. The
// tests share no state they change, just these constant addresses.
const u8 kSensor[4] = {0x01, 0x02, 0x10, 0x05};
const u8 kTicker[4] = {0x01, 0x01, 0x74, 0x01};
const u8 kWeb[4] = {0x09, 0x09, 0x09, 0x09};

// The description in `toml`, which must parse.
BoardDescription parsed(const std::string& toml) {
    BoardDescription d;
    char error[256] = "";
    // An EXPECT, since gtest's ASSERT macros need a function returning void. On failure the test
    // is marked failed but goes on with whatever d holds, so later mismatches may be mere
    // consequences of this one.
    EXPECT_TRUE(
        parseBoardDescription(toml.data(), toml.size(), "board.toml", d, error, sizeof error))
        << error << "\n"
        << toml;
    return d;
}

// The error line of `toml`, which must not parse.
std::string errorOf(const std::string& toml) {
    BoardDescription d;
    char error[256] = "";
    if (parseBoardDescription(toml.data(), toml.size(), "board.toml", d, error, sizeof error)) {
        // No expected error equals this text, so a description accepted by mistake shows up as a
        // plain string mismatch in the caller.
        return "(parsed)";
    }
    return error;
}

// The name is taken by its length because it may point into the payload, where no NUL ends it: in
// "rx=12345" the byte after the name is '='.
std::string nameOf(const DecodedValue& v) { return std::string(v.name, v.nameLen); }

// name=value pairs of a decoded packet, numbers as %.10g, text quoted, units after a space.
std::string show(const DecodedPacket& p) {
    std::string s;
    for (int i = 0; i < p.count; ++i) {
        const DecodedValue& v = p.values[i];
        char number[40];
        // Ten significant digits hide binary rounding, so 2325 * 0.01 shows as 23.25, while the
        // largest u32, 4294967295, still fits in full. Tests that need the exact double compare
        // v.number itself.
        snprintf(number, sizeof number, "%.10g", v.number);
        s += (i ? " " : "") + nameOf(v) + "=" +
             (v.isText ? "\"" + std::string(v.text, v.textLen) + "\"" : std::string(number));
        // The unit is a terminated string, empty when there is none, so it is dereferenced without
        // a null check. It follows the value directly in square brackets, as in up=31.2[s].
        if (*v.unit) s += std::string("[") + v.unit + "]";
    }
    return s;
}

// Decodes `payload`, which must outlive the result: its values point into it.
DecodedPacket decode(const BoardDescription& d, const u8 from[4], const std::vector<u8>& payload,
                     bool toBoard = false, const u8 to[4] = kWeb) {
    // The length is narrowed to a u8 below: 256 bytes would become 0 and the packet would be
    // decoded as empty. The check makes such a mistake in a test visible.
    EXPECT_LE(payload.size(), 255u);
    DecodedPacket p;
    // The packet is handed over without being filled in here, so the tests rely on decodePacket to
    // set kind and count even when no kind fits (kind -1, count 0).
    decodePacket(d, from, to, toBoard, payload.data(), static_cast<u8>(payload.size()), p);
    return p;
}

// The text payload `text` from 01.01.74.01, decoded, shown.
std::string showText(const BoardDescription& d, const std::string& text, int* kind = nullptr) {
    // This payload dies when the function returns, which is why the caller gets the shown string
    // and an optional kind, not the packet with its pointers.
    const std::vector<u8> payload(text.begin(), text.end());
    const DecodedPacket p = decode(d, kTicker, payload);
    if (kind) *kind = p.kind;
    return show(p);
}

// One field "v" of `type` at `offset` in packets from 01.02.10.05.
std::string oneField(const std::string& type, const std::string& extra = "", int offset = 1) {
    // The default offset 1 leaves byte 0 free for a filler, which exposes a decoder that ignores
    // the offset. `extra` lands inside the same field table, so it must be whole key lines, each
    // ending in a newline, such as "length = 6\n".
    return "[[packet]]\nfrom = \"01.02.10.05\"\n[[packet.field]]\nname = \"v\"\noffset = " +
           std::to_string(offset) + "\ntype = \"" + type + "\"\n" + extra;
}

}  // namespace

// Every type in its byte order, read at an odd offset, gives its exact value.
TEST(ValuesDecode, EveryTypeAndByteOrder) {
    // The signed cases cover both extremes and small negatives, where a missing sign extension
    // shows: fe ff as i16le is -2, not 65534. For the floats, 00 00 20 be is 0xbe200000 in
    // little-endian order: sign set, exponent 124 - 127 = -3, fraction 1.25, hence -1.25 / 8 =
    // -0.15625.
    struct Case {
        const char* type;
        std::vector<u8> bytes;
        double value;
    } cases[] = {
        {"u8", {0xfe}, 254},
        {"i8", {0xfe}, -2},
        {"i8", {0x80}, -128},
        {"u16le", {0x34, 0x12}, 0x1234},
        {"u16be", {0x12, 0x34}, 0x1234},
        {"u16le", {0xff, 0xff}, 65535},
        {"i16le", {0xfe, 0xff}, -2},
        {"i16le", {0x00, 0x80}, -32768},
        {"i16be", {0xff, 0xfe}, -2},
        {"i16be", {0x7f, 0xff}, 32767},
        {"u32le", {0x78, 0x56, 0x34, 0x12}, 0x12345678},
        {"u32be", {0x12, 0x34, 0x56, 0x78}, 0x12345678},
        {"u32le", {0xff, 0xff, 0xff, 0xff}, 4294967295.0},
        {"i32le", {0xfe, 0xff, 0xff, 0xff}, -2},
        {"i32be", {0x80, 0x00, 0x00, 0x00}, -2147483648.0},
        {"i32be", {0x00, 0x01, 0x00, 0x00}, 65536},
        {"f32le", {0x00, 0x00, 0xc0, 0x3f}, 1.5},
        {"f32be", {0x3f, 0xc0, 0x00, 0x00}, 1.5},
        {"f32le", {0x00, 0x00, 0x20, 0xbe}, -0.15625},
        {"f32be", {0x47, 0x80, 0x00, 0x00}, 65536},
    };
    for (const Case& c : cases) {
        const BoardDescription d = parsed(oneField(c.type));
        // The filler pushes the field to offset 1, so multi-byte values start at an odd place in
        // the payload. Were it read as part of the value, the result would be far off.
        std::vector<u8> payload{0x99};
        payload.insert(payload.end(), c.bytes.begin(), c.bytes.end());
        const DecodedPacket p = decode(d, kSensor, payload);
        // Stops the test here if the count is wrong, because the next lines read values[0].
        ASSERT_EQ(p.count, 1) << c.type;
        // Exact equality is right for these cases: a double holds every 32-bit integer and every
        // f32 value without rounding.
        EXPECT_EQ(p.values[0].number, c.value) << c.type;
        EXPECT_FALSE(p.values[0].isText);
        EXPECT_EQ(nameOf(p.values[0]), "v");
    }
}

// value = raw * scale + add; a bool is 0 or 1 whatever its scale.
TEST(ValuesDecode, ScaleAndAdd) {
    const BoardDescription d = parsed(R"([[packet]]
from = "01.02.10.05"
[[packet.field]]
name = "celsius"
offset = 0
type = "u8"
scale = 0.5
add = -40
unit = "°C"
[[packet.field]]
name = "count"
offset = 1
type = "i16be"
add = 3
[[packet.field]]
name = "flag"
offset = 3
type = "bool"
bit = 1
scale = 10
add = 5
)");
    // 100 * 0.5 - 40 = 10; ff fe is -2 as i16be, and -2 + 3 = 1; 0x02 has bit 1 set, so the flag
    // is 1, where applying its scale and add would give 15. The payload is a temporary, but it
    // lives until the end of the full expression, after show() has copied what it needs.
    EXPECT_EQ(show(decode(d, kSensor, {100, 0xff, 0xfe, 0x02})), "celsius=10[°C] count=1 flag=1");
    // With raw zeros just `add` remains, -40 and 3. 0xfd has every bit but bit 1 set, so testing
    // the whole byte or a neighbouring bit would give 1.
    EXPECT_EQ(show(decode(d, kSensor, {0, 0x00, 0x00, 0xfd})), "celsius=-40[°C] count=3 flag=0");
}

// Each bit of one byte, least significant first.
TEST(ValuesDecode, BoolBits) {
    // Eight fields share offset 2, so fields of one packet may overlap as long as their names
    // differ.
    std::string toml = "[[packet]]\nfrom = \"01.02.10.05\"\n";
    for (int b = 0; b < 8; ++b) {
        toml += "[[packet.field]]\nname = \"b" + std::to_string(b) +
                "\"\noffset = 2\ntype = \"bool\"\nbit = " + std::to_string(b) + "\n";
    }
    const BoardDescription d = parsed(toml);
    // 0xa5 is 1010 0101 in binary, so bits 0, 2, 5 and 7 are set. The bytes before it are all ones
    // and all zeros, so a read from the wrong offset would give eight equal values.
    EXPECT_EQ(show(decode(d, kSensor, {0xff, 0x00, 0xa5})),
              "b0=1 b1=0 b2=1 b3=0 b4=0 b5=1 b6=0 b7=1");
    EXPECT_EQ(show(decode(d, kSensor, {0x00, 0xff, 0x80})),
              "b0=0 b1=0 b2=0 b3=0 b4=0 b5=0 b6=0 b7=1");
}

// A text field is its bytes up to the first NUL, pointing into the payload.
TEST(ValuesDecode, TextFields) {
    const BoardDescription d = parsed(oneField("text", "length = 6\n"));
    // Kept in a named vector because p.values[0].text points into it and is read over several
    // statements. The field covers bytes 1 to 6: 'A', 'B', NUL, 'C', 'D', 'E'; the leading 'x'
    // lies outside it.
    const std::vector<u8> withNul{'x', 'A', 'B', 0, 'C', 'D', 'E'};
    DecodedPacket p = decode(d, kSensor, withNul);
    ASSERT_EQ(p.count, 1);
    EXPECT_TRUE(p.values[0].isText);
    // A text value leaves number at 0, so isText has to be looked at first: the number alone can't
    // be told from a real zero.
    EXPECT_EQ(p.values[0].number, 0);
    EXPECT_EQ(p.values[0].textLen, 2);
    EXPECT_EQ(std::string(p.values[0].text, p.values[0].textLen), "AB");
    // Without a NUL the text ends at its length: bytes 1 to 6 are taken and the 'g' in byte 7 is
    // not. In the next check a NUL in the first place still gives a value, an empty one.
    EXPECT_EQ(show(decode(d, kSensor, {'x', 'a', 'b', 'c', 'd', 'e', 'f', 'g'})), "v=\"abcdef\"");
    EXPECT_EQ(show(decode(d, kSensor, {'x', 0, 'b', 'c', 'd', 'e', 'f'})), "v=\"\"");
    // Offset 1 plus length 6 needs 7 bytes and there are 6. The field is dropped whole and not
    // shortened to "bcde" or the like.
    EXPECT_EQ(decode(d, kSensor, {'x', 'a', 'b', 'c', 'd', 'e'}).count, 0);  // one byte short
}

// A field ending at the payload's last byte is read; one a byte short is left out, the
// others still given.
TEST(ValuesDecode, FieldsPastThePayloadAreLeftOut) {
    const BoardDescription d = parsed(kDemoBoardDescription);
    // 15 09 is 0x0915 = 2325, shown as 23.25; e4 0c is 0x0ce4 = 3300, shown as 3.3; 03 02 01 00 is
    // 0x00010203 = 66051 and takes bytes 5 to 8, the last ones.
    const std::vector<u8> full{0xa5, 0x15, 0x09, 0xe4, 0x0c, 0x03, 0x02, 0x01, 0x00};
    DecodedPacket p = decode(d, kSensor, full);
    EXPECT_EQ(p.kind, 1);
    EXPECT_EQ(show(p), "temperature=23.25[°C] voltage=3.3[V] counter=66051");
    // Compared with the same multiplication and not with 23.25, since 0.01 has no exact binary
    // form and the product need not equal the literal to the last bit.
    EXPECT_EQ(p.values[0].number, 2325 * 0.01);
    EXPECT_EQ(show(decode(d, kSensor, std::vector<u8>(full.begin(), full.end() - 1))),
              "temperature=23.25[°C] voltage=3.3[V]");
    // Four bytes leave the voltage with one of its two bytes, at offset 3, so it is left out while
    // the temperature in bytes 1 and 2 stays.
    EXPECT_EQ(show(decode(d, kSensor, std::vector<u8>(full.begin(), full.begin() + 4))),
              "temperature=23.25[°C]");
    // The single byte a5 still satisfies the match prefix. Choosing the kind and reading its
    // fields are separate steps, so a kind may be found with no values at all.
    p = decode(d, kSensor, {0xa5});
    EXPECT_EQ(p.kind, 1);
    EXPECT_EQ(p.count, 0);
    // Offset 254 is the last one the parser takes. It needs a payload of 255 bytes, the most a u8
    // length can express; with 254 bytes the field is gone.
    const BoardDescription last = parsed(oneField("u8", "", 254));
    std::vector<u8> big(255, 7);
    EXPECT_EQ(show(decode(last, kSensor, big)), "v=7");
    big.pop_back();
    EXPECT_EQ(decode(last, kSensor, big).count, 0);
}

// The first kind whose addresses, direction and match prefix fit.
TEST(ValuesDecode, KindSelection) {
    // The order of the tables is the point: a501, then A5, then no match, all for the same sender.
    // Were the one without a match first, it would take every packet from that address and hide
    // the others. "A5" in capitals also shows that the hex of a match may be in either case. Each
    // kind has one field named after its index, so a result shows which kind supplied it.
    const BoardDescription d = parsed(R"([[packet]]
from = "01.02.10.05"
match = "a501"
[[packet.field]]
name = "k0"
offset = 0
type = "u8"
[[packet]]
from = "01.02.10.05"
match = "A5"
[[packet.field]]
name = "k1"
offset = 0
type = "u8"
[[packet]]
from = "01.02.10.05"
[[packet.field]]
name = "k2"
offset = 0
type = "u8"
[[packet]]
to = "01.02.10.05"
[[packet.field]]
name = "k3"
offset = 0
type = "u8"
[[packet]]
from = "01.01.74.01"
to = "09.09.09.09"
[[packet.field]]
name = "k4"
offset = 0
type = "u8"
[[packet]]
from = "01.01.74.01"
[[packet.field]]
name = "k5"
offset = 0
type = "u8"
)");
    // Differs from kSensor in the last byte alone, so comparing just part of an address would let
    // it through.
    const u8 other[4] = {0x01, 0x02, 0x10, 0x06};
    struct Case {
        const u8* from;
        const u8* to;
        bool toBoard;
        std::vector<u8> payload;
        int kind;
    } cases[] = {
        {kSensor, kWeb, false, {0xa5, 0x01, 0x00}, 0},
        {kSensor, kWeb, false, {0xa5, 0x02}, 1},
        {kSensor, kWeb, false, {0xa5}, 1},  // too short for "a501"
        {kSensor, kWeb, false, {0xb0, 0x01}, 2},
        {kSensor, kWeb, false, {}, 2},
        {other, kWeb, false, {0xa5}, -1},
        {kWeb, kSensor, true, {0xa5}, 3},  // to the board: only a kind with `to` alone
        {kSensor, kSensor, true, {0xa5}, 3},
        {kWeb, other, true, {0xa5}, -1},
        {kTicker, kWeb, false, {1}, 4},  // both addresses, from the board
        {kTicker, other, false, {1}, 5},
        {kTicker, kWeb, true, {1}, -1},  // the same addresses towards the board
        {kWeb, kTicker, true, {1}, -1},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const DecodedPacket p = decode(d, c.from, c.payload, c.toBoard, c.to);
        EXPECT_EQ(p.kind, c.kind) << "case " << i;
        // A fitting kind doesn't guarantee a value: the empty payload selects kind 2, but its u8
        // at offset 0 needs one byte. No kind at all, -1, must also give count 0.
        if (c.kind >= 0 && !c.payload.empty()) {
            ASSERT_EQ(p.count, 1) << "case " << i;
            EXPECT_EQ(nameOf(p.values[0]), "k" + std::to_string(c.kind)) << "case " << i;
        } else {
            EXPECT_EQ(p.count, 0) << "case " << i;
        }
    }
    // A kind described by `to` alone has an empty fromText, not a null one, so it can be used as a
    // string without a check.
    EXPECT_STREQ(d.kinds[3].fromText, "");
    EXPECT_STREQ(d.kinds[4].fromText, "01.01.74.01");
}

// Text payloads: pairs in their many spellings, and what gives no value.
TEST(ValuesDecode, TextKinds) {
    const BoardDescription d = parsed(kDemoBoardDescription + std::string(R"([[packet]]
from = "01.01.74.02"
format = "text"
[[packet.field]]
name = "v"
scale = 2
add = 1
unit = "mm"
)"));
    // Pairs need no description: tick and rx show up bare, while up gets the unit its described
    // field lends. A later duplicate replaces the earlier value (rx 1 rx 2 gives 2), but a second
    // '=' doesn't (a=1=2 gives 1). An unfinished exponent is cut off, so 1e reads as 1, and 1e999,
    // too large for a double, gives no value and doesn't stop the pairs after it. A name one byte
    // over FIELD_NAME_MAX is dropped, not shortened.
    struct Case {
        std::string text;
        const char* values;
    } cases[] = {
        {"tick 31 up 31.2s rx 30", "tick=31 up=31.2[s] rx=30"},
        {"temp=21.5 humidity=41\r\n", "temp=21.5 humidity=41"},
        {"", ""},
        {"     ", ""},
        {" \r\n\t,;", ""},
        {"up", ""},
        {"up ok tick 5", "tick=5"},
        {"a= b=2", "b=2"},
        {"a =  1,b=2;c=3\nd\t4", "a=1 b=2 c=3 d=4"},
        {"x=1e3 y=-.5 z=+2 w=1e q=5.", "x=1000 y=-0.5 z=2 w=1 q=5"},
        {"up\n5 rx 1", "rx=1"},  // a key's value on its own line
        {"-3 °C tx 2", "tx=2"},  // words that are no keys
        {"a.b 3 c:4 e 5", "e=5"},
        {"t=5 tick=6", "tick=6"},  // "t" is the time's
        {"rx 1 rx 2", "rx=2"},
        {"big 1e999 ok 1", "ok=1"},
        {"temp: 21", ""},
        {"a=1=2 b=3", "a=1 b=3"},
        {std::string(FIELD_NAME_MAX, 'k') + "=1", "kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk=1"},
        {std::string(FIELD_NAME_MAX + 1, 'k') + "=1 x=2", "x=2"},
        {std::string(255, '7'), ""},
        {"n=" + std::string(253, '9'), "n=1e+253"},
    };
    for (const Case& c : cases) {
        // Starts at -1 so that the check for 0 proves the kind was set. Text kinds are chosen by
        // address, so even an empty payload or one without pairs has kind 0.
        int kind = -1;
        EXPECT_EQ(showText(d, c.text, &kind), c.values) << c.text;
        EXPECT_EQ(kind, 0) << c.text;
    }
    const u8 lender[4] = {0x01, 0x01, 0x74, 0x02};
    const std::string lent = "v=3 w=3";
    // v is described with scale 2 and add 1, so 3 * 2 + 1 = 7 with the unit mm; w has no field to
    // lend it anything and stays 3.
    EXPECT_EQ(show(decode(d, lender, std::vector<u8>(lent.begin(), lent.end()))), "v=7[mm] w=3");

    std::string many;  // 36 pairs in 232 bytes: the first 32 are kept
    for (int i = 0; i < 36; ++i) many += "k" + std::to_string(i) + "=" + std::to_string(i) + " ";
    const std::vector<u8> payload(many.begin(), many.end());
    const DecodedPacket p = decode(d, kTicker, payload);
    // Guards the reads of values[31] below. The pairs past the limit are dropped without
    // disturbing the earlier ones: the last value kept is k31, not k35.
    ASSERT_EQ(p.count, VALUES_PER_PACKET_MAX);
    EXPECT_EQ(nameOf(p.values[31]), "k31");
    EXPECT_EQ(p.values[31].number, 31);
}

// The payload is not terminated: a number ends at its last byte, whatever follows in memory.
TEST(ValuesDecode, TextStopsAtThePayloadsEnd) {
    const BoardDescription d = parsed(kDemoBoardDescription);
    const char bytes[] = "rx=12345";
    for (u8 len = 0; len <= 8; ++len) {
        DecodedPacket p;
        // Calls decodePacket directly, since decode() would take a copy. Here the payload is a
        // prefix of a longer array, so the remaining digits really do follow it in memory: with
        // len 6 the value must be 123 although "45" comes next.
        decodePacket(d, kTicker, kWeb, false, reinterpret_cast<const u8*>(bytes), len, p);
        // Up to three bytes there is at most "rx=", a key without a digit, which gives no value.
        // The fourth byte brings the first digit.
        if (len < 4) {
            EXPECT_EQ(p.count, 0);
        } else {
            ASSERT_EQ(p.count, 1);
            EXPECT_EQ(p.values[0].number, std::stod(std::string(bytes + 3, len - 3)));
            // Compares pointers, not characters: the name must point to the start of the payload
            // itself. This is why a payload has to outlive its decoded packet.
            EXPECT_EQ(p.values[0].name, bytes);
        }
    }
}

// The description the demo uses, as read.
TEST(ValuesDescription, TheDemosDescription) {
    const BoardDescription d = parsed(kDemoBoardDescription);
    ASSERT_EQ(d.kindCount, 2);
    // The fields of all kinds lie in one array, and a kind owns the stretch from firstField over
    // fieldCount entries: kind 0 has entry 0, kind 1 has entries 1 to 3. The checks of d.fields
    // below use these shared indexes.
    ASSERT_EQ(d.fieldCount, 4);
    const PacketKind& text = d.kinds[0];
    EXPECT_TRUE(text.text && text.hasFrom && !text.hasTo);
    EXPECT_STREQ(text.fromText, "01.01.74.01");
    EXPECT_EQ(text.matchLen, 0);
    EXPECT_EQ(text.firstField, 0);
    EXPECT_EQ(text.fieldCount, 1);
    EXPECT_STREQ(d.fields[0].name, "up");
    EXPECT_STREQ(d.fields[0].unit, "s");
    // Scale 1 and add 0 leave a number as it was sent, which is why "up 31.2s" decodes to 31.2.
    EXPECT_EQ(d.fields[0].scale, 1);
    EXPECT_EQ(d.fields[0].add, 0);
    const PacketKind& bin = d.kinds[1];
    EXPECT_FALSE(bin.text);
    // The address is held twice, as four bytes for comparing and as text for showing, and the two
    // must agree.
    EXPECT_EQ(memcmp(bin.from, kSensor, 4), 0);
    EXPECT_STREQ(bin.fromText, "01.02.10.05");
    EXPECT_EQ(bin.matchLen, 1);
    EXPECT_EQ(bin.match[0], 0xa5);
    EXPECT_EQ(bin.firstField, 1);
    EXPECT_EQ(bin.fieldCount, 3);
    const DescribedField& t = d.fields[1];
    EXPECT_STREQ(t.name, "temperature");
    EXPECT_EQ(t.type, FieldType::I16LE);
    EXPECT_EQ(t.offset, 1);
    // Exact comparison works here because no arithmetic is involved: the decimal in the file and
    // the literal in the test round to the same double.
    EXPECT_EQ(t.scale, 0.01);
    EXPECT_STREQ(t.unit, "°C");
    EXPECT_EQ(d.fields[3].type, FieldType::U32LE);
    EXPECT_STREQ(d.fields[3].unit, "");

    char address[ADDRESS_TEXT];
    // Mixes letters, a value below 0x10 and a zero to pin the form: two lower-case hex digits per
    // byte, padded with 0. That makes 11 characters, so the buffer needs room for 12 with the
    // terminator.
    const u8 high[4] = {0xff, 0x0a, 0x00, 0xb1};
    addressText(high, address);
    EXPECT_STREQ(address, "ff.0a.00.b1");
    // An empty file or one with just comments is a valid description of nothing, not an error.
    EXPECT_EQ(parsed("").kindCount, 0);
    EXPECT_EQ(parsed("# nothing described yet\n").kindCount, 0);
}

// Every mistake is one line with the file, the line of the key or table at fault, and why.
TEST(ValuesDescription, BadFiles) {
    const std::string head =
        "[[packet]]\nfrom = \"01.02.10.05\"\n[[packet.field]]\nname = \"v\"\n";  // lines 1-4
    const std::string u8At0 = head + "offset = 0\ntype = \"u8\"\n";              // lines 5-6
    std::string kinds, fields = "[[packet]]\nfrom = \"01.02.10.05\"\n";
    // The <= makes one table more than allowed. Each takes three lines, so the 33rd starts at 32 *
    // 3 + 1 = 97, the line the error must name. They are text packets because a binary one without
    // fields would fail for that reason.
    for (int i = 0; i <= BOARD_KINDS_MAX; ++i)
        kinds += "[[packet]]\nto = \"01.02.10.05\"\nformat = \"text\"\n";
    // Also one too many: after two lines of packet header each field takes four, so the 129th
    // starts at 2 + 128 * 4 + 1 = 515. The names are numbered so that the check for duplicates
    // doesn't fire first.
    for (int i = 0; i <= BOARD_FIELDS_MAX; ++i) {
        fields +=
            "[[packet.field]]\nname = \"f" + std::to_string(i) + "\"\noffset = 0\ntype = \"u8\"\n";
    }
    struct Case {
        std::string toml;
        std::string error;
    } cases[] = {
        // the TOML itself
        {"[[packet]]\nfrom = \n",
         "board.toml:2: Error while parsing key-value pair: expected value, saw '\\n'"},
        {"[[packet]]\nfrom = \"01.02.10.05\"\nfrom = \"01.02.10.05\"\n",
         "board.toml:3: Error while parsing key-value pair: cannot redefine existing string "
         "'from'"},
        // the file and the packet tables
        {"\ntitle = \"board\"\n",
         "board.toml:2: unknown key \"title\": the file holds only [[packet]] tables"},
        {"packet = 5\n", "board.toml:1: packet must be [[packet]] tables"},
        {"packet = [5]\n", "board.toml:1: packet must be [[packet]] tables"},
        {"[packet]\nfrom = \"01.02.10.05\"\n", "board.toml:1: packet must be [[packet]] tables"},
        {"# a\n[[packet]]\nformat = \"text\"\n", "board.toml:2: [[packet]] needs from, to or both"},
        {"[[packet]]\nfrm = \"01.02.10.05\"\n", "board.toml:2: unknown key \"frm\" in [[packet]]"},
        {"[[packet]]\nfrom = \"1.2.10.5\"\n",
         "board.toml:2: from \"1.2.10.5\" is not an address like \"01.02.10.05\""},
        {"[[packet]]\nto = \"01.02.10.0g\"\n",
         "board.toml:2: to \"01.02.10.0g\" is not an address like \"01.02.10.05\""},
        {"[[packet]]\nfrom = \"01:02:10:05\"\n",
         "board.toml:2: from \"01:02:10:05\" is not an address like \"01.02.10.05\""},
        {"[[packet]]\nfrom = 0x01021005\n", "board.toml:2: from must be a string"},
        {"[[packet]]\nfrom = \"01.02.10.05\"\nmatch = \"a\"\n",
         "board.toml:3: match \"a\" must be 1 to 16 bytes in hex (\"a5\", \"a501\")"},
        {"[[packet]]\nfrom = \"01.02.10.05\"\nmatch = \"zz\"\n",
         "board.toml:3: match \"zz\" must be 1 to 16 bytes in hex (\"a5\", \"a501\")"},
        {"[[packet]]\nfrom = \"01.02.10.05\"\nmatch = \"\"\n",
         "board.toml:3: match \"\" must be 1 to 16 bytes in hex (\"a5\", \"a501\")"},
        {"[[packet]]\nfrom = \"01.02.10.05\"\nmatch = \"" + std::string(34, 'a') + "\"\n",
         "board.toml:3: match \"" + std::string(34, 'a') +
             "\" must be 1 to 16 bytes in hex (\"a5\", \"a501\")"},
        {"[[packet]]\nfrom = \"01.02.10.05\"\nformat = \"json\"\n",
         "board.toml:3: format \"json\" is unknown: only \"text\" is"},
        {"[[packet]]\nfrom = \"01.02.10.05\"\n",
         "board.toml:1: a binary [[packet]] needs at least one [[packet.field]]"},
        {"[[packet]]\nfrom = \"01.02.10.05\"\n[packet.field]\nname = \"v\"\n",
         "board.toml:3: field must be [[packet.field]] tables"},
        {kinds, "board.toml:97: more than 32 [[packet]] tables"},
        {fields, "board.toml:515: more than 128 [[packet.field]] tables in the file"},
        // names
        {"[[packet]]\nfrom = \"01.02.10.05\"\n[[packet.field]]\noffset = 0\n",
         "board.toml:3: [[packet.field]] needs a name"},
        {"[[packet]]\nfrom = \"01.02.10.05\"\n[[packet.field]]\nname = \"t\"\n",
         "board.toml:4: field name \"t\" is taken: it is the time in the values' JSON"},
        {"[[packet]]\nfrom = \"01.02.10.05\"\n[[packet.field]]\nname = \"air-temp\"\n",
         "board.toml:4: field name \"air-temp\" must be 1 to 32 letters, digits or _"},
        {"[[packet]]\nfrom = \"01.02.10.05\"\n[[packet.field]]\nname = \"\"\n",
         "board.toml:4: field name \"\" must be 1 to 32 letters, digits or _"},
        {"[[packet]]\nfrom = \"01.02.10.05\"\n[[packet.field]]\nname = \"" + std::string(33, 'n') +
             "\"\n",
         "board.toml:4: field name \"" + std::string(33, 'n') +
             "\" must be 1 to 32 letters, digits or _"},
        {"[[packet]]\nfrom = \"01.02.10.05\"\n[[packet.field]]\nname = \"a\\nb\"\n",
         "board.toml:4: field name \"a?b\" must be 1 to 32 letters, digits or _"},
        {u8At0 + "[[packet.field]]\nname = \"v\"\n",
         "board.toml:8: field name \"v\" is used twice in this packet"},
        // a binary field's place and type
        {head + "ofset = 0\ntype = \"u8\"\n",
         "board.toml:5: unknown key \"ofset\" in [[packet.field]]"},
        {head + "type = \"u8\"\n", "board.toml:3: field \"v\": offset is missing"},
        {head + "offset = 0\n", "board.toml:3: field \"v\": type is missing"},
        {head + "offset = 1.0\ntype = \"u8\"\n",
         "board.toml:5: field \"v\": offset must be an integer from 0 to 254"},
        {head + "offset = \"1\"\ntype = \"u8\"\n",
         "board.toml:5: field \"v\": offset must be an integer from 0 to 254"},
        {head + "offset = 255\ntype = \"u8\"\n",
         "board.toml:5: field \"v\": offset must be an integer from 0 to 254"},
        {head + "offset = -1\ntype = \"u8\"\n",
         "board.toml:5: field \"v\": offset must be an integer from 0 to 254"},
        {head + "offset = 0\ntype = \"i17\"\n", "board.toml:6: field \"v\": unknown type \"i17\""},
        {head + "offset = 0\ntype = \"U8\"\n", "board.toml:6: field \"v\": unknown type \"U8\""},
        {head + "offset = 252\ntype = \"u32le\"\n",
         "board.toml:5: field \"v\": offset 252 with 4 bytes reaches past the largest payload (255 "
         "bytes)"},
        {u8At0 + "bit = 1\n", "board.toml:7: field \"v\": bit belongs to type \"bool\" only"},
        {head + "offset = 0\ntype = \"bool\"\n",
         "board.toml:3: field \"v\": type \"bool\" needs a bit (0 to 7)"},
        {head + "offset = 0\ntype = \"bool\"\nbit = 8\n",
         "board.toml:7: field \"v\": bit must be an integer from 0 to 7"},
        {head + "offset = 0\ntype = \"bool\"\nbit = 1.0\n",
         "board.toml:7: field \"v\": bit must be an integer from 0 to 7"},
        {u8At0 + "length = 4\n", "board.toml:7: field \"v\": length belongs to type \"text\" only"},
        {head + "offset = 0\ntype = \"text\"\n",
         "board.toml:3: field \"v\": type \"text\" needs a length (1 to 32)"},
        {head + "offset = 0\ntype = \"text\"\nlength = 33\n",
         "board.toml:7: field \"v\": length must be an integer from 1 to 32"},
        {head + "offset = 0\ntype = \"text\"\nlength = 0\n",
         "board.toml:7: field \"v\": length must be an integer from 1 to 32"},
        {head + "offset = 230\ntype = \"text\"\nlength = 32\n",
         "board.toml:5: field \"v\": offset 230 with 32 bytes reaches past the largest payload "
         "(255 bytes)"},
        // what every field may have
        {u8At0 + "scale = \"2\"\n", "board.toml:7: field \"v\": scale must be a number"},
        {u8At0 + "scale = nan\n", "board.toml:7: field \"v\": scale must be a finite number"},
        {u8At0 + "\nadd = true\n", "board.toml:8: field \"v\": add must be a number"},
        {u8At0 + "unit = 5\n", "board.toml:7: field \"v\": unit must be a string"},
        {u8At0 + "unit = \"" + std::string(17, 'u') + "\"\n",
         "board.toml:7: field \"v\": unit \"" + std::string(17, 'u') +
             "\" must be at most 16 bytes, without control characters"},
        {u8At0 + "unit = \"a\\tb\"\n",
         "board.toml:7: field \"v\": unit \"a?b\" must be at most 16 bytes, without control "
         "characters"},  // the error stays one line
        // a text packet's fields only lend
        {"[[packet]]\nfrom = \"01.01.74.01\"\nformat = \"text\"\n[[packet.field]]\nname = "
         "\"up\"\noffset = 1\n",
         "board.toml:6: field \"up\": unknown key \"offset\": a field of a text packet takes only "
         "name, unit, scale and add"},
        {"[[packet]]\nfrom = \"01.01.74.01\"\nformat = \"text\"\n[[packet.field]]\nname = "
         "\"up\"\n\ntype = \"u8\"\n",
         "board.toml:7: field \"up\": unknown key \"type\": a field of a text packet takes only "
         "name, unit, scale and add"},
        // an error in the second packet names its own line
        {std::string(kDemoBoardDescription) + "\n[[packet]]\nto = \"01.02.10.05\"\n[[packet.field]]\nname = "
                              "\"x\"\noffset = 0\ntype = \"u16\"\n",
         "board.toml:33: field \"x\": unknown type \"u16\""},
    };
    for (const Case& c : cases) EXPECT_EQ(errorOf(c.toml), c.error) << c.toml;

    // A small buffer gets as much of the line as fits, terminated.
    BoardDescription d;
    // Room for 11 characters and the terminator, which is exactly "board.toml:".
    char small[12];
    // Filled with 'x' so that a missing terminator can't be hidden by a byte that happened to be
    // zero.
    memset(small, 'x', sizeof small);
    const std::string bad = "packet = 5\n";
    EXPECT_FALSE(
        parseBoardDescription(bad.data(), bad.size(), "board.toml", d, small, sizeof small));
    EXPECT_STREQ(small, "board.toml:");
}

// A real file by its path: read, its errors under the path as given, and a missing one.
TEST(ValuesDescription, ReadsFiles) {
    // The process id keeps test runs going on at the same time out of each other's directory.
    const std::string dir = ::testing::TempDir() + "qg-board-" + std::to_string(getpid());
    // mkdir fails if the directory already exists, so the test stops here before it writes into or
    // removes something it didn't create.
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    const std::string good = dir + "/board.toml", bad = dir + "/bad.toml";
    writeFile(good, kDemoBoardDescription);
    writeFile(bad, "[[packet]]\nfrom = \"01.02.10.05\"\nmatch = \"a5\"\n");
    BoardDescription d;
    char error[256] = "";
    EXPECT_TRUE(readBoardDescription(good.c_str(), d, error, sizeof error)) << error;
    EXPECT_EQ(d.kindCount, 2);
    EXPECT_EQ(d.fieldCount, 4);
    // d and error are reused from the successful read. After a failure just the message is looked
    // at, not what d holds.
    EXPECT_FALSE(readBoardDescription(bad.c_str(), d, error, sizeof error));
    EXPECT_EQ(std::string(error),
              bad + ":1: a binary [[packet]] needs at least one [[packet.field]]");
    const std::string missing = dir + "/missing.toml";
    EXPECT_FALSE(readBoardDescription(missing.c_str(), d, error, sizeof error));
    // When the file can't be opened there is no line to name, so the system's reason follows the
    // path directly.
    EXPECT_EQ(std::string(error), missing + ": cannot be read: No such file or directory");
    // A directory exists and so gets past the missing-file case; it must be refused with a reason
    // of its own.
    EXPECT_FALSE(readBoardDescription(dir.c_str(), d, error, sizeof error));
    EXPECT_EQ(std::string(error), dir + ": cannot be read: not a regular file");
    // rmdir removes just an empty directory, so both files go first. The checks after mkdir are
    // EXPECTs, so a failed one still reaches this clean-up.
    unlink(good.c_str());
    unlink(bad.c_str());
    rmdir(dir.c_str());
}
