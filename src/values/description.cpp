// Reading a board description: TOML through toml++, every key checked, into fixed arrays.
// Allocation happens here (the parser's tree), never on the per-packet path.
#include "description.h"

#include <toml++/toml.h>

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

#include "decode.h"
#include "regularfile.h"

namespace {

// Turns TOML text into a BoardDescription and stops at the first mistake. readBoardDescription
// loads the file into memory and passes it to parseBoardDescription, which parses it into a tree
// and walks that tree through readKind and readField. Entries are filled in place in the fixed
// arrays of the description, and a count grows only once its entry has passed every check. The
// checkers share one Report: the one that finds a mistake writes the error line there and returns
// false, and its callers only pass that false upwards. Strings are copied out of the tree, so the
// result does not depend on it.
constexpr int OFFSET_MAX = 254;      // a field needs at least one byte of a 255-byte payload
constexpr size_t PAYLOAD_MAX = 255;  // the largest payload a packet carries

struct TypeName {
    const char* name;
    FieldType type;
    u8 size;  // bytes read; 0 for text, whose size is its length
};
// readPlace looks a type up here by exact, case-sensitive spelling, and uses the size to check
// that the field ends inside the largest payload.
constexpr TypeName kTypes[] = {
    {"u8", FieldType::U8, 1},       {"i8", FieldType::I8, 1},       {"u16le", FieldType::U16LE, 2},
    {"u16be", FieldType::U16BE, 2}, {"i16le", FieldType::I16LE, 2}, {"i16be", FieldType::I16BE, 2},
    {"u32le", FieldType::U32LE, 4}, {"u32be", FieldType::U32BE, 4}, {"i32le", FieldType::I32LE, 4},
    {"i32be", FieldType::I32BE, 4}, {"f32le", FieldType::F32LE, 4}, {"f32be", FieldType::F32BE, 4},
    {"bool", FieldType::Bool, 1},   {"text", FieldType::Text, 0},
};

// Where errors go: the file's name as given and the caller's buffer. `what` prefixes each
// reason with the field it is about ("field \"temp\": "), empty outside a field.
struct Report {
    const char* file;
    char* error;
    size_t room;
    // The longest prefix fits: ten characters around a 32-byte name and the terminator make 43 of
    // the 48 bytes.
    char what[FIELD_NAME_MAX + 16];
};

// Keeps an error to one line: a control character a string of the file brought in (a tab, a
// line end) is shown as '?'.
void oneLine(char* error) {
    // The cast matters where char is signed: bytes of UTF-8 text from 0x80 up would be negative
    // there, count as below 0x20 and turn into '?'.
    for (char* c = error; *c; ++c) {
        if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7f) *c = '?';
    }
}

// Writes "FILE:LINE: what reason" into the caller's buffer.
bool failAt(Report& r, unsigned line, const char* format, va_list args) {
    // With no room there is not even a terminator to write, and oneLine would read past the
    // buffer.
    if (r.room == 0) return false;
    const int head = snprintf(r.error, r.room, "%s:%u: %s", r.file, line, r.what);
    // snprintf returns the length it wanted, not what it wrote. When the prefix alone fills the
    // buffer it is already cut and terminated, and room - head would wrap round to a huge size.
    if (head >= 0 && static_cast<size_t>(head) < r.room) {
        vsnprintf(r.error + head, r.room - head, format, args);
    }
    oneLine(r.error);
    return false;
}

// Fails at a node, and returns false for `return fail(...)`: the line of a table is its
// header's, that of a value its key's.
bool fail(Report& r, const toml::node& at, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
bool fail(Report& r, const toml::node& at, const char* format, ...) {
    va_list args;
    va_start(args, format);
    failAt(r, at.source().begin.line, format, args);
    va_end(args);
    return false;
}

// Fails at a key.
bool failKey(Report& r, const toml::key& at, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
bool failKey(Report& r, const toml::key& at, const char* format, ...) {
    va_list args;
    va_start(args, format);
    failAt(r, at.source().begin.line, format, args);
    va_end(args);
    return false;
}

// Fails on the first key of `t` not among `known`: a typo must not pass for a missing key.
bool onlyKnownKeys(Report& r, const toml::table& t, const char* const* known, size_t n,
                   const char* where) {
    // toml++ keeps a table sorted by key, so of two unknown keys the alphabetically first is
    // reported, not the one higher up in the file.
    for (auto&& entry : t) {
        const toml::key& key = entry.first;
        bool found = false;
        for (size_t i = 0; i < n && !found; ++i) found = key.str() == known[i];
        if (!found)
            return failKey(r, key, "unknown key \"%s\"%s", std::string(key.str()).c_str(), where);
    }
    return true;
}

// An integer from `low` to `high`; a float or a string is not one.
bool readInt(Report& r, const toml::node& n, const char* key, long low, long high, long& out) {
    // as_integer gives null for any other kind of node, so 1.0 and "1" fail here. The range is
    // checked on the 64-bit value, before the cast to long could cut it.
    const auto* v = n.as_integer();
    if (v == nullptr || v->get() < low || v->get() > high) {
        return fail(r, n, "%s must be an integer from %ld to %ld", key, low, high);
    }
    out = static_cast<long>(v->get());
    return true;
}

// A finite number, integer or float.
bool readNumber(Report& r, const toml::node& n, const char* key, double& out) {
    if (const auto* i = n.as_integer()) {
        out = static_cast<double>(i->get());
    } else if (const auto* f = n.as_floating_point()) {
        out = f->get();
    } else {
        return fail(r, n, "%s must be a number", key);
    }
    // TOML allows inf and nan as floats, so a value of the right type can still be unusable as a
    // scale or an add.
    if (!std::isfinite(out)) return fail(r, n, "%s must be a finite number", key);
    return true;
}

// Returns a pointer into the parsed tree, valid only while the tree lives, or null once the error
// has been written.
const std::string* readString(Report& r, const toml::node& n, const char* key) {
    const auto* s = n.as_string();
    if (s == nullptr) fail(r, n, "%s must be a string", key);
    return s ? &s->get() : nullptr;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "01.02.10.05": four two-digit hex bytes, dot-separated.
bool readAddress(Report& r, const toml::node& n, const char* key, u8 out[4]) {
    const std::string* s = readString(r, n, key);
    if (s == nullptr) return false;
    bool ok = s->size() == ADDRESS_TEXT - 1;
    for (size_t i = 0; ok && i < 4; ++i) {
        const int hi = hexDigit((*s)[3 * i]), lo = hexDigit((*s)[3 * i + 1]);
        ok = hi >= 0 && lo >= 0 && (i == 3 || (*s)[3 * i + 2] == '.');
        if (ok) out[i] = static_cast<u8>(hi << 4 | lo);
    }
    if (!ok) return fail(r, n, "%s \"%s\" is not an address like \"01.02.10.05\"", key, s->c_str());
    return true;
}

// Reads the prefix two digits to a byte: "a501" becomes the bytes a5 01 with matchLen 2. A kind
// without `match` never gets here and keeps the matchLen of 0 it was reset to.
bool readMatch(Report& r, const toml::node& n, PacketKind& k) {
    const std::string* s = readString(r, n, "match");
    if (s == nullptr) return false;
    // An even length keeps i + 1 inside the string, and the upper limit keeps i / 2 inside
    // k.match.
    bool ok = !s->empty() && s->size() % 2 == 0 && s->size() <= 2 * MATCH_MAX;
    for (size_t i = 0; ok && i < s->size(); i += 2) {
        const int hi = hexDigit((*s)[i]), lo = hexDigit((*s)[i + 1]);
        ok = hi >= 0 && lo >= 0;
        if (ok) k.match[i / 2] = static_cast<u8>(hi << 4 | lo);
    }
    if (!ok) {
        return fail(r, n, "match \"%s\" must be 1 to %zu bytes in hex (\"a5\", \"a501\")",
                    s->c_str(), MATCH_MAX);
    }
    k.matchLen = static_cast<u8>(s->size() / 2);
    return true;
}

// Spelled out as ASCII ranges, so the answer does not depend on the locale as isalnum would.
bool isNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The field's name: checked, unique within its kind, and the prefix of the field's errors.
bool readName(Report& r, const toml::table& t, const BoardDescription& d, const PacketKind& k,
              DescribedField& f) {
    const toml::node* n = t.get("name");
    if (n == nullptr) return fail(r, t, "[[packet.field]] needs a name");
    const std::string* s = readString(r, *n, "name");
    if (s == nullptr) return false;
    bool ok = !s->empty() && s->size() <= FIELD_NAME_MAX;
    for (char c : *s) ok = ok && isNameChar(c);
    if (!ok) {
        return fail(r, *n, "field name \"%s\" must be 1 to %zu letters, digits or _", s->c_str(),
                    FIELD_NAME_MAX);
    }
    if (*s == "t")
        return fail(r, *n, "field name \"t\" is taken: it is the time in the values' JSON");
    // Compares with the fields of this kind accepted so far. The field being read sits at index
    // d.fieldCount, just past the loop's end, so it is not compared with itself; another kind may
    // use the same name.
    for (int i = k.firstField; i < d.fieldCount; ++i) {
        if (*s == d.fields[i].name)
            return fail(r, *n, "field name \"%s\" is used twice in this packet", s->c_str());
    }
    // The size check above leaves room for the terminator, and isNameChar has refused any NUL
    // inside the string.
    memcpy(f.name, s->c_str(), s->size() + 1);
    // From here on every error names the field, until readKind clears the prefix.
    snprintf(r.what, sizeof r.what, "field \"%s\": ", f.name);
    return true;
}

// unit, scale and add: what every field may have.
bool readLent(Report& r, const toml::table& t, DescribedField& f) {
    // The reset in readField left both at 0, and a scale of 0 would wipe out every raw value, so
    // the defaults are set before the optional keys are read.
    f.scale = 1;
    f.add = 0;
    if (const toml::node* n = t.get("scale"); n && !readNumber(r, *n, "scale", f.scale))
        return false;
    if (const toml::node* n = t.get("add"); n && !readNumber(r, *n, "add", f.add)) return false;
    if (const toml::node* n = t.get("unit")) {
        const std::string* s = readString(r, *n, "unit");
        if (s == nullptr) return false;
        // The limit counts bytes, not characters: "°C" takes three. The unsigned loop variable
        // lets UTF-8 bytes through while control characters, NUL among them, are refused.
        bool ok = s->size() <= FIELD_UNIT_MAX;
        for (unsigned char c : *s) ok = ok && c >= 0x20 && c != 0x7f;
        if (!ok) {
            return fail(r, *n, "unit \"%s\" must be at most %zu bytes, without control characters",
                        s->c_str(), FIELD_UNIT_MAX);
        }
        memcpy(f.unit, s->c_str(), s->size() + 1);
    }
    return true;
}

// offset, type and bit or length of a field of a binary kind.
bool readPlace(Report& r, const toml::table& t, DescribedField& f) {
    const toml::node* offset = t.get("offset");
    const toml::node* type = t.get("type");
    if (offset == nullptr) return fail(r, t, "offset is missing");
    if (type == nullptr) return fail(r, t, "type is missing");
    long v = 0;
    if (!readInt(r, *offset, "offset", 0, OFFSET_MAX, v)) return false;
    f.offset = static_cast<u8>(v);
    const std::string* s = readString(r, *type, "type");
    if (s == nullptr) return false;
    const TypeName* found = nullptr;
    for (const TypeName& tn : kTypes) found = found ? found : (*s == tn.name ? &tn : nullptr);
    if (found == nullptr) return fail(r, *type, "unknown type \"%s\"", s->c_str());
    f.type = found->type;
    const toml::node* bit = t.get("bit");
    const toml::node* length = t.get("length");
    const bool isBool = f.type == FieldType::Bool, isText = f.type == FieldType::Text;
    // A key that the type would ignore is an error, so a wrong `type` beside a `bit` or `length`
    // does not go unnoticed.
    if (bit && !isBool) return fail(r, *bit, "bit belongs to type \"bool\" only");
    if (length && !isText) return fail(r, *length, "length belongs to type \"text\" only");
    if (isBool && bit == nullptr) return fail(r, t, "type \"bool\" needs a bit (0 to 7)");
    if (isText && length == nullptr)
        return fail(r, t, "type \"text\" needs a length (1 to %zu)", FIELD_TEXT_MAX);
    if (bit) {
        if (!readInt(r, *bit, "bit", 0, 7, v)) return false;
        f.bit = static_cast<u8>(v);
    }
    size_t size = found->size;
    if (length) {
        if (!readInt(r, *length, "length", 1, static_cast<long>(FIELD_TEXT_MAX), v)) return false;
        f.length = static_cast<u8>(v);
        size = f.length;
    }
    // The sum is made in size_t and cannot wrap as a u8 would. A u32le at offset 251 ends at byte
    // 255 and passes; at 252 it would need 256 bytes and fails.
    if (f.offset + size > PAYLOAD_MAX) {
        return fail(r, *offset,
                    "offset %u with %zu bytes reaches past the largest payload (%zu bytes)",
                    f.offset, size, PAYLOAD_MAX);
    }
    return true;
}

// Fills the next free slot of d.fields. The capacity check has to come before the slot is touched,
// since at BOARD_FIELDS_MAX there is none left.
bool readField(Report& r, const toml::node& node, BoardDescription& d, PacketKind& k) {
    const toml::table* t = node.as_table();
    if (t == nullptr) return fail(r, node, "field must be [[packet.field]] tables");
    if (d.fieldCount == BOARD_FIELDS_MAX) {
        return fail(r, node, "more than %d [[packet.field]] tables in the file", BOARD_FIELDS_MAX);
    }
    static const char* const binaryKeys[] = {"name",   "offset", "type", "bit",
                                             "length", "scale",  "add",  "unit"};
    static const char* const textKeys[] = {"name", "scale", "add", "unit"};
    // Keys no field may have are refused first, whatever the kind. The narrower list for text
    // kinds is checked after readName, so that its error can name the field.
    if (!onlyKnownKeys(r, *t, binaryKeys, std::size(binaryKeys), " in [[packet.field]]"))
        return false;
    DescribedField& f = d.fields[d.fieldCount];
    f = DescribedField();
    if (!readName(r, *t, d, k, f)) return false;
    // In a text kind, a field only lends its unit, scale and add to the pair of its name.
    if (k.text &&
        !onlyKnownKeys(r, *t, textKeys, std::size(textKeys),
                       ": a field of a text packet takes only name, unit, scale and add")) {
        return false;
    }
    // A text kind skips readPlace, so type, offset, bit and length stay at the zeros of the reset.
    if (!readLent(r, *t, f) || (!k.text && !readPlace(r, *t, f))) return false;
    // Both counts move together, only after full success. This keeps the fields of a kind
    // contiguous, from firstField for fieldCount entries.
    ++d.fieldCount;
    ++k.fieldCount;
    return true;
}

// The kind's own keys (before its fields: `format` decides what a field may have).
bool readKindKeys(Report& r, const toml::table& t, PacketKind& k) {
    static const char* const keys[] = {"from", "to", "match", "format", "field"};
    if (!onlyKnownKeys(r, t, keys, std::size(keys), " in [[packet]]")) return false;
    const toml::node* from = t.get("from");
    const toml::node* to = t.get("to");
    if (from == nullptr && to == nullptr) return fail(r, t, "[[packet]] needs from, to or both");
    if (from && !readAddress(r, *from, "from", k.from)) return false;
    if (to && !readAddress(r, *to, "to", k.to)) return false;
    k.hasFrom = from != nullptr;
    k.hasTo = to != nullptr;
    // Rebuilt from the bytes rather than copied from the file, so "01.02.1A.05" is filed as
    // "01.02.1a.05" and both spellings name the same source.
    if (k.hasFrom) addressText(k.from, k.fromText);
    if (const toml::node* m = t.get("match"); m && !readMatch(r, *m, k)) return false;
    if (const toml::node* format = t.get("format")) {
        const std::string* s = readString(r, *format, "format");
        if (s == nullptr) return false;
        if (*s != "text")
            return fail(r, *format, "format \"%s\" is unknown: only \"text\" is", s->c_str());
        k.text = true;
    }
    return true;
}

// Reads one [[packet]] table into the next free slot of d.kinds. The kind's own keys go first
// because readField depends on k.text.
bool readKind(Report& r, const toml::node& node, BoardDescription& d) {
    const toml::table* t = node.as_table();
    if (t == nullptr) return fail(r, node, "packet must be [[packet]] tables");
    if (d.kindCount == BOARD_KINDS_MAX)
        return fail(r, node, "more than %d [[packet]] tables", BOARD_KINDS_MAX);
    PacketKind& k = d.kinds[d.kindCount];
    k = PacketKind();
    // The kind's fields start where those of the kinds before it end: after a first kind with
    // three fields, the second has firstField 3.
    k.firstField = static_cast<u16>(d.fieldCount);
    if (!readKindKeys(r, *t, k)) return false;
    if (const toml::node* fields = t->get("field")) {
        const toml::array* a = fields->as_array();
        // A header in single brackets, [packet.field], gives a table instead of an array and ends
        // here.
        if (a == nullptr) return fail(r, *fields, "field must be [[packet.field]] tables");
        for (const toml::node& f : *a) {
            if (!readField(r, f, d, k)) return false;
            // Without this, a later error about the packet itself would be blamed on the last
            // field read.
            r.what[0] = '\0';
        }
    }
    if (!k.text && k.fieldCount == 0) {
        return fail(r, *t, "a binary [[packet]] needs at least one [[packet.field]]");
    }
    ++d.kindCount;
    return true;
}

}  // namespace

bool parseBoardDescription(const char* text, size_t len, const char* name, BoardDescription& out,
                           char* error, size_t room) {
    // Clears whatever an earlier read left in `out`, so no old kinds or counts mix with the new
    // ones.
    out = BoardDescription();
    Report r{name, error, room, ""};
    if (room > 0) error[0] = '\0';
    toml::table root;
    // toml::parse reports bad syntax by throwing. The exception is turned into the same one-line
    // error and false as the checks below, so callers have one way to see failure.
    try {
        root = toml::parse(std::string_view(text, len), std::string_view(name));
    } catch (const toml::parse_error& e) {
        // description() gives a string view, which need not be terminated; the copy makes it fit
        // for %s.
        const std::string why(e.description());
        snprintf(error, room, "%s:%u: %s", name, static_cast<unsigned>(e.source().begin.line),
                 why.c_str());
        if (room > 0) oneLine(error);
        return false;
    }
    static const char* const keys[] = {"packet"};
    if (!onlyKnownKeys(r, root, keys, 1, ": the file holds only [[packet]] tables")) return false;
    const toml::node* packets = root.get("packet");
    if (packets == nullptr) return true;
    const toml::array* a = packets->as_array();
    if (a == nullptr) return fail(r, *packets, "packet must be [[packet]] tables");
    for (const toml::node& k : *a) {
        if (!readKind(r, k, out)) return false;
    }
    return true;
}

bool readBoardDescription(const char* path, BoardDescription& out, char* error, size_t room) {
    const char* why = nullptr;
    FILE* f = openRegularFile(path, &why);
    if (f == nullptr) {
        snprintf(error, room, "%s: cannot be read: %s", path, why);
        return false;
    }
    // Gathers the file in chunks, so its size need not be known beforehand. The length is passed
    // on with the data, so a NUL byte in the file does not cut the text short.
    std::string text;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) text.append(chunk, n);
    // errno is saved before fclose, which may change it. fread returns 0 both at the end of the
    // file and on an error, and ferror tells the two apart.
    const int failed = ferror(f) ? errno : 0;
    fclose(f);
    if (failed != 0) {
        snprintf(error, room, "%s: cannot be read: %s", path, strerror(failed));
        return false;
    }
    return parseBoardDescription(text.data(), text.size(), path, out, error, room);
}

// Two digits a byte and three dots make 11 characters, which with the terminator fill ADDRESS_TEXT
// exactly. Letters come out in lower case.
void addressText(const u8 a[4], char* out) {
    snprintf(out, ADDRESS_TEXT, "%02x.%02x.%02x.%02x", a[0], a[1], a[2], a[3]);
}
