// WebSocket (RFC 6455, server side): the handshake at the end of a head, the session's login
// and its end, and the control frames it sends; the frame reader has a file of its own.
// Relies on OpenSSL's SHA-1 and Base64 for the accept value.
// SHA1_Init and friends are marked deprecated in OpenSSL 3 in favour of EVP, whose
// allocations we avoid; they remain part of the library.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "HttpWebSocket.h"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "Http.h"
#include "livefeed.h"
#include "stats.h"

namespace {
const char kWebSocketGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
const char kPushProtocolLine[] = "Sec-WebSocket-Protocol: " PUSH_SUBPROTOCOL "\r\n";
const u8 kPolicyViolation[2] = {0x03, 0xF0};  // close status 1008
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

bool WebSocketSession::handshake() {
    HttpRequest& r = slot.request;
    slot.files.abortUpload();  // the target's file is neither served nor stored on an upgrade
    slot.files.closeFile();
    if (r.webKeyLen <= 0) {  // missing, empty or too long: no accept value can be made
        r.upgrade = Upgrade::None;
        r.replyCode = Reply::BadRequest;
        slot.contentType = ContentType::TextPlain;  // not the type of the target it did not serve
        return false;
    }
    // A subscriber gets every packet from its handshake on: it subscribes before the answer
    // leaves, holding its socket until the answer is out, so what comes meanwhile waits in
    // its backlog and is pushed behind the answer, never before or into it.
    if (r.wantsPush) {
        pushSub = liveFeed().subscribe(slot.fd);
        if (pushSub < 0) {  // no live view to give: the client may poll instead
            r.upgrade = Upgrade::None;
            r.replyCode = Reply::ServiceUnavailable;
            slot.contentType = ContentType::TextPlain;
            return false;
        }
    }
    mayControl = r.role == ROLE_CONTROL;
    if (loginRequired()) publishLogin();
    count(stats.upgrades);
    char accept[32];
    webSocketAccept(r.webKey, static_cast<size_t>(r.webKeyLen), accept);
    char answer[200];
    const int n = snprintf(answer, sizeof answer,
                           "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                           "Connection: Upgrade\r\nSec-WebSocket-Accept: %s\r\n%s\r\n",
                           accept, r.wantsPush ? kPushProtocolLine : "");
    slot.tcpReplyBinary(answer, static_cast<u32>(n));
    slot.doSend();  // the client sends no frame before it has the whole answer
    liveFeed().releaseWire(pushSub);
    slot.board.releaseBuffers();
    resetFrames();
    r.contentLength = 0;  // what follows the head is frames
    r.state = ParseState::RequestLine;
    r.upgrade = Upgrade::Open;
    process();  // frames that came right behind the head
    return true;
}

void WebSocketSession::end() {
    liveFeed().unsubscribe(pushSub);  // before the socket closes: the push thread writes on it
    pushSub = -1;
    MutexLock lock(loginMu);  // before the socket closes: recheckLogin wakes its read
    wsRole = ROLE_NONE;
    loginRevoked = false;
}

bool WebSocketSession::pushBehind() const { return liveFeed().peerBehind(pushSub); }

void WebSocketSession::publishLogin() {
    MutexLock lock(loginMu);
    wsLogin = slot.request.login;
    wsRole = slot.request.role;
    revokeIfLapsed();
}

void WebSocketSession::recheckLogin() {
    MutexLock lock(loginMu);
    revokeIfLapsed();
}

void WebSocketSession::revokeIfLapsed() {
    if (wsRole == ROLE_NONE || currentRole(wsLogin) >= wsRole) return;
    loginRevoked = true;
    // The read returns at once; its thread, not this one, writes the close.
    shutdown(slot.fd, SHUT_RD);
}

bool WebSocketSession::endAsked() {
    if (!loginRevoked.load()) return false;
    close(kPolicyViolation, 2);
    return true;
}

void WebSocketSession::sendControl(u8 code, const u8* payload, u8 len) {
    // A subscriber's socket also carries pushed messages: the frame goes between them.
    // A message cut short: framing is lost.
    if (!liveFeed().holdWire(pushSub)) slot.sendFailed = true;
    const u8 head[2] = {code, len};
    slot.tcpReplyBinary(reinterpret_cast<const char*>(head), 2);
    slot.queueMore(reinterpret_cast<const char*>(payload), len);
    slot.doSend();
    liveFeed().releaseWire(pushSub);
}

void WebSocketSession::close(const u8* payload, u8 len) {
    sendControl(0x88, payload, len);
    slot.closeSession();
    slot.inLen = 0;  // whatever came behind is never read
}

void WebSocketSession::fail() {
    static const u8 protocolError[2] = {0x03, 0xEA};  // status 1002
    close(protocolError, 2);
}
