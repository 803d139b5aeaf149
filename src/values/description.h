#pragma once
// A board description: which packets carry which named values, read from a TOML file that
// people write (QUILLGATE_BOARD). Its form:
//
//     [[packet]]
//     from = "01.02.10.05"   # source address as the console writes it; or `to`, or both
//     match = "a5"           # optional: the payload's leading bytes, hex
//     format = "text"        # optional: "key=value" / "key value" pairs of a text payload
//     [[packet.field]]
//     name = "temperature"   # letters, digits, _ (not "t"); unique within its packet kind
//     offset = 1             # byte offset in the payload
//     type = "i16le"         # u8 i8 u16le u16be i16le i16be u32le u32be i32le i32be f32le
//                            # f32be, bool (with `bit`), text (with `length`)
//     scale = 0.01           # optional: value = raw * scale + add
//     add = 0.0
//     unit = "°C"            # optional
//
// A text packet (format = "text") is read as key=value pairs (decode.h); its fields take only
// name, unit, scale and add, which they lend to the pair of their name. A binary packet
// needs at least one field, and a field must fit in the largest payload (255 bytes).
// A kind with both `from` and `to` is about packets from the board to that destination.
//
// Everything is held in fixed arrays: a description is a plain value, copied whole on reload.
#include <cstddef>

#include "types.h"

constexpr int BOARD_KINDS_MAX = 32;    // [[packet]] tables in one file
constexpr int BOARD_FIELDS_MAX = 128;  // [[packet.field]] tables over all kinds
constexpr size_t FIELD_NAME_MAX = 32;  // bytes of a field's name
constexpr size_t FIELD_UNIT_MAX = 16;  // bytes of a unit (UTF-8)
constexpr size_t MATCH_MAX = 16;       // bytes of a `match` prefix
constexpr size_t ADDRESS_TEXT = 12;    // "01.02.10.05" and its terminator

enum class FieldType : u8 {
    U8, I8, U16LE, U16BE, I16LE, I16BE, U32LE, U32BE, I32LE, I32BE, F32LE, F32BE, Bool, Text
};

struct DescribedField {
    char name[FIELD_NAME_MAX + 1];
    char unit[FIELD_UNIT_MAX + 1];  // "" when none is given
    FieldType type;  // in a text kind U8 and unused, as offset, bit and length are
    u8 offset;  // in the payload
    u8 bit;     // Bool: the bit of the byte at offset, 0 = least significant
    u8 length;  // Text: bytes from offset (1..FIELD_TEXT_MAX), cut at the first NUL
    double scale;  // 1 unless given
    double add;    // 0 unless given
};

struct PacketKind {
    bool hasFrom, hasTo;
    u8 from[4], to[4];              // address bytes in wire order (box, module, command, protocol)
    char fromText[ADDRESS_TEXT];    // "01.02.10.05": the source as values are filed under
    u8 match[MATCH_MAX];
    u8 matchLen;
    bool text;                      // format = "text"
    u16 firstField, fieldCount;     // its fields in BoardDescription::fields
};

struct BoardDescription {
    PacketKind kinds[BOARD_KINDS_MAX];
    DescribedField fields[BOARD_FIELDS_MAX];
    int kindCount = 0;
    int fieldCount = 0;
};

// Reads the description at `path` into `out`. On any error returns false, leaves `out` as it
// may be, and writes into `error` (`room` bytes, always terminated) one line naming the file,
// the line and the reason: "board.toml:7: field \"temp\": unknown type \"i17\"". An error the
// TOML parser finds is given with its line too; a file that cannot be read as
// "board.toml: cannot be read: REASON". Any key not named above is an error, as is an integer
// written as a float or a string. A file without any [[packet]] is valid. Allocates (the
// parser's tree): not for the per-packet path.
bool readBoardDescription(const char* path, BoardDescription& out, char* error, size_t room);

// The same from TOML text in memory, `name` standing for the file in error lines.
bool parseBoardDescription(const char* text, size_t len, const char* name, BoardDescription& out,
                           char* error, size_t room);

// "01.02.10.05" for four address bytes, into `out` (ADDRESS_TEXT bytes).
void addressText(const u8 address[4], char* out);
