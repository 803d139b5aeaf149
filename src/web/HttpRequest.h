#pragma once
// The request reader: the head of the request in progress, read in place out of its slot's
// input buffer, and what it says of the request, its connection and its client.
#include <ctime>

#include "Access.h"
#include "HttpTypes.h"

class Http;

class HttpRequest {
  public:
    explicit HttpRequest(Http& slot) : slot(slot) {}
    // Takes the complete lines at the front of the slot's inBuf until the head is complete
    // (true) or more bytes are needed (false); consumed bytes leave inBuf. A line that cannot
    // fit the input buffer is cut: its first MAX_LINE_STRING - 2 bytes are read as the line and
    // the rest, up to its line end, is dropped. The request line hands its target to the slot.
    bool readHead();
    // The start of every request and connection: nothing of an earlier one survives, in the
    // request or in what the responder keeps of it.
    void reset();
    // Marks a head open from now: its MAX_HEAD_MS start.
    void openHead();
    // While a head is open, the time left of its MAX_HEAD_MS; -1 otherwise.
    int headMsLeft() const;
    // At the end of a head: whether the request may go on. A request that would change
    // something (POST, an upgrade) from a page of a foreign origin is 403; with logins, a
    // request without credentials is 401, one with wrong credentials 401 after a one-second
    // pause and a console line, and a POST by a viewer 403. Returns Reply::Ok or that reply,
    // and sets `role`.
    Reply checkAccess();

    ParseState state = ParseState::RequestLine;
    Method method = Method::Get;
    Handler handler = Handler::File;
    Reply replyCode = Reply::Ok;  // reply code of the request in progress
    u64 contentLength = 0;        // body bytes still expected
    Upgrade upgrade = Upgrade::None;
    bool wantsPush = false;  // the upgrade offered the live-view subprotocol

    bool discardLine = false;        // the head's last line was cut: drop bytes up to its line end
    bool closeWhenAnswered = false;  // end the connection once answered and its body gone
    u8 connectionFlags = 0;          // ConnectionFlag bits of the request in progress
    Reply badFraming = Reply::Ok;    // reply code when the body cannot be framed, else Ok
    bool headOpen = false;           // bytes of a head came and the head is not whole yet
    bool answeredOne = false;        // this connection has answered a request
    timespec headStart{};            // when the first of them came
    bool lengthSeen = false;         // the request had a content-length header
    int webKeyLen = 0;               // length of webKey, 0 when absent, -1 when too long
    char webKey[MAX_WEBKEY_LEN + 1] = {};
    char origin[ACCESS_ORIGIN_BYTES] = {};  // the Origin header's value; see keepValue
    int originLen = 0;
    char host[ACCESS_ORIGIN_BYTES] = {};  // the Host header's value
    int hostLen = 0;
    char authorization[ACCESS_CREDENTIAL_MAX + 1] = {};  // the Authorization header's value
    int authLen = 0;
    u8 role = ROLE_NONE;      // what this request's login may do (ROLE_CONTROL without logins)
    Login login{};            // who this request's credentials log in as
    bool accessDone = false;  // checkAccess ran for this request

  private:
    // One line of `len` bytes, zero-terminated: request line in ParseState::RequestLine (empty
    // ones skipped), else a header line; true when it was the empty line that ends the head.
    bool takeLine(char* line, int len);
    void requestLine(char* line);
    void headerLine(char* line);
    void contentLengthHeader(const char* value);
    // Keeps a header's value (blanks at its end cut) in `dst` of `room` bytes, with its
    // length in `len`: -1 when too long or given twice, which no check accepts.
    static void keepValue(char* dst, size_t room, int& len, const char* value);

    Http& slot;
};
