#pragma once
// HTTP/1.1 connection: in-place request reader, dispatcher and response framing.
#include <limits.h>
#include <sys/types.h>

#include <atomic>

#include "Access.h"
#include "HttpTypes.h"
#include "Slot.h"
#include "boardrecords.h"
#include "boot.h"
#include "bufqueue.h"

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

class Http : public Slot {
  public:
    Http();
    ~Http() override;
    // Creates the ten connections and the listener on `port` of `address` (null: every IPv4
    // address) once; later calls do nothing. False when the listener cannot start (see
    // TcpListen::start).
    static bool initHttp(u16 port, const char* address = nullptr);
    // Returns the request state to its start, then ends the connection.
    void closeSession() override;
    // Any thread, after the logins were reloaded: a WebSocket whose login no longer holds
    // the role it opened with (its user gone, given another hash, or demoted) is asked to
    // end; its own thread then closes it with status 1008.
    void recheckLogin();

  protected:
    // Reads requests out of inBuf in place, answers them, and leaves an unfinished line or
    // body at the front of inBuf for the next call.
    void process() override;
    // While a request head is unfinished, the time left of its MAX_HEAD_MS; -1 otherwise.
    int readDeadlineMs() override;
    // The head was not whole in time: "408 Request Timeout", and the connection ends.
    void readDeadlinePassed() override;
    // A WebSocket whose login was revoked: closed with status 1008.
    bool endAsked() override;
    // An HTTP connection that answered a request and holds nothing of the next one.
    bool betweenRequests() override;
    // A live-view subscriber whose socket still holds bytes for it: its answers to pings may
    // wait behind them.
    bool silenceExcused() override;
    // Removes `count` bytes from the front of inBuf; the caller has already lowered inLen
    // to the number of bytes that remain behind them.
    void cutBuf(u16 count);

    // Response framing. The header block carries a six-digit length placeholder that is
    // patched while the block is still the last piece queued.
    void makeStartResponse(Reply response);
    // Status line and header block; a negative `length` announces a chunked body.
    void startBody(Reply reply, long long length);
    // Writes `len` into the placeholder of the block just queued; negative changes nothing.
    void markLength(long long len);
    // Patches the length of a body queued right behind the header block and sends it all.
    void endBody();
    void makeResponse(Reply response, const char* body);
    // Answers with the status text of `response` as the whole body.
    void makeDefaultResponse(Reply response);
    // One chunk holding the text `t`; an empty text is the last chunk, null sends nothing.
    void sendChunk(const char* t);
    // One chunk of `len` raw bytes; 0 sends nothing.
    void sendChunk(const char* t, u32 len);

    // Static files. Writes the web root ("w" when none was given) and `path` into `buf`
    // (room for 199 characters and a terminator); false, with nothing usable, when too long.
    bool makeFileName(char* buf, const char* path);
    // Opens the file of `path` under the web root into fh with `flags`, never blocking; only
    // a regular file is kept, and flength becomes its size.
    void openFile(const char* path, int flags);
    // Uploads change nothing until their head is accepted, and then replace the target whole.
    // prepareUpload walks the folders of `target` without following a link and keeps the last
    // one in uploadDir: Reply::Ok, Forbidden (a link on the way) or NotFound. beginUpload creates the
    // temporary file into fh, unnamed where the file system allows (false when it cannot);
    // finishUpload names it and renames it over the target (false when that fails, leaving the
    // target as it was); abortUpload removes whatever an unfinished upload made. Each ends with
    // uploadDir closed but the first two.
    Reply prepareUpload(char* target);
    bool beginUpload();
    // Links the unnamed upload into uploadDir under a hidden temporary name; false when it
    // cannot.
    bool nameUpload();
    bool finishUpload();
    void abortUpload();
    // Answers GET or HEAD with the open file: 200 OK, its exact length, FILE_BLOCK_BYTES blocks
    // written straight to the socket. Closes the file; a file that ends early (read error,
    // shrunk) ends the connection, since its announced length can no longer be met.
    void sendFile();
    // Stores the body bytes present into the upload's temporary file. A write error removes
    // it and marks the upload failed.
    void rcvFile();

    // Board endpoint. Turns input records at the front of inBuf into packets for the board,
    // as far as contentLength and the input allow; a partly received record stays in bufBuf
    // and buflen for the next call. May wait for a free buffer, at most MAX_BUFFER_WAIT
    // seconds for one record: false then, with the bytes taken so far consumed.
    bool getDataForSerial();
    // Long poll of GET/HEAD "/s": waits until lastGetTime for a packet, then answers GET with
    // every waiting packet as response records, and HEAD with the head of that answer, taking
    // nothing; sets Reply::BadGateway when none came. A client that has gone takes no packet, and
    // packets whose answer could not be sent at all go back to the head of the queue.
    void pollBoard();
    // Waits until a received packet waits (true) or lastGetTime has passed (false); woken by
    // the packet's arrival.
    bool waitForPackets();
    // False once the client has closed or reset its side.
    bool clientConnected();
    // Returns a held packet buffer and any collected packets to the pool.
    void releaseBuffers();
    // Target of a GET, HEAD or POST other than the board endpoint: chooses contentType and
    // handler and opens the file into fh. Returns Reply::Ok, Forbidden or NotFound.
    Reply resolveTarget(char* target);

    // GET or HEAD "/status" (as JSON) or "/metrics" (Prometheus' text format 0.0.4): the
    // figures of stats.h and of each subsystem, read without taking a lock, composed on the
    // stack and answered whole.
    void answerFigures(bool metrics);

    // WebSocket frame reader: consumes whole frames and data payload from the front of
    // inBuf, feeding data payload to the record reader and answering ping and close; leaves
    // an incomplete header or control frame in inBuf. Fails the connection on a bad frame and
    // ends it once a close is answered.
    void processWebSocket();

    ParseState httpState;
    Method httpMethod;
    ContentType contentType;
    long long flength;  // 64 bits: files of 2 GiB and more are served whole
    int fullLength;
    int fh;
    u16 contentLengthPosition;
    u64 contentLength;  // body bytes still expected; in WebSocket mode, of the frame's payload
    u8 mask[4];         // masking key of the current WebSocket frame
    u8 finFrame;        // FIN of the current WebSocket frame: clear on a data frame opens a message
    u16 buflen;
    Handler handler;
    BufHeader* bufBuf;
    u32 lastGetTime;
    Upgrade upgrade;
    u8 wantsPush;  // the upgrade offered the live-view subprotocol
    int pushSub;   // subscriber handle of this connection in WebSocket mode, -1 when none

    u64 wsPos;       // payload bytes of the current data frame already unmasked
    u8 wsInMessage;  // a data frame with FIN clear opened a message; a final continuation ends it
    u8 wsText;       // the current message is text: its payload must be UTF-8
    Utf8Check utf8;  // the check of the current text message so far

    u8 discardLine;        // the head's last line was cut: drop bytes up to its line end
    u8 closeWhenAnswered;  // end the connection once the request is answered and its body gone
    u8 connectionFlags;    // ConnectionFlag bits of the request in progress
    Reply replyCode;       // reply code of the request in progress
    Reply badFraming;      // reply code when the request's body cannot be framed, else Ok
    u8 headOpen;           // bytes of a request head came and the head is not whole yet
    u8 answeredOne;        // this connection has answered a request
    timespec headStart;    // when the first of them came
    u8 lengthSeen;         // the request had a content-length header
    int webKeyLen;         // length of webKey, 0 when absent, -1 when too long
    char webKey[MAX_WEBKEY_LEN + 1];
    Reply uploadFailed;   // reply code of a failed write into the upload (500, 507), else Ok; the
                          // rest of its body is dropped
    u8 outOfDescriptors;  // the last open of a file failed for want of descriptors
    char origin[ACCESS_ORIGIN_BYTES];  // the Origin header's value; see keepValue
    int originLen;
    char host[ACCESS_ORIGIN_BYTES];  // the Host header's value
    int hostLen;
    char authorization[ACCESS_CREDENTIAL_MAX + 1];  // the Authorization header's value
    int authLen;
    u8 role;        // what this request's login may do (ROLE_CONTROL without logins)
    u8 mayControl;  // in WebSocket mode: data frames may carry records to the board
    Login login;    // who this request's credentials log in as
    u8 askLogin;    // the answer carries WWW-Authenticate
    u8 accessDone;  // checkAccess ran for this request
    int uploadDir;  // folder of the upload's target, opened link by link; -1 when none
    char uploadName[NAME_MAX + 1];  // last segment of the upload's target
    char tmpName[NAME_MAX + 1];     // the upload's temporary name in uploadDir; "" when none
    u8 uploadOpen;                  // the upload's file is open, named or not
    BufQueue getQueue;  // packets collected by this connection's long poll, oldest first
    char defpath[77];   // the default target
    char newpath[777];  // a target ending in "/" with "index.htm" appended
    char fn[200];       // web root followed by the target

  private:
    // The login of a WebSocket, for recheckLogin: published at the handshake and withdrawn in
    // closeSession, both on the connection's thread, and only while the socket is its own.
    Mutex loginMu;
    Login wsLogin GUARDED_BY(loginMu);
    u8 wsRole GUARDED_BY(loginMu) = ROLE_NONE;  // ROLE_NONE: nothing published
    std::atomic<bool> loginRevoked{false};      // read by the connection's thread
    // Publishes this request's login as the WebSocket's and checks it against the table in
    // force, which a reload may have replaced since the request's check.
    void publishLogin();
    // Marks the login revoked and wakes the connection's read when the published login no
    // longer holds its role.
    void revokeIfLapsed() REQUIRES(loginMu);

    // Takes the complete lines at the front of inBuf until the head is complete (true) or
    // more bytes are needed (false); consumed bytes leave inBuf. A line that cannot fit the
    // input buffer is cut: its first MAX_LINE_STRING - 2 bytes are read as the line and the
    // rest, up to its line end, is dropped.
    bool readHead();
    // One line of `len` bytes, zero-terminated: request line in ParseState::RequestLine (empty ones
    // skipped), else a header line; true when it was the empty line that ends the head.
    bool takeLine(char* line, int len);
    // The start of every request and connection: nothing of an earlier one survives.
    void resetRequest();
    void requestLine(char* line);
    void headerLine(char* line);
    void contentLengthHeader(const char* value);
    // Writes `len` bytes straight to the socket; a write of 0 is retried after `pauseUs`.
    // False after a failed or timed-out send (the connection is then marked lost).
    bool writeRaw(const u8* data, size_t len, useconds_t pauseUs);
    // Runs the request's handler and answer once its head is complete. Returns false when
    // more input is needed, true when the next request may be parsed.
    bool dispatch();
    bool runHandler();

    // At the end of a head that asked for the upgrade: answers "101 Switching Protocols" and
    // enters WebSocket mode, reading any frames behind the head; returns true. Without a
    // usable key sets Reply::BadRequest, drops the upgrade and returns false.
    bool handshake();
    // Returns the frame reader to "between frames, no message open": at the handshake and when
    // the connection ends, so the slot's next connection starts clean.
    void resetFrames();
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
    // Unmasks the data payload at the front of inBuf and hands it to the record reader; a text
    // message's payload that is no UTF-8 fails the connection with status 1007 first.
    void takePayload();
    // Whether the `n` payload bytes at `p` go on the current message as UTF-8 should: always
    // for a binary one; for a text one, when they do and, if they end its last frame, end a
    // character.
    bool textFits(const u8* p, u64 n);
    // Flushes pending output, then sends an unmasked control frame (`code` is its first
    // byte) carrying `len` (at most 125) payload bytes.
    void sendControl(u8 code, const u8* payload, u8 len);
    // Sends a close frame carrying `len` (at most 125) payload bytes and ends the connection;
    // nothing left in inBuf is read.
    void closeWebSocket(const u8* payload, u8 len);
    // Sends a close frame with status 1002 (protocol error) and ends the connection.
    void failWebSocket();

    // At the end of a head: whether the request may go on. A request that would change
    // something (POST, an upgrade) from a page of a foreign origin is 403; with logins, a
    // request without credentials is 401, one with wrong credentials 401 after a one-second
    // pause and a console line, and a POST by a viewer 403. Returns Reply::Ok or that reply,
    // and sets `role`.
    Reply checkAccess();
    // Keeps a header's value (blanks at its end cut) in `dst` of `room` bytes, with its
    // length in `len`: -1 when too long or given twice, which no check accepts.
    static void keepValue(char* dst, size_t room, int& len, const char* value);
};

extern Http* httpSessions[MAX_SESSION_NUM];
extern TcpListen* httpListen;
