// WebSocket (RFC 6455, server side): the handshake at the end of a head, the frame reader
// that feeds data payload to the record reader, and the control frames. Relies on OpenSSL's
// SHA-1 and Base64 for the accept value.
// SHA1_Init and friends are marked deprecated in OpenSSL 3 in favour of EVP, whose
// allocations we avoid; they remain part of the library.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "Http.h"
#include "livefeed.h"
#include "stats.h"

namespace {
const char kWebSocketGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
const char kPushProtocolLine[] = "Sec-WebSocket-Protocol: " PUSH_SUBPROTOCOL "\r\n";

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

void webSocketAccept(const char* key, size_t len, char* accept) {
    if (len > MAX_WEBKEY_LEN) len = MAX_WEBKEY_LEN;
    char text[MAX_WEBKEY_LEN + sizeof kWebSocketGuid];
    memcpy(text, key, len);
    memcpy(text + len, kWebSocketGuid, sizeof kWebSocketGuid - 1);
    // The low-level digest works on a context on our stack: unlike EVP, it allocates
    // nothing and sets up no per-thread library state, which OpenSSL's exit handler and a
    // connection thread ending at the same moment would both free.
    u8 digest[SHA_DIGEST_LENGTH];
    SHA_CTX ctx;
    SHA1_Init(&ctx);
    SHA1_Update(&ctx, text, len + sizeof kWebSocketGuid - 1);
    SHA1_Final(digest, &ctx);
    EVP_EncodeBlock(reinterpret_cast<u8*>(accept), digest, SHA_DIGEST_LENGTH);
}

bool Http::handshake() {
    abortUpload();  // the target's file is neither served nor stored on an upgrade
    if (fh >= 0) close(fh);
    fh = -1;
    if (webKeyLen <= 0) {  // missing, empty or too long: no accept value can be made
        upgrade = Upgrade::None;
        replyCode = Reply::BadRequest;
        contentType = ContentType::TextPlain;  // not the type of the target it did not serve
        return false;
    }
    // A subscriber gets every packet from its handshake on: it subscribes before the answer
    // leaves, holding its socket until the answer is out, so what comes meanwhile waits in
    // its backlog and is pushed behind the answer, never before or into it.
    if (wantsPush) {
        pushSub = liveFeed().subscribe(fd);
        if (pushSub < 0) {  // no live view to give: the client may poll instead
            upgrade = Upgrade::None;
            replyCode = Reply::ServiceUnavailable;
            contentType = ContentType::TextPlain;
            return false;
        }
    }
    mayControl = role == ROLE_CONTROL;
    if (loginRequired()) publishLogin();
    count(stats.upgrades);
    char accept[32];
    webSocketAccept(webKey, static_cast<size_t>(webKeyLen), accept);
    char answer[200];
    const int n = snprintf(answer, sizeof answer,
                           "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                           "Connection: Upgrade\r\nSec-WebSocket-Accept: %s\r\n%s\r\n",
                           accept, wantsPush ? kPushProtocolLine : "");
    tcpReplyBinary(answer, static_cast<u32>(n));
    doSend();  // the client sends no frame before it has the whole answer
    liveFeed().releaseWire(pushSub);
    releaseBuffers();
    resetFrames();
    httpState = ParseState::RequestLine;
    upgrade = Upgrade::Open;
    processWebSocket();  // frames that came right behind the head
    return true;
}

void Http::resetFrames() {
    contentLength = 0;
    memset(mask, 0, sizeof mask);
    finFrame = 0;
    wsPos = 0;
    wsInMessage = 0;
    wsText = 0;
    utf8 = Utf8Check();
}

void Http::processWebSocket() {
    for (;;) {
        if (contentLength > 0) {
            if (inLen == 0) return;
            takePayload();
        } else if (!takeFrame()) {
            return;
        }
    }
}

void Http::takePayload() {
    if (!mayControl || loginRevoked.load()) {  // refused, not dropped in silence
        static const u8 policyViolation[2] = {0x03, 0xF0};  // status 1008
        closeWebSocket(policyViolation, 2);
        return;
    }
    const u16 n = contentLength < inLen ? static_cast<u16>(contentLength) : inLen;
    for (u16 i = 0; i < n; ++i) inBuf[i] ^= mask[(wsPos + i) & 3];
    if (!textFits(inBuf, n)) {  // none of these bytes reaches the board
        closeWebSocket(kNotUtf8, 2);
        return;
    }
    wsPos += n;
    // Consumes all n bytes (they are within contentLength and inLen), unless no buffer
    // comes in time: the records behind could not be delivered either.
    if (!getDataForSerial()) {
        static const u8 tryAgainLater[2] = {0x03, 0xF5};  // status 1013
        closeWebSocket(tryAgainLater, 2);
    }
}

int Http::frameHeader(u8* opcode, u64* len) {
    // Each byte is judged as soon as it is there: a bad frame fails without waiting.
    if (inLen < 1) return 0;
    if (!firstByteFits(inBuf[0], wsInMessage != 0)) return -1;
    if (inLen < 2) return 0;
    const u8 op = inBuf[0] & 0x0F;
    if (!secondByteFits(op, inBuf[1])) return -1;
    const u8 len7 = inBuf[1] & 0x7F;
    const int extra = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
    const int size = 2 + extra + 4;
    if (inLen < size) return 0;
    u64 n = len7;
    if (extra > 0) {
        n = 0;
        for (int i = 0; i < extra; ++i) n = n << 8 | inBuf[2 + i];
    }
    if (n >> 63) return -1;  // RFC 6455: the most significant bit must be 0
    memcpy(mask, inBuf + 2 + extra, 4);
    finFrame = inBuf[0] >> 7;
    *opcode = op;
    *len = n;
    return size;
}

bool Http::takeFrame() {
    u8 op = 0;
    u64 len = 0;
    const int size = frameHeader(&op, &len);
    if (size < 0) failWebSocket();
    if (size <= 0) return false;
    if ((op & 8) == 0) {  // data: the payload follows as records, possibly over many reads
        inLen = static_cast<u16>(inLen - size);
        cutBuf(static_cast<u16>(size));
        contentLength = len;
        wsPos = 0;
        wsInMessage = finFrame ? 0 : 1;  // FIN clear opens or goes on with a message
        if (op != 0) {                   // a new message
            wsText = op == 1;
            utf8 = Utf8Check();
        }
        if (len == 0 && !textFits(nullptr, 0)) {  // an empty last frame ends a cut character
            closeWebSocket(kNotUtf8, 2);
            return false;
        }
        return true;
    }
    return takeControl(size, op, static_cast<u8>(len));  // a control payload is at most 125
}

bool Http::takeControl(int size, u8 op, u8 len) {
    const u16 total = static_cast<u16>(size + len);
    if (inLen < total) return false;
    u8* payload = inBuf + size;
    for (u8 i = 0; i < len; ++i) payload[i] ^= mask[i & 3];
    if (op == 8) {
        Utf8Check reason = Utf8Check();
        if (len >= 2 && !sendableCloseCode(static_cast<u16>(payload[0] << 8 | payload[1]))) {
            failWebSocket();
        } else if (len > 2 && (!utf8Goes(reason, payload + 2, len - 2) || reason.need != 0)) {
            closeWebSocket(kNotUtf8, 2);  // RFC 6455 8.1: a reason that is no UTF-8 fails
        } else {
            // RFC 6455 has the server end the TCP connection once it has answered a close:
            // the client waits for that end, and the slot is free for the next client.
            // Whatever the client sent behind its close is never read.
            closeWebSocket(payload, len);
        }
        return false;
    }
    // A subscriber's socket may be full for long with records it reads slowly: the push
    // thread sends its answer when there is room, and this thread never waits for it.
    if (op == 9 && pushSub >= 0) liveFeed().pong(pushSub, payload, len);
    if (op == 9 && pushSub < 0) sendControl(0x8A, payload, len);
    inLen = static_cast<u16>(inLen - total);
    cutBuf(total);
    return true;
}

bool Http::textFits(const u8* p, u64 n) {
    if (!wsText) return true;
    if (!utf8Goes(utf8, p, n)) return false;
    return !(finFrame && n == contentLength && utf8.need != 0);
}

void Http::sendControl(u8 code, const u8* payload, u8 len) {
    // A subscriber's socket also carries pushed messages: the frame goes between them.
    if (!liveFeed().holdWire(pushSub)) sendFailed = true;  // a message cut short: framing is lost
    const u8 head[2] = {code, len};
    tcpReplyBinary(reinterpret_cast<const char*>(head), 2);
    queueMore(reinterpret_cast<const char*>(payload), len);
    doSend();
    liveFeed().releaseWire(pushSub);
}

void Http::closeWebSocket(const u8* payload, u8 len) {
    sendControl(0x88, payload, len);
    closeSession();
    inLen = 0;  // whatever came behind is never read
}

void Http::failWebSocket() {
    static const u8 protocolError[2] = {0x03, 0xEA};  // status 1002
    closeWebSocket(protocolError, 2);
}
