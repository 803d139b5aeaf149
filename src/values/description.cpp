#include "description.h"

#include <cstdio>

bool parseBoardDescription(const char*, size_t, const char* name, BoardDescription& out, char* error,
                           size_t room) {
    out = BoardDescription();
    snprintf(error, room, "%s: not read yet", name);
    return false;
}

bool readBoardDescription(const char* path, BoardDescription& out, char* error, size_t room) {
    return parseBoardDescription("", 0, path, out, error, room);
}

void addressText(const u8 a[4], char* out) {
    snprintf(out, ADDRESS_TEXT, "%02x.%02x.%02x.%02x", a[0], a[1], a[2], a[3]);
}
