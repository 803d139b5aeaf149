#pragma once
// The WebSocket session of a connection (RFC 6455, server side): the handshake at the end of
// a head, the frame reader that feeds data payload to the board endpoint, the control frames,
// and the login the session opened with.
#include <atomic>

#include "Access.h"
#include "HttpTypes.h"
#include "sync.h"

class Http;

// Writes the 28-character WebSocket accept value for the client key `key` (`len` bytes, at
// most MAX_WEBKEY_LEN are used) and a terminating zero into `accept` (29 bytes).
void webSocketAccept(const char* key, size_t len, char* accept);

// Where a UTF-8 check stands between two pieces of a text: the continuation bytes still due,
// and the range the next one must fall in.
struct Utf8Check {
    u8 need;
    u8 lo;
    u8 hi;
};

class WebSocketSession {
  public:
    explicit WebSocketSession(Http& slot) : slot(slot) {}
    // At the end of a head that asked for the upgrade: answers "101 Switching Protocols" and
    // enters WebSocket mode, reading any frames behind the head; returns true. Without a
    // usable key sets Reply::BadRequest, drops the upgrade and returns false.
    bool handshake();
    // Frame reader: consumes whole frames and data payload from the front of the slot's inBuf,
    // feeding data payload to the board endpoint and answering ping and close; leaves an
    // incomplete header or control frame in inBuf. Fails the connection on a bad frame and
    // ends it once a close is answered.
    void process();
    // Returns the frame reader to "between frames, no message open": at the handshake and when
    // the connection ends, so the slot's next connection starts clean.
    void resetFrames();
    // On the connection's thread as it ends, before its socket closes: leaves the live view
    // and withdraws the published login.
    void end();
    // A revoked login asked the session to end: closes it with status 1008 and returns true.
    bool endAsked();
    // Any thread, after the logins were reloaded: see Http::recheckLogin.
    void recheckLogin();
    // Whether the live view still holds bytes for this subscriber on its socket.
    bool pushBehind() const;
    // Sends a close frame carrying `len` (at most 125) payload bytes and ends the connection;
    // nothing left in inBuf is read.
    void close(const u8* payload, u8 len);

  private:
    // Parses the frame header at the front of inBuf. Returns its size (opcode and payload
    // length in `opcode` and `len`, mask fields set), 0 while incomplete, -1 for a frame
    // that must fail the connection. Consumes nothing.
    int frameHeader(u8* opcode, u64* len);
    // Takes one header, or one whole control frame, off the front of inBuf; false while
    // incomplete. A bad frame fails the connection.
    bool takeFrame();
    // Answers the control frame whose `size`-byte header starts inBuf once its `len` payload
    // bytes are there, and removes it; false while incomplete or when the connection ended.
    bool takeControl(int size, u8 op, u8 len);
    // Unmasks the data payload at the front of inBuf and hands it to the board endpoint; a
    // text message's payload that is no UTF-8 fails the connection with status 1007 first.
    void takePayload();
    // Whether the `n` payload bytes at `p` go on the current message as UTF-8 should: always
    // for a binary one; for a text one, when they do and, if they end its last frame, end a
    // character.
    bool textFits(const u8* p, u64 n);
    // Flushes pending output, then sends an unmasked control frame (`code` is its first
    // byte) carrying `len` (at most 125) payload bytes.
    void sendControl(u8 code, const u8* payload, u8 len);
    // Sends a close frame with status 1002 (protocol error) and ends the connection.
    void fail();
    // Publishes the request's login as the session's and checks it against the table in
    // force, which a reload may have replaced since the request's check.
    void publishLogin();
    // Marks the login revoked and wakes the connection's read when the published login no
    // longer holds its role.
    void revokeIfLapsed() REQUIRES(loginMu);

    Http& slot;
    u64 payloadLeft = 0;      // payload bytes of the current data frame still expected
    u8 mask[4] = {};          // masking key of the current frame
    bool finFrame = false;    // FIN of the current frame: clear on a data frame opens a message
    u64 pos = 0;              // payload bytes of the current data frame already unmasked
    bool inMessage = false;   // a data frame with FIN clear opened a message; a final
                              // continuation ends it
    bool text = false;        // the current message is text: its payload must be UTF-8
    Utf8Check utf8{};         // the check of the current text message so far
    int pushSub = -1;         // subscriber handle in the live view, -1 when none
    bool mayControl = false;  // data frames may carry records to the board

    // The login of the session, for recheckLogin: published at the handshake and withdrawn in
    // end, both on the connection's thread, and only while the socket is its own.
    Mutex loginMu;
    Login wsLogin GUARDED_BY(loginMu);
    u8 wsRole GUARDED_BY(loginMu) = ROLE_NONE;  // ROLE_NONE: nothing published
    std::atomic<bool> loginRevoked{false};      // read by the connection's thread
};
