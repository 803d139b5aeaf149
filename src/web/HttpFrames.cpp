// The WebSocket frame reader (RFC 6455): frame headers judged byte by byte, data payload
// unmasked and fed to the board endpoint, text checked as UTF-8, and the control frames a
// client sends answered.
#include <cstring>

#include "Http.h"
#include "HttpWebSocket.h"
#include "livefeed.h"

namespace {

bool knownOpcode(u8 op) { return op <= 2 || (op >= 8 && op <= 10); }

// No extension is negotiated, so every reserved bit must be clear. A control frame comes
// whole; a continuation only goes on an open message, which no new data frame may interrupt.
bool firstByteFits(u8 b, bool inMessage) {
    const u8 op = b & 0x0F;
    if ((b & 0x70) != 0 || !knownOpcode(op)) return false;
    if (op & 8) return (b & 0x80) != 0;
    return (op == 0) == inMessage;
}

// A client masks every frame (RFC 6455 5.1); a control payload fits 125 bytes, and a close
// payload is empty or starts with a 2-byte status code.
bool secondByteFits(u8 op, u8 b) {
    const u8 len7 = b & 0x7F;
    if ((b & 0x80) == 0) return false;
    if (op == 8 && len7 == 1) return false;
    return (op & 8) == 0 || len7 <= 125;
}

// Status codes that a peer may put in a close frame (RFC 6455 7.4): 1004 is reserved, 1005,
// 1006 and 1015 only report local conditions, and 1016 to 2999 are kept for future use.
bool sendableCloseCode(u16 code) {
    if (code >= 1000 && code <= 1003) return true;
    if (code >= 1007 && code <= 1014) return true;
    return code >= 3000 && code <= 4999;
}

const u8 kNotUtf8[2] = {0x03, 0xEF};  // close status 1007: a text that is no UTF-8

// Takes `n` more bytes of a text into `c`; false at the first byte that cannot be UTF-8
// there (RFC 3629: no overlong form, no surrogate, nothing above U+10FFFF).
bool utf8Goes(Utf8Check& c, const u8* p, u64 n) {
    for (u64 i = 0; i < n; ++i) {
        const u8 b = p[i];
        if (c.need > 0) {
            if (b < c.lo || b > c.hi) return false;
            --c.need;
            c.lo = 0x80;
            c.hi = 0xBF;
        } else if (b >= 0x80) {
            // A continuation byte here, a lead of an overlong form (C0, C1) or of a point
            // past U+10FFFF cannot be; E0, ED, F0 and F4 narrow their next byte's range.
            if (b < 0xC2 || b > 0xF4) return false;
            c.need = b < 0xE0 ? 1 : b < 0xF0 ? 2 : 3;
            c.lo = b == 0xE0 ? 0xA0 : b == 0xF0 ? 0x90 : 0x80;
            c.hi = b == 0xED ? 0x9F : b == 0xF4 ? 0x8F : 0xBF;
        }
    }
    return true;
}
}  // namespace

void WebSocketSession::resetFrames() {
    payloadLeft = 0;
    memset(mask, 0, sizeof mask);
    finFrame = 0;
    pos = 0;
    inMessage = 0;
    text = 0;
    utf8 = Utf8Check();
}

void WebSocketSession::process() {
    for (;;) {
        if (payloadLeft > 0) {
            if (slot.inLen == 0) return;
            takePayload();
        } else if (!takeFrame()) {
            return;
        }
    }
}

void WebSocketSession::takePayload() {
    if (!mayControl || loginRevoked.load()) {               // refused, not dropped in silence
        static const u8 policyViolation[2] = {0x03, 0xF0};  // status 1008
        close(policyViolation, 2);
        return;
    }
    const u16 n = payloadLeft < slot.inLen ? static_cast<u16>(payloadLeft) : slot.inLen;
    for (u16 i = 0; i < n; ++i) slot.inBuf[i] ^= mask[(pos + i) & 3];
    if (!textFits(slot.inBuf, n)) {  // none of these bytes reaches the board
        close(kNotUtf8, 2);
        return;
    }
    pos += n;
    // Consumes all n bytes (they are within payloadLeft and slot.inLen), unless no buffer
    // comes in time: the records behind could not be delivered either.
    if (!slot.board.take(payloadLeft)) {
        static const u8 tryAgainLater[2] = {0x03, 0xF5};  // status 1013
        close(tryAgainLater, 2);
    }
}

int WebSocketSession::frameHeader(u8* opcode, u64* len) {
    // Each byte is judged as soon as it is there: a bad frame fails without waiting.
    if (slot.inLen < 1) return 0;
    if (!firstByteFits(slot.inBuf[0], inMessage != 0)) return -1;
    if (slot.inLen < 2) return 0;
    const u8 op = slot.inBuf[0] & 0x0F;
    if (!secondByteFits(op, slot.inBuf[1])) return -1;
    const u8 len7 = slot.inBuf[1] & 0x7F;
    const int extra = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
    const int size = 2 + extra + 4;
    if (slot.inLen < size) return 0;
    u64 n = len7;
    if (extra > 0) {
        n = 0;
        for (int i = 0; i < extra; ++i) n = n << 8 | slot.inBuf[2 + i];
    }
    if (n >> 63) return -1;  // RFC 6455: the most significant bit must be 0
    memcpy(mask, slot.inBuf + 2 + extra, 4);
    finFrame = slot.inBuf[0] >> 7;
    *opcode = op;
    *len = n;
    return size;
}

bool WebSocketSession::takeFrame() {
    u8 op = 0;
    u64 len = 0;
    const int size = frameHeader(&op, &len);
    if (size < 0) fail();
    if (size <= 0) return false;
    if ((op & 8) == 0) {  // data: the payload follows as records, possibly over many reads
        slot.consume(static_cast<u16>(size));
        payloadLeft = len;
        pos = 0;
        inMessage = finFrame ? 0 : 1;  // FIN clear opens or goes on with a message
        if (op != 0) {                 // a new message
            text = op == 1;
            utf8 = Utf8Check();
        }
        if (len == 0 && !textFits(nullptr, 0)) {  // an empty last frame ends a cut character
            close(kNotUtf8, 2);
            return false;
        }
        return true;
    }
    return takeControl(size, op, static_cast<u8>(len));  // a control payload is at most 125
}

bool WebSocketSession::takeControl(int size, u8 op, u8 len) {
    const u16 total = static_cast<u16>(size + len);
    if (slot.inLen < total) return false;
    u8* payload = slot.inBuf + size;
    for (u8 i = 0; i < len; ++i) payload[i] ^= mask[i & 3];
    if (op == 8) {
        Utf8Check reason = Utf8Check();
        if (len >= 2 && !sendableCloseCode(static_cast<u16>(payload[0] << 8 | payload[1]))) {
            fail();
        } else if (len > 2 && (!utf8Goes(reason, payload + 2, len - 2) || reason.need != 0)) {
            close(kNotUtf8, 2);  // RFC 6455 8.1: a reason that is no UTF-8 fails
        } else {
            // RFC 6455 has the server end the TCP connection once it has answered a close:
            // the client waits for that end, and the slot is free for the next client.
            // Whatever the client sent behind its close is never read.
            close(payload, len);
        }
        return false;
    }
    // A subscriber's socket may be full for long with records it reads slowly: the push
    // thread sends its answer when there is room, and this thread never waits for it.
    if (op == 9 && pushSub >= 0) liveFeed().pong(pushSub, payload, len);
    if (op == 9 && pushSub < 0) sendControl(0x8A, payload, len);
    slot.consume(total);
    return true;
}

bool WebSocketSession::textFits(const u8* p, u64 n) {
    if (!text) return true;
    if (!utf8Goes(utf8, p, n)) return false;
    return !(finFrame && n == payloadLeft && utf8.need != 0);
}
