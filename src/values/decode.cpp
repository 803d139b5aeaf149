#include "decode.h"

int decodePacket(const BoardDescription&, const u8*, const u8*, bool, const u8*, u8, DecodedPacket& out) {
    out.kind = -1;
    out.count = 0;
    return 0;
}
