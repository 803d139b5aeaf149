#pragma once
// The words of the HTTP side: parse states, methods, header kinds, handlers, reply codes,
// content types and connection flags, the tables they index, and the sizes and time-outs.
#include <sys/types.h>

#include "types.h"

// Where the request reader stands.
enum class ParseState : u8 {
    RequestLine,  // the next line is a request line
    Header,       // the next line is a header line or the empty line
    Body,         // the head is complete; body bytes (or nothing) follow
};

// Request methods, in the order of possibleMethods.
enum class Method : u8 { Get, Post, Head, Unknown = 255 };

// Header fields the reader looks at, in the order of possibleHeaders.
enum class Header : int {
    Connection,
    ContentLength,
    Upgrade,
    WebSocketKey,
    TransferEncoding,   // bodies framed this way are not taken
    WebSocketProtocol,  // subprotocols offered with an upgrade
    Origin,
    Host,
    Authorization,
};

// What answers a request once its head is accepted.
enum class Handler : u8 {
    File,       // send a file (GET, HEAD)
    Upload,     // store the body in a file (POST)
    BoardSend,  // POST "/s": body records to the board
    BoardPoll,  // GET or HEAD "/s": long poll
    Discard,    // answered; remaining body bytes are only discarded
    Status,     // GET or HEAD "/status": the figures as JSON
    Metrics,    // GET or HEAD "/metrics": the figures for Prometheus
    Values,     // GET or HEAD "/values" and "/values/history": the board's named values
};

// Reply codes: each indexes `responses` (its status line) and stats.replies (its counter).
enum class Reply : u8 {
    // "200 OK" with the body its handler composes (a file, a poll's records, the figures). As
    // the reply code of a request or a check: nothing went wrong, the handler is to answer.
    Ok = 0,
    // After the handler ran: it answered itself, so no default answer follows.
    Answered = Ok,
    BadRequest = 1,
    NotImplemented = 2,
    VersionNotSupported = 3,
    Forbidden = 4,
    NotFound = 5,
    BadGateway = 6,
    OkText = 7,  // "200 OK" with that text as its body: a POST that was taken
    ServiceUnavailable = 8,
    RequestTimeout = 9,
    InternalError = 10,
    InsufficientStorage = 11,
    Unauthorized = 12,  // the one answer with a third header field
};

// The index of `r` in `responses` and stats.replies.
constexpr u8 replyIndex(Reply r) { return static_cast<u8>(r); }

// Media types, in the order of contentTypes.
enum class ContentType : u8 {
    TextPlain,
    TextCss,
    TextHtml,  // the last of the types that carry a charset
    Application,
    TextJs,
    Json,
    Metrics,  // Prometheus' text format
};

// What a request says of its connection: bits of a request's connection flags.
enum class ConnectionFlag : u8 {
    Http10 = 1,     // the request line's version is HTTP/1.0
    Close = 2,      // a Connection header holds the token close
    KeepAlive = 4,  // a Connection header holds the token keep-alive
};

inline bool hasFlag(u8 flags, ConnectionFlag f) { return (flags & static_cast<u8>(f)) != 0; }
inline void setFlag(u8& flags, ConnectionFlag f) {
    flags = static_cast<u8>(flags | static_cast<u8>(f));
}

// How far a connection has gone towards WebSocket.
enum class Upgrade : u8 {
    None,
    Asked,  // the request head asked for the upgrade
    Open,   // the connection speaks WebSocket
};

// A request head must be whole this long after its first byte.
constexpr int MAX_HEAD_MS = 10000;
// A line too long for the input buffer keeps this much, less 2.
constexpr int MAX_LINE_STRING = 10000;
// Key + GUID + terminator fill at most 200 bytes.
constexpr size_t MAX_WEBKEY_LEN = 163;
// A file travels in blocks of this size, read on the stack.
constexpr size_t FILE_BLOCK_BYTES = 2048;
// Largest length the six-digit Content-Length placeholder holds.
constexpr long long MAX_LENGTH_FIELD = 999999;
// Bodies this long or longer cannot be framed safely.
constexpr u64 MAX_BODY_LENGTH = u64(1) << 31;
// Pause before a file block's write that took nothing is retried.
constexpr useconds_t FILE_WRITE_PAUSE_US = 1000000;
// The same for a poll answer's record.
constexpr useconds_t RECORD_WRITE_PAUSE_US = 1000;
// Names tried for an upload's temporary file.
constexpr int UPLOAD_TEMP_ATTEMPTS = 10;

extern const char* HTTP11;                   // "HTTP/1.1 ", start of every status line
extern const char* const responses[];        // status texts by reply code, null-closed
extern const char* const contentTypes[];     // media types by ContentType
extern const char* const possibleMethods[];  // "GET", "POST", "HEAD", null
extern const char* const possibleHeaders[];  // lower-case header names, null

// Index of the entry of the null-closed table `where` equal to the `len` bytes at `what`
// (compared whole, never as a prefix), or -1 when none is.
int findString(const char* what, size_t len, const char* const* where);
